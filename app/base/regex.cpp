// Wraps compiled PCRE2 patterns for UTF-8 text, with match positions counted in bytes. The
// constructor compiles once, and each matching call ends in run(), which turns PCRE2's result into
// a Match. find_all() steps run() through a subject, and both replace() forms, sub() and split()
// are built on its list, so they agree on what counts as a match. A Match refers back to its
// subject and its Regex and copies neither, so both must stay in place while it is used.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "app/base/regex.h"

#include <pcre2.h>

#include "app/base/errors.h"
#include "app/base/text.h"

namespace app {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    bool jit = false;
    std::uint32_t groups = 0;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view pattern, std::uint32_t flags) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    // UTF makes the pattern and subject be read as code points, and UCP lets classes such as \w
    // and \d follow Unicode properties instead of ASCII alone.
    std::uint32_t opts = PCRE2_UTF | PCRE2_UCP;
    if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
    if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
    if (flags & DOTALL) opts |= PCRE2_DOTALL;
    if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
    int err = 0;
    PCRE2_SIZE off = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &off, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw ValueError("正则表达式无法编译：" + std::string(reinterpret_cast<char*>(buf)) + "：" + std::string(pattern));
    }
    // A failure here is not an error: pcre2_match falls back to its interpreter when a pattern has
    // no compiled form.
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
}

// Defined here because destroying the held Impl needs its complete type.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;

namespace {
// Shared read-only by every match: only pcre2_match reads it.
pcre2_match_context* long_text_context() {
    // Built once, on first use, even when several threads arrive together, and kept for the life
    // of the process.
    static pcre2_match_context* const context = [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, 200000000);
        pcre2_set_depth_limit(c, 200000000);
        return c;
    }();
    return context;
}

// "\g<2>" names a group by number.
std::optional<int> value_of_digits(std::string_view name) {
    // At most four digits, so n stays within 9999 and cannot overflow. Anything else is left to be
    // looked up as a group name.
    if (name.empty() || name.size() > 4) return std::nullopt;
    int n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}
}  // namespace

// Validated subjects skip PCRE2's own UTF-8 check, which would otherwise scan
// the whole subject again on every call of a find-all loop.
std::optional<Regex::Match> Regex::run(std::string_view s, std::size_t from, std::uint32_t options,
                                       bool validated, void* match_data) const {
    if (from > s.size()) return std::nullopt;
    if (!validated && !text::valid_utf8(s)) return std::nullopt;  // invalid text never matches
    auto* md = static_cast<pcre2_match_data*>(match_data);
    const bool own = md == nullptr;
    // A caller in a loop passes its own match block to spare an allocation per call; only a block
    // made here is freed below.
    if (own) md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    // The whole subject goes in with an offset instead of a cut-off tail, so lookbehinds see the
    // text before from and ^ does not match there merely because the search starts there. With the
    // UTF check off, from must lie on a character boundary.
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from,
                         options | PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT) {
        // A long text outgrew the compiled matcher's fixed stack or the default
        // step budget; such a failure is no answer, so match again with the
        // interpreter, which keeps its backtracking frames on the heap.
        rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from,
                         options | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, long_text_context());
    }
    std::optional<Match> out;
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        Match m;
        m.subject_ = s;
        m.re_ = this;
        m.spans_.resize(impl_->groups + 1, {std::string::npos, std::string::npos});
        // rc is one more than the highest group that took part. For (a)|(b), matching "a" gives rc
        // 2, so group 2 keeps npos from the resize; matching "b" gives rc 3 with group 1 unset,
        // which the test below leaves at npos too.
        for (std::uint32_t g = 0; g <= impl_->groups && g < static_cast<std::uint32_t>(rc); ++g) {
            if (ov[2 * g] != PCRE2_UNSET) m.spans_[g] = {ov[2 * g], ov[2 * g + 1]};
        }
        out = std::move(m);
    }
    if (own) pcre2_match_data_free(md);
    return out;
}

std::optional<Regex::Match> Regex::search(std::string_view s, std::size_t from) const { return run(s, from, 0); }

std::optional<Regex::Match> Regex::match(std::string_view s, std::size_t at) const {
    return run(s, at, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view s) const {
    return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view s) const {
    std::vector<Match> out;
    if (!text::valid_utf8(s)) return out;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    struct Free {
        pcre2_match_data* md;
        ~Free() { pcre2_match_data_free(md); }
    } free_md{md};
    std::size_t pos = 0;
    bool last_empty_at = false;
    while (pos <= s.size()) {
        std::optional<Match> m;
        // After an empty match the same place is tried again for a non-empty one, otherwise the
        // loop would find the same empty match forever. If there is none, pos moves one whole
        // character, keeping it on a boundary. For x* on "axb" the matches are 0-0, 1-2, 2-2 and
        // 3-3.
        if (last_empty_at) {
            m = run(s, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, true, md);
            if (!m) {
                if (pos >= s.size()) break;
                std::size_t next = pos;
                text::next_cp(s, next);
                pos = next;
                last_empty_at = false;
                continue;
            }
        } else {
            m = run(s, pos, 0, true, md);
        }
        if (!m) break;
        pos = m->end();
        last_empty_at = m->start() == m->end();
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace(std::string_view s, const std::function<std::string(const Match&)>& fn) const {
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    for (const auto& m : find_all(s)) {
        // Copies the text between matches from s itself, so inserted replacements are never
        // searched again.
        out.append(s.substr(last, m.start() - last));
        out.append(fn(m));
        last = m.end();
    }
    out.append(s.substr(last));
    return out;
}

// The literal goes in as it stands; backslashes mean something only in sub().
std::string Regex::replace(std::string_view s, std::string_view literal) const {
    return replace(s, [&](const Match&) { return std::string(literal); });
}

std::string Regex::sub(std::string_view s, std::string_view templ) const {
    return replace(s, [&](const Match& m) {
        std::string out;
        for (std::size_t i = 0; i < templ.size(); ++i) {
            const char c = templ[i];
            if (c != '\\' || i + 1 >= templ.size()) { out.push_back(c); continue; }
            const char n = templ[i + 1];
            if (n >= '0' && n <= '9') {
                std::size_t g = n - '0';
                i += 1;
                // A second digit is taken only if that group exists: \12 is group 12 in a pattern
                // with twelve groups, but group 1 followed by "2" in one with five.
                if (i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9' &&
                    g * 10 + (templ[i + 1] - '0') <= m.groups()) {
                    g = g * 10 + (templ[i + 1] - '0');
                    ++i;
                }
                out += m.str(g);
            } else if (n == 'g' && i + 2 < templ.size() && templ[i + 2] == '<' &&
                       templ.find('>', i + 3) != std::string_view::npos) {
                const std::size_t close = templ.find('>', i + 3);
                const std::string name(templ.substr(i + 3, close - i - 3));
                const auto number = value_of_digits(name);
                const int idx = number ? *number : group_index(name);
                // An unknown name adds nothing.
                out += idx >= 0 ? m.str(static_cast<std::size_t>(idx)) : std::string();
                i = close;
            } else if (n == 'n') { out.push_back('\n'); ++i; }
            else if (n == 't') { out.push_back('\t'); ++i; }
            else if (n == '\\') { out.push_back('\\'); ++i; }
            else { out.push_back(c); }
        }
        return out;
    });
}

std::vector<std::string> Regex::split(std::string_view s) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    for (const auto& m : find_all(s)) {
        out.emplace_back(s.substr(last, m.start() - last));
        // Captured groups go between the pieces, an unmatched one as an empty string: splitting
        // "a,b" on (,) gives "a", "," and "b".
        for (std::size_t g = 1; g <= m.groups(); ++g) out.push_back(m.str(g));
        last = m.end();
    }
    out.emplace_back(s.substr(last));
    return out;
}

int Regex::group_index(std::string_view name) const {
    // The copy supplies the terminating zero PCRE2 expects, which a view need not have, and lives
    // until the call returns.
    const int n = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
    return n < 0 ? -1 : n;
}

std::string Regex::escape(std::string_view t) {
    std::string out;
    for (char c : t) {
        // Space and # are included so the result stays literal under VERBOSE. All listed
        // characters are ASCII, so bytes of multi-byte characters pass unchanged.
        if (std::string_view("\\^$.|?*+()[]{}-#/ ").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool Regex::Match::matched(std::size_t g) const { return g < spans_.size() && spans_[g].first != std::string::npos; }

std::string_view Regex::Match::view(std::size_t g) const {
    // An unmatched group and one that matched nothing both give an empty view; matched() tells
    // them apart.
    if (!matched(g)) return {};
    return subject_.substr(spans_[g].first, spans_[g].second - spans_[g].first);
}

std::string Regex::Match::str(std::size_t g) const { return std::string(view(g)); }
std::size_t Regex::Match::start(std::size_t g) const { return g < spans_.size() ? spans_[g].first : std::string::npos; }
std::size_t Regex::Match::end(std::size_t g) const { return g < spans_.size() ? spans_[g].second : std::string::npos; }

std::string Regex::Match::named(std::string_view name) const {
    const int idx = re_ ? re_->group_index(name) : -1;
    return idx < 0 ? std::string() : str(static_cast<std::size_t>(idx));
}

}  // namespace app
