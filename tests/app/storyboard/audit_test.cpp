/*
 * Audits small storyboards against a locked script and compares whole issue lists, so order and
 * silence matter as much as wording. A board whose contract version is the number 1 gets strict
 * checks on clips, shots, movement and transitions; other boards are judged on dialogue and props.
 * The strict tests each spoil a passing board, while the timing tests use a bare clip on which
 * little besides the time rules can fail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/storyboard/storyboard_checks.h"

namespace sc = app::storyboard_checks;
using app::Json;
using Strings = std::vector<std::string>;

namespace {

// D0001 甲 / D0002 乙 in S1 (客厅), D0003 丙 in S2 (客厅), D0004 丁 in S3 (走廊).
Json strict_script() {
    // The script stores no line ids. D0001 to D0004 follow the running order of the lines across
    // scenes, so a line inserted here would shift the ids after it. S1 and S2 share a place on
    // purpose: going from one to the other is no change of location, but going to S3 is.
    return {{"scenes", Json::array({
                           {{"scene_id", "S1"}, {"place", "客厅"},
                            {"dialogue", Json::array({{{"speaker", "甲"}, {"line", "你回来了"}}, {{"speaker", "乙"}, {"line", "我不走了"}}})}},
                           {{"scene_id", "S2"}, {"place", "客厅"}, {"dialogue", Json::array({{{"speaker", "丙"}, {"line", "门开着"}}})}},
                           {{"scene_id", "S3"}, {"place", "走廊"}, {"dialogue", Json::array({{{"speaker", "丁"}, {"line", "谁在外面"}}})}},
                       })}};
}

Json line(const std::string& id, const std::string& speaker, const std::string& words, const std::string& scene,
          Json shot_no, double start, double end) {
    // Start and end count from the beginning of the clip, not of the shot. For example, D0002 at
    // 5.5 to 7.5 lies in shot 2, which covers seconds 5 to 10.
    return {{"source_line_id", id}, {"scene_id", scene}, {"speaker", speaker}, {"line", words}, {"delivery", ""},
            {"shot_no", shot_no}, {"start_second", start}, {"end_second", end}};
}

Json strict_shot(const std::string& scene, Json number, double seconds, Json cast, const std::string& transition = "") {
    Json out = {{"scene_id", scene}, {"shot_no", number}, {"duration_seconds", seconds}, {"characters", cast},
                {"movement", "固定机位，镜头完全不动"}, {"prop_states", Json::array()}};
    // The key is left out when no transition is given. That is fine for the first shot of a clip,
    // but a later strict shot without it is reported.
    if (!transition.empty()) out["transition"] = transition;
    return out;
}

// A strict two-clip board that passes the audit.
Json good_board() {
    // The clips are chained by state: the second opens with the text the first ends on, and
    // transition_in repeats it as previous_state. The padding there shows that the comparison
    // trims. Each clip's shot lengths add up to its 10 seconds, so an edit to one length needs the
    // other changed too.
    return {{"shot_contract_version", 1},
            {"prop_contract_version", 1},
            {"clips", Json::array({
                          {{"clip_id", "E01_C01"},
                           {"duration_seconds", 10},
                           {"continuity_in", "甲推门进屋"},
                           {"continuity_out", "乙站在门口"},
                           {"characters", {"甲", "乙"}},
                           {"shots", Json::array({strict_shot("S1", 1, 5, {"甲", "乙"}), strict_shot("S1", 2, 5, {"甲", "乙"}, "门响")})},
                           {"dialogue", Json::array({line("D0001", "甲", "你回来了", "S1", 1, 0.5, 2.5),
                                                     line("D0002", "乙", "我不走了", "S1", 2, 5.5, 7.5)})}},
                          {{"clip_id", "E01_C02"},
                           {"duration_seconds", 10},
                           {"continuity_in", "乙站在门口"},
                           {"continuity_out", "丙关上门"},
                           {"characters", {"丙"}},
                           {"transition_in", {{"type", "cut"}, {"bridge", "脚步声"}, {"previous_state", " 乙站在门口 "}}},
                           {"shots", Json::array({strict_shot("S2", 1, 10, {"丙"})})},
                           {"dialogue", Json::array({line("D0003", "丙", "门开着", "S2", 1, 0.5, 2.5)})}},
                      })}};
}

// This is the baseline for the cases below: as the untouched board gives no issue, whatever they
// report comes from their edit.
TEST(StrictAudit, CleanBoardPasses) { EXPECT_EQ(sc::audit(strict_script(), good_board(), 3.2), Strings{}); }

TEST(StrictAudit, EachFaultGivesItsIssue) {
    using Edit = std::function<void(Json&)>;
    // Some edits have results worth knowing. A shot number given as the text "2" is accepted.
    // Unstable movement is reported once per clip, though two shots have it. A shot without a
    // number is named by its position in the first finding and as None in the movement finding. A
    // clip of 10.03 seconds no longer agrees with shots totalling 10. A text entry among the clips
    // is skipped, and the clip after it is still compared with the last real one.
    const std::vector<std::pair<Edit, Strings>> cases = {
        {[](Json& b) { b["clips"][1]["clip_id"] = "E01_C01"; },
         {"E01_C01的片段编号为空或重复"}},
        {[](Json& b) { b["clips"][0]["clip_id"] = "  "; },
         {"片段的片段编号为空或重复"}},
        {[](Json& b) { b["clips"][1]["continuity_in"] = nullptr; },
         {"E01_C02缺少具体的开场或结束状态"}},
        {[](Json& b) { b["clips"][0]["shots"][1].erase("transition"); },
         {"E01_C01镜头2缺少切换依据"}},
        {[](Json& b) { b["clips"][0]["shots"][1]["shot_no"] = "2"; },
         {}},
        {[](Json& b) { b["clips"][0]["shots"][1]["scene_id"] = "S9"; },
         {"E01_C01镜头2的场次、编号或时长无效", "E01_C01第2句出现在错误场次"}},
        {[](Json& b) { b["clips"][0]["shots"][0]["movement"] = "手持"; b["clips"][0]["shots"][1]["movement"] = "快速推近"; },
         {"E01_C01仍含手持、环绕或甩镜等不稳定运镜"}},
        {[](Json& b) { b["clips"][0]["shots"][1]["movement"] = "推近后摇镜"; },
         {"E01_C01镜头2叠加了多个运镜方向，一个镜头只允许一种"}},
        {[](Json& b) { b["clips"][0]["shots"][1]["movement"] = "推近后摇镜"; b["clips"][0]["shots"][1].erase("shot_no"); },
         {"E01_C01镜头2的场次、编号或时长无效", "E01_C01镜头None叠加了多个运镜方向，一个镜头只允许一种"}},
        {[](Json& b) { b["clips"][0]["duration_seconds"] = 10.03; },
         {"E01_C01镜头总时长与片段时长不一致"}},
        {[](Json& b) { b["clips"][1].erase("transition_in"); },
         {"E01_C02缺少可追溯的入段转场，需引用上一段结束状态并写明开场承接"}},
        {[](Json& b) { b["clips"][1]["transition_in"]["previous_state"] = "别的状态"; },
         {"E01_C02缺少可追溯的入段转场，需引用上一段结束状态并写明开场承接"}},
        {[](Json& b) { b["clips"][1]["transition_in"]["type"] = "fade"; },
         {"E01_C02缺少可追溯的入段转场，需引用上一段结束状态并写明开场承接"}},
        {[](Json& b) {
             // Scene, line, cast and speaker move to S3 together, since any one left behind would
             // add a finding of its own. What remains is the move from 客厅 to 走廊 under the type
             // match, which does not announce a change of place.
             b["clips"][1]["shots"][0]["scene_id"] = "S3";
             b["clips"][1]["dialogue"] = {line("D0004", "丁", "谁在外面", "S3", 1, 0.5, 2.5)};
             b["clips"][1]["characters"] = {"丁"};
             b["clips"][1]["shots"][0]["characters"] = {"丁"};
             b["clips"][1]["transition_in"]["type"] = "match";
         },
         {"E01_C02换地点须说明空间或时间转场"}},
        {[](Json& b) {
             // One edit has three results. The clip now spans two places, D0002 belongs to S1 and
             // so sits in the wrong scene, and the next clip changes place with a mere cut because
             // this one now ends in 走廊. Keeping 乙 in the cast avoids a speaker finding.
             b["clips"][0]["shots"][1]["scene_id"] = "S3";
             b["clips"][0]["shots"][1]["characters"] = {"乙"};
         },
         {"E01_C01在一个视频片段内跨越多个空间（客厅、走廊）；一个片段只锁定一个实体空间，换地点请移到下一片段并建立到达镜头",
          "E01_C01第2句出现在错误场次", "E01_C02换地点须说明空间或时间转场"}},
        {[](Json& b) { b["clips"].insert(b["clips"].begin() + 1, "not a clip"); },
         {}},
        {[](Json& b) { b["clips"][0]["dialogue"][1]["source_line_id"] = "D0009"; },
         {"E01_C01第2句与锁定剧本的说话人或原文不符"}},
        {[](Json& b) { b["clips"][0]["dialogue"][1]["speaker"] = "甲"; },
         {"E01_C01第2句与锁定剧本的说话人或原文不符"}},
        {[](Json& b) { b["clips"][0]["dialogue"][1]["shot_no"] = 1; },
         {"E01_C01第2句跨切点或未完整落在指定镜头"}},
        {[](Json& b) { b["clips"][0]["characters"] = {"甲"}; },
         {"E01_C01第2句的说话人不在指定镜头画面内"}},
        {[](Json& b) { b["clips"][0]["shots"][1]["characters"] = Json(); },
         {"E01_C01第2句的说话人不在指定镜头画面内"}},
        {[](Json& b) { b["clips"][1]["dialogue"][0] = line("D0001", "甲", "你回来了", "S1", 1, 0.5, 2.5); },
         {"E01_C02第1句重复使用同一次原剧本台词", "E01_C02第1句出现在错误场次", "E01_C02第1句的说话人不在指定镜头画面内"}},
        {[](Json& b) { std::swap(b["clips"][0]["dialogue"][0]["source_line_id"], b["clips"][0]["dialogue"][1]["source_line_id"]); },
         {"E01_C01第1句与锁定剧本的说话人或原文不符", "E01_C01第2句与锁定剧本的说话人或原文不符"}},
        {[](Json& b) { b["clips"][0]["dialogue"][0] = {{"speaker", " "}, {"line", "你回来了"}}; b["clips"][0]["dialogue"].push_back(3); },
         {"E01_C01第1句缺少说话人或台词", "E01_C01第3句缺少说话人或台词"}},
        {[](Json& b) { b["clips"][0]["shots"][1]["prop_states"] = nullptr; b["clips"][0]["props"] = {"信"}; },
         {"E01_C01镜头1缺少道具「信」的起止状态", "E01_C01镜头2的道具状态格式无效"}},
    };
    // The dialogue cases show how findings stack. Reusing D0001 in the second clip is a repeat, in
    // the wrong scene, by a speaker who is not in the picture. Swapping two ids makes both lines
    // disagree with their source. A blank speaker or an entry that is not an object is reported as
    // incomplete and gets no further finding.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Edits change the board in place, so each case needs a fresh one.
        Json board = good_board();
        cases[i].first(board);
        EXPECT_EQ(sc::audit(strict_script(), board, 3.2), cases[i].second) << "case " << i;
    }
}

TEST(StrictAudit, NoScriptAndLenientBoards) {
    const Strings without = sc::audit(Json::object(), good_board(), 3.2);
    ASSERT_FALSE(without.empty());
    // The absent script is reported first. The audit then carries on, and as no scene or line can
    // be looked up, shots and lines are reported as well.
    EXPECT_EQ(without[0], "缺少锁定剧本，无法核对分镜对白和场次");
    EXPECT_EQ(std::count(without.begin(), without.end(), "E01_C01镜头1的场次、编号或时长无效"), 1);
    EXPECT_EQ(std::count(without.begin(), without.end(), "E01_C02第1句与锁定剧本的说话人或原文不符"), 1);

    // Off the current contract, malformed clips give only dialogue and prop findings.
    Json lenient = good_board();
    lenient.erase("shot_contract_version");
    lenient["clips"][0]["clip_id"] = "";
    lenient["clips"][0]["shots"][1].erase("transition");
    lenient["clips"][0]["shots"][1]["movement"] = "手持甩镜推近后摇镜";
    lenient["clips"][1].erase("transition_in");
    // Shot 7 does not exist, yet nothing is reported: on a lenient board a line is placed by its
    // times, and 5.5 to 7.5 fits the second shot. The empty cast is not held against the speaker
    // either.
    lenient["clips"][0]["dialogue"][1]["shot_no"] = 7;
    lenient["clips"][0]["characters"] = Json::array();
    EXPECT_EQ(sc::audit(strict_script(), lenient, 3.2), Strings{});
    // The version must be a number; as text it leaves the board lenient, unlike shot numbers,
    // which may be text.
    lenient["shot_contract_version"] = "1";
    EXPECT_EQ(sc::audit(strict_script(), lenient, 3.2), Strings{});
}

// Lenient clip without a script: only completeness, times, gap, speech and window.
Json timing_clip(std::vector<double> shots, std::vector<std::pair<double, double>> times, const std::string& words = "好") {
    Json clip = {{"clip_id", "C"}, {"duration_seconds", 15}, {"shots", Json::array()}, {"dialogue", Json::array()}};
    for (double s : shots) clip["shots"].push_back({{"duration_seconds", s}});
    for (const auto& [start, end] : times)
        clip["dialogue"].push_back({{"speaker", "甲"}, {"line", words}, {"start_second", start}, {"end_second", end}});
    return {{"clips", Json::array({clip})}};
}

TEST(DialogueLineAudit, TimingBoundaries) {
    struct Case {
        std::vector<double> shots;
        std::vector<std::pair<double, double>> times;
        std::string words;
        double rate;
        Strings issues;
    };
    const std::string ten = "一二三四五六七八九十";
    // Neighbouring values bracket each limit. In a clip of 15 seconds an end at 15.02 passes and
    // 15.03 does not. A pause of 0.30 passes, 0.20 does not. Ten characters at 3.2 per second take
    // 3.125 seconds, but 3.40 is refused and 3.41 accepted, so some extra time is required. At 5.5
    // the division gives about 1.8, yet 2.77 is still refused, so a faster rate does not shorten
    // the minimum in proportion. A start at 4.99 is accepted as belonging to the shot that begins
    // at 5.
    const std::vector<Case> cases = {
        {{15}, {{13.0, 15.02}}, "好", 3.2, {}},
        {{15}, {{13.0, 15.03}}, "好", 3.2, {"C第1句的起止时间无效", "C第1句跨切点或未完整落在指定镜头"}},
        {{15}, {{1.0, 3.0}, {3.30, 5.0}}, "好", 3.2, {}},
        {{15}, {{1.0, 3.0}, {3.20, 5.0}}, "好", 3.2, {"C第2句与前一句重叠、顺序颠倒或反应间隔不足"}},
        {{15}, {{0.0, 6.0}, {6.3, 7.5}, {6.5, 8.0}}, "好", 3.2, {"C第3句与前一句重叠、顺序颠倒或反应间隔不足"}},
        {{15}, {{2.0, 2.0}}, "好", 3.2, {"C第1句的起止时间无效", "C第1句跨切点或未完整落在指定镜头"}},
        {{15}, {{1.0, 4.41}}, ten, 3.2, {}},
        {{15}, {{1.0, 4.40}}, ten, 3.2, {"C第1句时长不足以按自然语速说完"}},
        {{15}, {{1.0, 3.81}}, ten, 5.5, {}},
        {{15}, {{1.0, 3.77}}, ten, 5.5, {"C第1句时长不足以按自然语速说完"}},
        {{5, 5, 5}, {{4.99, 6.2}}, "好", 3.2, {}},
        {{5, 5, 5}, {{4.0, 6.0}}, "好", 3.2, {"C第1句跨切点或未完整落在指定镜头"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The script is null, but a lenient board gets no finding about that.
        EXPECT_EQ(sc::audit(Json(), timing_clip(c.shots, c.times, c.words), c.rate), c.issues) << "case " << i;
    }
    // A shot without a length spoils every later window of the clip.
    Json broken = timing_clip({5, 5, 5}, {{11.0, 13.0}});
    broken["clips"][0]["shots"][1].erase("duration_seconds");
    EXPECT_EQ(sc::audit(Json(), broken, 3.2), Strings{"C第1句跨切点或未完整落在指定镜头"});
}

TEST(DialogueLineAudit, LenientLinesMatchTheScriptBySpeakerAndWords) {
    // The same line twice in the script may be staged twice; a third use repeats.
    Json twice = strict_script();
    twice["scenes"][0]["dialogue"].push_back({{"speaker", "甲"}, {"line", "你回来了"}});
    // The words contain a space that the script does not have, and they still match. The first two
    // uses take the two occurrences in the script, leaving none for the third.
    Json board = timing_clip({15}, {{0.5, 2.5}, {3.0, 5.0}, {5.5, 7.5}}, "你 回来了");
    EXPECT_EQ(sc::audit(twice, board, 3.2), Strings{"C第3句重复使用同一次原剧本台词"});

    // B then A, also across clips; a shot without scene_id is not judged for its scene.
    Json swapped = {{"clips", Json::array({
                                  {{"clip_id", "C1"}, {"duration_seconds", 15}, {"shots", Json::array({{{"duration_seconds", 15}, {"scene_id", "S1"}}})},
                                   {"dialogue", Json::array({{{"speaker", "乙"}, {"line", "我不走了"}, {"start_second", 1}, {"end_second", 3}}})}},
                                  {{"clip_id", "C2"}, {"duration_seconds", 15}, {"shots", Json::array({{{"duration_seconds", 15}}})},
                                   {"dialogue", Json::array({{{"speaker", "甲"}, {"line", "你回来了"}, {"start_second", 1}, {"end_second", 3}},
                                                             {{"speaker", "丁"}, {"line", "谁在外面"}, {"start_second", 4}, {"end_second", 6}},
                                                             {{"speaker", "丁"}, {"line", "别的话"}, {"start_second", 7}, {"end_second", 9}}})}},
                              })}};
    // C1 has already used the script's second line, so going back to its first one in C2 breaks
    // the order. 丁 moves forward again and passes, and the last line has a known speaker but words
    // found nowhere in the script.
    EXPECT_EQ(sc::audit(strict_script(), swapped, 3.2),
              (Strings{"C2第1句改变了原剧本的台词顺序", "C2第3句与锁定剧本的说话人或原文不符"}));
    // Once the shot names S1, the line from S3 is in the wrong scene. The line of 甲 belongs to S1,
    // so it keeps just its order finding.
    swapped["clips"][1]["shots"][0]["scene_id"] = "S1";
    EXPECT_EQ(sc::audit(strict_script(), swapped, 3.2),
              (Strings{"C2第1句改变了原剧本的台词顺序", "C2第2句出现在错误场次", "C2第3句与锁定剧本的说话人或原文不符"}));
}

}  // namespace
