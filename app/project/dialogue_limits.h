#pragma once
// The numbers of the dialogue timing contract. The project records clamp
// their settings to them and the story rules (app/story/dialogue) build on
// them, so they live here, below both.
#include "app/base/json.h"

namespace app::dialogue {

inline constexpr double SPEECH_RATE = 3.2;
inline constexpr double SPEECH_HARD_CEILING = 4.0;
inline constexpr double DIALOGUE_BUDGET_RATIO = 0.55;
inline constexpr double BUFFER_SECONDS = 0.3;
inline constexpr double LEAD_IN_SECONDS = 0.35;
inline constexpr double LINE_GAP_SECONDS = 0.25;
inline constexpr double SHOT_EDGE_SECONDS = 0.2;
inline constexpr double MIN_LINE_SECONDS = 0.8;
inline constexpr double LATER_SHOT_MIN_SECONDS = 2.0;
inline constexpr int PRIMARY_CLIP_SECONDS = 15;
inline constexpr int MIN_CLIP_SECONDS = 12;
inline constexpr int MAX_CLIP_SECONDS = 15;
inline constexpr int MIN_CLIPS_PER_EPISODE = 4;
inline constexpr int MAX_CLIPS_PER_EPISODE = 8;
inline constexpr int REPAIR_EPISODE_CEILING = 180;
inline constexpr double SPEECH_PER_CLIP_SECONDS = 12.0;
inline constexpr int MAX_LINE_CHARS = 20;
inline constexpr int MAX_CHARS_TOLERANCE = 2;
inline constexpr int MIN_LINE_CHARS = 9;
inline constexpr int MAX_SAME_SPEAKER_RUN = 4;
inline constexpr int STACCATO_MAX_CHARS = 5;

// Every clip is planned at the primary length, whatever a setting asks.
inline int normalize_clip_seconds(const Json& = Json()) { return PRIMARY_CLIP_SECONDS; }

}  // namespace app::dialogue
