#pragma once
// Thin PCRE2 wrapper for every text rule: UTF + UCP mode, compiled once,
// read-only and safe to share between threads (match data is per call).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class Regex {
public:
    enum Flags : std::uint32_t {
        NONE = 0,
        IGNORECASE = 1,
        MULTILINE = 2,
        DOTALL = 4,
        VERBOSE = 8,
    };

    class Match {
    public:
        // Group text ("" when the group did not take part).
        std::string str(std::size_t group = 0) const;
        std::string_view view(std::size_t group = 0) const;
        bool matched(std::size_t group) const;
        std::size_t start(std::size_t group = 0) const;  // byte offsets
        std::size_t end(std::size_t group = 0) const;
        std::size_t groups() const { return spans_.size() - 1; }  // number of capture groups
        std::string named(std::string_view name) const;

    private:
        friend class Regex;
        std::string_view subject_;
        std::vector<std::pair<std::size_t, std::size_t>> spans_;
        const Regex* re_ = nullptr;
    };

    explicit Regex(std::string_view pattern, std::uint32_t flags = NONE);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&&) noexcept;

    // Leftmost match at or after byte offset `from`.
    std::optional<Match> search(std::string_view s, std::size_t from = 0) const;
    // Match anchored at the start (may end before the end).
    std::optional<Match> match(std::string_view s, std::size_t at = 0) const;
    // Match covering the whole text.
    std::optional<Match> fullmatch(std::string_view s) const;
    bool test(std::string_view s) const { return search(s).has_value(); }

    std::vector<Match> find_all(std::string_view s) const;
    std::size_t count(std::string_view s) const { return find_all(s).size(); }
    // Replaces every match by a literal text (no group references).
    std::string replace(std::string_view s, std::string_view literal) const;
    // Replaces every match by what the function returns.
    std::string replace(std::string_view s, const std::function<std::string(const Match&)>& fn) const;
    // Replacement with \1 / \g<name> references.
    std::string sub(std::string_view s, std::string_view templ) const;
    std::vector<std::string> split(std::string_view s) const;

    const std::string& pattern() const { return pattern_; }
    int group_index(std::string_view name) const;

    // Escapes a text so that it matches itself literally.
    static std::string escape(std::string_view text);

private:
    std::optional<Match> run(std::string_view s, std::size_t from, std::uint32_t options, bool validated = false,
                             void* match_data = nullptr) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
};

}  // namespace app
