/*
 * Turns stage text into a production step by substring search. The span table is walked from the
 * top, and the first row with a keyword in the text fixes the step. Overall progress is then
 * rescaled to that row's start and end, unless a done word is also present, which reports the step
 * as full. Both tables are built once and only read afterwards.
 */
#include "app/pipeline/step_progress.h"

#include <algorithm>

#include "app/base/errors.h"
#include "app/base/value.h"

namespace app::pipeline {

const std::vector<StageSpan>& _STAGE_GLOBAL_SPANS() {
    // Order decides overlaps: regeneration stages before the ordinary stages
    // whose words they contain, "主线建议" before the shorter "主线".
    static const std::vector<StageSpan> spans = {
        {{"文本层重生", "文本层已重生"}, 0, 100, 3},
        {{"分镜重生", "分镜已重生"}, 50, 88, 6},
        {{"样片重生", "样片已重生"}, 90, 100, 7},
        // The other regeneration and resume stages of a run, each under the step it redoes.
        {{"剧情重生", "剧情已重生"}, 0, 100, 2},
        {{"大纲重生", "大纲已重生"}, 8, 22, 3},
        {{"剧本重生", "剧本已重生"}, 24, 46, 4},
        {{"资产同步"}, 47, 48, 5},
        {{"视频等待恢复"}, 90, 98, 7},
        {{"全剧大纲", "主线建议"}, 8, 22, 3},
        {{"逐集剧本"}, 24, 46, 4},
        {{"定妆图", "设定图"}, 47, 48, 5},
        {{"资产库"}, 47, 48, 5},
        {{"并行分镜", "分镜", "复核", "引用校验"}, 50, 88, 6},
        {{"视频生成", "视频待生成", "前", "待确认", "完成"}, 90, 98, 7},
        {{"命名统一", "设定重构", "小说自动重写", "剧情发展", "主线"}, 0, 4, 2},
    };
    return spans;
}

// Words that fill a step whatever the number says. They are looked at only after a row has
// matched, so they never choose the step themselves.
const std::vector<std::string>& _STAGE_STEP_DONE() {
    static const std::vector<std::string> words = {"文本层已重生", "分镜已重生", "样片已重生", "视频待生成",
                                                   "待确认",       "完成",       "复核",       "引用校验",
                                                   "剧情已重生",   "大纲已重生", "剧本已重生"};
    return words;
}

namespace {

double clamp_round(double x) { return value::round_half_even(std::max(0.0, std::min(100.0, x)), 1); }

bool contains_any(const std::string& text, const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::pair<double, int> step_progress_for(const Json& stage, const Json& global_progress) {
    const std::string text = value::is_empty(stage) ? std::string() : value::text_form(stage);
    double progress = 0;
    if (!value::is_empty(global_progress)) {
        // Parsed before the stage is looked at, so a non-numeric progress throws even for a stage
        // that would report 100 anyway.
        const auto number = value::to_float(global_progress);
        if (!number) throw ValueError("进度不是数字：" + value::text_form(global_progress));
        progress = *number;
    }
    for (const auto& row : _STAGE_GLOBAL_SPANS()) {
        if (!contains_any(text, row.keywords)) continue;
        // "分镜完成" gives 100 for step 6, because the "分镜" row comes before the one that holds "完成".
        if (contains_any(text, _STAGE_STEP_DONE())) return {100.0, row.step};
        double within;
        // Guards the division below against a span of no width. For the row 50 to 88, progress 69
        // gives 19 / 38 * 100 = 50.0, and 40 gives a negative value that clamp_round lifts to 0.
        if (row.end <= row.start) within = progress >= row.end ? 100 : 0;
        else within = (progress - row.start) / (row.end - row.start) * 100;
        return {clamp_round(within), row.step};
    }
    // No keyword matched, as with an empty stage: the overall progress is passed on unscaled under
    // step 1.
    return {clamp_round(progress), 1};
}

}  // namespace app::pipeline
