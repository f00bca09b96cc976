#pragma once
// The storyboard clip planner: fits an episode's locked script lines into the
// board's clips without any model call. It numbers the locked lines (the
// ledger), places every staged line on a shot of its own scene, times clips in
// whole centiseconds, moves boundary lines to a neighbouring clip, budgets
// speech per scene, and repairs a clip that cannot hold its own dialogue by
// splitting it at a shot boundary or, last, by dropping its weakest lines.
//
// Every function is stateless. Probes never change the board; repairs change
// only the board they are given. Planner time is whole centiseconds.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/base/fields.h"
#include "app/base/json.h"
#include "app/story/dialogue.h"

namespace app {
class Regex;
}

namespace app::clip_planner {

// Defaults bound from the timing contract once, at load.
inline constexpr double SPEECH_RATE = dialogue::SPEECH_RATE;
inline constexpr double SPEECH_PER_CLIP_SECONDS = dialogue::SPEECH_PER_CLIP_SECONDS;
inline constexpr double REPAIR_EPISODE_CEILING = dialogue::REPAIR_EPISODE_CEILING;
// Longest written shot that still counts as a real length, in seconds.
inline constexpr double MAX_SHOT_SECONDS = 600.0;

// Conflict markers of a line: question and exclamation marks and pressure words.
const Regex& _CONFLICT();

using fields::_number;
using fields::_text;

// (speaker, spoken text without any white space) of a dialogue record; two
// lines are the same locked line exactly when these are equal.
std::pair<std::string, std::string> _signature(const Json& line);

// The locked-line ledger of one script: a fresh list of DialogueLine records
// {source_line_id, scene_id, speaker, line, delivery} in script order.
Json source_lines(const Json& script);

// source_line_id -> ledger row.
using Sources = std::unordered_map<std::string, Json>;
Sources source_map(const Json& script);

// ---- dialogue assignment ----------------------------------------------------

// One staged line placed on a shot: its position in the clip's `dialogue`
// list and its speech need in centiseconds.
struct PlacedLine {
    std::size_t index;
    long long speech;
};

// Where every line of a clip would stand. On failure only `issues` is filled
// (one text). Lines are referred to by their position in the clip's
// `dialogue`, so a caller edits the clip's own records through the clip.
struct Assignment {
    std::vector<std::string> issues;
    std::vector<double> original;                     // written shot lengths, seconds
    std::vector<std::vector<PlacedLine>> groups;      // per shot, in dialogue order
    std::vector<Json> shot_casts;                     // per shot: its cast plus added speakers
    std::vector<std::vector<std::string>> added_speakers;
    Json clip_cast = Json::array();
};

Assignment _assign_dialogue(const Json& clip, const Sources& sources, double rate);

// ---- shot minimums and capacity ----------------------------------------------

std::vector<long long> _shot_minimums(const std::vector<std::vector<PlacedLine>>& groups,
                                      const std::vector<double>& original);

struct Capacity {
    std::vector<std::string> issues;
    long long required = 0;   // centiseconds
    long long ceiling = 0;    // centiseconds
    bool overflow = false;
};

Capacity clip_capacity(const Json& clip, const Sources& sources, double rate, const Json& clip_seconds);

// ---- clip dialogue planning ----------------------------------------------------

// Times the clip in place; returns the issues (and changes nothing) when it
// cannot be planned.
std::vector<std::string> plan_clip_dialogue(Json& clip, const Sources& sources, double rate,
                                            const Json& clip_seconds);

// ---- boundary balancing ---------------------------------------------------------

void balance_clip_dialogue(const Json& script, Json& board, double rate, const Json& clip_seconds);

// A prop position {holder, location}: (trimmed holder or nothing, trimmed
// location), or nothing when the record is not usable.
struct PropPosition {
    std::optional<std::string> holder;
    std::string location;
    bool operator==(const PropPosition&) const = default;
};
std::optional<PropPosition> _prop_position(const Json& value);

// ---- scene dialogue budget ------------------------------------------------------

// One row {scene_id, speech_seconds, min_clips} per scene, in script order.
Json scene_dialogue_budget(const Json& script, double rate = SPEECH_RATE);

// ---- overflow splitting -----------------------------------------------------------

struct SplitCandidate {
    // dead, overflowing, peak, gap, cut: the smaller key is the better split.
    std::array<long long, 5> key;
    Json left;
    Json right;
};

std::vector<std::string> split_overflow_clips(const Json& script, Json& board, double rate, const Json& clip_seconds,
                                              long long max_clips, double max_seconds = REPAIR_EPISODE_CEILING);
std::vector<SplitCandidate> _split_candidates(const Json& clip, const Sources& sources, double rate,
                                              const Json& clip_seconds);
// `lines` are the half's own copies of the clip's entries, moved into it.
Json _clip_slice(const Json& clip, std::size_t start, std::size_t stop, std::vector<Json> lines);
Json _clip_props(const Json& shots);
double _expected_seconds(const Json& clip, const Sources& sources, double rate, const Json& clip_seconds);
std::string _closing_state(const Json& shot, const std::string& fallback);
std::string _bridge_from(const Json& shot);
std::string _action_clause(const std::string& action, std::size_t limit = 30);
void _renumber_clips(Json& clips, const Json& episode);

// ---- overflow trimming ------------------------------------------------------------

double _cut_rank(const Json& line, bool keep, double rate);
std::vector<std::string> trim_overflow_dialogue(const Json& script, Json& board, double rate,
                                                const Json& clip_seconds);

}  // namespace app::clip_planner
