/*
 * Builds one prompt string from a clip in a single pass over its shots. Dialogue lines and their
 * start seconds are gathered first; a running clock then gives the shots their time windows, and a
 * line's speech goes into the shot whose window holds its start. Shots must therefore be listed in
 * play order. The style phrase and the spatial anchor are repeated in the text so that separately
 * described shots keep one look and one place.
 */
#include "app/prompting/h3_prompt.h"

#include <cstdio>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/visual_style.h"
#include "app/prompting/h3_reference.h"
#include "app/prompting/h3_reference_internal.h"
#include "app/story/dialogue.h"

namespace app::h3_prompt {

using fields::_get;
using namespace app::h3_reference;

namespace {

// Opens with a full stop because it is appended directly to the anchor text.
const char* const SPATIAL_RULE =
    ". Keep the stated spatial anchors unchanged across every angle: entry or main path, boundaries and landmarks, "
    "light direction, actor blocking and prop coordinates. Do not add doors, windows, walls or indoor furniture that "
    "are not in the reference, and do not redesign, replace or morph the background; changing the camera angle never "
    "moves the location.";

std::string style_rule(const std::string& phrase) {
    return " Maintain the locked visual style throughout every shot (" + phrase +
           "); no mixed media, no style drift and no change of rendering medium.  Preserve the same actor faces, "
           "wardrobe, prop appearance, screen direction and locked location topology across the shots. Each shot "
           "follows its own Camera movement line in the director-level camera plan \u2014 a locked shot or one slow, "
           "small, motivated move; do not add or merge moves. No handheld shake, orbit, whip-pan, large push/pull or "
           "extra cuts. ONLY the Chinese words between <d> and </d> are spoken; all other text is visual or "
           "performance direction and must never be read aloud. Speak each line only inside its assigned seconds at "
           "a natural conversational pace; do not rush, hurry, overlap, add extra words, or narrate over the action. "
           "Leave the remaining time for visible reactions, movement and ambience. Render synchronized "
           "simplified-Chinese subtitles for the scripted dialogue only, one short line at the bottom safe area. The "
           "subtitle must exactly match the spoken words and disappear outside its assigned speech window. Do not add "
           "titles, labels, watermarks or explanatory text.\n\n";
}

// "05.200": the shot's start within the minute field that always reads "00".
std::string seconds_field(double start) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%06.3f", start);
    return buf;
}

}  // namespace

std::string compile_h3_clip(const Json& clip, const Json& style_name) {
    const Json& shots = _get(clip, "shots");
    if (!shots.is_array() || shots.empty()) throw ValueError("H3 prompt requires at least one shot");

    // Drops entries that are not objects or have no words. The list must be complete before any
    // visual wording is made, because visual_text and ambient_text take it as an argument.
    Json lines = Json::array();
    const Json& dialogue = _get(clip, "dialogue");
    if (dialogue.is_array())
        for (const auto& line : dialogue)
            if (line.is_object() && value::truthy(_get(line, "line"))) lines.push_back(line);

    const Json& anchor_en = _get(clip, "spatial_anchor_en");
    const std::string anchor = visual_text(value::truthy(anchor_en) ? anchor_en : _get(clip, "spatial_anchor"), lines);
    std::string raw_style = value::text_or_empty(style_name);
    if (raw_style.empty()) raw_style = value::text_or_empty(_get(clip, "visual_style"));
    // preset() falls back to the default style for a name it does not know, so the phrase comes
    // from a preset even when neither the argument nor the clip names a usable style.
    const std::string phrase = visual_style::preset(Json(raw_style)).h3_phrase;

    // starts[i] belongs to lines[i]. Reading them before the shot loop reports a malformed start
    // second even when its line falls inside no shot.
    std::vector<double> starts;
    for (const auto& line : lines)
        starts.push_back(_seconds(_get(line, "start_second"), 0.0, clip, _line_place(line) + "的开始时间"));

    std::vector<std::string> timeline;
    double elapsed = 0.0;
    for (std::size_t n = 1; n <= shots.size(); ++n) {
        const Json& shot = shots[n - 1];
        std::string part = n == 1 ? "[Shot 1] " + phrase + ", "
                                  : "[Shot " + std::to_string(n) + "] At 00:" + seconds_field(elapsed) +
                                        ", the camera cuts to ";
        std::string picture = strip_camera_phrasing(_get(shot, "description_en"));
        // An English description replaces the assembled picture entirely; framing, composition and
        // action are read only when nothing is left of it after strip_camera_phrasing.
        if (picture.empty()) {
            const Json& framing = _get(shot, "framing");
            picture = visual_text(value::truthy(framing) ? framing : Json("medium shot"), lines) + ". " +
                      visual_text(_get(shot, "composition"), lines) + ". Visible action: " +
                      visual_text(_get(shot, "action"), lines);
        }
        part += picture + "." + stable_movement(_get(shot, "movement"));
        // The full anchor is repeated in later shots too, with wording that ties it to the first
        // one, so a new angle is not read as a new place.
        if (!anchor.empty())
            part += std::string(" ") +
                    (n == 1 ? "Locked spatial topology for the entire clip"
                            : "Same locked spatial topology, unchanged in this angle") +
                    ": " + anchor + SPATIAL_RULE;
        // The shot's window is the clock plus its duration: shots of 3 and 4 seconds give 0 to 3
        // and 3 to 7, and the second is announced at 00:03.000.
        const double end =
            elapsed + _seconds(_get(shot, "duration_seconds"), 0.0, clip, "第 " + std::to_string(n) + " 个镜头的时长");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const double start = starts[i];
            // The end is exclusive. With those windows a line starting at 3.0 fails 3.0 < 3 and
            // goes to Shot 2, so a line on a cut is not spoken twice.
            if (!(elapsed <= start && start < end)) continue;
            const Json& line = lines[i];
            std::string speaker = value::text_or_empty(_get(line, "speaker"));
            if (speaker.empty()) speaker = "character";
            const std::string words = value::text_or_empty(_get(line, "line"));
            double finish = _seconds(_get(line, "end_second"), 0.0, clip, _line_place(line) + "的结束时间");
            // An end second of 0 counts as not given: the finish is then the start plus the
            // estimated speaking time, so 2.0 with an estimate of 1.5 gives 3.5.
            if (finish == 0.0) finish = start + dialogue::line_seconds(std::string_view(words));
            const std::string performance = performance_phrase(_get(line, "delivery"));
            const std::string cue = performance.empty() ? "" : ", " + performance;
            part += " From " + _two(start) + "s to " + _two(finish) + "s, " + speaker + " speaks in Mandarin" + cue +
                    " at a natural conversational pace: <d>[Chinese] " + words +
                    "</d>. All other characters listen silently.";
        }
        timeline.push_back(std::move(part));
        elapsed = end;
    }

    std::string soundscape = ambient_text(_get(clip, "sound"), lines);
    if (soundscape.empty()) soundscape = "Natural room ambience and sounds caused by the visible actions; no voiceover or extra speech.";
    // style_rule ends with a blank line, which is what makes overall_soundscape start a section of
    // its own.
    return "integrated_multimodal_description: " + text::join(timeline, " ") + " " + clip_camera_directive(clip, shots) +
           style_rule(phrase) + "overall_soundscape: " + soundscape + "\n\n" + "non_diegetic_music: N/A";
}

}  // namespace app::h3_prompt
