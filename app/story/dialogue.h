#pragma once
// The dialogue timing contract: the rules built on its speech rate, line
// length, clip length and clip count (contract text for the models, line
// diagnostics, script repair, the script dialogue gate and the per-clip line
// placement). The numbers themselves live in app/project/dialogue_limits, one
// source for the records and the rules. Every function is pure apart from the record it is
// explicitly given to edit; patterns and tables are built once and only read.
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/project/dialogue_limits.h"

namespace app {
class Regex;
}

namespace app::dialogue {

// ---- timing ---------------------------------------------------------------

// Whether a code point is one of the 59 unpronounced characters.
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

int clip_ceiling(const Json& clip_seconds);
int clip_floor(const Json& clip_seconds);
std::pair<int, int> clip_range(const Json& clip_seconds);
int repair_clip_ceiling(const Json& clip_seconds = PRIMARY_CLIP_SECONDS);

// ---- contract text and direction skill -------------------------------------

// The Chinese dialogue contract given to the script and storyboard models.
// Throws TypeError when rate or max_chars is not a number.
std::string contract(const Json& clip_seconds = PRIMARY_CLIP_SECONDS, const Json& rate = SPEECH_RATE,
                     const Json& max_chars = MAX_LINE_CHARS);
// The "dialogue-direction" skill document without its front matter, trimmed.
std::string skill_text();
// The front-matter removal skill_text applies (a leading "---" block).
std::string strip_front_matter(std::string_view text);

// ---- delivery cues and homophones ------------------------------------------

// (word as written, what the speech may turn it into), in table order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 20> HOMOPHONE_CONFUSIONS{{
    {"担架", "单价"}, {"粮", "梁"},     {"账号", "帐号"}, {"定金", "订金"}, {"证据", "正据"},
    {"合同", "合洞"}, {"现场", "现厂"}, {"货款", "货宽"}, {"仓库", "苍库"}, {"录音", "路音"},
    {"录像", "路像"}, {"名字", "明字"}, {"签字", "签定"}, {"客户", "客护"}, {"老板", "老版"},
    {"经理", "经纪"}, {"事实", "实事"}, {"权利", "权力"}, {"赔偿", "陪偿"}, {"交代", "交待"},
}};

// Audible intensity 0 (whispered) to 3 (shouted); 1 when nothing is named.
int delivery_intensity(const Json& value);
// {"intensity", "stress", "pause", "ending", "pace"} in that order.
Json delivery_detail(const Json& value);
// Empty when the direction is playable, else one Chinese reason.
std::string delivery_issue(const Json& value);
// "word→confusable" for every table word the text holds, in table order.
std::vector<std::string> homophone_risks(const Json& value);

// ---- line-form diagnostics -------------------------------------------------

std::string fragment_issue(const Json& value, int min_chars = MIN_LINE_CHARS);
std::vector<std::string> staccato_issues(const Json& script);
std::vector<std::string> syntax_emotion_issues(const Json& script);
bool _has_repeated_phrase(std::string_view text);

// ---- broadcast tone, inline action, name openings, prop states -------------

std::string broadcast_issue(const Json& value);
// A bracketed stage action inside spoken text (an action word within brackets).
const Regex& INLINE_ACTION();
std::vector<std::string> name_opening_issues(const Json& scene);
std::set<std::string> _state_shingles(const Json& value, int width = 4);
std::vector<std::string> prop_state_repetition_issues(const Json& script);

// ---- script style repair ---------------------------------------------------

// Strips bracketed actions from lines and action words from deliveries, in
// place; returns the same object (any non-mapping is returned untouched).
Json& repair_script_style(Json& script);

// ---- script dialogue gate --------------------------------------------------

// All dialogue problems of one episode script, in contract order; never throws
// for a malformed script.
std::vector<std::string> script_dialogue_issues(const Json& script, const Json& max_chars = MAX_LINE_CHARS,
                                                const Json& episode_seconds = 90);

// ---- per-clip line placement -----------------------------------------------

// (start, end) of every mapping shot of the clip, as running sums.
std::vector<std::pair<double, double>> shot_windows(const Json& clip);
// Places every line of the clip inside one shot window, repairing fit problems
// by re-placing, borrowing from later shots and growing the clip; returns the
// issues left. The clip is edited in place.
std::vector<std::string> place_clip_dialogue(Json& clip, const Json& rate = SPEECH_RATE,
                                             const Json& max_chars = MAX_LINE_CHARS,
                                             const Json& clip_seconds = PRIMARY_CLIP_SECONDS,
                                             bool style_checks = true);

}  // namespace app::dialogue
