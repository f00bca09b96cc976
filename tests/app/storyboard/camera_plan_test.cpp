/*
 * Checks how free-form Chinese and English camera notes become a fixed set of move names, and how
 * those names are written back into a storyboard. The first tests cover the text side: classifying
 * a note, reading a direction stated in the shot's own text, and choosing between the two. The
 * later ones work on JSON arrays of clips: one pass normalizes movements and rebuilds each clip's
 * plan, another promotes a single shot when nothing moves, and a last check reports boards that
 * stay static or lack shots. The first two edit their argument in place, so tests keep a copy
 * wherever they must prove that nothing changed.
 */
#include <gtest/gtest.h>

#include "app/base/regex.h"
#include "app/storyboard/camera_plan.h"

namespace cam = app::camera_plan;
using app::Json;
using Kinds = std::set<std::string>;

namespace {

// kind is the single answer and distinct is the set of moves found. They can disagree because
// Static is left out of the set: 手持跟拍，缓慢推近 has kind Static but the set Tracking and Push In.
struct NoteCase {
    Json note;
    std::string kind;
    Kinds distinct;
};

// Null, empty and blank notes all count as Static with an empty set. In the set, a directed move
// hides its generic form, so "Truck left slowly" yields Truck Left without Truck; that hiding does
// not cross families, so "pan right" keeps Pan beside Truck Right. Case and repeated spaces do not
// matter, as "PUSH   IN slowly" shows.
TEST(CameraVocabulary, NotesClassifyByFirstEntryAndDistinctSetsSuppressGenerics) {
    const std::vector<NoteCase> cases = {
        {Json(), "Static", {}},
        {"", "Static", {}},
        {"   ", "Static", {}},
        {"手持跟拍，缓慢推近", "Static", {"Tracking", "Push In"}},
        {"人物甩手", "Static", {}},
        {"跟随主角推近", "Tracking", {"Tracking", "Push In"}},
        {"缓慢下摇", "Tilt Down", {"Tilt Down"}},
        {"推近后横移", "Push In", {"Push In", "Truck"}},
        {"Truck left slowly", "Truck Left", {"Truck Left"}},
        {"camera tilts up", "Pan", {"Pan"}},
        {"slow expanding reveal", "Pan", {"Pan"}},
        {"镜头缓慢上升", "Tilt Up", {"Tilt Up"}},
        {"固定机位，镜头完全不动", "Static", {}},
        {"a SHAKE of the frame", "Static", {}},
        {"PUSH   IN slowly", "Push In", {"Push In"}},
        {"pan right", "Truck Right", {"Truck Right", "Pan"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cam::camera_move_type(c.note), c.kind) << c.note.dump();
        EXPECT_EQ(cam::distinct_camera_moves(c.note), c.distinct) << c.note.dump();
    }
}

// The generated texts are stored in the movement field and classified again on later passes, so a
// wording that read back as another kind would make the plan drift. Any change to the vocabulary
// or to the texts has to keep this round trip.
TEST(CameraVocabulary, WrittenMovementTextsClassifyBackToTheirOwnKind) {
    for (const auto& kind : {cam::STATIC, cam::PUSH_IN, cam::PULL_OUT, cam::TRUCK_LEFT, cam::TRUCK_RIGHT, cam::TILT_UP,
                             cam::TILT_DOWN, cam::PAN, cam::TRUCK, cam::TRACKING}) {
        const std::string text = cam::movement_text(kind);
        EXPECT_EQ(cam::camera_move_type(text), kind);
        EXPECT_EQ(cam::distinct_camera_moves(text), kind == cam::STATIC ? Kinds{} : Kinds{kind});
        // Generated wording must not match the patterns for unstable or excessive camera work
        // either.
        EXPECT_FALSE(cam::_CAMERA_UNSTABLE().test(text)) << text;
        EXPECT_FALSE(cam::_CAMERA_EXCESS().test(text)) << text;
    }
    EXPECT_EQ(cam::movement_text(cam::PUSH_IN), "缓慢小幅Push In，全程匀速");
}

// The direction must follow its subject with no comma between them: 镜头，下摇 gives nothing. Two
// different directions cancel out, as with 镜头推近 beside "camera pulls out", while the same
// direction in two fields is accepted. The transition and action fields are read as one run of
// text, so 镜头 in one and 缓缓下摇 in the other combine. The movement field is not a source, and a shot
// that is not an object has no intent.
TEST(CameraVocabulary, ExplicitIntentNeedsOneSubjectDirectionWithoutClauseBreak) {
    const std::vector<std::pair<Json, Json>> cases = {
        {{{"action", "镜头缓缓下摇，扫过桌面"}}, "Tilt Down"},
        {{{"action", "镜头缓缓下摇，扫过桌面"}, {"description_en", "The camera slowly tilts down to the letter"}},
         "Tilt Down"},
        {{{"action", "镜头推近"}, {"description_en", "camera pulls out"}}, nullptr},
        {{{"action", "镜头，下摇"}}, nullptr},
        {{{"transition", "镜头"}, {"action", "缓缓下摇"}}, "Tilt Down"},
        {{{"description_en", "镜头camera tilts down"}}, nullptr},
        {{{"description_en", "Camera tilting down"}}, "Tilt Down"},
        {{{"description_en", "the lens, tilting down"}}, nullptr},
        {{{"video_prompt", "机位向右移"}}, "Truck Right"},
        {{{"movement", "镜头推近"}}, nullptr},
        {"镜头推近", nullptr},
    };
    for (const auto& [shot, expected] : cases) {
        const auto intent = cam::explicit_camera_intent(shot);
        // A null expectation stands for no intent. Below, "-" is not a move name, so a missing
        // intent fails the comparison instead of throwing.
        if (expected.is_null())
            EXPECT_FALSE(intent.has_value()) << shot.dump();
        else
            EXPECT_EQ(intent.value_or("-"), expected.get<std::string>()) << shot.dump();
    }
}

// The result pairs the final kind with the kind it replaced, which is empty when nothing changed.
// Pan and Static give way to a stated direction, but Push In stays even though the action says 下摇.
TEST(CameraVocabulary, OnlyGenericKindsYieldToAnExplicitDirection) {
    using Result = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(cam::align_camera_with_action("Push In", {{"action", "镜头缓缓下摇"}}), Result("Push In", std::nullopt));
    EXPECT_EQ(cam::align_camera_with_action("Pan", {{"action", "镜头缓缓下摇"}}), Result("Tilt Down", "Pan"));
    EXPECT_EQ(cam::align_camera_with_action("Static", {{"video_prompt", "camera pushes in on her face"}}),
              Result("Push In", "Static"));
    EXPECT_EQ(cam::align_camera_with_action("Truck", Json::object()), Result("Truck", std::nullopt));
    // Agreement between the movement and the action is not a replacement, so no repair would be
    // recorded.
    EXPECT_EQ(cam::align_camera_with_action("Tilt Down", {{"action", "镜头缓缓下摇"}}), Result("Tilt Down", std::nullopt));
}

Json camera_shot(const std::string& scene, const std::string& movement, const std::string& action = "") {
    return {{"scene_id", scene}, {"movement", movement}, {"action", action}};
}

TEST(ClipCameraPlan, PlanKeysDefaultsContinuationAndRepairs) {
    // The string and the number 7 stand in places where objects belong; they must survive
    // untouched and not stop the pass from handling their neighbours.
    Json clips = Json::array({
        "not a clip",
        {{"camera_plan", {{"lens", "  "}, {"axis", "low axis"}, {"motion_budget", "x"}, {"extra", 1}}},
         {"shots", Json::array({camera_shot("S2", "缓慢摇镜", "镜头缓缓下摇"), 7, camera_shot("S2", "推近", "镜头下摇")})}},
        {{"camera_plan", "not a map"}, {"shots", Json::array({camera_shot("", "手持环绕")})}},
    });
    const Json places = {{"S2", "客厅"}};
    EXPECT_TRUE(cam::normalize_camera_plan(clips, places).empty());
    EXPECT_EQ(clips[0], "not a clip");

    const Json& plan = clips[1]["camera_plan"];
    // The blank lens falls back to its default while the written axis is kept. motion_budget is
    // overwritten even though it held "x", and the extra key is dropped. location is the scene id,
    // not the place name 客厅. shot_moves has two entries for three array items because 7 is
    // skipped. The clip continues from the previous one by position, although the item before it
    // is no clip.
    const Json expected_plan = {
        {"location", "S2"},
        {"axis", "low axis"},
        {"screen_direction", "the previously locked screen direction"},
        {"lens", "35mm"},
        {"height", "eye level"},
        {"motion_budget", "per_shot"},
        {"shot_moves", {"Tilt Down", "Push In"}},
        {"end_state", "held"},
        {"continue_from_previous", true},
        {"camera_direction_repairs",
         Json::array({{{"shot", 1},
                       {"from", "Pan"},
                       {"to", "Tilt Down"},
                       {"reason", "direction explicitly stated in shot text conflicts with vague movement"}}})},
    };
    EXPECT_EQ(plan, expected_plan);
    EXPECT_EQ(clips[1]["shots"][0]["movement"], "缓慢小幅Tilt Down，全程匀速");
    EXPECT_EQ(clips[1]["shots"][1], 7);
    // 推近 is already a specific move, so 镜头下摇 in the action does not override it; the text is still
    // rewritten to the standard wording.
    EXPECT_EQ(clips[1]["shots"][2]["movement"], "缓慢小幅Push In，全程匀速");

    const Json& third = clips[2]["camera_plan"];
    // A clip whose shots name no scene gets a location from its zero-based array index, so
    // clips[2] becomes clip-2.
    EXPECT_EQ(third["location"], "clip-2");
    EXPECT_EQ(third["axis"], "locked 180-degree axis with fixed actor blocking");
    EXPECT_EQ(third["shot_moves"], Json({"Static"}));
    EXPECT_EQ(clips[2]["shots"][0]["movement"], "固定机位，镜头完全不动");

    // A second pass keeps every kind and drops the repair rows.
    cam::normalize_camera_plan(clips, places);
    EXPECT_EQ(clips[1]["camera_plan"]["shot_moves"], Json({"Tilt Down", "Push In"}));
    // The first pass left Tilt Down in the movement text, so alignment finds nothing to replace,
    // and the list is rebuilt rather than appended to.
    EXPECT_TRUE(clips[1]["camera_plan"]["camera_direction_repairs"].empty());
}

TEST(ClipCameraPlan, FirstClipNeverContinuesAndEmptyBoardsStayUnchanged) {
    Json clips = Json::array({{{"shots", Json::array({camera_shot("S1", "")})}}});
    cam::normalize_camera_plan(clips, Json::object());
    EXPECT_EQ(clips[0]["camera_plan"]["continue_from_previous"], false);

    // Without a usable shot, no camera_plan is added at all, whether shots holds only non-objects
    // or is itself a string.
    for (Json board : {Json::array(), Json::array({{{"shots", Json::array({1, "x"})}}, {{"shots", "x"}}})}) {
        const Json before = board;
        EXPECT_TRUE(cam::normalize_camera_plan(board, Json::object()).empty());
        EXPECT_EQ(board, before);
    }
}

// All three scene ids map to 客厅, so the first non-blank anchor serves that whole place from its
// clip onward. The Chinese and English anchors are tracked separately: the first comes from clip
// 1, the second from clip 2.
TEST(ClipCameraPlan, PlacesShareTheFirstAnchorWrittenForThem) {
    Json clips = Json::array({
        {{"spatial_anchor", "   "}, {"shots", Json::array({camera_shot("S1", "")})}},
        {{"spatial_anchor", "  客厅全景  "}, {"shots", Json::array({camera_shot("S2", "")})}},
        {{"spatial_anchor", "另一个描述"}, {"spatial_anchor_en", "living room"}, {"shots", Json::array({camera_shot("S3", "")})}},
        {{"shots", Json::array({camera_shot("S3", "")})}},
        {{"spatial_anchor", "走廊"}, {"shots", Json::array({camera_shot("", "")})}},
    });
    const Json places = {{"S1", "客厅"}, {"S2", "客厅"}, {"S3", "客厅"}};
    cam::normalize_camera_plan(clips, places);
    // Sharing runs forward only: this clip comes before any anchor was written and is not filled
    // in afterwards.
    EXPECT_EQ(clips[0]["spatial_anchor"], "   ");
    EXPECT_EQ(clips[1]["spatial_anchor"], "  客厅全景  ");
    // The clip's own description is replaced by the shared anchor, which is trimmed here although
    // its source clip keeps its spaces.
    EXPECT_EQ(clips[2]["spatial_anchor"], "客厅全景");
    EXPECT_EQ(clips[2]["spatial_anchor_en"], "living room");
    EXPECT_EQ(clips[3]["spatial_anchor"], "客厅全景");
    EXPECT_EQ(clips[3]["spatial_anchor_en"], "living room");
    EXPECT_EQ(clips[4]["spatial_anchor"], "走廊");  // place clip-4 is its own
    EXPECT_EQ(clips[4]["camera_plan"]["location"], "clip-4");
}

// Both clips are fully static and their plans agree with their shots. The second clip has the
// louder delivery, and its last shot has the more forceful action.
Json dynamic_board() {
    return Json::array({
        {{"clip_id", "E01_C01"},
         {"camera_plan", {{"shot_moves", {"Static", "Static"}}, {"camera_direction_repairs", Json::array()}}},
         {"dialogue", Json::array({{{"delivery", "低声说"}}})},
         {"shots", Json::array({{{"movement", "固定机位"}, {"action", "他看着她"}},
                                {{"movement", ""}, {"action", "她转身"}}})}},
        {{"clip_id", "E01_C02"},
         {"camera_plan", {{"shot_moves", {"Static", "Static"}}, {"camera_direction_repairs", Json::array()}}},
         {"dialogue", Json::array({{{"delivery", "大声喊"}}, {{"delivery", "平静"}}})},
         {"shots", Json::array({{{"movement", "手持"}, {"action", "她缓缓跪下"}},
                                {{"movement", "固定机位"}, {"action", "他抢过文件"}}})}},
    });
}

TEST(DynamicCamera, PromotesTheStrongestShotOfAnAllStaticBoard) {
    Json clips = dynamic_board();
    EXPECT_EQ(cam::ensure_dynamic_camera(clips), "E01_C02镜头2");
    EXPECT_EQ(clips[1]["shots"][1]["movement"], "缓慢小幅Push In，全程匀速");
    // The plan entry at the shot's index changes together with the movement text, so the two stay
    // in step.
    EXPECT_EQ(clips[1]["camera_plan"]["shot_moves"], Json({"Static", "Push In"}));
    EXPECT_EQ(clips[1]["camera_plan"]["camera_direction_repairs"],
              Json::array({{{"shot", 2},
                            {"from", "Static"},
                            {"to", "Push In"},
                            {"reason", "episode was entirely Static; promoted one motivated shot"}}}));
    // Promoted once: the board now moves.
    const Json after = clips;
    EXPECT_EQ(cam::ensure_dynamic_camera(clips), "");
    EXPECT_EQ(clips, after);
    EXPECT_TRUE(cam::static_camera_issues({{"clips", clips}}).empty());

    Json quiet = dynamic_board();
    // Without the delivery cues and the 抢过 action, the second clip loses its lead and the choice
    // moves to the first shot of the board.
    for (auto& clip : quiet) clip.erase("dialogue");
    quiet[1]["shots"][1]["action"] = "他看文件";
    EXPECT_EQ(cam::ensure_dynamic_camera(quiet), "E01_C01镜头1");
}

// Downward cues win over upward ones: 走上楼又退下 contains both and becomes Tilt Down. An action with
// neither, or an empty one, falls back to Push In.
TEST(DynamicCamera, PromotedKindFollowsTheAction) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"她缓缓跪下", "Tilt Down"}, {"他站起身", "Tilt Up"},  {"他抬头看向楼上", "Tilt Up"},
        {"走上楼又退下", "Tilt Down"}, {"放下杯子", "Tilt Down"}, {"推门而入", "Push In"},
        {"", "Push In"},
    };
    for (const auto& [action, kind] : cases) {
        Json clips = Json::array({{{"shots", Json::array({{{"action", action}}})}}});
        // Without a clip_id the label uses the one-based position, unlike the zero-based location
        // names in the plan.
        EXPECT_EQ(cam::ensure_dynamic_camera(clips), "clip-1镜头1");
        EXPECT_EQ(clips[0]["shots"][0]["movement"], cam::movement_text(kind)) << action;
        EXPECT_FALSE(clips[0].contains("camera_plan"));
    }
}

// shot_moves has no entry at the promoted index, so it is not extended; the repair row is still
// added.
TEST(DynamicCamera, ShortPlansTakeOnlyTheRowAndMovingBoardsStay) {
    Json clips = Json::array({{{"camera_plan", {{"shot_moves", Json::array()}}},
                               {"shots", Json::array({{{"action", "看"}}})}}});
    cam::ensure_dynamic_camera(clips);
    EXPECT_TRUE(clips[0]["camera_plan"]["shot_moves"].empty());
    EXPECT_EQ(clips[0]["camera_plan"]["camera_direction_repairs"].size(), 1u);

    Json moving = Json::array({{{"shots", Json::array({{{"movement", "固定"}}, {{"movement", "缓推"}}})}}});
    const Json before = moving;
    EXPECT_EQ(cam::ensure_dynamic_camera(moving), "");
    EXPECT_EQ(moving, before);
    Json none = Json::array({{{"shots", Json::array()}}, 5});
    EXPECT_EQ(cam::ensure_dynamic_camera(none), "");

    // Equal shots are decided by order, and the earliest clip wins.
    Json twins = Json::array({{{"shots", Json::array({{{"action", "看"}}})}}, {{"shots", Json::array({{{"action", "看"}}})}}});
    EXPECT_EQ(cam::ensure_dynamic_camera(twins), "clip-1镜头1");
}

// The checks go from the outside in: the board must be an object, then have clips, then have
// shots, and only then is movement judged. A value of the wrong type reads like a missing one.
// Blank movements count as Static, so two of them trigger the all-static message.
TEST(StaticCameraCheck, ReportsMissingStructureOrAnAllStaticBoard) {
    const std::string all_static =
        "本集所有镜头均为 Static，至少需要一个有动机的缓慢推/拉/摇/跟镜；编译器已尝试自动提升一个镜头，仍失败说明分镜结构无效";
    const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
        {Json::array(), {"分镜不是对象，无法校验运镜"}},
        {{{"clips", Json::array()}}, {"分镜缺少片段，无法校验运镜"}},
        {{{"clips", "x"}}, {"分镜缺少片段，无法校验运镜"}},
        {{{"clips", Json::array({{{"shots", Json::array()}}})}}, {"分镜缺少镜头，无法校验运镜"}},
        {{{"clips", Json::array({{{"shots", "abc"}}})}}, {"分镜缺少镜头，无法校验运镜"}},
        {{{"clips", Json::array({{{"shots", Json::array({{{"movement", ""}}, {{"movement", "  "}}})}}})}}, {all_static}},
        {{{"clips", Json::array({{{"shots", Json::array({{{"movement", "跟拍"}}})}}})}}, {}},
    };
    for (const auto& [board, expected] : cases) EXPECT_EQ(cam::static_camera_issues(board), expected) << board.dump();
}

}  // namespace
