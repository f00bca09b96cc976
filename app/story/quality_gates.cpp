/*
 * Checks episode cards, whole outlines and finished scripts for story defects and returns findings
 * as text, where an empty string or list means that the check passed. Small checks judge one field
 * each; audit_card joins them for a card, audit_outline adds comparisons between cards, and
 * checkup turns the result into a report. The script checks then test whether what a card promises
 * is staged in scenes. Whether a card has a causal_chain key decides between two rule sets:
 * without it, keyword and word-overlap tests are used. Nothing here changes its input except
 * repair_card_style, which edits the card in place.
 */
#include "app/story/quality_gates.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/base/errors.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue.h"

namespace app::quality_gates {

const std::vector<std::string> VALID_PAYOFF_LEVELS = {"major", "minor"};
// The order is part of the rule: synopsis_issue compares the labels it finds with this whole list.
// Its pattern spells out the same six labels, so both must change together. Each label has to end
// in the full-width colon that label_word cuts off.
const std::vector<std::string> SYNOPSIS_LABELS = {"时间：", "地点：", "人物：", "起因：", "经过：", "结果："};
// Each pair holds the JSON key and the wording used in findings. When two steps say the same
// thing, the one later in this order is reported as the repeat.
const std::vector<std::pair<std::string, std::string>> CAUSAL_CHAIN_FIELDS = {
    {"trigger", "具体触发与此刻行动的理由"},
    {"opposition", "相撞的目标"},
    {"leverage", "筹码效力及拒绝或绕开的代价"},
    {"choice", "可见选择"},
    {"consequence", "选择造成的状态变化"},
};
// Used in two ways by twist_payoff_issue: as a whole-text match for every entry, and as a
// substring match for entries of two or more characters.
const std::vector<std::string> _TWIST_PLACEHOLDERS = {
    "大快人心", "情绪得到释放", "情绪释放", "反转强烈", "爽点十足", "反转与爽点", "强烈反转", "令人惊喜",
    "出人意料", "无反转", "无爽点", "略有反转", "有一定反转", "较为爽快", "反转与爽", "无",
};
// Matched as substrings, so one "却" anywhere is enough. Consulted only when the caller asks for
// legacy signals.
const std::vector<std::string> _TWIST_SIGNALS = {
    "以为", "没想到", "却", "反而", "结果", "原来", "实际上", "殊不知", "当场", "终于", "反将",
    "打脸", "翻盘", "揭穿", "曝光", "戳穿", "甩出", "摊开", "亮出", "夺回", "撕", "砸",
    "摔", "逼", "反咬", "公开", "当众", "反过来", "不再", "第一次", "识破", "拆穿", "逼停",
};
// Found anywhere in a title, unlike the object prefixes below, which count only at its start.
const std::vector<std::string> _TITLE_JUNK = {
    "第1集", "第2集", "第3集", "第4集", "第5集", "第6集", "第7集", "第8集", "第9集", "第10集", "第01集", "第02集",
    "第03集", "精彩继续", "未命名", "无标题", "待定", "第N集", "第n集", "上集", "下集", "序章", "楔子",
};
const std::vector<std::string> _TITLE_OBJECT_PREFIX = {
    "那台", "那个", "那只", "那本", "那份", "这本", "这台", "这件", "新的", "旧的", "一张", "一份", "一台",
};
const std::vector<std::string> REQUIRED_CARD_FIELDS = {
    "premise", "opening_hook", "conflict", "ending_hook", "continuity_in", "continuity_out",
};

namespace {

// Compared with the output of _story_text_key, which is why "" is listed: a missing step, a
// non-string or pure punctuation all reduce to it.
const std::set<std::string>& chain_empty_words() {
    static const std::set<std::string> words = {"", "无", "暂无", "略", "待定", "承接上集", "同上"};
    return words;
}

// Needs no "" or one-character entries, because synopsis_issue already rejects keys shorter than
// two characters.
const std::set<std::string>& synopsis_empty_words() {
    static const std::set<std::string> words = {"暂无", "待定", "同上", "承接上集", "略过"};
    return words;
}

// Words shorter than min_len are skipped, which lets a caller keep one-character entries from
// matching inside ordinary words.
bool contains_any(const std::string& text, const std::vector<std::string>& words, std::size_t min_len = 1) {
    for (const auto& w : words)
        if (text::length(w) >= min_len && text.find(w) != std::string::npos) return true;
    return false;
}

std::string prefixed(long long number, const std::string& finding) {
    return "第" + std::to_string(number) + "集" + finding;
}

// The size is counted in bytes: the full-width colon takes three in UTF-8, so "时间：" goes from nine
// bytes to six. A label without that ending would lose part of its word.
std::string label_word(const std::string& label) {
    return label.substr(0, label.size() - std::string("：").size());
}

}  // namespace

// Reduces a text to its letters and numbers, so that comparisons ignore punctuation, blanks and
// symbols: "他，走了！" and "他走了" give the same key. Letter case is kept. A value that is not a string
// gives "", the same as an empty text.
std::string _story_text_key(const Json& value) {
    if (!value.is_string()) return "";
    const std::string& s = value.get_ref<const std::string&>();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = text::next_cp(s, i);
        if (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) text::append_cp(out, c);
    }
    return out;
}

// Counts what is left after _story_text_key, so padding does not help: "他走了……！！" has three
// characters that count and fails the minimum of six.
bool concrete_story_text(const Json& value) {
    return text::length(_story_text_key(value)) >= 6;
}

// Returns the first problem found, or "" if there is none. With legacy_signals the text must also
// contain a signal word; callers turn that off for cards with a causal chain, whose steps are
// checked separately.
std::string twist_payoff_issue(const Json& value, bool legacy_signals) {
    const std::string t = _text(value);
    if (t.empty()) return "缺少 twist_payoff（本集反转与爽点）";
    // Comes before the length check so that a short stock phrase is named in the finding instead
    // of being reported as too short.
    if (std::find(_TWIST_PLACEHOLDERS.begin(), _TWIST_PLACEHOLDERS.end(), t) != _TWIST_PLACEHOLDERS.end())
        return "twist_payoff 是抽象套话“" + t + "”，等于没写";
    const std::size_t n = text::length(t);
    if (n < static_cast<std::size_t>(MIN_TWIST_CHARS))
        return "twist_payoff 仅" + std::to_string(n) + "字，请交代具体行动和可见结果";
    // The minimum of two characters leaves out the entry "无"; otherwise a text with an ordinary
    // word such as "无法" would be rejected.
    if (contains_any(t, _TWIST_PLACEHOLDERS, 2)) return "twist_payoff 含抽象套话，必须替换成具体动作和后果";
    if (!legacy_signals) return "";
    if (contains_any(t, _TWIST_SIGNALS)) return "";
    return "twist_payoff 没写出可看见的反转或兑现动作（如“以为…却…”“当场甩出”“终于” ）";
}

// Reports each step that is empty or that repeats an earlier step. Steps are compared by story
// key, so a changed comma does not turn a copied step into a new one.
std::vector<std::string> causal_chain_issues(const Json& value) {
    if (!value.is_object()) return {"缺少 causal_chain（触发、对立、筹码、选择、后果）"};
    std::vector<std::string> issues;
    std::vector<std::pair<std::string, std::string>> seen;  // story key, meaning
    for (const auto& [key, meaning] : CAUSAL_CHAIN_FIELDS) {
        const std::string k = _story_text_key(_get(value, key.c_str()));
        if (chain_empty_words().count(k)) {
            issues.push_back("因果链缺少" + meaning);
            // An empty step is not entered in seen, so two empty steps are both reported as
            // missing and not as copies of each other.
            continue;
        }
        // A repeat is not entered either, so if three steps are equal, the second and the third
        // both name the first.
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == k; });
        if (it != seen.end()) {
            issues.push_back("因果链的" + meaning + "重复了" + it->second + "，需写出这一步单独发生的事");
            continue;
        }
        seen.emplace_back(k, meaning);
    }
    return issues;
}

// Picks the rule by the presence of the causal_chain key alone; a chain that is null or incomplete
// still switches the signal words off, and its defects are left to causal_chain_issues.
std::string _card_payoff_issue(const Json& card) {
    const bool legacy = !(card.is_object() && card.contains("causal_chain"));
    return twist_payoff_issue(_get(card, "twist_payoff"), legacy);
}

// Checks length, then labels, then the content behind each label, and stops at the first failure.
// The later steps rely on the earlier ones: slicing the text into sections makes sense only once
// the six labels are known to stand in order, once each.
std::string synopsis_issue(const Json& value) {
    static const Regex label_re("时间：|地点：|人物：|起因：|经过：|结果：");
    const std::string t = _text(value);
    if (t.empty()) return "缺少 synopsis（100–300字自解释集情）";
    const std::size_t n = text::length(t);
    if (n < static_cast<std::size_t>(MIN_SYNOPSIS_CHARS) || n > static_cast<std::size_t>(MAX_SYNOPSIS_CHARS))
        return "synopsis 为" + std::to_string(n) + "字，必须控制在100–300字并写清六要素";
    const auto found = label_re.find_all(t);
    std::vector<std::string> labels;
    for (const auto& m : found) labels.push_back(m.str());
    for (const auto& label : SYNOPSIS_LABELS)
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            return "synopsis 缺少「" + label_word(label) + "」要素，第3步故事主线必须交代清楚";
    // No label is missing at this point, so a difference means a wrong order or a repeat, such as
    // "地点：" before "时间：" or a second "人物：".
    if (labels != SYNOPSIS_LABELS) return "synopsis 的六要素必须依次出现一次";
    std::vector<std::pair<std::string, std::string>> causal;  // label word, key
    for (std::size_t i = 0; i < found.size(); ++i) {
        // A section runs from the end of its label to the start of the next one, and the last
        // section to the end of the text. Anything before the first label counts towards the
        // length but belongs to no section.
        const std::size_t from = found[i].end();
        const std::size_t to = i + 1 < found.size() ? found[i + 1].start() : t.size();
        const std::string key = _story_text_key(Json(t.substr(from, to - from)));
        const std::string word = label_word(labels[i]);
        if (text::length(key) < 2 || synopsis_empty_words().count(key))
            return "synopsis 的「" + word + "」没有具体内容";
        // Cause, course and result must differ from one another; time, place and people are not
        // compared. With the same sentence under "起因：" and "结果：", the finding is raised at the
        // result and names the cause.
        if (word == "起因" || word == "经过" || word == "结果") {
            for (const auto& [earlier, k] : causal)
                if (k == key) return "synopsis 的「" + word + "」重复了「" + earlier + "」，请分别交代触发、行动和后果";
            causal.emplace_back(word, key);
        }
    }
    return "";
}

// Returns the first problem or "". repair_card_style uses it twice, to decide whether a title
// needs replacing and to accept the replacement, so a stricter rule here also narrows which
// repairs succeed.
std::string title_issue(const Json& value) {
    static const Regex clock_re("(?:[\\d零一二三四五六七八九十]{1,3}[点时]|\\d{1,2}[:：]\\d{2})");
    const std::string t = _text(value);
    if (t.empty()) return "缺少 title（专业短剧集名）";
    const std::size_t n = text::length(t);
    if (n < static_cast<std::size_t>(TITLE_MIN_CHARS) || n > static_cast<std::size_t>(TITLE_MAX_CHARS))
        return "title 为" + std::to_string(n) + "字，应为4–10字";
    if (contains_any(t, _TITLE_JUNK)) return "title 是占位符或集号（如「第N集」「精彩继续」），必须改成具体集名";
    for (const auto& p : _TITLE_OBJECT_PREFIX)
        if (text::starts_with(t, p)) return "title 像物件名或流水账，必须点出冲突/悬念（如「逼签」「查账」「反将」）";
    if (clock_re.match(t)) return "title 像流水账时间点，必须点出冲突/悬念（如「逼签前夜」「查账反被将」）";
    return "";
}

// Case does not matter: "Major" passes. Code that reads the level later has to lower it again,
// because the card keeps its own spelling.
std::string payoff_level_issue(const Json& value) {
    const std::string level = text::lower(_text(value));
    if (std::find(VALID_PAYOFF_LEVELS.begin(), VALID_PAYOFF_LEVELS.end(), level) != VALID_PAYOFF_LEVELS.end())
        return "";
    return "payoff_level 必须为 major 或 minor（大爆点用 major，普通兑现用 minor）";
}

// Collects all findings of one card, each prefixed with the episode number. A given episode
// overrides the number in the card. require_causal_chain applies the chain rules even to a card
// without that key, so the missing chain is then reported.
std::vector<std::string> audit_card(const Json& card, std::optional<long long> episode, bool require_continuity_in,
                                    bool require_causal_chain) {
    if (!card.is_object()) return {"集卡不是对象"};
    const long long number = episode ? *episode : _episode_int(_get(card, "episode"));
    std::vector<std::string> issues;
    const bool modern = require_causal_chain || card.contains("causal_chain");
    if (modern)
        for (const auto& f : causal_chain_issues(_get(card, "causal_chain"))) issues.push_back(prefixed(number, f));
    for (const auto& field : REQUIRED_CARD_FIELDS) {
        if (field == "continuity_in" && !require_continuity_in) continue;
        if (!_filled(_get(card, field.c_str()))) issues.push_back(prefixed(number, "缺少" + field));
    }
    // The three results are computed before the loop starts, and the list holding them lives until
    // it ends, so binding f by reference is valid. The signal words are required only when the
    // chain rules do not apply.
    for (const std::string& f : {synopsis_issue(_get(card, "synopsis")), title_issue(_get(card, "title")),
                                 twist_payoff_issue(_get(card, "twist_payoff"), !modern)})
        if (!f.empty()) issues.push_back(prefixed(number, f));
    // An absent level is no finding here; audit_outline reports it when its caller requires
    // levels.
    if (card.contains("payoff_level")) {
        const std::string f = payoff_level_issue(card["payoff_level"]);
        if (!f.empty()) issues.push_back(prefixed(number, f));
    }
    return issues;
}

// Fixes what code can settle without new story content: an invalid level, an unusable title and
// half-width label colons. Returns the same card it was given; one that is not an object comes
// back unchanged. Missing chains and weak payoffs are left for the checks to report.
Json& repair_card_style(Json& card, std::optional<long long> /*episode*/) {
    if (!card.is_object()) return card;
    const std::string level = text::lower(_text(_get(card, "payoff_level")));
    if (std::find(VALID_PAYOFF_LEVELS.begin(), VALID_PAYOFF_LEVELS.end(), level) == VALID_PAYOFF_LEVELS.end())
        card["payoff_level"] = "minor";
    if (!title_issue(_get(card, "title")).empty()) {
        std::string seed;
        // The first field with text supplies the seed. If its opening words make no valid title,
        // the other fields are not tried and the old title stays.
        for (const char* key : {"conflict", "premise", "twist_payoff"}) {
            seed = _text(_get(card, key));
            if (!seed.empty()) break;
        }
        if (!seed.empty()) {
            static const std::u32string stops = U"，。；,;！？!?";
            // Searched as UTF-32 because find_first_of on UTF-8 would compare single bytes and
            // could cut through a character. Without a stop character, cut is npos and the whole
            // seed is taken. For example, "女主当众逼签，丈夫反悔" gives "女主当众逼签".
            std::u32string s = text::to_u32(seed);
            const auto cut = s.find_first_of(stops);
            std::string candidate = text::strip(text::from_u32(s.substr(0, cut)));
            if (text::length(candidate) > static_cast<std::size_t>(TITLE_MAX_CHARS))
                candidate = text::left(candidate, TITLE_MAX_CHARS);
            // The cut text passes through title_issue again, since it may still contain a junk
            // word, start like an object name or read like a clock time.
            if (text::length(candidate) >= static_cast<std::size_t>(TITLE_MIN_CHARS) &&
                title_issue(Json(candidate)).empty())
                card["title"] = candidate;
        }
    }
    // The key is tested first because operator[] on a mutable object would otherwise add a null
    // synopsis.
    if (card.contains("synopsis") && card["synopsis"].is_string()) {
        std::string s = card["synopsis"].get<std::string>();
        for (const auto& label : SYNOPSIS_LABELS) {
            const std::string word = label_word(label);
            // Turns "时间:" into "时间：", the only form that synopsis_issue recognises as a label.
            s = text::replace_all(s, word + ":", label);
        }
        card["synopsis"] = s;
    }
    return card;
}

// Stricter than audit_card about the chain, which is required here whatever keys the card has.
// Findings carry no episode number. The outcome checks run only for the final episode.
std::vector<std::string> outline_delivery_issues(const Json& card, bool final, const Json& outcome) {
    if (!card.is_object()) return {"集卡缺失"};
    std::vector<std::string> issues = causal_chain_issues(_get(card, "causal_chain"));
    const std::string payoff = twist_payoff_issue(_get(card, "twist_payoff"), false);
    if (!payoff.empty()) issues.push_back(payoff);
    if (final) {
        const Json& fo = _get(card, "final_outcome");
        // An outcome that is too thin is reported as missing and not compared. A locked outcome
        // that is empty or not a string switches the comparison off, and differences in
        // punctuation alone are accepted.
        if (!concrete_story_text(fo))
            issues.push_back("末集未交代主线结果");
        else if (outcome.is_string() && !outcome.get_ref<const std::string&>().empty() &&
                 _story_text_key(fo) != _story_text_key(outcome))
            issues.push_back("末集结果与已锁定的主线结局不一致");
    }
    return issues;
}

namespace {
// Leaves out opposition and leverage, so two episodes may share the same conflict and pressure
// without counting as a repeat. A card without a chain object gives an empty list.
std::vector<std::string> causal_signature(const Json& card) {
    const Json& chain = _get(card, "causal_chain");
    if (!chain.is_object()) return {};
    std::vector<std::string> sig;
    for (const char* key : {"trigger", "choice", "consequence"})
        sig.push_back(_story_text_key(Json(_text(_get(chain, key)))));
    return sig;
}
}  // namespace

// True only if trigger, choice and consequence all match. Blank parts in the previous card end the
// check first, or two unfinished chains would look like a repeated episode; equality then rules
// out blanks in the current card as well.
bool repeated_causal_beat(const Json& previous, const Json& current) {
    const auto before = causal_signature(previous);
    if (before.empty()) return false;
    for (const auto& k : before)
        if (k.empty()) return false;
    return causal_signature(current) == before;
}

std::vector<std::string> resolution_issues(const Json& value) {
    static const std::vector<std::pair<const char*, const char*>> labels = {
        {"central_question", "主线问题"}, {"outcome", "已发生的结局"}, {"final_state", "结局后的人物处境"}};
    std::vector<std::string> issues;
    for (const auto& [key, label] : labels)
        if (!concrete_story_text(_get(value, key))) issues.push_back(std::string("缺少") + label);
    return issues;
}

// Runs the card checks in order, then looks across cards at repeated beats, the placing of major
// payoffs and long runs without a working payoff. An empty list or a value that is not an array
// gives a single finding.
std::vector<std::string> audit_outline(const Json& cards, bool require_level) {
    if (!cards.is_array() || cards.empty()) return {"大纲为空"};
    std::vector<std::string> issues;
    std::vector<std::string> levels;  // record cards only
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const Json& card = cards[i];
        const long long number = card.is_object() ? _episode_int(_get(card, "episode")) : 0;
        // The first card has no predecessor, so continuity_in is required from the second card on.
        for (auto& f : audit_card(card, number, i > 0)) issues.push_back(std::move(f));
        // Only neighbours are compared; a beat that returns after a different episode is not
        // reported.
        if (i > 0 && repeated_causal_beat(cards[i - 1], card))
            issues.push_back(prefixed(number, "复述了上一集的触发、行动和后果，缺少本集的新进展"));
        if (require_level && card.is_object()) {
            const std::string f = payoff_level_issue(_get(card, "payoff_level"));
            if (!f.empty()) issues.push_back(prefixed(number, f));
        }
        if (card.is_object()) levels.push_back(text::lower(_text(_get(card, "payoff_level"))));
    }
    // A single-episode outline is exempt, since its only card is also its last. Otherwise a first
    // major on the last card means there is no earlier one: minor, minor, major puts it at index 2
    // of 3 and is reported.
    if (require_level && cards.size() > 1) {
        const auto first_major = std::find(levels.begin(), levels.end(), "major");
        if (first_major == levels.end())
            issues.push_back("全剧没有任何 major 爆点：必须至少一集设为 major");
        else if (static_cast<std::size_t>(first_major - levels.begin()) == cards.size() - 1)
            issues.push_back("唯一的 major 爆点压在最后一集：大爆点必须提前释放");
    }
    const std::size_t run = MAX_MINOR_GAP + 1;
    std::vector<bool> weak(cards.size());
    // An entry that is not an object counts as not weak and so breaks a run; audit_card has
    // already reported it.
    for (std::size_t i = 0; i < cards.size(); ++i)
        weak[i] = cards[i].is_object() && !_card_payoff_issue(cards[i]).empty();
    std::size_t streak = 0;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        streak = weak[i] ? streak + 1 : 0;
        // Reached on the card that completes the run, and the break means that only the first such
        // stretch is reported. The start is a position counted from 1, not the card's episode
        // field: with a run of 3 completed at index 4, 4 + 2 - 3 gives 3, so the stretch covers
        // positions 3 to 5.
        if (streak == run) {
            issues.push_back("第" + std::to_string(i + 2 - run) + "集起连续" + std::to_string(run) +
                             "集没有有效爽点，出现爽点真空区");
            break;
        }
    }
    return issues;
}

// Throws for a value that is not an array, while an empty array gives a report that did not pass.
// Levels are counted but not required, so an outline without any major can still pass.
Json checkup(const Json& cards) {
    if (!cards.is_array()) throw TypeError("大纲必须是集卡列表");
    const auto issues = audit_outline(cards, false);
    int present = 0, concrete = 0;
    Json levels = Json::object();
    for (const auto& l : VALID_PAYOFF_LEVELS) levels[l] = 0;
    for (const auto& card : cards) {
        if (!card.is_object()) continue;
        // Counts the key even when its text is blank; the concrete count beside it needs a text
        // that passes the payoff rules for that kind of card.
        if (card.contains("twist_payoff")) ++present;
        if (_card_payoff_issue(card).empty()) ++concrete;
        const std::string level = text::lower(_text(_get(card, "payoff_level")));
        // The guard keeps the counters to the valid levels; without it an unknown level would add
        // a key of its own.
        if (levels.contains(level)) levels[level] = levels[level].get<int>() + 1;
    }
    Json report = Json::object();
    report["episodes"] = cards.size();
    report["payoffs_present"] = present;
    report["payoffs_concrete"] = concrete;
    report["payoff_levels"] = levels;
    report["passed"] = issues.empty();
    report["issue_count"] = issues.size();
    report["issues"] = issues;
    return report;
}

// Gives the overlapping two-character pieces of the Chinese characters from U+4E00 to U+9FFF.
// Everything else is dropped first, so pieces can span a comma: "当场，甩出" gives "当场", "场甩" and "甩出".
// Fewer than two such characters give an empty list.
std::vector<std::string> _shared_tokens(const std::string& t) {
    std::u32string kept;
    for (std::size_t i = 0; i < t.size();) {
        const char32_t c = text::next_cp(t, i);
        if (c >= 0x4E00 && c <= 0x9FFF) kept.push_back(c);
    }
    std::vector<std::string> tokens;
    for (std::size_t k = 0; k + 1 < kept.size(); ++k) tokens.push_back(text::from_u32(kept.substr(k, 2)));
    return tokens;
}

// Tests that each beat is complete and fits the rest of the script. Cards with a causal chain get
// a structural test, that the beat's scene exists; other cards get a wording test against
// twist_payoff.
std::vector<std::string> audit_script_payoff(const Json& script, const Json& card) {
    if (!script.is_object()) return {"剧本不是对象，无法确认爽点落地"};
    const Json& beats = _get(script, "payoff_beats");
    if (!beats.is_array() || beats.empty())
        return {"剧本缺少 payoff_beats：必须写明反转铺垫、反转发生、爽点兑现分别落在哪一场、由什么动作完成"};
    const bool has_chain = card.is_object() && card.contains("causal_chain");
    std::set<std::string> scene_ids;
    const Json& scenes = _get(script, "scenes");
    if (scenes.is_array())
        for (const auto& scene : scenes)
            if (scene.is_object()) scene_ids.insert(_text(_get(scene, "scene_id")));
    // Scenes without an id leave "" in the set; removing it keeps a blank reference from matching
    // them.
    scene_ids.erase("");
    std::vector<std::string> issues;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const Json& beat = beats[i];
        const std::string at = "payoff_beats[" + std::to_string(i + 1) + "]";
        if (!beat.is_object()) {
            issues.push_back(at + "格式错误");
            continue;
        }
        for (const char* field : {"setup", "twist", "payoff", "scene_id"})
            if (!_filled(_get(beat, field))) issues.push_back(at + "缺少" + field);
        const Json& ref = _get(beat, "scene_id");
        // A missing scene_id has just been reported above, so only a filled one is looked up.
        if (has_chain && _filled(ref) && !scene_ids.count(_text(ref)))
            issues.push_back(at + "引用了不存在的场次 " + value::text_form(ref));
    }
    if (card.is_object() && !has_chain) {
        const std::string card_payoff = _text(_get(card, "twist_payoff"));
        std::vector<std::string> pieces;
        for (const auto& beat : beats)
            if (beat.is_object()) pieces.push_back(_text(_get(beat, "twist")) + _text(_get(beat, "payoff")));
        // The blank between beats keeps a two-character piece from matching across the end of one
        // beat and the start of the next.
        const std::string staged = text::join(pieces, " ");
        if (!card_payoff.empty() && !text::strip(staged).empty()) {
            bool shared = false;
            // One shared piece is enough; this catches a script that stages something unrelated
            // and does not measure how closely it follows the card.
            for (const auto& token : _shared_tokens(card_payoff))
                if (staged.find(token) != std::string::npos) { shared = true; break; }
            if (!shared) issues.push_back("剧本 payoff_beats 与集卡 twist_payoff 不对应：本集爽点没有演出来");
        }
    }
    return issues;
}

// Adds to audit_script_payoff the question of whether the payoff can be filmed: at least one beat
// must have a concrete payoff in a scene with a concrete action. The final episode must also place
// its outcome in such a scene, and in the card's words apart from punctuation.
std::vector<std::string> script_delivery_issues(const Json& script, const Json& card, bool final) {
    std::vector<std::string> issues = audit_script_payoff(script, card);
    if (!script.is_object()) return issues;
    std::set<std::string> playable;
    const Json& scenes = _get(script, "scenes");
    if (scenes.is_array())
        for (const auto& scene : scenes)
            if (scene.is_object() && concrete_story_text(_get(scene, "action")))
                playable.insert(_text(_get(scene, "scene_id")));
    // As in audit_script_payoff, a blank id must not join a beat to an unnamed scene.
    playable.erase("");
    bool landed = false;
    const Json& beats = _get(script, "payoff_beats");
    if (beats.is_array())
        for (const auto& beat : beats)
            if (beat.is_object() && playable.count(_text(_get(beat, "scene_id"))) &&
                concrete_story_text(_get(beat, "payoff"))) {
                landed = true;
                break;
            }
    if (!landed) issues.push_back("本集兑现没有落在可拍场次");
    if (final) {
        const Json& resolution = _get(script, "final_resolution");
        if (!resolution.is_object() || !playable.count(_text(_get(resolution, "scene_id"))) ||
            !concrete_story_text(_get(resolution, "outcome")))
            issues.push_back("末集结局没有落在可拍场次");
        else if (card.is_object() &&
                 _story_text_key(_get(resolution, "outcome")) != _story_text_key(_get(card, "final_outcome")))
            issues.push_back("末集剧本结果与集卡结局不一致");
    }
    return issues;
}

// Two tests in sequence: the delivery must grow stronger at least once, then each line must carry
// enough playable cues. The result holds at most one finding, so cue defects stay hidden until the
// first test passes.
std::vector<std::string> emotional_arc_issues(const Json& script) {
    if (!script.is_object()) return {"剧本不是对象，无法校验情绪起伏"};
    // The record points into script, so these entries are valid only while script is alive and
    // unchanged. Scene and line are positions counted from 1 and include skipped entries, so they
    // match the script as written.
    struct Line { std::size_t scene, line; const Json* record; };
    std::vector<Line> lines;
    const Json& scenes = _get(script, "scenes");
    if (scenes.is_array())
        for (std::size_t s = 0; s < scenes.size(); ++s) {
            const Json& dialogue = _get(scenes[s], "dialogue");
            if (!dialogue.is_array()) continue;
            for (std::size_t l = 0; l < dialogue.size(); ++l)
                if (dialogue[l].is_object()) lines.push_back({s + 1, l + 1, &dialogue[l]});
        }
    // With fewer than two lines no rise is possible, and the cue test is skipped as well.
    if (lines.size() < 2) return {};
    bool rises = false;
    int previous = dialogue::delivery_intensity(_get(*lines[0].record, "delivery"));
    for (std::size_t i = 1; i < lines.size() && !rises; ++i) {
        const int level = dialogue::delivery_intensity(_get(*lines[i].record, "delivery"));
        // Each line is compared with the one just before it, across scene borders too. Levels 3,
        // 1, 2 pass because of the last step, while 3, 2, 2 do not.
        rises = level > previous;
        previous = level;
    }
    if (!rises)
        return {"本集台词强度只有下降或全程同一档，短剧必须有至少一次可听见的情绪升级（压低→逼问→爆开）"};
    for (const auto& line : lines) {
        const Json detail = dialogue::delivery_detail(_get(*line.record, "delivery"));
        int cues = 0;
        for (const char* key : {"stress", "pause", "ending", "pace"}) {
            const Json& cue = _get(detail, key);
            // A cue counts as a non-empty string or as true; false, "" and other types do not. A
            // stressed word plus a pause marked true reaches the required two.
            if ((cue.is_string() && !cue.get_ref<const std::string&>().empty()) || (cue.is_boolean() && cue.get<bool>()))
                ++cues;
        }
        if (cues < 2)
            return {"场景" + std::to_string(line.scene) + "台词" + std::to_string(line.line) +
                    "的 delivery 只写了情绪名，缺少重音词/停顿位置/句尾走向/节奏中的至少两项"};
    }
    return {};
}

}  // namespace app::quality_gates
