#pragma once
// The stored storyboard contract of one episode and the rules over it: the
// board record's constants, the shot-plan compiler (spoken-reference repair,
// prop cues, transitions), off-screen prop rows and prop directions, and the
// strict audit with its prop and dialogue checks. Every function works only on
// the records it is given and keeps nothing between calls.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/storyboard/clip_planner.h"

namespace app::storyboard_checks {

// ---- board record ----------------------------------------------------------

inline constexpr int VERSION = 1;       // current shot contract
inline constexpr int PROP_VERSION = 1;  // current prop contract
inline constexpr double TOLERANCE = 0.02;
const std::set<std::string>& TRANSITIONS();  // "space", "time", "match", "cut"

// The shot-plan schema the storyboard request asks the model to write.
extern const char* const PLAN_SCHEMA;

// "E" + episode (at least two digits) + "_C" + clip number (at least two digits).
std::string clip_id(long long episode, long long clip_number);
// Whether a value equals a number the way the board's version stamps are
// compared: numbers and booleans by value, texts never.
bool equals_number(const Json& value, double number);
// The stamping of a model's answer before compilation: a plan-format-2 answer
// (the number or the text "2") becomes a deep copy with plan_format 2; every
// record gets episode, coverage_version 1 and both contract versions. Throws
// ValueError "分镜必须输出为完整的 JSON 对象" for an answer that is not a record.
Json stamp_board(const Json& answer, long long episode);
bool is_plan_format_2(const Json& board);

// ---- record readers -----------------------------------------------------------

// Prop positions as the planner reads them: (trimmed holder or none, location).
using Position = clip_planner::PropPosition;
Json position_record(const Position& position);
// The locked-line ledger keyed by source_line_id, in script order.
Json _ledger_map(const Json& script);

// ---- shot-plan compiler ----------------------------------------------------

void _relocate_spoken_refs(Json& clips, const Json& sources);
std::vector<std::string> _reorder_spoken_refs(Json& clips, const Json& sources);

// Expands a plan-format-2 board into the stored contract. The board is
// compiled on a copy that replaces the caller's board only when compilation ran
// to the end; a fault that ends it early leaves the board untouched.
std::vector<std::string> compile_shot_plan(const Json& script, Json& board, const Json& assets = Json());

// ---- prop rows ---------------------------------------------------------------

// Expand omitted off-screen rows without inventing any movement or holder.
void carry_offscreen_props(Json& board);
// One Chinese direction sentence per usable prop row of the shot.
std::vector<std::string> prop_directions(const Json& shot);
// Keep ownership and physical location continuous across all shots in an episode.
std::vector<std::string> audit_props(const Json& board);

// ---- strict audit ------------------------------------------------------------

// Validate that a storyboard stages the locked script without inventing speech.
std::vector<std::string> audit(const Json& script, const Json& board, double rate);

}  // namespace app::storyboard_checks
