#pragma once
// The MiniMax H3 reference prompt of one storyboard clip and the text rules
// around it: visible-text filters, camera wording, performance phrases, stable
// reference slots, the subject binding, the directed render and the English translation of the Chinese direction fragments.
//
// Everything here is pure: no I/O, no shared mutable state. Patterns are
// compiled once on first use and only read afterwards, so any thread may call.
// The prompt text feeds the fingerprint that keeps a clip from being paid for
// twice, so every output must be byte-stable for the same input.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app {
class Regex;
}

namespace app::h3_reference {

inline constexpr std::size_t MAX_IMAGE_SLOTS = 9;
inline constexpr std::size_t MAX_AUDIO_SLOTS = 3;

// (slot index, file path); slot k is the service's reference input k.
using SlotEntries = std::vector<std::pair<int, std::string>>;
// asset id -> 0-based slot.
using SlotMap = std::map<std::string, int>;

// Any angle-bracket tag, from "<" to the next ">".
const Regex& _PROVIDER_TAG();
// The H3 syntax tokens a translation must leave alone.
const Regex& _H3_PROTECTED();

// ---- visible-text filters ---------------------------------------------------

// Collapsed text without tags, quoted spans (become "无可读文字") or the words of
// the clip's spoken lines. `lines` is a list of records that each carry `line`.
std::string visual_text(const Json& value, const Json& lines = Json::array());
// As visual_text, with speaking actions replaced by "显露神情".
std::string visual_action(const Json& value, const Json& lines = Json::array());
// The sound notes that name no speech or quoted text, cleaned, joined by "；".
std::string ambient_text(const Json& sound, const Json& lines = Json::array());

// ---- camera direction -------------------------------------------------------

// One " Camera movement: ..." sentence for a shot's camera note.
std::string stable_movement(const Json& value);
// A shot's English description without camera wording, no trailing period.
std::string strip_camera_phrasing(const Json& value);
// The clip's one authoritative camera-plan paragraph (the shots are not read).
std::string clip_camera_directive(const Json& clip, const Json& shots = Json::array());

// ---- performance ------------------------------------------------------------

// English, non-spoken delivery direction for a line's Chinese delivery cue.
std::string performance_phrase(const Json& value);

// ---- slots ------------------------------------------------------------------

// Slot i for the i-th id in code-point order of the ids.
SlotMap _stable_slots(const Json& by_id);

// ---- subject and slot binding -----------------------------------------------

struct SubjectBinding {
    Json lines = Json::array();              // spoken line records, in time order
    std::vector<std::string> appearing_ids;  // in image-slot order
    SlotEntries image_entries;
    std::map<std::string, std::string> picture_of;
    std::map<std::string, std::string> subj_of;
    std::vector<std::string> order_ids;      // speakers in order of first line
    std::map<std::string, std::string> sid;
    std::vector<std::string> voices;         // voiced subjects, in audio-slot order
    SlotEntries audio_entries;
    std::map<std::string, std::string> audio_of;
    std::vector<std::pair<std::string, std::string>> replacements;  // name form -> subject label
    std::shared_ptr<const Regex> pattern;    // null when no subject has a name form

    // The asset id a storyboard mention stands for (its trimmed text when the
    // library has no such character).
    std::string to_id(const Json& value) const;
    std::string display_name(const std::string& cid) const;
    // A visual direction cleaned for H3, names replaced by subject labels.
    std::string visual(const Json& value) const;
    // Only the name-to-label replacement, without the action filter.
    std::string substitute(const std::string& text) const;

    Json assets;  // the library the mentions resolve against (an empty record when none)
};

// `image_slots` / `voice_slots` null select the stable slots of the maps. A
// start second that is neither empty nor a number throws ValueError naming the
// clip and line.
SubjectBinding clip_subject_binding(const Json& clip, const Json& image_by_id, const Json& voice_by_id = Json(),
                                    const Json& image_slots = Json(), const Json& voice_slots = Json(),
                                    const Json& assets = Json());

// ---- reference prompt -------------------------------------------------------

struct ReferencePrompt {
    std::string prompt;
    SlotEntries images;  // at most MAX_IMAGE_SLOTS, ascending slot
    SlotEntries audios;  // at most MAX_AUDIO_SLOTS, ascending slot
};

ReferencePrompt compile_h3_reference(const Json& clip, const Json& image_by_id, const Json& voice_by_id = Json(),
                                     const Json& character_prompts = Json(), const Json& image_slots = Json(),
                                     const Json& voice_slots = Json(), const Json& assets = Json(),
                                     const Json& voice_descriptions = Json(), const Json& aspect_ratio = "9:16",
                                     const Json& style_name = "", const Json& resolution = "");

// Entry transition, editing, acting and dialogue-performance direction, and the
// recurring voice direction, added at fixed places of a compiled prompt.
std::string direct_h3_render(const std::string& prompt, const Json& clip, const Json& voice_cards = Json());

// ---- English translation ----------------------------------------------------

// Receives {"1": fragment, ...}; returns key -> English text (anything that is
// not a record counts as no answer).
using Translator = std::function<Json(const Json&)>;

// Translates the Chinese direction fragments in one call, keeping dialogue
// blocks, labels, markers, timings and headers. A fragment whose answer is
// missing, blank or carries a tag or protected token keeps its Chinese text;
// notes go to `issues` when given. Errors of `translate` pass through.
std::string english_h3_prompt(const std::string& prompt, const Translator& translate,
                              std::vector<std::string>* issues = nullptr);
// The first "unreadable" placeholder in the text, verbatim; "" when none.
std::string translation_issue(const Json& value);
// The text with its placeholders replaced by neutral wording.
std::string repair_translation(const Json& value);

// ---- shared helpers (also used by the provider-neutral compiler) -----------

// The text form of a loose value, split at white space and joined by one space.
std::string _collapse(const Json& value);
// Seconds of a timing field: empty values give `fallback`; a value that is not
// a number throws ValueError naming the clip and what was read.
double _seconds(const Json& value, double fallback, const Json& clip, const std::string& what);
// "From 1.20s": a number with two decimals.
std::string _two(double seconds);

}  // namespace app::h3_reference
