/*
 * Converts the configuration, job and storyboard records between JSON and typed structs. Each
 * from_json starts from a default-constructed record, passes the fields one by one to a
 * record::Reader, and calls finish before any rule that spans several fields. Field rules either
 * repair a value, as the normalizers and clamps do, or refuse it through RuleFailure. Each to_json
 * writes the fields back under the same names, and the configuration records can leave out chosen
 * ones. ProjectConfig holds the API, image and video sections, and EpisodeStoryboard holds the
 * clips.
 */
#include "app/project/models.h"

#include <algorithm>

#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/dialogue_limits.h"
#include "app/project/visual_style.h"

namespace app::models {

using record::Reader;
using record::RuleFailure;

const char* const DEFAULT_VISUAL_STYLE = visual_style::DEFAULT_NAME;

// Ignores case and outer white space, so " 1080P " is compared as "1080p". Text that matches no
// listed resolution gives the default instead of an error.
std::string normalize_video_resolution(const Json& value) {
    const std::string t = text::lower(text::strip(value::text_or_empty(value)));
    for (const auto& r : VIDEO_RESOLUTIONS)
        if (t == r) return t;
    return DEFAULT_VIDEO_RESOLUTION;
}

std::string normalize_video_aspect_ratio(const Json& value) {
    const std::string t = text::strip(value::text_or_empty(value));
    for (const auto& r : VIDEO_ASPECT_RATIOS)
        if (t == r) return t;
    // Longer display labels are accepted after the exact match fails: one that contains "16:9" or
    // ends in "横" means landscape. Everything else becomes the default.
    if (text::contains(t, "16:9")) return "16:9";
    if (text::ends_with(t, "横")) return "16:9";
    return DEFAULT_VIDEO_ASPECT_RATIO;
}

int normalize_video_concurrency(const Json& value) {
    // No special case for empty values: null reads "None", which is no integer.
    const auto i = value::parse_int(text::strip(value::text_form(value)));
    if (!i) return DEFAULT_VIDEO_CONCURRENCY;
    // Only the listed tiers are accepted. A number between two tiers is not rounded to a neighbour
    // but becomes the default, just like text that is no integer.
    for (int c : VIDEO_CONCURRENCIES)
        if (*i == c) return c;
    return DEFAULT_VIDEO_CONCURRENCY;
}

// Gives the normalizer the integer-to-integer shape that Reader::integer takes as a rule;
// VideoConfig and ProjectConfig both use it, so they share one set of tiers.
std::int64_t video_concurrency_tier(std::int64_t value) { return normalize_video_concurrency(Json(value)); }

namespace {
// An excluded name is absent from the output, not present with a null. The match is on the exact
// JSON name, so excluding "api_key" drops that entry alone.
template <class Set>
void put(Json& out, const Set& exclude, const char* name, Json value) {
    if (!exclude.count(name)) out[name] = std::move(value);
}
}  // namespace

// ---- ApiConfig --------------------------------------------------------------

ApiConfig ApiConfig::from_json(const Json& values) {
    ApiConfig c;
    Reader r(values, "ApiConfig");
    r.text("provider", c.provider);
    r.text("base_url", c.base_url);
    r.text("api_key", c.api_key);
    r.text("model", c.model);
    r.text("reasoning_effort", c.reasoning_effort);
    r.integer("timeout_seconds", c.timeout_seconds);
    r.text("thinking_mode", c.thinking_mode);
    r.finish();
    return c;
}

Json ApiConfig::to_json(const Exclude& ex) const {
    Json out = Json::object();
    put(out, ex, "provider", provider);
    put(out, ex, "base_url", base_url);
    put(out, ex, "api_key", api_key);
    put(out, ex, "model", model);
    put(out, ex, "reasoning_effort", reasoning_effort);
    put(out, ex, "timeout_seconds", timeout_seconds);
    put(out, ex, "thinking_mode", thinking_mode);
    return out;
}

// ---- ImageConfig ------------------------------------------------------------

bool ImageConfig::is_configured() const {
    if (!enabled) return false;
    if (provider == "comfyui_local" || provider == "krea2_local") return true;
    return !api_key.empty();
}

ImageConfig ImageConfig::from_json(const Json& values) {
    ImageConfig c;
    Reader r(values, "ImageConfig");
    r.boolean("enabled", c.enabled);
    r.text("provider", c.provider);
    r.text("base_url", c.base_url);
    r.text("model", c.model);
    r.text("api_key", c.api_key);
    r.text("workflow_json", c.workflow_json);
    r.text("character_views_workflow", c.character_views_workflow);
    r.integer("concurrency", c.concurrency);
    r.finish();
    return c;
}

Json ImageConfig::to_json(const Exclude& ex) const {
    Json out = Json::object();
    put(out, ex, "enabled", enabled);
    put(out, ex, "provider", provider);
    put(out, ex, "base_url", base_url);
    put(out, ex, "model", model);
    put(out, ex, "api_key", api_key);
    put(out, ex, "workflow_json", workflow_json);
    put(out, ex, "character_views_workflow", character_views_workflow);
    put(out, ex, "concurrency", concurrency);
    return out;
}

// ---- VideoConfig ------------------------------------------------------------

std::pair<int, int> VideoConfig::frame_size() const {
    return aspect_ratio == "16:9" ? std::pair{960, 540} : std::pair{540, 960};
}

std::pair<int, int> VideoConfig::output_size() const {
    const int short_side = resolution == "480p" ? 480 : resolution == "1080p" ? 1080 : 720;
    // Multiplies before dividing to keep precision, then rounds an odd result up to an even
    // number: 480 gives 7680 / 9 = 853, then 854. 720 gives 1280 and 1080 gives 1920, both already
    // even. An unknown resolution has been taken as 720 above.
    const int long_side = (short_side * 16 / 9 + 1) / 2 * 2;
    return aspect_ratio == "16:9" ? std::pair{long_side, short_side} : std::pair{short_side, long_side};
}

VideoConfig VideoConfig::from_json(const Json& values) {
    VideoConfig c;
    Reader r(values, "VideoConfig");
    r.text("mode", c.mode);
    r.text("provider", c.provider);
    r.text("base_url", c.base_url);
    r.text("model", c.model);
    r.text("api_key", c.api_key);
    r.text("workflow_id", c.workflow_id);
    r.text("workflow_json", c.workflow_json);
    r.text("panel_extra", c.panel_extra);
    // The ratio and the resolution are checked against the allowed lists here, whereas
    // ProjectConfig sends its own video_aspect_ratio and video_resolution through the forgiving
    // normalizers.
    r.enumeration("aspect_ratio", c.aspect_ratio, {VIDEO_ASPECT_RATIOS.begin(), VIDEO_ASPECT_RATIOS.end()});
    r.enumeration("resolution", c.resolution, {VIDEO_RESOLUTIONS.begin(), VIDEO_RESOLUTIONS.end()});
    r.list("audio_references", c.audio_references);
    r.boolean("generate_audio", c.generate_audio);
    r.integer("concurrency", c.concurrency, video_concurrency_tier);
    r.integer("generation_timeout_seconds", c.generation_timeout_seconds);
    r.integer("query_timeout_seconds", c.query_timeout_seconds);
    r.boolean("asr_check", c.asr_check);
    r.integer("asr_max_attempts", c.asr_max_attempts);
    r.text("asr_model", c.asr_model);
    r.finish();
    return c;
}

Json VideoConfig::to_json(const Exclude& ex) const {
    Json out = Json::object();
    put(out, ex, "mode", mode);
    put(out, ex, "provider", provider);
    put(out, ex, "base_url", base_url);
    put(out, ex, "model", model);
    put(out, ex, "api_key", api_key);
    put(out, ex, "workflow_id", workflow_id);
    put(out, ex, "workflow_json", workflow_json);
    put(out, ex, "panel_extra", panel_extra);
    put(out, ex, "aspect_ratio", aspect_ratio);
    put(out, ex, "resolution", resolution);
    put(out, ex, "audio_references", audio_references);
    put(out, ex, "generate_audio", generate_audio);
    put(out, ex, "concurrency", concurrency);
    put(out, ex, "generation_timeout_seconds", generation_timeout_seconds);
    put(out, ex, "query_timeout_seconds", query_timeout_seconds);
    put(out, ex, "asr_check", asr_check);
    put(out, ex, "asr_max_attempts", asr_max_attempts);
    put(out, ex, "asr_model", asr_model);
    return out;
}

// ---- ProjectConfig ----------------------------------------------------------

ProjectConfig::ProjectConfig() : visual_style(DEFAULT_VISUAL_STYLE) {}

namespace {

// Moves an out-of-range length to the nearest bound without reporting a failure, unlike
// range_rule, which refuses it.
std::int64_t clamp_episode_seconds(std::int64_t v) {
    return std::max<std::int64_t>(EPISODE_SECONDS_FLOOR, std::min<std::int64_t>(EPISODE_SECONDS_CEIL, v));
}

// Builds a field rule that checks the range first and only then applies the optional second step.
// That step can therefore narrow a legal value but never rescue an illegal one.
template <class T>
std::function<T(T)> range_rule(T low, T high, const char* message, std::function<T(T)> then = {}) {
    // The rule holds copies of the bounds and of the second step, but only the pointer to the
    // message, so the message must outlive the rule; string literals do.
    return [=](T v) {
        // Written as "not inside" so that NaN, which compares false, fails too.
        if (!(v >= low && v <= high)) throw RuleFailure(message);
        return then ? then(v) : v;
    };
}

}  // namespace

ProjectConfig ProjectConfig::from_json(const Json& values) {
    ProjectConfig c;
    Reader r(values, "ProjectConfig");
    r.text("title", c.title);
    r.text("original_title", c.original_title);
    // The only field that a project must supply; the others are read without being required.
    r.required("source_text");
    r.text("source_text", c.source_text);
    r.text("genre", c.genre);
    // The lambda adapts the normalizer, which takes Json, to the text-to-text shape of the rule.
    // The resolution and ratio fields below do the same.
    r.text("visual_style", c.visual_style, [](std::string v) { return visual_style::normalize(Json(v)); });
    r.integer("episode_count", c.episode_count, range_rule<std::int64_t>(1, 200, "集数必须为 1–200"));
    r.integer("episode_seconds_min", c.episode_seconds_min, clamp_episode_seconds);
    r.integer("episode_seconds_max", c.episode_seconds_max, clamp_episode_seconds);
    r.integer("episode_seconds", c.episode_seconds, clamp_episode_seconds);
    r.text("video_resolution", c.video_resolution, [](std::string v) { return normalize_video_resolution(Json(v)); });
    r.text("video_aspect_ratio", c.video_aspect_ratio, [](std::string v) { return normalize_video_aspect_ratio(Json(v)); });
    r.integer("video_concurrency", c.video_concurrency, video_concurrency_tier);
    // The range decides what is accepted, not what is stored: 10 passes and is kept as 15, the
    // primary clip length, while 7 or 16 fails.
    r.integer("clip_seconds", c.clip_seconds,
              range_rule<std::int64_t>(8, 15, "片段时长必须为 8–15 秒",
                                       [](std::int64_t v) -> std::int64_t { return dialogue::normalize_clip_seconds(Json(v)); }));
    // Values above the contract's rate are lowered to it after the check: 5.0 is stored as 3.2,
    // 3.1 stays as it is, and 2.9 fails.
    r.number("speech_rate", c.speech_rate,
             range_rule<double>(3.0, 5.5, "对白语速必须为 3.0–5.5 汉字/秒",
                                [](double v) { return std::min(v, dialogue::SPEECH_RATE); }));
    // Works the same way: 24 is accepted and stored as 20, 8 stays 8, and 25 fails.
    r.integer("max_dialogue_chars", c.max_dialogue_chars,
              range_rule<std::int64_t>(8, 24, "单句台词上限必须为 8–24 字", [](std::int64_t v) {
                  return std::min<std::int64_t>(v, dialogue::MAX_LINE_CHARS);
              }));
    r.integer("llm_concurrency", c.llm_concurrency);
    r.integer("context_window", c.context_window);
    r.text("generation_mode", c.generation_mode);
    r.integer("pilot_episodes", c.pilot_episodes);
    r.boolean("pilot_approved", c.pilot_approved);
    r.integer("adaptation_strength", c.adaptation_strength, range_rule<std::int64_t>(0, 100, "改编幅度必须为 0–100"));
    r.nested("api", c.api);
    r.nested("image", c.image);
    r.nested("video", c.video);
    r.finish();

    // Whole-record rule: the range always takes in the target, only ever widened.
    std::int64_t low = c.episode_seconds_min, high = c.episode_seconds_max;
    // The target itself is never moved; the range is fitted around it.
    const std::int64_t target = c.episode_seconds;
    // Bounds given in reverse are swapped before widening, otherwise one could be lost. With a
    // minimum of 90, a maximum of 60 and a target of 120, all within the limits, the result is 60
    // to 120; without the swap it would be 90 to 120.
    if (low > high) std::swap(low, high);
    c.episode_seconds_min = clamp_episode_seconds(std::min(low, target));
    c.episode_seconds_max = clamp_episode_seconds(std::max(high, target));
    return c;
}

// The two exclusion sets are independent: ex applies to the project's own names and nested_ex to
// the names inside api, image and video. To leave out the sections' keys, "api_key" must be in
// nested_ex; in ex it has no effect on them. Naming "api" in ex drops that whole section.
Json ProjectConfig::to_json(const Exclude& ex, const Exclude& nested_ex) const {
    Json out = Json::object();
    put(out, ex, "title", title);
    put(out, ex, "original_title", original_title);
    put(out, ex, "source_text", source_text);
    put(out, ex, "genre", genre);
    put(out, ex, "visual_style", visual_style);
    put(out, ex, "episode_count", episode_count);
    put(out, ex, "episode_seconds_min", episode_seconds_min);
    put(out, ex, "episode_seconds_max", episode_seconds_max);
    put(out, ex, "episode_seconds", episode_seconds);
    put(out, ex, "video_resolution", video_resolution);
    put(out, ex, "video_aspect_ratio", video_aspect_ratio);
    put(out, ex, "video_concurrency", video_concurrency);
    put(out, ex, "clip_seconds", clip_seconds);
    put(out, ex, "speech_rate", speech_rate);
    put(out, ex, "max_dialogue_chars", max_dialogue_chars);
    put(out, ex, "llm_concurrency", llm_concurrency);
    put(out, ex, "context_window", context_window);
    put(out, ex, "generation_mode", generation_mode);
    put(out, ex, "pilot_episodes", pilot_episodes);
    put(out, ex, "pilot_approved", pilot_approved);
    put(out, ex, "adaptation_strength", adaptation_strength);
    put(out, ex, "api", api.to_json(nested_ex));
    put(out, ex, "image", image.to_json(nested_ex));
    put(out, ex, "video", video.to_json(nested_ex));
    return out;
}

// Prints the three stored lengths as they are. The target lies inside the printed range because
// from_json widened it; code that sets the fields directly has to keep that order itself.
std::string ProjectConfig::duration_contract() const {
    return "本剧每集目标时长 " + std::to_string(episode_seconds) + " 秒，允许区间 " + std::to_string(episode_seconds_min) +
           "–" + std::to_string(episode_seconds_max) +
           " 秒；按剧情需要在此区间内伸缩，不为凑秒数删字或注水，也不把短原文硬拉长。";
}

std::string ProjectConfig::duration_label(std::int64_t low, std::int64_t high) {
    auto label = [](std::int64_t v) {
        return v % 60 == 0 ? std::to_string(v / 60) + "分钟" : std::to_string(v) + "秒";
    };
    // Equal bounds are handled first, so 120 and 120 give "2分钟" and not "2–2分钟".
    if (low == high) return label(low);
    // Two whole-minute bounds share one unit: 60 and 120 give "1–2分钟". Otherwise each bound
    // carries its own unit, so 90 and 120 give "90秒–2分钟".
    if (low % 60 == 0 && high % 60 == 0) return std::to_string(low / 60) + "–" + std::to_string(high / 60) + "分钟";
    return label(low) + "–" + label(high);
}

// ---- JobStatus --------------------------------------------------------------

JobStatus JobStatus::from_json(const Json& values) {
    JobStatus s;
    Reader r(values, "JobStatus");
    r.required("id");
    r.text("id", s.id);
    r.text("state", s.state);
    r.text("stage", s.stage);
    r.number("progress", s.progress);
    r.number("step_progress", s.step_progress);
    r.integer("step", s.step);
    r.text("message", s.message);
    r.text("project_dir", s.project_dir);
    r.text_list("errors", s.errors);
    r.object("metrics", s.metrics);
    r.text("created_at", s.created_at);
    r.text("updated_at", s.updated_at);
    r.finish();
    return s;
}

Json JobStatus::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["state"] = state;
    out["stage"] = stage;
    out["progress"] = progress;
    out["step_progress"] = step_progress;
    out["step"] = step;
    out["message"] = message;
    out["project_dir"] = project_dir;
    out["errors"] = errors;
    out["metrics"] = metrics;
    out["created_at"] = created_at;
    out["updated_at"] = updated_at;
    return out;
}

// ---- Declared records -------------------------------------------------------

EpisodePlan EpisodePlan::from_json(const Json& values) {
    EpisodePlan p;
    Reader r(values, "EpisodePlan");
    // The two continuity lists are left out of this list on purpose of the format: a plan may lack
    // them, but not the seven fields named here.
    for (const char* f : {"episode", "title", "premise", "opening_hook", "conflict", "emotional_payoff", "ending_hook"})
        r.required(f);
    r.integer("episode", p.episode);
    r.text("title", p.title);
    r.text("premise", p.premise);
    r.text("opening_hook", p.opening_hook);
    r.text("conflict", p.conflict);
    r.text("emotional_payoff", p.emotional_payoff);
    r.text("ending_hook", p.ending_hook);
    r.text_list("continuity_in", p.continuity_in);
    r.text_list("continuity_out", p.continuity_out);
    r.finish();
    return p;
}

Json EpisodePlan::to_json() const {
    // Each inner brace is a name and a value, which is what makes the outer braces build an object
    // and not an array.
    return Json{{"episode", episode},           {"title", title},
                {"premise", premise},           {"opening_hook", opening_hook},
                {"conflict", conflict},         {"emotional_payoff", emotional_payoff},
                {"ending_hook", ending_hook},   {"continuity_in", continuity_in},
                {"continuity_out", continuity_out}};
}

Clip Clip::from_json(const Json& values) {
    Clip c;
    Reader r(values, "Clip");
    // characters, props, dialogue and sound are not listed, so a clip without people, objects,
    // speech or sound effects can omit them.
    for (const char* f : {"clip_id", "duration_seconds", "scene", "dramatic_purpose", "spatial_anchor", "continuity_in",
                          "shots", "video_prompt", "continuity_out"})
        r.required(f);
    r.text("clip_id", c.clip_id);
    r.integer("duration_seconds", c.duration_seconds);
    r.text("scene", c.scene);
    r.text("dramatic_purpose", c.dramatic_purpose);
    r.text_list("characters", c.characters);
    r.text_list("props", c.props);
    r.text("spatial_anchor", c.spatial_anchor);
    r.text("continuity_in", c.continuity_in);
    r.list("shots", c.shots);
    // Stops at the first element that is not an object, so a list with many bad shots adds one
    // failure for the field and not one per shot.
    for (const auto& s : c.shots)
        if (!s.is_object()) { r.fail("shots", "列表元素应为字典"); break; }
    r.list("dialogue", c.dialogue);
    for (const auto& d : c.dialogue) {
        // The entry must be an object before its members are walked, and each member must be text:
        // {"line": "a", "seconds": 2} fails because of the number. An empty object passes. As with
        // shots, only the first bad entry is reported.
        bool ok = d.is_object();
        if (ok)
            for (const auto& kv : d.items()) ok = ok && kv.value().is_string();
        if (!ok) { r.fail("dialogue", "列表元素应为文本字典"); break; }
    }
    r.text_list("sound", c.sound);
    r.text("video_prompt", c.video_prompt);
    r.text("continuity_out", c.continuity_out);
    r.finish();
    return c;
}

Json Clip::to_json() const {
    Json out = Json::object();
    out["clip_id"] = clip_id;
    out["duration_seconds"] = duration_seconds;
    out["scene"] = scene;
    out["dramatic_purpose"] = dramatic_purpose;
    out["characters"] = characters;
    out["props"] = props;
    out["spatial_anchor"] = spatial_anchor;
    out["continuity_in"] = continuity_in;
    // Shots and dialogue go out as the JSON values they were read as; from_json checks their outer
    // shape but does not turn them into structs.
    out["shots"] = shots;
    out["dialogue"] = dialogue;
    out["sound"] = sound;
    out["video_prompt"] = video_prompt;
    out["continuity_out"] = continuity_out;
    return out;
}

EpisodeStoryboard EpisodeStoryboard::from_json(const Json& values) {
    EpisodeStoryboard b;
    Reader r(values, "EpisodeStoryboard");
    for (const char* f : {"episode", "title", "duration_seconds", "clips", "episode_continuity_out"}) r.required(f);
    r.integer("episode", b.episode);
    r.text("title", b.title);
    r.integer("duration_seconds", b.duration_seconds);
    // The at call below needs the key to exist. When it does not, the required check above already
    // covers the absence, so nothing more is reported here.
    if (r.supplied("clips")) {
        const Json& clips = values.at("clips");
        if (!clips.is_array()) {
            r.fail("clips", "应为列表");
        } else {
            for (std::size_t i = 0; i < clips.size(); ++i) {
                // Each clip has its own try block, so one bad clip does not hide the failures of
                // those after it.
                try {
                    b.clips.push_back(Clip::from_json(clips[i]));
                } catch (const ValidationError& e) {
                    // Failures are moved under the parent's path, so a missing scene in the third
                    // clip is reported as "clips.2.scene". The index is the input position,
                    // because a failed clip is not added to b.clips and later ones would no longer
                    // line up.
                    for (const auto& f : e.failures()) r.fail("clips." + std::to_string(i) + "." + f.field, f.message);
                }
            }
        }
    }
    r.object("episode_continuity_out", b.episode_continuity_out);
    // Must come after the clip loop, so that the failures gathered from the clips are part of the
    // storyboard's own result.
    r.finish();
    return b;
}

Json EpisodeStoryboard::to_json() const {
    // Starts as an explicit array so that a storyboard without clips writes an empty list, which
    // from_json accepts, and not a null, which it would refuse.
    Json clips_json = Json::array();
    for (const auto& c : clips) clips_json.push_back(c.to_json());
    Json out = Json::object();
    out["episode"] = episode;
    out["title"] = title;
    out["duration_seconds"] = duration_seconds;
    out["clips"] = clips_json;
    out["episode_continuity_out"] = episode_continuity_out;
    return out;
}

}  // namespace app::models
