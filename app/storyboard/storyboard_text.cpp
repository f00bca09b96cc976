#include "app/storyboard/storyboard_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "app/assets/asset_library.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/storage.h"

namespace app::storyboard_text {

using fields::_get;

namespace {

const std::string WS = std::string("[") + text::WS_CLASS + "]";

const char* const DEFAULT_SCENE = "镜头";
const char* const DEFAULT_SPEAKER = "人物";
const char* const DEFAULT_SHOT_SECONDS = "约3";
const char* const TIMING_PLACEHOLDER = "待配时";
const char* const NONE_WORD = "无";
const char* const DIALOGUE_LABEL = "台词：";
const char* const SOUND_LABEL = "音效：";

const std::vector<std::string> ASSET_FILE_CANDIDATES = {"04_assets.json", "pilot_007_autodl_api/04_assets.json"};

// Line breaks as the text is split into lines: LF, CR, CR LF, VT, FF, the
// file/group/record separators, NEL and the Unicode line and paragraph
// separators.
bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> lines;
    std::string current;
    bool open = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = text::next_cp(s, i);
        if (is_line_break(c)) {
            if (c == U'\r' && i < s.size() && s[i] == '\n') ++i;
            lines.push_back(std::move(current));
            current.clear();
            open = false;
            continue;
        }
        current.append(s.substr(at, i - at));
        open = true;
    }
    if (open) lines.push_back(std::move(current));
    return lines;
}

bool has_line_break(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (is_line_break(text::next_cp(s, i))) return true;
    return false;
}

// Whether any text inside the value holds a line break.
bool holds_line_break(const Json& v) {
    if (v.is_string()) return has_line_break(v.get_ref<const std::string&>());
    if (v.is_array() || v.is_object()) {
        for (const auto& item : v)
            if (holds_line_break(item)) return true;
    }
    return false;
}

// The parts of a line that its pattern needs on that line (the clip header's
// episode and scene, a shot's seconds, a speaker and the timings) keep the
// line whole: every run of line breaks inside them becomes one blank.
std::string one_line(const std::string& s) {
    if (!has_line_break(s)) return s;
    std::string out;
    bool in_break = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = text::next_cp(s, i);
        if (is_line_break(c)) {
            if (!in_break) out.push_back(' ');
            in_break = true;
            continue;
        }
        in_break = false;
        out.append(s, at, i - at);
    }
    return out;
}

std::string shown(const Json& v) { return value::text_form(v); }

bool present(const Json& record, const char* key) { return record.is_object() && record.contains(key); }

// A value used as a list: absent, null or empty values are no entries; a
// list gives its entries; any other value is one entry.
std::vector<const Json*> entries(const Json& v) {
    std::vector<const Json*> out;
    if (value::is_empty(v)) return out;
    if (v.is_array()) {
        for (const auto& item : v) out.push_back(&item);
    } else {
        out.push_back(&v);
    }
    return out;
}

std::string two_digits(long long n) {
    std::string s = std::to_string(n < 0 ? -n : n);
    if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
    return (n < 0 ? "-" : "") + s;
}

const Json& library(const Json& assets) {
    static const Json empty = Json::object();
    return assets.is_object() && !assets.empty() ? assets : empty;
}

std::string timing_text(const Json& v) {
    if (v.is_null() || (v.is_string() && (v.get_ref<const std::string&>().empty() ||
                                          v.get_ref<const std::string&>() == "?")))
        return TIMING_PLACEHOLDER;
    return one_line(shown(v));
}

// Every Unicode decimal digit as its ASCII digit; nothing when the text holds
// no non-ASCII digit.
std::string ascii_digits(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = text::next_cp(s, i);
        if (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
            out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
        } else {
            out.append(s, at, i - at);
        }
    }
    return out;
}

// ---- reading ----------------------------------------------------------------

struct ShotRead {
    std::string seconds;
    std::string framing;
    std::size_t at = 0;                // the shot line's place among the clip block's lines
    std::vector<std::string> lines;
    std::vector<std::size_t> places;   // each of `lines`' place among the clip block's lines
};

struct LineRead {
    std::string speaker, start, end, line;
    std::size_t at = 0;
};

struct ClipRead {
    std::size_t at = 0;  // the clip header line's place in the text
    std::string header_scene;
    std::vector<std::string> lines;
    std::vector<ShotRead> shots;
    std::vector<LineRead> dialogue;
};

struct BoardRead {
    bool has_header = false;
    std::string episode, title;
    std::vector<std::string> header_lines;
    std::size_t header_at = 0;
    std::vector<ClipRead> clips;
};

BoardRead read_text(const std::string& text) {
    BoardRead out;
    std::size_t place = 0;
    for (auto& line : split_lines(text)) {
        const std::size_t at = place++;
        if (auto m = CLIP_RE().match(line)) {
            ClipRead clip;
            clip.at = at;
            clip.header_scene = text::strip(m->view(3));
            out.clips.push_back(std::move(clip));
        } else if (out.clips.empty()) {
            out.header_lines.push_back(std::move(line));
        } else {
            out.clips.back().lines.push_back(std::move(line));
        }
    }
    for (std::size_t i = 0; i < out.header_lines.size(); ++i) {
        const std::string stripped = text::strip(out.header_lines[i]);
        if (auto m = HEADER_RE().match(stripped)) {
            out.has_header = true;
            out.header_at = i;
            out.episode = m->str(1);
            out.title = text::strip(m->view(2));
            break;
        }
    }
    for (auto& clip : out.clips) {
        for (std::size_t i = 0; i < clip.lines.size(); ++i) {
            const std::string& line = clip.lines[i];
            const std::string stripped = text::strip(line);
            if (auto m = SHOT_RE().match(stripped)) {
                clip.shots.push_back({text::strip(m->view(2)), text::strip(m->view(3)), i, {}, {}});
            } else if (!clip.shots.empty() && !text::starts_with(line, DIALOGUE_LABEL) &&
                       !text::starts_with(line, SOUND_LABEL)) {
                clip.shots.back().lines.push_back(line);
                clip.shots.back().places.push_back(i);
            }
        }
        for (std::size_t i = 0; i < clip.lines.size(); ++i)
            if (auto m = DIALOGUE_RE().match(clip.lines[i]))
                clip.dialogue.push_back({m->str(1), m->str(2), m->str(3), text::strip(m->view(4)), i});
    }
    return out;
}

// The fields written at a clip block's head, before its shots.
constexpr const char* CLIP_FIELD_LABELS[] = {"时长：", "场景：", "人物：", "物品：", "空间：", "情绪与目的："};

const std::vector<std::string>& FIELD_LABELS() {
    static const std::vector<std::string> labels = {"时长：", "场景：", "人物：", "物品：", "空间：", "情绪与目的：",
                                                    "画面内容：", "动作：", "运镜：", "转场：", DIALOGUE_LABEL,
                                                    SOUND_LABEL};
    return labels;
}

// Whether a line of a clip block has a role of its own; any other line is
// free text, which continues the value on the line before it.
bool structural(const std::string& line) {
    if (CLIP_RE().match(line) || DIALOGUE_RE().match(line) || SHOT_RE().match(text::strip(line))) return true;
    for (const auto& label : FIELD_LABELS())
        if (text::starts_with(line, label)) return true;
    return false;
}

// The place of the first line that begins with the label.
std::optional<std::size_t> first_at(const std::vector<std::string>& lines, const std::string& label) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (text::starts_with(lines[i], label)) return i;
    return std::nullopt;
}

// The lines a value occupies: its own line and the free lines after it. The
// blank line that separates a block from the next clip is not part of it.
std::vector<std::string> run_at(const std::vector<std::string>& lines, std::size_t at, bool before_clip,
                                bool header) {
    std::vector<std::string> run = {lines[at]};
    std::size_t j = at + 1;
    while (j < lines.size() && (header || !structural(lines[j]))) run.push_back(lines[j++]);
    if (j == lines.size() && before_clip && run.size() > 1 && run.back().empty()) run.pop_back();
    return run;
}

// The lines of a text split at every line break, an empty last line kept.
std::vector<std::string> all_lines(const std::string& s) {
    std::vector<std::string> lines = split_lines(s);
    char32_t last = 0;
    for (std::size_t k = 0; k < s.size();) last = text::next_cp(s, k);
    if (s.empty() || is_line_break(last)) lines.emplace_back();
    return lines;
}

// The whole value the clip's scene takes from the text: the "场景：" value, or
// the clip header's scene when that is missing or empty.
std::string scene_read(const ClipRead& clip) {
    const auto value = _first(clip.lines, "场景：");
    return value && !value->empty() ? *value : clip.header_scene;
}

// ---- merging ----------------------------------------------------------------

// Keeps what the user did not touch where the text shows a stored value with
// its line breaks turned into blanks (a clip header's scene, a shot's seconds,
// a speaker, a timing): the value stays whole while the text reads the same
// there as the rendered stored board does.
class Keeper {
public:
    Keeper(const Json& stored_pair) : pair_(stored_pair) {}
    template <class Setter>
    void set(Json& target, const char* key, const std::optional<std::string>& now,
             const std::optional<std::string>& before, Setter make) const {
        if (before && now == before && present(pair_, key) && holds_line_break(pair_[key])) {
            target[key] = pair_[key];
            return;
        }
        target[key] = make();
    }

private:
    const Json& pair_;
};

const Json& paired(const Json& list, std::size_t n) {
    static const Json empty = Json::object();
    if (list.is_array() && n < list.size() && list[n].is_object()) return list[n];
    return empty;
}

template <class T>
const T* at(const std::vector<T>* list, std::size_t n) {
    return list && n < list->size() ? &(*list)[n] : nullptr;
}

std::optional<std::string> maybe(const std::optional<std::string>& v) { return v; }

Json duration_value(const std::string& raw) {
    std::string s = text::rstrip_chars(raw, U"秒");
    return _number(Json(text::strip(s)));
}

Json sound_value(const std::string& raw) {
    Json out = Json::array();
    if (raw == NONE_WORD) return out;
    std::string piece;
    const auto flush = [&] {
        std::string s = text::strip(piece);
        if (!s.empty()) out.push_back(s);
        piece.clear();
    };
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t start = i;
        const char32_t c = text::next_cp(raw, i);
        if (c == U'、' || c == U',' || c == U'，') {
            flush();
        } else {
            piece.append(raw, start, i - start);
        }
    }
    flush();
    return out;
}

Json names_json(const std::string& raw, const Json& assets, const std::string& kind) {
    Json out = Json::array();
    for (auto& name : _names(Json(raw), assets, kind)) out.push_back(std::move(name));
    return out;
}

bool is_number(const Json& v) { return v.is_number(); }

// The episode a derived clip id uses; ValueError when it is no whole number.
long long episode_for_ids(const Json& episode) {
    if (value::is_empty(episode)) return 1;
    if (episode.is_number_float()) {
        const double d = episode.get<double>();
        if (!std::isfinite(d)) throw ValueError("");
        return static_cast<long long>(std::trunc(d));
    }
    if (auto n = value::to_int(episode)) return *n == 0 ? 1 : *n;
    throw ValueError("");
}

// ---- pairing ----------------------------------------------------------------

// What the merge reads of an entry, as one text: two entries with one key
// merge alike, so an entry's key tells it wherever it stands.
std::string clip_key(const ClipRead& clip) {
    std::size_t end = clip.lines.size();
    while (end > 0 && text::strip(clip.lines[end - 1]).empty()) --end;  // the blank before the next clip
    std::string key = clip.header_scene;
    for (std::size_t i = 0; i < end; ++i) key += "\n" + clip.lines[i];
    return key;
}

// A shot's key leaves out the lines of its block no shot reads: dialogue
// lines and, where a clip header line was taken out, the fields of the clip
// that followed.
std::string shot_key(const ShotRead& shot) {
    std::string key = shot.seconds + "\x1f" + shot.framing;
    const auto clip_field = [](const std::string& line) {
        for (const char* label : CLIP_FIELD_LABELS)
            if (text::starts_with(line, label)) return true;
        return false;
    };
    for (const auto& line : shot.lines)
        if (!text::strip(line).empty() && !DIALOGUE_RE().match(line) && !clip_field(line)) key += "\n" + line;
    return key;
}

std::string line_key(const LineRead& line) {
    return line.speaker + "\x1f" + line.start + "\x1f" + line.end + "\x1f" + line.line;
}

// How alike two texts are, from 0 to 1: the share of their pairs of
// neighbouring characters they have in common.
double likeness(const std::string& a, const std::string& b) {
    const auto pairs = [](const std::string& s) {
        std::vector<std::uint64_t> out;
        char32_t before = 0;
        for (std::size_t i = 0, n = 0; i < s.size(); ++n) {
            const char32_t c = text::next_cp(s, i);
            if (n) out.push_back((static_cast<std::uint64_t>(before) << 32) | c);
            before = c;
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto x = pairs(a), y = pairs(b);
    if (x.empty() || y.empty()) return a == b ? 1.0 : 0.0;
    std::size_t common = 0;
    for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
        if (x[i] == y[j]) {
            ++common, ++i, ++j;
        } else if (x[i] < y[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return 2.0 * static_cast<double>(common) / static_cast<double>(x.size() + y.size());
}

// Below this likeness an entry of a run of another length is not taken for
// an edited stored one.
constexpr double ALIKE = 0.5;
// An entry far from where it stood is taken for an edited stored one only
// when it is this alike (the labels alone make two unrelated entries half alike).
constexpr double MOVED_ALIKE = 0.8;

// How alike the entry `x` of the text is to the stored entry `y`.
using Like = std::function<double(std::size_t x, std::size_t y)>;

// Pairs the entries `xs` of the text with the stored entries `ys`, both in
// order, of one run between two entries that stayed as they were: as many on
// both sides go by place (edited where they differ); of runs of other
// lengths, the pairs in order that are likest in sum.
void pair_run(const std::vector<std::size_t>& xs, const std::vector<std::size_t>& ys, const Like& alike,
              std::vector<std::optional<std::size_t>>& out) {
    const std::size_t k = xs.size(), l = ys.size();
    if (k == l) {
        for (std::size_t t = 0; t < k; ++t) out[xs[t]] = ys[t];
        return;
    }
    if (k == 0 || l == 0) return;
    std::vector<std::vector<double>> like(k, std::vector<double>(l));
    for (std::size_t x = 0; x < k; ++x)
        for (std::size_t y = 0; y < l; ++y) like[x][y] = alike(xs[x], ys[y]);
    std::vector<std::vector<double>> best(k + 1, std::vector<double>(l + 1, 0.0));
    for (std::size_t x = k; x-- > 0;)
        for (std::size_t y = l; y-- > 0;) {
            double v = std::max(best[x + 1][y], best[x][y + 1]);
            if (like[x][y] >= ALIKE) v = std::max(v, like[x][y] + best[x + 1][y + 1]);
            best[x][y] = v;
        }
    for (std::size_t x = 0, y = 0; x < k && y < l;) {
        if (like[x][y] >= ALIKE && best[x][y] == like[x][y] + best[x + 1][y + 1]) {
            out[xs[x]] = ys[y];
            ++x, ++y;
        } else if (best[x][y] == best[x + 1][y]) {
            ++x;
        } else {
            ++y;
        }
    }
}

// The entries of the text (by their keys in `now`) that are stored entries
// (keys in `before`) still there in the same order: the longest such run, as
// pairs (place in `now`, place in `before`).
std::vector<std::pair<std::size_t, std::size_t>> anchors(const std::vector<std::string>& before,
                                                         const std::vector<std::string>& now) {
    const std::size_t n = now.size(), m = before.size();
    std::vector<std::vector<unsigned>> longest(n + 1, std::vector<unsigned>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            longest[i][j] = now[i] == before[j] ? longest[i + 1][j + 1] + 1
                                                : std::max(longest[i + 1][j], longest[i][j + 1]);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (now[i] == before[j]) {
            out.emplace_back(i++, j++);
        } else if (longest[i + 1][j] >= longest[i][j + 1]) {
            ++i;  // of two as long, the text's entry is the edited one: what stood there keeps its place
        } else {
            ++j;
        }
    }
    return out;
}

// Each run between the anchors `fixed` (n entries of the text, m stored):
// its entries of the text not `paired` and its stored ones not `taken`.
void each_run(const std::vector<std::pair<std::size_t, std::size_t>>& fixed, std::size_t n, std::size_t m,
              const std::function<bool(std::size_t)>& paired, const std::function<bool(std::size_t)>& taken,
              const std::function<void(const std::vector<std::size_t>&, const std::vector<std::size_t>&)>& run) {
    std::size_t a = 0, c = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ends = fixed;
    ends.emplace_back(n, m);
    for (const auto& [i, j] : ends) {
        std::vector<std::size_t> xs, ys;
        for (std::size_t x = a; x < i; ++x)
            if (!paired(x)) xs.push_back(x);
        for (std::size_t y = c; y < j; ++y)
            if (!taken(y)) ys.push_back(y);
        run(xs, ys);
        a = i + 1;
        c = j + 1;
    }
}

// Pairs the runs between the anchors with pair_run, leaving out the entries
// of the text already paired and the stored ones `taken` says are.
void pair_runs(const std::vector<std::pair<std::size_t, std::size_t>>& fixed, std::size_t n, std::size_t m,
               const Like& alike, const std::function<bool(std::size_t)>& taken,
               std::vector<std::optional<std::size_t>>& out) {
    each_run(
        fixed, n, m, [&](std::size_t x) { return out[x].has_value(); }, taken,
        [&](const std::vector<std::size_t>& xs, const std::vector<std::size_t>& ys) { pair_run(xs, ys, alike, out); });
}

// What tells a shot or a dialogue line from every other when the text it shows
// is edited: the fields the text does not show, as one text; empty when
// none of them holds anything (such an entry has nothing to lose).
const char* const SHOT_SHOWN[] = {"duration_seconds", "framing", "composition", "action", "movement", "transition"};
const char* const LINE_SHOWN[] = {"speaker", "start_second", "end_second", "line"};
template <std::size_t N>
std::string identity(const Json& entry, const char* const (&shown_keys)[N]) {
    if (!entry.is_object()) return {};
    std::string out;
    bool any = false;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (std::any_of(std::begin(shown_keys), std::end(shown_keys), [&](const char* k) { return it.key() == k; }))
            continue;
        any = any || !value::is_empty(it.value());
        out += it.key() + '\x1f' + it.value().dump() + '\x1e';
    }
    return any ? out : std::string();
}

// A clip's id as the text of an identity; empty when it has none.
std::string clip_identity(const Json& clip) {
    const Json& id = _get(clip, "clip_id");
    return !value::is_empty(id) && (id.is_string() || id.is_number()) ? value::text_form(id) : std::string();
}

// Pairs what is left on both sides, likest first, each at `least` alike or more.
template <class X, class Y, class Alike, class Take>
void pair_left(const std::vector<X>& xs, const std::vector<Y>& ys, Alike alike, double least, Take take) {
    if (xs.empty() || ys.empty()) return;
    std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
    for (std::size_t x = 0; x < xs.size(); ++x)
        for (std::size_t y = 0; y < ys.size(); ++y)
            if (const double v = alike(xs[x], ys[y]); v >= least) pairs.emplace_back(v, x, y);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    std::vector<char> x_done(xs.size(), 0), y_done(ys.size(), 0);
    for (const auto& [v, x, y] : pairs) {
        if (x_done[x] || y_done[y]) continue;
        x_done[x] = y_done[y] = 1;
        take(xs[x], ys[y]);
    }
}

// The pairs by place of the runs between the anchors `fixed` that hold as
// many entries of the text not yet paired (`paired`) as stored ones not
// taken: the pairing an entry edited where it stands gets.
std::set<std::pair<std::size_t, std::size_t>> by_place(const std::vector<std::pair<std::size_t, std::size_t>>& fixed,
                                                       std::size_t n, std::size_t m,
                                                       const std::function<bool(std::size_t)>& paired,
                                                       const std::function<bool(std::size_t)>& taken) {
    std::set<std::pair<std::size_t, std::size_t>> out;
    each_run(fixed, n, m, paired, taken, [&](const std::vector<std::size_t>& xs, const std::vector<std::size_t>& ys) {
        if (xs.size() == ys.size())
            for (std::size_t t = 0; t < xs.size(); ++t) out.emplace(xs[t], ys[t]);
    });
    return out;
}

// What standing in the same place adds to the likeness of two entries when
// those that plainly are one are paired first.
constexpr double IN_PLACE = 0.1;

template <class T, class Key>
std::vector<std::string> keys_of(const std::vector<T>& list, Key key) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& entry : list) out.push_back(key(entry));
    return out;
}

// What the merge reads of the fields written at a clip block's head (the
// sound line, last in the block, left out): the first line of each label
// gives them. Two blocks joined into one read as the first of them; of one
// split in two, the part that keeps the head.
std::string head_key(const ClipRead& clip) {
    std::string key = scene_read(clip);
    for (const std::string label : CLIP_FIELD_LABELS) {
        if (label == "场景：") continue;  // read with the header's scene above
        const auto v = _first(clip.lines, label);
        key += v ? "\x1f" + *v : "\x1e";
    }
    return key;
}

// Each clip block's stored clip, or the clip an editor held that it reads as
// (and then the stored clip of that one's id, whose entries it holds).
struct ClipPairs {
    std::vector<std::optional<std::size_t>> stored;
    std::vector<const Json*> kept;
    std::vector<std::optional<std::size_t>> kept_as;
    // The clip is another board's (kept or paired): it takes an id of this board.
    std::vector<char> foreign;
    // The block keeps the id of its stored clip: of the blocks paired with
    // one, the first whose text is the clip's, else the first.
    std::vector<char> own_id;
    // The block is a copy of this other block of the text: its entries are that one's.
    std::vector<std::optional<std::size_t>> copy_of;
};

// What holding shots or lines of one stored clip unchanged, and of no other,
// adds to a block's likeness to that clip: they tell where it was taken from
// when the rest of it (a shot cut away, a line typed into) reads no better
// than a neighbour of the same scene does.
constexpr double HOLDS_OWN = 0.1;

// The clips of `before` each block of the text holds entries of unchanged
// (keys in `before`, those of each block in `now`), each entry found in that
// clip alone.
void entries_from(const std::vector<std::vector<std::string>>& before,
                  const std::vector<std::vector<std::string>>& now, std::vector<std::set<std::size_t>>& from) {
    constexpr std::size_t MANY = static_cast<std::size_t>(-1);
    std::unordered_map<std::string, std::size_t> clip_of;
    for (std::size_t q = 0; q < before.size(); ++q)
        for (const std::string& key : before[q])
            if (const auto [it, added] = clip_of.emplace(key, q); !added && it->second != q) it->second = MANY;
    for (std::size_t n = 0; n < now.size(); ++n)
        for (const std::string& key : now[n])
            if (const auto it = clip_of.find(key); it != clip_of.end() && it->second != MANY) from[n].insert(it->second);
}

// What an entry holds that its text does not show (the keys not among
// `shown_keys`), as one text: empty values count as none (a clip merged and
// one kept as held are alike though the merge filled in blanks).
template <std::size_t N>
std::string hidden_fields(const Json& entry, const char* const (&shown_keys)[N]) {
    std::string out;
    if (!entry.is_object()) return entry.dump();
    for (auto it = entry.begin(); it != entry.end(); ++it)
        if (!value::is_empty(it.value()) &&
            std::none_of(std::begin(shown_keys), std::end(shown_keys), [&](const char* k) { return it.key() == k; }))
            out += it.key() + '\x1f' + it.value().dump() + '\x1e';
    return out;
}
// A clip's own, its id, shots and lines left out.
std::string clip_fields_but_id(const Json& clip) {
    static const char* const CLIP_SHOWN[] = {"clip_id", "scene", "duration_seconds", "characters", "props",
                                             "spatial_anchor", "dramatic_purpose", "sound", "shots", "dialogue"};
    return hidden_fields(clip, CLIP_SHOWN);
}
// A clip's with its shots' and lines', its id left out.
std::string fields_but_id(const Json& clip) {
    std::string out = clip_fields_but_id(clip);
    for (const Json* shot : entries(_get(clip, "shots"))) out += "\x1d" + hidden_fields(*shot, SHOT_SHOWN);
    out += "\x1c";
    for (const Json* line : entries(_get(clip, "dialogue"))) out += "\x1d" + hidden_fields(*line, LINE_SHOWN);
    return out;
}

// Copies of one stored clip (the same text, every field alike but the id):
// of the blocks paired with them, those whose text is theirs take the eldest
// (held first; else first on the board), whose renders there are, and a copy
// edited the rest; with none left over, it is a copy of them under an id of
// its own.
void take_eldest_copies(ClipPairs& out, const std::vector<std::string>& now_keys,
                        const std::vector<std::string>& stored_keys, const Json& stored_clips,
                        const EarlierBoards* earlier) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_text;
    for (std::size_t q = 0; q < stored_keys.size(); ++q) by_text[stored_keys[q]].push_back(q);
    if (by_text.size() == stored_keys.size()) return;  // no two alike
    std::set<std::size_t> claimed;  // by a block brought back as held
    for (const auto& q : out.kept_as)
        if (q) claimed.insert(*q);
    for (const auto& [text, same] : by_text) {
        if (same.size() < 2) continue;
        std::map<std::string, std::vector<std::size_t>> copies;
        for (const std::size_t q : same) copies[fields_but_id(paired(stored_clips, q))].push_back(q);
        for (auto& [fields, twins] : copies) {
            if (twins.size() < 2) continue;
            const std::set<std::size_t> group(twins.begin(), twins.end());
            std::vector<std::size_t> equal, edited;
            for (std::size_t n = 0; n < now_keys.size(); ++n)
                if (!out.kept[n] && out.stored[n] && group.contains(*out.stored[n]))
                    (now_keys[n] == text ? equal : edited).push_back(n);
            if (equal.empty()) continue;
            std::vector<std::pair<std::size_t, std::size_t>> ages;  // (first held, place on the board)
            for (const std::size_t q : twins) {
                if (claimed.contains(q)) continue;
                const std::optional<std::size_t> since =
                    earlier ? earlier->held_since(value::text_form(_get(paired(stored_clips, q), "clip_id")))
                            : std::nullopt;
                ages.emplace_back(since.value_or(static_cast<std::size_t>(-1)), q);
            }
            if (ages.empty()) continue;
            std::sort(ages.begin(), ages.end());
            std::size_t next = 0;
            for (const std::vector<std::size_t>* blocks : {&equal, &edited})
                for (const std::size_t n : *blocks)
                    out.stored[n] = next < ages.size() ? ages[next++].second : ages.front().second;
        }
    }
}

// `before.clips` holds the stored clips first, `stored` of them, then up to
// `held.first` the clips taken out of boards the editor held, then up to
// `held.second` those cut from the editor's other boards (and after those a
// block of loose shots and lines, no clip's).
// `entry_keys`: the keys of the shots, then of the lines, of each clip of
// `before` (first) and of each block of `now`.
using EntryKeys = std::vector<std::vector<std::string>>;
ClipPairs pair_clips(const BoardRead& before, const BoardRead& now, const EarlierBoards* earlier, std::size_t stored,
                     std::pair<std::size_t, std::size_t> held_ends, const std::vector<std::string>& stored_ids,
                     const Json& stored_clips,
                     const std::array<std::pair<const EntryKeys*, const EntryKeys*>, 2>& entry_keys) {
    const std::size_t held = held_ends.second;
    const std::vector<std::string> before_keys = keys_of(before.clips, clip_key);
    const std::vector<std::string> now_keys = keys_of(now.clips, clip_key);
    const std::vector<std::string> before_heads = keys_of(before.clips, head_key);
    const std::vector<std::string> now_heads = keys_of(now.clips, head_key);
    const std::vector<std::string> stored_keys(before_keys.begin(), before_keys.begin() + stored);
    // A block whose own fields read as a stored clip's is that clip: one split
    // in two, the part that keeps the fields; two joined, the first.
    const Like alike = [&](std::size_t x, std::size_t y) {
        const double v = likeness(now_keys[x], before_keys[y]);
        return now_heads[x] == before_heads[y] ? 1.0 + v : v;
    };
    ClipPairs out{std::vector<std::optional<std::size_t>>(now.clips.size()),
                  std::vector<const Json*>(now.clips.size(), nullptr),
                  std::vector<std::optional<std::size_t>>(now.clips.size()),
                  std::vector<char>(now.clips.size(), 0), std::vector<char>(now.clips.size(), 0),
                  std::vector<std::optional<std::size_t>>(now.clips.size())};
    std::vector<char> taken(before.clips.size(), 0);
    const auto pair = [&](std::size_t n, std::size_t q) {
        out.stored[n] = q;
        taken[q] = 1;
    };
    const auto fixed = anchors(stored_keys, now_keys);
    for (const auto& [i, j] : fixed) pair(i, j);
    // A block moved as it was; one brought back as an editor held it.
    for (std::size_t n = 0; n < now.clips.size(); ++n) {
        if (out.stored[n]) continue;
        for (std::size_t q = 0; q < stored && !out.stored[n]; ++q)
            if (!taken[q] && stored_keys[q] == now_keys[n]) pair(n, q);
        if (!out.stored[n] && earlier) out.kept[n] = earlier->clip(now_keys[n]);
        // Cut from another board and pasted as it was there.
        if (!out.stored[n] && !out.kept[n] && earlier)
            if ((out.kept[n] = earlier->beside_clip(now_keys[n]))) out.foreign[n] = 1;
        // Brought back as held, it is the stored clip of its id: no other block takes that one.
        if (out.kept[n] && !out.foreign[n])
            if (const std::string id = clip_identity(*out.kept[n]); !id.empty())
                for (std::size_t q = 0; q < stored; ++q)
                    if (stored_ids[q] == id) {
                        taken[q] = 1;
                        if (!out.kept_as[n]) out.kept_as[n] = q;
                    }
    }
    // A copy of another block of the text (pasted twice): the clip that one
    // is, before any clip it only reads like.
    const auto copies = [&] {
        for (std::size_t n = 0; n < now.clips.size(); ++n)
            for (std::size_t m = 0; m < now.clips.size() && !out.stored[n] && !out.kept[n]; ++m)
                if (m != n && now_keys[m] == now_keys[n] && (out.stored[m] || out.kept[m])) {
                    out.stored[n] = out.stored[m];
                    out.kept[n] = out.kept[m];
                    out.foreign[n] = out.foreign[m];
                    out.copy_of[n] = m;
                }
    };
    // Those plainly one clip, stored or taken out and held (moved, edited or
    // both, beside another moved or taken out), before the runs between the
    // clips that stayed: by place they would take a neighbour's.
    {
        std::vector<std::size_t> xs, ys;
        for (std::size_t n = 0; n < now.clips.size(); ++n)
            if (!out.stored[n] && !out.kept[n]) xs.push_back(n);
        for (std::size_t q = 0; q < held; ++q)
            if (!taken[q]) ys.push_back(q);
        const auto placed = by_place(
            fixed, now.clips.size(), stored, [&](std::size_t n) { return out.stored[n] || out.kept[n]; },
            [&](std::size_t q) { return taken[q] != 0; });
        // The one block that holds entries of a clip and of no other (of a
        // block split in two, both parts do: neither is told by them).
        std::vector<std::set<std::size_t>> from(now.clips.size());
        for (const auto& [before_keys_of, now_keys_of] : entry_keys) entries_from(*before_keys_of, *now_keys_of, from);
        std::map<std::size_t, std::size_t> holders;
        for (const auto& clips : from)
            if (clips.size() == 1) ++holders[*clips.begin()];
        const auto holds_own = [&](std::size_t n, std::size_t q) {
            return from[n].size() == 1 && *from[n].begin() == q && holders[q] == 1;
        };
        // A block whose field lines are those of one clip left and of no
        // other is not taken for another whose shots it reads more like.
        std::vector<std::optional<std::size_t>> head_of(now.clips.size());
        for (const std::size_t x : xs) {
            std::size_t same = 0;
            for (const std::size_t y : ys)
                if (now_heads[x] == before_heads[y]) ++same, head_of[x] = y;
            if (same != 1) head_of[x].reset();
        }
        pair_left(
            xs, ys,
            [&](std::size_t x, std::size_t y) {
                if (head_of[x] && *head_of[x] != y) return 0.0;
                return likeness(now_keys[x], before_keys[y]) + (placed.contains({x, y}) ? IN_PLACE : 0.0) +
                       (holds_own(x, y) ? HOLDS_OWN : 0.0);
            },
            MOVED_ALIKE, pair);
    }
    copies();
    {
        std::vector<std::optional<std::size_t>> runs = out.stored;
        for (std::size_t n = 0; n < now.clips.size(); ++n)
            if (out.kept[n]) runs[n] = stored;  // held as it is: out of the runs
        pair_runs(fixed, now.clips.size(), stored, alike, [&](std::size_t q) { return taken[q] != 0; }, runs);
        for (std::size_t n = 0; n < now.clips.size(); ++n)
            if (!out.stored[n] && !out.kept[n] && runs[n]) pair(n, *runs[n]);
    }
    for (std::size_t n = 0; n < now.clips.size(); ++n) {
        if (out.stored[n] || out.kept[n]) continue;
        // A copy of a block still there.
        const auto it = std::find(stored_keys.begin(), stored_keys.end(), now_keys[n]);
        if (it != stored_keys.end()) out.stored[n] = static_cast<std::size_t>(it - stored_keys.begin());
    }
    // A block moved and edited in one save: the stored clip no block took
    // that it reads most like; else, one taken out and brought back edited
    // (saves between), the clip held that it reads most like.
    for (const auto& q : out.stored)
        if (q) taken[*q] = 1;
    const auto left = [&](std::size_t from, std::size_t to) {
        std::vector<std::size_t> xs, ys;
        for (std::size_t n = 0; n < now.clips.size(); ++n)
            if (!out.stored[n] && !out.kept[n]) xs.push_back(n);
        for (std::size_t q = from; q < to; ++q)
            if (!taken[q]) ys.push_back(q);
        pair_left(xs, ys, alike, MOVED_ALIKE, [&](std::size_t n, std::size_t q) { out.stored[n] = q; });
    };
    copies();
    left(0, stored);
    copies();
    left(stored, held);
    copies();
    take_eldest_copies(out, now_keys, stored_keys, stored_clips, earlier);
    // A clip of another board that is one cut here, pasted there, saved and
    // brought back (its fields all this board's clip's but the id): that clip
    // again, its id and renders with it, not a new one.
    {
        std::set<std::size_t> used;
        for (const auto& q : out.stored)
            if (q) used.insert(*q);
        for (std::size_t n = 0; n < now.clips.size(); ++n) {
            const Json* there = out.kept[n] && out.foreign[n] ? out.kept[n]
                                : out.stored[n] && *out.stored[n] >= held_ends.first && *out.stored[n] < held
                                    ? &paired(stored_clips, *out.stored[n])
                                    : nullptr;
            if (!there || out.copy_of[n]) continue;
            const std::string fields = clip_fields_but_id(*there);
            if (fields.empty()) continue;
            for (std::size_t q = stored; q < held_ends.first; ++q)
                if (!used.contains(q) && !clip_identity(paired(stored_clips, q)).empty() &&
                    clip_fields_but_id(paired(stored_clips, q)) == fields) {
                    out.stored[n] = q;
                    out.kept[n] = nullptr;
                    out.foreign[n] = 0;
                    used.insert(q);
                    break;
                }
        }
    }
    for (std::size_t n = 0; n < now.clips.size(); ++n)
        if (out.stored[n] && *out.stored[n] >= held_ends.first && *out.stored[n] < held) out.foreign[n] = 1;
    // The id goes to the block whose text is its clip's, before a copy edited.
    std::map<std::size_t, std::size_t> holder;
    for (std::size_t n = 0; n < now.clips.size(); ++n) {
        if (out.kept[n] || out.foreign[n] || !out.stored[n]) continue;
        const std::size_t q = *out.stored[n];
        const auto it = holder.find(q);
        if (it == holder.end()) holder.emplace(q, n);
        else if (now_keys[it->second] != before_keys[q] && now_keys[n] == before_keys[q]) it->second = n;
    }
    for (const auto& [q, n] : holder) out.own_id[n] = 1;
    return out;
}

// A stored shot or dialogue line: its clip's place and its own among the clip's.
using Ref = std::pair<std::size_t, std::size_t>;

// Each shot (or dialogue line) of each block: the stored one it is, or one an
// editor held that it reads as.
struct EntryPairs {
    std::vector<std::vector<std::optional<Ref>>> stored;
    std::vector<std::vector<const Json*>> kept;
};

// Pairs the entries of one kind across the whole board: `before[q]` the keys
// of stored clip q's entries, `now[n]` those of block n's. Within a block and
// its stored clip as the clips' own pairing does; then an entry that reads as
// a stored one no block kept is that one, wherever it stood (blocks joined or
// split, a cut and paste); then one edited as well, when alike enough.
// Entries of `before[q]` from q = `stored` on are those of boards the editor
// held, taken out since: an entry plainly one of them (by likeness) or left
// over after the stored ones takes it, as does one of its own clip's block.
EntryPairs pair_entries(const std::vector<std::vector<std::string>>& before,
                        const std::vector<std::vector<std::string>>& now, const ClipPairs& clips,
                        const std::function<const Json*(const std::string&)>& held, std::size_t stored) {
    EntryPairs out;
    for (const auto& keys : now) {
        out.stored.emplace_back(keys.size());
        out.kept.emplace_back(keys.size(), nullptr);
    }
    std::unordered_map<std::string, std::vector<Ref>> where;
    for (std::size_t q = 0; q < stored; ++q)
        for (std::size_t r = 0; r < before[q].size(); ++r) where[before[q][r]].emplace_back(q, r);
    std::set<Ref> claimed;
    const auto own = [&](std::size_t n) { return clips.kept[n] ? std::nullopt : clips.stored[n]; };
    // A block brought back as held shows those of its stored clip it holds: no other block takes them.
    for (std::size_t n = 0; n < now.size(); ++n)
        if (clips.kept[n] && clips.kept_as[n])
            for (const auto& [i, j] : anchors(before[*clips.kept_as[n]], now[n])) claimed.insert({*clips.kept_as[n], j});
    // Equal entries in order within the block's own clip.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> fixed(now.size());
    for (std::size_t n = 0; n < now.size(); ++n) {
        const auto q = own(n);
        if (!q) continue;
        fixed[n] = anchors(before[*q], now[n]);
        for (const auto& [i, j] : fixed[n]) {
            out.stored[n][i] = Ref{*q, j};
            claimed.insert({*q, j});
        }
    }
    // The stored entry of the same text, its own clip's first; `any`: taken or not.
    const auto same = [&](std::size_t n, std::size_t i, bool any) -> std::optional<Ref> {
        const auto it = where.find(now[n][i]);
        if (it == where.end()) return std::nullopt;
        std::optional<Ref> found;
        for (const Ref& ref : it->second) {
            if (!any && claimed.contains(ref)) continue;
            if (own(n) && ref.first == *own(n)) return ref;
            if (!found) found = ref;
        }
        return found;
    };
    for (std::size_t n = 0; n < now.size(); ++n) {
        if (clips.kept[n]) continue;
        for (std::size_t i = 0; i < now[n].size(); ++i) {
            if (out.stored[n][i]) continue;
            if (const auto ref = same(n, i, false)) {
                out.stored[n][i] = ref;
                claimed.insert(*ref);
            }
        }
    }
    // One brought back as an editor held it.
    if (held)
        for (std::size_t n = 0; n < now.size(); ++n)
            if (!clips.kept[n])
                for (std::size_t i = 0; i < now[n].size(); ++i)
                    if (!out.stored[n][i]) out.kept[n][i] = held(now[n][i]);
    // Those plainly one stored entry, or one taken out and held, edited where
    // they now stand or beside another moved: by place they would take a neighbour's.
    {
        std::vector<Ref> xs, ys;
        for (std::size_t n = 0; n < now.size(); ++n)
            if (!clips.kept[n])
                for (std::size_t i = 0; i < now[n].size(); ++i)
                    if (!out.stored[n][i] && !out.kept[n][i]) xs.emplace_back(n, i);
        if (!xs.empty())
            for (std::size_t q = 0; q < before.size(); ++q)
                for (std::size_t r = 0; r < before[q].size(); ++r)
                    if (!claimed.contains({q, r})) ys.emplace_back(q, r);
        // Within the block's own clip first: a line said twice stays where it was.
        const auto alike = [&](const Ref& x, const Ref& y) {
            const double v = likeness(now[x.first][x.second], before[y.first][y.second]);
            return own(x.first) && *own(x.first) == y.first ? v + 1e-3 : v;
        };
        pair_left(xs, ys, alike, MOVED_ALIKE, [&](const Ref& x, const Ref& y) {
            out.stored[x.first][x.second] = y;
            claimed.insert(y);
        });
    }
    // Between those, runs within the block's own clip by place or likeness.
    for (std::size_t n = 0; n < now.size(); ++n) {
        const auto q = own(n);
        if (!q) continue;
        std::vector<std::optional<std::size_t>> local(now[n].size());
        for (std::size_t i = 0; i < now[n].size(); ++i)
            if (out.stored[n][i]) local[i] = out.stored[n][i]->second;  // held, not paired again
            else if (out.kept[n][i]) local[i] = before[*q].size();  // brought back as held
        const Like alike = [&](std::size_t x, std::size_t y) { return likeness(now[n][x], before[*q][y]); };
        pair_runs(fixed[n], now[n].size(), before[*q].size(), alike,
                  [&](std::size_t y) { return claimed.contains({*q, y}); }, local);
        for (std::size_t i = 0; i < now[n].size(); ++i)
            if (!out.stored[n][i] && !out.kept[n][i] && local[i]) {
                out.stored[n][i] = Ref{*q, *local[i]};
                claimed.insert({*q, *local[i]});
            }
    }
    // Edited and moved: the likest stored entry no block kept.
    std::vector<Ref> xs, ys;
    for (std::size_t n = 0; n < now.size(); ++n)
        if (!clips.kept[n])
            for (std::size_t i = 0; i < now[n].size(); ++i)
                if (!out.stored[n][i] && !out.kept[n][i]) xs.emplace_back(n, i);
    const auto left = [&](std::size_t from, std::size_t to) {
        std::vector<Ref> xs_left, ys;
        for (const Ref& x : xs)
            if (!out.stored[x.first][x.second] && !out.kept[x.first][x.second]) xs_left.push_back(x);
        if (!xs_left.empty())
            for (std::size_t q = from; q < to; ++q)
                for (std::size_t r = 0; r < before[q].size(); ++r)
                    if (!claimed.contains({q, r})) ys.emplace_back(q, r);
        pair_left(
            xs_left, ys,
            [&](const Ref& x, const Ref& y) { return likeness(now[x.first][x.second], before[y.first][y.second]); },
            MOVED_ALIKE, [&](const Ref& x, const Ref& y) {
                out.stored[x.first][x.second] = y;
                claimed.insert(y);
            });
    };
    left(0, stored);
    // A copy of a stored entry still there; else one taken out and brought back edited.
    for (const auto& [n, i] : xs)
        if (!out.stored[n][i]) out.stored[n][i] = same(n, i, true);
    left(stored, before.size());
    // A block that is a copy of another has what that one's entries have.
    for (std::size_t n = 0; n < now.size(); ++n)
        if (const auto m = clips.copy_of[n]; m && now[*m].size() == now[n].size())
            for (std::size_t i = 0; i < now[n].size(); ++i)
                if (!out.stored[n][i] && !out.kept[n][i]) {
                    out.stored[n][i] = out.stored[*m][i];
                    out.kept[n][i] = out.kept[*m][i];
                }
    return out;
}

// The stored dialogue lines that the rendered lines show, in their order,
// each with its place among the stored entries from 1: render leaves out
// entries that are not records.
std::vector<std::pair<const Json*, std::size_t>> shown_lines(const Json& stored) {
    std::vector<std::pair<const Json*, std::size_t>> out;
    std::size_t place = 0;
    for (const Json* d : entries(stored)) {
        ++place;
        if (d->is_object()) out.emplace_back(d, place);
    }
    return out;
}

std::string id_of(const Json& clip) { return value::text_form(_get(clip, "clip_id")); }

}  // namespace

const Regex& HEADER_RE() {
    static const Regex re("^第" + WS + "*(.+?)" + WS + "*集" + WS + "*(.*)$");
    return re;
}
const Regex& CLIP_RE() {
    static const Regex re("^###【第(.+?)集-(\\d+)｜(.*?)】" + WS + "*$");
    return re;
}
const Regex& SHOT_RE() {
    static const Regex re("^镜头(\\d+)：(.*?)秒｜(.*)$");
    return re;
}
const Regex& DIALOGUE_RE() {
    static const Regex re("^" + WS + "*@(.*?)（(.+?)-(.+?)秒）：(.*)$");
    return re;
}

std::string _canon(const Json& value, const Json& assets, const std::string& kind) {
    const std::string cleaned = asset_library::_normalize_mention(value);
    if (cleaned.empty() || cleaned == NONE_WORD) return cleaned;
    const Json& lib = library(assets);
    if (!lib.empty()) {
        std::string name = asset_library::canonical_asset_name(Json(cleaned), lib, kind);
        if (!name.empty()) return name;
    }
    return cleaned;
}

std::vector<std::string> _names(const Json& value, const Json& assets, const std::string& kind) {
    std::vector<std::string> out;
    const auto add = [&](const Json& raw) {
        std::string name = _canon(raw, assets, kind);
        if (!name.empty()) out.push_back(std::move(name));
    };
    if (value.is_array()) {
        for (const auto& item : value) add(item);
        return out;
    }
    const std::string whole = value.is_null() ? std::string() : shown(value);
    std::string piece;
    for (std::size_t i = 0; i < whole.size();) {
        const std::size_t start = i;
        const char32_t c = text::next_cp(whole, i);
        if (c == U'、' || c == U',' || c == U'，') {
            add(Json(piece));
            piece.clear();
        } else {
            piece.append(whole, start, i - start);
        }
    }
    add(Json(piece));
    return out;
}

std::optional<std::string> _first(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines)
        if (text::starts_with(line, prefix)) return text::strip(std::string_view(line).substr(prefix.size()));
    return std::nullopt;
}

Json _number(const Json& value) {
    const std::string s = text::strip(shown(value));
    static const Regex integer("^-?\\d+$");
    const std::string digits = ascii_digits(s);
    if (integer.match(s)) {
        long long n = 0;
        const char* b = digits.data();
        const auto r = std::from_chars(b, b + digits.size(), n);
        if (r.ec == std::errc() && r.ptr == b + digits.size()) return Json(n);
    }
    // Edited timings may be decimals; a value that reads as no finite number
    // stays text, so nothing unstorable enters the board.
    if (auto d = value::parse_float(digits); d && std::isfinite(*d)) return Json(*d);
    return Json(s);
}

Json _timing(const Json& value, const Json& fallback) {
    const std::string s = text::strip(value::text_or_empty(value));
    if (s.empty() || s == "?" || s == TIMING_PLACEHOLDER) {
        if (fallback.is_null() || (fallback.is_string() && fallback.get_ref<const std::string&>().empty()))
            return Json("?");
        return fallback;
    }
    return _number(Json(s));
}

namespace {

// One line form as `render` writes it. A value piece (`path` set) holds a
// shown value and may span several text lines when the value holds breaks.
struct Piece {
    std::string text;
    std::string path;   // "title", "c1.scene", "c1.s2.action", "c1.d3.line"; empty for fixed lines
    std::string where;  // the value's place, for messages
};

std::string clip_where(std::size_t clip_no) { return "第" + std::to_string(clip_no) + "个片段"; }

std::vector<Piece> render_pieces(const Json& board, const Json& assets) {
    if (!board.is_object()) throw TypeError("分镜必须是一个记录");
    const Json& lib = library(assets);
    const std::string episode = present(board, "episode") ? shown(board["episode"]) : "?";
    const std::string title = present(board, "title") ? shown(board["title"]) : "";
    const std::string header_episode = one_line(episode);
    std::vector<Piece> out;
    out.push_back({"第 " + episode + " 集  " + title, "title", "标题"});
    const auto fixed = [&](std::string s) { out.push_back({std::move(s), {}, {}}); };
    std::size_t clip_no = 0;
    for (const Json* clip_ptr : entries(_get(board, "clips"))) {
        const Json& clip = *clip_ptr;
        ++clip_no;
        if (!clip.is_object()) throw TypeError("第" + std::to_string(clip_no) + "个片段不是记录");
        const std::string c = "c" + std::to_string(clip_no) + ".";
        const auto value = [&](std::string s, const char* key, const char* label) {
            out.push_back({std::move(s), c + key, clip_where(clip_no) + "的“" + label + "”"});
        };
        const std::string scene_header = present(clip, "scene") ? one_line(shown(clip["scene"])) : DEFAULT_SCENE;
        fixed("");
        fixed("###【第" + header_episode + "集-" + two_digits(static_cast<long long>(clip_no)) + "｜" + scene_header +
              "】");
        value("时长：" + (present(clip, "duration_seconds") ? shown(clip["duration_seconds"]) : std::string("12")) +
                  "秒",
              "duration_seconds", "时长");
        value("场景：" + (present(clip, "scene") ? shown(clip["scene"]) : std::string()), "scene", "场景");
        std::vector<std::string> names;
        for (const Json* ch : entries(_get(clip, "characters"))) names.push_back("@" + _canon(*ch, lib, "characters"));
        value("人物：" + text::join(names, "、"), "characters", "人物");
        names.clear();
        for (const Json* p : entries(_get(clip, "props"))) names.push_back("@" + _canon(*p, lib, "props"));
        const std::string props = text::join(names, "、");
        value("物品：" + (props.empty() ? std::string(NONE_WORD) : props), "props", "物品");
        value("空间：" + (present(clip, "spatial_anchor") ? shown(clip["spatial_anchor"]) : std::string()),
              "spatial_anchor", "空间");
        value("情绪与目的：" + (present(clip, "dramatic_purpose") ? shown(clip["dramatic_purpose"]) : std::string()),
              "dramatic_purpose", "情绪与目的");
        std::size_t shot_no = 0;
        for (const Json* shot_ptr : entries(_get(clip, "shots"))) {
            const Json& shot = *shot_ptr;
            ++shot_no;
            if (!shot.is_object())
                throw TypeError("第" + std::to_string(clip_no) + "个片段的第" + std::to_string(shot_no) +
                                "个镜头不是记录");
            const std::string s = c + "s" + std::to_string(shot_no) + ".";
            const std::string shot_where = clip_where(clip_no) + "第" + std::to_string(shot_no) + "个镜头的“";
            const auto field = [&](const char* key) { return present(shot, key) ? shown(shot[key]) : std::string(); };
            const auto shot_value = [&](const char* label, const char* key, const char* name) {
                out.push_back({label + field(key), s + key, shot_where + name + "”"});
            };
            const std::string seconds =
                present(shot, "duration_seconds") ? one_line(shown(shot["duration_seconds"])) : DEFAULT_SHOT_SECONDS;
            out.push_back({"镜头" + std::to_string(shot_no) + "：" + seconds + "秒｜" + field("framing"), s + "framing",
                           shot_where + "景别”"});
            shot_value("画面内容：", "composition", "画面内容");
            shot_value("动作：", "action", "动作");
            shot_value("运镜：", "movement", "运镜");
            shot_value("转场：", "transition", "转场");
        }
        const auto dialogue = entries(_get(clip, "dialogue"));
        if (dialogue.empty()) {
            fixed("台词：无");
        } else {
            fixed(DIALOGUE_LABEL);
            std::size_t line_no = 0, place = 0;
            for (const Json* d : dialogue) {
                ++place;
                if (!d->is_object()) continue;
                ++line_no;
                const std::string speaker =
                    one_line(_canon(present(*d, "speaker") ? (*d)["speaker"] : Json(DEFAULT_SPEAKER), lib, "characters"));
                out.push_back({"  @" + speaker + "（" + timing_text(_get(*d, "start_second")) + "-" +
                                   timing_text(_get(*d, "end_second")) + "秒）：" +
                                   (present(*d, "line") ? shown((*d)["line"]) : std::string()),
                               c + "d" + std::to_string(place) + ".line",
                               clip_where(clip_no) + "第" + std::to_string(line_no) + "句台词"});
            }
        }
        std::string sound;
        const Json& sound_value = _get(clip, "sound");
        if (sound_value.is_array()) {
            std::vector<std::string> cues;
            for (const auto& cue : sound_value) cues.push_back(shown(cue));
            sound = text::join(cues, "、");
        } else if (!value::is_empty(sound_value)) {
            sound = shown(sound_value);
        }
        value(SOUND_LABEL + sound, "sound", "音效");
    }
    return out;
}

std::string join_pieces(const std::vector<Piece>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out.push_back('\n');
        out += pieces[i].text;
    }
    return out;
}

}  // namespace

std::string render(const Json& board, const Json& assets) { return join_pieces(render_pieces(board, assets)); }

Json load_assets(const stdfs::path& project_root) {
    for (const auto& name : ASSET_FILE_CANDIDATES) {
        const stdfs::path path = project_root / name;
        std::error_code ec;
        if (!stdfs::is_regular_file(path, ec)) continue;
        try {
            std::ifstream in(path, std::ios::binary);
            if (!in) return Json::object();
            std::ostringstream buffer;
            buffer << in.rdbuf();
            std::string content = buffer.str();
            if (!text::valid_utf8(content)) return Json::object();
            if (text::starts_with(content, "\xEF\xBB\xBF")) return Json::object();  // JSON text never starts so
            Json parsed = json::parse(content);
            return parsed.is_object() ? parsed : Json::object();
        } catch (const std::exception&) {
            return Json::object();
        }
    }
    return Json::object();
}

namespace {

// The board total of a real merge: the sum of the clip lengths when every one
// is a number; otherwise the stored total stays.
void set_total(Json& board) {
    const Json& clips = _get(board, "clips");
    if (!clips.is_array() || clips.empty()) return;
    bool integers = true;
    for (const auto& clip : clips) {
        const Json& d = _get(clip, "duration_seconds");
        if (!is_number(d)) return;
        if (!d.is_number_integer() && !d.is_number_unsigned()) integers = false;
    }
    if (integers) {
        long long total = 0;
        for (const auto& clip : clips) total += clip["duration_seconds"].get<long long>();
        board["duration_seconds"] = total;
    } else {
        double total = 0;
        for (const auto& clip : clips) total += clip["duration_seconds"].get<double>();
        board["duration_seconds"] = total;
    }
}

// The sum of the shots' lengths, when there are shots and every one has a
// number of seconds.
std::optional<Json> shots_length(const Json& shots) {
    const auto list = entries(shots);
    if (list.empty()) return std::nullopt;
    bool integers = true;
    long long whole = 0;
    double total = 0;
    for (const Json* shot : list) {
        const Json& d = _get(*shot, "duration_seconds");
        if (!is_number(d)) return std::nullopt;
        if (d.is_number_integer() || d.is_number_unsigned()) whole += d.get<long long>();
        else integers = false;
        total += d.get<double>();
    }
    if (integers) return Json(whole);
    if (!std::isfinite(total)) return std::nullopt;
    return Json(std::round(total * 1e6) / 1e6);  // 2.2 + 3.3 is 5.5, not 5.499999999999999
}

// Whether a header line's episode text is not the board's own episode: the
// board has one, and the text reads as another number or text.
bool foreign_episode(const Json& board, const std::string& typed) {
    const Json& own = _get(board, "episode");
    if (value::is_empty(own)) return false;
    const Json read = _number(Json(typed));
    return read != own && shown(read) != shown(own) && typed != one_line(shown(own));
}

// Puts after the stored clips of `before` and `stored_clips` the clips taken
// out of the boards `earlier` held, then those cut from the editor's other
// boards, then one block of the shots and lines taken out alone (here, then
// on those boards), so that an entry brought back edited pairs with its own.
// Returns where the clips taken out end and where those cut elsewhere do.
std::pair<std::size_t, std::size_t> take_up_held(BoardRead& before, Json& stored_clips, const Json& original,
                                                 const Json& lib, const EarlierBoards* earlier) {
    const std::size_t stored = before.clips.size();
    if (!earlier) return {stored, stored};
    const EarlierBoards::TakenOut out = earlier->taken_out(original);
    const EarlierBoards::Beside& beside = earlier->beside();
    const bool loose_ones =
        !out.shots.empty() || !out.lines.empty() || !beside.shots.empty() || !beside.lines.empty();
    if (out.clips.empty() && beside.clips.empty() && !loose_ones) return {stored, stored};
    Json held = Json::array();
    for (const Json* clip : out.clips) held.push_back(*clip);
    for (const Json& clip : beside.clips) held.push_back(clip);
    if (loose_ones) {
        // This board's own first: of two alike, the one taken out here is the likelier.
        Json loose = {{"shots", Json::array()}, {"dialogue", Json::array()}};
        for (const Json* shot : out.shots) loose["shots"].push_back(*shot);
        for (const Json& shot : beside.shots) loose["shots"].push_back(shot);
        for (const Json* line : out.lines) loose["dialogue"].push_back(*line);
        for (const Json& line : beside.lines) loose["dialogue"].push_back(line);
        held.push_back(std::move(loose));
    }
    BoardRead read;
    try {
        read = read_text(render(Json{{"episode", _get(original, "episode")}, {"clips", held}}, lib));
    } catch (const std::exception&) {
        return {stored, stored};
    }
    // Only entries that read back each in its own place can be told.
    if (read.clips.size() != held.size()) return {stored, stored};
    for (std::size_t i = 0; i < held.size(); ++i)
        if (read.clips[i].shots.size() != entries(_get(held[i], "shots")).size() ||
            read.clips[i].dialogue.size() != shown_lines(_get(held[i], "dialogue")).size())
            return {stored, stored};
    for (std::size_t i = 0; i < held.size(); ++i) {
        before.clips.push_back(std::move(read.clips[i]));
        stored_clips.push_back(std::move(held[i]));
    }
    return {stored + out.clips.size(), stored + out.clips.size() + beside.clips.size()};
}

// The merge of `text` into a copy of `original` whose rendering is `pieces`,
// made even when the text is that rendering. `used`, when given, has a mark
// set for every line of the text the merge reads.
// `board_episode`: the header line's episode is taken only where the board
// has none; one of another number is left unread (foreign_episode).
Json merge_text(const Json& original, const std::string& text, const Json& lib, const std::vector<Piece>& pieces,
                const EarlierBoards* earlier = nullptr, std::vector<char>* used = nullptr,
                bool board_episode = false) {
    Json result = original;
    const std::string rendered = join_pieces(pieces);
    // Stored values that span lines, with the lines they were rendered as. A
    // value whose later lines would read as lines of their own cannot be told
    // apart from the text around it: rather than guess, nothing is merged.
    std::map<std::string, std::vector<std::string>> spans;
    std::vector<std::string> piece_lines;
    for (const Piece& piece : pieces) {
        std::vector<std::string> lines = all_lines(piece.text);
        piece_lines.insert(piece_lines.end(), lines.begin(), lines.end());
        if (piece.path.empty() || lines.size() < 2) continue;
        const bool header = piece.path == "title";
        bool readable = !(header && present(original, "episode") && has_line_break(shown(original["episode"])));
        for (std::size_t i = 1; i < lines.size() && readable; ++i)
            readable = header ? !CLIP_RE().match(lines[i]) : !structural(lines[i]);
        if (!readable)
            throw ValueError(piece.where + "跨多行，且其中一行与分镜文本的格式行相同，无法从文本中还原；本次修改未保存，"
                                           "请直接在分镜文件中修改该内容。");
        spans.emplace(piece.path, std::move(lines));
    }
    if (!spans.empty() && piece_lines != all_lines(rendered))
        throw ValueError("分镜中有跨多行的内容，其换行无法从文本中还原；本次修改未保存，请直接在分镜文件中修改。");

    const BoardRead now = read_text(text);
    BoardRead before = read_text(rendered);
    const auto mark = [used](std::size_t at) {
        if (used && at < used->size()) (*used)[at] = 1;
    };

    // A stored value that spans lines: kept whole while its run of lines reads
    // as rendered, else rebuilt from the run. False for any other value.
    // `offset`: the place in the text of `lines`' first.
    const auto spanned = [&](Json& target, const Json& pair, const std::string& path, const char* key,
                             const std::vector<std::string>& lines, std::size_t offset, std::size_t at,
                             bool before_clip, bool header, const std::string& first,
                             const std::function<Json(const std::string&)>& make) {
        const auto it = spans.find(path);
        if (it == spans.end() || !present(pair, key)) return false;
        const std::vector<std::string> run = run_at(lines, at, before_clip, header);
        for (std::size_t i = 0; i < run.size(); ++i) mark(offset + at + i);
        if (run == it->second) {
            target[key] = pair[key];
            return true;
        }
        std::string raw = first;
        for (std::size_t i = 1; i < run.size(); ++i) raw += "\n" + run[i];
        target[key] = make(text::strip(raw));
        return true;
    };

    const Keeper board_keeper(original);
    if (now.has_header) {
        mark(now.header_at);
        const auto episode = std::optional<std::string>(now.episode);
        const auto before_episode = before.has_header ? std::optional<std::string>(before.episode) : std::nullopt;
        if (!board_episode || !foreign_episode(original, now.episode))
            board_keeper.set(result, "episode", episode, before_episode, [&] { return _number(Json(now.episode)); });
        if (!spanned(result, original, "title", "title", now.header_lines, 0, now.header_at, !now.clips.empty(), true,
                     now.title, [](const std::string& v) { return Json(v); })) {
            const auto before_title = before.has_header ? std::optional<std::string>(before.title) : std::nullopt;
            board_keeper.set(result, "title", std::optional<std::string>(now.title), before_title,
                             [&] { return Json(now.title); });
        }
    }

    static const Json no_pair = Json::object();
    Json stored_clips = original.contains("clips") && original["clips"].is_array() ? original["clips"] : Json::array();
    const std::size_t stored = before.clips.size();
    const std::pair<std::size_t, std::size_t> held_clips = take_up_held(before, stored_clips, original, lib, earlier);
    std::vector<std::string> stored_ids;
    for (std::size_t q = 0; q < stored; ++q) stored_ids.push_back(clip_identity(paired(stored_clips, q)));
    EntryKeys before_shots, now_shots, before_lines, now_lines;
    for (const auto& clip : before.clips) {
        before_shots.push_back(keys_of(clip.shots, shot_key));
        before_lines.push_back(keys_of(clip.dialogue, line_key));
    }
    for (const auto& clip : now.clips) {
        now_shots.push_back(keys_of(clip.shots, shot_key));
        now_lines.push_back(keys_of(clip.dialogue, line_key));
    }
    const ClipPairs clip_pairs = pair_clips(before, now, earlier, stored, held_clips, stored_ids, stored_clips,
                                            {{{&before_shots, &now_shots}, {&before_lines, &now_lines}}});
    const auto held = [earlier](const Json* (EarlierBoards::*find)(const std::string&) const) {
        return earlier ? std::function<const Json*(const std::string&)>(
                             [earlier, find](const std::string& key) { return (earlier->*find)(key); })
                       : std::function<const Json*(const std::string&)>();
    };
    const EntryPairs shot_pairs = pair_entries(before_shots, now_shots, clip_pairs, held(&EarlierBoards::shot), stored);
    const EntryPairs line_pairs = pair_entries(before_lines, now_lines, clip_pairs, held(&EarlierBoards::line), stored);
    // Each stored clip's dialogue lines as the text shows them, read once:
    // a line may come from any clip.
    std::vector<std::vector<std::pair<const Json*, std::size_t>>> shown_of;
    for (std::size_t q = 0; q < before.clips.size(); ++q)
        shown_of.push_back(shown_lines(_get(paired(stored_clips, q), "dialogue")));
    // The place of a stored clip's entries in the text: "c<clip>." as its pieces are named.
    const auto clip_path = [](std::size_t q) { return "c" + std::to_string(q + 1) + "."; };
    Json clips = Json::array();
    const std::vector<char>& own_id = clip_pairs.own_id;
    for (std::size_t n = 0; n < now.clips.size(); ++n) {
        const ClipRead& block = now.clips[n];
        const std::size_t offset = block.at + 1;
        const bool before_clip = n + 1 < now.clips.size();
        const std::optional<std::size_t> q = clip_pairs.stored[n];
        if (const Json* kept = clip_pairs.kept[n]) {
            // Brought back as it was shown: the clip as it was, hidden fields and all.
            mark(block.at);
            for (std::size_t i = 0; i < block.lines.size(); ++i) mark(offset + i);
            clips.push_back(*kept);
            // Another board's clip: its id is this board's to give, in its place.
            if (clip_pairs.foreign[n]) clips.back()["clip_id"] = "";
            continue;
        }
        const std::string c = q ? clip_path(*q) : std::string("new.");
        const ClipRead* base = q ? &before.clips[*q] : nullptr;
        const Json& pair = q ? paired(stored_clips, *q) : no_pair;
        const Keeper keep(pair);
        Json clip = pair;
        if (clip_pairs.foreign[n]) clip["clip_id"] = "";
        const auto base_first = [&](const char* label) {
            return base ? _first(base->lines, label) : std::nullopt;
        };
        // A clip field line: its whole run when the stored value spans lines.
        const auto field = [&](const char* label, const char* key, const std::string& v,
                               const std::function<Json(const std::string&)>& make) {
            const auto line_at = first_at(block.lines, label);
            if (line_at && spanned(clip, pair, c + key, key, block.lines, offset, *line_at, before_clip, false, v,
                                   make))
                return;
            keep.set(clip, key, v, base_first(label), [&] { return make(v); });
        };
        for (const char* label : CLIP_FIELD_LABELS)
            if (const auto line_at = first_at(block.lines, label)) mark(offset + *line_at);
        if (const auto line_at = first_at(block.lines, SOUND_LABEL)) mark(offset + *line_at);

        const auto scene_line = _first(block.lines, "场景：");
        const auto scene_at = first_at(block.lines, "场景：");
        if (!(scene_at && spanned(clip, pair, c + "scene", "scene", block.lines, offset, *scene_at, before_clip, false,
                                  *scene_line, [&](const std::string& v) {
                                      return Json(v.empty() ? block.header_scene : v);
                                  })))
            keep.set(clip, "scene", std::optional<std::string>(scene_read(block)),
                     base ? std::optional<std::string>(scene_read(*base)) : std::nullopt,
                     [&] { return Json(scene_read(block)); });
        if (const auto v = _first(block.lines, "时长："); v && !v->empty())
            field("时长：", "duration_seconds", *v, duration_value);
        if (const auto v = _first(block.lines, "人物："))
            field("人物：", "characters", *v, [&](const std::string& s) { return names_json(s, lib, "characters"); });
        if (const auto v = _first(block.lines, "物品："))
            field("物品：", "props", *v, [&](const std::string& s) {
                return s == NONE_WORD ? Json::array() : names_json(s, lib, "props");
            });
        if (const auto v = _first(block.lines, "空间："))
            field("空间：", "spatial_anchor", *v, [](const std::string& s) { return Json(s); });
        if (const auto v = _first(block.lines, "情绪与目的："))
            field("情绪与目的：", "dramatic_purpose", *v, [](const std::string& s) { return Json(s); });
        if (const auto v = _first(block.lines, SOUND_LABEL)) field(SOUND_LABEL, "sound", *v, sound_value);

        if (!block.shots.empty()) {
            Json shots = Json::array();
            for (std::size_t m = 0; m < block.shots.size(); ++m) {
                const ShotRead& s = block.shots[m];
                mark(offset + s.at);
                const std::optional<Ref> r = shot_pairs.stored[n][m];
                if (const Json* kept = shot_pairs.kept[n][m]) {
                    for (const std::size_t place : s.places) mark(offset + place);
                    shots.push_back(*kept);
                    continue;
                }
                // A shot keeps what its stored one has, from whichever clip it came.
                const std::string sp = r ? clip_path(r->first) + "s" + std::to_string(r->second + 1) + "." : c + "new.";
                const ShotRead* b = r ? &before.clips[r->first].shots[r->second] : nullptr;
                const Json& shot_pair = r ? paired(_get(paired(stored_clips, r->first), "shots"), r->second) : no_pair;
                const Keeper keep_shot(shot_pair);
                Json shot = shot_pair;
                keep_shot.set(shot, "duration_seconds", maybe(s.seconds),
                              b ? std::optional<std::string>(b->seconds) : std::nullopt,
                              [&] { return _number(Json(s.seconds)); });
                const auto text_value = [](const std::string& v) { return Json(v); };
                if (!spanned(shot, shot_pair, sp + "framing", "framing", block.lines, offset, s.at, before_clip, false,
                             s.framing, text_value))
                    keep_shot.set(shot, "framing", maybe(s.framing),
                                  b ? std::optional<std::string>(b->framing) : std::nullopt,
                                  [&] { return Json(s.framing); });
                for (const auto& [label, key] : std::vector<std::pair<const char*, const char*>>{
                         {"画面内容：", "composition"}, {"动作：", "action"}, {"运镜：", "movement"},
                         {"转场：", "transition"}}) {
                    const auto v = _first(s.lines, label);
                    if (!v) continue;
                    const std::size_t line_at = s.places[*first_at(s.lines, label)];
                    mark(offset + line_at);
                    if (spanned(shot, shot_pair, sp + key, key, block.lines, offset, line_at, before_clip, false, *v,
                                text_value))
                        continue;
                    keep_shot.set(shot, key, v, b ? _first(b->lines, label) : std::nullopt,
                                  [&] { return Json(*v); });
                }
                shots.push_back(std::move(shot));
            }
            // A shot without a number takes its place's, or the first one after it no other shot has.
            for (std::size_t m = 0; m < shots.size(); ++m) {
                if (shots[m].contains("shot_no")) continue;
                long long no = static_cast<long long>(m + 1);
                const auto taken = [&](long long k) {
                    return std::any_of(shots.begin(), shots.end(),
                                       [&](const Json& shot) { return _get(shot, "shot_no") == Json(k); });
                };
                while (taken(no)) ++no;
                shots[m]["shot_no"] = no;
            }
            clip["shots"] = std::move(shots);
        }
        // A clip with no length of its own, typed or stored, is as long as its
        // shots: the video service would otherwise make it at its shortest.
        bool length_known = true;
        if (const auto v = _first(block.lines, "时长："); (!v || v->empty()) && _get(clip, "duration_seconds").is_null()) {
            if (auto total = shots_length(_get(clip, "shots"))) clip["duration_seconds"] = std::move(*total);
            else length_known = false;
        }
        // A length nothing gives is not saved: its header line says so.
        if (length_known) mark(block.at);

        Json dialogue = Json::array();
        for (std::size_t k = 0; k < block.dialogue.size(); ++k) {
            const LineRead& d = block.dialogue[k];
            mark(offset + d.at);
            const std::optional<Ref> r = line_pairs.stored[n][k];
            if (const Json* kept = line_pairs.kept[n][k]) {
                dialogue.push_back(*kept);
                continue;
            }
            const LineRead* b = r ? &before.clips[r->first].dialogue[r->second] : nullptr;
            const bool stored = r && r->second < shown_of[r->first].size();
            const auto& shown_line = stored ? shown_of[r->first][r->second] : std::pair<const Json*, std::size_t>();
            const Json& line_pair = stored ? *shown_line.first : no_pair;
            const std::string path = (r ? clip_path(r->first) : c) + "d" +
                                     (stored ? std::to_string(shown_line.second) : "0") + ".line";
            const Keeper keep_line(line_pair);
            Json entry = line_pair;
            const auto opt = [&](const std::string LineRead::*member) {
                return b ? std::optional<std::string>((*b).*member) : std::nullopt;
            };
            keep_line.set(entry, "speaker", maybe(d.speaker), opt(&LineRead::speaker),
                          [&] { return Json(_canon(Json(d.speaker), lib, "characters")); });
            keep_line.set(entry, "start_second", maybe(d.start), opt(&LineRead::start),
                          [&] { return _timing(Json(d.start), _get(line_pair, "start_second")); });
            keep_line.set(entry, "end_second", maybe(d.end), opt(&LineRead::end),
                          [&] { return _timing(Json(d.end), _get(line_pair, "end_second")); });
            if (!spanned(entry, line_pair, path, "line", block.lines, offset, d.at, before_clip, false, d.line,
                         [](const std::string& v) { return Json(v); }))
                keep_line.set(entry, "line", maybe(d.line), opt(&LineRead::line), [&] { return Json(d.line); });
            if (!entry.contains("delivery")) entry["delivery"] = "";
            dialogue.push_back(std::move(entry));
        }
        clip["dialogue"] = std::move(dialogue);
        clips.push_back(std::move(clip));
    }

    // Ids: each clip paired with its stored clip keeps the stored id; a new
    // clip, one without an id and a copy or a clip brought back whose id
    // another clip holds get "E<episode>_C<place>", or the first free one after it.
    std::set<std::string> ids;
    for (std::size_t n = 0; n < clips.size(); ++n)
        if (own_id[n] && !value::is_empty(_get(clips[n], "clip_id"))) ids.insert(id_of(clips[n]));
    for (std::size_t n = 0; n < clips.size(); ++n) {
        Json& clip = clips[n];
        const bool empty = value::is_empty(_get(clip, "clip_id"));
        if (own_id[n] && !empty) continue;
        if (!empty && ids.insert(id_of(clip)).second) continue;
        long long episode = 1;
        try {
            episode = episode_for_ids(_get(result, "episode"));
        } catch (const ValueError&) {
            throw ValueError("第" + std::to_string(n + 1) + "个片段没有片段编号，而集数“" +
                             shown(_get(result, "episode")) + "”不是整数，无法为它编号；请把首行的集数改成数字。");
        }
        std::string id;
        for (long long k = static_cast<long long>(n + 1);
             id.empty() || ids.contains(id) || (earlier && earlier->held_id(id)); ++k)
            id = "E" + two_digits(episode) + "_C" + two_digits(k);
        ids.insert(id);
        clip["clip_id"] = id;
    }

    result["clips"] = std::move(clips);
    result["user_edited"] = true;
    set_total(result);
    return result;
}

void put_changes(const Json& base, const Json& edited, Json& current);

// The id a list entry is known by across saves (a clip's), or empty.
std::string entry_id(const Json& entry) {
    const Json& id = _get(entry, "clip_id");
    return id.is_string() || id.is_number() ? value::text_form(id) : std::string();
}

// Whether every entry of the list is a record with an id of its own.
bool keyed(const Json& list) {
    std::set<std::string> seen;
    for (const auto& entry : list) {
        const std::string id = entry.is_object() ? entry_id(entry) : std::string();
        if (id.empty() || !seen.insert(id).second) return false;
    }
    return true;
}

// A list of records with ids, merged by id: the entries this edit changed,
// added or removed are changed, added or removed in `current`; the entries
// only another writer has stay where it put them.
void put_entries(const Json& base, const Json& edited, Json& current) {
    std::map<std::string, const Json*> before, after;
    for (const auto& e : base) before[entry_id(e)] = &e;
    for (const auto& e : edited) after[entry_id(e)] = &e;
    Json merged = Json::array();
    for (auto& entry : current) {
        const std::string id = entry_id(entry);
        const auto was = before.find(id);
        const auto is = after.find(id);
        if (was != before.end() && is == after.end()) continue;  // this edit removed it
        if (was != before.end() && *was->second != *is->second) put_changes(*was->second, *is->second, entry);
        merged.push_back(std::move(entry));
    }
    // What this edit added goes after the entry it follows in the edit, or first.
    for (std::size_t i = 0; i < edited.size(); ++i) {
        const std::string id = entry_id(edited[i]);
        if (before.contains(id)) continue;
        std::size_t at = 0;
        for (std::size_t j = i; j-- > 0 && at == 0;) {
            const std::string previous = entry_id(edited[j]);
            for (std::size_t k = 0; k < merged.size(); ++k)
                if (entry_id(merged[k]) == previous) at = k + 1;
        }
        bool there = false;
        for (const auto& entry : merged) there = there || entry_id(entry) == id;
        if (!there) merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(at), edited[i]);
    }
    // Entries this edit moved stand in its order, in the places such entries
    // hold; those only another writer has keep theirs.
    std::vector<std::string> order;
    for (const auto& e : base)
        if (after.contains(entry_id(e))) order.push_back(entry_id(e));
    std::vector<std::string> moved;
    for (const auto& e : edited)
        if (before.contains(entry_id(e))) moved.push_back(entry_id(e));
    if (order != moved) {
        std::map<std::string, std::size_t> rank;
        for (std::size_t i = 0; i < edited.size(); ++i) rank[entry_id(edited[i])] = i;
        std::vector<std::size_t> slots;
        std::vector<Json> placed;
        for (std::size_t k = 0; k < merged.size(); ++k)
            if (rank.contains(entry_id(merged[k]))) {
                slots.push_back(k);
                placed.push_back(merged[k]);
            }
        std::stable_sort(placed.begin(), placed.end(),
                         [&](const Json& a, const Json& b) { return rank[entry_id(a)] < rank[entry_id(b)]; });
        for (std::size_t i = 0; i < slots.size(); ++i) merged[slots[i]] = std::move(placed[i]);
    }
    current = std::move(merged);
}

// `current` with what `edited` changed against `base` put in, field by field.
// Records are gone into key by key, lists of clips by their ids, other lists
// entry by entry while all three hold as many entries; anything else this
// edit changed replaces the current value.
void put_changes(const Json& base, const Json& edited, Json& current) {
    for (auto it = edited.begin(); it != edited.end(); ++it) {
        const std::string& key = it.key();
        const Json* before = base.contains(key) ? &base[key] : nullptr;
        if (before && *before == *it) continue;
        if (before && current.contains(key)) {
            Json& now = current[key];
            const bool records = before->is_object() && it->is_object() && now.is_object();
            const bool lists = before->is_array() && it->is_array() && now.is_array() &&
                               before->size() == it->size() && now.size() == it->size();
            if (records) {
                put_changes(*before, *it, now);
                continue;
            }
            if (before->is_array() && it->is_array() && now.is_array() && keyed(*before) && keyed(*it) && keyed(now)) {
                put_entries(*before, *it, now);
                continue;
            }
            if (lists) {
                for (std::size_t i = 0; i < it->size(); ++i) {
                    const Json& b = (*before)[i];
                    const Json& e = (*it)[i];
                    if (b == e) continue;
                    if (b.is_object() && e.is_object() && now[i].is_object()) put_changes(b, e, now[i]);
                    else now[i] = e;
                }
                continue;
            }
        }
        current[key] = *it;
    }
    for (auto it = base.begin(); it != base.end(); ++it)
        if (!edited.contains(it.key())) current.erase(it.key());
}

}  // namespace

namespace {

// What the text makes of the board rendered as `pieces`: a board this editor
// held, when the text is that board's, else the merge. The board given back
// is the one held, its edit flag too: every edit since was taken back, and
// the video stage reads an unedited board as it read it then.
// `board_episode`: as merge_text's; a board held under another episode is not given back then.
Json edited_board(const Json& original, const std::string& text, const Json& lib, const std::vector<Piece>& pieces,
                  const EarlierBoards* earlier, bool board_episode = false) {
    if (earlier)
        for (const Json* kept : {earlier->board(text), earlier->typed(text)})
            if (kept && (!board_episode || value::is_empty(_get(original, "episode")) ||
                         _get(*kept, "episode") == _get(original, "episode")))
                return *kept;
    return merge_text(original, text, lib, pieces, earlier, nullptr, board_episode);
}

}  // namespace

void EarlierBoards::Kept::put(const std::string& key, const Json& value) {
    if (const auto it = items.find(key); it != items.end()) {
        if (it->second != value) it->second = value;  // most are added again unchanged
        return;
    }
    items.emplace(key, value);
    order.push_back(key);
    if (order.size() <= limit) return;
    items.erase(order.front());
    order.pop_front();
}

const Json* EarlierBoards::Kept::find(const std::string& key) const {
    const auto it = items.find(key);
    return it == items.end() ? nullptr : &it->second;
}

void EarlierBoards::add(const Json& board, const Json& assets, const std::string& typed) {
    if (!board.is_object()) return;
    std::string text;
    try {
        text = render(board, assets);
    } catch (const std::exception&) {
        return;  // a board that cannot be shown is never typed back
    }
    // Saved here from a text that does not read back as this board's own (a
    // line the board cannot hold, a stray blank): the text it renders as
    // keeps the board held for it, so undo to that text gives back the board
    // as it was then, not this merge of another text.
    const bool held = boards_.find(text) || (!first_board_.is_null() && text == first_text_);
    if (!held || typed.empty() || typed == text) {
        // The first text stays known, with the newest board shown as it.
        if (first_board_.is_null() || text == first_text_) {
            first_text_ = text;
            first_board_ = board;
        }
        boards_.put(text, board);
        index(text, board);
    }
    // The text it was saved from may hold what its rendering does not (a block
    // without a length line, lines left of a block joined to another): undo
    // and redo bring that text back, and with it this board and its entries.
    if (!typed.empty() && typed != text) {
        typed_.put(typed, board);
        index(typed, board);
    }
    for (const Json* clip : entries(_get(board, "clips"))) {
        const Json& id = _get(*clip, "clip_id");
        if (!value::is_empty(id) && (id.is_string() || id.is_number()) && ids_.size() < clips_.limit)
            ids_.emplace(value::text_form(id), added_);
    }
    hold(board);
    newest_ = board;
    ++added_;
}

void EarlierBoards::hold(const Json& board) {
    std::unordered_map<std::string, std::size_t> shots, lines;  // by identity, how many this board holds
    const auto put = [](HeldEntries& held, const Json& entry, const std::string& id,
                        std::unordered_map<std::string, std::size_t>& count) {
        if (id.empty()) return;
        held.versions.put(entry.dump(), entry);
        ++count[id];
    };
    for (const Json* clip : entries(_get(board, "clips"))) {
        if (!clip->is_object()) continue;
        if (const std::string id = clip_identity(*clip); !id.empty()) held_clips_.put(id, *clip);
        for (const Json* shot : entries(_get(*clip, "shots"))) put(held_shots_, *shot, identity(*shot, SHOT_SHOWN), shots);
        for (const Json* line : entries(_get(*clip, "dialogue")))
            put(held_lines_, *line, identity(*line, LINE_SHOWN), lines);
    }
    const auto note = [](HeldEntries& held, const std::unordered_map<std::string, std::size_t>& count,
                         const auto& shown) {
        for (const auto& [id, n] : count) held.most[id] = std::max(held.most[id], n);
        // Bounded as the versions are: identities none of them has are let go.
        if (held.most.size() <= held.versions.limit) return;
        std::unordered_map<std::string, std::size_t> kept;
        for (const auto& key : held.versions.order)
            if (const auto it = held.most.find(identity(held.versions.items.at(key), shown)); it != held.most.end())
                kept.insert(*it);
        held.most = std::move(kept);
    };
    note(held_shots_, shots, SHOT_SHOWN);
    note(held_lines_, lines, LINE_SHOWN);
}

std::vector<const Json*> EarlierBoards::clips_taken_out(const Json& board) const {
    std::set<std::string> there;
    for (const Json* clip : entries(_get(board, "clips")))
        if (clip->is_object()) there.insert(clip_identity(*clip));
    std::vector<const Json*> out;
    // The newest first: of two alike, the one held last is the likelier.
    for (auto it = held_clips_.order.rbegin(); it != held_clips_.order.rend(); ++it)
        if (!there.contains(*it)) out.push_back(held_clips_.find(*it));
    return out;
}

EarlierBoards::TakenOut EarlierBoards::taken_out(const Json& board) const {
    // The shots and lines there, by value and by how many of each identity.
    std::set<std::string> shots, lines;
    std::unordered_map<std::string, std::size_t> shot_ids, line_ids;
    const auto note = [&](const Json& clip) {
        for (const Json* shot : entries(_get(clip, "shots"))) {
            shots.insert(shot->dump());
            ++shot_ids[identity(*shot, SHOT_SHOWN)];
        }
        for (const Json* line : entries(_get(clip, "dialogue"))) {
            lines.insert(line->dump());
            ++line_ids[identity(*line, LINE_SHOWN)];
        }
    };
    for (const Json* clip : entries(_get(board, "clips")))
        if (clip->is_object()) note(*clip);
    TakenOut out;
    out.clips = clips_taken_out(board);
    for (const Json* clip : out.clips) note(*clip);  // its shots and lines come with it
    // An entry is taken out when fewer of its identity are there than a board
    // held; every version of it not there is offered (alike in every hidden
    // field, whichever pairs gives the same).
    const auto left = [](const HeldEntries& held, const std::set<std::string>& there,
                         const std::unordered_map<std::string, std::size_t>& ids, const auto& shown,
                         std::vector<const Json*>& found) {
        for (auto it = held.versions.order.rbegin(); it != held.versions.order.rend(); ++it) {
            if (there.contains(*it)) continue;
            const Json* entry = held.versions.find(*it);
            const std::string id = identity(*entry, shown);
            const auto most = held.most.find(id);
            const auto now = ids.find(id);
            if (most != held.most.end() && (now == ids.end() || now->second < most->second)) found.push_back(entry);
        }
    };
    left(held_shots_, shots, shot_ids, SHOT_SHOWN, out.shots);
    left(held_lines_, lines, line_ids, LINE_SHOWN, out.lines);
    return out;
}

void EarlierBoards::index(const std::string& text, const Json& board) {
    const BoardRead read = read_text(text);
    const auto stored = entries(_get(board, "clips"));
    // Entries are known only where the text shows each in its own place.
    if (read.clips.size() != stored.size()) return;
    for (std::size_t n = 0; n < stored.size(); ++n) {
        const ClipRead& clip = read.clips[n];
        clips_.put(clip_key(clip), *stored[n]);
        const auto shots = entries(_get(*stored[n], "shots"));
        if (shots.size() == clip.shots.size())
            for (std::size_t m = 0; m < shots.size(); ++m) shots_.put(shot_key(clip.shots[m]), *shots[m]);
        const auto lines = shown_lines(_get(*stored[n], "dialogue"));
        if (lines.size() == clip.dialogue.size())
            for (std::size_t k = 0; k < lines.size(); ++k) lines_.put(line_key(clip.dialogue[k]), *lines[k].first);
    }
}

const Json* EarlierBoards::board(const std::string& text) const {
    if (const Json* kept = boards_.find(text)) return kept;
    return !first_board_.is_null() && text == first_text_ ? &first_board_ : nullptr;
}
const Json* EarlierBoards::typed(const std::string& text) const { return typed_.find(text); }
bool EarlierBoards::held_id(const std::string& id) const { return ids_.contains(id); }
std::optional<std::size_t> EarlierBoards::held_since(const std::string& id) const {
    const auto it = ids_.find(id);
    return it == ids_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}
const Json* EarlierBoards::beside_clip(const std::string& key) const {
    const auto it = beside_keys_.find(key);
    return it == beside_keys_.end() ? nullptr : &it->second;
}

void EarlierBoards::take_beside(const std::vector<const EarlierBoards*>& others, const Json& assets) {
    beside_ = {};
    beside_keys_.clear();
    const Json& lib = library(assets);
    for (const EarlierBoards* other : others) {
        if (!other || other == this || !other->newest_.is_object()) continue;
        // Copied from there as that board showed it: a copy of the clip, hidden fields and all.
        for (const auto& [key, clip] : other->clips_.items) beside_keys_.emplace(key, clip);
        const TakenOut out = other->taken_out(other->newest_);
        for (const Json* shot : out.shots) beside_.shots.push_back(*shot);
        for (const Json* line : out.lines) beside_.lines.push_back(*line);
        Json cut = {{"episode", _get(other->newest_, "episode")}, {"clips", Json::array()}};
        for (const Json* clip : out.clips) cut["clips"].push_back(*clip);
        try {
            const BoardRead read = read_text(render(cut, lib));
            if (read.clips.size() != cut["clips"].size()) continue;
            for (std::size_t n = 0; n < read.clips.size(); ++n) {
                beside_keys_.emplace(clip_key(read.clips[n]), cut["clips"][n]);
                beside_.clips.push_back(cut["clips"][n]);
            }
        } catch (const std::exception&) {
            // A clip that cannot be shown is never pasted.
        }
    }
}
const Json* EarlierBoards::clip(const std::string& key) const { return clips_.find(key); }
const Json* EarlierBoards::shot(const std::string& key) const { return shots_.find(key); }
const Json* EarlierBoards::line(const std::string& key) const { return lines_.find(key); }

Json apply_edits(const Json& original, const std::string& text, const Json& assets, const EarlierBoards* earlier) {
    if (!original.is_object()) throw TypeError("分镜必须是一个记录");
    const Json& lib = library(assets);
    const std::vector<Piece> pieces = render_pieces(original, lib);
    if (text == join_pieces(pieces)) return original;
    return edited_board(original, text, lib, pieces, earlier);
}

std::vector<std::size_t> unread_lines(const Json& original, const std::string& text, const Json& assets,
                                      const EarlierBoards* earlier) {
    if (!original.is_object()) return {};
    try {
        const Json& lib = library(assets);
        const std::vector<Piece> pieces = render_pieces(original, lib);
        if (text == join_pieces(pieces) || (earlier && earlier->board(text))) return {};
        const std::vector<std::string> lines = split_lines(text);
        // Blank lines and the dialogue heading carry nothing to lose.
        std::vector<char> used(lines.size(), 0);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string line = text::strip(lines[i]);
            used[i] = line.empty() || line == DIALOGUE_LABEL || line == std::string(DIALOGUE_LABEL) + NONE_WORD;
        }
        merge_text(original, text, lib, pieces, earlier, &used);
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < used.size(); ++i)
            if (!used[i]) out.push_back(i);
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

TextNotes text_notes(const Json& original, const std::string& text, const Json& assets, const EarlierBoards* earlier) {
    TextNotes notes;
    if (!original.is_object()) return notes;
    try {
        notes.unread = unread_lines(original, text, assets, earlier);
        const Json& lib = library(assets);
        const std::vector<Piece> pieces = render_pieces(original, lib);
        const BoardRead read = read_text(text);
        if (read.has_header && foreign_episode(original, read.episode)) notes.episode_line = read.header_at;
        notes.board = text == join_pieces(pieces) ? original : edited_board(original, text, lib, pieces, earlier, true);
        const Json& clips = _get(notes.board, "clips");
        for (std::size_t n = 0; n < read.clips.size() && clips.is_array() && n < clips.size(); ++n) {
            const ClipRead& block = read.clips[n];
            const auto at = first_at(block.lines, "时长：");
            notes.lengths.emplace_back(at ? block.at + 1 + *at : block.at, _get(clips[n], "duration_seconds"));
            notes.clip_lines.push_back(block.at);
        }
    } catch (const std::exception&) {
        // A text that does not merge saves nothing to tell of.
        notes.lengths.clear();
        notes.clip_lines.clear();
        notes.board = Json();
    }
    return notes;
}

Json save_edits(const stdfs::path& project_root, const stdfs::path& path, const Json& base, const std::string& text,
                const Json& assets, bool* newer, const EarlierBoards* earlier) {
    if (newer) *newer = false;
    if (!base.is_object()) throw TypeError("分镜必须是一个记录");
    const Json& lib = library(assets);
    const std::vector<Piece> pieces = render_pieces(base, lib);
    // The board's episode is its own: a header line of another number saves nothing over it.
    const Json edited = edited_board(base, text, lib, pieces, earlier, true);
    std::lock_guard guard(storage::file_lock(path));
    Json current;
    try {
        current = storage::read_json(path);
    } catch (const Error&) {
        current = Json();  // an unreadable board is replaced by the edited one, as before
    }
    Json board = edited;
    if (current.is_object() && current != base) {
        // Another writer saved since this base was read: only this text's own
        // changes go onto the board as it now is. The base read back from its
        // own unchanged text is what they are measured against, so the
        // values the text form fills in for missing fields are no change.
        Json reference;
        try {
            reference = merge_text(base, join_pieces(pieces), lib, pieces);
        } catch (const Error&) {
            reference = base;
        }
        board = std::move(current);
        put_changes(reference, edited, board);
        board["user_edited"] = true;
        set_total(board);
        if (newer) *newer = true;
    }
    save_board(project_root, path, board);
    return board;
}

std::mutex& index_lock(const stdfs::path& project_root) { return storage::file_lock(project_root / INDEX_FILE); }

long long _order(const Json& entry) {
    if (!entry.is_object()) return 0;
    const Json& episode = _get(entry, "episode");
    if (value::is_empty(episode)) return 0;
    if (episode.is_number_float()) {
        const double d = episode.get<double>();
        return std::isfinite(d) ? static_cast<long long>(std::trunc(d)) : 0;
    }
    return value::to_int(episode).value_or(0);
}

void save_board(const stdfs::path& project_root, const stdfs::path& path, const Json& board) {
    const stdfs::path index = project_root / INDEX_FILE;
    // One lock across the board write and the index cycle: a storyboard run
    // writing the index at the same time neither loses this save nor is undone by it.
    std::lock_guard guard(index_lock(project_root));
    storage::write_json(path, board);
    std::error_code ec;
    if (!stdfs::is_regular_file(index, ec)) return;
    Json entries_value;
    try {
        entries_value = storage::read_json(index, Json::array());
    } catch (const Error&) {
        return;
    }
    if (value::is_empty(entries_value)) entries_value = Json::array();
    if (!entries_value.is_array()) return;
    const Json& episode = _get(board, "episode");
    const Json episode_text = Json(shown(episode));
    bool replaced = false;
    for (auto& entry : entries_value) {
        if (!entry.is_object()) continue;
        const Json& e = _get(entry, "episode");
        if (e == episode || e == episode_text) {
            entry = board;
            replaced = true;
            break;
        }
    }
    if (!replaced) entries_value.push_back(board);
    std::vector<Json> sorted(entries_value.begin(), entries_value.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json& a, const Json& b) { return _order(a) < _order(b); });
    storage::write_json(index, Json(sorted));
}

}  // namespace app::storyboard_text
