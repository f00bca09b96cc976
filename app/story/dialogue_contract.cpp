// The dialogue contract given to the script and storyboard models, built from
// the same constants the gates enforce so that prompt and gates cannot drift.
#include "app/base/errors.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/core_skills.h"
#include "app/story/dialogue.h"
#include "app/story/dialogue_internal.h"

#include <cmath>

namespace app::dialogue {

namespace {

using detail::short_real;

// Returns the value as a double, or raises TypeError with the caller's label and the offending
// value. contract uses the result for the rate, but calls it for the line limit purely as a type
// check, because the limit is later printed in its original form.
double number_or_throw(const Json& v, const char* what) {
    if (!v.is_number()) throw TypeError(std::string(what) + "必须是数字：" + value::repr(v));
    return v.get<double>();
}

// An integer in decimal digits; a real keeps its own text form.
std::string decimal(const Json& v) { return value::text_form(v); }

// Keeps the number kind of the input: an integer limit stays an integer, so decimal prints plain
// digits, while a real limit stays real. Converting everything to double would change how the
// limit reads in the prompt.
Json plus_tolerance(const Json& max_chars) {
    if (max_chars.is_number_integer()) return max_chars.get<std::int64_t>() + MAX_CHARS_TOLERANCE;
    return max_chars.get<double>() + MAX_CHARS_TOLERANCE;
}

// The three text blocks are cut in mid-sentence where a number goes in. This one follows the
// budget percentage and ends just before the speaking rate; TEXT_B runs from there to the gap
// between lines, and TEXT_C from the hard ceiling to the usual clip length. When editing either
// end of a block, read it together with the number that contract puts there.
constexpr std::string_view TEXT_A =
    "，其余留给动作、表情、沉默和后果；禁止缺主语或谓语的碎片，如“别急。”“给我两分钟。”“先补。”。【说人话排第一】每句台词照字就能顺口说出来，拗口的一律重写；一句只承担一个任务（推进/施压/暴露/回避/反击）；每三句台词观众得到一条新信息；禁止说给观众听的解释，如“你也知道，我们家……”；至少四成信息交给画面、动作和道具，台词只补画面说不出的。【情绪靠句法，不靠砍字数】愤怒或崩溃时人物一口气往下说，用重复、反问、当场改口和越说越快把情绪往上推；禁止把句子砍成单字报点，如“你。骗。我。”；连续两句都不超过五个字，或一句里有多个句号，都不合格；同一人连说2–4句时靠语气变化撑住；一句只收一个句号，逗号是换气点，后半句必须带来新信息。【情绪八档与力度四级】每集只挑“冷/忍/怒/惧/慌/怜/狂/空”中的2–3档，切换2–3次；力度分“潜台词/半说/直说/爆”一到四级，二级是底色，占六成，四级每集只出现一次且不超过十秒，反转前放一级；delivery 写明档位、力度、重音词、停顿位置和句尾走向，不能只写“愤怒”“平静”。【档位必须长在句子里】凡标了怒、狂、慌、惧档，或三级、四级力度，或逼问、警告及以上强度的台词，line 本身至少要有一种听得见的句法：反问、重复词组、当场改口，或同一人不间断连说2–4句；只在 delivery 里贴情绪名而台词仍是平铺的信息，如“南京催得紧”，视同没有情绪，会被诊断记录并退回文字层重生成。配音手册的每秒 4–5 字只作听感参考，本项目按 H3 实测每秒";

constexpr std::string_view TEXT_B =
    "字规划，不得赶字或叠音。【对白服务场面因果】台词回应对方的动作、说法或反应；一轮对话要改变认知、关系、风险或选择，人物凭当下筹码试探、沉默、回避或让步；转变态度必须有看得见的触发；同一全名一场里最多开场一次；line 只写说出口的话，动作写进 action，delivery 只写声音；关键道具延续已达到的状态，再变必须有新动作和明确的经手人。【镜头跟着对话和戏走】不规定每段的镜头数，也不按固定秒数强切；一个机位能承载动作、台词和反应就持续拍，只有新的关键信息、明确的视点需要或时空变化才切；跨片段可延续同一场景、轴线和机位关系，形成更长的连续场面；镜头时长之和等于片段时长；每句台词的 start_second/end_second 必须完整落在同一个镜头的时间窗内，句间留";

constexpr std::string_view TEXT_C =
    "字反推语速、赶台词、叠音或旁白。对白只保留能改变对方判断、权力、风险或下一步行动的台词；表情、停顿、动作或道具结果能交代清楚的，不再说一遍。宁可少一句，不要一句平庸的：留下的每一句都有明确的攻守策略；delivery 必须写明强度档位、重音词、停顿位置和句尾走向，禁止所有人都“平静地说”。近音词（担架/单价、粮/梁、证据/正据、定金/订金等）要给足听得出的上下文，并把重音放在这个词上，音频逐字朗读，不会按上下文猜。本配置每片段以";

}  // namespace

// Both numeric arguments are checked before any text is built, so a wrong type raises an error
// instead of yielding a prompt with a hole in it. The appends below are one running text whose
// order matters, since each number completes the sentence opened by the piece before it.
std::string contract(const Json& clip_seconds, const Json& rate, const Json& max_chars) {
    const double r = number_or_throw(rate, "语速");
    number_or_throw(max_chars, "单句台词上限");
    std::string out;
    // A capacity hint in bytes that avoids repeated reallocation; a longer text still grows
    // normally.
    out.reserve(6000);
    out += "【对白硬约束 · 自动校验】按视频模型实测语速每秒";
    out += short_real(r);
    out += "个汉字预算（硬上限";
    out += short_real(SPEECH_HARD_CEILING);
    out += "字），每句另留";
    out += short_real(BUFFER_SECONDS);
    out += "秒起落；单句通常 14–";
    out += decimal(max_chars);
    out += "汉字，必须是能独立听懂的完整句子；低于";
    out += std::to_string(MIN_LINE_CHARS);
    out += "字只用于“空”档短应答且前面必须有长句垫着；写到";
    // Tells the model the tolerated length, while the range above quotes the limit without the
    // tolerance. The wording after it asks the model not to aim for the larger number.
    out += decimal(plus_tolerance(max_chars));
    out += "字不会被打回，但不要故意凑长；全剧台词朗读总时长不超过本集时长的";
    out += detail::whole_percentage(DIALOGUE_BUDGET_RATIO);
    out += TEXT_A;
    out += short_real(SPEECH_RATE);
    out += TEXT_B;
    out += short_real(LINE_GAP_SECONDS);
    out += "秒听者反应；写剧本时按不超过";
    out += std::to_string(clip_ceiling(clip_seconds));
    out += "秒的连续对白组规划。同组台词、停顿和必要动作的总时长不得超限。单句过长时，在剧本阶段拆成两句各自完整、自然的话；一轮对话太长时，在完整句子之间安排反应或动作，让下一句进入后续片段。单场连续对白按不超过";
    out += short_real(SPEECH_PER_CLIP_SECONDS);
    out += "秒（≈";
    // Truncates instead of rounding, so the suggested group size never exceeds what fits the
    // seconds: a product of 53.9 is printed as 53.
    const double group_chars = std::trunc(SPEECH_PER_CLIP_SECONDS * r);
    // An infinite or NaN rate passes the type check above, and an extreme one can overflow the
    // product, so the result is tested before it is printed. The throw discards the text built so
    // far.
    if (!std::isfinite(group_chars)) throw ValueError("语速不是有效数字：" + value::repr(rate));
    out += value::number_text(group_chars);
    out += "字）一组，组与组之间必须留一个可拍的节拍（走位、沉默、递物、转身），分镜才有片段可落。先按人物声音卡写完整口语、再按台词长度安排镜头时长，任何情况下都不得按超过每秒";
    out += short_real(SPEECH_HARD_CEILING);
    out += TEXT_C;
    out += std::to_string(PRIMARY_CLIP_SECONDS);
    out += "秒为主（尽量写满这个时长，片段数最少、调用视频模型次数最少、生成最快）；可按画面与台词实际需要，在";
    out += std::to_string(MIN_CLIP_SECONDS);
    out += "–";
    out += std::to_string(MAX_CLIP_SECONDS);
    out += "秒之间自由调整单段时长，镜头时长之和同步等于该片段实际时长；不必强行凑满15秒，也不必为卡住某个秒数删字或赶台词。在分镜阶段按原词和实际镜头窗口安排秒数；台词超窗、重叠或不足以自然说完都会被检查。";
    return out;
}

// Removes a leading block fenced by two lines of three dashes: "---\nname: x\n---\nBody" becomes
// "Body". The lazy body stops at the first closing fence, so later dash lines in the text survive,
// and DOTALL lets the block span several lines. Text without a complete block comes back
// unchanged, including one whose closing fence has no line feed after it.
std::string strip_front_matter(std::string_view text) {
    static const Regex front_matter("\\A---[" + std::string(text::WS_CLASS) + "]*\n.*?\n---[" +
                                    std::string(text::WS_CLASS) + "]*\n",
                                    Regex::DOTALL);
    if (const auto m = front_matter.match(text)) return std::string(text.substr(m->end()));
    return std::string(text);
}

// The front matter goes first because its pattern is anchored to the very start of the text; the
// blank lines it leaves behind are then stripped.
std::string skill_text() { return text::strip(strip_front_matter(core_skills::load("dialogue-direction"))); }

}  // namespace app::dialogue
