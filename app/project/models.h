#pragma once
// The records the engine and the desktop exchange: service configurations,
// the project configuration and the job status. Built and validated once by
// from_json; plain member assignment afterwards runs no rule.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/project/record.h"

namespace app::models {

using record::ValidationError;
using Exclude = std::set<std::string>;

inline const std::array<std::string, 3> VIDEO_RESOLUTIONS = {"480p", "720p", "1080p"};
inline const std::array<std::string, 2> VIDEO_ASPECT_RATIOS = {"9:16", "16:9"};
inline constexpr std::array<int, 4> VIDEO_CONCURRENCIES = {1, 2, 4, 8};
inline constexpr const char* DEFAULT_VIDEO_RESOLUTION = "720p";
inline constexpr const char* DEFAULT_VIDEO_ASPECT_RATIO = "9:16";
inline constexpr int DEFAULT_VIDEO_CONCURRENCY = 2;

// Default service addresses (build settings; only their paths are fixed).
#ifndef VNT_OPENAI_BASE_URL
#define VNT_OPENAI_BASE_URL "https://api.openai.com/v1"
#endif
#ifndef VNT_ARK_BASE_URL
#define VNT_ARK_BASE_URL "https://ark.cn-beijing.volces.com/api/v3"
#endif

std::string normalize_video_resolution(const Json& value);
std::string normalize_video_aspect_ratio(const Json& value);
int normalize_video_concurrency(const Json& value);
std::int64_t video_concurrency_tier(std::int64_t value);

struct ApiConfig {
    std::string provider = "auto";
    std::string base_url = VNT_OPENAI_BASE_URL;
    std::string api_key;
    std::string model = "gpt-6-sol";
    std::string reasoning_effort = "high";
    std::int64_t timeout_seconds = 600;
    std::string thinking_mode = "auto";

    static ApiConfig from_json(const Json& values);
    Json to_json(const Exclude& exclude = {}) const;
};

struct ImageConfig {
    bool enabled = true;
    std::string provider = "ark";
    std::string base_url = VNT_ARK_BASE_URL;
    std::string model = "doubao-seedream-4-0-250828";
    std::string api_key;
    std::string workflow_json;
    std::string character_views_workflow;
    std::int64_t concurrency = 3;

    bool uses_krea2() const { return provider == "krea2_local"; }
    bool is_configured() const;

    static ImageConfig from_json(const Json& values);
    Json to_json(const Exclude& exclude = {}) const;
};

struct VideoConfig {
    std::string mode = "manifest";
    std::string provider;
    std::string base_url;
    std::string model;
    std::string api_key;
    std::string workflow_id;
    std::string workflow_json;
    std::string panel_extra;
    std::string aspect_ratio = DEFAULT_VIDEO_ASPECT_RATIO;
    std::string resolution = DEFAULT_VIDEO_RESOLUTION;
    Json audio_references = Json::array();  // [[slot index, file path], ...]
    bool generate_audio = true;
    std::int64_t concurrency = DEFAULT_VIDEO_CONCURRENCY;
    std::int64_t generation_timeout_seconds = 1800;
    std::int64_t query_timeout_seconds = 20;
    bool asr_check = false;
    std::int64_t asr_max_attempts = 1;
    std::string asr_model = "base";

    std::pair<int, int> frame_size() const;
    // The frame the services are asked for: resolution by aspect ratio
    // (720p 9:16 is 720x1280), each side even.
    std::pair<int, int> output_size() const;

    static VideoConfig from_json(const Json& values);
    Json to_json(const Exclude& exclude = {}) const;
};

inline constexpr int DEFAULT_EPISODE_COUNT = 48;
inline constexpr int EPISODE_SECONDS_FLOOR = 60;
inline constexpr int EPISODE_SECONDS_CEIL = 120;
inline constexpr int DEFAULT_EPISODE_SECONDS_MIN = 60;
inline constexpr int DEFAULT_EPISODE_SECONDS_MAX = 90;
inline constexpr int DEFAULT_EPISODE_SECONDS = (DEFAULT_EPISODE_SECONDS_MIN + DEFAULT_EPISODE_SECONDS_MAX) / 2;
extern const char* const DEFAULT_VISUAL_STYLE;

struct ProjectConfig {
    std::string title = "未命名短剧";
    std::string original_title;
    std::string source_text;
    std::string genre = "自动判断";
    std::string visual_style;  // DEFAULT_VISUAL_STYLE
    std::int64_t episode_count = DEFAULT_EPISODE_COUNT;
    std::int64_t episode_seconds_min = DEFAULT_EPISODE_SECONDS_MIN;
    std::int64_t episode_seconds_max = DEFAULT_EPISODE_SECONDS_MAX;
    std::int64_t episode_seconds = DEFAULT_EPISODE_SECONDS;
    std::string video_resolution = DEFAULT_VIDEO_RESOLUTION;
    std::string video_aspect_ratio = DEFAULT_VIDEO_ASPECT_RATIO;
    std::int64_t video_concurrency = DEFAULT_VIDEO_CONCURRENCY;
    std::int64_t clip_seconds = 15;
    double speech_rate = 3.2;
    std::int64_t max_dialogue_chars = 20;
    std::int64_t llm_concurrency = 6;
    std::int64_t context_window = 3;
    std::string generation_mode = "sample";
    std::int64_t pilot_episodes = 2;
    // The pilot's size in episodes as every stage reads it: a stored 0 or
    // less still means one episode, so an unapproved run can reach approval.
    std::int64_t pilot_count() const { return pilot_episodes < 1 ? 1 : pilot_episodes; }
    bool pilot_approved = false;
    // The finished clips (episode, clip id) the launch's confirmation named as
    // made again and paid for. A run makes no other finished clip again for
    // inputs changed meanwhile. Unset when no one was asked (every changed
    // clip is made again). Never stored: it belongs to the launch alone.
    std::optional<std::set<std::pair<std::int64_t, std::string>>> named_again;
    std::int64_t adaptation_strength = 50;
    ApiConfig api;
    ImageConfig image;
    VideoConfig video;

    ProjectConfig();
    static ProjectConfig from_json(const Json& values);
    // Field dictionary; `nested_exclude` leaves members out of api, image and video.
    Json to_json(const Exclude& exclude = {}, const Exclude& nested_exclude = {}) const;
    // What config.json holds: every field, no api_key anywhere.
    Json stored_form() const { return to_json({}, {"api_key"}); }

    std::string duration_contract() const;
    static std::string duration_label(std::int64_t low, std::int64_t high);
};

struct JobStatus {
    std::string id;
    std::string state = "queued";
    std::string stage = "等待";
    Json progress = 0;        // keeps the integer/float form it was given
    Json step_progress = 0;
    std::int64_t step = 1;
    std::string message;
    std::string project_dir;
    std::vector<std::string> errors;
    Json metrics = Json::object();
    std::string created_at;
    std::string updated_at;

    static JobStatus from_json(const Json& values);
    Json to_json() const;
};

// Declared records of the production artefacts; the stages exchange plain
// JSON records instead, so these only validate their shape.
struct EpisodePlan {
    std::int64_t episode = 0;
    std::string title, premise, opening_hook, conflict, emotional_payoff, ending_hook;
    std::vector<std::string> continuity_in, continuity_out;
    static EpisodePlan from_json(const Json& values);
    Json to_json() const;
};

struct Clip {
    std::string clip_id;
    std::int64_t duration_seconds = 0;
    std::string scene, dramatic_purpose;
    std::vector<std::string> characters, props;
    std::string spatial_anchor, continuity_in;
    Json shots = Json::array();
    Json dialogue = Json::array();
    std::vector<std::string> sound;
    std::string video_prompt, continuity_out;
    static Clip from_json(const Json& values);
    Json to_json() const;
};

struct EpisodeStoryboard {
    std::int64_t episode = 0;
    std::string title;
    std::int64_t duration_seconds = 0;
    std::vector<Clip> clips;
    Json episode_continuity_out = Json::object();
    static EpisodeStoryboard from_json(const Json& values);
    Json to_json() const;
};

}  // namespace app::models
