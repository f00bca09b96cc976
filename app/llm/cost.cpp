/*
 * Turns model responses into priced ledger entries and guards spending against a limit. A response
 * is normalised to token counts, priced by model and Beijing peak hour, queued as an entry and
 * merged into a JSON file that several processes may share. Totals run over the saved and the
 * still queued entries, so a failed write does not hide spend. Locks are taken in one order: the
 * ledger's `_lock`, then the storage lock for the path, then the lock file. Callers ask
 * `check_budget` and `check_written` before paying for a request.
 */
#include "app/llm/cost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/storage.h"

namespace app::cost {

namespace stdfs = std::filesystem;

// Built once on first use; the returned reference stays valid for the rest of the program. Keys
// are lower case because lookups go through `canonical_model`.
const std::map<std::string, PriceRow>& _PRICING() {
    static const std::map<std::string, PriceRow> table = {
        {"deepseek-flash", {{0.04, 2.0, 8.0}, {0.02, 1.0, 4.0}}},
        {"deepseek-v4-flash", {{0.04, 2.0, 8.0}, {0.02, 1.0, 4.0}}},
        {"deepseek-v4-pro", {{0.3, 9.0, 27.0}, {0.15, 4.5, 13.5}}},
    };
    return table;
}

const std::map<std::string, std::string>& _ALIASES() {
    static const std::map<std::string, std::string> table = {
        {"deepseek-chat", "deepseek-flash"},
        {"deepseek-reasoner", "deepseek-v4-pro"},
    };
    return table;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at the year's end. 1970-01-01 becomes year 1969
    // with day-of-year 306, which gives 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Only a plain decimal number counts: sign, digits, fraction, exponent.
bool is_decimal_number(const std::string& s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // The whole text must be used up, so "5 yuan", "nan" and "0x10" are refused.
    return i == s.size();
}

double round6(double x) { return value::round_half_even(x, 6); }

// A missing key yields a shared null, which the callers below count as zero. The result otherwise
// refers into `entry` and must not outlive it.
const Json& entry_field(const Json& entry, const char* key) {
    static const Json null_value;
    if (!entry.is_object()) throw TypeError("成本记录条目不是对象：" + value::repr(entry));
    const auto it = entry.find(key);
    return it == entry.end() ? null_value : *it;
}

double entry_cost(const Json& entry) {
    const Json& v = entry_field(entry, "cost_cny");
    // A call without a known price is stored with a null cost and adds nothing to the sums.
    return value::is_empty(v) ? 0.0 : value::to_float_or_throw(v);
}

std::int64_t entry_count(const Json& entry, const char* key) {
    const Json& v = entry_field(entry, key);
    return value::is_empty(v) ? 0 : value::to_int_or_throw(v);
}

// The file's entries when it holds a ledger; false when it exists but does not.
bool read_ledger_file(const stdfs::path& path, bool& exists, Json& out) {
    // A missing file is not damage: the result is true, `exists` is false and `out` stays
    // untouched.
    exists = fs::exists(path);
    if (!exists) return true;
    try {
        const std::string text = fs::read_utf8(path);
        // A byte-order mark sends the file down the recovery path, which strips it and still reads
        // the elements.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) return false;
        Json data = json::parse(text);
        if (!data.is_array()) return false;
        out = std::move(data);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Every complete element of a damaged ledger: a leading byte-order mark, a
// cut-off tail, trailing junk or one broken element cost only what they hold.
// Elements are told apart by their brackets, strings skipped whole.
Json recover_entries(std::string_view text) {
    Json out = Json::array();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    };
    skip_blanks();
    if (i >= text.size() || text[i] != '[') return out;
    ++i;
    while (true) {
        skip_blanks();
        if (i >= text.size() || text[i] == ']') break;
        const std::size_t start = i;
        // Only a comma at depth 0 separates elements. In [{"a":[1,2]},{"b": the comma between 1
        // and 2 sits at depth 2 and is passed over; the first object is kept and the unfinished
        // second one dropped.
        int depth = 0;
        bool closed = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                // A backslash also skips the character after it, so an escaped quote does not end
                // the string, and brackets or commas inside strings are not counted.
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                if (i >= text.size()) break;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) {  // the array's own end
                    closed = true;
                    break;
                }
                --depth;
            } else if (c == ',' && depth == 0) {
                closed = true;
                break;
            }
        }
        if (!closed) break;  // cut off inside this element
        try {
            Json element = json::parse(text.substr(start, i - start));
            // Non-object elements are dropped because `entry_field` throws on them, which would
            // break each later total.
            if (element.is_object()) out.push_back(std::move(element));
        } catch (const std::exception&) {
            // a broken element is skipped; its neighbours still count
        }
        if (text[i] != ',') break;
        ++i;
    }
    return out;
}

std::uint64_t read_generation(int fd) {
    // Zero-filled and read one byte short of its size, so the text is always terminated for
    // `strtoull`. An empty or unreadable lock file counts as generation 0.
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    return std::strtoull(buf, nullptr, 10);
}

void write_generation(int fd, std::uint64_t generation, const stdfs::path& lock_file) {
    char buf[24];
    // Twenty digits hold the largest 64-bit count. The constant 21-byte length makes each write
    // cover the previous one completely, so the file needs no truncation.
    const int n = std::snprintf(buf, sizeof buf, "%020llu\n", static_cast<unsigned long long>(generation));
    if (::pwrite(fd, buf, static_cast<std::size_t>(n), 0) != n) throw_errno(lock_file.string(), errno);
}

}  // namespace

// The added 7 keeps the remainder non-negative for dates before 1970: day 0 gives 3, Thursday, and
// day -1 gives (-1 + 7 + 3) % 7 = 2, Wednesday.
int WallTime::weekday() const {
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // 1970-01-01 was a Thursday (3 when Monday is 0).
    return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

WallTime WallTime::from_utc(std::chrono::system_clock::time_point utc, int offset_hours) {
    // The offset is added before a UTC conversion, so the host's own time zone plays no part. With
    // offset 8, 17:30 UTC becomes 01:30 on the next day.
    const std::time_t t = std::chrono::system_clock::to_time_t(utc) + static_cast<std::time_t>(offset_hours) * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

WallTime _beijing_now() { return WallTime::from_utc(std::chrono::system_clock::now(), 8); }

bool is_peak_hour(std::optional<WallTime> now) {
    const WallTime t = now ? *now : _beijing_now();
    if (t.weekday() >= 5) return false;
    // Each window includes its first hour and excludes its last: 11:59 is peak, 12:00 is not,
    // 14:00 is again.
    return (t.hour >= 9 && t.hour < 12) || (t.hour >= 14 && t.hour < 18);
}

// Unknown names pass through in cleaned form and then find no price row. An alias is followed once
// only, so its target must itself be a key of the price table.
std::string canonical_model(const std::string& model) {
    const std::string name = text::lower(text::strip(model));
    const auto& aliases = _ALIASES();
    const auto it = aliases.find(name);
    return it == aliases.end() ? name : it->second;
}

// Takes the first key with a readable non-zero count. A zero does not stop the search:
// {"prompt_tokens": 0, "input": 12} gives 12 for the input keys.
std::int64_t _first_int(const Json& obj, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) return 0;
    for (const char* key : keys) {
        const auto it = obj.find(key);
        if (it == obj.end() || value::is_empty(*it)) continue;
        const auto n = value::to_int(*it);
        if (n && *n != 0) return *n;
    }
    return 0;
}

std::optional<Usage> parse_usage(const Json& data) {
    if (!data.is_object()) return std::nullopt;
    const auto usage_it = data.find("usage");
    // Accepts a whole response with a "usage" object inside, or the usage object itself.
    const Json& usage = (usage_it != data.end() && usage_it->is_object()) ? *usage_it : data;

    // Returns a pointer into `data`, valid only while `data` lives. It may point to something
    // other than an object, hence the `is_object` tests below.
    auto details = [&usage](const char* first, const char* second) -> const Json* {
        for (const char* key : {first, second}) {
            const auto it = usage.find(key);
            if (it != usage.end() && value::truthy(*it)) return &*it;
        }
        return nullptr;
    };
    const Json* input_details = details("prompt_tokens_details", "input_tokens_details");
    const Json* output_details = details("completion_tokens_details", "output_tokens_details");

    Usage u;
    u.input = _first_int(usage, {"prompt_tokens", "input_tokens", "input"});
    u.output = _first_int(usage, {"completion_tokens", "output_tokens", "output"});
    u.cached = _first_int(usage, {"prompt_cache_hit_tokens", "cached_tokens"});
    // The nested count is consulted only when the top level reports no cached tokens.
    if (u.cached == 0 && input_details && input_details->is_object()) {
        u.cached = _first_int(*input_details, {"cached_tokens", "cache_hit_tokens"});
    }
    u.reasoning = output_details && output_details->is_object() ? _first_int(*output_details, {"reasoning_tokens"}) : 0;
    // Reasoning tokens alone do not make a usage; without the other three counts there is nothing
    // to record.
    if (u.input == 0 && u.output == 0 && u.cached == 0) return std::nullopt;
    // Cached tokens are a part of the input, so 120 cached of 100 input becomes 100. With no input
    // reported, the cached count is kept as it is.
    if (u.input != 0) u.cached = std::min(u.cached, u.input);
    return u;
}

std::optional<double> call_cost(const std::string& model, const std::optional<Usage>& usage, std::optional<bool> peak) {
    const auto& pricing = _PRICING();
    const auto row = pricing.find(canonical_model(model));
    if (row == pricing.end() || !usage) return std::nullopt;
    const bool in_peak = peak ? *peak : is_peak_hour();
    const Rates& r = in_peak ? row->second.peak : row->second.off;
    const double input = static_cast<double>(usage->input);
    const double cached = static_cast<double>(usage->cached);
    // Held at zero for a usage that reports cached tokens but no input. Example for deepseek-flash
    // off peak, with 1000 input, 400 cached and 200 output: (400 * 0.02 + 600 * 1 + 200 * 4) /
    // 1000000 = 0.001408 yuan.
    const double miss = std::max(0.0, input - cached);
    return (cached * r.hit + miss * r.miss + static_cast<double>(usage->output) * r.output) / 1000000.0;
}

std::optional<double> env_budget_limit() {
    const char* raw = std::getenv("VNT_COST_LIMIT_CNY");
    const std::string s = text::strip(raw ? raw : "");
    // Tested before parsing because `parse_float` also takes words such as "nan" and "inf". An
    // unset variable reads as empty text and gives no limit.
    if (!is_decimal_number(s)) return std::nullopt;
    const auto limit = value::parse_float(s);
    if (!limit || !std::isfinite(*limit) || !(*limit > 0)) return std::nullopt;
    return limit;
}

StageLabel& StageLabel::operator=(std::string value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
    return *this;
}

StageLabel::operator std::string() const { return get(); }

// Returns a copy made under the lock, so the caller holds no reference that another thread's
// assignment could change.
std::string StageLabel::get() const {
    std::lock_guard guard(lock_);
    return value_;
}

UsageLedger::UsageLedger(stdfs::path path_, std::optional<double> budget_limit_, std::string model_)
    : path(path_.empty() ? std::nullopt : std::optional<stdfs::path>(std::move(path_))),
      budget_limit(budget_limit_ ? budget_limit_ : env_budget_limit()),
      model(std::move(model_)) {
    if (!path) return;
    std::lock_guard file_guard(storage::file_lock(*path));
    bool exists = false;
    Json loaded;
    // Taken before the read: if the file changes in between, the stored stamp is the older one and
    // no longer matches.
    const auto stamp = _stamp_of(*path);
    if (read_ledger_file(*path, exists, loaded)) {
        saved_ = std::move(loaded);
        if (exists) stamp_ = stamp;
        return;
    }
    // A damaged file: the spend it records still counts, as far as it can be
    // read. The first rewrite moves the file aside.
    std::string bytes;
    try {
        bytes = fs::read_bytes(*path);
    } catch (const std::exception&) {
    }
    saved_ = recover_entries(bytes);
    // With nothing recovered the past spend is unknown, and `check_budget` refuses requests as
    // long as a limit is set.
    if (saved_.empty()) unreadable_ = *path;
}

void UsageLedger::on_response(const Json& data) {
    const auto usage = parse_usage(data);
    if (!usage) return;
    std::string answered_by;
    if (data.is_object()) {
        const auto it = data.find("model");
        if (it != data.end() && value::truthy(*it)) answered_by = value::text_form(*it);
    }
    // The response's own model name decides the price; the ledger's model stands in only when the
    // response names none.
    if (answered_by.empty()) answered_by = model;
    // One reading of the clock decides both the price and the recorded flag.
    const bool peak = is_peak_hour();
    const auto cost = call_cost(answered_by, usage, peak);

    // Held through the flush, so entries recorded by several threads are queued and written one at
    // a time.
    std::lock_guard guard(_lock);
    const std::string stage = current_stage.get();
    Json entry = Json::object();
    entry["stage"] = stage.empty() ? std::string("unknown") : stage;
    entry["model"] = answered_by;
    entry["peak"] = peak;
    entry["input"] = usage->input;
    entry["output"] = usage->output;
    entry["cached"] = usage->cached;
    entry["reasoning"] = usage->reasoning;
    // Null marks a call whose price is unknown, as distinct from one that cost 0.
    entry["cost_cny"] = cost ? Json(round6(*cost)) : Json();
    entry["at"] = fs::local_time_text("%Y-%m-%d %H:%M:%S");
    // Queued before the write is tried, so a failed flush leaves the entry counted in the totals
    // and waiting for the next attempt.
    unsaved_.push_back(std::move(entry));
    _flush();
}

// Device and inode reveal a replaced file, size and modification time one changed in place. Absent
// when the file cannot be examined, which makes `_flush` read again.
std::optional<UsageLedger::FileStamp> UsageLedger::_stamp_of(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    UsageLedger::FileStamp stamp;
    stamp.device = static_cast<unsigned long long>(st.st_dev);
    stamp.inode = static_cast<unsigned long long>(st.st_ino);
    stamp.size = static_cast<unsigned long long>(st.st_size);
#ifdef __APPLE__
    const struct timespec mtime = st.st_mtimespec;
#else
    const struct timespec mtime = st.st_mtim;
#endif
    stamp.mtime_ns = static_cast<long long>(mtime.tv_sec) * 1000000000LL + mtime.tv_nsec;
    return stamp;
}

// A hidden neighbour of the ledger: "usage.json" is guarded by ".usage.json.lock". Locking a
// separate file keeps the lock valid when the ledger itself is moved aside.
stdfs::path UsageLedger::_lock_path() const {
    return path->parent_path() / ("." + path->filename().string() + ".lock");
}

// Called from `_flush` with all its locks held. Replaces only `saved_`; the queued entries are
// merged afterwards.
void UsageLedger::_reload() {
    bool exists = false;
    Json on_disk;
    if (read_ledger_file(*path, exists, on_disk)) {
        // A missing file: what this ledger knew is written back.
        if (exists) saved_ = std::move(on_disk);
        return;
    }
    std::string bytes;
    try {
        bytes = fs::read_bytes(*path);
    } catch (const std::exception&) {
    }
    Json recovered = recover_entries(bytes);
    const stdfs::path aside = storage::unique_path(
        path->parent_path() /
        (path->stem().string() + ".unreadable-" + fs::timestamp_compact() + path->extension().string()));
    std::error_code ec;
    stdfs::rename(*path, aside, ec);
    // Thrown before `saved_` changes and before any rewrite, so the damaged file stays in place.
    // `_flush` keeps the text as the write error.
    if (ec) throw FileError(path->string(), "无法移开已损坏的成本账本（" + app::system_error_text(ec) + "）", ec.value());
    // The file only ever grows: the longer of the two readings is the truer one.
    if (recovered.size() >= saved_.size()) saved_ = std::move(recovered);
    // Repointed rather than cleared: `check_budget` goes on refusing and names the place the file
    // was moved to.
    if (unreadable_) unreadable_ = aside;
}

// Other ledgers of the same file (another job or window of the project, in
// this process or another) may have written since. The lock file beside the
// ledger is held across the re-read, the merge and the rewrite, so no entry of
// any writer is lost. A rewrite that fails keeps the new entries queued for
// the next one and leaves its reason for `write_error`.
void UsageLedger::_flush() {
    // A ledger without a path keeps its entries in `unsaved_` for good, and the totals read them
    // from there.
    if (!path || unsaved_.empty()) return;
    std::lock_guard file_guard(storage::file_lock(*path));
    try {
        fs::make_dirs(path->parent_path().empty() ? stdfs::path(".") : path->parent_path());
        const stdfs::path lock_file = _lock_path();
        const storage::FileLock held = storage::FileLock::acquire(lock_file);
        const std::uint64_t generation = read_generation(held.fd());
        const auto stamp = _stamp_of(*path);
        // The copy in memory is reused only if this ledger has written before, the count is
        // unchanged and the file's stamp still matches. The stamp also catches edits by programs
        // that do not maintain the count.
        if (!generation_ || generation != *generation_ || !stamp || stamp != stamp_) _reload();
        // Counted before the file changes: a writer killed after this point
        // makes the others read the file again, never trust a stale copy.
        write_generation(held.fd(), generation + 1, lock_file);
        generation_ = generation + 1;
        const std::size_t known = saved_.size();
        // Copied, not moved, because the queue must stay intact if the write fails.
        for (const Json& e : unsaved_) saved_.push_back(e);
        try {
            storage::write_text(*path, json::dump_pretty(saved_));
        } catch (...) {
            // Undoes the merge. With 10 saved and 2 queued entries the list shrinks from 12 back
            // to 10; otherwise the 2 would be counted twice, here and in the queue.
            saved_.erase(saved_.begin() + static_cast<std::ptrdiff_t>(known), saved_.end());
            throw;
        }
        unsaved_.clear();
        stamp_ = _stamp_of(*path);
        write_error_.clear();
    } catch (const std::exception& e) {
        // Not passed on, so recording a response that is already paid for does not fail.
        // `check_written` raises it before the next request.
        write_error_ = e.what();
    }
}

void UsageLedger::check_written() {
    std::lock_guard guard(_lock);
    if (!path || unsaved_.empty()) return;
    // One more attempt, so a cause that has since gone away does not block the caller. Only
    // entries still queued afterwards raise the error.
    _flush();
    if (unsaved_.empty()) return;
    throw LedgerWriteError("成本账本写入失败（" + write_error_ + "），" + std::to_string(unsaved_.size()) +
                           " 条用量记录尚未写入 " + path->string() +
                           "，已暂停发起新的付费请求；请检查磁盘空间、文件大小限制或权限后重试");
}

std::string UsageLedger::write_error() {
    std::lock_guard guard(_lock);
    return unsaved_.empty() ? std::string() : write_error_;
}

// The caller must hold `_lock`. It is not recursive, so code already holding it uses these
// `_locked` forms instead of the public ones.
double UsageLedger::_total_cost_locked() const {
    double total = 0.0;
    _each([&](const Json& e) { total += entry_cost(e); });
    return round6(total);
}

Json UsageLedger::_total_tokens_locked() const {
    std::int64_t input = 0, output = 0, reasoning = 0, cached = 0;
    _each([&](const Json& e) {
        input += entry_count(e, "input");
        output += entry_count(e, "output");
        reasoning += entry_count(e, "reasoning");
        cached += entry_count(e, "cached");
    });
    return Json{{"input", input}, {"output", output}, {"reasoning", reasoning}, {"cached", cached}};
}

double UsageLedger::total_cost() {
    std::lock_guard guard(_lock);
    return _total_cost_locked();
}

Json UsageLedger::total_tokens() {
    std::lock_guard guard(_lock);
    return _total_tokens_locked();
}

void UsageLedger::check_budget() {
    if (!budget_limit) return;
    std::optional<stdfs::path> unreadable;
    {
        std::lock_guard guard(_lock);
        unreadable = unreadable_;
    }
    if (unreadable) {
        throw BudgetExceeded("成本账本已损坏，读不出任何记录：" + unreadable->string() + "。已设成本硬上限 ¥" +
                             value::fixed(*budget_limit, 2) +
                             "，无法核实已花费金额，拒绝发起新请求；请修复该文件，或确认后把它移走再重试");
    }
    const double total = total_cost();
    // Reaching the limit is enough: a total of 5.00 under a limit of 5.00 is refused.
    if (total >= *budget_limit) {
        throw BudgetExceeded("成本硬上限 ¥" + value::fixed(*budget_limit, 2) + " 已触及（累计 ¥" +
                             value::fixed(total, 4) + "），拒绝发起新请求");
    }
}

Json UsageLedger::summary() {
    std::lock_guard guard(_lock);
    Json by_stage = Json::object();
    std::size_t calls = 0;
    _each([&](const Json& e) {
        ++calls;
        const Json& stage = entry_field(e, "stage");
        const std::string label = value::truthy(stage) ? value::text_form(stage) : std::string("unknown");
        // Starting with integer and floating zeros fixes each field's number type before the typed
        // additions below.
        if (!by_stage.contains(label)) by_stage[label] = Json{{"calls", 0}, {"cost_cny", 0.0}, {"output", 0}};
        Json& rec = by_stage[label];
        rec["calls"] = rec["calls"].get<std::int64_t>() + 1;
        rec["cost_cny"] = rec["cost_cny"].get<double>() + entry_cost(e);
        rec["output"] = rec["output"].get<std::int64_t>() + entry_count(e, "output");
    });
    // Rounded once after summing, so rounding errors do not build up from call to call.
    for (auto& [label, rec] : by_stage.items()) rec["cost_cny"] = round6(rec["cost_cny"].get<double>());
    Json out = Json::object();
    out["calls"] = calls;
    out["total_cost_cny"] = _total_cost_locked();
    out["tokens"] = _total_tokens_locked();
    out["budget_limit_cny"] = budget_limit ? Json(*budget_limit) : Json();
    out["by_stage"] = std::move(by_stage);
    return out;
}

Json UsageLedger::entries() {
    std::lock_guard guard(_lock);
    Json out = Json::array();
    _each([&](const Json& e) { out.push_back(e); });
    return out;
}

}  // namespace app::cost
