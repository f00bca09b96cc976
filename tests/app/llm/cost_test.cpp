/*
 * Checks how the cost of a model call is worked out: the usage record is reduced to four counts,
 * the model name to a canonical one and the moment to peak or off-peak in Beijing, and from these
 * comes an amount or nothing. A missing result means that the cost is unknown, which is kept apart
 * from a cost of zero. The budget limit comes from the environment, so its test changes state that
 * the whole process shares.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "app/llm/cost.h"

using app::Json;
namespace cost = app::cost;

namespace {

// 2026-12-14 is a Monday.
cost::WallTime at(int day, int hour, int minute = 0) { return {2026, 12, day, hour, minute, 0}; }

// timegm reads the fields as UTC, where mktime would apply the machine's time zone. tm counts
// years from 1900 and months from 0, so 11 is December.
std::chrono::system_clock::time_point utc(int day, int hour, int minute = 0) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Puts the counts in the order input/output/cached/reasoning, the form in which the table below
// writes its expectations.
std::string usage_text(const std::optional<cost::Usage>& u) {
    if (!u) return "empty";
    return std::to_string(u->input) + "/" + std::to_string(u->output) + "/" + std::to_string(u->cached) + "/" +
           std::to_string(u->reasoning);
}

}  // namespace

TEST(CostPeak, BeijingWindows) {
    struct Case {
        cost::WallTime t;
        bool peak;
    };
    // Peak is 9:00 to 12:00 and 14:00 to 18:00 from Monday to Friday, start included and end
    // excluded: 11:59 counts, 12:00 does not. The 19th and 20th are a weekend, so 10:00 and 15:00
    // are off-peak there.
    const std::vector<Case> cases = {
        {at(14, 9), true},      {at(14, 8, 59), false}, {at(15, 11, 59), true}, {at(15, 12), false},
        {at(15, 13, 59), false}, {at(15, 14), true},    {at(16, 17, 59), true}, {at(16, 18), false},
        {at(19, 10), false},    {at(20, 15), false},    {at(18, 17, 30), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cost::is_peak_hour(c.t), c.peak) << c.t.day << " " << c.t.hour << ":" << c.t.minute;
    }
    // From the clock, UTC plus eight hours.
    EXPECT_TRUE(cost::is_peak_hour(cost::WallTime::from_utc(utc(14, 1), 8)));       // Mon 09:00
    EXPECT_FALSE(cost::is_peak_hour(cost::WallTime::from_utc(utc(14, 4), 8)));      // Mon 12:00
    // 16:30 plus eight hours is 24:30, so the shift has to carry into the next day and not just
    // change the hour.
    EXPECT_FALSE(cost::is_peak_hour(cost::WallTime::from_utc(utc(18, 16, 30), 8)));  // Sat 00:30
    EXPECT_FALSE(cost::is_peak_hour(cost::WallTime::from_utc(utc(13, 17), 8)));     // Mon 01:00
    // A given moment is read as it is: 01:00 stays hour 1.
    EXPECT_FALSE(cost::is_peak_hour(cost::WallTime::from_utc(utc(14, 1), 0)));
}

TEST(CostModel, CanonicalNames) {
    EXPECT_EQ(cost::canonical_model("  DeepSeek-Chat "), "deepseek-flash");
    EXPECT_EQ(cost::canonical_model("DEEPSEEK-REASONER"), "deepseek-v4-pro");
    EXPECT_EQ(cost::canonical_model("deepseek-v4-flash"), "deepseek-v4-flash");
    EXPECT_EQ(cost::canonical_model(""), "");
    // Aliases match by whole name: with a prefix the name is only put in lower case, and with a
    // suffix, as in the next check, it has no price.
    EXPECT_EQ(cost::canonical_model("DeepSeek/deepseek-chat"), "deepseek/deepseek-chat");
    EXPECT_FALSE(cost::call_cost("deepseek-chat-0324", cost::Usage{10, 10, 0, 0}, true));
}

// Names are tried in turn, and a zero or unreadable value passes on to the next: prompt_tokens
// "12.5" is refused, so input_tokens 9 is used. With no usage object, the counts are read from the
// top level.
TEST(CostUsage, Normalisation) {
    struct Case {
        const char* data;
        std::string expected;
    };
    // Cached tokens are capped at the input, so 150 of 100 becomes 100, but an input of 0 leaves
    // 150 as it is. Reasoning tokens alone do not make a record.
    const std::vector<Case> cases = {
        {R"({"usage":{"prompt_tokens":1200,"completion_tokens":300,"prompt_tokens_details":{"cached_tokens":200},"completion_tokens_details":{"reasoning_tokens":100}}})",
         "1200/300/200/100"},
        {R"({"usage":{"prompt_tokens":1000,"completion_tokens":50,"prompt_cache_hit_tokens":800}})", "1000/50/800/0"},
        {R"({"usage":{"input_tokens":500,"output_tokens":700,"input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":600}}})",
         "500/700/0/600"},
        {R"({"usage":{"prompt_tokens":0,"input_tokens":40,"output":3}})", "40/3/0/0"},
        {R"({"usage":{"prompt_tokens":" 17 ","completion_tokens":12.9,"output_tokens":5}})", "17/12/0/0"},
        {R"({"usage":{"prompt_tokens":"12.5","input_tokens":9,"completion_tokens":true}})", "9/1/0/0"},
        // A count too large for the counters is passed over, not wrapped into garbage.
        {R"({"usage":{"prompt_tokens":1e30,"input_tokens":9,"completion_tokens":-1e300,"output_tokens":4}})", "9/4/0/0"},
        {R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":50,"prompt_tokens_details":{"cached_tokens":30}}})", "100/0/50/0"},
        {R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":0,"prompt_tokens_details":{"cached_tokens":30}}})", "100/0/30/0"},
        {R"({"usage":{"prompt_tokens":100,"cached_tokens":150}})", "100/0/100/0"},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":10,"cached_tokens":150}})", "0/10/150/0"},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":0,"completion_tokens_details":{"reasoning_tokens":9}}})", "empty"},
        {R"({"usage":{}})", "empty"},
        {R"([{"prompt_tokens":5}])", "empty"},
        {R"("text")", "empty"},
        {R"({"usage":null,"prompt_tokens":7,"completion_tokens":2})", "7/2/0/0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage_text(cost::parse_usage(app::json::parse(c.data))), c.expected) << c.data;
    }
}

TEST(CostCall, Prices) {
    // Cached tokens are part of the input but have their own rate: 4000 at 0.04 per million make
    // 0.00016, and the other 6000 input and 2000 output tokens make 0.028. Off-peak costs half.
    EXPECT_DOUBLE_EQ(*cost::call_cost("deepseek-flash", cost::Usage{10000, 2000, 4000, 0}, true), 0.02816);
    EXPECT_DOUBLE_EQ(*cost::call_cost("deepseek-flash", cost::Usage{10000, 2000, 4000, 0}, false), 0.01408);
    EXPECT_DOUBLE_EQ(*cost::call_cost("deepseek-reasoner", cost::Usage{2000, 1000, 1500, 0}, true), 0.03195);
    EXPECT_DOUBLE_EQ(*cost::call_cost("deepseek-reasoner", cost::Usage{2000, 1000, 1500, 0}, false), 0.015975);
    EXPECT_DOUBLE_EQ(*cost::call_cost("deepseek-v4-pro", cost::Usage{1000000, 0, 0, 0}, false), 4.5);
    // More cached than input tokens: the uncached rest counts as 0 and not as -150, which would
    // lower the price.
    EXPECT_DOUBLE_EQ(*cost::call_cost("deepseek-flash", cost::Usage{0, 0, 150, 0}, true), 150 * 0.04 / 1000000);
    // Reasoning tokens are already inside the output and are not priced again.
    EXPECT_EQ(cost::call_cost("deepseek-flash", cost::Usage{10000, 2000, 4000, 1500}, true),
              cost::call_cost("deepseek-flash", cost::Usage{10000, 2000, 4000, 0}, true));
    EXPECT_FALSE(cost::call_cost("gpt-6-sol", cost::Usage{10000, 2000, 0, 0}, true));
    EXPECT_FALSE(cost::call_cost("deepseek-flash", std::nullopt, true));
}

TEST(CostBudget, FromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<double> expected;
    };
    // Only a readable number above zero is a limit. NaN needs care, because it compares false with
    // everything and would slip past a test for "zero or less".
    const std::vector<Case> cases = {
        {nullptr, std::nullopt}, {"", std::nullopt},  {"0", std::nullopt},    {"-5", std::nullopt},
        {"五十", std::nullopt},  {"nan", std::nullopt}, {" 50 ", 50.0},        {"12.5", 12.5},
        {"1e2", 100.0},
    };
    for (const auto& c : cases) {
        if (c.value) {
            // The last argument allows overwriting, which is needed because the value of the
            // previous round is still set.
            setenv("VNT_COST_LIMIT_CNY", c.value, 1);
        } else {
            unsetenv("VNT_COST_LIMIT_CNY");
        }
        EXPECT_EQ(cost::env_budget_limit(), c.expected) << (c.value ? c.value : "unset");
    }
    unsetenv("VNT_COST_LIMIT_CNY");
}
