// Stable reference slots, the continuation anchor and the English translation
// of the Chinese direction fragments.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/prompting/h3_anchor.h"
#include "app/prompting/h3_reference.h"

using app::Json;
using namespace app::h3_anchor;
using namespace app::h3_reference;

// A slot is the zero-based position of an id among the sorted keys; the values take no part. Slots
// therefore hold only while the set of ids stays the same.
TEST(H3Slots, RankOfIdInCodePointOrder) {
    EXPECT_TRUE(_stable_slots(Json::object()).empty());
    EXPECT_EQ(_stable_slots({{"solo", "a.png"}}), (SlotMap{{"solo", 0}}));
    // Ids compare as text, not as numbers: char_10 and char_2 first differ at 1 against 2, so
    // char_10 gets slot 1 and char_2 slot 2.
    const SlotMap slots = _stable_slots({{"char_10", "x"}, {"char_2", "y"}, {"char_1", "z"}});
    EXPECT_EQ(slots, (SlotMap{{"char_1", 0}, {"char_10", 1}, {"char_2", 2}}));
    // Same set, other order and paths: same slots. Upper case sorts before lower,
    // ASCII before CJK.
    EXPECT_EQ(_stable_slots({{"char_2", "q"}, {"char_1", ""}, {"char_10", "r"}}), slots);
    // Code points decide: B is U+0042, b is U+0062 and 林 is U+6797. Plain numbers can stand as
    // values because only the keys count.
    EXPECT_EQ(_stable_slots({{"林", 1}, {"b", 1}, {"B", 1}}), (SlotMap{{"B", 0}, {"b", 1}, {"林", 2}}));
    // A new id that sorts first moves every other slot up by one.
    EXPECT_EQ(_stable_slots({{"char_0", "n"}, {"char_10", "x"}, {"char_2", "y"}, {"char_1", "z"}}),
              (SlotMap{{"char_0", 0}, {"char_1", 1}, {"char_10", 2}, {"char_2", 3}}));
}

TEST(H3Anchor, ContinuationAnchorIsIdempotent) {
    // Null, an empty string and bare whitespace all mean that there is no picture to continue
    // from, so the prompt must come back unchanged.
    for (const Json& empty : {Json(), Json(""), Json(" \n ")}) {
        EXPECT_EQ(continuation_anchor(empty), "");
        EXPECT_EQ(apply_continuation_anchor("subject_definitions:\nX", empty), "subject_definitions:\nX");
    }
    const std::string anchor9 = continuation_anchor("  <Picture 9> ");
    EXPECT_EQ(anchor9,
              "For the target video, at 0.00 seconds, <Picture 9> is the exact first frame to continue from: Shot 1 "
              "begins from the identical subjects, composition, props and screen direction in <Picture 9> and then "
              "develops forward. <Picture 9> is the OPENING frame only \u2014 never reproduce it as the ending or final "
              "frame of this clip.\n\n");

    const std::string prompt = "subject_definitions:\nNo character reference subjects.";
    const std::string once = apply_continuation_anchor(prompt, "<Picture 9>");
    EXPECT_EQ(once, anchor9 + prompt);
    // The label carries a leading space here. The anchor is recognised by its finished text, so
    // without trimming the label first the search would miss it and add a second copy.
    EXPECT_EQ(apply_continuation_anchor(once, " <Picture 9>"), once);
    // Idempotence holds per label. The Picture 4 anchor is a different text, so it is put in front
    // while the Picture 9 one stays behind it. To switch labels, start again from the prompt
    // without an anchor.
    const std::string twice = apply_continuation_anchor(once, "<Picture 4>");
    EXPECT_EQ(twice, continuation_anchor("<Picture 4>") + once);
    // Already somewhere in the middle (a resumed job's side file): unchanged.
    const std::string middle = "header\n" + anchor9 + "rest";
    EXPECT_EQ(apply_continuation_anchor(middle, "<Picture 9>"), middle);
}

namespace {

// Answers from a fixed table; records what it was asked.
struct Recorder {
    Json answer;
    // Gains one entry per call, so its size also tells how often the translator ran.
    std::vector<Json> asked;
    // The returned function keeps a pointer to this Recorder, which must stay alive and in place
    // for as long as the function is used.
    Translator fn() {
        return [this](const Json& request) {
            asked.push_back(request);
            return answer;
        };
    }
};

}  // namespace

TEST(H3English, NothingToTranslate) {
    Recorder r;
    std::vector<std::string> notes;
    // The second prompt has Chinese words only inside a closed dialogue, and Chinese punctuation
    // between its markers. Neither counts as something to translate.
    for (const std::string& prompt :
         {std::string("summary:\nAll English here. [Shot 1] 00:03.500"),
          std::string("<Picture 1>。<Subject 1>，<d>[Chinese] 你好\n世界</d>"), std::string("")}) {
        EXPECT_EQ(english_h3_prompt(prompt, r.fn(), &notes), prompt);
    }
    // One recorder serves all three prompts, so an empty list shows that none of them caused a
    // call.
    EXPECT_TRUE(r.asked.empty());
    EXPECT_TRUE(notes.empty());
}

TEST(H3English, FragmentsNumberedByFirstAppearanceAndSplicedEverywhere) {
    // 门口站着人 occurs twice but takes a single key. 低头 occurs once as direction, which becomes key 2,
    // and once as spoken words, which must survive.
    const std::string prompt =
        "summary:\n  门口站着人 <Subject 1> 低头 (S1) <d>[Chinese] 低头\n别走</d>\n"
        "detailed_description:\n[Shot 2] At 00:03.500 门口站着人\u3000\n[Shot 3] 12:34.5678 看00:01.000";
    Recorder r;
    // The padding of answer 1 is trimmed before splicing; the spaces around a fragment belong to
    // the prompt.
    r.answer = {{"1", "  A man stands at the door "}, {"2", "looks down"}, {"3", "a clock reads"}};
    std::vector<std::string> notes;
    const std::string out = english_h3_prompt(prompt, r.fn(), &notes);
    // Fatal on purpose: the next check reads the first request, which would not exist if no call
    // was made.
    ASSERT_EQ(r.asked.size(), 1u);
    // Dialogue is never sent; a timestamp glued to a Chinese character travels
    // inside its fragment, and a malformed one is no token.
    EXPECT_EQ(r.asked[0], (Json{{"1", "门口站着人"}, {"2", "低头"}, {"3", "12:34.5678 看00:01.000"}}));
    // Layout outside the fragments is kept, including the two-space indent and the ideographic
    // space U+3000 after the second use of answer 1.
    EXPECT_EQ(out,
              "summary:\n  A man stands at the door <Subject 1> looks down (S1) <d>[Chinese] 低头\n别走</d>\n"
              "detailed_description:\n[Shot 2] At 00:03.500 A man stands at the door\u3000\n[Shot 3] a clock reads");
    EXPECT_TRUE(notes.empty());
}

TEST(H3English, AnswersAndTheirOutcome) {
    // Eleven fragments between markers; key k is the k-th Chinese gap.
    std::string prompt;
    // For k = 2 this appends "[Shot 2] 第2段说明 ", so the shot marker separates the fragments and
    // shot numbers match keys.
    for (int k = 1; k <= 11; ++k) prompt += "[Shot " + std::to_string(k) + "] 第" + std::to_string(k) + "段说明 ";
    Recorder r;
    // Key 2 is missing and key 9 is not a string. Answers 7, 8, 10 and 11 bring in a shot marker,
    // a time, a tag and a line break with a section header, which could be mistaken for prompt
    // structure. Key 99 matches no fragment and is ignored.
    r.answer = {{"1", "First note."},
                {"3", "Sign: ???"},
                {"4", "unreadable script"},
                {"5", "UNREADABLE WORDS and Unreadable Script"},
                {"6", "？？？ ??? ？？？"},
                {"7", "He bows. [Shot 2]"},
                {"8", "Wait until 1.50s"},
                {"9", 12},
                {"10", "An English text with a <b>tag</b>"},
                {"11", "two lines\nsummary: again"},
                {"99", "never asked"}};
    std::vector<std::string> notes;
    const std::string out = english_h3_prompt(prompt, r.fn(), &notes);
    // The replacement depends on the defect: in answer 5 the first becomes "a short saying" and
    // the second "terse, aphoristic". In answer 6 three placeholders in a row shrink to one
    // phrase.
    EXPECT_EQ(out,
              "[Shot 1] First note. [Shot 2] 第2段说明 [Shot 3] Sign: a short saying [Shot 4] terse, aphoristic "
              "[Shot 5] a short saying and terse, aphoristic [Shot 6] a short saying [Shot 7] 第7段说明 [Shot 8] "
              "第8段说明 [Shot 9] 第9段说明 [Shot 10] 第10段说明 [Shot 11] 第11段说明 ");
    // Notes follow fragment order, with none for the clean answer 1. A repair note quotes just the
    // first defect, spelled as in the answer, so answer 5 reports UNREADABLE WORDS alone.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "导演说明 2 保留中文原文",
                         "导演说明 3 含翻译占位符“???”，已按代码修复",
                         "导演说明 4 含翻译占位符“unreadable script”，已按代码修复",
                         "导演说明 5 含翻译占位符“UNREADABLE WORDS”，已按代码修复",
                         "导演说明 6 含翻译占位符“？？？”，已按代码修复",
                         "导演说明 7 保留中文原文",
                         "导演说明 8 保留中文原文",
                         "导演说明 9 保留中文原文",
                         "导演说明 10 保留中文原文",
                         "导演说明 11 保留中文原文",
                     }));
    // Without a notes list the same text comes back and nothing is recorded.
    EXPECT_EQ(english_h3_prompt(prompt, r.fn()), out);
}

TEST(H3English, BadAnswersKeepChinese) {
    const std::string prompt = "summary:\n她走进雨里 <Picture 1> 回头";
    // Four answers are unusable as a whole; the last is an object whose values fail one by one,
    // the first blank and the second with a marker. Both kinds end in one note per fragment.
    for (const Json& answer : {Json(), Json("text"), Json::array({"x"}), Json::object(),
                               Json{{"1", "   "}, {"2", "<Picture 2> turns"}}}) {
        Recorder r;
        r.answer = answer;
        std::vector<std::string> notes;
        EXPECT_EQ(english_h3_prompt(prompt, r.fn(), &notes), prompt) << answer.dump();
        EXPECT_EQ(notes, (std::vector<std::string>{"导演说明 1 保留中文原文", "导演说明 2 保留中文原文"}));
    }
    // A Chinese answer is used as it stands: no language test.
    Recorder chinese;
    chinese.answer = {{"1", "她走进雨中"}, {"2", "turns back"}};
    EXPECT_EQ(english_h3_prompt(prompt, chinese.fn()), "summary:\n她走进雨中 <Picture 1> turns back");
    // Errors of the translator reach the caller.
    EXPECT_THROW(english_h3_prompt(prompt, [](const Json&) -> Json { throw std::runtime_error("down"); }),
                 std::runtime_error);
}

TEST(H3English, UnprotectedLookalikesTravelInFragments) {
    // Lower-case label, unclosed dialogue, header after a space: all ordinary text.
    const std::string prompt = "x <picture 1> 看 <d>[Chinese] 走 summary: 完";
    Recorder r;
    r.answer = {{"1", "done"}};
    EXPECT_EQ(english_h3_prompt(prompt, r.fn()), "done");
    // No marker splits this prompt, so it is one fragment, and the English words next to the
    // Chinese are sent and replaced with it.
    EXPECT_EQ(r.asked[0], (Json{{"1", prompt}}));
}

TEST(H3English, PlaceholderRepair) {
    // Each pair is an input and the first defect found in it, in its original spelling; empty
    // means none. Two question marks pass and three do not.
    const std::vector<std::pair<Json, std::string>> issues = {
        {"clean text", ""},         {nullptr, ""},           {"It was Illegible", "Illegible"},
        {"un-readable-text here", "un-readable-text"},      {"写着乱码", "乱码"},
        {"what??", ""},             {"what???", "???"},
    };
    for (const auto& [in, defect] : issues) EXPECT_EQ(translation_issue(in), defect) << in.dump();
    // A clean input keeps even its outer spaces. Repaired text loses stray punctuation at its
    // ends, and replacement phrases merge when only spaces lie between them, but not across a
    // comma or semicolon.
    const std::vector<std::pair<Json, std::string>> repairs = {
        {"  untouched, spaces kept  ", "  untouched, spaces kept  "},
        {"A sign: garbled, unreadable text; illegible", "A sign: a short saying, a short saying; a short saying"},
        {": ??? ;", "a short saying"},
        {"a short saying  a short saying garbled", "a short saying"},
        {"The scroll reads unreadable   script.", "The scroll reads a short saying."},
        {"Unreadable-Script.", "terse, aphoristic."},
    };
    for (const auto& [in, expected] : repairs) EXPECT_EQ(repair_translation(in), expected) << in.dump();
}
