// Stored paths of a project read against where its folder is now.
#include <gtest/gtest.h>

#include "app/project/project_paths.h"

namespace pp = app::project_paths;

TEST(ProjectPaths, StoredPathsAreReadAgainstTheCurrentFolder) {
    const std::string now = "/data/new place/demo";
    struct Case {
        std::string stored, current, relative;
    };
    const std::vector<Case> cases = {
        // Already here: unchanged, whatever its form.
        {now + "/04_asset_images/locations_L01.png", now + "/04_asset_images/locations_L01.png",
         "04_asset_images/locations_L01.png"},
        {now + "/./06_video_clips/../06_video_clips/a.mp4", now + "/./06_video_clips/../06_video_clips/a.mp4",
         "06_video_clips/a.mp4"},
        // An earlier place of the project: the tail from its own folder on.
        {"/old/disk/demo/06_video_clips/episode_001_E01_C01.mp4", now + "/06_video_clips/episode_001_E01_C01.mp4",
         "06_video_clips/episode_001_E01_C01.mp4"},
        {"/old/06_video_clips/demo/04_character_images/_base/c1.png", now + "/04_character_images/_base/c1.png",
         "04_character_images/_base/c1.png"},
        {"/old/demo/06_video_clips/asr_rejected/a.asr_rejected.mp4",
         now + "/06_video_clips/asr_rejected/a.asr_rejected.mp4", "06_video_clips/asr_rejected/a.asr_rejected.mp4"},
        // Relative to the project.
        {"04_voice_refs/c1.wav", now + "/04_voice_refs/c1.wav", "04_voice_refs/c1.wav"},
        // Never anywhere outside the folder.
        {"/old/demo/06_video_clips/../../etc/passwd", "/old/demo/06_video_clips/../../etc/passwd", ""},
        {"../other/04_asset_images_x.png", "../other/04_asset_images_x.png", ""},
        {"/home/user/Pictures/mine.png", "/home/user/Pictures/mine.png", ""},
        {"/data/new place/demo_copy/notes.txt", "/data/new place/demo_copy/notes.txt", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(pp::current_path(now, c.stored), c.current);
        EXPECT_EQ(pp::relative_path(now, c.stored), c.relative);
    }
    // A project folder given relative to the working folder, as some callers do.
    EXPECT_EQ(pp::current_path("projects/demo", "projects/demo/04_asset_images/a.png"), "projects/demo/04_asset_images/a.png");
    EXPECT_EQ(pp::current_path("projects/demo", "/abs/demo/04_asset_images/a.png"), "projects/demo/04_asset_images/a.png");
}

// Plain absolute paths and those with empty, "." or ".." parts or a final
// slash agree: a name that only starts like the folder's is not inside it.
TEST(ProjectPaths, WithinComparesFoldedNames) {
    struct Case {
        std::string folder, path;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"/data/demo", "/data/demo/06_video_clips/a.mp4", true},
        {"/data/demo", "/data/demo", true},
        {"/data/demo/", "/data/demo/a.png", true},
        {"/data/demo", "/data/demo/", true},
        {"/data/demo", "/data/demo_copy/a.png", false},
        {"/data/demo", "/data/dem", false},
        {"/data/demo", "/data", false},
        {"/data/demo", "/elsewhere/a.png", false},
        {"/data/demo", "/data/demo/../demo_copy/a.png", false},
        {"/data/demo", "/data/demo/./a/../b.png", true},
        {"/data/demo", "/data//demo/a.png", true},
        {"/data/./demo", "/data/demo/a.png", true},
        {"/data/demo/..", "/data/other/a.png", true},
        {"/data/demo", "/data/demo/...", true},
        {"/", "/data/a.png", true},
        {"/data/demo", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " | " + c.path);
        EXPECT_EQ(pp::within(c.folder, c.path), c.inside);
    }
}

TEST(ProjectPaths, EarlierPlacesOfTheProjectFromItsRecords) {
    EXPECT_EQ(pp::project_of("/old/demo/06_video_clips/E01_C01.mp4"), "/old/demo");
    EXPECT_EQ(pp::project_of("/old/06_video_clips/demo/04_asset_images/a.png"), "/old/06_video_clips/demo");
    EXPECT_EQ(pp::project_of("/home/user/Pictures/mine.png"), "");
    EXPECT_EQ(pp::project_of("06_video_clips/a.mp4"), "");

    const std::string now = "/data/new/demo";
    const app::Json records = app::Json::array({
        {{"path", now + "/06_video_clips/E01_C01.mp4"},
         {"reference_images", {"/old/demo/04_character_images/c1.png", "/home/user/Pictures/mine.png"}},
         {"audio_slots", {{1, "/older/demo/04_voice_refs/c1.wav"}}},
         {"prompt", "/a prompt\nquoting /x/demo/04_asset_images/l.png"}},
        {{"path", "/old/demo/06_video_clips/E01_C02.mp4"}, {"asset_image_refs", {"04_asset_images/l.png"}}},
    });
    EXPECT_EQ(pp::earlier_folders(now, records), (std::vector<std::string>{"/old/demo", "/older/demo"}));
}
