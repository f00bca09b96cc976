#pragma once
// What model calls cost: the DeepSeek price table with Beijing peak hours,
// usage normalisation and call cost, and the per-project usage ledger with
// its optional hard budget.
#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"

namespace app::cost {

// Yuan per one million tokens: cache-hit input, cache-miss input, output.
struct Rates {
    double hit;
    double miss;
    double output;
};
struct PriceRow {
    Rates peak;
    Rates off;
};

const std::map<std::string, PriceRow>& _PRICING();
const std::map<std::string, std::string>& _ALIASES();

// Normalised usage: empty, or the four counts in this order.
struct Usage {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cached = 0;
    std::int64_t reasoning = 0;
};

// A Beijing wall-clock moment (calendar fields only, no zone).
struct WallTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int weekday() const;  // 0 Monday ... 6 Sunday
    static WallTime from_utc(std::chrono::system_clock::time_point utc, int offset_hours = 0);
};

WallTime _beijing_now();
// `now` is read as Beijing wall-clock time, unconverted; absent: the clock.
bool is_peak_hour(std::optional<WallTime> now = std::nullopt);
std::string canonical_model(const std::string& model);
std::optional<Usage> parse_usage(const Json& data);
std::int64_t _first_int(const Json& obj, std::initializer_list<const char*> keys);
// Yuan, unrounded; absent for a model without a price row or an empty usage.
std::optional<double> call_cost(const std::string& model, const std::optional<Usage>& usage,
                                std::optional<bool> peak = std::nullopt);
// VNT_COST_LIMIT_CNY when it is a number above 0.
std::optional<double> env_budget_limit();

// Raised when a run would exceed the configured hard spend limit.
class BudgetExceeded : public Error {
public:
    using Error::Error;
};

// Raised before a paid request while recorded answers cannot be written to
// the ledger file: spending on would leave the project's spend unrecorded.
class LedgerWriteError : public Error {
public:
    using Error::Error;
};

// The stage label callers set before each model call; safe to set and read
// from several threads.
class StageLabel {
public:
    StageLabel& operator=(std::string value);
    operator std::string() const;
    std::string get() const;

private:
    mutable std::mutex lock_;
    std::string value_;
};

class UsageLedger {
public:
    // `path` empty: kept in memory only. `budget_limit` absent: taken from
    // the environment now. An existing file is loaded; it never fails.
    explicit UsageLedger(std::filesystem::path path = {}, std::optional<double> budget_limit = std::nullopt,
                         std::string model = "");
    UsageLedger(const UsageLedger&) = delete;
    UsageLedger& operator=(const UsageLedger&) = delete;

    // The usage hook: records at most one entry and rewrites the file.
    void on_response(const Json& data);
    // Throws BudgetExceeded once the recorded spend reached the limit, or
    // while a limit is set over a damaged file of which nothing could be read.
    void check_budget();
    // Writes entries still waiting for the file; throws LedgerWriteError when
    // they cannot be written yet. Callers ask before each paid request.
    void check_written();
    // Why the last rewrite failed, while entries wait for the file; empty
    // once every entry is on disk.
    std::string write_error();
    double total_cost();
    // {"input", "output", "reasoning", "cached"}
    Json total_tokens();
    // {"calls", "total_cost_cny", "tokens", "budget_limit_cny", "by_stage"}
    Json summary();
    // A copy of the entries, oldest first.
    Json entries();

    const std::optional<std::filesystem::path> path;
    const std::optional<double> budget_limit;
    const std::string model;
    StageLabel current_stage;

private:
    void _flush();
    // Takes in what the file holds now; a damaged file is moved aside after
    // every readable entry was kept. Throws when it cannot be moved.
    void _reload();
    std::filesystem::path _lock_path() const;
    template <class F>
    void _each(F&& f) const {
        for (const Json& e : saved_) f(e);
        for (const Json& e : unsaved_) f(e);
    }
    double _total_cost_locked() const;
    Json _total_tokens_locked() const;

    // The entries: those last known to be in the file, then those recorded
    // here and not yet written.
    Json saved_ = Json::array();
    std::vector<Json> unsaved_;
    // Identity of the file as last read or written here; an unchanged file
    // is not read again before a rewrite.
    struct FileStamp {
        unsigned long long device = 0, inode = 0, size = 0;
        long long mtime_ns = -1;
        bool operator==(const FileStamp&) const = default;
    };
    static std::optional<FileStamp> _stamp_of(const std::filesystem::path& path);
    std::optional<FileStamp> stamp_;
    // The write count kept in the lock file as last seen or made here; a
    // different count means another writer (any process) changed the file.
    std::optional<std::uint64_t> generation_;
    std::string write_error_;
    // A damaged file of which nothing could be read: the spend is unknown.
    std::optional<std::filesystem::path> unreadable_;
    std::mutex _lock;
};

}  // namespace app::cost
