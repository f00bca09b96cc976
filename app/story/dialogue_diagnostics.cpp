// Line-form and scene-level detectors of dialogue a video model cannot perform
// well: fragments, clipped runs, flat "loud" lines, broadcast tone, bracketed
// actions, repeated name openings and prop states changed twice. They report
// and never change the script.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue.h"
#include "app/story/dialogue_internal.h"

namespace app::dialogue {

namespace {

using detail::field_text;
using detail::line_field_text;
using detail::list_field;

// The line-form patterns, compiled once and only read afterwards.
struct LineFormPatterns {
    // One hit is enough. The list mixes common verbs with particles, so this is a coarse sign of a
    // sentence and not a parse.
    Regex predicate_markers{"[的是有在把被让给去做说看走拿放签补缝别要不要没]|吗|吧|呢|啊|呀|了|过|着|起来|下来|过去|过来|是不是"};
    // Counts Chinese full stops and both widths of exclamation and question marks. An ASCII full
    // stop is not counted, so decimals do not inflate the number.
    Regex period{"[。！？!?]"};
    // Used by staccato_issues, where exclamation marks and ellipses also count as expression. The
    // rhetorical and repair_cue patterns below serve syntax_emotion_issues, where an exclamation
    // mark alone does not excuse a line.
    Regex syntax_emotion{"[？?！!…]|不是|到底|是不是|凭什么|什么|从来|一直|越是|就算|宁可|干脆"};
    // This pattern and the next read explicit tags in the delivery, which mark a line as strong
    // even when no loud voice word appears.
    Regex high_emotion_tier{"怒档|狂档|慌档|惧档|怜档"};
    Regex high_force_level{"四[级]?爆|爆档|三[级]?直说"};
    Regex rhetorical{"[？?]|不是|是不是|凭什么|难道|凭啥|到底|究竟|怎么又"};
    Regex repair_cue{"——|不[，,]|不对|我是说|算了|等等|说错|改口"};
    Regex name_opening{"([\\x{4e00}-\\x{9fff}]{2,4})[，,]"};
};

const LineFormPatterns& patterns() {
    static const LineFormPatterns p;
    return p;
}

// The label is spliced into the middle of the finding, so it must read as a noun phrase after 台词是.
struct BroadcastRow {
    Regex pattern;
    const char* label;
};

// "." must stop at a line feed only, whatever newline convention the library
// was built with, hence the explicit (*LF).
const std::array<BroadcastRow, 4>& broadcast_patterns() {
    // The bounded gaps keep the parts of a phrase close together: 根据昨晚的系统记录 matches, with 昨晚的系统
    // inside the ten-character gap. Rows are tried in order and the first hit supplies the label.
    static const std::array<BroadcastRow, 4> rows{{
        {Regex("(*LF)根据.{0,10}(记录|资料|数据|系统|档案)"), "“根据……记录”说明书句式"},
        {Regex("(*LF)这个.{0,8}在.{0,10}(系统|后台|记录|档案|资料)里.{0,10}了"), "陈述系统事实的播报句式"},
        {Regex("事实是|实际情况是|情况是这样的|现通知你|我现在正式通知"), "解说/通知腔"},
        {Regex("复你的职|予以处理|责令|特此通知|遵照执行|按照相关规定"), "公文腔"},
    }};
    return rows;
}

// Covers the basic CJK block, the same range as the name_opening pattern. Punctuation, digits and
// kana fall outside it and therefore break the runs in _state_shingles.
bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Works on whole code points, which is why its callers decode UTF-8 first; a byte search could not
// compare single characters.
bool is_state_verb(char32_t c) {
    static constexpr std::u32string_view verbs = U"塞藏摘拿放交签撕拆开关收揣攥握抢递";
    return verbs.find(c) != std::u32string_view::npos;
}

std::string stripped_line(const Json& line) { return text::strip(line_field_text(line)); }

}  // namespace

// ---- line-form diagnostics -------------------------------------------------

std::string fragment_issue(const Json& value, int min_chars) {
    // Both length and predicate are judged on the result of spoken_text, not on the raw line.
    // Length comes first, so a short line gets that finding alone.
    const std::string spoken = spoken_text(std::string_view(text::strip(value::text_or_empty(value))));
    const std::size_t count = text::length(spoken);
    // The count is made signed for the comparison; otherwise a negative minimum would turn into a
    // huge unsigned number and flag every line. With a minimum of zero or less, the length check
    // never fires.
    if (static_cast<long long>(count) < min_chars) {
        return "台词仅" + std::to_string(count) + "字，像未说完的碎片（如“别急。”“先补。”），请补成12字以上的完整口语句";
    }
    if (!patterns().predicate_markers.test(spoken)) return "台词缺少谓语/语气标记，读起来像词语堆叠而非完整句子";
    return {};
}

// Applies three independent checks to each line: short after short, too many stops, and strong
// delivery on few words. One line can therefore yield several findings.
std::vector<std::string> staccato_issues(const Json& script) {
    std::vector<std::string> out;
    detail::for_each_scene(script, [&](std::size_t n, const Json& scene) {
        const Json* lines = list_field(scene, "dialogue");
        if (!lines) return;
        // Declared inside the callback, so the first line of a scene is never compared with the
        // last line of the scene before.
        bool previous_short = false;
        std::size_t m = 0;
        for (const auto& line : *lines) {
            // Counted before malformed entries are skipped, so the reported number is the entry's
            // position in the dialogue list.
            ++m;
            if (!line.is_object()) continue;
            const std::string raw = stripped_line(line);
            const std::size_t count = spoken_length(std::string_view(raw));
            const bool is_short = count <= static_cast<std::size_t>(STACCATO_MAX_CHARS);
            const std::string place = "场景" + std::to_string(n) + "台词" + std::to_string(m);
            // Reported on the later line of a pair, so three short lines in a row give two
            // findings. The +1 turns "at most N" into "fewer than N+1": with a limit of 5, the
            // text says fewer than 6.
            if (is_short && previous_short) {
                out.push_back(place + "与上一句都不足" + std::to_string(STACCATO_MAX_CHARS + 1) +
                              "字，像蹦字报点；请合并成一句带逗号的自然口语");
            }
            previous_short = is_short;
            const std::size_t stops = patterns().period.count(raw);
            // Two marks are tolerated and a third is reported, so “你。骗。我。” is flagged with 3.
            if (stops > 2) {
                out.push_back(place + "有" + std::to_string(stops) + "个句末标点，被切碎了；一句只收一个句号，中间用逗号连着说");
            }
            // Tests for the key before indexing, since the const operator[] of the JSON library
            // must not be used on a missing key. Without a delivery the text is empty and the
            // intensity is 1, so the check does not fire.
            if (delivery_intensity(line.contains("delivery") ? line["delivery"] : Json()) >= 2 && count <= 10 &&
                !patterns().syntax_emotion.test(raw)) {
                out.push_back(place + "写了强情绪却砍成" + std::to_string(count) +
                              "字词组；情绪靠重复、反问、改口往上推，不要砍字数");
            }
        }
    });
    return out;
}

// Drops everything but ideographs first, so a repeat is seen across punctuation: “你走，你走” becomes
// 你走你走, whose pairs are 你走, 走你 and 你走 again. Overlapping pairs count too, so 哈哈哈 repeats but 哈哈
// does not.
bool _has_repeated_phrase(std::string_view text) {
    std::u32string ideographs;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = text::next_cp(text, i);
        if (is_ideograph(c)) ideographs.push_back(c);
    }
    // Every repeated run of three or four contains a repeated pair, so pairs decide.
    std::unordered_set<std::u32string_view> seen;
    // The set stores views into ideographs, which therefore must not be changed or destroyed while
    // the set is in use.
    const std::u32string_view all(ideographs);
    // Adding 2 on the left, instead of subtracting it from the size, avoids unsigned wrap-around
    // for texts of zero or one ideograph.
    for (std::size_t i = 0; i + 2 <= all.size(); ++i) {
        if (!seen.insert(all.substr(i, 2)).second) return true;
    }
    return false;
}

// Flags a line whose delivery claims strong emotion while its wording shows none. Evidence comes
// from the line itself (question, self-correction, repetition) or from an unbroken run by the same
// speaker.
std::vector<std::string> syntax_emotion_issues(const Json& script) {
    std::vector<std::string> out;
    detail::for_each_scene(script, [&](std::size_t n, const Json& scene) {
        const Json* lines = list_field(scene, "dialogue");
        if (!lines) return;
        std::string run_speaker;
        std::size_t run_start = 0, i = 0;
        for (const auto& line : *lines) {
            if (!line.is_object()) continue;
            const std::string speaker = text::strip(field_text(line, "speaker"));
            if (speaker != run_speaker) {
                run_speaker = speaker;
                run_start = i;
            }
            // Counts up to and including the current line, so the first line of a run has length 1
            // and is not excused by the lines that follow it. i is advanced afterwards and then
            // also serves as the 1-based number in the message.
            const std::size_t run_length = i - run_start + 1;
            ++i;
            const std::string raw = stripped_line(line);
            const std::string delivery = text::strip(field_text(line, "delivery"));
            const auto tier = patterns().high_emotion_tier.search(delivery);
            const auto force = patterns().high_force_level.search(delivery);
            const int intensity = delivery_intensity(Json(delivery));
            // A tag alone is enough to go on: 惧档，压低 has intensity 1 but is still examined.
            if (!tier && !force && intensity < 2) continue;
            // The run exemption also asks for intensity 2 or more. A line marked only by a tag,
            // such as 惧档，压低, is thus not excused by being the second in a run and needs evidence
            // in its own words.
            if (patterns().rhetorical.test(raw) || patterns().repair_cue.test(raw) || _has_repeated_phrase(raw) ||
                (run_length >= 2 && intensity >= 2)) {
                continue;
            }
            // The most specific marking is quoted: a force level, else a tier, else the computed
            // intensity.
            const std::string label = force ? force->str()
                                      : tier ? tier->str()
                                             : "强度" + std::to_string(intensity) + "档";
            out.push_back("场景" + std::to_string(n) + "台词" + std::to_string(i) + "标了“" + label +
                          "”，句子里却没有反问、重复、改口或连说；把这句改成带句法起伏的话，别只贴情绪标签");
        }
    });
    return out;
}

// ---- broadcast tone, inline action, name openings, prop states -------------

std::string broadcast_issue(const Json& value) {
    // Stops at the first matching row, so a line in several official styles still gets one
    // finding.
    const std::string text = text::strip(value::text_or_empty(value));
    for (const auto& row : broadcast_patterns()) {
        if (row.pattern.test(text)) return std::string("台词是") + row.label + "，不像人说的话；请改成带目的的交锋";
    }
    return {};
}

// A movement word counts only inside brackets, full-width or ASCII, with up to 40 characters on
// either side: （转身）你走吧 matches, 他转身走了 does not. Excluding closing brackets from the filler keeps a
// match from running out of one pair into later text.
const Regex& INLINE_ACTION() {
    static const Regex re("[（(][^）)]{0,40}(?:" + std::string(detail::delivery_action_alternation()) +
                          ")[^）)]{0,40}[）)]");
    return re;
}

// Counts how often lines of one scene open with a listed character's name and a comma, and reports
// each name used that way at least twice.
std::vector<std::string> name_opening_issues(const Json& scene) {
    std::vector<std::string> out;
    if (!scene.is_object()) return out;
    std::vector<std::string> names;
    if (const Json* characters = list_field(scene, "characters")) {
        for (const auto& entry : *characters) {
            // Characters may be records or plain values. A record gives its name, or its id when
            // the name is empty; entries left blank after trimming are ignored.
            std::string name = entry.is_object() ? field_text(entry, "name") : value::text_or_empty(entry);
            if (name.empty() && entry.is_object()) name = field_text(entry, "id");
            name = text::strip(name);
            if (!name.empty()) names.push_back(std::move(name));
        }
    }
    if (names.empty()) return out;
    // A small vector instead of a map keeps the findings in the order in which the names first
    // open a line.
    std::vector<std::pair<std::string, int>> counts;  // first-counted order
    if (const Json* lines = list_field(scene, "dialogue")) {
        for (const auto& line : *lines) {
            if (!line.is_object()) continue;
            const std::string text = text::strip(field_text(line, "line"));
            const auto m = patterns().name_opening.match(text);
            if (!m) continue;
            const std::string name = m->str(1);
            // The captured characters must equal a listed name exactly, so ordinary openers such
            // as “你看，” are not counted.
            if (std::find(names.begin(), names.end(), name) == names.end()) continue;
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
            if (it == counts.end()) counts.emplace_back(name, 1);
            else ++it->second;
        }
    }
    for (const auto& [name, count] : counts) {
        if (count >= 2) {
            out.push_back("同一场里用全名“" + name + "，”开场" + std::to_string(count) + "次；改用代词或省略主语");
        }
    }
    return out;
}

// Cuts each unbroken run of ideographs into overlapping windows and keeps those holding a state
// verb. With width 4, 把信塞进抽屉 gives 把信塞进, 信塞进抽 and 塞进抽屉, all kept because of 塞. Windows never cross
// punctuation, and a run shorter than the width gives none.
std::set<std::string> _state_shingles(const Json& value, int width) {
    std::set<std::string> out;
    // Must come before the cast below, which would turn a negative width into a huge size.
    if (width <= 0) return out;
    const std::u32string text = text::to_u32(value::text_or_empty(value));
    const std::size_t w = static_cast<std::size_t>(width);
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_ideograph(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_ideograph(text[end])) ++end;
        for (std::size_t s = i; s + w <= end; ++s) {
            const std::u32string_view window(text.data() + s, w);
            if (std::any_of(window.begin(), window.end(), is_state_verb)) out.insert(text::from_u32(window));
        }
        i = end;
    }
    return out;
}

// Compares each scene's action windows with those of all earlier scenes, not just the one before,
// so a prop handled again much later is still found.
std::vector<std::string> prop_state_repetition_issues(const Json& script) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    detail::for_each_scene(script, [&](std::size_t i, const Json& scene) {
        const std::set<std::string> current = _state_shingles(scene.contains("action") ? scene["action"] : Json(), 4);
        // Both sets are ordered by bytes, which is code point order for UTF-8.
        for (const auto& shingle : current) {
            if (seen.count(shingle)) {
                out.push_back("场景" + std::to_string(i) + "重复了前场的道具状态动作“" + shingle +
                              "”；关键道具的状态变化一集只能发生一次，后文请改写为状态延续");
                // One finding per scene is enough; a single repeated action usually shares several
                // overlapping windows, and each would otherwise be reported.
                break;
            }
        }
        // Added only after the comparison, otherwise each scene would clash with its own windows.
        seen.insert(current.begin(), current.end());
    });
    return out;
}

}  // namespace app::dialogue
