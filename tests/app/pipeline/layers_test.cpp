/*
 * Checks the Pipeline reset functions, which retire one layer of a project's files so that it can
 * be built again. By default a reset moves its listed files and folders into a time-stamped backup
 * folder in the project root; with false as second argument it deletes them and makes no backup.
 * Either way it returns the retired names in a fixed order, folders with a trailing slash. The
 * tests fill a temporary project with placeholder files, run a reset, then compare the returned
 * list, the backup and what stayed behind. The sample rebuild goes one step further and puts
 * uploaded images back from the backed-up index.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "tests/support/temp_dir.h"

using namespace app::pipeline;
using app::Json;
namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Finds the backups of one kind directly under root. rfind with position 0 can match only at the
// start, so "_storyboard_backup" finds "_storyboard_backup_20250101_000000" but no name that
// merely contains it. Directory order is unspecified, so index 0 is meaningful only when a single
// backup exists.
std::vector<stdfs::path> archives(const stdfs::path& root, const std::string& prefix) {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(root))
        if (e.path().filename().string().rfind(prefix + "_", 0) == 0) out.push_back(e.path());
    return out;
}

// Writes a placeholder for files of many layers plus some that resets leave alone, such as
// config.json and error.log. The batch 013_024 is created before 001_012, so a sorted result
// cannot come from creation order. Neither image index is written here; a test that needs one adds
// its own.
void fill_full_project(const stdfs::path& root) {
    for (const char* f : {"00_character_rename_map.json", "00_setting_map.json", "00_adapted_novel.json",
                          "00_adapted_novel.txt", "source.txt", "01_story_bible.json", "01_story_comparison.json",
                          "02_series_outline.json", "02_outline_plan.json", "02_story_suggestions.json",
                          "02_outline_batch_013_024.json", "02_outline_batch_001_012.json", "03_scripts_index.json",
                          "04_assets.json", "05_storyboards_index.json", "05_reference_audit.json",
                          "05_storyboard_coverage.json", "06_video_jobs.json", "manifest.json", "config.json",
                          "status.json", "cost_ledger.json", "quality_soft_issues.json", "error.log",
                          "original_source.txt"})
        write_file(root / f, "{}");
    for (const char* d : {"03_scripts", "03_scripts_txt", "05_storyboards", "05_continuity_reviews",
                          "04_character_images", "06_video_clips", "06_h3_prompt_cache"})
        write_file(root / d / "x.json", "{}");
}

}  // namespace

// The comparison covers order as well as content. The fourteen names are seven of the bible layer
// itself, three of the outline, one script index and three storyboard files, so a layer's list
// also takes in the layers built on it.
TEST(LayerTables, BibleLayerExpandsToFourteenNames) {
    EXPECT_EQ(Pipeline::BIBLE_LAYER_ARTIFACTS,
              (std::vector<std::string>{"00_character_rename_map.json", "00_setting_map.json", "00_adapted_novel.json",
                                        "00_adapted_novel.txt", "source.txt", "01_story_bible.json",
                                        "01_story_comparison.json", "02_series_outline.json", "02_outline_plan.json",
                                        "02_story_suggestions.json", "03_scripts_index.json",
                                        "05_storyboards_index.json", "05_reference_audit.json",
                                        "05_storyboard_coverage.json"}));
    // Folder names carry no slash in this table; the slash appears only in the lists the resets
    // return.
    EXPECT_EQ(Pipeline::SCRIPT_LAYER_FOLDERS,
              (std::vector<std::string>{"03_scripts", "03_scripts_txt", "05_storyboards", "05_continuity_reviews"}));
}

// The backup folder is made even when there is nothing to move, so a caller finds one after each
// archiving reset, possibly empty.
TEST(LayerReset, EmptyProjectLeavesEmptyArchive) {
    TempDir tmp;
    EXPECT_TRUE(Pipeline::reset_storyboards(tmp.path()).empty());
    const auto found = archives(tmp.path(), "_storyboard_backup");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(std::regex_match(found[0].filename().string(), std::regex(R"(_storyboard_backup_\d{8}_\d{6})")));
    EXPECT_TRUE(stdfs::is_empty(found[0]));
}

// The list comes in three groups: five fixed files, the two outline batches sorted by name, then
// four folders, eleven entries in all.
TEST(LayerReset, TextLayerOrderAndWhatStays) {
    TempDir tmp;
    fill_full_project(tmp.path());
    const auto retired = Pipeline::reset_text_layer(tmp.path());
    EXPECT_EQ(retired, (std::vector<std::string>{
                           "02_series_outline.json", "02_outline_plan.json", "03_scripts_index.json",
                           "05_storyboards_index.json", "05_reference_audit.json", "02_outline_batch_001_012.json",
                           "02_outline_batch_013_024.json", "03_scripts/", "03_scripts_txt/", "05_storyboards/",
                           "05_continuity_reviews/"}));
    const auto archive = archives(tmp.path(), "_text_layer_backup").at(0);
    EXPECT_TRUE(stdfs::exists(archive / "03_scripts" / "x.json"));
    EXPECT_TRUE(stdfs::exists(archive / "02_outline_batch_001_012.json"));
    // 02_story_suggestions.json and 05_storyboard_coverage.json stay here although the outline
    // reset retires both, so this layer's list is not simply the outline list under another name.
    for (const char* kept : {"01_story_bible.json", "02_story_suggestions.json", "05_storyboard_coverage.json",
                             "04_assets.json", "06_video_jobs.json", "config.json", "status.json", "error.log"})
        EXPECT_TRUE(stdfs::exists(tmp / kept)) << kept;
    EXPECT_FALSE(stdfs::exists(tmp / "03_scripts"));
}

// The kind of entry found on disk matters in one direction only. A plain file under a listed
// folder's name is skipped and not reported, while a folder under a listed file's name is retired
// with its contents and reported without a slash.
TEST(LayerReset, FileFolderMismatchAndDeleteMode) {
    TempDir tmp;
    write_file(tmp / "05_storyboards", "a file where a folder is listed");
    // The extra path level turns 05_reference_audit.json into a folder, so removing it has to be
    // recursive.
    write_file(tmp / "05_reference_audit.json" / "inner.json", "{}");  // a folder where a file is listed
    const auto retired = Pipeline::reset_storyboards(tmp.path(), false);
    EXPECT_EQ(retired, std::vector<std::string>{"05_reference_audit.json"});
    EXPECT_TRUE(stdfs::is_regular_file(tmp / "05_storyboards"));
    EXPECT_FALSE(stdfs::exists(tmp / "05_reference_audit.json"));
    // Delete mode leaves no backup folder behind, unlike an archiving reset of an empty project.
    EXPECT_TRUE(archives(tmp.path(), "_storyboard_backup").empty());
}

TEST(LayerReset, SameSecondArchiveKeepsEveryCopy) {
    TempDir tmp;
    // Retirements within one second share one folder; a name taken there by
    // the first retirement must not be replaced by the second.
    write_file(tmp / "05_storyboards_index.json", "first");
    // The same relative paths are written again after the first reset, so both the index file and
    // the folder collide if the two backups share a name.
    write_file(tmp / "05_storyboards" / "a.json", "first");
    Pipeline::reset_storyboards(tmp.path());
    write_file(tmp / "05_storyboards_index.json", "second");
    write_file(tmp / "05_storyboards" / "a.json", "second");
    const auto again = Pipeline::reset_storyboards(tmp.path());
    // The second reset reports the ordinary names, whatever the copies are called inside the
    // backup.
    EXPECT_EQ(again, (std::vector<std::string>{"05_storyboards_index.json", "05_storyboards/"}));
    // Contents are gathered over every matching backup, so the test holds whether the two resets
    // fall in one second or straddle two. A multiset is needed because each text is expected
    // twice; a plain set would hide a lost copy.
    std::multiset<std::string> contents;
    for (const auto& folder : archives(tmp.path(), "_storyboard_backup"))
        for (const auto& e : stdfs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) contents.insert(read_file(e.path()));
    EXPECT_EQ(contents, (std::multiset<std::string>{"first", "first", "second", "second"}));
}

// An entry returns only if it is an upload whose file exists inside the image folder. Everything
// else stays in the backup alone, and files elsewhere are left untouched.
TEST(LayerReset, SampleRebuildRestoresUploadsOnly) {
    TempDir tmp;
    const stdfs::path root = tmp.path();
    fill_full_project(root);
    TempDir elsewhere;
    write_file(elsewhere / "outside.png", "OUT");
    write_file(root / "04_asset_images" / "up.png", "UP");
    write_file(root / "04_asset_images" / "gen.png", "GEN");
    write_file(root / "04_asset_images" / "abs.png", "ABS");
    // Of the eight entries three qualify: loc_001, loc_006 with an absolute path that still lies
    // in the image folder, and loc_007, which shares its file with loc_001. The others drop out in
    // turn because they are generated, have no file, point to another directory, climb out with
    // "..", or are not an object at all.
    const Json asset_index = Json::array({
        {{"id", "loc_001"}, {"source", "upload"}, {"path", "04_asset_images/up.png"}, {"status", "completed"}},
        {{"id", "loc_002"}, {"source", "generated"}, {"path", "04_asset_images/gen.png"}},
        {{"id", "loc_003"}, {"source", "upload"}, {"path", "04_asset_images/missing.png"}},
        {{"id", "loc_004"}, {"source", "upload"}, {"path", (elsewhere / "outside.png").string()}},
        {{"id", "loc_005"}, {"source", "upload"}, {"path", "../escape.png"}},
        {{"id", "loc_006"}, {"source", "upload"}, {"path", (root / "04_asset_images" / "abs.png").string()}},
        {{"id", "loc_007"}, {"source", "upload"}, {"path", "04_asset_images/up.png"}},
        "loose",
    });
    app::storage::write_json(root / "04_asset_images.json", asset_index);
    write_file(root / "escape.png", "ESC");

    const auto retired = Pipeline::reset_sample_rebuild_layer(root);
    // The retired list begins at the scripts, so the outline and bible files checked below must
    // survive.
    EXPECT_EQ(retired.front(), "03_scripts_index.json");
    EXPECT_NE(std::find(retired.begin(), retired.end(), "manifest.json"), retired.end());
    EXPECT_NE(std::find(retired.begin(), retired.end(), "06_video_clips/"), retired.end());
    for (const char* kept : {"02_outline_batch_001_012.json", "02_series_outline.json", "01_story_bible.json"})
        EXPECT_TRUE(stdfs::exists(root / kept)) << kept;
    EXPECT_TRUE(stdfs::exists(root / "06_h3_prompt_cache" / "x.json"));

    // There was no character image index before the reset, and the restore must not invent one.
    EXPECT_FALSE(stdfs::exists(root / "04_character_images.json"));
    const Json rebuilt = app::storage::read_json(root / "04_asset_images.json");
    ASSERT_EQ(rebuilt.size(), 3u);
    // The whole entry is compared, so extra fields such as status must come through the rebuild
    // unchanged.
    EXPECT_EQ(rebuilt[0], asset_index[0]);
    EXPECT_EQ(rebuilt[1]["id"], "loc_006");
    // Restoring up.png for loc_001 must not cost loc_007 its entry, even though both name the same
    // file.
    EXPECT_EQ(rebuilt[2]["id"], "loc_007");
    EXPECT_EQ(read_file(root / "04_asset_images" / "up.png"), "UP");
    EXPECT_EQ(read_file(root / "04_asset_images" / "abs.png"), "ABS");
    EXPECT_FALSE(stdfs::exists(root / "04_asset_images" / "gen.png"));
    // Places outside the image folders are neither written nor restored.
    EXPECT_EQ(read_file(elsewhere / "outside.png"), "OUT");
    EXPECT_EQ(read_file(root / "escape.png"), "ESC");
    const auto archive = archives(root, "_sample_rebuild_backup").at(0);
    // The backup keeps the index as it was, all eight entries including the loose string; only the
    // copy in the project is filtered.
    EXPECT_EQ(app::storage::read_json(archive / "04_asset_images.json"), asset_index);
    EXPECT_EQ(read_file(archive / "04_asset_images" / "gen.png"), "GEN");
}

TEST(LayerReset, SampleRebuildDeleteModeRestoresNothing) {
    TempDir tmp;
    write_file(tmp / "04_asset_images" / "up.png", "UP");
    // The same kind of entry would be restored by an archiving reset; in delete mode there is no
    // backup to restore from, so both image and index are gone.
    app::storage::write_json(tmp / "04_asset_images.json",
                             Json::array({{{"source", "upload"}, {"path", "04_asset_images/up.png"}}}));
    Pipeline::reset_sample_rebuild_layer(tmp.path(), false);
    EXPECT_FALSE(stdfs::exists(tmp / "04_asset_images"));
    EXPECT_FALSE(stdfs::exists(tmp / "04_asset_images.json"));
    EXPECT_TRUE(archives(tmp.path(), "_sample_rebuild_backup").empty());
}

// The image indexes must be parsed before the first move, otherwise a broken one would leave the
// project half retired. 03_scripts_index.json heads this reset's list, so it would be the first
// file missing if the order were wrong.
TEST(LayerReset, UnparsableIndexStopsBeforeAnythingMoves) {
    TempDir tmp;
    write_file(tmp / "04_character_images.json", "{broken");
    write_file(tmp / "03_scripts_index.json", "[]");
    EXPECT_THROW(Pipeline::reset_sample_rebuild_layer(tmp.path()), app::ValueError);
    EXPECT_TRUE(stdfs::exists(tmp / "03_scripts_index.json"));
}

// Runs all seven resets against the same full project and checks both sides: each listed name has
// moved into the backup, and each name not listed is still in place. A new artifact belongs in
// files or folders here as well as in the rows that retire it.
TEST(LayerReset, EveryResetRetiresItsNamesIntoItsArchive) {
    // Includes names that no row retires, such as config.json, cost_ledger.json and
    // original_source.txt, so a reset that takes too much is noticed.
    const std::vector<std::string> files = {
        "00_character_rename_map.json", "00_setting_map.json", "00_adapted_novel.json", "00_adapted_novel.txt",
        "source.txt", "01_story_bible.json", "01_story_comparison.json", "02_series_outline.json",
        "02_outline_plan.json", "02_story_suggestions.json", "02_outline_batch_013_024.json",
        "02_outline_batch_001_012.json", "03_scripts_index.json", "04_assets.json", "04_character_images.json",
        "04_asset_images.json", "05_storyboards_index.json", "05_reference_audit.json", "05_storyboard_coverage.json",
        "06_video_jobs.json", "07_final_episodes.json", "manifest.json", "config.json", "status.json",
        "cost_ledger.json", "quality_soft_issues.json", "error.log", "original_source.txt"};
    // The last entry stands for a backup from an earlier run, which a reset must leave where it
    // is.
    const std::vector<std::string> folders = {
        "03_scripts", "03_scripts_txt", "05_storyboards", "05_continuity_reviews", "04_character_images",
        "04_asset_images", "04_voice_refs", "06_video_clips", "07_final_episodes", "07_motion_previews",
        "06_h3_prompt_cache", "_text_layer_backup_20250101_000000"};
    using Reset = std::vector<std::string> (*)(const stdfs::path&, bool);
    // The lists below nest: storyboard has three files, script adds its index for four, outline
    // adds three more for seven. A name added here therefore changes the expectation of each row
    // built from it.
    const std::vector<std::string> storyboard = {"05_storyboards_index.json", "05_reference_audit.json",
                                                 "05_storyboard_coverage.json"};
    const std::vector<std::string> text_folders = {"03_scripts/", "03_scripts_txt/", "05_storyboards/",
                                                   "05_continuity_reviews/"};
    const std::vector<std::string> batches = {"02_outline_batch_001_012.json", "02_outline_batch_013_024.json"};
    // Concatenates in argument order, which matters because the returned lists are compared in
    // order.
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<std::string> script = join({{"03_scripts_index.json"}, storyboard});
    const std::vector<std::string> outline =
        join({{"02_series_outline.json", "02_outline_plan.json", "02_story_suggestions.json"}, script});
    // In retired, a trailing slash marks a folder, as in the lists the resets return.
    struct Case {
        Reset reset;
        std::string prefix;
        std::vector<std::string> retired;
    };
    // The text layer row is spelled out because it omits story suggestions and storyboard
    // coverage, which the shared lists contain. The bible row, by contrast, adds up as 7 own
    // files, 7 from outline, 2 batches and 4 folders, 20 names.
    const std::vector<Case> cases = {
        {Pipeline::reset_text_layer, "_text_layer_backup",
         join({{"02_series_outline.json", "02_outline_plan.json", "03_scripts_index.json",
                "05_storyboards_index.json", "05_reference_audit.json"},
               batches, text_folders})},
        {Pipeline::reset_storyboards, "_storyboard_backup",
         join({storyboard, {"05_storyboards/", "05_continuity_reviews/"}})},
        {Pipeline::reset_script_layer, "_script_layer_backup", join({script, text_folders})},
        {Pipeline::reset_outline_layer, "_outline_layer_backup", join({outline, batches, text_folders})},
        {Pipeline::reset_bible_layer, "_bible_layer_backup",
         join({{"00_character_rename_map.json", "00_setting_map.json", "00_adapted_novel.json",
                "00_adapted_novel.txt", "source.txt", "01_story_bible.json", "01_story_comparison.json"},
               outline, batches, text_folders})},
        {Pipeline::reset_asset_layer, "_asset_layer_backup",
         {"04_assets.json", "04_character_images.json", "04_asset_images.json", "04_character_images/",
          "04_asset_images/", "04_voice_refs/"}},
        {Pipeline::reset_sample_rebuild_layer, "_sample_rebuild_backup",
         join({script,
               {"04_assets.json", "04_character_images.json", "04_asset_images.json", "06_video_jobs.json",
                "07_final_episodes.json", "manifest.json"},
               text_folders,
               {"04_character_images/", "04_asset_images/", "04_voice_refs/", "06_video_clips/",
                "07_final_episodes/", "07_motion_previews/"}})},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // "[]" matters for the two image indexes: the sample rebuild parses them, and an empty
        // list gives it nothing to restore, so they can be expected to be gone afterwards.
        for (const auto& f : files) write_file(tmp / f, "[]");
        for (const auto& d : folders) write_file(tmp / d / "x.json", "{}");
        // The flag is passed explicitly because default arguments do not carry over to a call
        // through a function pointer.
        EXPECT_EQ(c.reset(tmp.path(), true), c.retired) << c.prefix;
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::directory_iterator(tmp.path())) {
            const std::string name = e.path().filename().string();
            // The planted old backup fits the text layer pattern too, so it is excluded by name;
            // otherwise that row would find two folders instead of one.
            if (std::regex_match(name, std::regex(c.prefix + R"(_\d{8}_\d{6})")) &&
                name != "_text_layer_backup_20250101_000000")
                found.push_back(e.path());
        }
        // Stops here on a wrong count, since the loop below indexes found[0].
        ASSERT_EQ(found.size(), 1u) << c.prefix;
        for (const auto& entry : c.retired) {
            // Turns "03_scripts/" into "03_scripts", the name on disk; file entries pass through
            // unchanged.
            const std::string name = entry.back() == '/' ? entry.substr(0, entry.size() - 1) : entry;
            EXPECT_TRUE(stdfs::exists(found[0] / name)) << c.prefix << " " << entry;
            EXPECT_FALSE(stdfs::exists(tmp / name)) << c.prefix << " " << entry;
        }
        for (const auto& f : files)
            if (std::find(c.retired.begin(), c.retired.end(), f) == c.retired.end())
                EXPECT_TRUE(stdfs::exists(tmp / f)) << c.prefix << " kept " << f;
        // The slash is added back for the lookup, so the folder 07_final_episodes is not confused
        // with the file 07_final_episodes.json. Checking x.json shows that the folder kept its
        // contents as well as its name.
        for (const auto& d : folders)
            if (std::find(c.retired.begin(), c.retired.end(), d + "/") == c.retired.end())
                EXPECT_TRUE(stdfs::exists(tmp / d / "x.json")) << c.prefix << " kept " << d;
    }
}
