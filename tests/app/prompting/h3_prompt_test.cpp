// The three-section provider-neutral H3 prompt.
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/project/visual_style.h"
#include "app/prompting/h3_prompt.h"
#include "app/prompting/h3_reference.h"

using app::Json;
using app::h3_prompt::compile_h3_clip;

namespace {
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The phrase for an empty style name. Taking it from the preset keeps the whole-prompt comparison
// valid when the preset is reworded.
const std::string DEFAULT_PHRASE = app::visual_style::preset(Json("")).h3_phrase;
}  // namespace

TEST(H3ClipPrompt, NeedsShots) {
    // A missing list, an empty one and a value that is no list must all end in the same error.
    for (const Json& clip : {Json::object(), Json{{"shots", Json::array()}}, Json{{"shots", "one"}}}) {
        // The exception is caught by hand because its message is checked too; FAIL ends the test
        // if nothing is thrown.
        try {
            compile_h3_clip(clip);
            FAIL() << clip.dump();
        } catch (const app::ValueError& e) {
            EXPECT_STREQ(e.what(), "H3 prompt requires at least one shot");
        }
    }
}

TEST(H3ClipPrompt, OneShotWholePrompt) {
    // The shot has no duration, framing or movement, and the clip has no dialogue. The movement
    // falls back to Static Shot, while the speech and subtitle rules are written all the same.
    const Json clip = {{"scene", "S1"}, {"shots", Json::array({{{"description_en", "A woman waits at the door."}}})}};
    // The style phrase and the camera directive come from the code under test, so their wording is
    // not fixed here. The rest is literal, down to the double space after "rendering medium."
    const std::string expected =
        "integrated_multimodal_description: [Shot 1] " + DEFAULT_PHRASE +
        ", A woman waits at the door. Camera movement: Static Shot; no handheld shake or unplanned reframing. " +
        app::h3_reference::clip_camera_directive(clip) + " Maintain the locked visual style throughout every shot (" +
        DEFAULT_PHRASE +
        "); no mixed media, no style drift and no change of rendering medium.  Preserve the same actor faces, "
        "wardrobe, prop appearance, screen direction and locked location topology across the shots. Each shot follows "
        "its own Camera movement line in the director-level camera plan \u2014 a locked shot or one slow, small, "
        "motivated move; do not add or merge moves. No handheld shake, orbit, whip-pan, large push/pull or extra cuts. "
        "ONLY the Chinese words between <d> and </d> are spoken; all other text is visual or performance direction and "
        "must never be read aloud. Speak each line only inside its assigned seconds at a natural conversational pace; "
        "do not rush, hurry, overlap, add extra words, or narrate over the action. Leave the remaining time for "
        "visible reactions, movement and ambience. Render synchronized simplified-Chinese subtitles for the scripted "
        "dialogue only, one short line at the bottom safe area. The subtitle must exactly match the spoken words and "
        "disappear outside its assigned speech window. Do not add titles, labels, watermarks or explanatory "
        "text.\n\noverall_soundscape: Natural room ambience and sounds caused by the visible actions; no voiceover or "
        "extra speech.\n\nnon_diegetic_music: N/A";
    EXPECT_EQ(compile_h3_clip(clip), expected);
}

TEST(H3ClipPrompt, ShotsLinesAndAnchor) {
    // Shots start at 0, 5.2 and 65.5 seconds, each start being the sum of the durations before it.
    // The dialogue is deliberately out of time order, with one line lacking a start and one
    // lacking text.
    const Json clip = {
        {"spatial_anchor", "茶馆：窗在左"},
        {"shots", Json::array({{{"duration_seconds", 5.2}, {"framing", "近景"}, {"composition", "门口"},
                                {"action", "她回头"}},
                               {{"duration_seconds", 60.3}, {"movement", "缓推"}},
                               {{"duration_seconds", 0}},
                               {{"duration_seconds", 2}}})},
        {"dialogue", Json::array({{{"line", "等等"}},
                                  {{"speaker", "她"}, {"line", "你走吧"}, {"start_second", 5.2}, {"end_second", 7}},
                                  {{"speaker", "他"}, {"line", ""}, {"start_second", 6}},
                                  {{"speaker", "她"}, {"line", "好"}, {"start_second", 1}, {"end_second", 3.5},
                                   {"delivery", "压低，重音在“好”"}}})},
    };
    const std::string p = compile_h3_clip(clip, "2D动画");
    const std::string phrase = app::visual_style::preset(Json("2D动画")).h3_phrase;
    // The first shot opens without a time or a cut; the later ones carry "At" and their start.
    EXPECT_TRUE(app::text::starts_with(p, "integrated_multimodal_description: [Shot 1] " + phrase +
                                              ", 近景. 门口. Visible action: 她回头."));
    EXPECT_TRUE(has(p, " Locked spatial topology for the entire clip: 茶馆：窗在左. Keep the stated spatial anchors"));
    // Shot 2 names no framing, so "medium shot" stands in.
    EXPECT_TRUE(has(p, "[Shot 2] At 00:05.200, the camera cuts to medium shot. . Visible action: ."));
    // The first shot states the topology in full; a later shot repeats it in a shorter sentence,
    // so each angle carries the anchor.
    EXPECT_TRUE(has(p, " Same locked spatial topology, unchanged in this angle: 茶馆：窗在左."));
    // 5.2 + 60.3 = 65.5 seconds. This compiler does not carry seconds into minutes, so it prints
    // 00:65.500, whereas compile_h3_reference writes 65.25 as 01:05.250.
    EXPECT_TRUE(has(p, "[Shot 3] At 00:65.500, the camera cuts to"));
    // A line without a start belongs to the first shot; a speaker-less line is
    // "character"; an empty delivery leaves no comma.
    EXPECT_TRUE(has(p, " From 0.00s to 0.93s, character speaks in Mandarin at a natural conversational pace: "
                       "<d>[Chinese] 等等</d>. All other characters listen silently."));
    // The Chinese delivery note turns into English direction, but the stressed word stays Chinese
    // so that it still matches the spoken line.
    EXPECT_TRUE(has(p, " From 1.00s to 3.50s, 她 speaks in Mandarin, low and controlled, not flat, put the strongest "
                       "stress on “好” at a natural conversational pace: <d>[Chinese] 好</d>."));
    const auto shot2 = p.find("[Shot 2]");
    // The line starts at 5.2, exactly where shot 2 does. A start on the boundary belongs to the
    // later shot.
    EXPECT_GT(p.find("From 5.20s to 7.00s, 她 speaks"), shot2);
    // A line with empty text is dropped, even with a speaker and a start time.
    EXPECT_FALSE(has(p, "他 speaks"));
    EXPECT_TRUE(has(p, "Maintain the locked visual style throughout every shot (" + phrase + ")"));
}

TEST(H3ClipPrompt, StyleAndSound) {
    // Of the two sounds only 雨声 reaches the soundscape; 对白 is filtered out.
    Json clip = {{"visual_style", "复古胶片"}, {"sound", Json::array({"雨声", "对白"})},
                 {"shots", Json::array({{{"duration_seconds", 3}}})}};
    const std::string film = app::visual_style::preset(Json("复古胶片")).h3_phrase;
    EXPECT_TRUE(has(compile_h3_clip(clip), "[Shot 1] " + film + ", "));
    EXPECT_TRUE(has(compile_h3_clip(clip), "overall_soundscape: 雨声\n\nnon_diegetic_music: N/A"));
    // A style passed as argument replaces the clip's own throughout, so the film phrase may not
    // survive in the closing style sentence either.
    EXPECT_FALSE(has(compile_h3_clip(clip, "2D动画"), film));
}
