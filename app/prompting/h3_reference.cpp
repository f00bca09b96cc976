// The six-section H3 reference prompt of one storyboard clip and its directed
// render. English direction surrounds the spoken Chinese lines, which stay
// verbatim between <d> and </d>; later steps (directed render, translation,
// continuation anchor) find their places in this text by fixed wording, so the
// forms below are relied on and must not drift.
#include "app/prompting/h3_reference.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "app/base/fields.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/visual_style.h"
#include "app/prompting/h3_reference_internal.h"
#include "app/story/dialogue.h"
#include "app/storyboard/storyboard_checks.h"

namespace app::h3_reference {

using fields::_get;

namespace {

// Added to the speech rule only when the clip has lines, because it speaks of the performance
// directions that line_sentence writes outside the <d> spans.
const char* const STRESS_LABEL_RULE =
    " Chinese words inside performance directions are stress/pause labels only; never speak them and never show them "
    "as subtitles.";

// "00:03.500": whole minutes of the start, then the seconds within the minute.
std::string timestamp(double start) {
    // For 63.5 the start is cut to 63, 63 / 60 floors to 1, and the remainder 3.5 is padded to
    // width 6: "01:03.500".
    const long long minutes = static_cast<long long>(std::floor(std::trunc(start) / 60.0));
    double seconds = std::fmod(start, 60.0);
    // fmod keeps the sign of its first argument; the shift brings a negative remainder back into
    // the minute, in step with the floor above.
    if (seconds < 0) seconds += 60.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%06.3f", minutes, seconds);
    return buf;
}

// Turns a map that is not an object, or a key that is not in it, into empty text, so the caller
// can pass optional maps and test just for an empty result.
std::string lookup_text(const Json& map, const std::string& key) {
    if (!map.is_object() || !map.contains(key)) return "";
    return value::text_or_empty(map[key]);
}

// The fallback is static so that the returned reference outlives the call; otherwise the reference
// is to the argument itself and is good only as long as that is.
const Json& record_or_empty(const Json& v) {
    static const Json empty = Json::object();
    return v.is_object() ? v : empty;
}

}  // namespace

// Works in the order the text needs: bind characters to labels, define subjects and what to
// retain, place the lines into the shots by time, then join the sections. The prompt and the
// attachment lists come from the same binding, so labels in the text and entries in the lists must
// not be built or reordered separately.
ReferencePrompt compile_h3_reference(const Json& clip, const Json& image_by_id, const Json& voice_by_id,
                                     const Json& character_prompts, const Json& image_slots, const Json& voice_slots,
                                     const Json& assets, const Json& voice_descriptions, const Json& aspect_ratio,
                                     const Json& style_name, const Json& resolution) {
    const SubjectBinding b = clip_subject_binding(clip, image_by_id, voice_by_id, image_slots, voice_slots, assets);
    const Json& lines = b.lines;

    // Anything but an array becomes an empty one, so a clip without shots does not fail here as it
    // does in compile_h3_clip; it gets the single fallback sentence after the loop.
    const Json shots = _get(clip, "shots").is_array() ? _get(clip, "shots") : Json::array();
    const Json& transition = record_or_empty(_get(clip, "transition_in"));
    std::string ratio = value::text_or_empty(aspect_ratio);
    if (ratio.empty()) ratio = "9:16";
    // Only the exact text "16:9" gives the horizontal form; another ratio such as "1:1" is written
    // as vertical 9:16.
    const std::string orientation = ratio == "16:9" ? "horizontal 16:9" : "vertical 9:16";
    // Trimmed and lowercased so that " 1080P " and "1080p" give the same prompt text; the value is
    // not checked against a list.
    std::string tier = text::lower(text::strip(value::text_or_empty(resolution)));
    if (tier.empty()) tier = "720p";
    const std::string output_format = "Output format: " + orientation + ", " + tier + " target quality. ";
    const Json& anchor_en = _get(clip, "spatial_anchor_en");
    const std::string spatial_anchor =
        b.visual(value::truthy(anchor_en) ? anchor_en : _get(clip, "spatial_anchor"));
    std::string raw_style = value::text_or_empty(style_name);
    if (raw_style.empty()) raw_style = value::text_or_empty(_get(clip, "visual_style"));
    // Stays empty when neither the argument nor the clip names a style, and the prompt then uses
    // its realistic live-action wording. A name that is given but unknown does set it, to the
    // default preset's phrase, because preset() falls back.
    std::optional<std::string> style_phrase;
    if (!raw_style.empty()) style_phrase = visual_style::preset(Json(raw_style)).h3_phrase;

    // Subject definitions and retention.
    std::vector<std::string> defs, retention;
    // Cleans the character text with the spoken lines at hand, then cuts it to 240. Definition and
    // retention share the result, so both describe the character in the same words.
    auto desc_of = [&](const std::string& id) {
        return text::left(visual_text(Json(lookup_text(character_prompts, id)), lines), 240);
    };
    // For each appearing character two entries are made: a definition, which says who the subject
    // label stands for, and a retention entry, which says what must not change. The at() lookups
    // need the binding to hold a subject and a picture label for these ids and throw otherwise.
    for (const auto& id : b.appearing_ids) {
        const std::string& subject = b.subj_of.at(id);
        const std::string& picture = b.picture_of.at(id);
        const std::string desc = desc_of(id);
        std::string def = subject + " is the character " + b.display_name(id);
        if (!desc.empty()) def += ", " + desc;
        def += ", shown in " + picture + ".";
        const std::string voice_description = lookup_text(voice_descriptions, id);
        // An audio reference takes precedence over a written voice description, so a subject gets
        // one source for its timbre and not two that could disagree.
        if (b.audio_of.count(id)) {
            def += " " + b.audio_of.at(id) + " is the voice-timbre reference for " + subject + "'s spoken lines.";
        } else if (!voice_description.empty()) {
            def += " Voice of " + subject + ": " + visual_text(Json(voice_description), lines) +
                   " (use this exact voice description for all its lines).";
        }
        defs.push_back(def);
        std::string keep = subject +
                           " (appears throughout): fully_preserved - keep the same face, hairstyle, wardrobe and "
                           "physical identity from " +
                           picture;
        if (!desc.empty()) keep += ", keep " + desc + " unchanged";
        keep += "; only pose, movement and expression change.";
        retention.push_back(keep);
    }
    // Keeps the section from being empty when no character appears; later text still refers to a
    // subject_definitions block.
    if (defs.empty()) defs.push_back("No character reference subjects; use natural actors matching the described actions.");
    // direct_h3_render searches for the words "use only the voice timbre and delivery for" in this
    // entry and swaps them. A change to the wording here must be made there too, or the swap finds
    // nothing.
    for (const auto& id : b.voices)
        retention.push_back(b.audio_of.at(id) + ": reference - use only the voice timbre and delivery for " +
                            b.subj_of.at(id) + "'s newly spoken Mandarin lines; do not copy the reference audio's words.");
    retention.push_back(
        "Do not reuse the incidental background of a character portrait. When a separate location-layout reference is "
        "supplied, it is authoritative for the room topology and background across every shot.");

    // Start second of every spoken line, read once.
    std::vector<double> starts;
    // The position in starts is the position in lines; line_sentence and the shot loop both use
    // one index for the two. Bad start seconds are thrown here, before any timeline text exists.
    for (std::size_t i = 0; i < lines.size(); ++i)
        starts.push_back(_seconds(_get(lines[i], "start_second"), 0.0, clip, _line_place(lines[i]) + "的开始时间"));

    // Writes the speech sentence for line i: time window, speaker, performance, voice source, then
    // the words between <d> and </d>. It runs only for lines that fall inside a shot, so end
    // seconds of other lines are not read.
    auto line_sentence = [&](std::size_t i) {
        const Json& line = lines[i];
        const double ls = starts[i];
        const std::string cid = b.to_id(_get(line, "speaker"));
        std::string who;
        // A bound speaker is named by the subject label from the definitions, which ties the
        // speech to a picture. An unbound one keeps the written name, less leading @ signs ("@@Li"
        // becomes "Li") and whatever matches the provider tag pattern.
        if (b.subj_of.count(cid)) {
            who = b.subj_of.at(cid);
        } else {
            const std::string speaker = value::text_or_empty(_get(line, "speaker"));
            std::size_t at = 0;
            while (at < speaker.size() && speaker[at] == '@') ++at;
            who = _PROVIDER_TAG().replace(speaker.substr(at), "");
        }
        const std::string label = cid.empty() || !b.sid.count(cid) ? "" : b.sid.at(cid);
        // Tags are taken out of the words as well, so that text inside <d> cannot be mistaken for
        // a reference label. The duration estimate and the homophone check below use this cleaned
        // text.
        const std::string content = _PROVIDER_TAG().replace(value::text_or_empty(_get(line, "line")), "");
        double finish = _seconds(_get(line, "end_second"), 0.0, clip, _line_place(line) + "的结束时间");
        // Zero stands for no stated end. A line starting at 4.0 with an estimate of 2.5 seconds is
        // given the window 4.0 to 6.5.
        if (finish == 0.0) finish = ls + dialogue::line_seconds(std::string_view(content));
        const std::string voice = b.audio_of.count(cid) ? ", using the voice identity from " + b.audio_of.at(cid) : "";
        const std::string prefix = label.empty() ? who : who + " (" + label + ")";
        std::string performance = performance_phrase(_get(line, "delivery"));
        // The warning joins the performance direction, outside the <d> span, so it guides
        // pronunciation without becoming part of the spoken words. It follows the delivery cue
        // when there is one and stands alone when there is not.
        const std::vector<std::string> risks = dialogue::homophone_risks(Json(content));
        if (!risks.empty()) {
            const std::string warning =
                "pronounce every word exactly as written; " + text::join(risks, ", ") + " are not interchangeable";
            performance = performance.empty() ? warning : performance + ", " + warning;
        }
        const std::string performance_clause = performance.empty() ? "" : ", " + performance;
        return " From " + _two(ls) + "s to " + _two(finish) + "s, only " + prefix + " speaks" + performance_clause +
               voice + ", with synchronized lip movement and natural Mandarin pacing: <d>[Chinese] " + content +
               "</d>. All other characters listen silently.";
    };

    // Shot timeline.
    std::vector<std::string> timeline;
    // Running clock of the clip in seconds. The shots carry durations and no start times, so their
    // order in the array decides when they begin.
    double start = 0.0;
    for (std::size_t n = 1; n <= shots.size(); ++n) {
        const Json& shot = shots[n - 1];
        std::string lead;
        // The first shot opens the whole description and names medium and orientation; later shots
        // open with their cut time instead. After shots of 3.5 and 2 seconds the third begins "At
        // 00:05.500".
        if (n == 1) {
            lead = style_phrase ? "The video is a " + *style_phrase + " " + orientation + " zezed. [Shot 1] "
                                : "The video is a realistic " + orientation + " live-action zezed. [Shot 1] ";
        } else {
            lead = "[Shot " + std::to_string(n) + "] At " + timestamp(start) + ", the camera cuts to ";
        }
        const std::string description_en = strip_camera_phrasing(_get(shot, "description_en"));
        std::vector<std::string> body;
        // A written English description stands in for framing, composition and action together. It
        // goes through the binding's substitute, while the separate fields go through its visual.
        if (!description_en.empty()) {
            body.push_back(b.substitute(description_en));
        } else {
            const Json& framing_raw = _get(shot, "framing");
            const Json framing = value::truthy(framing_raw) ? framing_raw : Json("medium shot");
            // Pointers avoid copying the three values. Empty fields are skipped so that the join
            // leaves no stray commas, and framing is never empty here because of its "medium shot"
            // default.
            for (const Json* v : {&framing, &_get(shot, "composition"), &_get(shot, "action")})
                if (value::truthy(*v)) body.push_back(b.visual(*v));
        }
        lead += text::join(body, ", ") + ".";
        if (!spatial_anchor.empty()) {
            lead += std::string(" ") +
                    (n == 1 ? "Locked spatial topology for the entire clip"
                            : "Same locked spatial topology, unchanged in this angle") +
                    ": " + spatial_anchor +
                    ". Keep the same entry or main path, boundaries and landmarks, light direction, actor blocking and "
                    "prop coordinates in every angle; do not add doors, windows, walls or indoor furniture absent from "
                    "the reference, and do not redesign, replace, rearrange or morph the background. Changing the "
                    "camera angle never means changing the location.";
        }
        lead += stable_movement(_get(shot, "movement"));
        // The continuity, transition and prop sentences are added only when the shot has no
        // English description; a shot that has one is taken to be described by it in full.
        if (description_en.empty()) {
            // The clip's entry state and bridge belong to its first picture, so just Shot 1
            // carries them; later shots may carry a cue for their own cut.
            if (n == 1) {
                const std::string opening = b.visual(_get(clip, "continuity_in"));
                const std::string bridge = b.visual(_get(transition, "bridge"));
                if (!opening.empty()) lead += " Opening visual state: " + opening + ".";
                if (!bridge.empty())
                    lead += " Entry transition (" + b.visual(_get(transition, "type")) + "): " + bridge + ".";
            } else if (value::truthy(_get(shot, "transition"))) {
                lead += " Visual cue for this cut: " + b.visual(_get(shot, "transition")) + ".";
            }
            for (const auto& sentence : storyboard_checks::prop_directions(shot))
                lead += " Physical prop continuity: " + b.visual(Json(sentence)) + ".";
        }
        const double end =
            start + _seconds(_get(shot, "duration_seconds"), 0.0, clip, "第 " + std::to_string(n) + " 个镜头的时长");
        // The start is inclusive and the end exclusive: with shots of 4 and 6 seconds a line at
        // 4.0 is outside the first window and inside the second. Lines are visited in list order,
        // so two lines in one shot keep their order in the clip, not an order by time.
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (start <= starts[i] && starts[i] < end) lead += line_sentence(i);
        // The closing state describes how the clip ends, so it is bound to the last shot, under
        // the same rule that an English description replaces it.
        if (n == shots.size() && value::truthy(_get(clip, "continuity_out")) && description_en.empty())
            lead += " Final visual state: " + b.visual(_get(clip, "continuity_out")) + ".";
        timeline.push_back(std::move(lead));
        start = end;
    }
    if (shots.empty()) timeline.push_back("A single continuous realistic live-action shot matching the described action.");

    std::string soundscape = ambient_text(_get(clip, "sound"), lines);
    if (soundscape.empty()) soundscape = "Natural room tone and sounds caused by the visible actions; no voiceover or extra speech.";

    const std::string summary =
        "[reference generation] " + output_format + "Generate a clean " + orientation + " " +
        (style_phrase ? *style_phrase + " clip" : std::string("live-action zezed clip")) +
        " from the ordered shots and attached identity and location references. Dialogue is audible only through "
        "synchronized voices and lips. Burn synchronized simplified-Chinese subtitles for scripted dialogue.";

    // Without lines the prompt asks for silence outright; the long rule about <d> spans would
    // refer to spans that do not exist.
    const std::string speech_rule =
        lines.empty()
            ? "All characters remain silent throughout this clip. Use only nonverbal action and ambience."
            : std::string(
                  "ONLY the Chinese words between <d> and </d> are spoken. Every other sentence in this prompt is "
                  "visual or performance direction and must NEVER be read aloud, repeated or turned into subtitles. "
                  "Start each line at its stated second, finish it by its stated end second, and keep the original "
                  "words in order. Do not delay the first word, insert dead air between lines, stretch a line, rush, "
                  "overlap, add words, or narrate over the action. Any remaining seconds stay silent while the visible "
                  "listener reacts.") +
                  STRESS_LABEL_RULE;

    // The headings and the blank lines between them are search keys: direct_h3_render looks for
    // "\n\nretention_analysis:" and "\ndetailed_description:\n" exactly as they are written here.
    std::string prompt = "subject_definitions:\n" + text::join(defs, "\n");
    prompt += "\n\nsummary:\n" + summary;
    prompt += "\n\nretention_analysis:\n" + text::join(retention, "\n");
    // The camera directive stands between the heading and the shots, so the plan is read before
    // the timeline it governs.
    prompt += "\n\ndetailed_description:\n" + clip_camera_directive(clip, shots) + "\n";
    prompt += text::join(timeline, " ");
    prompt += "\nKeep each character's face, hair, wardrobe and screen direction consistent with its reference across "
              "all shots. ";
    if (style_phrase)
        prompt += "Maintain the locked visual style (" + *style_phrase + ") in every shot; no mixed media and no style drift. ";
    prompt += speech_rule;
    prompt += " Leave other time for reactions, movement and ambience. Render one short simplified-Chinese subtitle line "
              "in the bottom safe area only while its matching scripted line is spoken; copy the spoken words exactly "
              "and remove it when speech ends. Do not add karaoke text, titles, labels, watermarks or explanatory text.";
    prompt += "\n\noverall_soundscape:\n" + soundscape;
    prompt += "\n\nnon_diegetic_music:\nN/A";

    ReferencePrompt out;
    out.prompt = std::move(prompt);
    // Takes entries from the front up to the slot limit; the minimum keeps the end iterator inside
    // the vector when there are fewer. Order in the binding thus decides which references stay.
    out.images.assign(b.image_entries.begin(),
                      b.image_entries.begin() + std::min(b.image_entries.size(), MAX_IMAGE_SLOTS));
    out.audios.assign(b.audio_entries.begin(),
                      b.audio_entries.begin() + std::min(b.audio_entries.size(), MAX_AUDIO_SLOTS));
    return out;
}

// ---- directed render --------------------------------------------------------

namespace {

// Opening advice by transition type. An unknown or empty type gives no text, and the edit block
// then begins with EDITING; the non-empty texts end in a space because EDITING is added directly
// behind them.
std::string entry_text(const std::string& kind) {
    if (kind == "match")
        return "Continue the last physical action from the same phase and at the same speed. Keep screen direction, "
               "actor and prop positions, and room tone across the join. Set the action in motion immediately without "
               "posing on the reference frame. ";
    if (kind == "space" || kind == "time")
        return "Make the planned change of place or time legible at the opening using its visual or audible cue. "
               "Establish the new space before moving to a tight angle. ";
    if (kind == "cut")
        return "Start on the planned action, eyeline, reaction or sound that motivates this cut. If the place is "
               "unchanged, preserve blocking and room tone. ";
    return "";
}

const char* const EDITING =
    "Follow the planned shot count exactly: if the plan uses one shot, keep ONE continuous take with no added cuts, "
    "even when the action lasts the whole clip. Never add cuts to make the clip look busier. Hold a shot through "
    "meaningful action and its reaction. Match movement and eyelines across cuts in the same space; preserve the "
    "screen axis and let continuous ambience bridge angle changes. Preserve the locked spatial anchors (entry or path, "
    "landmarks, light direction) and actor coordinates at every angle; never add doors, windows or indoor furniture "
    "that are absent from the reference. The Camera plan for this clip and the Camera movement lines are the ONLY "
    "camera instructions; ignore any camera wording inside the visual descriptions. Each shot follows its own Camera "
    "movement line \u2014 a locked shot or one slow, small, motivated move in the director-level plan; do not add, "
    "merge or enlarge moves. No handheld shake, orbit, whip-pan, large push/pull, background morphing or extra cuts.";

// The leading space parts it from EDITING, to which it is joined without a separator. Both go into
// a directed render with or without dialogue.
const char* const ACTING =
    " ACTING \u2014 play every emotion fully and make it readable on the face, not only in the voice: expressive eyes, "
    "brows, eyelids, jaw and mouth corners with moderate, deliberate exaggeration, clearly readable at this shot's "
    "framing while the locked face, age and identity stay unchanged. Match facial intensity to the dramatic beat "
    "\u2014 restrained lines still show tension around the eyes and mouth; pressing or explosive beats open the "
    "expression fully and peak on the key word. Build the expression before the line, peak it on the stressed word, "
    "and let the listener's face answer it. No deadpan micro-expressions, frozen faces or cartoonish overacting; every "
    "emotional beat is committed and emotionally full.";

// Added after ACTING only for clips with dialogue, since it speaks of cues and speech windows that
// a silent clip does not have.
const char* const DIALOGUE_PERFORMANCE =
    " Perform dialogue as a response to the previous action or line. Keep each character's timbre and accent stable. "
    "Follow the line's delivery cue; shape its intention with one natural stress, a breath or pause where time "
    "permits, and a change of pace or intensity when the dramatic beat shifts. Show the visible trigger before speech, "
    "that full facial expression on the key word, and the listener's affected reaction afterward. A quiet line can "
    "carry pressure, but the face must still show the feeling. Keep voices clearly above ambience, begin each line at "
    "its assigned second and fit every original word inside its speech window at a natural pace (about 3.2 Chinese "
    "characters per second, never more than four).";

// Changes one occurrence, the earliest, and returns the text as it was when there is none. A
// prompt that lacks a heading therefore passes through without the inserted block and without an
// error.
std::string replace_first(const std::string& s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    if (at == std::string::npos) return s;
    return s.substr(0, at) + to + s.substr(at + from.size());
}

}  // namespace

// Expects a prompt in the form compile_h3_reference gives. It is to be applied once per prompt:
// the detailed_description heading is kept, so a second call would find it again and insert the
// edit block twice.
std::string direct_h3_render(const std::string& prompt_in, const Json& clip, const Json& voice_cards) {
    std::string prompt = prompt_in;
    const Json& transition = record_or_empty(_get(clip, "transition_in"));
    const Json& kind = _get(transition, "type");
    std::string edit = entry_text(kind.is_string() ? kind.get<std::string>() : "") + EDITING + ACTING;

    const Json& lines = _get(clip, "dialogue");
    if (value::truthy(lines) && lines.is_array()) {
        edit += DIALOGUE_PERFORMANCE;
        // Narrows what the reference audio is used for. The delivery now comes from the line's own
        // cue, which DIALOGUE_PERFORMANCE asks for, so the audio must not be named as a source of
        // delivery too.
        prompt = text::replace_all(prompt, "use only the voice timbre and delivery for",
                                   "use only the voice identity and timbre for");
        std::vector<std::string> speakers;
        for (const auto& line : lines) {
            if (!line.is_object()) continue;
            // Spaces and @ signs are stripped from both ends so that " @Li" and "Li" count as one
            // speaker and match a voice card stored under the bare name.
            const std::string speaker = text::strip_chars(value::text_or_empty(_get(line, "speaker")), U" @");
            // A linear search in place of a set keeps the order of first speech: lines by A, B and
            // A give A, B, and the voice directions come out in that order.
            if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end()) speakers.push_back(speaker);
        }
        std::vector<std::string> identities;
        for (const auto& speaker : speakers) {
            // A speaker without a card, or with an empty one, is left out; when nobody has a card
            // the prompt gets no voice direction block.
            if (!voice_cards.is_object() || !voice_cards.contains(speaker)) continue;
            const Json& card = voice_cards[speaker];
            if (value::is_empty(card)) continue;
            identities.push_back(speaker + ": " + visual_text(card, lines));
        }
        // The text goes in at the end of the summary section. replace_first consumes the heading
        // it finds, so the replacement has to write "\n\nretention_analysis:" back, or the next
        // section would lose its title.
        if (!identities.empty())
            prompt = replace_first(prompt, "\n\nretention_analysis:",
                                   "\nRecurring voice direction, audible only through the scripted lines: " +
                                       text::join(identities, " | ") + "\n\nretention_analysis:");
    }
    // Puts the edit block directly under the heading, ahead of the camera directive and the shots.
    // The line breaks in the search text make it match the heading on a line of its own and not
    // the same word inside a sentence.
    return replace_first(prompt, "\ndetailed_description:\n", "\ndetailed_description:\n" + edit + "\n");
}

}  // namespace app::h3_reference
