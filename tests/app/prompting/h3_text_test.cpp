// Visible-text filters, camera wording and performance phrases of the H3 prompts.
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/prompting/h3_reference.h"

using app::Json;
using namespace app::h3_reference;

namespace {

// Builds line records with the "speaker" and "line" keys the filters are given as spoken dialogue.
// The speaker is the same in each record, so a case varies only in the words to be removed.
Json spoken(std::initializer_list<const char*> words) {
    Json lines = Json::array();
    for (const char* w : words) lines.push_back({{"speaker", "甲"}, {"line", w}});
    return lines;
}

// The input is Json rather than a string because the table also passes null, 0, false, 12 and
// arrays, which the filters must turn into text themselves.
struct FilterCase {
    const char* filter;
    Json input;
    Json lines;
    std::string expected;
};

// Any name other than the two visual ones goes to ambient_text, so a new row must spell its filter
// exactly.
std::string run(const FilterCase& c) {
    // Copying into std::string makes the comparisons below compare characters. Comparing the const
    // char* directly would compare addresses.
    const std::string f = c.filter;
    if (f == "visual_text") return visual_text(c.input, c.lines);
    if (f == "visual_action") return visual_action(c.input, c.lines);
    return ambient_text(c.input, c.lines);
}

}  // namespace

// The visual_text rows fix these rules: tags vanish, whitespace including U+3000 collapses to one
// space, closed quotes become 无可读文字, and an unclosed quote stays as written. A spoken line is
// matched without its end mark, so removing 你好。 leaves the 。 behind. In visual_action a speech cue
// becomes 显露神情: quoted speech goes up to its closing quote, unquoted speech after a colon up to
// the next 。, so 他说：快走，然后离开。下一步 becomes 他显露神情。下一步. Without a colon or other break after the verb,
// as in 他说他会来, the text is kept.
TEST(H3Filters, ChineseInputsAndResults) {
    const Json none = Json::array();
    const std::vector<FilterCase> cases = {
        {"visual_text", "他<Picture 1>站着 <b>说", none, "他站着 说"},
        {"visual_text", "第一行\n第二行\u3000全角空格", none, "第一行 第二行 全角空格"},
        {"visual_text", "然后说 你好。", spoken({"你好。"}), "然后说 。"},
        {"visual_text", "写着“欢迎", none, "写着“欢迎"},
        {"visual_text", "门上写着「闭店」，她念出“闭店”", none, "门上写着无可读文字，她念出无可读文字"},
        {"visual_text", "好好的一天，他说好", spoken({"好"}), "的一天，他说"},
        {"visual_text", "牌子上\"A\"和\"B", none, "牌子上无可读文字和\"B"},
        {"visual_text", nullptr, none, ""},
        {"visual_text", 0, none, ""},
        {"visual_text", false, none, ""},
        {"visual_text", 12, none, "12"},
        {"visual_text", "她低头看信 我不走了", spoken({"  我不走了！ "}), "她低头看信"},
        {"visual_action", "他说：“无论如何”，然后离开。", none, "他显露神情，然后离开。"},
        {"visual_action", "他说：快走，然后离开。下一步", none, "他显露神情。下一步"},
        {"visual_action", "他问道：“真的？”她答道：“是。”", none, "他显露神情她显露神情"},
        {"visual_action", "他开口，却没出声", none, "他显露神情，却没出声"},
        {"visual_action", "她喊道", none, "她显露神情"},
        {"visual_action", "他开口说话", none, "他显露神情"},
        {"visual_action", "他说他会来", none, "他说他会来"},
        {"visual_action", "他吼", none, "他吼"},
        {"visual_action", "他吼。", none, "他吼。"},
        {"visual_action", "“你好”他说", none, "无可读文字他说"},
        {"visual_action", "她喊道\n：\n“站住”，转身", none, "她显露神情，转身"},
        {"visual_action", "他低语。门开了", none, "他显露神情。门开了"},
        {"ambient_text", Json::array({"Crowd voices murmur", "voice of wind", "TALKING heads", "rain"}), none,
         "voice of wind；rain"},
        {"ambient_text", Json::array({"雨声", "人声嘈杂", "远处广播“请注意”", nullptr, "脚步声"}), none, "雨声；脚步声"},
        {"ambient_text", "风声", none, "风声"},
        {"ambient_text", Json::array(), none, ""},
        {"ambient_text", nullptr, none, ""},
        {"ambient_text", Json::array({"门响 砰", "<sfx>雷声"}), spoken({"砰"}), "门响；雷声"},
    };
    // The filter name and dumped input go into the message because one assertion serves the whole
    // table and would otherwise not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.filter << " " << c.input.dump();
}

// The record has a speaker but no "line". The text itself holds nothing to filter, so the
// exception can only come from the malformed record.
TEST(H3Filters, LineRecordWithoutWordsIsCallerError) {
    EXPECT_THROW(visual_text("他走了", Json::array({Json{{"speaker", "甲"}}})), app::ValueError);
}

// Risky wording wins over fixed-camera wording: 固定机位，无手持晃动 asks for a fixed camera but also names
// handheld shake, and so gets the repaired sentence. English notes match in either case, as slight
// SHAKE and STATIC SHOT show.
TEST(H3Camera, StableMovement) {
    const std::string still = " Camera movement: Static Shot; no handheld shake or unplanned reframing.";
    const std::string repaired =
        " Camera movement: Locked camera with at most a very slow, small motivated move; keep the horizon level, the "
        "screen axis stable and the background geometry fixed. No handheld shake, orbit, whip-pan, fast push/pull or "
        "unplanned reframing.";
    // An explicit request for a static shot has its own sentence, distinct from the one used when
    // the note is null, empty or only whitespace.
    const std::string locked = " Camera movement: Static Shot; locked camera position and lens, no movement.";
    // The last two rows show a note with no known move: its own words are kept inside an English
    // frame, after quoted text is replaced, so 凝视“门牌” appears as 凝视无可读文字.
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, still},
        {"", still},
        {" \n\u3000", still},
        {"固定机位，无手持晃动", repaired},
        {"快速推近", repaired},
        {"slight SHAKE", repaired},
        {"Static shot", locked},
        {"STATIC SHOT", locked},
        {"static  shot", locked},
        {"镜头不动", locked},
        {"缓推",
         " Camera movement: Slow, small dolly move forward toward the subject (push in); keep the horizon level, the "
         "screen axis and background geometry fixed, and the light direction unchanged."},
        {"向左缓移",
         " Camera movement: Slow, small lateral truck to the left; keep the horizon level, the screen axis and "
         "background geometry fixed, and the light direction unchanged."},
        {"缓缓环顾", " Camera movement: 缓缓环顾, kept slow and minimal; keep the horizon level and the background "
                      "geometry fixed."},
        {"凝视“门牌”", " Camera movement: 凝视无可读文字, kept slow and minimal; keep the horizon level and the "
                        "background geometry fixed."},
    };
    for (const auto& [note, expected] : cases) EXPECT_EQ(stable_movement(note), expected) << note.dump();
}

// A camera clause is cut together with its closing full stop, which is why the first result runs
// from a comma straight into "She turns". The final full stop is trimmed as well. A shot size that
// opens a description stays, but a change such as "to close-up" goes. Panorama is kept, so the
// beginning of a word does not count as a pan.
TEST(H3Camera, StripCameraPhrasing) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {"Medium shot to close-up: the girl stands by the window, the camera slowly pushes in. She turns.",
         "Medium shot: the girl stands by the window, She turns"},
        {"Close-up of her hands; camera pans left. The letter trembles.", "Close-up of her hands; The letter trembles"},
        {"Static shot. He waits.", "He waits"},
        {"Camera pans left; the camera pushes in.", ""},
        {"She follows him out of the room, rain on the glass.", "She rain on the glass"},
        {"Panorama of the harbour at dusk.", "Panorama of the harbour at dusk"},
        {nullptr, ""},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(strip_camera_phrasing(in), expected) << in.dump();
}

// The directive is compared as one string built from the pieces below, so their order and the
// spaces and commas at their joints are part of the expectation.
TEST(H3Camera, ClipCameraDirective) {
    const std::string head =
        "Camera plan for this clip (authoritative over any camera wording in the visual descriptions): ";
    const std::string design =
        " Director-level shot-by-shot camera design: each shot has its own Camera movement line below and follows "
        "exactly that line. A shot may be a locked Static Shot or one slow, small, motivated move; never combine two "
        "moves in one shot, and never add a move the plan does not call for.";
    // Expected only when the plan continues from the previous clip, and then between the design
    // paragraph and the closing prohibitions.
    const std::string shot1 =
        " Shot 1 holds a locked camera on the exact first frame from the previous clip for at least the first second "
        "before any move or reframing.";
    const std::string tail =
        " No handheld shake, orbit, whip-pan, zoom, unplanned reframing or background morphing. Keep the acting "
        "emotionally full: facial expression, eye movement and lip movement stay alive and expressive through the end "
        "of every shot; do not freeze the actor or flatten the face to lock the space.";
    // Axis, screen direction, lens and height used when the plan gives none. The string starts
    // with a comma because the location comes directly before it.
    const std::string defaults = ", the locked 180-degree axis and actor blocking, screen direction the locked screen "
                                 "direction, 35mm lens at eye level.";

    EXPECT_EQ(clip_camera_directive({{"scene", "S03"}}), head + "locked space scene S03" + defaults + design + tail);
    // A plan that is not an object counts as no plan, so the string 固定 leads to the same defaults
    // as a missing key. The location then depends on the scene id: S03 is written out, while 茶馆
    // becomes "this locked location".
    EXPECT_EQ(clip_camera_directive({{"scene", "茶馆"}, {"camera_plan", "固定"}}),
              head + "locked space this locked location" + defaults + design + tail);
    EXPECT_EQ(clip_camera_directive({{"scene", ""}, {"camera_plan", Json::array({1})}}),
              head + "locked space scene " + defaults + design + tail);
    // With each field filled in, none of the defaults may show. The spaces around the location
    // check that it is trimmed.
    const Json plan = {{"location", " 茶馆二楼 "}, {"axis", "axis A"}, {"screen_direction", "left to right"},
                       {"lens", "50mm"},        {"height", "low"},   {"continue_from_previous", true}};
    EXPECT_EQ(clip_camera_directive({{"scene", "S1"}, {"camera_plan", plan}}),
              head + "locked space 茶馆二楼, axis A, screen direction left to right, 50mm lens at low." + design +
                  shot1 + tail);
    // Works on a copy so that only the continuation flag differs from the plan above. Null must
    // count as not continuing.
    Json later = plan;
    later["continue_from_previous"] = nullptr;
    EXPECT_EQ(clip_camera_directive({{"camera_plan", later}}).find("Shot 1 holds"), std::string::npos);
}

// The order of the phrases is fixed and does not follow the cue: 试探 comes first in its cue but
// "guarded and testing" comes last in the result. When a cue asks for both a rising and a falling
// end, the rising one wins. A quoted word is carried into the stress phrase, and without one the
// text says "the key word". A threat replaces the opening "low and controlled" phrase, and an
// empty cue yields no opening phrase at all.
TEST(H3Performance, DeliveryCues) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, ""},
        {"", ""},
        {"压低声音，重音在“现在”，句尾下沉",
         "low and controlled, not flat, put the strongest stress on “现在”, finish with a falling, final inflection"},
        {"冷冷地，一字一顿",
         "low and controlled, not flat, clip each word sharply, measured, one beat at a time"},
        {"咬字清晰", "low and controlled, not flat, put deliberate stress on the key word"},
        {"句尾上扬又下沉", "low and controlled, not flat, finish with a rising, challenging inflection"},
        {"试探着问，语速快，吸了口气",
         "low and controlled, not flat, take one short deliberate pause, brisk but still articulated, guarded and "
         "testing"},
        {"带着讥讽，又像威胁", "sharper and pressing, with real force behind it, with a faint mocking edge"},
    };
    for (const auto& [cue, expected] : cases) EXPECT_EQ(performance_phrase(cue), expected) << cue.dump();
}
