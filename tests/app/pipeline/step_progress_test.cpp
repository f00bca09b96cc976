/*
 * Checks how a stage label and an overall progress value become a step number and a percentage
 * within that step. One table drives most cases, and a second test covers text that is not a
 * number.
 */
#include "app/pipeline/step_progress.h"

#include <gtest/gtest.h>

#include "app/base/errors.h"

using app::Json;
using app::pipeline::step_progress_for;

TEST(StepProgress, TableCases) {
    struct Case {
        Json stage;
        // Kept as Json so that rows can also hold null or text.
        Json progress;
        double within;
        int step;
    };
    // The first three rows fit a stage running from 10 to 60: 35 is 25 of 50 along, so 50.0, and
    // 60 gives 100.0. Results stay within 0 and 100, null progress counts as 0 and numeric text is
    // read as a number.
    const std::vector<Case> cases = {
        {"逐集剧本", 35, 50.0, 4},
        {"逐集剧本", 10, 0.0, 4},
        {"逐集剧本", 60, 100.0, 4},
        {"全剧大纲第 3 批", 15, 50.0, 3},
        {"主线建议", 8, 0.0, 3},
        {"主线", 3, 75.0, 2},
        {"剧情发展", 2, 50.0, 2},
        {"定妆图", 47.5, 50.0, 5},
        {"资产库", 47.25, 25.0, 5},
        {"并行分镜", 69, 50.0, 6},
        {"分镜重生", 60, 26.3, 6},
        {"视频生成准备", 94, 50.0, 7},
        {"视频待生成", 50, 100.0, 7},
        {"样片视频待确认", 94, 100.0, 7},
        {"前2集待确认", 94, 100.0, 7},
        {"逐集剧本完成", 30, 100.0, 4},
        {"复核", 10, 100.0, 6},
        {"文本层重生", 33.33, 33.3, 3},
        {"试产文本层已就绪", 47, 47.0, 1},
        {"等待", 150, 100.0, 1},
        {nullptr, 12.34, 12.3, 1},
        {"", -5, 0.0, 1},
        {"等待", nullptr, 0.0, 1},
        {"样片重生", 95, 50.0, 7},
        {"等待", "12.5", 12.5, 1},
        // Exact half of the binary value goes to the even tenth.
        {"等待", 0.25, 0.2, 1},
        {"等待", 0.15, 0.1, 1},
        // The run's regeneration and resume stages report the step they redo.
        {"剧情重生", 10, 10.0, 2},
        {"剧情已重生", 100, 100.0, 2},
        {"大纲重生", 15, 50.0, 3},
        {"大纲已重生", 100, 100.0, 3},
        {"剧本重生", 40, 72.7, 4},
        {"剧本已重生", 100, 100.0, 4},
        {"资产同步", 55, 100.0, 5},
        {"资产同步", 38, 0.0, 5},
        {"视频等待恢复", 94, 50.0, 7},
    };
    for (const auto& c : cases) {
        const auto [within, step] = step_progress_for(c.stage, c.progress);
        EXPECT_DOUBLE_EQ(within, c.within) << c.stage.dump() << " " << c.progress.dump();
        EXPECT_EQ(step, c.step) << c.stage.dump();
    }
}

TEST(StepProgress, NonNumericProgressFails) {
    // Text alone is no error, as "12.5" passes in the table; text without a number is.
    EXPECT_THROW(step_progress_for("逐集剧本", "abc"), app::ValueError);
}
