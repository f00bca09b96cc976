#include <gtest/gtest.h>

#include <cmath>

#include "app/base/json.h"
#include "app/project/models.h"

using app::Json;
using namespace app::models;

namespace {
ProjectConfig build(Json values) {
    if (!values.contains("source_text")) values["source_text"] = "原文";
    return ProjectConfig::from_json(values);
}
std::vector<std::string> failing_fields(const Json& values) {
    try {
        ProjectConfig::from_json(values);
    } catch (const ValidationError& e) {
        std::vector<std::string> out;
        for (const auto& f : e.failures()) out.push_back(f.field + "=" + f.message);
        return out;
    }
    return {};
}
}  // namespace

TEST(VideoNormalizers, ResolutionAspectAndConcurrencyTables) {
    const std::vector<std::pair<Json, std::string>> res = {
        {" 1080P ", "1080p"}, {"720p", "720p"}, {Json(), "720p"}, {"", "720p"},
        {"4k", "720p"},       {"720", "720p"},  {720, "720p"},    {true, "720p"}, {"480p", "480p"},
    };
    for (const auto& [v, want] : res) EXPECT_EQ(normalize_video_resolution(v), want) << v.dump();

    const std::vector<std::pair<Json, std::string>> aspect = {
        {"16:9", "16:9"}, {" 16:9 ", "16:9"}, {"9:16", "9:16"}, {" · 16:9 横屏", "16:9"}, {"横", "16:9"},
        {"9:16 横", "16:9"}, {"横屏", "9:16"}, {"16：9", "9:16"}, {Json(), "9:16"}, {"landscape", "9:16"},
    };
    for (const auto& [v, want] : aspect) EXPECT_EQ(normalize_video_aspect_ratio(v), want) << v.dump();

    const std::vector<std::pair<Json, int>> conc = {
        {"4", 4}, {" 8 ", 8}, {1, 1}, {3, 2}, {16, 2}, {0, 2}, {-1, 2}, {"4.0", 2}, {4.0, 2},
        {Json(), 2}, {"", 2}, {"abc", 2}, {8, 8},
    };
    for (const auto& [v, want] : conc) EXPECT_EQ(normalize_video_concurrency(v), want) << v.dump();
}

TEST(ServiceConfigs, VideoConfigValidationAndDefaults) {
    EXPECT_EQ(VideoConfig::from_json({{"concurrency", 3}}).concurrency, 2);
    EXPECT_EQ(VideoConfig::from_json({{"concurrency", 8}}).concurrency, 8);
    EXPECT_EQ(VideoConfig::from_json(Json::object()).concurrency, 2);
    EXPECT_THROW(VideoConfig::from_json({{"aspect_ratio", " · 16:9 横屏"}}), ValidationError);
    EXPECT_THROW(VideoConfig::from_json({{"resolution", "1080P"}}), ValidationError);
    auto ok = VideoConfig::from_json({{"aspect_ratio", normalize_video_aspect_ratio(" · 16:9 横屏")},
                                      {"resolution", normalize_video_resolution("1080P")}});
    EXPECT_EQ(ok.frame_size(), (std::pair<int, int>{960, 540}));
    EXPECT_EQ(VideoConfig{}.frame_size(), (std::pair<int, int>{540, 960}));
    // Lists are never shared: a copy's audio references leave the run's record empty.
    VideoConfig run = VideoConfig::from_json(Json::object());
    VideoConfig copy = run;
    copy.audio_references.push_back(Json::array({1, "/tmp/a.wav"}));
    EXPECT_TRUE(run.audio_references.empty());
    // Unknown names are ignored; a null is not a value of any field.
    EXPECT_NO_THROW(VideoConfig::from_json({{"nonsense", 1}}));
    EXPECT_THROW(VideoConfig::from_json({{"mode", nullptr}}), ValidationError);
}

TEST(ServiceConfigs, ImageConfigConfiguredRules) {
    ImageConfig c;
    EXPECT_FALSE(c.is_configured());
    c.api_key = " ";
    EXPECT_TRUE(c.is_configured());
    for (const char* p : {"comfyui_local", "krea2_local"}) {
        ImageConfig local = ImageConfig::from_json({{"provider", p}});
        EXPECT_TRUE(local.is_configured());
        local.enabled = false;
        EXPECT_FALSE(local.is_configured());
    }
    EXPECT_TRUE(ImageConfig::from_json({{"provider", "krea2_local"}}).uses_krea2());
    EXPECT_FALSE(ImageConfig::from_json({{"provider", "Krea2_local"}}).uses_krea2());
}

TEST(ProjectConfigTest, DefaultsStoredFormAndContract) {
    auto c = build(Json::object());
    EXPECT_EQ(c.title, "未命名短剧");
    EXPECT_EQ(c.visual_style, "真人影视级实拍");
    EXPECT_EQ(c.episode_count, 48);
    EXPECT_EQ(c.duration_contract(),
              "本剧每集目标时长 75 秒，允许区间 60–90 秒；按剧情需要在此区间内伸缩，不为凑秒数删字或注水，也不把短原文硬拉长。");
    Json stored = c.stored_form();
    const std::vector<std::string> order = {
        "title", "original_title", "source_text", "genre", "visual_style", "episode_count", "episode_seconds_min",
        "episode_seconds_max", "episode_seconds", "video_resolution", "video_aspect_ratio", "video_concurrency",
        "clip_seconds", "speech_rate", "max_dialogue_chars", "llm_concurrency", "context_window", "generation_mode",
        "pilot_episodes", "pilot_approved", "adaptation_strength", "api", "image", "video"};
    std::vector<std::string> keys;
    for (const auto& kv : stored.items()) keys.push_back(kv.key());
    EXPECT_EQ(keys, order);
    for (const char* nested : {"api", "image", "video"}) EXPECT_FALSE(stored[nested].contains("api_key")) << nested;
    EXPECT_TRUE(c.to_json()["api"].contains("api_key"));
    EXPECT_EQ(app::json::dump_line(stored["speech_rate"]), "3.2");
    EXPECT_EQ(app::json::dump_line(stored["pilot_approved"]), "false");
}

TEST(ProjectConfigTest, FieldRulesAcceptClampOrFail) {
    EXPECT_EQ(failing_fields({{"episode_count", 1}}), (std::vector<std::string>{"source_text=缺少必填字段"}));
    struct Case {
        Json values;
        const char* field;
        Json stored;  // null: must fail with message
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{"episode_count", 1}}, "episode_count", 1, nullptr},
        {{{"episode_count", 200}}, "episode_count", 200, nullptr},
        {{{"episode_count", 0}}, "episode_count", nullptr, "集数必须为 1–200"},
        {{{"episode_count", 201}}, "episode_count", nullptr, "集数必须为 1–200"},
        {{{"clip_seconds", 8}}, "clip_seconds", 15, nullptr},
        {{{"clip_seconds", 12}}, "clip_seconds", 15, nullptr},
        {{{"clip_seconds", 7}}, "clip_seconds", nullptr, "片段时长必须为 8–15 秒"},
        {{{"clip_seconds", 16}}, "clip_seconds", nullptr, "片段时长必须为 8–15 秒"},
        {{{"speech_rate", 3.0}}, "speech_rate", 3.0, nullptr},
        {{{"speech_rate", 4.0}}, "speech_rate", 3.2, nullptr},
        {{{"speech_rate", 5.5}}, "speech_rate", 3.2, nullptr},
        {{{"speech_rate", 2.9}}, "speech_rate", nullptr, "对白语速必须为 3.0–5.5 汉字/秒"},
        {{{"speech_rate", 5.6}}, "speech_rate", nullptr, "对白语速必须为 3.0–5.5 汉字/秒"},
        // NaN is inside no range: a stored NaN rate would poison every timing.
        {{{"speech_rate", std::nan("")}}, "speech_rate", nullptr, "对白语速必须为 3.0–5.5 汉字/秒"},
        {{{"speech_rate", "nan"}}, "speech_rate", nullptr, "对白语速必须为 3.0–5.5 汉字/秒"},
        // Out-of-range magnitudes are read as huge integers, never wrapped.
        {{{"episode_count", 1e300}}, "episode_count", nullptr, "集数必须为 1–200"},
        {{{"episode_count", 18446744073709551615ull}}, "episode_count", nullptr, "集数必须为 1–200"},
        {{{"episode_seconds", 1e300}}, "episode_seconds", 120, nullptr},
        {{{"episode_seconds", 18446744073709551615ull}}, "episode_seconds", 120, nullptr},
        {{{"max_dialogue_chars", 8}}, "max_dialogue_chars", 8, nullptr},
        {{{"max_dialogue_chars", 24}}, "max_dialogue_chars", 20, nullptr},
        {{{"max_dialogue_chars", 7}}, "max_dialogue_chars", nullptr, "单句台词上限必须为 8–24 字"},
        {{{"max_dialogue_chars", 25}}, "max_dialogue_chars", nullptr, "单句台词上限必须为 8–24 字"},
        {{{"adaptation_strength", 0}}, "adaptation_strength", 0, nullptr},
        {{{"adaptation_strength", 101}}, "adaptation_strength", nullptr, "改编幅度必须为 0–100"},
        {{{"adaptation_strength", -1}}, "adaptation_strength", nullptr, "改编幅度必须为 0–100"},
        {{{"visual_style", "realistic"}}, "visual_style", "真人影视级实拍", nullptr},
        {{{"visual_style", "黑色电影"}}, "visual_style", "黑色电影", nullptr},
        {{{"video_resolution", " 1080P "}}, "video_resolution", "1080p", nullptr},
        {{{"video_aspect_ratio", "16:9 横屏"}}, "video_aspect_ratio", "16:9", nullptr},
        {{{"video_concurrency", 3}}, "video_concurrency", 2, nullptr},
        {{{"episode_seconds", 30}}, "episode_seconds", 60, nullptr},
        {{{"episode_seconds", 150}}, "episode_seconds", 120, nullptr},
    };
    for (const auto& c : cases) {
        Json values = c.values;
        values["source_text"] = "x";
        if (c.message) {
            EXPECT_EQ(failing_fields(values), (std::vector<std::string>{std::string(c.field) + "=" + c.message}))
                << values.dump();
        } else {
            EXPECT_EQ(ProjectConfig::from_json(values).stored_form()[c.field], c.stored) << values.dump();
        }
    }
    // All failures of one construction, in declaration order.
    EXPECT_EQ(failing_fields({{"source_text", "x"}, {"clip_seconds", 20}, {"episode_count", 0}}),
              (std::vector<std::string>{"episode_count=集数必须为 1–200", "clip_seconds=片段时长必须为 8–15 秒"}));
    try {
        ProjectConfig::from_json({{"source_text", "x"}, {"episode_count", 0}});
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("集数必须为 1–200"), std::string::npos);
    }
}

TEST(ProjectConfigTest, DurationAlignmentWidensAroundTheTarget) {
    struct Case {
        Json values;
        int lo, hi, target;
    };
    const std::vector<Case> cases = {
        {{{"episode_seconds_min", 70}, {"episode_seconds_max", 100}, {"episode_seconds", 80}}, 70, 100, 80},
        {{{"episode_seconds_min", 110}, {"episode_seconds_max", 70}, {"episode_seconds", 80}}, 70, 110, 80},
        {{{"episode_seconds", 100}}, 60, 100, 100},
        {{{"episode_seconds_min", 100}, {"episode_seconds_max", 110}}, 75, 110, 75},
        {{{"episode_seconds", 130}}, 60, 120, 120},
        {{{"episode_seconds_min", 100}}, 75, 100, 75},
    };
    for (const auto& c : cases) {
        auto cfg = build(c.values);
        EXPECT_EQ(cfg.episode_seconds_min, c.lo) << c.values.dump();
        EXPECT_EQ(cfg.episode_seconds_max, c.hi) << c.values.dump();
        EXPECT_EQ(cfg.episode_seconds, c.target) << c.values.dump();
    }
    auto cfg = build({{"episode_seconds_min", 60}, {"episode_seconds_max", 120}, {"episode_seconds", 90}});
    EXPECT_EQ(cfg.duration_contract(),
              "本剧每集目标时长 90 秒，允许区间 60–120 秒；按剧情需要在此区间内伸缩，不为凑秒数删字或注水，也不把短原文硬拉长。");
    // Assignment runs no rule.
    cfg.speech_rate = 5.0;
    cfg.episode_seconds_min = 10;
    EXPECT_EQ(cfg.speech_rate, 5.0);
    EXPECT_EQ(cfg.episode_seconds_min, 10);
}

TEST(ProjectConfigTest, DurationLabels) {
    const std::vector<std::tuple<int, int, std::string>> cases = {
        {60, 120, "1–2分钟"}, {60, 90, "1分钟–90秒"}, {90, 120, "90秒–2分钟"},
        {65, 95, "65秒–95秒"}, {75, 75, "75秒"}, {120, 120, "2分钟"}, {60, 60, "1分钟"},
    };
    for (const auto& [lo, hi, label] : cases) EXPECT_EQ(ProjectConfig::duration_label(lo, hi), label);
}

TEST(ProjectConfigTest, NestedRecordsAndConversions) {
    auto c = build({{"api", {{"model", "deepseek-chat"}, {"api_key", "sk-secret"}}},
                    {"video", {{"aspect_ratio", "16:9"}}},
                    {"episode_count", "12"},
                    {"pilot_approved", "true"}});
    EXPECT_EQ(c.api.model, "deepseek-chat");
    EXPECT_EQ(c.episode_count, 12);
    EXPECT_TRUE(c.pilot_approved);
    EXPECT_EQ(app::json::dump_line(c.stored_form()).find("sk-secret"), std::string::npos);
    EXPECT_EQ(failing_fields({{"source_text", "x"}, {"video", {{"resolution", "4k"}}}}).at(0).rfind("video.resolution=", 0), 0u);
    EXPECT_EQ(failing_fields({{"source_text", "x"}, {"episode_count", "many"}}).size(), 1u);
    EXPECT_EQ(failing_fields({{"source_text", "x"}, {"episode_count", 12.5}}).size(), 1u);
    // A nested record given as null (or any non-mapping) is a failure of that field, not a default.
    for (const Json& bad : {Json(), Json("x"), Json::array()})
        EXPECT_EQ(failing_fields({{"source_text", "x"}, {"image", bad}}), (std::vector<std::string>{"image=应为字典"}))
            << bad.dump();
}

TEST(JobStatusTest, DefaultsCopiesAndFieldOrder) {
    auto s = JobStatus::from_json({{"id", "abc"}});
    EXPECT_EQ(s.state, "queued");
    EXPECT_EQ(s.stage, "等待");
    EXPECT_EQ(s.step, 1);
    EXPECT_EQ(app::json::dump_compact(s.to_json()),
              "{\"id\":\"abc\",\"state\":\"queued\",\"stage\":\"等待\",\"progress\":0,\"step_progress\":0,\"step\":1,"
              "\"message\":\"\",\"project_dir\":\"\",\"errors\":[],\"metrics\":{},\"created_at\":\"\",\"updated_at\":\"\"}");
    EXPECT_THROW(JobStatus::from_json(Json::object()), ValidationError);
    auto other = JobStatus::from_json({{"id", "x"}});
    s.errors.push_back("boom");
    s.metrics["k"] = 1;
    EXPECT_TRUE(other.errors.empty());
    EXPECT_TRUE(other.metrics.empty());
    JobStatus snapshot = s;
    s.stage = "剧情发展";
    s.errors.push_back("again");
    EXPECT_EQ(snapshot.stage, "等待");
    EXPECT_EQ(snapshot.errors.size(), 1u);
}

TEST(DeclaredRecords, RequiredFieldsAndNestedClips) {
    EXPECT_THROW(EpisodePlan::from_json({{"episode", 1}, {"title", "t"}}), ValidationError);
    Json clip = {{"clip_id", "E01_C01"}, {"duration_seconds", 15}, {"scene", "s"}, {"dramatic_purpose", "p"},
                 {"spatial_anchor", "a"}, {"continuity_in", "i"}, {"video_prompt", "v"}, {"continuity_out", "o"}};
    Json board = {{"episode", 1}, {"title", "t"}, {"duration_seconds", 60}, {"clips", Json::array({clip})},
                  {"episode_continuity_out", Json::object()}};
    EXPECT_THROW(EpisodeStoryboard::from_json(board), ValidationError);  // the clip lacks shots
    board["clips"][0]["shots"] = Json::array({Json{{"shot", 1}}});
    EXPECT_EQ(EpisodeStoryboard::from_json(board).clips.at(0).clip_id, "E01_C01");
}
