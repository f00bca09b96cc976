// Moving old step outputs aside when a draft predates the setting table.
#include <gtest/gtest.h>

#include "app/base/fs.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"

using app::Json;
using app::pipeline::Pipeline;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

// Directory iteration has no fixed order, so the paths are sorted before tests index into them. A
// project that has archived nothing has no backup folder, and the result is then an empty list
// instead of an exception from the iterator.
std::vector<stdfs::path> backups(const Pipeline& p) {
    std::vector<stdfs::path> out;
    const stdfs::path base = p.dir / "legacy_adaptation_backup";
    if (stdfs::exists(base))
        for (const auto& e : stdfs::directory_iterator(base)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Googletest builds a new fixture for each test, so the reply queue and the request count start
// from nothing every time. Pipelines reach the fake server through the config that make() copies
// in, and so must not outlive the fixture.
class AdaptationArchive : public ::testing::Test {
protected:
    // With no folder given, the test works in a project of its own. Passing the folder of an
    // earlier pipeline reopens that project, which is how the rerun test changes strength from 0
    // to 50 on the same stored files.
    std::unique_ptr<Pipeline> make(int strength, const std::string& folder = "") {
        auto cfg = story_config(12);
        cfg.api = llm.config();
        cfg.source_text = app::fs::read_utf8(stdfs::path(VNT_FIXTURES_DIR) / "adaptation_novel.txt");
        cfg.adaptation_strength = strength;
        return story_pipeline(cfg, folder);
    }
    FakeLlmServer llm;
};

// The smallest plan that renames somebody. The rerun test compares the whole stored object with
// it, so a field added here must survive storage unchanged.
const Json PLAN = Json::parse(R"({"characters":[{"original_name":"林秀","new_name":"沈晚"}],"locations":[],"rules":[]})");

// The logline uses 沈晚, the new name from PLAN, so that it fits an adapted story.
Json bible() {
    Json b = story_bible();
    b["logline"] = "沈晚揭穿假欠条";
    return b;
}

}  // namespace

TEST_F(AdaptationArchive, MovesEveryLaterOutputIntoOneFolder) {
    auto p = make(50);
    app::storage::write_json(p->dir / "00_adapted_novel.json", Json{{"title", "旧稿"}, {"adapted_novel", "旧"}});
    app::storage::write_text(p->dir / "00_adapted_novel.txt", "旧");
    // Two batches with different episode ranges, so archiving has to find outline files by more
    // than one fixed name.
    app::storage::write_json(p->dir / "02_outline_batch_001_012.json", Json::array());
    app::storage::write_json(p->dir / "02_outline_batch_013_020.json", Json::array());
    // A nested output: it must turn up in the backup under the same relative path,
    // 03_scripts/episode_01.json.
    app::storage::write_json(p->dir / "03_scripts" / "episode_01.json", Json::object());
    app::storage::write_json(p->dir / "08_integrity_report.json", Json::object());
    // The rename map and the source text are inputs to a new draft, not results of the old one, so
    // they belong to the files that stay in place.
    app::storage::write_json(p->dir / "00_character_rename_map.json", PLAN);
    app::storage::write_text(p->dir / "source.txt", "旧源");
    // Writes config.json, which the check on kept files below looks for.
    p->_save_project_config();

    p->_archive_legacy_adaptation();

    const auto folders = backups(*p);
    ASSERT_EQ(folders.size(), 1u);
    for (const char* moved : {"00_adapted_novel.json", "00_adapted_novel.txt", "02_outline_batch_001_012.json",
                              "02_outline_batch_013_020.json", "03_scripts/episode_01.json", "08_integrity_report.json"}) {
        EXPECT_TRUE(stdfs::exists(folders[0] / moved)) << moved;
        // Present in the backup and gone from the project: the file was moved, not copied. A copy
        // left behind could be picked up again as a finished checkpoint.
        EXPECT_FALSE(stdfs::exists(p->dir / moved)) << moved;
    }
    for (const char* kept : {"00_character_rename_map.json", "source.txt", "config.json"})
        EXPECT_TRUE(stdfs::exists(p->dir / kept)) << kept;

    // Nothing to move: no folder appears. A second archive in the same second gets its own folder.
    p->_archive_legacy_adaptation();
    EXPECT_EQ(backups(*p).size(), 1u);
    app::storage::write_json(p->dir / "00_adapted_novel.json", Json{{"title", "又一稿"}});
    p->_archive_legacy_adaptation();
    const auto after = backups(*p);
    ASSERT_EQ(after.size(), 2u);
    // The path was taken before the second archive ran, so this looks at the first folder whatever
    // the order in the new list. Finding 旧稿 and not 又一稿 shows that the older backup was not
    // overwritten.
    EXPECT_EQ(app::storage::read_json(folders[0] / "00_adapted_novel.json")["title"], "旧稿");
}

// Strength 0 costs three calls (tidy, bible, comparison). The rerun at 50 costs five (rename,
// setting table, rewrite, bible, comparison), because neither the empty tidy plan nor the old
// outputs may be reused.
TEST_F(AdaptationArchive, TidyProjectRerunAtDeepGetsAFreshPlanAndArchivesTheOldDraft) {
    auto p = make(0);
    llm.push(answer(Json{{"edit_needed", false}, {"adapted_novel", ""}}));
    llm.push(answer(bible()));
    llm.push(answer(Json{{"original_plot", "林秀揭穿假欠条"}, {"adapted_plot", "林秀揭穿假欠条"}}));
    p->_run_adaptation_and_bible();
    ASSERT_TRUE(stdfs::exists(p->dir / "01_story_comparison.json"));

    // The stored tidy plan renames nobody: at deep it counts as missing.
    const stdfs::path folder = p->dir;
    p.reset();  // one job per project folder
    auto deep = make(50, folder.string());
    llm.push(answer(PLAN));
    // A table with nothing but an empty amounts list is enough for the setting step to go on.
    llm.push(answer(Json{{"amounts", Json::array()}}));
    llm.push(answer(Json{{"title", "拍卖槌下"}, {"adapted_novel", "沈晚揭穿了假欠条，保住了老宅。"}}));
    llm.push(answer(bible()));
    llm.push(answer(Json{{"original_plot", "林秀揭穿假欠条"}, {"adapted_plot", "沈晚揭穿了假欠条"}}));
    deep->_run_adaptation_and_bible();

    // Three calls from the tidy run plus five from the deep one. A reused bible or comparison
    // would leave the count lower.
    EXPECT_EQ(llm.request_count(), 8u);
    EXPECT_EQ(app::storage::read_json(deep->dir / "00_character_rename_map.json"), PLAN);
    const auto folders = backups(*deep);
    ASSERT_EQ(folders.size(), 1u);
    // The edit_needed flag comes from the tidy reply and is not in the deep one, so it identifies
    // which draft was archived.
    EXPECT_EQ(app::storage::read_json(folders[0] / "00_adapted_novel.json")["edit_needed"], false);
    EXPECT_TRUE(stdfs::exists(folders[0] / "01_story_bible.json"));
    EXPECT_TRUE(stdfs::exists(folders[0] / "01_story_comparison.json"));
    EXPECT_EQ(app::storage::read_json(deep->dir / "00_adapted_novel.json")["title"], "拍卖槌下");
    EXPECT_TRUE(stdfs::exists(deep->dir / "00_setting_map.json"));

    // Once the setting table exists nothing is archived again.
    deep.reset();
    // No replies are queued for this run, so it has to finish from the stored files alone.
    auto third = make(50, folder.string());
    third->_run_adaptation_and_bible();
    EXPECT_EQ(llm.request_count(), 8u);
    EXPECT_EQ(backups(*third).size(), 1u);
}

// Archiving needs both a middle strength and a stored draft. The loop has the draft but strength 0
// or 100; the last part has strength 50 but no draft. In both, the setting table is missing at the
// start.
TEST_F(AdaptationArchive, NotTriggeredAtTidyOrRecreateOrWithoutADraft) {
    for (int strength : {0, 100}) {
        auto p = make(strength);
        app::storage::write_json(p->dir / "00_adapted_novel.json", Json{{"title", "雨夜欠条"}, {"adapted_novel", "林秀的故事"}});
        app::storage::write_json(p->dir / "01_story_bible.json", bible());
        app::storage::write_json(p->dir / "01_story_comparison.json", Json::object());
        if (strength == 100) {
            // The stored draft keeps the source title, so a new one is asked for.
            llm.push(answer(Json{{"title", "港城夜拍"}}));
        }
        p->_run_adaptation_and_bible();
        EXPECT_TRUE(backups(*p).empty()) << strength;
        EXPECT_TRUE(stdfs::exists(p->dir / "00_adapted_novel.json"));
    }
    // A first run at 50 also starts without a setting table, so that absence alone must not create
    // a backup folder.
    auto p = make(50);
    llm.push(answer(PLAN));
    llm.push(answer(Json::object()));
    llm.push(answer(Json{{"title", "拍卖槌下"}, {"adapted_novel", "沈晚的故事"}}));
    llm.push(answer(bible()));
    llm.push(answer(Json{{"original_plot", "旧"}, {"adapted_plot", "新"}}));
    p->_run_adaptation_and_bible();
    EXPECT_TRUE(backups(*p).empty());
}
