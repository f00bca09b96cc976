/*
 * Runs one fixture episode through the storyboard stages and checks where the run stops and what
 * it reports. The first test feeds the fixture in unchanged and inspects fields of the finished
 * board. The second applies one edit per row to a fresh copy of the script and answer, then
 * compares the stopping stage and the whole issue list. Rows that expect an empty stage and no
 * issues hold defects the stages must absorb without complaint.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/storyboard_fixtures.h"

using app::Json;
using test_support::run_storyboard_stages;
using Strings = std::vector<std::string>;

namespace {

// n counts from 1, like the numbers in the issue texts: answer_clip(a, 8) is clips[7], reported as
// C08. The result is a reference into the answer, so assigning through it edits the document under
// test.
Json& answer_clip(Json& answer, int n) { return answer["clips"][n - 1]; }
// Both numbers count from 1, so flow_shot(a, 6, 2) reaches clips[5], shots[1].
Json& flow_shot(Json& answer, int c, int s) { return answer_clip(answer, c)["shots"][s - 1]; }

TEST(EpisodeFlow, FixtureCompilesRepairsAndPassesEveryGate) {
    const auto episode = test_support::storyboard_episode();
    const auto result = run_storyboard_stages(episode.script, episode.answer, episode.assets);
    EXPECT_EQ(result.stage, "");
    EXPECT_EQ(result.issues, Strings{});

    const Json& board = result.board;
    EXPECT_EQ(board["duration_seconds"], 120);
    // The board is indexed directly from 0, unlike the helpers above, so this is the second clip.
    const Json& c2 = board["clips"][1];
    EXPECT_EQ(c2["camera_plan"]["shot_moves"], Json({"Static", "Tilt Down"}));
    EXPECT_EQ(c2["transition_in"]["previous_state"], "林晚手按手提包");
    EXPECT_EQ(board["clips"][4]["transition_in"]["type"], "space");
    EXPECT_EQ(board["clips"][7]["transition_in"]["type"], "time");
    // The bag written as a holder is folded into the place; the off-screen
    // shot of a clip repeats where the prop rests.
    EXPECT_EQ(board["clips"][0]["shots"][0]["prop_states"][0]["start"],
              Json({{"holder", nullptr}, {"location", "手提包 · 林晚肩上"}}));
    EXPECT_EQ(board["clips"][0]["shots"][1]["prop_states"][0]["visible"], false);
    // The omitted payoff of the last scene lands on its final shot with action.
    EXPECT_EQ(board["clips"][7]["shots"][1]["payoff_refs"], Json({3}));
    // Dumping the line names the offender on failure. A clip with an empty dialogue list passes
    // without a check.
    for (const auto& c : board["clips"])
        for (const auto& line : c["dialogue"]) EXPECT_TRUE(line.contains("end_second")) << line.dump();
}

TEST(EpisodeFlow, OneInjectedFaultPerRow) {
    using Edit = std::function<void(Json& script, Json& answer)>;
    struct Row {
        const char* fault;
        Edit edit;
        std::string stage;
        Strings issues;
    };
    // Issues are compared as complete ordered lists, so an extra, missing or reordered message
    // fails the row. One edit may therefore need several entries: the hand-off edit in clip 6 is
    // also reported for clip 7.
    const std::vector<Row> rows = {
        {"unknown locked-line id", [](Json&, Json& a) { flow_shot(a, 3, 1)["spoken"] = {"D0099"}; },
         "compile", {"E03_C03镜头1的台词编号 D0099 未出现在锁定剧本中"}},
        {"spoken is not a list", [](Json&, Json& a) { flow_shot(a, 5, 2)["spoken"] = "D0006"; },
         "compile", {"E03_C05镜头2的 spoken 必须是数组"}},
        {"cut without a bridge", [](Json&, Json& a) { flow_shot(a, 6, 2)["transition"] = " "; },
         "compile", {"E03_C06镜头2缺少可见或可听的切换依据"}},
        {"prop moved without a visible action", [](Json&, Json& a) { flow_shot(a, 4, 1)["prop_cues"][0]["action"] = ""; },
         "compile", {"E03_C04镜头1道具「账本」移动需要新位置和可见动作"}},
        {"a scene with lines but no shot",
         [](Json&, Json& a) {
             // Moving every shot of clip 8 to S4 leaves D0009 and D0010 without a shot in S5 to go
             // to, so each line gets its own issue.
             for (auto& s : answer_clip(a, 8)["shots"]) s["scene_id"] = "S4";
         },
         "compile",
         {"E03_C08镜头1的台词 D0009 不属于该原场次。在 S5 补拍林母开口的镜头并把台词放入该镜头。可调整片段边界，保留台词顺序和片段总数",
          "E03_C08镜头2的台词 D0010 不属于该原场次。在 S5 补拍林晚开口的镜头并把台词放入该镜头。可调整片段边界，保留台词顺序和片段总数"}},
        {"empty video prompt", [](Json&, Json& a) { answer_clip(a, 4)["video_prompt"] = ""; },
         "validate", {"第3集片段4缺少video_prompt"}},
        {"shot without composition", [](Json&, Json& a) { flow_shot(a, 2, 1).erase("composition"); },
         "validate", {"第3集片段2镜头1缺少动作或构图"}},
        {"too few clips", [](Json&, Json& a) { a["clips"].erase(a["clips"].begin() + 3, a["clips"].end()); },
         "validate", {"第3集片段数错误：需在4-8段之间，得到3段"}},
        {"one clip in two places", [](Json&, Json& a) { flow_shot(a, 4, 2)["scene_id"] = "S3"; },
         "audit", {"E03_C04在一个视频片段内跨越多个空间（公司大堂、地下车库）；一个片段只锁定一个实体空间，换地点请移到下一片段并建立到达镜头"}},
        {"hand-off to someone never in frame",
         [](Json&, Json& a) { flow_shot(a, 6, 1)["prop_cues"][0]["move_to"]["holder"] = "黑衣人"; },
         "audit", {"E03_C06镜头1道具「账本」的交接双方未同时入镜", "E03_C07镜头2道具「账本」的交接双方未同时入镜"}},
        {"payoff reference outside the script", [](Json&, Json& a) { flow_shot(a, 2, 1)["payoff_refs"] = {9}; },
         "audit", {"E03_C02 镜1 场S1 的兑现引用 9 与剧本不符"}},
        // Mechanical defects repaired in code: the board still passes.
        {"line cited in the wrong scene",
         [](Json&, Json& a) {
             // D0005 is dropped from clip 5 and cited from clip 3 instead. This must end without
             // issues, unlike the S5 row above.
             flow_shot(a, 5, 1)["spoken"] = Json::array();
             flow_shot(a, 3, 2)["spoken"].push_back("D0005");
         },
         "", {}},
        {"stray copy of a line", [](Json&, Json& a) { flow_shot(a, 1, 1)["spoken"].push_back("D0009"); }, "", {}},
        {"swapped line references",
         [](Json&, Json& a) {
             // Entries of spoken may be objects with an id and an optional delivery, as here, or
             // plain id strings, as in other rows.
             flow_shot(a, 1, 1)["spoken"] = Json::array({{{"id", "D0002"}}});
             flow_shot(a, 1, 2)["spoken"] = Json::array({{{"id", "D0001"}, {"delivery", "逼问"}}});
         },
         "", {}},
        {"handheld camera everywhere",
         [](Json&, Json& a) {
             for (auto& c : a["clips"])
                 for (auto& s : c["shots"]) s["movement"] = "手持晃动";
         },
         "", {}},
        {"hand-off party missing from the shot's cast", [](Json&, Json& a) { flow_shot(a, 6, 1)["characters"] = {"周凯"}; }, "", {}},
        {"omitted payoff reference", [](Json&, Json& a) { flow_shot(a, 7, 2)["payoff_refs"] = Json::array(); }, "", {}},
    };
    const auto episode = test_support::storyboard_episode();
    for (const auto& row : rows) {
        // Edits work in place, so each row needs its own copies; otherwise one fault would leak
        // into the next row.
        Json script = episode.script;
        Json answer = episode.answer;
        row.edit(script, answer);
        const auto result = run_storyboard_stages(script, answer, episode.assets);
        // The fault name tells which row failed, and EXPECT lets the remaining rows run.
        EXPECT_EQ(result.stage, row.stage) << row.fault;
        EXPECT_EQ(result.issues, row.issues) << row.fault;
    }
}

}  // namespace
