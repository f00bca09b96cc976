// Delivery directions read into what an actor can play, and the near-homophone
// words the speech voice cannot tell apart without context.
#include <array>

#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue.h"
#include "app/story/dialogue_internal.h"

namespace app::dialogue {

namespace detail {

// The list has no group around it, so a caller that embeds it in a larger pattern must wrap it in
// (?:...), or the bars would split the whole pattern. Where one word begins another, the longer
// stands first, as with 盯着 before 盯, so that messages quote the fuller word.
std::string_view delivery_action_alternation() {
    return "指向|指着|伸手|伸向|手伸|手指|捏着|拿着|捧着|攥着|攥紧|攥住|塞进|塞到|摘下|扯下|抢过|递过|挡在|挡住|"
           "转身|回头|挥手|点头|摇头|打开|翻开|敲桌|拍桌|推开|拉住|抓住|蹲下|站起|走开|后退|走到|退到|盯着|盯|"
           "看向|望向|扫了一眼|抬手|举手|按住|拽住|掏出|拿出|收起|敲了|拍了|摸了|摸下|拍下|敲下|推回|推给|扣|"
           "按在|侧身|躲开|缩回|抽回|攥紧|捏紧|抬眼|垂眼|撇头|别过|俯身|前倾|纸角|表盘|袖口|胸口|手腕|本子|"
           "协议页|摸的手|手停住|手停在|停住|摔门|甩门|起身|走到门口|抬手|垂手|手指|攥住|摸|拂袖|挥袖|甩袖|"
           "抽剑|拔刀|握刀|举剑|收剑|掷|掀|拍案|捶|跺脚|撩袍|整冠|作揖|躬身|跪下|伏地|攥拳|扬手|挥臂|举起|"
           "握住|抽出";
}

}  // namespace detail

namespace {

// One strength class of voice words; a single hit anywhere in the delivery is enough for its
// level.
struct IntensityRow {
    Regex pattern;
    int level;
};

// Levels run from 0 for a whisper to 3 for shouting. Row order does not decide the result, because
// intensity_of keeps the highest level that matches.
const std::array<IntensityRow, 4>& intensity_levels() {
    static const std::array<IntensityRow, 4> rows{{
        {Regex("耳语|气声|几乎听不见|悄声|轻声细语"), 0},
        {Regex("喊|吼|大声|爆开|咆哮|失控|尖声|嘶吼|提高嗓门"), 3},
        {Regex("逼问|质问|追问|警告|威胁|抬高|加重|强硬|咄咄|讥|嘲|不屑|尖锐|怒"), 2},
        {Regex("压低|低声|轻声|阴冷|冷笑|冷冷|冷硬|克制|忍住|收紧|发紧|颤|哽|压抑"), 1},
    }};
    return rows;
}

// The lead word, an optional placing word, optional space, at most one opening
// quote, then up to 8 characters short of a stop or a closing quote.
std::string cue_pattern(std::string_view leads, std::string_view placings) {
    // Example: 重音落在“今晚”上 has the lead 重音, the placing word 落在 and an opening quote, and group 1
    // captures 今晚. The groups around both word lists keep their bars from splitting the pattern.
    return "(?:" + std::string(leads) + ")(?:" + std::string(placings) + ")?[" + std::string(text::WS_CLASS) +
           "]*[“\"「']?([^，。；,;！？!?“”\"」']{1,8})";
}

// The cue patterns, compiled once and only read afterwards.
struct CuePatterns {
    Regex stress_word{cue_pattern("重音", "在|落在|压在|放在")};
    Regex pause_at{cue_pattern("停顿|停一下|气口|换气", "在|落在")};
    Regex ending_cue{"句尾|上扬|下沉|吞掉|咽回|拖长|拉长|留半句|咬牙|一字一顿"};
    Regex pace_cue{"一字一顿|缓慢|慢慢|拖长|急促|加快|语速快|放慢|压住速度"};
    Regex delivery_action{detail::delivery_action_alternation()};
    Regex flat_delivery{"平静地说|语气平静|平静地|淡淡地说|淡淡地|语气平淡|平淡地说|正常语速|没什么情绪"};
    // A word from this list excuses a flat wording in delivery_issue, because it gives the voice
    // something audible to do.
    Regex delivery_strategy{"重音|停顿|压低|压住|抬高|爆开|一字一顿|咬牙|冷笑|颤|收紧|逼问|反问|警告|试探|让步|讥|嘲|气声"};
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
const CuePatterns& cues() {
    static const CuePatterns p;
    return p;
}

// Highest level wins: 压低声音逼问 holds a level 1 word and a level 2 word and gives 2. The level is
// compared before the pattern runs, so rows that cannot raise the result are skipped.
int intensity_of(std::string_view text) {
    int best = -1;
    for (const auto& row : intensity_levels())
        if (row.level > best && row.pattern.test(text)) best = row.level;
    // The start value of -1 separates "nothing matched" from a matched whisper: no match, empty
    // text included, gives the ordinary level 1, while a whisper stays 0.
    return best < 0 ? 1 : best;
}

// A missing cue gives an empty string, so stress and pause in delivery_detail are strings in every
// case.
std::string captured(const Regex& re, std::string_view text) {
    const auto m = re.search(text);
    return m ? text::strip(m->view(1)) : std::string();
}

}  // namespace

namespace detail {
const Regex& delivery_action_pattern() { return cues().delivery_action; }
}  // namespace detail

int delivery_intensity(const Json& value) { return intensity_of(value::text_or_empty(value)); }

// Stress and pause carry the captured words, while ending and pace only say whether such a cue
// occurs. Some cues, such as 一字一顿 and 拖长, set both flags.
Json delivery_detail(const Json& value) {
    const std::string text = text::strip(value::text_or_empty(value));
    Json out = Json::object();
    out["intensity"] = intensity_of(text);
    out["stress"] = captured(cues().stress_word, text);
    out["pause"] = captured(cues().pause_at, text);
    out["ending"] = cues().ending_cue.test(text);
    out["pace"] = cues().pace_cue.test(text);
    return out;
}

// Returns at most one finding, or an empty string. A movement word is reported ahead of flatness,
// and an empty delivery gives no finding.
std::string delivery_issue(const Json& value) {
    const std::string text = text::strip(value::text_or_empty(value));
    if (const auto m = cues().delivery_action.search(text)) {
        return "表演提示里写了动作“" + m->str() + "”；delivery 只能写音量/语速/情绪/停顿，动作必须写进 action";
    }
    // A flat phrase alone is not enough: 平静地说，重音在“走” passes because 重音 names a strategy.
    if (cues().flat_delivery.test(text) && !cues().delivery_strategy.test(text)) {
        return "表演提示只有“平静/平淡”，没有可听见的策略；写明重音落在哪个词、哪里停顿、气息和句尾是在逼问还是让步";
    }
    return {};
}

// Gives one "word→confusable" entry per matching pair, in table order, however often the word
// occurs in the line.
std::vector<std::string> homophone_risks(const Json& value) {
    const std::string text = value::text_or_empty(value);
    std::vector<std::string> out;
    for (const auto& [word, confusable] : HOMOPHONE_CONFUSIONS) {
        // An empty word would be found in every text, and a pair of equal words would warn about
        // nothing, so both are passed over.
        if (!word.empty() && word != confusable && text.find(word) != std::string::npos) {
            out.push_back(std::string(word) + "→" + std::string(confusable));
        }
    }
    return out;
}

}  // namespace app::dialogue
