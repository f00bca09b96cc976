/*
 * Follows the asset stage of the pipeline: scripts and outline are condensed for the model, its
 * answer is checked, and then scene and prop stills and character portraits are made or recorded.
 * A local fake server answers the model calls, and the props are paper items typeset in code, so
 * the still tests need no image service. Results are read back from the index files and
 * status.json in the pipeline's folder. Since a step skips what is already finished, the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/media/media_core.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::pipeline::Pipeline;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

// Takes a string as the unit because a Chinese character is several bytes in UTF-8, which
// std::string(n, c) cannot repeat.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Paper props only: typeset in code, so no image service is involved.
Json paper_library() {
    // The third prop has no id on purpose, so it must be addressed by its position.
    return Json::parse(R"({
      "characters": [],
      "locations": [],
      "props": [
        {"id": "P01", "name": "欠条", "visible_text": {"lines": ["今借到周伯人民币伍万元整"]}},
        {"id": "P02", "name": "林家账本"},
        {"name": "收据"}
      ]
    })");
}

// The provider decides the order of the work and the file suffix; the default here gives jpg
// stills.
std::unique_ptr<Pipeline> image_pipeline(const std::string& provider = "ark") {
    auto cfg = story_config(4);
    cfg.image.provider = provider;
    cfg.image.api_key = "img-key";
    return story_pipeline(cfg);
}

// A status not written yet reads as an empty object, so tests can compare without checking for the
// file.
Json status_of(const Pipeline& p) { return app::storage::read_json(p.dir / "status.json", Json::object()); }

}  // namespace

TEST(AssetLibrary, DigestAndOutlineHint) {
    const Json scripts = Json::array({
        Json{{"episode", "第1集"}, {"summary", repeat("字", 500)}, {"asset_refs", {"林晚"}},
             {"scenes", {"x", Json{{"place", "书房"}, {"characters", {"林晚"}}}, Json{{"props", {"欠条"}}}}},
             {"dialogue", "left out"}},
        "not a script",
        Json{{"episode", 2}, {"scenes", Json()}},
    });
    const Json digest = Pipeline::_asset_digest(scripts);
    // The bare string is not a script and is dropped, leaving two of three entries.
    ASSERT_EQ(digest.size(), 2u);
    // 500 characters are cut to 220, counted in characters and not in bytes.
    EXPECT_EQ(digest[0]["summary"], repeat("字", 220));
    // The stray "x" is dropped from the scenes. A scene without a place keeps a null, while
    // missing lists become empty ones.
    EXPECT_EQ(digest[0]["scenes"], Json::parse(R"([{"place": "书房", "characters": ["林晚"], "props": []},
                                                  {"place": null, "characters": [], "props": ["欠条"]}])"));
    EXPECT_EQ(digest[1], (Json{{"episode", 2}, {"summary", ""}, {"asset_refs", Json::array()}, {"scenes", Json::array()}}));
    const Json hint = Pipeline::_outline_asset_hint(Json::array(
        {Json{{"episode", 1}, {"title", "雨夜"}, {"continuity_in", {"欠条在林晚手里", "周伯起疑"}}},
         Json{{"episode", 2}}, 7, Json{{"episode", 3}, {"premise", repeat("长", 5000)}}}));
    ASSERT_EQ(hint.size(), 3u);
    // Seven fields are joined by single spaces and absent ones stay as empty text. The continuity
    // list is the third, so two spaces stand before it and four after; an episode with none of the
    // fields gives six spaces.
    EXPECT_EQ(hint[0]["text"], "  ['欠条在林晚手里', '周伯起疑']    ");
    EXPECT_EQ(hint[1], (Json{{"episode", 2}, {"title", ""}, {"text", "      "}}));
    // The 5000-character premise shows that the joined text is capped at 1200 characters.
    EXPECT_EQ(app::text::length(hint[2]["text"].get<std::string>()), 1200u);
}

TEST(AssetLibrary, OneCallAndAnswerCheck) {
    FakeLlmServer llm;
    auto cfg = story_config(4);
    cfg.api = llm.config();
    cfg.visual_style = "2D动画";
    auto p = story_pipeline(cfg);
    // The answer has to be queued before the call that consumes it.
    llm.push(answer(Json{{"characters", Json::array()}}));
    const Json assets = p->_build_assets(story_bible(), good_outline(2), Json::array());
    EXPECT_EQ(assets, (Json{{"characters", Json::array()}}));
    const Json payload = leading_json(llm.requests()[0].user_text());
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    // The comparison is of an ordered list, so the order of the keys in the request is fixed as
    // well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"visual_style", "bible", "scripts", "series_outline_hint"}));
    EXPECT_EQ(payload["visual_style"], "2D动画");
    EXPECT_EQ(payload["scripts"], Json::array());
    // With no scripts written yet, the outline of both episodes is what tells the model about the
    // story.
    EXPECT_EQ(payload["series_outline_hint"].size(), 2u);
    EXPECT_NE(llm.requests()[0].system_text().find("资产"), std::string::npos);
    // An empty object and a list are both refused with the same text. ADD_FAILURE does not leave
    // the test, so the second case still runs if the first is wrongly accepted.
    for (const Json& bad : {Json::object(), Json::array()}) {
        llm.push(answer(bad));
        try {
            p->_build_assets(story_bible(), good_outline(2), Json::array());
            ADD_FAILURE() << bad.dump();
        } catch (const app::ValueError& e) {
            EXPECT_STREQ(e.what(), "资产模型未返回可用的资产库");
        }
    }
}

TEST(StillStep, TypesetPropsScopeAndReport) {
    auto p = image_pipeline();
    // A scope names the prop without id by its position id.
    p->_asset_images(paper_library(), Json::array({"props_003"}));
    Json records = app::asset_images::load_records(p->dir);
    // The scope limits what is made, not what is recorded: the index lists the whole library and
    // the two props outside the scope wait as pending.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["status"], "pending");
    EXPECT_EQ(records[2]["status"], "completed");
    EXPECT_EQ(records[2]["source"], "typeset");
    EXPECT_EQ(status_of(*p)["message"], "已处理 1/1 个场景/道具");
    p->_asset_images(paper_library());
    records = app::asset_images::load_records(p->dir);
    for (const auto& r : records) EXPECT_EQ(r["status"], "completed") << r.dump();
    const Json status = status_of(*p);
    EXPECT_EQ(status["stage"], "场景道具设定图");
    EXPECT_EQ(status["progress"], 48.0);
    EXPECT_EQ(status["step"], 5);
    // The third prop was finished by the scoped run, so the total counts the two still to do and
    // not three.
    EXPECT_EQ(status["message"], "已处理 2/2 个场景/道具");
    // Everything finished: synchronised, nothing reported.
    app::storage::write_json(p->dir / "status.json", Json::object());
    p->_asset_images(paper_library());
    EXPECT_EQ(status_of(*p), Json::object());
}

TEST(StillStep, NothingHappensWhenDisabledOrScopedEmpty) {
    auto p = image_pipeline();
    p->cfg.image.enabled = false;
    p->_asset_images(paper_library());
    p->_character_images(Json{{"characters", {Json{{"id", "C01"}, {"prompt", "短发"}}}}});
    EXPECT_FALSE(stdfs::exists(app::asset_images::index_path(p->dir)));
    EXPECT_FALSE(stdfs::exists(app::character_images::image_folder(p->dir)));
    p->cfg.image.enabled = true;
    // A library that is not an object is ignored without even creating the index, unlike the empty
    // scope below.
    p->_asset_images(Json::array());
    EXPECT_FALSE(stdfs::exists(app::asset_images::index_path(p->dir)));
    p->_asset_images(paper_library(), Json::array());  // synchronised, nothing made
    EXPECT_EQ(app::asset_images::load_records(p->dir).size(), 3u);
    EXPECT_FALSE(stdfs::exists(p->dir / "04_asset_images" / "props_P01.jpg"));
    p->_character_images(Json{{"characters", {Json{{"id", "C01"}}}}}, Json::array());
    EXPECT_FALSE(stdfs::exists(app::character_images::image_folder(p->dir)));
}

TEST(StillStep, ATypesetRefusalIsRecordedAndTheStepGoesOn) {
    auto p = image_pipeline();
    Json lib = paper_library();
    // 40 characters exceed the title limit of 32, so typesetting refuses this prop before drawing
    // it.
    lib["props"][0]["visible_text"]["title"] = repeat("长", 40);
    p->_asset_images(lib);
    const Json records = app::asset_images::load_records(p->dir);
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_EQ(records[0]["error"], "道具标题限 32 字，正文限 8 行、共 240 字。请只填写镜头需要看清的原文。");
    EXPECT_EQ(records[1]["status"], "completed");
    // The message counts handled items, failures included; the records tell which of them failed.
    EXPECT_EQ(status_of(*p)["message"], "已处理 3/3 个场景/道具");
}

TEST(PortraitStep, FinishedPortraitsAreRecordedNotMade) {
    auto p = image_pipeline();
    const stdfs::path images = app::character_images::image_folder(p->dir);
    // The contents are no real pictures: a file in place under the expected name is enough for the
    // portrait to count as finished.
    write_file(images / "C01.jpg", "made earlier");
    // The unnamed character is the third entry of the list below, counting the stray string before
    // it, hence 003.
    write_file(images / "character_003.png", "legacy");
    app::storage::write_json(app::character_images::index_path(p->dir),
                             Json::array({Json{{"id", "C01"}, {"name", "旧名"}, {"status", "failed"}, {"error", "超时"}, {"extra", 1}},
                                          Json{{"id", "C77"}, {"status", "completed"}},
                                          Json{{"id", "C77"}, {"status", "failed"}}}));
    const Json assets = Json::parse(R"({"characters": [
        {"id": "C01", "name": "林晚", "prompt": "短发"},
        "skip",
        {"name": "周叙", "prompt": "西装"},
        {"id": "C04", "name": "无名"}
    ]})");
    p->_character_images(assets);
    const Json records = app::character_images::load_character_records(p->dir);
    ASSERT_EQ(records.size(), 4u);
    // Name, status and path are refreshed, while fields the step does not set stay, the old error
    // text included.
    EXPECT_EQ(records[0], (Json{{"id", "C01"}, {"name", "林晚"}, {"status", "completed"}, {"error", "超时"}, {"extra", 1},
                               {"path", (images / "C01.jpg").string()}}));
    // Of the two records with the same id the later one wins.
    EXPECT_EQ(records[1], (Json{{"id", "C77"}, {"status", "failed"}}));  // outside the library, kept, collapsed
    EXPECT_EQ(records[2]["id"], "character_003");
    EXPECT_EQ(records[2]["status"], "completed");
    // Without a prompt nothing can be requested, so the reason is recorded instead.
    EXPECT_EQ(records[3], (Json{{"id", "C04"}, {"name", "无名"}, {"status", "failed"}, {"error", "缺少人物形象提示词"}}));
    // Both finished portraits are left out of the count; the one without a prompt is the single
    // item handled.
    EXPECT_EQ(status_of(*p)["message"], "已处理 1/1 个角色");
    EXPECT_EQ(status_of(*p)["stage"], "人物定妆图");
}

TEST(ReferenceImages, LocalTwoStageRunsStillsFirstAndAbortsOnAFailedPortrait) {
    auto p = image_pipeline("krea2_local");
    Json assets = paper_library();
    // The missing prompt makes the portrait fail without contacting any service.
    assets["characters"] = Json::array({Json{{"id", "C01"}, {"name", "林晚"}}});
    try {
        p->_generate_reference_images(assets);
        FAIL() << "expected the step to abort";
    } catch (const app::media::MediaError& e) {
        EXPECT_STREQ(e.what(), "角色 林晚 四视图生成失败：缺少人物形象提示词");
    }
    // All stills are complete although the call threw, which shows that they were made before the
    // portraits.
    for (const auto& r : app::asset_images::load_records(p->dir)) EXPECT_EQ(r["status"], "completed");
    const Json portraits = app::character_images::load_character_records(p->dir);
    ASSERT_EQ(portraits.size(), 1u);
    EXPECT_EQ(portraits[0]["status"], "failed");  // recorded before the abort
    // The failure comes before any intermediate picture, so its folder is not created.
    EXPECT_FALSE(stdfs::exists(app::character_images::image_folder(p->dir) / "_base"));
}
