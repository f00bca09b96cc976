#pragma once
// The step-3 files (stitched outline, batch caches, plan) and the small rules
// the outline stage and its readers share.
#include <filesystem>
#include <string>

#include "app/base/json.h"

namespace app::pipeline {

inline constexpr int OUTLINE_BATCH_SIZE = 12;
// Given to the model word for word as the required answer shape.
inline constexpr const char* OUTLINE_SCHEMA =
    "[{episode,title,synopsis,premise,opening_hook,conflict,causal_chain:{trigger,opposition,leverage,choice,"
    "consequence},payoff_level,twist_payoff,emotional_payoff,ending_hook,continuity_in:[],continuity_out:[],"
    "final_outcome}]";

inline constexpr const char* SERIES_OUTLINE_FILE = "02_series_outline.json";
inline constexpr const char* OUTLINE_PLAN_FILE = "02_outline_plan.json";
// "02_outline_batch_SSS_EEE.json"
std::string outline_batch_name(long long start, long long end);

// 把模型可能返回的字典包裹/混入字符串的数据规整成字典列表。
Json _normalize_outline(const Json& value);
bool _outline_span_matches(const Json& cards, long long start, long long count);
// Episodes of a finished outline in the folder; 0 while only a prefix exists.
int completed_outline_count(const std::filesystem::path& folder);
// The series length the outline is being built for; 0 when unknown.
int outline_plan_count(const std::filesystem::path& folder);
// The phase of the series a batch belongs to.
std::string _progress_desc(long long start, long long end, long long total);

// Throws ValueError at the first card that cannot be filmed as a story step.
// outcome is the bible's locked outcome; previous the card before the first.
void _check_outline_delivery(const Json& cards, long long total, const Json& outcome,
                             const Json& previous = Json());

}  // namespace app::pipeline
