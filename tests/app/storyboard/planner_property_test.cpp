// Over generated boards, the storyboard stage's repair order (balance, split,
// trim) must leave no clip planned past its ceiling and lose no locked line
// without a note naming it.
#include <gtest/gtest.h>

#include <map>

#include "app/base/regex.h"
#include "app/storyboard/clip_planner.h"
#include "tests/support/board_fixtures.h"

namespace cp = app::clip_planner;
using app::Json;

namespace {

std::vector<std::string> staged_ids(const Json& board) {
    std::vector<std::string> ids;
    for (const Json& clip : board["clips"])
        for (const Json& line : clip["dialogue"]) ids.push_back(line["source_line_id"].get<std::string>());
    return ids;
}

TEST(PlannerProperty, RepairedBoardsPlanInsideTheCeilingAndAccountForEveryLine) {
    const app::Regex named_line("(D\\d{4,})「");
    int splits = 0, trims = 0, moved_boards = 0, planned = 0;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        auto [script, board] = test_support::generated_episode(seed, static_cast<int>(seed));
        const cp::Sources sources = cp::source_map(script);
        const std::vector<std::string> before = staged_ids(board);

        const Json compiled = board;
        cp::balance_clip_dialogue(script, board, 3.2, 15);
        if (board != compiled) ++moved_boards;
        const auto split_notes = cp::split_overflow_clips(script, board, 3.2, 15, 12);
        const auto trim_notes = cp::trim_overflow_dialogue(script, board, 3.2, 15);
        splits += static_cast<int>(split_notes.size());
        trims += static_cast<int>(trim_notes.size());

        // Every staged line is still staged, once and in script order, or named as cut.
        std::multiset<std::string> accounted;
        const std::vector<std::string> after = staged_ids(board);
        accounted.insert(after.begin(), after.end());
        for (const auto& note : trim_notes)
            for (const auto& m : named_line.find_all(note)) accounted.insert(m.str(1));
        EXPECT_EQ(accounted, std::multiset<std::string>(before.begin(), before.end())) << "seed " << seed;
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
        })) << "seed " << seed;

        for (const Json& clip : board["clips"]) {
            const cp::Capacity cap = cp::clip_capacity(clip, sources, 3.2, 15);
            // Only a clip cut down to its last line may still overflow.
            if (cap.overflow) {
                EXPECT_LE(clip["dialogue"].size(), 1u) << "seed " << seed;
            }
            Json copy = clip;
            if (!cp::plan_clip_dialogue(copy, sources, 3.2, 15).empty()) continue;
            ++planned;
            const long long target = copy["duration_seconds"].get<long long>();
            EXPECT_GE(target, 12);
            EXPECT_LE(target, 15) << "seed " << seed;
            double shots = 0;
            for (const Json& shot : copy["shots"]) shots += shot["duration_seconds"].get<double>();
            EXPECT_EQ(std::llround(shots * 100), target * 100) << "seed " << seed;
            for (const Json& line : copy["dialogue"]) EXPECT_LE(line["end_second"].get<double>(), target);
        }
    }
    // The generated set exercises every repair.
    EXPECT_GT(moved_boards, 0);
    EXPECT_GT(splits, 0);
    EXPECT_GT(trims, 0);
    EXPECT_GT(planned, 100);
}

}  // namespace
