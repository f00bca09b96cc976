/*
 * Exercises the step that turns a model's storyboard answer into a finished board, checked against
 * the locked script. Script lines get running ids, and shots cite them in spoken; misplaced or
 * swapped citations are repaired first, then compile_shot_plan expands them into clip dialogue,
 * numbers the shots, derives transitions and fills the camera plan. Repairs and compilation edit
 * the board in place, whereas stamping returns a copy. Remaining problems come back as a list of
 * messages in the order they were found, while a structural fault ends the run with one message
 * and an unchanged board.
 */
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/storyboard/storyboard_checks.h"

namespace sc = app::storyboard_checks;
using app::Json;
using Strings = std::vector<std::string>;

namespace {

// D0001 甲 and D0002 乙 in S1 (客厅), D0003 丙 in S2 (客厅), D0004 丁 in S3 (走廊).
Json compile_script() {
    // The ids are not stored here: they come from counting dialogue lines across scenes in order,
    // so adding a line shifts the ids after it. S1 and S2 share a place on purpose, which lets
    // tests tell a change of scene from a change of place. The lines in S2 and S3 have no
    // delivery.
    return {{"scenes", Json::array({
                           {{"scene_id", "S1"},
                            {"place", "客厅"},
                            {"characters", {"甲", "乙"}},
                            {"dialogue", Json::array({{{"speaker", "甲"}, {"line", "你回来了"}, {"delivery", "轻声"}},
                                                      {{"speaker", "乙"}, {"line", "我不走了"}, {"delivery", "坚定"}}})}},
                           {{"scene_id", "S2"},
                            {"place", "客厅"},
                            {"characters", {"丙"}},
                            {"dialogue", Json::array({{{"speaker", "丙"}, {"line", "门开着"}}})}},
                           {{"scene_id", "S3"},
                            {"place", "走廊"},
                            {"characters", {"丁"}},
                            {"dialogue", Json::array({{{"speaker", "丁"}, {"line", "谁在外面"}}})}},
                       })}};
}

// Leaves out transition and movement, so a test that needs a clean result past the first shot has
// to set a transition itself.
Json compile_shot(const std::string& scene, Json spoken = Json::array(), Json characters = Json::array()) {
    return {{"scene_id", scene}, {"characters", characters}, {"action", "看"}, {"spoken", spoken}};
}

// A spoken entry is either a bare id or an object carrying one; this flattens both forms, and a
// shot without spoken gives an empty array.
Json ids(const Json& shot) {
    Json out = Json::array();
    for (const auto& entry : shot.value("spoken", Json::array()))
        out.push_back(entry.is_object() ? entry["id"] : entry);
    return out;
}

TEST(BoardRecord, IdsVersionsAndStamping) {
    // Numbers are padded to at least two digits and longer ones are kept whole, so episode 120
    // gives E120.
    EXPECT_EQ(sc::clip_id(120, 3), "E120_C03");
    EXPECT_EQ(sc::clip_id(3, 7), "E03_C07");
    EXPECT_TRUE(sc::equals_number(1.0, 1));
    // Comparison is by JSON number: 1.0 equals 1, but the string "1" does not.
    EXPECT_FALSE(sc::equals_number("1", 1));
    EXPECT_FALSE(sc::equals_number(Json(), 1));

    // A plan_format of "2" given as text is accepted and stored as the number 2, and the caller's
    // answer keeps its string. A format of 3 is passed through unchanged.
    const Json answer = {{"plan_format", "2"}, {"clips", Json::array()}};
    const Json stamped = sc::stamp_board(answer, 4);
    EXPECT_EQ(stamped["plan_format"], 2);
    EXPECT_EQ(stamped["episode"], 4);
    EXPECT_EQ(stamped["coverage_version"], 1);
    EXPECT_EQ(stamped["shot_contract_version"], sc::VERSION);
    EXPECT_EQ(stamped["prop_contract_version"], sc::PROP_VERSION);
    EXPECT_EQ(answer["plan_format"], "2");
    EXPECT_EQ(sc::stamp_board({{"plan_format", 3}}, 1)["plan_format"], 3);
    EXPECT_FALSE(sc::is_plan_format_2({{"plan_format", "two"}}));
    try {
        sc::stamp_board(Json::array(), 1);
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_STREQ(e.what(), "分镜必须输出为完整的 JSON 对象");
    }
}

// The board of the relocation example: shots 0..3 across two clips.
Json relocation_board() {
    // D0002 belongs to S1 but is cited by an S2 shot. Counted across clips, it sits at shot 1,
    // with S1 shots at 0 and 2, both inside the range set by D0001 at shot 0 and D0003 at shot 3.
    return {{"clips", Json::array({
                          {{"shots", Json::array({compile_shot("S1", {"D0001"}), compile_shot("S2", Json::array({{{"id", "D0002"}, {"delivery", "急"}}}))})}},
                          {{"shots", Json::array({compile_shot("S1"), compile_shot("S2", {"D0003"})})}},
                      })}};
}

TEST(SpokenReferenceRepair, WrongSceneLineMovesToTheNearestShotOfItsScene) {
    const Json sources = sc::_ledger_map(compile_script());
    Json board = relocation_board();
    sc::_relocate_spoken_refs(board["clips"], sources);
    // Shots 0 and 2 are equally near to shot 1, and the earlier one is taken. The whole entry
    // moves with its delivery, and because the target did not list 乙, the speaker is added to
    // characters and a framing sentence is appended to the action.
    const Json& first = board["clips"][0]["shots"][0];
    EXPECT_EQ(ids(first), Json({"D0001", "D0002"}));
    EXPECT_EQ(first["spoken"][1]["delivery"], "急");
    EXPECT_EQ(first["characters"], Json({"乙"}));
    EXPECT_EQ(first["action"], "看 构图兼顾乙说话时的面部和口型。");
    EXPECT_EQ(ids(board["clips"][0]["shots"][1]), Json::array());

    // The speaker's own shot outranks distance and is left as it was.
    board = relocation_board();
    // Listing 乙 in shot 2 breaks the tie in its favour. The speaker is already in the picture
    // there, so the action needs no framing sentence.
    board["clips"][1]["shots"][0]["characters"] = {"乙"};
    sc::_relocate_spoken_refs(board["clips"], sources);
    EXPECT_EQ(ids(board["clips"][0]["shots"][0]), Json({"D0001"}));
    EXPECT_EQ(ids(board["clips"][1]["shots"][0]), Json({"D0002"}));
    EXPECT_EQ(board["clips"][1]["shots"][0]["action"], "看");
}

TEST(SpokenReferenceRepair, CopiesAndBoundsDecideWhatMoves) {
    const Json sources = sc::_ledger_map(compile_script());
    // Cited in its own scene and again elsewhere: the stray copy goes.
    Json board = {{"clips", Json::array({{{"shots", Json::array({compile_shot("S1", {"D0001"}), compile_shot("S2", {"D0001", "D0003"})})}}})}};
    sc::_relocate_spoken_refs(board["clips"], sources);
    EXPECT_EQ(ids(board["clips"][0]["shots"][1]), Json({"D0003"}));

    // Two wrong-scene copies: the first moves, the second is dropped; the
    // target without spoken or characters gets both.
    Json shot_s1 = {{"scene_id", "S1"}};
    board = {{"clips", Json::array({{{"shots", Json::array({compile_shot("S3", {"D0002"}), shot_s1, compile_shot("S3", {"D0002"})})}}})}};
    sc::_relocate_spoken_refs(board["clips"], sources);
    EXPECT_EQ(ids(board["clips"][0]["shots"][1]), Json({"D0002"}));
    EXPECT_EQ(board["clips"][0]["shots"][1]["characters"], Json({"乙"}));
    EXPECT_EQ(board["clips"][0]["shots"][1]["action"], "构图兼顾乙说话时的面部和口型。");
    EXPECT_EQ(ids(board["clips"][0]["shots"][0]), Json::array());
    EXPECT_EQ(ids(board["clips"][0]["shots"][2]), Json::array());

    // No shot of the line's scene between its neighbours' anchors: it stays;
    // unknown ids are never touched.
    // Here the anchors cross: D0001 (earlier) stands after D0003 (later).
    board = {{"clips", Json::array({{{"shots", Json::array({compile_shot("S1"), compile_shot("S2", {"D0003", "D0099"}), compile_shot("S1", {"D0001"}),
                                                            compile_shot("S3", {"D0002"})})}}})}};
    // D0002 at shot 3 would have to land no earlier than D0001 at shot 2 and no later than D0003
    // at shot 1. No shot fits that range, so neither S1 shot may take it.
    const Json before = board;
    sc::_relocate_spoken_refs(board["clips"], sources);
    EXPECT_EQ(board, before);
}

TEST(SpokenReferenceRepair, SwappedReferencesReturnToScriptOrder) {
    const Json sources = sc::_ledger_map(compile_script());
    // The second shot's characters is a string rather than an array, to show that adding a speaker
    // replaces an unusable value.
    Json board = {{"clips", Json::array({{{"shots", Json::array({
                                              compile_shot("S1", Json::array({{{"id", "D0002"}, {"delivery", "低"}}}), {"甲"}),
                                              compile_shot("S1", Json::array({{{"id", "D0001"}, {"delivery", "高"}}}), "none"),
                                          })}}})}};
    // The returned text is a note about a completed repair, not an issue that needs a new
    // storyboard.
    const Strings notes = sc::_reorder_spoken_refs(board["clips"], sources);
    EXPECT_EQ(notes, Strings{"台词引用顺序与锁定剧本不一致，已按剧本顺序机械归位到现有镜头，无需重生成"});
    const Json& shots = board["clips"][0]["shots"];
    // Whole entries change places, so each delivery stays with its line while the shots themselves
    // keep their positions.
    EXPECT_EQ(shots[0]["spoken"], Json::array({{{"id", "D0001"}, {"delivery", "高"}}}));
    EXPECT_EQ(shots[1]["spoken"], Json::array({{{"id", "D0002"}, {"delivery", "低"}}}));
    EXPECT_EQ(shots[0]["characters"], Json({"甲"}));
    EXPECT_EQ(shots[1]["characters"], Json({"乙"}));

    // Two entries of one shot swap in place; in-order, single or bare ids change nothing.
    Json one = {{"clips", Json::array({{{"shots", Json::array({compile_shot("S1", Json::array({{{"id", "D0002"}}, "D0099", {{"id", "D0001"}}}))})}}})}};
    // The unknown D0099 holds its slot while the entries on both sides of it swap.
    EXPECT_EQ(sc::_reorder_spoken_refs(one["clips"], sources).size(), 1u);
    EXPECT_EQ(one["clips"][0]["shots"][0]["spoken"], Json::array({{{"id", "D0001"}}, "D0099", {{"id", "D0002"}}}));
    for (Json quiet : {Json::array({{{"shots", Json::array({compile_shot("S1", {"D0002", "D0001"})})}}}),
                       Json::array({{{"shots", Json::array({compile_shot("S1", Json::array({{{"id", "D0001"}}, {{"id", "D0001"}}, {{"id", "D0002"}}}))})}}})}) {
        const Json before = quiet;
        EXPECT_TRUE(sc::_reorder_spoken_refs(quiet, sources).empty());
        EXPECT_EQ(quiet, before);
    }
}

// audit_notes starts with an old entry so that a test can see whether compiling clears or adds to
// it.
Json plan_board(Json clips) {
    return {{"plan_format", 2}, {"clips", std::move(clips)}, {"audit_notes", {"旧"}}};
}

TEST(ShotPlanCompiler, ExpandsDialogueShotNumbersTransitionsAndCamera) {
    // Covers the ways to give a line: a bare id takes the script's delivery 轻声, and a padded id is
    // trimmed, with its blank delivery falling back to 坚定. In the next shot, 压低 is used where the
    // script has none.
    Json first = compile_shot("S1", Json::array({"D0001", {{"id", " D0002 "}, {"delivery", ""}}}), {"甲", "乙"});
    Json second = compile_shot("S2", Json::array({{{"id", "D0003"}, {"delivery", "压低"}}}), {"丙"});
    second["transition"] = "门响";
    second["movement"] = "缓推";
    Json third = compile_shot("S3", {"D0004"}, {"丁"});
    third["transition"] = "脚步声";
    third["time_jump"] = true;
    // The old dialogue and props values are there to be replaced, since both lists are rebuilt
    // from the shots.
    Json board = plan_board(Json::array({
        {{"clip_id", "E01_C01"}, {"continuity_out", "门半开"}, {"dialogue", {"旧"}}, {"props", {"旧"}},
         {"shots", Json::array({first, second})}},
        {{"clip_id", "E01_C02"}, {"shots", Json::array({third})}},
    }));
    EXPECT_EQ(sc::compile_shot_plan(compile_script(), board), Strings{});

    const Json& c1 = board["clips"][0];
    // Stops the test here if the count is wrong, because the lines below index into the array.
    ASSERT_EQ(c1["dialogue"].size(), 3u);
    EXPECT_EQ(c1["dialogue"][0], Json({{"source_line_id", "D0001"}, {"scene_id", "S1"}, {"speaker", "甲"},
                                       {"line", "你回来了"}, {"delivery", "轻声"}, {"shot_no", 1}}));
    EXPECT_EQ(c1["dialogue"][1]["delivery"], "坚定");
    EXPECT_EQ(c1["dialogue"][2]["delivery"], "压低");
    EXPECT_EQ(c1["dialogue"][2]["shot_no"], 2);
    EXPECT_EQ(c1["props"], Json::array());
    EXPECT_FALSE(c1.contains("transition_in"));
    EXPECT_EQ(c1["shots"][1]["shot_no"], 2);
    // spoken and prop_cues are input fields only; once expanded into dialogue and prop_states they
    // are removed.
    EXPECT_FALSE(c1["shots"][0].contains("spoken"));
    EXPECT_FALSE(c1["shots"][0].contains("prop_cues"));
    EXPECT_EQ(c1["shots"][0]["prop_states"], Json::array());
    // The missing movement becomes Static and 缓推 becomes Push In, so the clip already moves and no
    // promotion takes place.
    EXPECT_EQ(c1["camera_plan"]["shot_moves"], Json({"Static", "Push In"}));
    // S2 to S3 changes place as well, but the time jump takes precedence. The bridge is the
    // incoming shot's transition text, and previous_state is the continuity_out of the clip
    // before.
    EXPECT_EQ(board["clips"][1]["transition_in"],
              Json({{"type", "time"}, {"bridge", "脚步声"}, {"previous_state", "门半开"}}));
    EXPECT_EQ(board["audit_notes"], Json({"旧"}));
}

// Within one scene the result is match or cut, and a time jump has no effect. Across scenes
// match_previous is ignored: a time jump gives time, otherwise differing places give space and
// equal ones give cut, as from S1 to S2. Flags must be real booleans, so "true" and 1 count as
// unset. Two unknown scenes compare as the same place, while an unknown and a known one differ.
TEST(ShotPlanCompiler, IncomingTransitionTypes) {
    struct Case {
        std::string from, to;
        Json time_jump, match_previous;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"S1", "S1", true, true, "match"},  {"S1", "S1", true, false, "cut"}, {"S1", "S2", false, false, "cut"},
        {"S1", "S2", true, false, "time"},  {"S1", "S3", false, true, "space"}, {"S1", "S3", "true", 1, "space"},
        {"S1", "S1", "true", 1, "cut"},     {"S9", "S8", false, false, "cut"}, {"S9", "S1", false, false, "space"},
    };
    for (const auto& c : cases) {
        Json next = compile_shot(c.to);
        next["transition"] = "切";
        next["time_jump"] = c.time_jump;
        next["match_previous"] = c.match_previous;
        Json board = plan_board(Json::array({{{"clip_id", "A"}, {"shots", Json::array({compile_shot(c.from)})}},
                                             {{"clip_id", "B"}, {"shots", Json::array({next})}}}));
        sc::compile_shot_plan(compile_script(), board);
        EXPECT_EQ(board["clips"][1]["transition_in"]["type"], c.type) << c.from << "->" << c.to;
        // No continuity_out key on the previous clip: "".
        EXPECT_EQ(board["clips"][1]["transition_in"]["previous_state"], "");
    }
    // An explicit null is carried over as null, unlike the absent key above, which gives an empty
    // string.
    Json board = plan_board(Json::array({{{"continuity_out", nullptr}, {"shots", Json::array({compile_shot("S1")})}},
                                         {{"shots", Json::array({compile_shot("S1")})}}}));
    const Strings issues = sc::compile_shot_plan(Json::object(), board);
    // Only the second clip's shot is reported, because the board's first shot needs no transition.
    // Without a clip_id the message has no prefix.
    EXPECT_EQ(issues, Strings{"镜头1缺少可见或可听的切换依据"});
    EXPECT_TRUE(board["clips"][1]["transition_in"]["previous_state"].is_null());
}

TEST(ShotPlanCompiler, ReportedIssuesInDiscoveryOrder) {
    Json wrong = compile_shot("S1", Json::array({"D0007", "D0003", "D0001", "D0001"}));
    Json again = compile_shot("S1", {"D0001"});  // already placed: dropped silently
    Json board = plan_board(Json::array({{{"clip_id", "E01_C01"}, {"shots", Json::array({wrong, again})}}}));
    // D0003 has no shot of S2 to move to, so it stays and is reported.
    const Strings issues = sc::compile_shot_plan(compile_script(), board);
    EXPECT_EQ(issues, (Strings{
                          "E01_C01镜头1的台词编号 D0007 未出现在锁定剧本中",
                          "E01_C01镜头1的台词 D0003 不属于该原场次。在 S2 补拍丙开口的镜头并把台词放入该镜头。可调整片段边界，保留台词顺序和片段总数",
                          "E01_C01镜头2缺少可见或可听的切换依据",
                      }));
    // D0001 is cited three times but enters the dialogue once; the unknown id and the line of
    // another scene are reported and left out.
    EXPECT_EQ(board["clips"][0]["dialogue"].size(), 1u);

    // A board that cites nothing is an issue only if the script has dialogue, so the empty script
    // below passes.
    Json silent = plan_board(Json::array());
    EXPECT_EQ(sc::compile_shot_plan(compile_script(), silent), Strings{"锁定剧本含对白，分镜未引用任何台词"});
    silent = plan_board(Json::array());
    EXPECT_EQ(sc::compile_shot_plan(Json::object(), silent), Strings{});
}

// The input is validated in full before the first edit. Otherwise a fault in a late shot would
// leave earlier shots half repaired.
TEST(ShotPlanCompiler, StructuralFaultsEndEarlyAndLeaveTheBoardUntouched) {
    Json bad_spoken = compile_shot("S1");
    bad_spoken["spoken"] = "D0001";
    Json bad_cues = compile_shot("S1");
    bad_cues["prop_cues"] = Json::object();
    // Its two lines are out of order and would normally be swapped, so the unchanged board proves
    // that the bad spoken value in shot 3 is found before any reordering. The unknown D0099 goes
    // unreported for the same reason.
    Json reordered = compile_shot("S1", Json::array({{{"id", "D0002"}}, {{"id", "D0001"}}}));
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"clips", {{"a", 1}}}}, "分镜缺少 clips 数组"},
        {plan_board(Json::array({5})), "片段缺少镜头数组"},
        {plan_board(Json::array({{{"shots", "x"}}})), "片段缺少镜头数组"},
        {plan_board(Json::array({{{"shots", Json::array()}}})), "片段必须有有效镜头"},
        {plan_board(Json::array({{{"shots", Json::array({compile_shot("S1"), 3})}}})), "片段必须有有效镜头"},
        {plan_board(Json::array({{{"clip_id", "C"}, {"shots", Json::array({reordered, compile_shot("S2", {"D0099"}), bad_spoken})}}})),
         "C镜头3的 spoken 必须是数组"},
        {plan_board(Json::array({{{"clip_id", "C"}, {"shots", Json::array({compile_shot("S1"), bad_cues})}}})),
         "C镜头2的 prop_cues 必须是数组"},
    };
    for (const auto& [input, issue] : cases) {
        Json board = input;
        EXPECT_EQ(sc::compile_shot_plan(compile_script(), board), Strings{issue});
        EXPECT_EQ(board, input) << issue;
    }
}

}  // namespace
