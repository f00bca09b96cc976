// Visible-text filters, camera wording and performance phrases of the H3
// prompts: the free Chinese prose of a storyboard becomes picture-only
// direction, so that nothing but the tagged dialogue is ever spoken.
#include <algorithm>
#include <cmath>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/prompting/h3_reference.h"
#include "app/prompting/h3_reference_internal.h"
#include "app/story/dialogue.h"
#include "app/storyboard/camera_plan.h"

namespace app::h3_reference {

using fields::_get;

// The two characters `\s` become a complete bracket class, so a pattern passed here must not use
// `\s` inside brackets of its own.
std::string _ws(std::string_view pattern) {
    // \s of the text rules (PCRE2's own \s set differs at the edges).
    return text::replace_all(pattern, "\\s", "[" + std::string(text::WS_CLASS) + "]");
}

std::string _rstrip_chars(std::string_view s, std::u32string_view chars) {
    // Works on code points because the listed characters may take several UTF-8 bytes; trimming
    // bytes could cut one in half.
    std::u32string cps = text::to_u32(s);
    while (!cps.empty() && chars.find(cps.back()) != std::u32string_view::npos) cps.pop_back();
    return text::from_u32(cps);
}

// Compiles each pattern once and keeps the order of the specs, which the callers rely on as
// priority. A row stores only the pointer to its text, so that text must outlive the table; string
// literals do.
std::vector<_PatternRow> _pattern_rows(std::initializer_list<_PatternSpec> specs) {
    std::vector<_PatternRow> rows;
    rows.reserve(specs.size());
    for (const auto& spec : specs) rows.push_back({Regex(_ws(spec.pattern), spec.flags), spec.text});
    return rows;
}

// Runs of white space, line breaks included, shrink to one space, so the patterns applied
// afterwards see a single line.
std::string _collapse(const Json& value) { return text::join(text::split_ws(value::text_or_empty(value)), " "); }

std::string _two(double seconds) { return value::fixed(seconds, 2); }

// Blank input means “use the default” and returns the fallback. Anything else must convert to a
// number; otherwise the error names the clip and the field and shows the rejected value.
double _seconds(const Json& value, double fallback, const Json& clip, const std::string& what) {
    if (value::is_empty(value)) return fallback;
    if (value.is_string() && text::strip(value.get_ref<const std::string&>()).empty()) return fallback;
    if (const auto number = value::to_float(value)) return *number;
    std::string clip_id = fields::_text(_get(clip, "clip_id"));
    if (clip_id.empty()) clip_id = "（无编号）";
    throw ValueError("片段 " + clip_id + " 的" + what + "是“" + value::text_form(value) +
                     "”，不是秒数；请在分镜里填写数字，或留空使用默认时间");
}

// The spoken text is cut to 12 so that the error message stays short, and the id is left out when
// it is blank.
std::string _line_place(const Json& line) {
    const std::string id = fields::_text(_get(line, "source_line_id"));
    return "台词" + (id.empty() ? std::string() : " " + id) + "“" +
           text::left(text::strip(value::text_or_empty(_get(line, "line"))), 12) + "”";
}

// ---- visible-text filters ---------------------------------------------------

namespace {

// Each opening mark pairs only with its own closing mark and the match ends at the first one; a
// quote that is never closed does not match.
constexpr const char* QUOTED = "“[^”]*”|「[^」]*」|『[^』]*』|\"[^\"]*\"";
constexpr const char* SPEAK_VERBS = "说(?:道|着|出)?|喊(?:道|话)?|吼(?:道)?|答道|问道|念道";

const Regex& quoted_text() {
    static const Regex re(QUOTED);
    return re;
}

// Takes the verb, an optional colon and the quotation as one unit, so no speaking verb is left
// without its object.
const Regex& speech_quote() {
    static const Regex re(_ws(std::string("(?:") + SPEAK_VERBS + ")\\s*[：:]?\\s*(?:" + QUOTED + ")"));
    return re;
}

// Two cases. A verb followed by a colon swallows everything up to the next semicolon or full stop,
// commas included. A bare speaking word counts only before punctuation or the end, so “开口。”
// matches while “说话的人” stays.
const Regex& visual_speech() {
    static const Regex re(_ws(std::string("(?:") + SPEAK_VERBS +
                              "|开口)\\s*[：:][^；;。]*"
                              "|(?:开口说话|开口|脱口而出|喊道|喊话|吼道|喊|说话|说道|低语|喃喃自语)"
                              "(?=\\s*[，,；;。.!！?？]|$)"));
    return re;
}

// The Chinese terms match anywhere, the English ones only as whole words: “swords” does not count
// as “words”.
const Regex& speech_sound() {
    static const Regex re(
        "台词|对白|旁白|字幕|人声|说话|喊话|吆喝|聊天|对话|播报|广播|歌唱|歌词|"
        "\\b(?:speech|dialogue|voiceover|voices|words|lyrics|whispers|shouting|talking)\\b",
        Regex::IGNORECASE);
    return re;
}

// The spoken words of a line record: trimmed, without closing sentence enders.
std::string spoken_words(const Json& record) {
    // A record without the field is an error, while a blank line is allowed and gives an empty
    // result.
    if (!record.is_object() || !record.contains("line"))
        throw ValueError("台词记录缺少 line 字段：" + value::text_form(record));
    // Closing marks go so that the line is still found where the prose punctuates it differently:
    // “走吧！” is searched for as “走吧”.
    return _rstrip_chars(text::strip(value::text_or_empty(record["line"])), U"。？！.!?");
}

}  // namespace

// Matches any angle-bracket span, not just known tags. Besides the filter below, the English
// translation uses it to refuse answers that carry markup.
const Regex& _PROVIDER_TAG() {
    static const Regex re("<[^>]*>");
    return re;
}

// Makes picture-only text in steps: collapse white space, drop tags, swap each quotation for a “no
// readable text” phrase, then delete the words of the given lines wherever they occur. Without an
// array of lines the last step is skipped.
std::string visual_text(const Json& value, const Json& lines) {
    std::string out = _collapse(value);
    out = _PROVIDER_TAG().replace(out, "");
    out = quoted_text().replace(out, "无可读文字");
    if (lines.is_array()) {
        for (const auto& record : lines) {
            const std::string words = spoken_words(record);
            // Words can be empty after trimming, for instance when the line was only “……！” without
            // its dots, and an empty search text has nothing to remove.
            if (!words.empty()) out = text::replace_all(out, words, "");
        }
    }
    return text::strip(out);
}

std::string visual_action(const Json& value, const Json& lines) {
    // Must run before visual_text. For `他说“走”` it gives “他显露神情”; if the quotation were replaced
    // first, the result would be “他说无可读文字”, and the verb without a colon would no longer be
    // recognised.
    const std::string raw = speech_quote().replace(value::text_or_empty(value), "显露神情");
    return visual_speech().replace(visual_text(Json(raw), lines), "显露神情");
}

// Keeps or drops whole notes instead of trimming them: “雨声，远处有人说话” is dropped together with its
// rain. The notes that remain pass through visual_text and are joined with “；”. A value that is
// not an array is treated as a single note.
std::string ambient_text(const Json& sound, const Json& lines) {
    std::vector<std::string> kept;
    auto take = [&](const Json& note) {
        const std::string text = value::text_or_empty(note);
        // Tested on the raw note, because visual_text would already have replaced the quotation
        // marks looked for here.
        if (quoted_text().test(text) || speech_sound().test(text)) return;
        std::string cleaned = visual_text(note, lines);
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    };
    if (sound.is_array()) {
        for (const auto& note : sound) take(note);
    } else {
        take(sound);
    }
    return text::join(kept, "；");
}

// ---- camera direction -------------------------------------------------------

namespace {

const Regex& unstable_move() {
    static const Regex re(
        "手持|晃动|摇晃|抖动|甩镜|甩|环绕|绕拍|绕行|快速|剧烈|大幅|急推|急拉|急摇|handheld|hand-held|\\bshake\\b|shaky|"
        "orbit|whip|dutch",
        Regex::IGNORECASE);
    return re;
}

const Regex& static_move() {
    static const Regex re(_ws("固定机位|镜头完全不动|镜头不动|静止|static\\s*shot|locked\\s*camera"), Regex::IGNORECASE);
    return re;
}

// The keys are compared for equality with the name from camera_plan::camera_move_type. A name
// without a row here falls through to the general sentence in stable_movement.
const std::vector<std::pair<std::string, std::string>>& shot_move_en() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"Push In", "Slow, small dolly move forward toward the subject (push in)"},
        {"Pull Out", "Slow, small dolly move backward away from the subject (pull out)"},
        {"Tracking", "Slow, small tracking follow of the subject, keeping pace and framing with a level horizon"},
        {"Truck Right", "Slow, small lateral truck to the right"},
        {"Truck Left", "Slow, small lateral truck to the left"},
        {"Truck", "Slow, small lateral truck along the locked screen direction"},
        {"Tilt Up", "Slow, small tilt upward"},
        {"Tilt Down", "Slow, small tilt downward"},
        {"Pan", "Slow, small pan in the locked screen direction"},
    };
    return table;
}

// Group 1 holds the one or two words before “shot”, the framing the shot starts with: in “Medium
// shot to close up:” it is “Medium”.
const Regex& zoom_framing() {
    static const Regex re(_ws("\\b([a-z]+(?:\\s+[a-z]+)?)\\s+shot\\s+to\\s+[a-z-]+(?:\\s+[a-z-]+)?\\s*:"),
                          Regex::IGNORECASE);
    return re;
}

// Matches from a camera word through the next punctuation mark, so the rest of that clause goes
// too. “He runs, the camera pans left, rain falls” becomes “He runs, rain falls” once the spaces
// are joined.
const Regex& camera_phrase() {
    static const Regex re(
        _ws("(?:\\bthe camera\\b|\\bcamera\\b|\\bhandheld\\b|\\bhand-held\\b|\\borbit(?:ing|s|ed)?\\b|"
            "\\bwhip[- ]?pan\\b|\\bshak(?:e|y|ing)\\b|\\bpush(?:es|ing)?\\s+in\\b|\\bpull(?:s|ing)?\\s+out\\b|"
            "\\btruck(?:s|ing)?\\b|\\bpan(?:s|ning)?\\b|\\btilt(?:s|ing)?\\b|\\bdoll(?:y|ies|ying)\\b|"
            "\\bzoom(?:s|ing)?\\b|\\bfollow(?:s|ing)?\\b|\\btracking\\s+shot\\b|\\bstatic\\s+shot\\b|"
            "\\brefram(?:e|es|ing)\\b)[^,;.!?]*[,;.!?]?"),
        Regex::IGNORECASE);
    return re;
}

bool all_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// Chooses the first case that fits, so the order is the rule: empty note, unstable move, static
// shot, known move, anything else. A note that asks for both “手持” and “静止” gets the locked-camera
// sentence of the unstable case. Each result starts with a space.
std::string stable_movement(const Json& value) {
    const std::string note = _collapse(value);
    if (note.empty()) return " Camera movement: Static Shot; no handheld shake or unplanned reframing.";
    if (unstable_move().test(note))
        return " Camera movement: Locked camera with at most a very slow, small motivated move; keep the horizon "
               "level, the screen axis stable and the background geometry fixed. No handheld shake, orbit, "
               "whip-pan, fast push/pull or unplanned reframing.";
    if (static_move().test(note)) return " Camera movement: Static Shot; locked camera position and lens, no movement.";
    const std::string kind = camera_plan::camera_move_type(Json(note));
    for (const auto& [k, instruction] : shot_move_en()) {
        if (k == kind)
            return " Camera movement: " + instruction +
                   "; keep the horizon level, the screen axis and background geometry fixed, and the light direction "
                   "unchanged.";
    }
    // An unrecognised move keeps its own wording, filtered by visual_text and followed by the
    // limits on speed and framing.
    return " Camera movement: " + visual_text(Json(note)) +
           ", kept slow and minimal; keep the horizon level and the background geometry fixed.";
}

std::string strip_camera_phrasing(const Json& value) {
    std::string out = _collapse(value);
    // Has to precede the camera phrases. “Wide shot to tracking shot: he runs” becomes “Wide shot:
    // he runs”; in the other order “tracking shot: he runs” would be deleted as a camera phrase
    // and the action lost.
    out = zoom_framing().sub(out, "\\1 shot:");
    out = camera_phrase().replace(out, "");
    // Cutting phrases out leaves double spaces behind.
    out = text::join(text::split_ws(out), " ");
    return text::strip_chars(out, U" ,;:.");
}

std::string clip_camera_directive(const Json& clip, const Json& /*shots*/) {
    const Json& raw_plan = _get(clip, "camera_plan");
    // A plan that is not an object counts as an empty one, so each field below takes its default
    // wording.
    const Json plan = raw_plan.is_object() ? raw_plan : Json::object();
    auto field = [&](const char* key, const char* fallback) {
        const Json& v = _get(plan, key);
        return text::strip(value::is_empty(v) ? std::string(fallback) : value::text_form(v));
    };
    std::string location = field("location", "");
    // The plan's own location comes first. Otherwise the scene name is used only if it is pure
    // ASCII, which keeps Chinese out of this English sentence.
    if (location.empty()) {
        const std::string scene = text::strip(value::text_or_empty(_get(clip, "scene")));
        location = all_ascii(scene) ? "scene " + scene : "this locked location";
    }
    const std::string axis = field("axis", "the locked 180-degree axis and actor blocking");
    const std::string screen = field("screen_direction", "the locked screen direction");
    const std::string lens = field("lens", "35mm");
    const std::string height = field("height", "eye level");
    std::vector<std::string> parts = {
        "Camera plan for this clip (authoritative over any camera wording in the visual descriptions):",
        "locked space " + location + ", " + axis + ", screen direction " + screen + ", " + lens + " lens at " + height +
            ".",
        "Director-level shot-by-shot camera design: each shot has its own Camera movement line below and follows "
        "exactly that line. A shot may be a locked Static Shot or one slow, small, motivated move; never combine two "
        "moves in one shot, and never add a move the plan does not call for.",
    };
    // The first-frame hold is added only for a clip that continues the previous one; other clips
    // have no earlier frame to match.
    if (value::truthy(_get(plan, "continue_from_previous")))
        parts.push_back(
            "Shot 1 holds a locked camera on the exact first frame from the previous clip for at least the first "
            "second before any move or reframing.");
    parts.push_back(
        "No handheld shake, orbit, whip-pan, zoom, unplanned reframing or background morphing. Keep the acting "
        "emotionally full: facial expression, eye movement and lip movement stay alive and expressive through the end "
        "of every shot; do not freeze the actor or flatten the face to lock the space.");
    return text::join(parts, " ");
}

// ---- performance ------------------------------------------------------------

namespace {

// Row order is priority, because first_phrase stops at the first match: “句尾上扬，拖长” gives only the
// rising ending.
const std::vector<_PatternRow>& ending_cues() {
    static const std::vector<_PatternRow> rows = _pattern_rows({
        {"句尾上扬|上扬|挑高|反问", "finish with a rising, challenging inflection"},
        {"吞掉|咽回|没说完|留半句|几乎吞", "end with the last words nearly swallowed"},
        {"拖长|拉长|余音", "let the final syllable trail off"},
        {"句尾下沉|下沉|压下去|沉下去|落下去", "finish with a falling, final inflection"},
        {"咬牙|一字一顿|字字清楚", "clip each word sharply"},
    });
    return rows;
}

const std::vector<_PatternRow>& tone_cues() {
    static const std::vector<_PatternRow> rows = _pattern_rows({
        {"试探|套话|遮掩|躲闪", "guarded and testing"},
        {"让步|示弱|恳求|求他|求她", "subdued and yielding"},
        {"讥|嘲|讽刺|不屑", "with a faint mocking edge"},
        {"警告|威胁|阴森", "with a restrained warning edge"},
        {"发紧|颤抖|哽|压抑", "tight and constrained"},
    });
    return rows;
}

// Returns null when no row matches, and the caller then adds nothing for that aspect.
const char* first_phrase(const std::vector<_PatternRow>& rows, const std::string& cue) {
    for (const auto& row : rows)
        if (row.pattern.test(cue)) return row.text;
    return nullptr;
}

}  // namespace

// Builds an English acting direction from a Chinese cue: intensity first, then stress, pause,
// ending, pace and tone, each at most once. An empty cue gives an empty phrase; any other cue
// gives at least the intensity.
std::string performance_phrase(const Json& value) {
    static const Regex stress_words("重音|咬字|咬得很清楚|咬清楚");
    static const Regex pause_words("停顿|气息|喘|吸了口气|气口|换气");
    static const Regex slow_pace("一字一顿|缓慢|慢慢|放慢|拖长");
    static const Regex fast_pace("急促|加快|语速快");
    static const char* const INTENSITY[] = {"barely audible, intimate", "low and controlled, not flat",
                                            "sharper and pressing, with real force behind it",
                                            "suddenly loud and explosive"};

    const std::string cue = _collapse(value);
    if (cue.empty()) return "";
    const Json detail = dialogue::delivery_detail(Json(cue));
    std::vector<std::string> cues;
    const auto intensity = value::to_int(detail["intensity"]).value_or(1);
    // An intensity that cannot be read counts as 1, and the clamp keeps the index inside the four
    // entries: 7 selects the last one.
    cues.emplace_back(INTENSITY[std::clamp<std::int64_t>(intensity, 0, 3)]);

    const std::string stress = value::text_or_empty(detail["stress"]);
    // A stress word named in the cue wins over the general phrase; the pause below follows the
    // same rule.
    if (!stress.empty()) cues.push_back("put the strongest stress on “" + stress + "”");
    else if (stress_words.test(cue)) cues.emplace_back("put deliberate stress on the key word");

    const std::string pause = value::text_or_empty(detail["pause"]);
    if (!pause.empty()) cues.push_back("pause briefly before “" + pause + "”");
    else if (pause_words.test(cue)) cues.emplace_back("take one short deliberate pause");

    if (const char* ending = first_phrase(ending_cues(), cue)) cues.emplace_back(ending);
    // Slow wins when a cue names both paces. “拖长” is also an ending cue, so it adds a trailing
    // final syllable as well as the measured pace.
    if (slow_pace.test(cue)) cues.emplace_back("measured, one beat at a time");
    else if (fast_pace.test(cue)) cues.emplace_back("brisk but still articulated");
    if (const char* tone = first_phrase(tone_cues(), cue)) cues.emplace_back(tone);

    std::vector<std::string> distinct;
    // Duplicates are dropped with the first position kept, so the order of the aspects does not
    // change.
    for (auto& c : cues)
        if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(std::move(c));
    return text::join(distinct, ", ");
}

}  // namespace app::h3_reference
