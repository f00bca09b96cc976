/*
 * Tests place_clip_dialogue, which gives the lines of a clip start and end times inside one shot
 * and returns what it could not settle. It changes the clip itself: a line that does not fit may
 * borrow seconds from later shots, make the clip longer up to 15 seconds, or move to another shot.
 * The tests therefore compare the returned messages, the shot lengths and the times together. A
 * line of n characters takes n / 3.2 + 0.3 seconds at the default rate, so 11 characters need
 * 3.7375 and 20 need 6.55.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <optional>

#include "app/base/errors.h"
#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;
using Strings = std::vector<std::string>;

namespace {

// Lines of n spoken characters that pass every style check ("的" marks a predicate).
std::string chars(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "的";
    return out;
}

// One line of a test clip. A null shot_no or missing times leave the fields out of the Json, which
// is how a line without an anchor is built.
struct Line {
    int length;
    Json shot_no = nullptr;
    std::optional<std::pair<double, double>> times = std::nullopt;
};

// Builds a clip from plain numbers; a null duration leaves duration_seconds out, so the code under
// test has to fall back on clip_seconds.
Json clip_of(Json duration, const std::vector<double>& shots, const std::vector<Line>& lines) {
    Json clip = Json::object();
    if (!duration.is_null()) clip["duration_seconds"] = duration;
    clip["shots"] = Json::array();
    for (double d : shots) clip["shots"].push_back({{"duration_seconds", d}});
    clip["dialogue"] = Json::array();
    for (const auto& l : lines) {
        Json line = {{"speaker", "甲"}, {"line", chars(l.length)}};
        if (!l.shot_no.is_null()) line["shot_no"] = l.shot_no;
        if (l.times) {
            line["start_second"] = l.times->first;
            line["end_second"] = l.times->second;
        }
        clip["dialogue"].push_back(line);
    }
    return clip;
}

std::vector<double> shot_lengths(const Json& clip) {
    std::vector<double> out;
    for (const auto& shot : clip["shots"]) out.push_back(shot["duration_seconds"].get<double>());
    return out;
}

// Use this just for lines that carry both times: operator[] on a const Json does not create a
// missing key.
std::pair<double, double> times_of(const Json& clip, std::size_t i) {
    const Json& line = clip["dialogue"][i];
    return {line["start_second"].get<double>(), line["end_second"].get<double>()};
}

// Every placed line lies inside one shot, clear of its cut points.
void expect_inside_one_shot(const Json& clip) {
    // The windows are computed from the final clip, since placing may have changed the shot
    // lengths. The small tolerances allow for rounding to hundredths: one fixture ends a line at
    // 4.14 in a shot that ends at 4.29.
    const auto windows = dlg::shot_windows(clip);
    for (std::size_t i = 0; i < clip["dialogue"].size(); ++i) {
        const auto [start, end] = times_of(clip, i);
        const bool inside = std::any_of(windows.begin(), windows.end(), [&](const auto& w) {
            return start >= w.first + dlg::LEAD_IN_SECONDS - 0.01 && end <= w.second - dlg::SHOT_EDGE_SECONDS + 0.06;
        });
        EXPECT_TRUE(inside) << "line " << i + 1 << " at " << start << "-" << end;
    }
}

using Pairs = std::vector<std::pair<double, double>>;

TEST(DialoguePlacement, ShotWindowsAreRunningSums) {
    // The text "x" gets no window at all, while a null or missing length gives an empty window at
    // the running sum. Six entries thus make five windows, and the last starts at 4 + 2.5 = 6.5.
    // Number text such as "2.5" is converted.
    const Json clip = {{"shots", {{{"duration_seconds", 4}}, "x", {{"duration_seconds", "2.5"}}, {{"duration_seconds", nullptr}},
                                  Json::object(), {{"duration_seconds", 3}}}}};
    EXPECT_EQ(dlg::shot_windows(clip), (Pairs{{0, 4}, {4, 6.5}, {6.5, 6.5}, {6.5, 6.5}, {6.5, 9.5}}));
    EXPECT_TRUE(dlg::shot_windows(Json::object()).empty());
}

TEST(DialoguePlacement, ClipLengthBand) {
    // Half a second beyond either end of the 12-15 band is tolerated: 11.5 and 15.5 pass, 11.4 and
    // 15.6 do not.
    const std::vector<std::pair<Json, std::string>> cases = {
        {15.5, ""}, {11.5, ""}, {15.6, "片段时长15.6秒不在12-15秒范围内"}, {11.4, "片段时长11.4秒不在12-15秒范围内"},
    };
    for (const auto& [length, message] : cases) {
        Json clip = clip_of(length, {length.get<double>()}, {{11, 1, {{0.5, 4.0}}}});
        const Strings issues = dlg::place_clip_dialogue(clip);
        EXPECT_EQ(issues, message.empty() ? Strings{} : Strings{message}) << length;
        // The line is placed even if the length is reported. Its start is kept and the end
        // recomputed: 0.5 + 3.7375 = 4.2375, rounded to 4.24.
        EXPECT_EQ(times_of(clip, 0), std::make_pair(0.5, 4.24));
    }
    // A clip without a length is taken as clip_seconds long.
    Json missing = clip_of(nullptr, {10}, {{11}});
    // With 10 seconds asked for, a length of 10 is accepted although it lies below the band; 20 is
    // still refused.
    EXPECT_EQ(dlg::place_clip_dialogue(missing, 3.2, 20, 10), Strings{});
    missing = clip_of(nullptr, {10}, {{11}});
    EXPECT_EQ(dlg::place_clip_dialogue(missing, 3.2, 20, 20), Strings{"片段时长20秒不在12-15秒范围内"});
}

// A clip without a length is taken as clip_seconds long; when it grows, the
// length field is added to the clip, and the lines placed before and after
// that must still be written into the clip itself.
TEST(DialoguePlacement, ClipWithoutLengthGrowsInPlace) {
    // The first line ends at 0.35 + 6.55 = 6.9. After a pause of 0.25 the second runs from 7.15 to
    // 13.7, too long for 12 seconds, so the clip grows to 14.
    Json clip = clip_of(nullptr, {12}, {{20}, {20}});
    EXPECT_EQ(dlg::place_clip_dialogue(clip, 3.2, 20, 12), Strings{});
    EXPECT_EQ(clip["duration_seconds"], 14.0);
    EXPECT_EQ(shot_lengths(clip), std::vector<double>{14.0});
    EXPECT_EQ(times_of(clip, 0), std::make_pair(0.35, 6.9));
    EXPECT_EQ(times_of(clip, 1), std::make_pair(7.15, 13.7));
}

// A clip before placing and the state it must be left in, with one pair in placed for each of the
// lines.
struct Fixture {
    const char* name;
    double duration;
    std::vector<double> shots;
    std::vector<Line> lines;
    double duration_after;
    std::vector<double> shots_after;
    Pairs placed;
};

TEST(DialoguePlacement, RepairsWithoutIssues) {
    // The 11-character line needs 0.35 before it and 0.2 after it, so its shot must last 3.7375 +
    // 0.55 = 4.2875 seconds, stored as 4.29. A 3-second shot borrows the missing 1.29 from the
    // next shot that can spare it, and no lender goes below 2 seconds. In the partial case the
    // last shot gives 1.0, which makes 2.5; the clip then grows by 2 whole seconds to reach 4.5.
    // In the earlier-shot case the clip is already at 15, so the line has to move.
    const std::vector<Fixture> fixtures = {
        {"one line per shot", 15, {5, 5, 5}, {{11, 1, {{0.5, 4.0}}}, {11, 2, {{5.6, 9.0}}}, {11, 3, {{10.2, 14.0}}}},
         15, {5, 5, 5}, {{0.5, 4.24}, {5.6, 9.34}, {10.35, 14.09}}},
        {"full borrowing", 12, {3, 4.5, 4.5}, {{11, 1, {{0.5, 3.0}}}}, 12, {4.29, 3.21, 4.5}, {{0.35, 4.09}}},
        {"a 2-second shot lends nothing", 12, {3, 2.0, 7}, {{11, 1, {{0.4, 2.9}}}}, 12, {4.29, 2.0, 5.71},
         {{0.4, 4.14}}},
        {"partial borrowing then growth", 12, {4, 3.5, 1.5, 3}, {{11, 3, {{7.8, 9.4}}}}, 14, {4, 3.5, 4.5, 2.0},
         {{7.85, 11.59}}},
        {"growth without later shots", 12, {6, 6}, {{20, 2, {{6.5, 11.5}}}}, 14, {6, 8}, {{6.5, 13.05}}},
        {"moves to an earlier shot", 15, {9, 6}, {{20, 2, {{9.5, 15}}}}, 15, {9, 6}, {{0.35, 6.9}}},
        {"last-resort growth", 12, {12}, {{20}, {20}}, 14, {14}, {{0.35, 6.9}, {7.15, 13.7}}},
        {"anchor on a cut", 12, {4, 8}, {{11, nullptr, {{4.03, 7.0}}}}, 12, {4, 8}, {{4.35, 8.09}}},
        {"after the previous line", 15, {5, 10}, {{11, nullptr, {{6, 9}}}, {12, nullptr, {{0.2, 3.0}}}}, 15, {5, 10},
         {{6.0, 9.74}, {9.99, 14.04}}},
    };
    // A start time is a wish, not a promise. In the last fixture 0.2 lies before the end of the
    // previous line, so the second line starts at 9.74 + 0.25 = 9.99. The start 4.03 just after a
    // cut at 4 is pushed to 4.35.
    for (const auto& f : fixtures) {
        Json clip = clip_of(f.duration, f.shots, f.lines);
        EXPECT_EQ(dlg::place_clip_dialogue(clip), Strings{}) << f.name;
        EXPECT_DOUBLE_EQ(clip["duration_seconds"].get<double>(), f.duration_after) << f.name;
        EXPECT_EQ(shot_lengths(clip), f.shots_after) << f.name;
        Pairs placed;
        for (std::size_t i = 0; i < f.lines.size(); ++i) placed.push_back(times_of(clip, i));
        EXPECT_EQ(placed, f.placed) << f.name;
        expect_inside_one_shot(clip);
    }
}

TEST(DialoguePlacement, ShotNumberDecidesAndBadNumbersCountAsMissing) {
    // The line's own time points to shot 1, so a start of 5.35 shows that the shot number won: 2.7
    // is cut to 2, and "2" is converted. Numbers outside 1 to 2 and plain text are ignored, and
    // the start at 0.5 decides.
    const std::vector<std::pair<Json, double>> cases = {
        {0, 0.5}, {5, 0.5}, {"abc", 0.5}, {-1, 0.5}, {2.7, 5.35}, {"2", 5.35}, {1, 0.5},
    };
    for (const auto& [shot_no, start] : cases) {
        Json clip = clip_of(15, {5, 10}, {{11, shot_no, {{0.5, 4.0}}}});
        EXPECT_EQ(dlg::place_clip_dialogue(clip), Strings{}) << shot_no.dump();
        EXPECT_DOUBLE_EQ(times_of(clip, 0).first, start) << shot_no.dump();
    }
}

TEST(DialoguePlacement, FailuresKeepTheLineAsItWas) {
    // 50 characters need 15.925 seconds, more than the longest clip. The limit of 60 keeps a
    // length finding out of the result. The 3.0 in the message is the span the line came with, 4.0
    // - 1.0.
    Json timed = clip_of(15, {15}, {{50, nullptr, {{1.0, 4.0}}}});
    EXPECT_EQ(dlg::place_clip_dialogue(timed, 3.2, 60), Strings{"台词1无法在3.0秒内自然说完（片段已延长至15秒上限）"});
    EXPECT_EQ(times_of(timed, 0), std::make_pair(1.0, 4.0));

    // Without times there is no span to quote, so the wording differs, and no time fields are
    // added to the line.
    Json untimed = clip_of(15, {15}, {{50}});
    EXPECT_EQ(dlg::place_clip_dialogue(untimed, 3.2, 60),
              Strings{"台词1无法在任何镜头内自然说完（片段已延长至15秒上限）"});
    EXPECT_FALSE(untimed["dialogue"][0].contains("start_second"));

    // When even the ceiling cannot hold the line, the clip still grows to it, so
    // the message's "extended to its upper limit" is true.
    Json ceiling = clip_of(12, {12}, {{20}, {30}});
    EXPECT_EQ(dlg::place_clip_dialogue(ceiling, 3.2, 40),
              Strings{"台词2无法在任何镜头内自然说完（片段已延长至15秒上限）"});
    EXPECT_EQ(ceiling["duration_seconds"], 15.0);
    EXPECT_EQ(shot_lengths(ceiling), std::vector<double>{15.0});

    // Borrowed seconds stay with the anchored shot although the line still fails.
    Json borrowed = clip_of(15, {5, 10}, {{45, nullptr, {{3.0, 9.0}}}});
    EXPECT_EQ(dlg::place_clip_dialogue(borrowed, 3.2, 60), Strings{"台词1无法在6.0秒内自然说完（片段已延长至15秒上限）"});
    EXPECT_EQ(shot_lengths(borrowed), (std::vector<double>{13.0, 2.0}));

    // With no shots there are no windows. The line without times gets the message about finding no
    // shot, the one with times the message about its span.
    Json shotless = clip_of(15, {}, {{11}, {11, nullptr, {{0.5, 4.0}}}});
    EXPECT_EQ(dlg::place_clip_dialogue(shotless),
              (Strings{"台词1无法在任何镜头内自然说完（片段已延长至15秒上限）", "台词2没有完整落在同一个镜头的时间窗内"}));

    // Times that do not convert count as a span outside every window.
    Json garbled = clip_of(15, {15}, {{50}});
    garbled["dialogue"][0]["start_second"] = "soon";
    garbled["dialogue"][0]["end_second"] = 3;
    EXPECT_EQ(dlg::place_clip_dialogue(garbled, 3.2, 60), Strings{"台词1没有完整落在同一个镜头的时间窗内"});
}

TEST(DialoguePlacement, FormSpeakerAndStyleIssues) {
    Json clip = clip_of(15, {15}, {{23}});
    clip["dialogue"][0].erase("speaker");
    // Copied before the first call, because placing writes times into the clip.
    Json plain = clip;
    EXPECT_EQ(dlg::place_clip_dialogue(clip),
              (Strings{"台词1缺少说话人", "台词1共23字，超过22字上限；请拆成两句完整的话或改为动作+反应"}));
    EXPECT_EQ(times_of(clip, 0), std::make_pair(0.35, 7.84));
    // The last argument switches off the length finding; the missing speaker is still reported.
    EXPECT_EQ(dlg::place_clip_dialogue(plain, 3.2, 20, 15, false), Strings{"台词1缺少说话人"});

    // The second entry is skipped without a finding because neither line nor text holds any words.
    // It still keeps its number, so the next messages speak of 台词3 and up.
    Json styled = {{"duration_seconds", 15},
                   {"shots", {{{"duration_seconds", 15}}}},
                   {"dialogue",
                    {"台词",
                     {{"speaker", "甲"}, {"line", ""}, {"text", nullptr}, {"start_second", 9}},
                     {{"speaker", "甲"}, {"line", "别急。"}},
                     {{"speaker", "甲"}, {"text", "你看（指着他）这就是那天晚上的人"}, {"delivery", "平静地说"}},
                     {{"speaker", "甲"}, {"line", "根据系统记录，你已经欠款三个月了"}}}}};
    EXPECT_EQ(dlg::place_clip_dialogue(styled),
              (Strings{
                  "台词1格式错误",
                  "台词3：台词仅2字，像未说完的碎片（如“别急。”“先补。”），请补成12字以上的完整口语句",
                  "台词4正文里写了动作“（指着他）”；括号动作必须写进 action",
                  "台词4：表演提示只有“平静/平淡”，没有可听见的策略；写明重音落在哪个词、哪里停顿、气息和句尾是在逼问还是让步",
                  "台词5：台词是“根据……记录”说明书句式，不像人说的话；请改成带目的的交锋",
              }));
    // The skipped entry is left untouched, including its start time.
    EXPECT_EQ(styled["dialogue"][1], (Json{{"speaker", "甲"}, {"line", ""}, {"text", nullptr}, {"start_second", 9}}));
    // The passed-over entry does not move the cursor: the first placed line starts at the lead-in.
    EXPECT_EQ(times_of(styled, 2).first, 0.35);
}

TEST(DialoguePlacement, BadLengthsAndRatesRaise) {
    Json clip = clip_of(15, {15}, {{11}});
    clip["shots"][0]["duration_seconds"] = "long";
    EXPECT_THROW(dlg::place_clip_dialogue(clip), app::ValueError);
    clip["shots"][0]["duration_seconds"] = Json::array({1});
    EXPECT_THROW(dlg::place_clip_dialogue(clip), app::TypeError);
    // At a rate of zero no speaking time can be computed, and the call raises instead of placing
    // the line.
    Json rated = clip_of(15, {15}, {{11}});
    EXPECT_THROW(dlg::place_clip_dialogue(rated, 0), app::Error);
}

// Changing shot lengths moves the windows of later shots; lines placed there
// before must be checked again, then moved or reported.
TEST(DialoguePlacement, LinesPlacedBeforeAShotChangeStayInsideOneShot) {
    // Shots 3 and 12 s: line 1 sits at 3.5-7.24 in shot 2, then line 2 of shot 1
    // borrows 1.29 s, which puts the cut at 4.29, inside line 1.
    Json clip = clip_of(15, {3, 12}, {{11, 2, {{3.5, 7.0}}}, {11, 1, {{0.5, 3.0}}}});
    EXPECT_EQ(dlg::place_clip_dialogue(clip), Strings{});
    EXPECT_EQ(shot_lengths(clip), (std::vector<double>{4.29, 10.71}));
    EXPECT_EQ(times_of(clip, 0), std::make_pair(4.64, 8.38));
    EXPECT_EQ(times_of(clip, 1), std::make_pair(8.63, 12.36));
    expect_inside_one_shot(clip);

    // Growing an earlier shot shifts the later ones too.
    Json grown = clip_of(12, {4, 2, 2, 2, 2}, {{3, 2}, {11, 1, {{0.5, 3.5}}}});
    dlg::place_clip_dialogue(grown);
    EXPECT_EQ(shot_lengths(grown).front(), 5.0);
    EXPECT_EQ(times_of(grown, 0), std::make_pair(5.35, 6.59));

    // A line that no longer fits anywhere is reported, not left across a cut.
    Json crowded = clip_of(15, {3, 12}, {{32, 2, {{3.4, 13.0}}}, {11, 1, {{0.5, 3.0}}}});
    EXPECT_EQ(dlg::place_clip_dialogue(crowded, 3.2, 40),
              Strings{"台词1因镜头时长调整，已无法完整落在同一个镜头的时间窗内"});
    EXPECT_EQ(times_of(crowded, 1), std::make_pair(0.35, 4.09));
}

}  // namespace

namespace {

// The script and storyboard workers call the rules at the same time without
// locks; results must not depend on what other threads are doing.
TEST(DialogueConcurrency, WorkersShareOnlyReadOnlyTables) {
    const Json script = {{"scenes",
                          {{{"characters", {"林夏"}},
                            {"action", "她把合同塞进抽屉。"},
                            {"dialogue",
                             {{{"speaker", "甲"}, {"line", "林夏，根据系统记录你欠款（指着他）"}, {"delivery", "盯着他"}},
                              {{"speaker", "乙"}, {"line", "钱呢钱呢"}, {"delivery", "怒档"}}}}}}}};
    // The first line forces borrowing and the second breaks the length limit, so the threads run
    // the repair steps as well as the plain checks.
    const Json clip = clip_of(12, {3, 4.5, 4.5}, {{11, 1, {{0.5, 3.0}}}, {23}});
    // The expected results are computed before the first thread starts; the threads just read
    // them.
    const auto expected_issues = dlg::script_dialogue_issues(script);
    Json expected_clip = clip;
    const auto expected_placement = dlg::place_clip_dialogue(expected_clip);

    // Mismatches are counted in an atomic and checked once at the end, so no thread has to report
    // a failure itself.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Placing changes its argument, so a thread needs its own copy of the clip in each
                // round.
                Json mine = clip;
                if (dlg::place_clip_dialogue(mine) != expected_placement || mine != expected_clip) ++mismatches;
                if (dlg::script_dialogue_issues(script) != expected_issues) ++mismatches;
                if (dlg::contract(15, 3.0, 18) != dlg::contract(15, 3.0, 18)) ++mismatches;
            }
        });
    }
    // Joining first makes sure that the count is final and that the captured locals outlive the
    // threads.
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
