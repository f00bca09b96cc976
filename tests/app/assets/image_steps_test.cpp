/*
 * Runs the pipeline's image steps against a local fake image service and counts how many pictures
 * it was asked to generate. Each test builds an asset library, runs a step, then checks the
 * records and files it left in the project folder. Resuming means destroying the pipeline and
 * opening another on the same folder, so finished work has to be recognised from disk alone. The
 * generation count stands for money spent, which is why most tests compare it before and after a
 * second run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/base/text.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/storage.h"
#include "tests/support/fake_image_service.h"
#include "tests/support/pictures.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::pipeline::Pipeline;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

// Used both as the configured key and as the text the fake echoes in its failure bodies, so a leak
// into a stored error can be found by searching for it.
constexpr const char* IMAGE_KEY = "sk-img-secret-42";

// The images fake, its failure bodies echoing the key.
class FakeImages : public FakeImageService {
public:
    explicit FakeImages(int delay_ms = 0) : FakeImageService(delay_ms, IMAGE_KEY) {}
};

// Gives two locations, two props and the requested number of characters. P02 carries visible_text
// and is typeset locally, so it never adds to the generation count. The ids are built as "C0" plus
// the number.
Json library(int characters = 3) {
    Json assets = Json::parse(R"({
      "locations": [{"id": "L01", "name": "书房", "prompt": "木质书架靠墙，一扇门一扇窗"}, {"id": "L02", "name": "码头", "prompt": "石阶通向河岸"}],
      "props": [{"id": "P01", "name": "怀表", "prompt": "黄铜怀表"}, {"id": "P02", "name": "欠条", "visible_text": {"lines": ["今借到人民币伍万元整"]}}]
    })");
    assets["characters"] = Json::array();
    for (int i = 1; i <= characters; ++i)
        assets["characters"].push_back(Json{{"id", "C0" + std::to_string(i)}, {"name", "角色" + std::to_string(i)}, {"prompt", "短发，灰色风衣"}});
    return assets;
}

// An empty folder name starts a new project; passing an earlier project's folder resumes it. The
// fake has to be running before this call, because its address is copied into the configuration.
std::unique_ptr<Pipeline> pipeline(const FakeImages& images, int concurrency = 3, const std::string& folder = "") {
    auto cfg = story_config(4);
    cfg.visual_style = "2D动画";
    cfg.image.provider = "ark";
    cfg.image.base_url = images.base_url();
    cfg.image.api_key = IMAGE_KEY;
    cfg.image.concurrency = concurrency;
    return story_pipeline(cfg, folder);
}

}  // namespace

TEST(ImageSteps, EveryImageOnceThenNeverPaidAgain) {
    FakeImages images;
    auto p = pipeline(images);
    p->_generate_reference_images(library());
    EXPECT_EQ(images.generations(), 6u);  // three portraits, two locations, one prop; the paper prop is typeset
    const auto portraits = app::character_images::load_character_records(p->dir);
    ASSERT_EQ(portraits.size(), 3u);
    for (const auto& r : portraits) {
        EXPECT_EQ(r["status"], "completed") << r.dump();
        EXPECT_EQ(r["prompt"], "短发，灰色风衣");
        EXPECT_GT(stdfs::file_size(r["path"].get<std::string>()), 0u);
        // The ark configuration stores portraits as .jpg; the stop test below counts files by that
        // extension.
        EXPECT_EQ(stdfs::path(r["path"].get<std::string>()).extension(), ".jpg");
    }
    for (const auto& r : app::asset_images::load_records(p->dir)) {
        EXPECT_EQ(r["status"], "completed") << r.dump();
        EXPECT_EQ(r["source"], r["id"] == "P02" ? "typeset" : "generated");
    }
    // The layout heading belongs to character sheets only, so it has to occur in three of the six
    // prompts.
    const auto prompts = images.prompts();
    EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                            [](const std::string& s) { return app::text::contains(s, "【出图版式（程序统一追加；资产库 prompt 只写外貌与服装）】"); }),
              3);
    // No side files are left behind.
    for (const auto& e : stdfs::recursive_directory_iterator(p->dir))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();

    // A resumed run, and one that lost both indexes, pays for nothing.
    const stdfs::path dir = p->dir;
    // The folder path was copied beforehand, because p->dir is gone once the pipeline is
    // destroyed.
    p.reset();
    auto again = pipeline(images, 3, dir.string());
    again->_generate_reference_images(library());
    // With both indexes deleted only the pictures remain. The step has to adopt them and write the
    // records anew, which the last two checks confirm: still six generations and again three
    // portrait records.
    stdfs::remove(app::asset_images::index_path(dir));
    stdfs::remove(app::character_images::index_path(dir));
    again->_generate_reference_images(library());
    EXPECT_EQ(images.generations(), 6u);
    EXPECT_EQ(app::character_images::load_character_records(dir).size(), 3u);
}

TEST(ImageSteps, FailuresAreRecordedWithoutSecretsAndRetriedNextRun) {
    FakeImages images;
    auto p = pipeline(images);
    Json assets = library();
    // FAIL and GARBAGE in a prompt steer the fake into bad answers, so exactly one portrait and
    // one prop go wrong while the others complete.
    assets["characters"][1]["prompt"] = "FAIL 短发";
    assets["props"][0]["prompt"] = "GARBAGE 怀表";
    p->_generate_reference_images(assets);
    Json failed;
    for (const auto& r : app::character_images::load_character_records(p->dir))
        if (r["id"] == "C02") failed = r;  // records are appended in completion order
    // Stops here if no C02 record was found, since the lookups below need an object.
    ASSERT_TRUE(failed.is_object());
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["prompt"], "FAIL 短发");
    const std::string error = failed.value("error", "");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find(IMAGE_KEY), std::string::npos) << error;
    const Json still = *app::asset_images::find_record(p->dir, Json("props"), Json("P01"));
    EXPECT_EQ(still["status"], "failed");
    // The progress count includes the failed prop: two locations and two props make 4/4 processed,
    // not 4/4 successful.
    EXPECT_EQ(app::storage::read_json(p->dir / "status.json")["message"], "已处理 4/4 个场景/道具");
    // Measured and not written as a number, so the check below depends only on what the second run
    // adds.
    const std::size_t first = images.generations();
    assets["characters"][1]["prompt"] = "短发";
    assets["props"][0]["prompt"] = "黄铜怀表";
    const stdfs::path dir = p->dir;
    p.reset();
    pipeline(images, 3, dir.string())->_generate_reference_images(assets);
    EXPECT_EQ(images.generations(), first + 2);  // only the two failures
}

// The gateway's downloads answer an HTML error page or half a PNG: nothing is
// stored as finished, each picture fails with the cause, and the next run
// fetches the finished tasks again without paying for new ones.
TEST(ImageSteps, SpoiledDownloadsFailThePicturesAndTheNextRunFetchesThemAgain) {
    FakeImages images;
    // Atomic because the fake may call still_for on another thread while the test flips the flag.
    std::atomic<bool> spoiled{true};
    // Only L01's prompt mentions the bookshelf, so that location gets half a PNG and the other
    // generated pictures get the HTML page. This separates the two causes checked below.
    images.still_for = [&spoiled](const std::string& prompt) {
        if (!spoiled) return png_bytes();
        return app::text::contains(prompt, "书架") ? cut_in_half(png_bytes()) : html_error_page();
    };
    auto cfg = story_config(4);
    cfg.image.provider = "apiz";
    cfg.image.base_url = images.base_url();
    cfg.image.api_key = IMAGE_KEY;
    auto p = story_pipeline(cfg);
    const stdfs::path dir = p->dir;
    p->_generate_reference_images(library());
    const std::size_t paid = images.generations();
    // All six tasks count as paid although no download was usable, which is why the next run must
    // not order them again.
    EXPECT_EQ(paid, 6u);
    for (const auto& r : app::character_images::load_character_records(dir)) {
        EXPECT_EQ(r["status"], "failed") << r.dump();
        EXPECT_EQ(r.value("error", ""), "图片服务返回的图片无法读取：内容不是 PNG、JPEG 或 WebP 图片");
    }
    EXPECT_FALSE(app::character_images::character_image_path(dir, Json("C01")));
    const Json study = *app::asset_images::find_record(dir, Json("locations"), Json("L01"));
    EXPECT_EQ(study["status"], "failed");
    EXPECT_EQ(study["error"], "图片服务返回的图片无法读取：图片数据不完整或已损坏");
    // The final file name has to stay free: a spoiled file there could pass for a finished picture
    // on the next run.
    EXPECT_FALSE(stdfs::exists(app::asset_images::target_path(dir, Json("locations"), Json("L01"), "apiz")));

    spoiled = false;
    p.reset();
    story_pipeline(cfg, dir.string())->_generate_reference_images(library());
    // The count is unchanged, so the second run downloaded the results of the earlier tasks and
    // created none.
    EXPECT_EQ(images.generations(), paid);
    for (const auto& r : app::character_images::load_character_records(dir)) EXPECT_EQ(r["status"], "completed") << r.dump();
    for (const auto& r : app::asset_images::load_records(dir)) EXPECT_EQ(r["status"], "completed") << r.dump();
    EXPECT_EQ(read_file(app::asset_images::target_path(dir, Json("locations"), Json("L01"), "apiz")), png_bytes());
}

TEST(ImageSteps, PoolIsCappedAtSixAndAtLeastOne) {
    FakeImages busy(150);
    auto wide = pipeline(busy, 10);
    Json many = library(0);
    // Adds eight locations to the two in the library; with the one generated prop that makes
    // eleven requests, enough to fill a pool of six. The 150 ms delay keeps them overlapping so
    // the peak can be seen.
    for (int i = 3; i <= 10; ++i) many["locations"].push_back(Json{{"id", "L" + std::to_string(i)}, {"prompt", "空地"}});
    wide->_asset_images(many);
    EXPECT_EQ(busy.peak(), 6);
    FakeImages single(50);
    // A configured concurrency of 0 still has to start one worker, or the step would never finish
    // its three portraits.
    auto narrow = pipeline(single, 0);
    narrow->_character_images(library(3));
    EXPECT_EQ(single.peak(), 1);
    EXPECT_EQ(single.generations(), 3u);
}

TEST(ImageSteps, StopWaitsForStartedImagesAndAResumeNeverRepaysThem) {
    FakeImages images(300);
    auto p = pipeline(images, 3);
    const stdfs::path dir = p->dir;
    // The stop is requested as soon as a picture request arrives, while up to three are in flight.
    // The folder is captured by value, so the hook does not depend on the pipeline.
    images.on_request = [dir](const std::string&) { app::pipeline::request_stop(dir); };
    EXPECT_THROW(p->_character_images(library(5)), app::pipeline::PipelineCancelled);
    p.reset();
    const std::size_t paid = images.generations();
    EXPECT_GE(paid, 1u);
    // With three workers at most three pictures can have started before the stop is noticed; the
    // remaining ones of the five must not start.
    EXPECT_LE(paid, 3u);
    std::size_t on_disk = 0;
    for (const auto& e : stdfs::directory_iterator(app::character_images::image_folder(dir)))
        on_disk += e.is_regular_file() && e.path().extension() == ".jpg";
    EXPECT_EQ(on_disk, paid);  // every started image finished before the step left
    // The hook has to go before the resume, or its first request would stop the run again. The
    // earlier signal is cleared separately below.
    images.on_request = nullptr;
    app::pipeline::clear_stop_signal(dir);
    pipeline(images, 3, dir.string())->_character_images(library(5));
    // Five in total over both runs: if two were paid before the stop, the resume pays for three.
    EXPECT_EQ(images.generations(), 5u);
    for (const auto& r : app::character_images::load_character_records(dir)) EXPECT_EQ(r["status"], "completed");
}
