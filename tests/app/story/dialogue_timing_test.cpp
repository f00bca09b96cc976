#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;

namespace {

std::string repeat_text(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(DialogueTiming, SpokenTextDropsOnlyTheUnpronouncedSet) {
    struct Case {
        Json value;
        std::string spoken;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"“别急。”", "别急", 2},
        {"，。！？ …—\u3000\u00A0", "", 0},
        {"", "", 0},
        {Json(), "", 0},
        {false, "", 0},
        {0, "", 0},
        {"本项目按 H3 实测每秒", "本项目按H3实测每秒", 10},
        {"《长夜》", "《长夜》", 4},
        {"it's \"ok\"·A–B/C「x」", "it's\"ok\"·A–B/C「x」", 17},
        {"a,b.c!d?e;f:g-h~i(j)k[l]m", "abcdefghijklm", 13},
        {"【、】（）：；～\u2018\u2019\u201C\u201D", "", 0},
        {"\t\r\n\x1c\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F", "", 0},
        {12, "12", 2},
        {4.5, "45", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dlg::spoken_text(c.value), c.spoken) << c.value.dump();
        EXPECT_EQ(dlg::spoken_length(c.value), c.length) << c.value.dump();
    }
}

TEST(DialogueTiming, LineSecondsTable) {
    const std::vector<std::pair<int, double>> table = {
        {0, 0.8}, {1, 0.8}, {2, 0.925}, {9, 3.1125}, {14, 4.675}, {20, 6.55}, {22, 7.175}, {38, 12.175},
    };
    for (const auto& [chars, seconds] : table) {
        EXPECT_DOUBLE_EQ(dlg::line_seconds(Json(repeat_text("字", chars))), seconds) << chars;
    }
    EXPECT_DOUBLE_EQ(dlg::line_seconds(Json("“别急。”")), 0.925);
    EXPECT_DOUBLE_EQ(dlg::line_seconds(Json()), 0.8);
    // A rate above the hard ceiling counts as the ceiling.
    EXPECT_DOUBLE_EQ(dlg::line_seconds(Json(repeat_text("字", 20)), Json(5.0)), 5.3);
    EXPECT_DOUBLE_EQ(dlg::line_seconds(Json(repeat_text("字", 20)), Json("5")), 5.3);
    EXPECT_DOUBLE_EQ(dlg::speaking_rate(Json(3.0)), 3.0);
    EXPECT_DOUBLE_EQ(dlg::speaking_rate(Json(9)), 4.0);
}

TEST(DialogueTiming, RateFailures) {
    EXPECT_THROW(dlg::line_seconds(Json("一句话"), Json(0)), app::Error);
    EXPECT_DOUBLE_EQ(dlg::line_seconds(Json("一句话"), Json(-3.0)), 0.8);
    EXPECT_THROW(dlg::speaking_rate(Json("fast")), app::Error);
    EXPECT_THROW(dlg::speaking_rate(Json()), app::Error);
    EXPECT_EQ(dlg::max_chars_for(Json(5), Json(0)), 4);
    EXPECT_EQ(dlg::max_chars_for(Json(5), Json(-2)), 4);
    EXPECT_THROW(dlg::max_chars_for(Json("long"), Json(3.2)), app::Error);
}

TEST(DialogueTiming, MaxCharsForShot) {
    const std::vector<std::pair<double, int>> table = {
        {1, 4}, {2, 4}, {3, 6}, {4, 10}, {5, 13}, {8, 22}, {10, 29}, {12, 35}, {15, 45},
    };
    for (const auto& [seconds, chars] : table) {
        EXPECT_EQ(dlg::max_chars_for(Json(seconds)), chars) << seconds;
        EXPECT_EQ(dlg::max_chars_for(seconds), chars) << seconds;
    }
    EXPECT_EQ(dlg::max_chars_for(Json("15")), 45);
}

TEST(DialogueTiming, AcceptedMaxChars) {
    EXPECT_EQ(dlg::accepted_max_chars(), 22);
    EXPECT_EQ(dlg::accepted_max_chars(Json(18)), 20);
    EXPECT_EQ(dlg::accepted_max_chars(Json(20.7)), 22);
    EXPECT_EQ(dlg::accepted_max_chars(Json(" 18 ")), 20);
    EXPECT_THROW(dlg::accepted_max_chars(Json("18.5")), app::Error);
    EXPECT_THROW(dlg::accepted_max_chars(Json()), app::Error);
}

TEST(DialogueTiming, ClipBands) {
    for (const Json& v : {Json(12), Json(8), Json(15), Json(), Json("x")}) {
        EXPECT_EQ(dlg::normalize_clip_seconds(v), 15);
        EXPECT_EQ(dlg::clip_ceiling(v), 15);
    }
    const std::vector<std::pair<Json, int>> floors = {
        {15, 12}, {12, 12}, {12.9, 12}, {10, 10}, {11.9, 11}, {"13", 12}, {"10", 10}, {"abc", 12},
        {Json(), 12}, {"12.5", 12}, {std::nan(""), 12}, {1e300, 12},
    };
    for (const auto& [value, floor] : floors) EXPECT_EQ(dlg::clip_floor(value), floor) << value.dump();
    EXPECT_THROW(dlg::clip_floor(Json(INFINITY)), app::Error);
    EXPECT_EQ(dlg::clip_range(Json(15)), std::make_pair(12, 15));
    EXPECT_EQ(dlg::clip_range(Json(10)), std::make_pair(10, 15));
    EXPECT_EQ(dlg::repair_clip_ceiling(), 12);
    EXPECT_EQ(dlg::repair_clip_ceiling(Json(12)), 12);
    EXPECT_EQ(dlg::clip_count_range(), std::make_pair(4, 8));
}

}  // namespace
