#include "desktop/clip_list_read.h"

#include <cstring>
#include <functional>

#include "app/base/text.h"
#include "app/project/storage.h"

namespace desktop {

using app::Json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Just past the string whose opening quote is at i, or npos when it never ends.
std::size_t string_end(std::string_view t, std::size_t i) {
    std::size_t k = i + 1;
    while (true) {
        const void* hit = std::memchr(t.data() + k, '"', t.size() - k);
        if (!hit) return std::string_view::npos;
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
        std::size_t slashes = 0;
        while (quote - slashes > i + 1 && t[quote - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) return quote + 1;
        k = quote + 1;
    }
}

// Nesting the parser refuses is left to it: a list element this deep is not split off.
constexpr int DEEPEST = 1990;

// Just past the value starting at i, or npos when it cannot be delimited.
std::size_t value_end(std::string_view t, std::size_t i) {
    const char first = t[i];
    if (first == '"') return string_end(t, i);
    if (first != '{' && first != '[') {
        std::size_t k = i;
        while (k < t.size() && t[k] != ',' && t[k] != ']' && t[k] != '}' && !is_space(t[k])) ++k;
        return k == i ? std::string_view::npos : k;
    }
    int depth = 0;
    for (std::size_t k = i; k < t.size(); ++k) {
        const char c = t[k];
        if (c == '"') {
            k = string_end(t, k);
            if (k == std::string_view::npos) return k;
            --k;
        } else if (c == '{' || c == '[') {
            if (++depth > DEEPEST) return std::string_view::npos;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return k + 1;
        }
    }
    return std::string_view::npos;
}

// The same value of the same kinds throughout, as parsing gives it: 1 and 1.0,
// or 0.0 and -0.0, are not the same here though they compare equal.
bool same_record(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k) {
                const auto& [xk, xv] = *(x.begin() + static_cast<std::ptrdiff_t>(k));
                const auto& [yk, yv] = *(y.begin() + static_cast<std::ptrdiff_t>(k));
                if (xk != yk || !same_record(xv, yv)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k)
                if (!same_record(x[k], y[k])) return false;
            return true;
        }
        case Json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default: return a == b;
    }
}

}  // namespace

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> list_element_spans(std::string_view t) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '[') return std::nullopt;
    i = skip_space(t, i + 1);
    if (i < t.size() && t[i] == ']') {
        i = skip_space(t, i + 1);
        if (i != t.size()) return std::nullopt;
        return spans;
    }
    while (true) {
        i = skip_space(t, i);
        if (i >= t.size()) return std::nullopt;
        const std::size_t end = value_end(t, i);
        if (end == std::string_view::npos) return std::nullopt;
        spans.emplace_back(i, end - i);
        i = skip_space(t, end);
        if (i < t.size() && t[i] == ',') {
            ++i;
            continue;
        }
        if (i < t.size() && t[i] == ']') break;
        return std::nullopt;
    }
    if (skip_space(t, i + 1) != t.size()) return std::nullopt;
    return spans;
}

bool ClipListRead::refresh(const std::filesystem::path& path, Json& records) {
    try {
        if (!app::storage::read_bytes_into(path, text_)) return false;
    } catch (const std::exception&) {
        return false;
    }
    const auto spans = list_element_spans(text_);
    parsed_last_ = 0;
    if (!spans) {
        // Not a plain list by its outline: the whole parse decides, and nothing is kept.
        if (!app::text::valid_utf8(text_)) return false;
        Json parsed;
        try {
            parsed = app::json::parse(text_);
        } catch (const std::exception&) {
            return false;
        }
        if (!parsed.is_array()) return false;
        parsed_last_ = parsed.size();
        records = std::move(parsed);
        forget();
        return true;
    }
    const bool known = array_ && records.is_array() && &records.get_ref<const Json::array_t&>() == array_ &&
                       records.size() == seen_.size();
    // A record whose text has the length and 64-bit hash it had is taken as
    // unchanged. Records not read here before (the list as the window loaded
    // it) are parsed and kept when they come out the same: the parsed copy is
    // dropped at once, so its memory serves the next one.
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    seen.reserve(spans->size());
    const std::string_view text(text_);
    const std::size_t held = records.is_array() ? records.size() : 0;
    // Every changed record is parsed before anything is replaced: a bad one leaves the list as it was.
    std::vector<std::pair<std::size_t, Json>> fresh;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const std::string_view record = text.substr((*spans)[i].first, (*spans)[i].second);
        seen.emplace_back(record.size(), std::hash<std::string_view>{}(record));
        if (known && i < seen_.size() && seen_[i] == seen.back()) continue;
        // Only what is parsed is checked as text: an unchanged record was
        // checked when it was read, and what lies between records is the
        // list's own white space and commas.
        if (!app::text::valid_utf8(record)) return false;
        Json value;
        ++parsed_last_;
        try {
            value = app::json::parse(record);
        } catch (const std::exception&) {
            return false;
        }
        if (!known && i < held && same_record(records[i], value)) continue;
        fresh.emplace_back(i, std::move(value));
    }
    if (!fresh.empty() || !records.is_array() || records.size() != spans->size()) ++generation_;
    if (!records.is_array()) records = Json::array();
    auto& list = records.get_ref<Json::array_t&>();
    if (list.size() > spans->size()) list.resize(spans->size());
    list.reserve(spans->size());
    for (auto& [i, value] : fresh) {
        if (i < list.size()) list[i] = std::move(value);
        else list.push_back(std::move(value));
    }
    seen_ = std::move(seen);
    array_ = &list;
    return true;
}

void ClipListRead::forget() {
    seen_.clear();
    array_ = nullptr;
    ++generation_;
}

}  // namespace desktop
