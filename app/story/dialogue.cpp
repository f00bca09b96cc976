/*
 * Converts spoken text to seconds and seconds back to a character limit, and derives clip length
 * and count limits. Both directions cap the speech rate through speaking_rate and ignore
 * unpronounced characters or allow for buffers, so a change to either affects every estimate. Json
 * overloads convert loosely typed values first and throw ValueError when a rate or duration is
 * unreadable. The detail helpers instead tolerate malformed records, giving empty text, a null
 * pointer or no callback.
 */
#include "app/story/dialogue.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue_internal.h"

#include <cstdio>

namespace app::dialogue {

// Characters outside this list count as spoken, including digits and signs such as %, so extending
// it shortens every time estimate.
bool is_punct(char32_t c) {
    if (text::is_space(c)) return true;
    switch (c) {
        case U',': case U'.': case U'!': case U'?': case U';': case U':': case U'-': case U'~':
        case U'(': case U')': case U'[': case U']':
        case U'\u2026': case U'\u2014': case U'\u201C': case U'\u201D': case U'\u2018': case U'\u2019':
        case U'\u3001': case U'\u3002': case U'\u3010': case U'\u3011':
        case U'\uFF0C': case U'\uFF01': case U'\uFF1F': case U'\uFF1B': case U'\uFF1A': case U'\uFF5E':
        case U'\uFF08': case U'\uFF09':
            return true;
        default:
            return false;
    }
}

std::pair<int, int> clip_count_range() { return {MIN_CLIPS_PER_EPISODE, MAX_CLIPS_PER_EPISODE}; }

// Numeric text is accepted like a number; null, lists and unreadable text throw. The tolerance is
// added here, so callers should pass the plain limit.
int accepted_max_chars(const Json& max_chars) {
    if (max_chars.is_number() || max_chars.is_boolean()) {
        return static_cast<int>(value::to_int_or_throw(max_chars)) + MAX_CHARS_TOLERANCE;
    }
    if (max_chars.is_string()) {
        if (auto v = value::parse_int(max_chars.get_ref<const std::string&>())) return static_cast<int>(*v) + MAX_CHARS_TOLERANCE;
    }
    throw ValueError("台词字数上限不是整数：" + value::repr(max_chars));
}

std::string spoken_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        // next_cp moves i past the whole code point, so start is kept to copy its original bytes
        // unsplit.
        const std::size_t start = i;
        const char32_t c = text::next_cp(value, i);
        if (!is_punct(c)) out.append(value.substr(start, i - start));
    }
    return out;
}

std::string spoken_text(const Json& value) {
    if (value.is_string()) return spoken_text(std::string_view(value.get_ref<const std::string&>()));
    return spoken_text(std::string_view(value::text_or_empty(value)));
}

// Counts what spoken_text would keep without building the string: 你好，世界！ gives 4.
std::size_t spoken_length(std::string_view value) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < value.size();)
        if (!is_punct(text::next_cp(value, i))) ++n;
    return n;
}

std::size_t spoken_length(const Json& value) {
    if (value.is_string()) return spoken_length(std::string_view(value.get_ref<const std::string&>()));
    return spoken_length(std::string_view(value::text_or_empty(value)));
}

// Only an upper cap. Zero, negative and NaN rates pass through, which is why callers test the
// result themselves.
double speaking_rate(double rate) { return std::min(rate, SPEECH_HARD_CEILING); }

double speaking_rate(const Json& rate) {
    const auto r = value::to_float(rate);
    if (!r || rate.is_null()) throw ValueError("语速不是数字：" + value::repr(rate));
    return speaking_rate(*r);
}

// At an effective rate of 5, ten spoken characters take 2 seconds plus BUFFER_SECONDS. Empty or
// very short lines still get MIN_LINE_SECONDS.
double line_seconds(std::string_view value, double rate) {
    const double r = speaking_rate(rate);
    if (r == 0.0) throw ValueError("语速不能为 0");
    return std::max(MIN_LINE_SECONDS, static_cast<double>(spoken_length(value)) / r + BUFFER_SECONDS);
}

double line_seconds(const Json& value, const Json& rate) {
    const double r = speaking_rate(rate);
    if (r == 0.0) throw ValueError("语速不能为 0");
    return std::max(MIN_LINE_SECONDS, static_cast<double>(spoken_length(value)) / r + BUFFER_SECONDS);
}

int max_chars_for(double seconds, double rate) {
    const double usable = seconds - BUFFER_SECONDS - SHOT_EDGE_SECONDS - LEAD_IN_SECONDS;
    // Rounds down so the line still fits: 2.9 usable seconds at rate 4 give 11.6, hence 11.
    const double chars = std::trunc(usable * speaking_rate(rate));
    // NaN must be caught first, since both comparisons below would be false for it and the cast to
    // int would be undefined.
    if (std::isnan(chars)) throw ValueError("镜头时长或语速不是有效数字");
    // Also covers shots too short for their allowances, where the product is zero or negative.
    if (chars <= 4.0) return 4;
    if (chars >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(chars);
}

int max_chars_for(const Json& seconds, const Json& rate) {
    const auto s = value::to_float(seconds);
    if (!s || seconds.is_null()) throw ValueError("镜头时长不是数字：" + value::repr(seconds));
    // The rate is capped again inside the called overload, which changes nothing because capping
    // twice gives the same value.
    return max_chars_for(*s, speaking_rate(rate));
}

int clip_ceiling(const Json&) { return MAX_CLIP_SECONDS; }

// The result never exceeds MIN_CLIP_SECONDS: a shorter request lowers the floor, a longer one
// leaves it alone, and unreadable input falls back to it. Zero and negative requests are passed
// on.
int clip_floor(const Json& clip_seconds) {
    std::optional<std::int64_t> v;
    if (clip_seconds.is_number_float()) {
        const double d = clip_seconds.get<double>();
        if (std::isinf(d)) throw ValueError("片段时长不能为无穷大");
        if (std::isnan(d)) return MIN_CLIP_SECONDS;
        if (d >= MIN_CLIP_SECONDS) return MIN_CLIP_SECONDS;
        // Bounds the value before the cast, because converting a double outside the int range is
        // undefined.
        if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
        return static_cast<int>(std::trunc(d));
    } else if (clip_seconds.is_number() || clip_seconds.is_boolean()) {
        v = value::to_int(clip_seconds);
    } else if (clip_seconds.is_string()) {
        v = value::parse_int(clip_seconds.get_ref<const std::string&>());
    }
    if (!v) return MIN_CLIP_SECONDS;
    // Clamping happens in 64 bits, so a huge request cannot wrap when narrowed to int.
    return static_cast<int>(std::clamp<std::int64_t>(*v, std::numeric_limits<int>::min(), MIN_CLIP_SECONDS));
}

std::pair<int, int> clip_range(const Json& clip_seconds) { return {clip_floor(clip_seconds), clip_ceiling(clip_seconds)}; }

int repair_clip_ceiling(const Json& clip_seconds) {
    const int per_clip = std::max(1, clip_ceiling(clip_seconds));
    // The division is done in double so that ceil can round a partial clip up: 100 seconds at 15
    // per clip need 7, where integer division would give 6.
    return std::max(MAX_CLIPS_PER_EPISODE,
                    static_cast<int>(std::ceil(static_cast<double>(REPAIR_EPISODE_CEILING) / per_clip)));
}

}  // namespace app::dialogue

namespace app::dialogue::detail {

std::string field_text(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end()) return {};
    return value::text_or_empty(*it);
}

// An empty "line" falls through to "text" just as a missing one does.
std::string line_field_text(const Json& record) {
    if (!record.is_object()) return {};
    const auto it = record.find("line");
    if (it != record.end() && !value::is_empty(*it)) return value::text_or_empty(*it);
    return field_text(record, "text");
}

// %g keeps six significant digits and drops trailing zeros, so 2.50 prints as 2.5 and 3.0 as 3.
std::string short_real(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

std::string whole_percentage(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f%%", share * 100.0);
    return buf;
}

// The pointer refers into record, so it must not outlive it or be kept across edits to it.
const Json* list_field(const Json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_array()) return nullptr;
    return &*it;
}

void for_each_scene(const Json& script, const std::function<void(std::size_t, const Json&)>& fn) {
    const Json* scenes = list_field(script, "scenes");
    if (!scenes) return;
    std::size_t n = 0;
    for (const auto& scene : *scenes) {
        // Counted before the type test so numbers match positions in the array: an object, a null
        // and an object are reported as 1 and 3.
        ++n;
        if (scene.is_object()) fn(n, scene);
    }
}

}  // namespace app::dialogue::detail
