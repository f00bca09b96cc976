#include "app/storyboard/storyboard_text.h"

#include <unicode/uchar.h>

#include <algorithm>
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
    for (auto& line : split_lines(text)) {
        if (auto m = CLIP_RE().match(line)) {
            ClipRead clip;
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

// The merge of `text` into a copy of `original` whose rendering is `pieces`,
// made even when the text is that rendering.
Json merge_text(const Json& original, const std::string& text, const Json& lib, const std::vector<Piece>& pieces) {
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
    const BoardRead before = read_text(rendered);

    // A stored value that spans lines: kept whole while its run of lines reads
    // as rendered, else rebuilt from the run. False for any other value.
    const auto spanned = [&](Json& target, const Json& pair, const std::string& path, const char* key,
                             const std::vector<std::string>& lines, std::size_t at, bool before_clip, bool header,
                             const std::string& first, const std::function<Json(const std::string&)>& make) {
        const auto it = spans.find(path);
        if (it == spans.end() || !present(pair, key)) return false;
        const std::vector<std::string> run = run_at(lines, at, before_clip, header);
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
        const auto episode = std::optional<std::string>(now.episode);
        const auto before_episode = before.has_header ? std::optional<std::string>(before.episode) : std::nullopt;
        board_keeper.set(result, "episode", episode, before_episode, [&] { return _number(Json(now.episode)); });
        if (!spanned(result, original, "title", "title", now.header_lines, now.header_at, !now.clips.empty(), true,
                     now.title, [](const std::string& v) { return Json(v); })) {
            const auto before_title = before.has_header ? std::optional<std::string>(before.title) : std::nullopt;
            board_keeper.set(result, "title", std::optional<std::string>(now.title), before_title,
                             [&] { return Json(now.title); });
        }
    }

    const Json stored_clips = original.contains("clips") && original["clips"].is_array() ? original["clips"]
                                                                                          : Json::array();
    Json clips = Json::array();
    for (std::size_t n = 0; n < now.clips.size(); ++n) {
        const ClipRead& block = now.clips[n];
        const bool before_clip = n + 1 < now.clips.size();
        const std::string c = "c" + std::to_string(n + 1) + ".";
        const ClipRead* base = at(&before.clips, n);
        const Json& pair = paired(stored_clips, n);
        const Keeper keep(pair);
        Json clip = pair;
        const auto base_first = [&](const char* label) {
            return base ? _first(base->lines, label) : std::nullopt;
        };
        // A clip field line: its whole run when the stored value spans lines.
        const auto field = [&](const char* label, const char* key, const std::string& v,
                               const std::function<Json(const std::string&)>& make) {
            const auto line_at = first_at(block.lines, label);
            if (line_at && spanned(clip, pair, c + key, key, block.lines, *line_at, before_clip, false, v, make))
                return;
            keep.set(clip, key, v, base_first(label), [&] { return make(v); });
        };

        const auto scene_line = _first(block.lines, "场景：");
        const auto scene_at = first_at(block.lines, "场景：");
        if (!(scene_at && spanned(clip, pair, c + "scene", "scene", block.lines, *scene_at, before_clip, false,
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
            const Json& stored_shots = _get(pair, "shots");
            Json shots = Json::array();
            for (std::size_t m = 0; m < block.shots.size(); ++m) {
                const ShotRead& s = block.shots[m];
                const std::string sp = c + "s" + std::to_string(m + 1) + ".";
                const ShotRead* b = base ? at(&base->shots, m) : nullptr;
                const Json& shot_pair = paired(stored_shots, m);
                const Keeper keep_shot(shot_pair);
                Json shot = shot_pair;
                keep_shot.set(shot, "duration_seconds", maybe(s.seconds),
                              b ? std::optional<std::string>(b->seconds) : std::nullopt,
                              [&] { return _number(Json(s.seconds)); });
                const auto text_value = [](const std::string& v) { return Json(v); };
                if (!spanned(shot, shot_pair, sp + "framing", "framing", block.lines, s.at, before_clip, false,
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
                    if (spanned(shot, shot_pair, sp + key, key, block.lines, line_at, before_clip, false, *v,
                                text_value))
                        continue;
                    keep_shot.set(shot, key, v, b ? _first(b->lines, label) : std::nullopt,
                                  [&] { return Json(*v); });
                }
                if (!shot.contains("shot_no")) shot["shot_no"] = static_cast<long long>(m + 1);
                shots.push_back(std::move(shot));
            }
            clip["shots"] = std::move(shots);
        }

        const Json& stored_lines = _get(pair, "dialogue");
        Json dialogue = Json::array();
        for (std::size_t k = 0; k < block.dialogue.size(); ++k) {
            const LineRead& d = block.dialogue[k];
            const LineRead* b = base ? at(&base->dialogue, k) : nullptr;
            const Json& line_pair = paired(stored_lines, k);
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
            if (!spanned(entry, line_pair, c + "d" + std::to_string(k + 1) + ".line", "line", block.lines, d.at,
                         before_clip, false, d.line, [](const std::string& v) { return Json(v); }))
                keep_line.set(entry, "line", maybe(d.line), opt(&LineRead::line), [&] { return Json(d.line); });
            if (!entry.contains("delivery")) entry["delivery"] = "";
            dialogue.push_back(std::move(entry));
        }
        clip["dialogue"] = std::move(dialogue);

        if (value::is_empty(_get(clip, "clip_id"))) {
            long long episode = 1;
            try {
                episode = episode_for_ids(_get(result, "episode"));
            } catch (const ValueError&) {
                throw ValueError("第" + std::to_string(n + 1) + "个片段没有片段编号，而集数“" +
                                 shown(_get(result, "episode")) + "”不是整数，无法为它编号；请把首行的集数改成数字。");
            }
            clip["clip_id"] = "E" + two_digits(episode) + "_C" + two_digits(static_cast<long long>(n + 1));
        }
        clips.push_back(std::move(clip));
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

Json apply_edits(const Json& original, const std::string& text, const Json& assets) {
    if (!original.is_object()) throw TypeError("分镜必须是一个记录");
    const Json& lib = library(assets);
    const std::vector<Piece> pieces = render_pieces(original, lib);
    if (text == join_pieces(pieces)) return original;
    return merge_text(original, text, lib, pieces);
}

Json save_edits(const stdfs::path& project_root, const stdfs::path& path, const Json& base, const std::string& text,
                const Json& assets, bool* newer) {
    if (newer) *newer = false;
    if (!base.is_object()) throw TypeError("分镜必须是一个记录");
    const Json& lib = library(assets);
    const std::vector<Piece> pieces = render_pieces(base, lib);
    const Json edited = merge_text(base, text, lib, pieces);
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
