// Repairs of a compiled board: boundary balancing, overflow splitting and
// overflow trimming.
#include <gtest/gtest.h>

#include "app/storyboard/clip_planner.h"
#include "planner_fixtures.h"

namespace cp = app::clip_planner;
using app::Json;
using namespace planner_fixtures;

namespace {

// Returns the ids in staged order, so one comparison checks which lines a clip holds and how they
// are arranged. Each line must carry a string id.
std::vector<std::string> ids_of(const Json& clip) {
    std::vector<std::string> ids;
    for (const Json& line : clip["dialogue"]) ids.push_back(line["source_line_id"].get<std::string>());
    return ids;
}

// Keys come back in the order the record iterates them, which lets a test pin the layout of a
// rebuilt clip and not just its contents.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

Json repair_board_of(std::vector<Json> clips) {
    return Json{{"episode", 1}, {"clips", Json(std::move(clips))}, {"audit_notes", Json::array()}};
}

// ---- balancing ------------------------------------------------------------------------

// Scene s1 holds four 17-character lines (562 cs each) and scene s2 one short line.
const Json& balance_script() {
    // The ledger ids run on across scenes: D0001 to D0004 belong to s1 and D0005 to s2. A
    // 17-character line takes 17 / 3.2 + 0.3 = 5.6125 s, rounded up to 562 cs.
    static const Json s = script({scene("s1", {say("甲", words(17)), say("乙", words(17)), say("甲", words(17)),
                                               say("乙", words(17))}),
                                  scene("s2", {say("丙", "好的")})});
    return s;
}

// Row numbers count from 1, so row 3 is D0003. Each line is put on shot 1 whatever its scene; a
// test that needs another shot must change shot_no afterwards.
Json staged_rows(const std::vector<int>& rows) {
    const Json ledger = cp::source_lines(balance_script());
    Json out = Json::array();
    for (int r : rows) out.push_back(staged(ledger, r, 1));
    return out;
}

Json clip_with(std::vector<Json> shots, Json lines) {
    Json c = clip(std::move(shots), {}, {"甲", "乙"}, 15);
    c["dialogue"] = std::move(lines);
    return c;
}

// A shot needs its lines, 25 cs between neighbouring lines and 55 cs more. Two long lines make 562
// + 562 + 25 + 55 = 1204, and the second clip adds 93 + 55 = 148 for the short line, 1352 in all,
// under the 1500 of a 15 s clip. D0005 is staged on shot 1 although its scene is on shot 2, and
// even that number stays as it was.
TEST(Balancing, BoardThatPlansIsLeftAlone) {
    Json board = repair_board_of({clip_with({shot(1, "s1", {"甲", "乙"}, 8)}, staged_rows({1, 2})),
                           clip_with({shot(1, "s1", {"甲", "乙"}, 8), shot(2, "s2", {"丙"}, 4)}, staged_rows({3, 4, 5}))});
    const Json before = board;
    cp::balance_clip_dialogue(balance_script(), board, 3.2, 15);
    EXPECT_EQ(board, before);
}

// Lines leave from the end of the first clip and arrive ahead of the receiver's own line, which
// keeps script order. With four lines, moving one still leaves 1791 cs, so two go: the first clip
// drops to 1204 and the second rises to 1204 + 148 = 1352, and both fit.
TEST(Balancing, SmallestBatchThatFitsBothClipsMovesForward) {
    struct Case {
        std::vector<int> first;
        std::vector<std::string> first_after;
        std::vector<std::string> second_after;
    };
    // Three lines overflow a shot (1791 cs) and two fit (1204); four overflow even without one.
    const std::vector<Case> cases = {
        {{1, 2, 3}, {"D0001", "D0002"}, {"D0003", "D0005"}},
        {{1, 2, 3, 4}, {"D0001", "D0002"}, {"D0003", "D0004", "D0005"}},
    };
    for (const auto& k : cases) {
        Json board = repair_board_of({clip_with({shot(1, "s1", {"甲", "乙"}, 8)}, staged_rows(k.first)),
                               clip_with({shot(1, "s1", {"甲", "乙"}, 3), shot(2, "s2", {"丙"}, 4)}, staged_rows({5}))});
        // The short line belongs to scene s2, so it is put on shot 2 by hand; the check below then
        // shows that lines arriving on shot 1 do not disturb it.
        board["clips"][1]["dialogue"][0]["shot_no"] = 2;
        // The last line of the first clip moves in both cases, so this odd time marks it and shows
        // later whether the copy was altered.
        board["clips"][0]["dialogue"].back()["start_second"] = 7.7;
        cp::balance_clip_dialogue(balance_script(), board, 3.2, 15);
        EXPECT_EQ(ids_of(board["clips"][0]), k.first_after);
        EXPECT_EQ(ids_of(board["clips"][1]), k.second_after);
        // Moved copies stand on the receiving shot and keep their stale times.
        EXPECT_EQ(board["clips"][1]["dialogue"][0]["shot_no"], 1);
        EXPECT_EQ(board["clips"][1]["dialogue"].back()["shot_no"], 2);
        // The receiver's own D0005 is last, so the second entry from the end is the marked line:
        // index 0 after one move and index 1 after two.
        EXPECT_EQ(board["clips"][1]["dialogue"][k.second_after.size() - 2]["start_second"], 7.7);
        // Balancing only moves lines; it never plans the board.
        EXPECT_EQ(board["clips"][1]["shots"][0]["duration_seconds"], 3);
    }
}

// Time is no reason to move here, since two long lines and the short one would fit in 15 s. D0005
// cannot be placed because its clip shows no shot of s2, and the next clip has one with its
// speaker in the cast.
TEST(Balancing, LineWithoutAShotOfItsSceneMovesToTheClipThatHasOne) {
    Json board = repair_board_of({clip_with({shot(1, "s1", {"甲", "乙"}, 8)}, staged_rows({1, 2, 5})),
                           clip_with({shot(1, "s2", {"丙"}, 3)}, Json::array())});
    cp::balance_clip_dialogue(balance_script(), board, 3.2, 15);
    EXPECT_EQ(ids_of(board["clips"][0]), (std::vector<std::string>{"D0001", "D0002"}));
    EXPECT_EQ(ids_of(board["clips"][1]), std::vector<std::string>{"D0005"});
}

// Either direction would cure the overflow, since taking one line from three leaves 1204 cs.
// Forward takes the last line and backward takes the first, so script order across the board holds
// both ways.
TEST(Balancing, ForwardIsPreferredAndBackwardIsTheFallback) {
    const auto middle = [] {
        return repair_board_of({clip_with({shot(1, "s2", {"丙"}, 2), shot(2, "s1", {"甲", "乙"}, 3)}, Json::array()),
                         clip_with({shot(1, "s1", {"甲", "乙"}, 8)}, staged_rows({1, 2, 3})),
                         clip_with({shot(1, "s1", {"甲", "乙"}, 3)}, Json::array())});
    };
    Json board = middle();
    cp::balance_clip_dialogue(balance_script(), board, 3.2, 15);
    EXPECT_EQ(ids_of(board["clips"][0]), std::vector<std::string>{});
    EXPECT_EQ(ids_of(board["clips"][2]), std::vector<std::string>{"D0003"});

    // The next clip opens in another scene: the first line goes back to the
    // end of the previous clip, onto its last shot.
    board = middle();
    // D0003 belongs to s1, so an opening shot in s2 can no longer receive it and only the backward
    // move is left.
    board["clips"][2]["shots"][0]["scene_id"] = "s2";
    cp::balance_clip_dialogue(balance_script(), board, 3.2, 15);
    EXPECT_EQ(ids_of(board["clips"][0]), std::vector<std::string>{"D0001"});
    EXPECT_EQ(board["clips"][0]["dialogue"][0]["shot_no"], 2);
    EXPECT_EQ(ids_of(board["clips"][1]), (std::vector<std::string>{"D0002", "D0003"}));
}

// Each board has just two clips, so the first has no previous clip to fall back on. A refused move
// leaves the overflow standing and the board exactly as it was.
TEST(Balancing, NoMoveWhenTheReceivingShotOrClipCannotTakeIt) {
    struct Case {
        const char* what;
        std::vector<std::string> next_cast;
        std::vector<int> next_lines;
        Json cast_value;
    };
    // D0003 is spoken by 甲. The first receiver casts only 乙, the second already holds two long
    // lines and would reach 1791 cs, and the third names 甲 inside a plain string, which does not
    // count as a cast.
    const std::vector<Case> cases = {
        {"speaker not cast", {"乙"}, {}, nullptr},
        {"neighbour would overflow", {"甲", "乙"}, {2, 4}, nullptr},
        {"cast not a list", {}, {}, Json("甲、乙")},
    };
    for (const auto& k : cases) {
        Json next = clip_with({shot(1, "s1", k.next_cast, 8)}, staged_rows(k.next_lines));
        // Null means the shot keeps the list built from next_cast; another value replaces the list
        // to test a malformed cast.
        if (!k.cast_value.is_null()) next["shots"][0]["characters"] = k.cast_value;
        Json board = repair_board_of({clip_with({shot(1, "s1", {"甲", "乙"}, 8)}, staged_rows({1, 2, 3})), next});
        const Json before = board;
        cp::balance_clip_dialogue(balance_script(), board, 3.2, 15);
        EXPECT_EQ(board, before) << k.what;
    }
}

// ---- splitting -------------------------------------------------------------------------

// Two 20-character lines (shot minimum 710 cs each) in a six-shot clip needing
// 1720 cs; cutting after shot 3 or shot 4 gives the same peak and gap.
const Json& split_script() {
    // The third line is not staged in the six-shot clip. It is there for the single-shot clip that
    // cannot be split.
    static const Json s = script({scene("s1", {say("甲", words(20)), say("乙", words(20)), say("甲", words(20))})});
    return s;
}

// Shots 1 and 5 need 655 + 55 = 710 cs each. The silent shots count 50, 50, 100 and 100 cs, as
// long as they are written, which makes 1720 cs against the ceiling of 1500.
Json six_shot_clip() {
    const Json ledger = cp::source_lines(split_script());
    Json c = Json::object();
    c["clip_id"] = "E03_C02";
    c["scene"] = "仓库";
    c["characters"] = Json::array({"甲", "乙"});
    c["shots"] = Json::array({shot(1, "s1", {"甲"}, 8, "甲开口"), shot(2, "s1", {}, 0.5),
                              shot(3, "s1", {"甲", "乙"}, 0.5, "把合同拍在桌上，转身要走"), shot(4, "s1", {}, 1),
                              shot(5, "s1", {"乙"}, 8), shot(6, "s1", {}, 1)});
    // Malformed and padded prop rows are planted on both sides of the expected cut, so each half's
    // prop list has to trim names and skip blank or non-object rows.
    c["shots"][0]["prop_states"] = Json::parse(R"([{"prop":"合同"},{"prop":" 钥匙 "},"坏行"])");
    c["shots"][4]["prop_states"] = Json::parse(R"([{"prop":"合同"},{"prop":""},{"prop":"信封"}])");
    c["dialogue"] = Json::array({staged(ledger, 1, 1), staged(ledger, 2, 5)});
    // These times fall in the right half and run past 15 s. They show that a split does not shift
    // or clamp the times of the lines it carries over.
    c["dialogue"][1]["start_second"] = 9.35;
    c["dialogue"][1]["end_second"] = 15.9;
    c["duration_seconds"] = 15;
    c["camera_plan"] = Json::parse(R"({"shot_moves":["push","static","pan","static","tilt","static"],"continue_from_previous":false})");
    c["continuity_in"] = "开场";
    c["continuity_out"] = "";
    c["transition_in"] = Json::parse(R"({"type":"cut","bridge":"","previous_state":""})");
    c["video_prompt"] = "仓库里对峙";
    return c;
}

// Cutting after shot 3 gives halves of 810 and 910 cs, and cutting after shot 4 gives 910 and 810.
// With peak and gap equal, the earlier boundary wins. The note states the need before the split,
// 1720 cs as 17.20 seconds.
TEST(Splitting, SplitsAtTheBestBoundaryAndTracesTheJoin) {
    Json board = repair_board_of({six_shot_clip()});
    board["episode"] = 3;
    const auto notes = cp::split_overflow_clips(split_script(), board, 3.2, 15, 12);
    EXPECT_EQ(notes, std::vector<std::string>{"E03_C02的对白、停顿和必要镜头共需 17.20 秒，超过单片 15 秒上限："
                                              "程序在第3镜后拆成两段（同场同轴，台词与镜头原样保留）"});
    ASSERT_EQ(board["clips"].size(), 2u);
    const Json& left = board["clips"][0];
    const Json& right = board["clips"][1];
    // Both halves are laid out in this fixed order, which differs from the order of the source
    // clip, and props is added at the end.
    const std::vector<std::string> keys = {"clip_id", "scene", "characters", "duration_seconds", "camera_plan",
                                           "continuity_in", "continuity_out", "transition_in", "video_prompt",
                                           "shots", "dialogue", "props"};
    EXPECT_EQ(keys_of(left), keys);
    EXPECT_EQ(keys_of(right), keys);
    // Ids are rebuilt from board position, so the left half becomes C01 although the source clip
    // was C02. The E03 prefix survives.
    EXPECT_EQ(left["clip_id"], "E03_C01");
    EXPECT_EQ(right["clip_id"], "E03_C02");
    // A half's duration is the sum of its written shot lengths, not its measured need: 8 + 0.5 +
    // 0.5 = 9 and 1 + 8 + 1 = 10. The board total is refreshed to 19.
    EXPECT_EQ(left["duration_seconds"], 9.0);
    EXPECT_EQ(right["duration_seconds"], 10.0);
    EXPECT_EQ(board["duration_seconds"], 19.0);
    EXPECT_EQ(left["props"], Json::parse(R"(["合同","钥匙"])"));
    EXPECT_EQ(right["props"], Json::parse(R"(["合同","信封"])"));
    // The six moves match the six shots, so they are cut at the same place. The left half keeps
    // the source's continue flag, while the right one is set to true because it carries on from
    // the left.
    EXPECT_EQ(left["camera_plan"], Json::parse(R"({"shot_moves":["push","static","pan"],"continue_from_previous":false})"));
    EXPECT_EQ(right["camera_plan"], Json::parse(R"({"shot_moves":["static","tilt","static"],"continue_from_previous":true})"));

    // The closing state comes from the last shot before the cut: its cast, 甲 and 乙, and the first
    // clause of its action. The same sentence ends the left half, opens the right one and is
    // repeated in the transition, so the join reads alike from both sides.
    const std::string closing = "甲、乙刚做完把合同拍在桌上，站位和道具状态都没变";
    EXPECT_EQ(left["continuity_in"], "开场");
    EXPECT_EQ(left["continuity_out"], closing);
    EXPECT_EQ(left["transition_in"]["type"], "cut");
    EXPECT_EQ(right["continuity_in"], closing);
    // The source clip had an empty continuity_out, so the right half falls back to the state at
    // the join.
    EXPECT_EQ(right["continuity_out"], closing);
    Json transition = Json::object();
    transition["type"] = "match";
    transition["bridge"] = "同一空间同一轴线，接着把合同拍在桌上往下走，人物站位和道具状态不变，硬切后动作继续";
    transition["previous_state"] = closing;
    EXPECT_EQ(right["transition_in"].dump(), transition.dump());
    // Shots and lines are carried over untouched, numbers and times included.
    EXPECT_EQ(right["shots"][0]["shot_no"], 4);
    EXPECT_EQ(ids_of(left), std::vector<std::string>{"D0001"});
    EXPECT_EQ(right["dialogue"][0]["shot_no"], 5);
    EXPECT_EQ(right["dialogue"][0]["start_second"], 9.35);
    EXPECT_EQ(right["dialogue"][0]["end_second"], 15.9);

    // Nothing overflows now: a second call changes nothing.
    const Json split = board;
    EXPECT_TRUE(cp::split_overflow_clips(split_script(), board, 3.2, 15, 12).empty());
    EXPECT_EQ(board, split);
}

// A move list is cut only when it has one entry per shot. With five moves for six shots there is
// no telling which belongs to which, so both halves keep the whole list.
TEST(Splitting, HalvesKeepWhatTheyCannotCut) {
    Json c = six_shot_clip();
    c["continuity_out"] = "两人僵持";
    c["camera_plan"]["shot_moves"].erase(5);
    // The flag is read for truth, so a non-empty string comes out as the boolean true on the left
    // half.
    c["camera_plan"]["continue_from_previous"] = "是";
    Json board = repair_board_of({c});
    ASSERT_EQ(cp::split_overflow_clips(split_script(), board, 3.2, 15, 12).size(), 1u);
    const Json& right = board["clips"][1];
    // A continuity_out that was written in the source stays with the right half, which now holds
    // the clip's ending.
    EXPECT_EQ(right["continuity_out"], "两人僵持");
    EXPECT_EQ(board["clips"][0]["camera_plan"]["shot_moves"].size(), 5u);
    EXPECT_EQ(right["camera_plan"]["shot_moves"].size(), 5u);
    EXPECT_EQ(board["clips"][0]["camera_plan"]["continue_from_previous"], true);
    EXPECT_EQ(board["clips"][0]["clip_id"], "E03_C01");
}

// Six shots have five inner boundaries, listed in order. The last three key entries are the larger
// half's need, the difference between the halves and the shot the cut follows. After shot 1 the
// halves need 710 and 1010, hence 1010 and 300.
TEST(Splitting, CandidatesCoverEveryBoundary) {
    const auto sources = sources_of(split_script());
    const auto all = cp::_split_candidates(six_shot_clip(), sources, 3.2, 15);
    ASSERT_EQ(all.size(), 5u);
    using Key = std::array<long long, 5>;
    EXPECT_EQ(all[0].key, (Key{0, 0, 1010, 300, 1}));
    EXPECT_EQ(all[2].key, (Key{0, 0, 910, 100, 3}));
    EXPECT_EQ(all[3].key, (Key{0, 0, 910, 100, 4}));
    // Cutting after shot 5 leaves 1620 cs on the left, still over 1500, and 100 on the right. The
    // 1 in the second place makes this key larger than the others, so it ranks last.
    EXPECT_EQ(all[4].key, (Key{0, 1, 1620, 1520, 5}));

    const Json ledger = cp::source_lines(split_script());
    const Json two = clip({shot(1, "s1", {"甲"}, 8), shot(2, "s1", {"乙"}, 8)}, {staged(ledger, 1), staged(ledger, 2)});
    const auto one = cp::_split_candidates(two, sources, 3.2, 15);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].key[4], 1);
    EXPECT_TRUE(cp::_split_candidates(clip({shot(1, "s1", {"甲"}, 8)}, {}), sources, 3.2, 15).empty());
    // A clip whose lines cannot be placed offers no split.
    Json broken = two;
    // The changed wording no longer matches a ledger row, so the line has no shot or time need to
    // measure.
    broken["dialogue"][0]["line"] = "改过的词";
    EXPECT_TRUE(cp::_split_candidates(broken, sources, 3.2, 15).empty());
}

// The first overflowing clip decides whether work goes on: if it has one shot, splitting stops
// there and the six-shot clip behind it is left whole. Such clips are left for trimming.
TEST(Splitting, StopsAtEveryLimit) {
    const Json ledger = cp::source_lines(split_script());
    // One shot holding all three lines: 2070 cs and nowhere to cut.
    const Json single = clip({shot(1, "s1", {"甲", "乙"}, 8)}, {staged(ledger, 1), staged(ledger, 2), staged(ledger, 3)});
    // A clip that cannot be measured counts by its written length.
    Json written = clip({shot(1, "s1", {}, 0)}, {});
    struct Case {
        const char* what;
        std::vector<Json> clips;
        long long max_clips;
        std::size_t splits;
    };
    const auto with_length = [&](double seconds) {
        Json w = written;
        w["duration_seconds"] = seconds;
        return w;
    };
    // With max_clips 1 the split would make a second clip, so it is refused. In the last two cases
    // 156 s of other material still allows the split and 156.5 s does not, so the episode limit
    // may be reached but not passed.
    const std::vector<Case> cases = {
        {"no overflow", {with_length(15)}, 12, 0},
        {"first overflowing clip has one shot", {single, six_shot_clip()}, 12, 0},
        {"clip count reached", {six_shot_clip()}, 1, 0},
        {"episode cap passed", {with_length(156.5), six_shot_clip()}, 12, 0},
        {"episode cap reached exactly", {with_length(156), six_shot_clip()}, 12, 1},
    };
    for (const auto& k : cases) {
        Json board = repair_board_of(k.clips);
        const Json before = board;
        const auto notes = cp::split_overflow_clips(split_script(), board, 3.2, 15, k.max_clips);
        EXPECT_EQ(notes.size(), k.splits) << k.what;
        if (k.splits == 0) {
            EXPECT_EQ(board, before) << k.what;
        }
    }
    // A clips value that is not a list means no work and no notes, not an error.
    Json not_a_board = Json{{"clips", "无"}};
    EXPECT_TRUE(cp::split_overflow_clips(split_script(), not_a_board, 3.2, 15, 12).empty());
}

// The clip needs 4 x 1390 = 5560 cs. The cut after shot 2 leaves 2780 on each side, and each side
// is cut again to 1390, which fits: three cuts, three notes and four clips.
TEST(Splitting, OverflowingHalvesAreSplitAgain) {
    // Four shots of two 20-character lines each: 1390 cs per shot.
    const Json s = script({scene("s1", {say("甲", words(20)), say("甲", words(20)), say("甲", words(20)),
                                        say("甲", words(20)), say("甲", words(20)), say("甲", words(20)),
                                        say("甲", words(20)), say("甲", words(20))})});
    const Json ledger = cp::source_lines(s);
    std::vector<Json> shots, lines;
    for (int i = 1; i <= 4; ++i) shots.push_back(shot(i, "s1", {"甲"}, 10));
    // Integer division puts two lines on each shot: rows 1 and 2 on shot 1, rows 3 and 4 on shot
    // 2, and so on.
    for (int r = 1; r <= 8; ++r) lines.push_back(staged(ledger, r, (r + 1) / 2));
    Json c = clip(shots, lines, {"甲"});
    // Without an id the notes name the clip by its position, counted from 1. The second note still
    // says 第2段, so new ids are not given until the splitting is done.
    c.erase("clip_id");
    Json board = repair_board_of({clip({shot(1, "s1", {}, 5)}, {}), c});
    // This id does not have the prefix_C form and the board has no episode, so the prefix falls
    // back to E01 and the opening clip is renamed as well.
    board["clips"][0]["clip_id"] = "片头";
    board.erase("episode");
    const auto notes = cp::split_overflow_clips(s, board, 3.2, 15, 12);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].rfind("第2段的对白、停顿和必要镜头共需 55.60 秒", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find("程序在第2镜后"), std::string::npos);
    EXPECT_EQ(notes[1].rfind("第2段的对白、停顿和必要镜头共需 27.80 秒", 0), 0u) << notes[1];
    ASSERT_EQ(board["clips"].size(), 5u);
    std::vector<std::string> ids;
    for (const Json& clip : board["clips"]) ids.push_back(clip["clip_id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"E01_C01", "E01_C02", "E01_C03", "E01_C04", "E01_C05"}));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(ids_of(board["clips"][i]).size(), 2u);
}

// The prefix comes from the first id in the board that has the usable form, even when it stands on
// a later clip, as X_C9 does. Without one it is built from the episode, which may be a number or a
// numeric string. A non-object entry stays as it is but uses up its position, so X_C03 is skipped.
TEST(Splitting, ClipIdsAreRebuilt) {
    struct Case {
        Json clips;
        Json episode;
        std::vector<Json> ids;
    };
    const std::vector<Case> cases = {
        {Json::parse(R"([{"clip_id":"E03_C01"},{"clip_id":"E03_C02"},{"clip_id":"E03_C02"},{"clip_id":"E03_C03"}])"), 3,
         {"E03_C01", "E03_C02", "E03_C03", "E03_C04"}},
        {Json::parse(R"([{"clip_id":"片头"},{},"不是片段",{"clip_id":"X_C9"}])"), 3, {"X_C01", "X_C02", "不是片段", "X_C04"}},
        {Json::parse(R"([{"clip_id":"A"},{}])"), 7, {"E07_C01", "E07_C02"}},
        {Json::parse(R"([{}])"), "123", {"E123_C01"}},
    };
    for (const auto& k : cases) {
        Json clips = k.clips;
        cp::_renumber_clips(clips, k.episode);
        std::vector<Json> ids;
        for (const Json& c : clips) ids.push_back(c.is_object() ? c["clip_id"] : c);
        EXPECT_EQ(ids, k.ids) << k.clips.dump();
    }
    // Two digits are a minimum width: position 99 gives C99 and position 100 gives C100 with no
    // truncation.
    Json many = Json::array();
    for (int i = 0; i < 101; ++i) many.push_back(Json::object());
    cp::_renumber_clips(many, 2);
    EXPECT_EQ(many[98]["clip_id"], "E02_C99");
    EXPECT_EQ(many[99]["clip_id"], "E02_C100");
}

TEST(Splitting, JoinTexts) {
    const std::string long_head(93, 'a');  // 31 Latin letters are 31 characters
    struct Case {
        std::string action;
        std::string clause;
    };
    // The clause ends at the first separator and is capped at 30 characters, then trimmed: 29
    // characters and a space fill the cap and come out as 29. A leading separator would give an
    // empty clause, so that text is kept whole.
    const std::vector<Case> cases = {
        {"把合同拍在桌上，转身要走", "把合同拍在桌上"},
        {" 推门 ; 坐下", "推门"},
        {"，转身离开", "，转身离开"},
        {words(29) + " " + words(10), words(29)},
        {words(31) + "。", words(30)},
        {words(28) + "，、" + words(5), words(28)},
        {"", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(cp::_action_clause(k.action), k.clause) << k.action;
    EXPECT_EQ(cp::_action_clause(words(12), 10), words(10));

    // A blank action offers nothing to quote, so the closing state returns the fallback passed in
    // and the bridge uses a general phrase about the previous shot.
    const Json quiet = shot(1, "s1", {"甲"}, 2, " ");
    EXPECT_EQ(cp::_closing_state(quiet, "两人对视"), "两人对视");
    EXPECT_EQ(cp::_bridge_from(quiet), "同一空间同一轴线，接着上一镜的动作落点往下走，人物站位和道具状态不变，硬切后动作继续");
    Json empty_cast = shot(1, "s1", {}, 2, "门被风吹开");
    // None of these entries yields a name, so the sentence takes the picture itself, 画面, as its
    // subject.
    empty_cast["characters"] = Json::array({"", 0, " "});
    EXPECT_EQ(cp::_closing_state(empty_cast, ""), "画面刚做完门被风吹开，站位和道具状态都没变");
}

// ---- trimming ----------------------------------------------------------------------------

TEST(Trimming, CutRanks) {
    struct Case {
        std::string line;
        std::string delivery;
        bool keep;
        double rank;
    };
    // A rank is a strength score divided by the line's spoken seconds, and the lowest is cut
    // first. The plain 9-character line gets 0.98 / 3.1125, about 0.31. The one-character outburst
    // gets 2.22 / 0.8, about 2.8, where the 0.8 s floor applies. A shouted delivery lifts the same
    // 9 characters to about 0.83.
    const std::vector<Case> cases = {
        {"我们今天一起去吃饭", "", false, 0.98 / 3.1125},
        {"滚！", "", false, 2.22 / 0.8},
        {words(20), "平静", true, 5.2 / 6.55},
        {"我们今天一起去吃饭", "大声喊出来", false, 2.58 / 3.1125},
        {"钱呢，钱呢？", "", false, (0.8 + 2.1 + 0.08) / 1.55},
    };
    for (const auto& k : cases) {
        const Json line = {{"line", k.line}, {"delivery", k.delivery}};
        EXPECT_NEAR(cp::_cut_rank(line, k.keep, 3.2), k.rank, 1e-12) << k.line;
    }
}

// Scene s1 opens with a protected 20-character line; the 9-character line and
// the short outburst sit in the middle; the payoff is spoken elsewhere.
const Json& trim_script() {
    // The scene's last line is never staged by these tests, so within a clip the opening is the
    // one line protected by its place in the scene.
    static const Json s = script({scene("s1", {say("甲", words(20)), say("乙", "我们今天一起去吃饭"), say("甲", "滚！"),
                                               say("乙", "好的")})});
    return s;
}

// All the lines share shot 1, so no shot boundary could separate them, and each silent shot adds a
// fixed 100 cs. The number of silent shots sets how far the clip overflows without touching the
// ranks.
Json trim_clip(std::initializer_list<int> rows, int silent_shots) {
    const Json ledger = cp::source_lines(trim_script());
    std::vector<Json> shots{shot(1, "s1", {"甲", "乙"}, 8)};
    for (int i = 0; i < silent_shots; ++i) shots.push_back(shot(i + 2, "s1", {}, 1));
    std::vector<Json> lines;
    for (int r : rows) lines.push_back(staged(ledger, r, 1));
    return clip(shots, lines, {"甲", "乙"});
}

// With four silent shots the three lines need 1552 cs. Cutting the 9-character line saves 312 cs
// plus one 25 cs pause and leaves 1215, so the protected opening stays. The note lists the lines
// in the order they were cut, not in script order.
TEST(Trimming, CheapestLinesGoFirstUntilTheClipFits) {
    struct Case {
        Json clip;
        std::vector<std::string> kept;
        std::string note;
    };
    // Fifteen silent shots fill 1500 cs by themselves, so no cut can make this clip fit. The empty
    // id makes the note fall back to the general word 片段.
    Json unnamed = trim_clip({2, 3}, 15);
    unnamed["clip_id"] = "";
    const std::vector<Case> cases = {
        // 1952 cs: dropping the 9-character line leaves 1615, dropping the protected opening 935.
        {trim_clip({1, 2, 3}, 8), {"D0003"},
         "E01_C01已没有可再拆的镜头边界（同一镜里排了多句），仍超出 15 秒上限：按冲突强度压缩掉 2 句不承重的台词——"
         "D0002「我们今天一起去吃饭」、D0001「" + words(20) + "」"},
        {trim_clip({1, 2, 3}, 4), {"D0001", "D0003"},
         "E01_C01已没有可再拆的镜头边界（同一镜里排了多句），仍超出 15 秒上限：按冲突强度压缩掉 1 句不承重的台词——"
         "D0002「我们今天一起去吃饭」"},
        // The last line is never cut, even when the clip still overflows.
        {unnamed, {"D0003"},
         "片段已没有可再拆的镜头边界（同一镜里排了多句），仍超出 15 秒上限：按冲突强度压缩掉 1 句不承重的台词——"
         "D0002「我们今天一起去吃饭」"},
    };
    for (const auto& k : cases) {
        Json board = repair_board_of({k.clip});
        const auto notes = cp::trim_overflow_dialogue(trim_script(), board, 3.2, 15);
        EXPECT_EQ(notes, std::vector<std::string>{k.note});
        EXPECT_EQ(ids_of(board["clips"][0]), k.kept);
        // The notes are only returned. A caller that wants them in the board's audit_notes has to
        // add them itself.
        EXPECT_EQ(board["audit_notes"], Json::array());
    }
}

// The first clip needs 1590 cs and the last 1504, so each loses one line. Rows 2 to 4 rank equally
// and the earliest goes. Row 5 opens its clip but not its scene, whose opening is row 1 in another
// clip, and it is the one cut there.
TEST(Trimming, EqualRanksAndScenesSpreadOverClips) {
    const Json s = script({scene("t", {say("甲", "开始了"), say("乙", words(9)), say("甲", words(9)), say("乙", words(9)),
                                       say("甲", words(9)), say("乙", words(9))})});
    const Json ledger = cp::source_lines(s);
    const auto build = [&](std::initializer_list<int> rows, int silent) {
        std::vector<Json> shots{shot(1, "t", {"甲", "乙"}, 8)};
        for (int i = 0; i < silent; ++i) shots.push_back(shot(i + 2, "t", {}, 1));
        std::vector<Json> lines;
        for (int r : rows) lines.push_back(staged(ledger, r));
        return clip(shots, lines, {"甲", "乙"});
    };
    Json board = repair_board_of({build({1, 2, 3, 4}, 4), Json("坏片段"), build({5, 6}, 8)});
    board["clips"][2]["clip_id"] = "E01_C03";
    // Copied before trimming, because the cut moves this line to index 0; the comparison shows
    // that the surviving line is not rewritten.
    const Json spoken_before = board["clips"][2]["dialogue"][1];
    const auto notes = cp::trim_overflow_dialogue(s, board, 3.2, 15);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("1 句不承重的台词——D0002「"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("1 句不承重的台词——D0005「"), std::string::npos) << notes[1];
    EXPECT_EQ(ids_of(board["clips"][0]), (std::vector<std::string>{"D0001", "D0003", "D0004"}));
    EXPECT_EQ(board["clips"][2]["dialogue"][0], spoken_before);
}

TEST(Trimming, BoardsThatFitAreUntouched) {
    // The first clip needs 1152 cs and fits. In the second, sixteen silent shots already take 1600
    // cs, but there is no line to cut, so it stays over the ceiling without a note. The empty
    // object is passed over.
    Json board = repair_board_of({trim_clip({1, 2, 3}, 0), trim_clip({}, 16), Json::object()});
    const Json before = board;
    EXPECT_TRUE(cp::trim_overflow_dialogue(trim_script(), board, 3.2, 15).empty());
    EXPECT_EQ(board, before);
}

}  // namespace
