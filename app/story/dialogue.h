#pragma once
// The dialogue timing contract: the single source of speech rate, line length,
// clip length and clip count, and the rules built on them.
#include <string>
#include <string_view>
#include <utility>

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

// Whether a code point is one of the 59 unpronounced characters (_PUNCT).
bool is_punct(char32_t c);

std::pair<int, int> clip_count_range();
int accepted_max_chars(const Json& max_chars = MAX_LINE_CHARS);

std::string spoken_text(std::string_view value);
std::string spoken_text(const Json& value);
std::size_t spoken_length(std::string_view value);
std::size_t spoken_length(const Json& value);

double speaking_rate(const Json& rate = SPEECH_RATE);
double speaking_rate(double rate);
double line_seconds(std::string_view value, double rate = SPEECH_RATE);
double line_seconds(const Json& value, const Json& rate = SPEECH_RATE);
int max_chars_for(const Json& seconds, const Json& rate = SPEECH_RATE);
int max_chars_for(double seconds, double rate = SPEECH_RATE);

int normalize_clip_seconds(const Json& value = Json());
int clip_ceiling(const Json& clip_seconds);
int clip_floor(const Json& clip_seconds);
std::pair<int, int> clip_range(const Json& clip_seconds);
int repair_clip_ceiling(const Json& clip_seconds = PRIMARY_CLIP_SECONDS);

}  // namespace app::dialogue
