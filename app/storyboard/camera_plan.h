#pragma once
// The camera contract of a storyboard: the closed vocabulary of move kinds and
// its classifiers, the canonical per-clip camera plan, the promotion of one
// shot in an all-static episode and the static-camera gate. Tables are built
// once and only read, so boards of different episodes classify concurrently.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app {
class Regex;
}

namespace app::camera_plan {

inline const std::string STATIC = "Static";
inline const std::string PUSH_IN = "Push In";
inline const std::string PULL_OUT = "Pull Out";
inline const std::string TRUCK_LEFT = "Truck Left";
inline const std::string TRUCK_RIGHT = "Truck Right";
inline const std::string TILT_UP = "Tilt Up";
inline const std::string TILT_DOWN = "Tilt Down";
inline const std::string PAN = "Pan";
inline const std::string TRUCK = "Truck";
inline const std::string TRACKING = "Tracking";

// The vague kinds an explicit direction elsewhere in the shot may replace.
const std::set<std::string>& _GENERIC_MOVES();
// Handheld, shaking, whipping, orbiting and canted cameras.
const Regex& _CAMERA_UNSTABLE();
// Fast or large moves.
const Regex& _CAMERA_EXCESS();

inline const char* const REPAIR_REASON = "direction explicitly stated in shot text conflicts with vague movement";
inline const char* const PROMOTION_REASON = "episode was entirely Static; promoted one motivated shot";

// The one canonical kind of a camera note; unstable or missing notes are Static.
std::string camera_move_type(const Json& value);
// Every kind the note names, specific kinds suppressing the generic ones their words trigger.
std::set<std::string> distinct_camera_moves(const Json& value);
// The single direction a shot states outside its movement note, if exactly one.
std::optional<std::string> explicit_camera_intent(const Json& shot);
// (kind to use, replaced kind): a vague kind yields to an explicit direction.
std::pair<std::string, std::optional<std::string>> align_camera_with_action(const std::string& kind,
                                                                            const Json& shot);
// The fixed instruction written into a shot's movement for a kind.
std::string movement_text(const std::string& kind);

// Canonicalises every clip's moves, anchors and camera plan in place; the
// result is always an empty issue list the caller extends.
std::vector<std::string> normalize_camera_plan(Json& clips, const Json& places);

// Promotes one motivated shot of an all-Static board; returns its label or "".
std::string ensure_dynamic_camera(Json& clips);
// At most one issue: no clips, no shots, or every shot still Static.
std::vector<std::string> static_camera_issues(const Json& board);

}  // namespace app::camera_plan
