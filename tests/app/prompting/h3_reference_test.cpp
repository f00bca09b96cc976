// The compiled H3 prompts, byte for byte: golden files over fixture boards,
// then the rules that the golden files cannot make obvious.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/text.h"
#include "app/prompting/h3_prompt.h"
#include "app/prompting/h3_anchor.h"
#include "app/prompting/h3_reference.h"

using app::Json;
using namespace app::h3_anchor;
using namespace app::h3_reference;
namespace fs = std::filesystem;

namespace {

// VNT_FIXTURES_DIR is a macro that the build has to define as the fixtures path.
const fs::path DIR = fs::path(VNT_FIXTURES_DIR) / "h3";

// Binary mode keeps line endings as stored, which a byte comparison needs. A file that can't be
// opened gives an empty string and no error, so callers have to check for that.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Prints slots as stored, counting from zero, while the labels in the prompt count from one: slot
// 0 is Picture 1.
std::string entries(const SlotEntries& list) {
    std::string out;
    for (const auto& [slot, path] : list) out += std::to_string(slot) + " " + path + "\n";
    return out;
}

// Every output the compilers give for every clip of a fixture board, in one text.
std::string render_fixture(const Json& f) {
    std::string out;
    for (const auto& clip : f["board"]["clips"]) {
        const std::string id = clip["clip_id"].get<std::string>();
        // The stages form a chain: the compiled prompt feeds the directed one, that feeds the
        // translation, and the translation gets the anchor. A change in an early stage therefore
        // shows up in several sections of the golden text.
        const ReferencePrompt ref =
            compile_h3_reference(clip, f["image_by_id"], f["voice_by_id"], f["character_prompts"], nullptr, nullptr,
                                 f["assets"], f["voice_descriptions"], f["aspect_ratio"], f["style_name"],
                                 f["resolution"]);
        out += "==== " + id + " reference\n" + ref.prompt + "\n";
        out += "==== " + id + " images\n" + entries(ref.images);
        out += "==== " + id + " audios\n" + entries(ref.audios);
        const std::string directed = direct_h3_render(ref.prompt, clip, f["voice_cards"]);
        out += "==== " + id + " directed\n" + directed + "\n";
        // A translator that answers every fragment with its key shows exactly
        // what is sent and where each answer lands.
        Json asked;
        // The request is copied out through the captured reference. If there is nothing to
        // translate the lambda never runs, asked stays null, and the fragments section prints {}.
        const std::string english = english_h3_prompt(directed, [&](const Json& request) {
            asked = request;
            Json answer = Json::object();
            // Fragment 1 becomes EN1, fragment 2 becomes EN2, and so on. Such an answer holds no
            // marker and no placeholder, so it is spliced in unaltered.
            for (const auto& item : request.items()) answer[item.key()] = "EN" + item.key();
            return answer;
        });
        out += "==== " + id + " fragments\n" + (asked.is_null() ? std::string("{}") : app::json::dump_pretty(asked)) + "\n";
        out += "==== " + id + " english\n" + english + "\n";
        // The cut at 120 bytes falls inside the anchor sentence, ahead of its first non-ASCII
        // character, so it splits no character.
        out += "==== " + id + " anchored\n" + apply_continuation_anchor(english, "<Picture 9>").substr(0, 120) + "\n";
        std::string neutral;
        // compile_h3_clip refuses a clip without shots. Recording the message as output lets such
        // a clip stay in the fixture and the remaining clips still render.
        try {
            neutral = app::h3_prompt::compile_h3_clip(clip, f["style_name"]);
        } catch (const app::ValueError& e) {
            neutral = std::string("ValueError: ") + e.what();
        }
        out += "==== " + id + " neutral\n" + neutral + "\n";
    }
    return out;
}

void check_golden(const std::string& name) {
    const Json fixture = app::json::parse(read_file(DIR / (name + ".json")));
    const std::string actual = render_fixture(fixture);
    const fs::path golden = DIR / (name + ".golden.txt");
    // getenv gives null when the variable is unset, so the pointer is tested before it becomes a
    // string. Only the exact value 1 rewrites the golden file.
    if (const char* update = std::getenv("VNT_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the file is read again below.
        std::ofstream(golden, std::ios::binary) << actual;
    }
    // Read back even after an update, so a write that failed still fails the test.
    const std::string expected = read_file(golden);
    // Catches a missing golden file, which read_file returns as empty text. ASSERT leaves only
    // this helper; the calling test carries on.
    ASSERT_FALSE(expected.empty()) << golden;
    if (actual != expected) {
        // Name the first line that differs rather than dumping whole prompts.
        const auto got = app::text::split(actual, "\n");
        const auto want = app::text::split(expected, "\n");
        // Stops at the first differing line, or at the end of the shorter text if one is a prefix
        // of the other. The "(end)" below then stands for the side that ran out.
        std::size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
        const std::string a = i < got.size() ? got[i] : "(end)", w = i < want.size() ? want[i] : "(end)";
        std::size_t at = 0;
        while (at < a.size() && at < w.size() && a[at] == w[at]) ++at;
        // Steps back up to 80 bytes to show some context; a difference at byte 200 is shown from
        // about byte 120. The bytes before the difference are equal on both sides, so one offset
        // fits both lines.
        at = at > 80 ? at - 80 : 0;
        while (at > 0 && (static_cast<unsigned char>(a[at]) & 0xC0) == 0x80) --at;  // whole characters only
        // The offset is never beyond the end of either string, so substr can't throw. The line
        // number printed counts from one.
        ADD_FAILURE() << golden << " differs at line " << i + 1 << "\n  expected: …" << w.substr(at, 240)
                      << "\n  actual:   …" << a.substr(at, 240)
                      << "\nset VNT_UPDATE_GOLDEN=1 to rewrite it after an intended change";
    }
    // The same board compiles to the same bytes every time.
    EXPECT_EQ(render_fixture(fixture), actual);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(H3Golden, BoardWithEveryKindOfShotLineAndReference) { check_golden("board_full"); }

TEST(H3Golden, CrowdedClipPastTheSlotLimits) {
    check_golden("board_slots");
    const Json f = app::json::parse(read_file(DIR / "board_slots.json"));
    const Json& clip = f["board"]["clips"][0];
    // The last three arguments are left to their defaults, since slots and voices are all that is
    // checked here.
    const ReferencePrompt ref = compile_h3_reference(clip, f["image_by_id"], f["voice_by_id"], f["character_prompts"],
                                                     nullptr, nullptr, f["assets"], f["voice_descriptions"]);
    // Nine pictures and three voices at most, lowest slots first; the text still
    // names the tenth picture and the fourth voice.
    ASSERT_EQ(ref.images.size(), 9u);
    // Slots count from zero, so slot 8 is Picture 9. The tenth picture would be slot 9, which is
    // named in the text but not attached. The size check above also makes front and back valid.
    EXPECT_EQ(ref.images.front(), (std::pair<int, std::string>{0, "img/child.png"}));
    EXPECT_EQ(ref.images.back(), (std::pair<int, std::string>{8, "img/old_man.png"}));
    EXPECT_EQ(ref.audios, (SlotEntries{{0, "v/hero.wav"}, {1, "v/heroine.wav"}, {2, "v/maid_10.wav"}}));
    EXPECT_TRUE(contains(ref.prompt, "<Subject 10> is the character 顾三, 四十岁男子，黑色披风，手持折扇, shown in <Picture 10>. "
                                "<Audio 4> is the voice-timbre reference for <Subject 10>'s spoken lines."));
    EXPECT_TRUE(contains(ref.prompt, "<Audio 4>: reference - use only the voice timbre and delivery for <Subject 10>"));
}

namespace {

// Shot 1 runs from 0 to 3.5 and shot 2 from 3.5 to 7.5. The two lines start at 3.49 and 3.5, on
// either side of the cut. Each call builds a new value, so tests may edit theirs freely.
Json simple_clip() {
    return {{"clip_id", "E01_C01"},
            {"scene", "S1"},
            {"characters", Json::array({"甲"})},
            {"shots", Json::array({{{"duration_seconds", 3.5}, {"framing", "中景"}, {"action", "甲坐下"}},
                                   {{"duration_seconds", 4.0}, {"framing", "近景"}, {"action", "甲抬头"}}})},
            {"dialogue", Json::array({{{"speaker", "甲"}, {"line", "早"}, {"start_second", 3.49}},
                                      {{"speaker", "甲"}, {"line", "晚上见吧"}, {"start_second", 3.5}, {"end_second", 0}}})}};
}

}  // namespace

TEST(H3Reference, OutputFormatAndStyle) {
    const Json clip = simple_clip();
    // Returns just the line below the summary header; the 9 is the length of that header with its
    // line break. A null last argument selects the shared clip.
    auto summary = [&](const Json& ratio, const Json& style, const Json& resolution, Json c = nullptr) {
        const std::string p = compile_h3_reference(c.is_null() ? clip : c, Json::object(), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, ratio, style, resolution)
                                  .prompt;
        const auto at = p.find("summary:\n");
        return p.substr(at + 9, p.find('\n', at + 9) - at - 9);
    };
    const std::string tail = " from the ordered shots and attached identity and location references. Dialogue is "
                             "audible only through synchronized voices and lips. Burn synchronized simplified-Chinese "
                             "subtitles for scripted dialogue.";
    // The resolution is trimmed and lower-cased before use, so " 1080P " reads 1080p.
    EXPECT_EQ(summary("16:9", "", " 1080P "), "[reference generation] Output format: horizontal 16:9, 1080p target "
                                              "quality. Generate a clean horizontal 16:9 live-action zezed clip" + tail);
    // An empty, null or other ratio such as 1:1 falls back to vertical 9:16, and an empty
    // resolution to 720p.
    for (const Json& ratio : {Json("9:16"), Json(""), Json(), Json("1:1")})
        EXPECT_TRUE(app::text::starts_with(summary(ratio, "", ""), "[reference generation] Output format: vertical "
                                                                   "9:16, 720p target quality."));
    Json styled = clip;
    styled["visual_style"] = "2D动画";
    EXPECT_TRUE(contains(summary("9:16", "", "", styled), "Generate a clean vertical 9:16 "));
    // Shows that the clip's own style reaches the summary, which the two comparisons below rely
    // on.
    EXPECT_NE(summary("9:16", "", "", styled), summary("9:16", "", "", clip));
    // The argument wins over the clip's own style.
    EXPECT_EQ(summary("9:16", "2D动画", "", clip), summary("9:16", "", "", styled));
    EXPECT_NE(summary("9:16", "复古胶片", "", styled), summary("9:16", "", "", styled));
}

TEST(H3Reference, ShotTimelineAndLineWindows) {
    const std::string p = compile_h3_reference(simple_clip(), Json::object()).prompt;
    const auto shot2 = p.find("[Shot 2] At 00:03.500, the camera cuts to 近景, 甲抬头.");
    ASSERT_NE(shot2, std::string::npos);
    // 3.49 is spoken in shot 1, 3.5 in shot 2; an end of 0 is estimated.
    const auto early = p.find(" From 3.49s to 4.29s, only 甲 (S1) speaks, with synchronized lip movement and natural "
                              "Mandarin pacing: <d>[Chinese] 早</d>. All other characters listen silently.");
    // Estimated length depends on the text: four characters get 1.55 seconds here, while the
    // single character above gets 0.80.
    const auto late = p.find(" From 3.50s to 5.05s, only 甲 (S1) speaks");
    // Also proves that the early line was found, because npos is larger than any real position.
    EXPECT_LT(early, shot2);
    EXPECT_GT(late, shot2);
    // Needed next to the check above, which a missing line would pass, npos being the largest
    // value.
    EXPECT_NE(late, std::string::npos);

    Json longer = simple_clip();
    // 65.25 seconds carry over into minutes: 1 × 60 + 5.25 gives 01:05.250.
    longer["shots"][0]["duration_seconds"] = 65.25;
    EXPECT_TRUE(contains(compile_h3_reference(longer, Json::object()).prompt, "[Shot 2] At 01:05.250, the camera cuts to"));
    // Lines past the last shot are in no shot, but the speech rule stays.
    Json late_lines = simple_clip();
    // The shots end at 3.5 + 4.0 = 7.5. A shot excludes its own end, so a line starting exactly
    // there falls in none.
    for (auto& l : late_lines["dialogue"]) l["start_second"] = 7.5;
    const std::string q = compile_h3_reference(late_lines, Json::object()).prompt;
    EXPECT_FALSE(contains(q, "<d>[Chinese]"));
    EXPECT_TRUE(contains(q, "ONLY the Chinese words between <d> and </d> are spoken."));
}

TEST(H3Reference, SubjectDefinitionsAndRetention) {
    // The clip has no shots at all. Unlike compile_h3_clip, this compiler accepts that and writes
    // one sentence for a single continuous shot.
    const Json clip = {{"characters", Json::array({"甲", "乙", "丙"})},
                       {"dialogue", Json::array({{{"speaker", "丙"}, {"line", "好"}}})}};
    std::string chinese;
    // 300 characters go well past the limit of 240 applied to character descriptions.
    for (int i = 0; i < 300; ++i) chinese += "长";
    const Json prompts = {{"甲", chinese}, {"乙", "短描述"}};
    const Json voices = {{"丙", "c.wav"}};
    // 乙 has a voice description but no recording; 丙 has both, and then the recording wins.
    const Json descriptions = {{"乙", "明亮的嗓音" + chinese}, {"丙", "不会用到"}};
    // Subjects are numbered by code point, not by the clip's order: 丙 is U+4E19, 乙 U+4E59 and 甲
    // U+7532, which gives 1, 2 and 3.
    const std::string p = compile_h3_reference(clip, {{"甲", "a.png"}, {"乙", "b.png"}, {"丙", "c.png"}}, voices, prompts,
                                               nullptr, nullptr, nullptr, descriptions)
                              .prompt;
    const std::string cut = app::text::left(chinese, 240);
    EXPECT_TRUE(contains(p, "<Subject 1> is the character 丙, shown in <Picture 1>. <Audio 1> is the voice-timbre reference "
                       "for <Subject 1>'s spoken lines.\n"));
    // Without a recording the voice is described in words, and that description is kept whole,
    // although it is longer than the limit for character descriptions.
    EXPECT_TRUE(contains(p, "<Subject 2> is the character 乙, 短描述, shown in <Picture 2>. Voice of <Subject 2>: 明亮的嗓音" +
                           chinese + " (use this exact voice description for all its lines).\n"));
    EXPECT_TRUE(contains(p, "<Subject 3> is the character 甲, " + cut + ", shown in <Picture 3>.\n"));
    // The retention line uses the same shortened description as the subject definition, so both
    // name the same features.
    EXPECT_TRUE(contains(p, "<Subject 3> (appears throughout): fully_preserved - keep the same face, hairstyle, wardrobe and "
                       "physical identity from <Picture 3>, keep " + cut + " unchanged; only pose, movement and "
                       "expression change."));
    EXPECT_FALSE(contains(p, "不会用到"));

    // No pictured character: raw names with speaker ids, background sentence only.
    const std::string bare = compile_h3_reference(clip, Json::object()).prompt;
    EXPECT_TRUE(app::text::starts_with(bare, "subject_definitions:\nNo character reference subjects; use natural actors "
                                             "matching the described actions.\n\nsummary:"));
    EXPECT_TRUE(contains(bare, "retention_analysis:\nDo not reuse the incidental background of a character portrait."));
    EXPECT_TRUE(contains(bare, "A single continuous realistic live-action shot matching the described action.\nKeep each"));
}

TEST(H3Reference, DescriptionEnReplacesChineseDirection) {
    Json clip = simple_clip();
    // These directions are Chinese free text. They are written out only while the shots have no
    // description_en.
    clip["continuity_in"] = "甲站着";
    clip["continuity_out"] = "甲离开";
    clip["transition_in"] = {{"bridge", "门响"}};
    clip["shots"][1]["transition"] = "脚步声";
    clip["shots"][1]["prop_states"] = Json::array({{{"prop", "信"}, {"visible", false}}});
    const std::string chinese = compile_h3_reference(clip, {{"甲", "a.png"}}).prompt;
    // 甲 has a picture, so its name becomes Subject 1 inside free text too. The transition gives no
    // type, which leaves the brackets empty.
    EXPECT_TRUE(contains(chinese, " Opening visual state: <Subject 1>站着. Entry transition (): 门响."));
    EXPECT_TRUE(contains(chinese, " Visual cue for this cut: 脚步声."));
    EXPECT_TRUE(contains(chinese, " Final visual state: <Subject 1>离开."));
    // The description mentions a pan on purpose: camera wording is cut out of it, so that the
    // planned movement, here the Static Shot default, is the only camera instruction.
    for (auto& shot : clip["shots"]) shot["description_en"] = "甲 walks in, the camera pans left.";
    const std::string english = compile_h3_reference(clip, {{"甲", "a.png"}}).prompt;
    EXPECT_TRUE(contains(english, "[Shot 1] <Subject 1> walks in. Camera movement: Static Shot;"));
    for (const char* gone : {"Opening visual state", "Entry transition", "Visual cue", "Final visual state",
                             "Physical prop continuity"})
        EXPECT_FALSE(contains(english, gone)) << gone;
    // Spoken lines stay Chinese whatever language the direction is in.
    EXPECT_TRUE(contains(english, "<d>[Chinese] 晚上见吧</d>"));
}

TEST(H3Reference, UnreadableTimingsNameTheClip) {
    Json clip = simple_clip();
    clip["dialogue"][1]["end_second"] = "?";
    // The inner catch checks the message and throws again, so the outer macro still sees the
    // exception and confirms its type.
    EXPECT_THROW(
        {
            try {
                compile_h3_reference(clip, Json::object());
            } catch (const app::ValueError& e) {
                // The message gives the clip id, the line and the value as written, enough to find
                // the entry on the board.
                EXPECT_TRUE(contains(e.what(), "片段 E01_C01 的台词“晚上见吧”的结束时间是“?”"));
                throw;
            }
        },
        app::ValueError);
    // Starts from a new clip; otherwise the bad end time set above would throw first and hide the
    // duration case.
    clip = simple_clip();
    clip["shots"][1]["duration_seconds"] = "约四秒";
    EXPECT_THROW(compile_h3_reference(clip, Json::object()), app::ValueError);
    // An empty timing takes the default instead.
    clip = simple_clip();
    // Treated like the end of 0 in the fixture: the estimate gives 3.50 + 1.55 = 5.05.
    clip["dialogue"][1]["end_second"] = "";
    EXPECT_TRUE(contains(compile_h3_reference(clip, Json::object()).prompt, "From 3.50s to 5.05s"));
    // With a blank duration shot 2 no longer covers 3.5 seconds, so the line that starts there
    // disappears although its own timing is valid.
    clip["shots"][1]["duration_seconds"] = " ";
    EXPECT_FALSE(contains(compile_h3_reference(clip, Json::object()).prompt, "From 3.50s"));
}

TEST(H3DirectedRender, EditParagraphAndVoiceDirection) {
    // One compiled prompt serves both renders below. The picture and the recording for 甲 put the
    // voice-reference sentence into it, which the render may then reword.
    const std::string compiled = compile_h3_reference(simple_clip(), {{"甲", "a.png"}}, {{"甲", "a.wav"}}).prompt;
    // Starts with the section header, so a match proves that the edit paragraph comes directly
    // below it.
    const std::string edit_head = "\ndetailed_description:\nFollow the planned shot count exactly";

    Json silent = simple_clip();
    silent["dialogue"] = Json::array();
    silent["transition_in"] = {{"type", "dissolve"}};
    // A clip without dialogue gets the edit paragraph alone; the voice-reference sentence keeps
    // its compiled wording.
    const std::string quiet = direct_h3_render(compiled, silent);
    EXPECT_TRUE(contains(quiet, edit_head));
    EXPECT_TRUE(contains(quiet, "use only the voice timbre and delivery for"));
    EXPECT_FALSE(contains(quiet, "Perform dialogue as a response"));
    EXPECT_FALSE(contains(quiet, "Recurring voice direction"));

    Json talking = simple_clip();
    talking["transition_in"] = {{"type", "match"}};
    // "@店主" and "店主 " must resolve to the same voice card, so the mark and the space are removed
    // before the lookup. 伙计 has an empty card and 路人 has none, so neither adds a voice direction.
    talking["dialogue"] = Json::array({{{"speaker", "@店主"}, {"line", "慢走"}},
                                       {{"speaker", "店主 "}, {"line", "再来"}},
                                       {{"speaker", "伙计"}, {"line", "好嘞"}},
                                       {{"speaker", "路人"}, {"line", "嗯"}}});
    const Json cards = {{"店主", "沙哑男声，常说“慢走”，口头禅慢走"}, {"伙计", ""}};
    const std::string directed = direct_h3_render(compiled, talking, cards);
    // A match transition puts the instruction to continue the movement ahead of the edit rules.
    EXPECT_TRUE(contains(directed, "\ndetailed_description:\nContinue the last physical action from the same phase"));
    // With dialogue present, the recording is cited for identity and timbre and no longer for
    // delivery.
    EXPECT_TRUE(contains(directed, "use only the voice identity and timbre for"));
    EXPECT_FALSE(contains(directed, "use only the voice timbre and delivery for"));
    // Card text is altered before use: the quoted phrase becomes 无可读文字, and the words after 口头禅
    // are dropped. The paragraph has to sit directly before the retention section.
    EXPECT_TRUE(contains(directed, "\nRecurring voice direction, audible only through the scripted lines: 店主: "
                              "沙哑男声，常说无可读文字，口头禅\n\nretention_analysis:"));
    EXPECT_TRUE(contains(directed, "never more than four).\n"));
    // Without cards no voice line; applying twice repeats the insertions.
    EXPECT_FALSE(contains(direct_h3_render(compiled, talking), "Recurring voice direction"));
    // Unlike apply_continuation_anchor, this step does not detect its own output. Callers must run
    // it once, on a newly compiled prompt.
    const std::string twice = direct_h3_render(directed, talking, cards);
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // The search resumes one byte after each hit and ends when find returns npos.
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(twice, "Follow the planned shot count exactly"), 2u);
    EXPECT_EQ(count(twice, "Recurring voice direction"), 2u);
}
