// Placing staged lines on shots, measuring what a clip's speech needs, and
// timing a clip in whole centiseconds.
#include <gtest/gtest.h>

#include "app/storyboard/clip_planner.h"
#include "planner_fixtures.h"

namespace cp = app::clip_planner;
using app::Json;
using namespace planner_fixtures;

namespace {

// Reduces an assignment to dialogue positions per shot. The outer position is the shot's position,
// and a silent shot still adds an empty list, so {{}, {}} (two silent shots) and {} (nothing
// assigned) stay different results.
std::vector<std::vector<std::size_t>> group_indexes(const cp::Assignment& a) {
    std::vector<std::vector<std::size_t>> out;
    for (const auto& g : a.groups) {
        out.emplace_back();
        for (const auto& p : g) out.back().push_back(p.index);
    }
    return out;
}

using Groups = std::vector<std::vector<std::size_t>>;

// ---- assignment ------------------------------------------------------------------

TEST(Assignment, WorkedExample) {
    const Json s = script({scene("s1", {say("甲", "第一句话"), say("乙", "第二句话"), say("甲", "第三句话")}),
                           scene("s2", {say("丙", "第四句话")})});
    const Json ledger = cp::source_lines(s);
    const Json c = clip({shot(1, "s1", {"甲", "乙"}, 4), shot(2, "s1", {"乙"}, 4), shot(3, "s2", {}, 4)},
                        {staged(ledger, 1, 1), staged(ledger, 2, 2), staged(ledger, 3), staged(ledger, 4)},
                        {"甲", "乙"});
    const Json before = c;
    const cp::Assignment a = cp::_assign_dialogue(c, sources_of(s), 3.2);
    ASSERT_TRUE(a.issues.empty()) << a.issues.front();
    EXPECT_EQ(group_indexes(a), (Groups{{0}, {1, 2}, {3}}));
    EXPECT_EQ(Json(a.shot_casts), Json::parse(R"([["甲","乙"],["乙","甲"],["丙"]])"));
    // This list runs parallel to the shots. Shot 1 has an empty entry because its cast already
    // held its speaker; the other two show who had to be put in.
    EXPECT_EQ(a.added_speakers, (std::vector<std::vector<std::string>>{{}, {"甲"}, {"丙"}}));
    EXPECT_EQ(a.clip_cast, Json::parse(R"(["甲","乙","丙"])"));
    EXPECT_EQ(a.original, (std::vector<double>{4, 4, 4}));
    // The extended casts exist only in the result. The clip passed in must stay as it was, so a
    // caller can drop the assignment without undoing anything.
    EXPECT_EQ(c, before);
}

TEST(Assignment, ShotLengthsMustBeRealSeconds) {
    const Json s = script({scene("s1", {say("甲", "好")})});
    // A length must lie above 0 and at most 600. Text counts only if it reads as a finite number,
    // so "inf" fails together with "长" and null.
    for (const Json& bad : {Json(0), Json(-1), Json(600.5), Json("长"), Json(), Json("inf")}) {
        const Json c = clip({shot(1, "s1", {"甲"}, 3), shot(2, "s1", {"甲"}, bad)}, {});
        const auto a = cp::_assign_dialogue(c, sources_of(s), 3.2);
        // Shot 1 is valid here, so a single bad shot is enough to stop the assignment: one message
        // and no groups, not a partial placement.
        EXPECT_EQ(a.issues, std::vector<std::string>{"镜头时长必须是有效的秒数"}) << bad.dump();
        EXPECT_TRUE(a.groups.empty());
    }
    // The accepted edge cases: 600 is inside the range, and numeric text with spaces around it is
    // read as 2.5.
    const Json ok = clip({shot(1, "s1", {"甲"}, 600), shot(2, "s1", {"甲"}, " 2.5 ")}, {});
    const auto a = cp::_assign_dialogue(ok, sources_of(s), 3.2);
    EXPECT_TRUE(a.issues.empty());
    EXPECT_EQ(a.original, (std::vector<double>{600, 2.5}));
    EXPECT_EQ(group_indexes(a), (Groups{{}, {}}));
}

TEST(Assignment, ClipWithoutDialogueKeepsCopiesOfItsCasts) {
    Json c = clip({shot(1, "s1", {"甲"}, 3)}, {}, {"甲", "乙"});
    // Dropping the key differs from passing an empty list. Even then both casts must come back
    // filled, because they are taken from the clip and not built from its lines.
    c.erase("dialogue");
    const auto a = cp::_assign_dialogue(c, {}, 3.2);
    EXPECT_TRUE(a.issues.empty());
    EXPECT_EQ(a.clip_cast, Json::parse(R"(["甲","乙"])"));
    EXPECT_EQ(Json(a.shot_casts), Json::parse(R"([["甲"]])"));
}

TEST(Assignment, AnchorsAndTheCursor) {
    const Json s = script({scene("s1", {say("甲", "一"), say("甲", "二"), say("甲", "三")})});
    const Json ledger = cp::source_lines(s);
    const auto shots = std::vector<Json>{shot(1, "s1", {"甲"}, 3), shot(2, "s1", {"甲"}, 3)};
    // Without numbers both lines land on the first shot that shows the speaker.
    auto a = cp::_assign_dialogue(clip(shots, {staged(ledger, 1), staged(ledger, 2)}), sources_of(s), 3.2);
    EXPECT_EQ(group_indexes(a), (Groups{{0, 1}, {}}));
    // A line naming shot 2 moves there, and no later line goes back to shot 1.
    a = cp::_assign_dialogue(clip(shots, {staged(ledger, 1), staged(ledger, 2, 2), staged(ledger, 3, 1)}),
                             sources_of(s), 3.2);
    // The third line asks for shot 1 but lands on shot 2 with no issue raised. Keeping the lines
    // in spoken order outranks a number that points backwards.
    EXPECT_EQ(group_indexes(a), (Groups{{0}, {1, 2}}));
    // A number that two candidates share anchors nothing.
    const auto twins = std::vector<Json>{shot(4, "s1", {"乙"}, 3), shot(4, "s1", {"乙"}, 3)};
    // Both shots carry number 4 and neither shows 甲, so the number, the cast and being the scene's
    // sole shot all fail to single one out. The line is reported instead of being put on the first
    // match.
    a = cp::_assign_dialogue(clip(twins, {staged(ledger, 1, 4)}), sources_of(s), 3.2);
    ASSERT_EQ(a.issues.size(), 1u);
    EXPECT_NE(a.issues[0].find("缺少可确认的说话镜头"), std::string::npos);
}

// A scene with exactly one shot leaves no doubt about where its line is spoken, so the speaker
// joins that shot's cast and the clip's cast. With two such shots the same line would be an issue,
// as MissingSpeakingShot shows.
TEST(Assignment, SingleShotOfTheSceneTakesAnUncastSpeaker) {
    const Json s = script({scene("s1", {say("丁", "来了")})});
    const Json ledger = cp::source_lines(s);
    const auto a = cp::_assign_dialogue(clip({shot(1, "s1", {"甲"}, 3)}, {staged(ledger, 1)}, {"甲"}), sources_of(s), 3.2);
    EXPECT_EQ(group_indexes(a), (Groups{{0}}));
    EXPECT_EQ(Json(a.shot_casts), Json::parse(R"([["甲","丁"]])"));
    EXPECT_EQ(a.added_speakers[0], std::vector<std::string>{"丁"});
    EXPECT_EQ(a.clip_cast, Json::parse(R"(["甲","丁"])"));
}

TEST(Assignment, MissingSpeakingShot) {
    const Json s = script({scene("S1", {say("甲", "一"), say("丙", "二")}), scene("S2", {say("乙", "三")})});
    const Json ledger = cp::source_lines(s);
    const auto shots = std::vector<Json>{shot(1, "S1", {"乙"}, 3), shot(2, "S1", {"乙"}, 3), shot(3, "", {}, 3)};
    // Number 7 matches no shot, and neither S1 shot shows 甲. The message gives the line's
    // position, ledger id, speaker and scene, then the scene of each shot in the clip, with 空场次
    // for a blank one.
    auto a = cp::_assign_dialogue(clip(shots, {staged(ledger, 1, 7)}), sources_of(s), 3.2);
    EXPECT_EQ(a.issues, std::vector<std::string>{
                            "第1句 D0001（甲，原场次 S1）缺少可确认的说话镜头。本片段镜头场次为 S1、S1、空场次。"
                            "请在对应场次明确安排该人物开口，或把整句和说话镜头移到相邻片段"});
    // The scene's only shot lies behind the cursor.
    const auto back = std::vector<Json>{shot(1, "S1", {"丙"}, 3), shot(2, "S2", {"乙"}, 3)};
    // The S2 line comes first and moves placement to shot 2. The 丙 line then finds its S1 shot
    // already passed, although that shot does show 丙. 第2句 is the position in the clip and D0002
    // the ledger id; the two agree here by chance.
    a = cp::_assign_dialogue(clip(back, {staged(ledger, 3), staged(ledger, 2)}), sources_of(s), 3.2);
    ASSERT_EQ(a.issues.size(), 1u);
    EXPECT_EQ(a.issues[0].rfind("第2句 D0002（丙，原场次 S1）", 0), 0u) << a.issues[0];
    // The scene is not in the clip at all.
    a = cp::_assign_dialogue(clip({shot(1, "S1", {"甲"}, 3)}, {staged(ledger, 3)}), sources_of(s), 3.2);
    EXPECT_EQ(a.issues.size(), 1u);
}

// Whitespace is ignored when a line is compared with the script, punctuation is not: "你好" matches
// "你 好", while "你好。" does not. Spaces around the speaker's name are ignored too.
TEST(Assignment, LinesMustMatchTheLockedScript) {
    const Json s = script({scene("s1", {say("甲", "你 好")})});
    const Json ledger = cp::source_lines(s);
    const auto shots = std::vector<Json>{shot(1, "s1", {"甲"}, 3)};
    const std::string mismatch = "第1句与锁定剧本的说话人或原文不符";
    struct Case {
        Json entry;
        std::string issue;
    };
    Json unknown = staged(ledger, 1);
    unknown["source_line_id"] = "D0009";
    Json other_speaker = staged(ledger, 1);
    other_speaker["speaker"] = "乙";
    Json other_text = staged(ledger, 1);
    other_text["line"] = "你好。";
    Json spaced = staged(ledger, 1);
    spaced["speaker"] = " 甲 ";
    spaced["line"] = "你好";
    // An unknown id, a wrong speaker and a wrong text share one message. An entry that is not an
    // object gets its own, since it has no fields to compare. An empty issue string marks the case
    // that must pass.
    const std::vector<Case> cases = {
        {unknown, mismatch}, {other_speaker, mismatch}, {other_text, mismatch},
        {spaced, ""},        {Json("你好"), "第1句台词格式无效"},
    };
    for (const auto& c : cases) {
        const auto a = cp::_assign_dialogue(clip(shots, {c.entry}), sources_of(s), 3.2);
        EXPECT_EQ(a.issues, c.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.issue})
            << c.entry.dump();
    }
}

// At 3.2 characters per second plus 0.3 s, 10 characters take 3.125 + 0.3 = 3.425 s, which rounds
// up to 343 cs. "好的！" counts as two characters, 0.625 + 0.3 = 0.925 s, so 93. One character would
// give 62 cs but is lifted to 80, the least a line gets. Seven characters give 248.75, so 249.
TEST(Assignment, SpeechNeedsRoundUpToCentiseconds) {
    const Json s = script({scene("s1", {say("甲", words(10)), say("甲", "好的！"), say("甲", "好"), say("甲", words(7))})});
    const Json ledger = cp::source_lines(s);
    const auto a = cp::_assign_dialogue(
        clip({shot(1, "s1", {"甲"}, 3)}, {staged(ledger, 1), staged(ledger, 2), staged(ledger, 3), staged(ledger, 4)}),
        sources_of(s), 3.2);
    ASSERT_TRUE(a.issues.empty());
    std::vector<long long> needs;
    for (const auto& p : a.groups[0]) needs.push_back(p.speech);
    EXPECT_EQ(needs, (std::vector<long long>{343, 93, 80, 249}));
}

// ---- minimums and capacity ---------------------------------------------------------

TEST(Capacity, ShotMinimums) {
    using G = std::vector<std::vector<cp::PlacedLine>>;
    // A speaking shot needs its speech plus 35 cs before the first line and 20 cs after the last:
    // 250 + 55 = 305. Its written 4 s plays no part.
    EXPECT_EQ(cp::_shot_minimums(G{{{0, 250}}}, {4}), std::vector<long long>{305});
    // Neighbouring lines on one shot are 25 cs apart: 200 + 25 + 150 + 55 = 430.
    EXPECT_EQ(cp::_shot_minimums(G{{{0, 200}, {1, 150}}}, {4}), std::vector<long long>{430});
    // A silent shot must keep its written length up to 100 cs, and at least 1 cs. So 2.5 s and 600
    // s both need 100, 0.4 s needs 40, and 0.004 s is lifted to 1. The 12.5 cs case gives 12, not
    // 13.
    EXPECT_EQ(cp::_shot_minimums(G{{}, {}, {}, {}, {}}, {2.5, 0.4, 0.125, 0.004, 600}),
              (std::vector<long long>{100, 40, 12, 1, 100}));
}

TEST(Capacity, MeasuresSpeechAndSilentShots) {
    // 6 + 4 characters: 218 + 155 cs on one shot, 453 with its pauses; two silent 3 s shots add 100 each.
    const Json s = script({scene("s1", {say("甲", words(6)), say("甲", words(4))})});
    const Json ledger = cp::source_lines(s);
    Json c = clip({shot(1, "s1", {"甲"}, 4), shot(2, "s1", {}, 3), shot(3, "s1", {}, 3)},
                  {staged(ledger, 1, 1), staged(ledger, 2, 1)});
    // A leftover time from earlier planning must not influence the measurement, which rests on the
    // text alone.
    c["dialogue"][0]["start_second"] = 9.9;
    const Json before = c;
    const cp::Capacity cap = cp::clip_capacity(c, sources_of(s), 3.2, 15);
    EXPECT_TRUE(cap.issues.empty());
    // 453 + 100 + 100. The written lengths add up to 10 s, but required counts what the clip
    // cannot do without, so it stays at 6.53 s.
    EXPECT_EQ(cap.required, 653);
    EXPECT_EQ(cap.ceiling, 1500);
    EXPECT_FALSE(cap.overflow);
    EXPECT_EQ(c, before);
}

// Two 20-character lines (655 cs each) on one shot need 1390 cs; silent shots
// of 1 s and `tail` seconds bring the clip to 1500 (0.1 s) or 1501 (0.11 s).
Json edge_clip(const Json& ledger, double tail) {
    // Neither line has a shot number, and both land on shot 1, the only one that shows 甲. The
    // silent shots count in full because neither is longer than 1 s: 1390 + 100 + 10 = 1500, or
    // 1390 + 100 + 11 = 1501.
    return clip({shot(1, "s1", {"甲"}, 5), shot(2, "s1", {}, 1.0), shot(3, "s1", {}, tail)},
                {staged(ledger, 1), staged(ledger, 2)}, {"甲"});
}

const Json& two_long_lines() {
    // Built once and shared by several tests, hence the const reference. A test that needs a
    // different script must build its own.
    static const Json s = script({scene("s1", {say("甲", words(20)), say("甲", words(20))})});
    return s;
}

TEST(Capacity, OverflowStartsAboveTheCeiling) {
    const Json& s = two_long_lines();
    const Json ledger = cp::source_lines(s);
    // Exactly 1500 of 1500 still fits; the clip overflows from the first centisecond above.
    const auto at = cp::clip_capacity(edge_clip(ledger, 0.1), sources_of(s), 3.2, 15);
    EXPECT_EQ(at.required, 1500);
    EXPECT_FALSE(at.overflow);
    const auto over = cp::clip_capacity(edge_clip(ledger, 0.11), sources_of(s), 3.2, 15);
    EXPECT_EQ(over.required, 1501);
    EXPECT_TRUE(over.overflow);
}

TEST(Capacity, UnmeasurableClips) {
    const std::vector<std::string> no_shots{"片段缺少镜头"};
    // A clip that is no object, has no shots key, has an empty list or has text in place of the
    // list gives the same single issue. The ceiling is filled in even so, while required stays 0
    // and overflow false. A caller therefore has to look at issues before trusting overflow.
    for (const Json& c : {Json("片段"), Json::object(), Json{{"shots", Json::array()}}, Json{{"shots", "镜头"}}}) {
        const auto cap = cp::clip_capacity(c, {}, 3.2, 15);
        EXPECT_EQ(cap.issues, no_shots) << c.dump();
        EXPECT_EQ(cap.required, 0);
        EXPECT_EQ(cap.ceiling, 1500);
        EXPECT_FALSE(cap.overflow);
    }
    const auto cap = cp::clip_capacity(clip({shot(1, "s1", {}, 0)}, {}), {}, 3.2, 15);
    EXPECT_EQ(cap.issues, std::vector<std::string>{"镜头时长必须是有效的秒数"});
    EXPECT_EQ(cap.required, 0);
    EXPECT_FALSE(cap.overflow);
}

// ---- planning --------------------------------------------------------------------------

// Shot lengths, line times and the clip length of a planned clip.
struct Timing {
    std::vector<double> shots;
    std::vector<std::pair<double, double>> lines;
    // Kept as Json, not double, so that a test can tell the integer 14 from 14.0.
    Json duration;
};

// Call this after planning has succeeded: it reads the times as numbers and does not check that
// they are there.
Timing timing_of(const Json& c) {
    Timing t;
    for (const Json& s : c["shots"]) t.shots.push_back(s["duration_seconds"].get<double>());
    for (const Json& l : c["dialogue"]) t.lines.emplace_back(l["start_second"].get<double>(), l["end_second"].get<double>());
    t.duration = c["duration_seconds"];
    return t;
}

TEST(Planning, WorkedExample) {
    // Needs 249 cs on shot 1 (minimum 304), none on shot 2 (100), 218 and 155 cs on shot 3 (453).
    const Json s = script({scene("s1", {say("甲", words(7)), say("乙", words(6)), say("甲", words(4))})});
    const Json ledger = cp::source_lines(s);
    Json c = clip({shot(1, "s1", {"甲"}, 4.0), shot(2, "s1", {}, 6.0), shot(3, "s1", {"甲", "乙"}, 5.5)},
                  {staged(ledger, 1, 1), staged(ledger, 2, 3), staged(ledger, 3, 3)}, {"甲", "乙"}, 14);
    ASSERT_TRUE(cp::plan_clip_dialogue(c, sources_of(s), 3.2, 15).empty());
    const Timing t = timing_of(c);
    // The written lengths make 15.5 s against a target of 14, so 1.5 s must go. Shot 1 can spare
    // 0.96 s, shot 2 5 s and shot 3 0.97 s. Shot 2 has the most to spare and gives up the whole
    // amount: 6.0 becomes 4.5.
    EXPECT_EQ(t.shots, (std::vector<double>{4.0, 4.5, 5.5}));
    // Times count from the start of the clip. Shot 3 starts at 4.0 + 4.5 = 8.5, so its first line
    // starts at 8.85 and ends 2.18 s later at 11.03. The next follows after 0.25 s, at 11.28.
    EXPECT_EQ(t.lines, (std::vector<std::pair<double, double>>{{0.35, 2.84}, {8.85, 11.03}, {11.28, 12.83}}));
    EXPECT_EQ(t.duration, Json(14));
    EXPECT_TRUE(t.duration.is_number_integer());
    EXPECT_EQ(c["dialogue"][1]["shot_no"], 3);
    // Planning again moves nothing.
    const Json planned = c;
    // The second run reads the lengths, casts and times written by the first. It must come out
    // identical, or saved clips would drift each time they are planned.
    ASSERT_TRUE(cp::plan_clip_dialogue(c, sources_of(s), 3.2, 15).empty());
    EXPECT_EQ(c, planned);
}

TEST(Planning, TargetLength) {
    // One 20-character line (655 cs, shot minimum 710) and silent shots.
    const Json& s = two_long_lines();
    const Json ledger = cp::source_lines(s);
    struct Case {
        Json requested;
        std::vector<Json> written;
        int lines;
        long long target;
    };
    // A request is rounded up to whole seconds; one that is no finite number is replaced by the
    // written total. The result is held between 12 and 15: asking for 5 gives 12 although the
    // content needs only 7.1 + 1 + 1 = 9.1 s. Speech can raise it further, as in the last case.
    // The 12.3 s total is taken before shot 1 grows from 5 to 7.1 s.
    const std::vector<Case> cases = {
        {13.2, {5, 2, 2}, 1, 14},
        {13.0, {5, 2, 2}, 1, 13},
        {20, {5, 2, 2}, 1, 15},
        {5, {5, 2, 2}, 1, 12},
        {Json(), {5, 3.1, 4.2}, 1, 13},  // written lengths 12.3 s round up
        {"长", {5, 3.1, 4.2}, 1, 13},
        {"inf", {5, 3.1, 4.2}, 1, 13},
        {12, {5}, 2, 14},                // speech alone needs 13.9 s
    };
    for (const auto& k : cases) {
        std::vector<Json> shots;
        for (std::size_t i = 0; i < k.written.size(); ++i)
            shots.push_back(shot(static_cast<int>(i) + 1, "s1", {"甲"}, k.written[i]));
        std::vector<Json> lines{staged(ledger, 1)};
        if (k.lines == 2) lines.push_back(staged(ledger, 2));
        Json c = clip(shots, lines, {"甲"}, k.requested);
        ASSERT_TRUE(cp::plan_clip_dialogue(c, sources_of(s), 3.2, 15).empty());
        EXPECT_EQ(c["duration_seconds"], k.target) << k.requested.dump();
        double total = 0;
        for (const Json& sh : c["shots"]) total += sh["duration_seconds"].get<double>() * 100;
        // The shots must fill the clip exactly, to the centisecond. Rounding the sum removes
        // floating-point noise from adding values such as 7.1.
        EXPECT_EQ(std::llround(total), k.target * 100) << k.requested.dump();
    }
}

TEST(Planning, FullClipAndOverflow) {
    const Json& s = two_long_lines();
    const Json ledger = cp::source_lines(s);
    Json full = edge_clip(ledger, 0.1);
    ASSERT_TRUE(cp::plan_clip_dialogue(full, sources_of(s), 3.2, 15).empty());
    // Shot 1 was written as 5 s and grows to the 13.9 s its two lines need. Both silent shots are
    // already at their minimum, so nothing can shrink.
    EXPECT_EQ(timing_of(full).shots, (std::vector<double>{13.9, 1.0, 0.1}));
    EXPECT_EQ(full["duration_seconds"], 15);

    Json over = edge_clip(ledger, 0.11);
    const Json before = over;
    EXPECT_EQ(cp::plan_clip_dialogue(over, sources_of(s), 3.2, 15),
              std::vector<std::string>{"台词、停顿及必要镜头至少需 15.01 秒，片段上限 15 秒，请把完整台词连同原场次镜头分到相邻片段"});
    // A refused clip is left exactly as it came, with no half-written casts, times or numbers. The
    // same holds below for a line that does not match the script.
    EXPECT_EQ(over, before);

    Json wrong = edge_clip(ledger, 0.1);
    wrong["dialogue"][1]["line"] = "别的话";
    const Json untouched = wrong;
    EXPECT_EQ(cp::plan_clip_dialogue(wrong, sources_of(s), 3.2, 15),
              std::vector<std::string>{"第2句与锁定剧本的说话人或原文不符"});
    EXPECT_EQ(wrong, untouched);
}

TEST(Planning, ShrinkingAndGrowing) {
    const Json s = script({scene("s1", {say("甲", words(20))})});
    const Json ledger = cp::source_lines(s);
    struct Case {
        std::vector<double> written;
        Json requested;
        std::vector<double> planned;
    };
    // In the second case 2.1 s must go while shots 2 and 3 can each spare 3, and shot 2 gives it
    // all. In the third the total is 7.1 + 12 = 19.1 s after the raise, so 7.1 s must go: shots 2
    // to 4 drop by 2 s to their minimum of 1, and the last gives the remaining 1.1.
    const std::vector<Case> cases = {
        // Too short in total: only the last shot grows.
        {{7.1, 2, 1}, 12, {7.1, 2, 2.9}},
        // Equal slack: the earlier shot gives time up first.
        {{7.1, 4, 4}, 13, {7.1, 1.9, 4}},
        // A 1 s shot holding a 655 cs line is raised to its 710 cs minimum first.
        {{1, 3, 3, 3, 3}, 12, {7.1, 1, 1, 1, 1.9}},
    };
    for (const auto& k : cases) {
        std::vector<Json> shots;
        for (std::size_t i = 0; i < k.written.size(); ++i)
            shots.push_back(shot(static_cast<int>(i) + 1, "s1", {"甲"}, k.written[i]));
        Json c = clip(shots, {staged(ledger, 1)}, {"甲"}, k.requested);
        ASSERT_TRUE(cp::plan_clip_dialogue(c, sources_of(s), 3.2, 15).empty());
        EXPECT_EQ(timing_of(c).shots, k.planned) << Json(k.written).dump();
    }
}

TEST(Planning, FaceCuesCastsAndNumbers) {
    const Json s = script({scene("s1", {say("丁", "来了"), say("戊", "走吧")}), scene("s2", {say("丙", "好")})});
    const Json ledger = cp::source_lines(s);
    // The shot numbers are out of order on purpose, and no line names one. Each scene has one
    // shot, so both s1 lines go to the first shot and the s2 line to the second.
    Json c = clip({shot(7, "s1", {"甲"}, 4, "推门而入"), shot(9, "s2", {}, 4, " "), shot(3, "s3", {"乙"}, 4)},
                  {staged(ledger, 1), staged(ledger, 2), staged(ledger, 3)}, {});
    c["characters"] = Json::array();
    ASSERT_TRUE(cp::plan_clip_dialogue(c, sources_of(s), 3.2, 15).empty());
    // The cues follow the existing action after a space, one per speaker in speaking order. The
    // blank action of the second shot is replaced, so its cue has no leading space, and the silent
    // third shot gets none.
    EXPECT_EQ(c["shots"][0]["action"], "推门而入 丁说话时面部入镜，口型清晰。戊说话时面部入镜，口型清晰。");
    EXPECT_EQ(c["shots"][0]["characters"], Json::parse(R"(["甲","丁","戊"])"));
    EXPECT_EQ(c["shots"][1]["action"], "丙说话时面部入镜，口型清晰。");
    EXPECT_EQ(c["shots"][2]["action"], "");
    EXPECT_EQ(c["shots"][2]["characters"], Json::parse(R"(["乙"])"));
    // The clip's cast gains the speakers that were added, in order. 甲 and 乙 are listed on shots
    // but have no lines, so they are not copied up.
    EXPECT_EQ(c["characters"], Json::parse(R"(["丁","戊","丙"])"));
    std::vector<Json> numbers;
    for (const Json& sh : c["shots"]) numbers.push_back(sh["shot_no"]);
    EXPECT_EQ(Json(numbers), Json::parse("[1,2,3]"));
    // Shots are renumbered from 1 by position, and lines get the new numbers: the shot written as
    // 9 is now 2.
    EXPECT_EQ(c["dialogue"][2]["shot_no"], 2);

    // A silent clip has an empty assignment cast and keeps its own.
    Json silent = clip({shot(1, "s1", {}, 4)}, {});
    // Plain text in place of a list makes it visible that the field is left alone, not rebuilt.
    silent["characters"] = "甲";
    ASSERT_TRUE(cp::plan_clip_dialogue(silent, {}, 3.2, 15).empty());
    EXPECT_EQ(silent["characters"], "甲");
    // Dialogue line keys keep the ledger's five first, then shot and times.
    std::vector<std::string> keys;
    for (auto it = c["dialogue"][0].begin(); it != c["dialogue"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source_line_id", "scene_id", "speaker", "line", "delivery", "shot_no",
                                              "start_second", "end_second"}));
}

}  // namespace
