#include "desktop/clip_list_read.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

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

namespace {

// How many bytes a and b share at their start.
std::size_t common_start(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    constexpr std::size_t BLOCK = 4096;
    std::size_t i = 0;
    while (i + BLOCK <= n && std::memcmp(a.data() + i, b.data() + i, BLOCK) == 0) i += BLOCK;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// How many bytes a and b share at their end, at most `limit`.
std::size_t common_end(std::string_view a, std::string_view b, std::size_t limit) {
    constexpr std::size_t BLOCK = 4096;
    std::size_t i = 0;
    while (i + BLOCK <= limit &&
           std::memcmp(a.data() + a.size() - i - BLOCK, b.data() + b.size() - i - BLOCK, BLOCK) == 0)
        i += BLOCK;
    while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
    return i;
}

// Parses the records `spans` of `text` picks out, checked as UTF-8 first; nothing when one cannot be used.
std::optional<std::vector<Json>> parse_each(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    std::vector<Json> out;
    out.reserve(spans.size());
    for (const auto& [offset, length] : spans) {
        const std::string_view record = text.substr(offset, length);
        if (!app::text::valid_utf8(record)) return std::nullopt;
        try {
            out.push_back(app::json::parse(record));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

bool ClipListRead::refresh(const std::filesystem::path& path, Json& records) {
    try {
        if (!app::storage::read_bytes_into(path, next_)) return false;
    } catch (const std::exception&) {
        return false;
    }
    parsed_last_ = 0;
    const bool known = array_ && records.is_array() && &records.get_ref<const Json::array_t&>() == array_ &&
                       records.size() == spans_.size();
    if (known && refresh_between(records)) return true;
    parsed_last_ = 0;
    return refresh_whole(records, known);
}

bool ClipListRead::refresh_between(Json& records) {
    const std::string_view before(text_), after(next_);
    const std::size_t count = spans_.size();
    const std::size_t head = common_start(before, after);
    const std::size_t tail = common_end(before, after, std::min(before.size(), after.size()) - head);
    // Records wholly inside the shared start stay where they were; those wholly
    // inside the shared end move by the change of length.
    std::size_t first = 0;
    while (first < count && spans_[first].first + spans_[first].second <= head) ++first;
    std::size_t last = count;
    while (last > first && spans_[last - 1].first >= before.size() - tail) --last;
    const auto shift = [&](std::size_t offset) { return offset + after.size() - before.size(); };
    // What lies between: from just past record first-1 (or the text's start) to
    // record `last` as it now stands (or the text's end).
    std::size_t i = first > 0 ? spans_[first - 1].first + spans_[first - 1].second : 0;
    const bool to_end = last == count;
    const std::size_t stop = to_end ? after.size() : shift(spans_[last].first);
    Spans middle;
    bool need_value = false;  // past a separator or the opening bracket with records to come
    if (first == 0) {
        i = skip_space(after, i);
        if (i >= after.size() || after[i] != '[') return false;
        i = skip_space(after, i + 1);
        need_value = !(to_end && i < after.size() && after[i] == ']');
    }
    if (to_end) {
        while (true) {
            i = skip_space(after, i);
            if (!need_value) {
                if (i < after.size() && after[i] == ']') {
                    if (skip_space(after, i + 1) != after.size()) return false;
                    break;
                }
                if (i >= after.size() || after[i] != ',') return false;
                i = skip_space(after, i + 1);
            }
            if (i >= after.size()) return false;
            const std::size_t end = value_end(after, i);
            if (end == std::string_view::npos) return false;
            middle.emplace_back(i, end - i);
            i = end;
            need_value = false;
        }
    } else {
        // The records up to `stop`, each followed by its separator: `stop` starts a record.
        if (!need_value) {
            i = skip_space(after, i);
            if (i >= stop || after[i] != ',') return false;
            i = skip_space(after, i + 1);
        }
        while (i < stop) {
            const std::size_t end = value_end(after, i);
            if (end == std::string_view::npos || end > stop) return false;
            middle.emplace_back(i, end - i);
            i = skip_space(after, end);
            if (i >= stop || after[i] != ',') return false;
            i = skip_space(after, i + 1);
        }
        if (i != stop) return false;
    }
    // Of the records between, those of the same place and text as before stay.
    const std::size_t replaced = last - first;
    std::vector<std::size_t> changed;
    for (std::size_t k = 0; k < middle.size(); ++k) {
        if (middle.size() == replaced) {
            const auto& [offset, length] = spans_[first + k];
            if (length == middle[k].second && std::memcmp(before.data() + offset, after.data() + middle[k].first, length) == 0)
                continue;
        }
        changed.push_back(k);
    }
    Spans picked;
    picked.reserve(changed.size());
    for (std::size_t k : changed) picked.push_back(middle[k]);
    auto parsed = parse_each(after, picked);
    if (!parsed) return false;
    parsed_last_ = parsed->size();
    auto& list = records.get_ref<Json::array_t&>();
    if (middle.size() == replaced) {
        for (std::size_t j = 0; j < changed.size(); ++j) list[first + changed[j]] = std::move((*parsed)[j]);
    } else {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(first), list.begin() + static_cast<std::ptrdiff_t>(last));
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(first), std::make_move_iterator(parsed->begin()),
                    std::make_move_iterator(parsed->end()));
    }
    if (!changed.empty() || middle.size() != replaced) ++generation_;
    Spans spans;
    spans.reserve(first + middle.size() + (count - last));
    spans.insert(spans.end(), spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(first));
    spans.insert(spans.end(), middle.begin(), middle.end());
    for (std::size_t k = last; k < count; ++k) spans.emplace_back(shift(spans_[k].first), spans_[k].second);
    spans_ = std::move(spans);
    text_.swap(next_);
    array_ = &list;
    return true;
}

bool ClipListRead::refresh_whole(Json& records, bool known) {
    const auto spans = list_element_spans(next_);
    if (!spans) {
        // Not a plain list by its outline: the whole parse decides, and nothing is kept.
        if (!app::text::valid_utf8(next_)) return false;
        Json parsed;
        try {
            parsed = app::json::parse(next_);
        } catch (const std::exception&) {
            return false;
        }
        if (!parsed.is_array()) return false;
        parsed_last_ = parsed.size();
        records = std::move(parsed);
        forget();
        return true;
    }
    // A record whose text is what it was at the same place is taken as
    // unchanged. Records not read here before (the list as the window loaded
    // it) are parsed and kept when they come out the same: the parsed copy is
    // dropped at once, so its memory serves the next one.
    const std::string_view text(next_), before(text_);
    const std::size_t held = records.is_array() ? records.size() : 0;
    // Every changed record is parsed before anything is replaced: a bad one leaves the list as it was.
    std::vector<std::pair<std::size_t, Json>> fresh;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const std::string_view record = text.substr((*spans)[i].first, (*spans)[i].second);
        if (known && i < spans_.size() && spans_[i].second == record.size() &&
            std::memcmp(before.data() + spans_[i].first, record.data(), record.size()) == 0)
            continue;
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
    spans_ = std::move(*spans);
    text_.swap(next_);
    array_ = &list;
    return true;
}

void ClipListRead::forget() {
    spans_.clear();
    array_ = nullptr;
    ++generation_;
}

}  // namespace desktop
