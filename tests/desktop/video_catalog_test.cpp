// The video catalogue of a project folder: playable episodes (joined or pilot
// samples), finished clips, and the real video progress.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "app/base/process.h"
#include "desktop/job_control.h"
#include "desktop/live_rules.h"
#include "desktop/pages/asset_page.h"
#include "desktop/video_catalog.h"
#include "desktop_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace desktop::video_catalog;
namespace stdfs = std::filesystem;

namespace {

std::string ep_name(int n, const char* ext) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "episode_%03d%s", n, ext);
    return buf;
}

// An episode video with its cover already made: a joined one with its
// record, so no ffmpeg run is needed, or a pilot sample that decodes.
void episode(const stdfs::path& folder, int n) {
    if (folder.filename() == "07_final_episodes") desktop_fixtures::joined_episode(folder.parent_path(), n, "video");
    else desktop_fixtures::write(folder / ep_name(n, ".mp4"), desktop_fixtures::playable_video_bytes());
    desktop_fixtures::write(folder / "thumbnails" / ep_name(n, ".jpg"), "cover");
}

// A finished clip file (with its cover) and its completed job record.
Json clip_job(const stdfs::path& project, int ep, int clip, const std::string& provider = "ark", bool empty = false) {
    char id[32];
    std::snprintf(id, sizeof id, "E%02d_C%02d", ep, clip);
    const stdfs::path file = project / "06_video_clips" / (std::string("episode_") + ep_name(ep, "").substr(8) + "_" + id + ".mp4");
    desktop_fixtures::write(file, empty ? "" : "clip");
    desktop_fixtures::write(project / "06_video_clips" / "thumbnails" / (file.stem().string() + ".jpg"), "cover");
    return {{"episode", ep}, {"clip_id", id}, {"status", "completed"}, {"path", file.string()}, {"provider", provider}};
}

std::vector<std::int64_t> numbers(const std::vector<desktop::VideoEntry>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.episode);
    return out;
}

}  // namespace

TEST(VideoCatalog, IntegerConversion) {
    const std::pair<Json, std::int64_t> cases[] = {
        {7, 7}, {"7", 7}, {" -2 ", -2}, {3.9, 3}, {-3.9, -3}, {Json(), 0}, {"3.5", 0}, {"", 0},
        {true, 1}, {false, 0}, {Json::array({1}), 0}, {Json::object(), 0}, {"x", 0},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(_as_int(value), expected) << value.dump();
}

TEST(VideoCatalog, EpisodesFromActivePilotOrJoinedFolder) {
    test_support::TempDir dir;
    const auto project = dir.path();
    EXPECT_TRUE(episode_videos(project / "missing").empty());
    for (int n = 1; n <= 10; ++n) episode(project / "07_final_episodes", n);
    episode(project / "07_final_episodes", 201);
    desktop_fixtures::write(project / "07_final_episodes" / "episode_1.mp4", "x");
    stdfs::create_directories(project / "07_final_episodes" / "episode_011.mp4");  // a folder is no video

    auto rows = episode_videos(project);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0].episode, 1);
    EXPECT_EQ(rows[0].kind, "成片");
    EXPECT_EQ(rows[9].path, (project / "07_final_episodes" / "episode_010.mp4").string());
    EXPECT_EQ(rows[9].cover, (project / "07_final_episodes" / "thumbnails" / "episode_010.jpg").string());

    // Only folders holding an episode count as pilots; "pilot_9" sorts after "pilot_10".
    episode(project / "pilot_10", 1);
    episode(project / "pilot_9", 1);
    episode(project / "pilot_9", 2);
    desktop_fixtures::write(project / "pilot_a" / "clips" / "E01_C01.mp4", "clip");
    desktop_fixtures::write(project / "pilot_b", "a file");
    rows = episode_videos(project);
    ASSERT_EQ(numbers(rows), (std::vector<std::int64_t>{1, 2}));
    for (const auto& r : rows) {
        EXPECT_EQ(r.kind, "样片·待审");
        EXPECT_EQ(stdfs::path(r.cover).parent_path(), project / "pilot_9" / "thumbnails");
    }

    for (const Json& approved : {Json(true), Json("yes"), Json(1)}) {
        desktop_fixtures::write_json(project / "config.json", {{"pilot_approved", approved}});
        EXPECT_EQ(episode_videos(project).size(), 10u) << approved.dump();
    }
    for (const std::string text : {"{\"pilot_approved\": false}", "{\"pilot_approved\": 0}", "not json", "[true]"}) {
        desktop_fixtures::write(project / "config.json", text);
        EXPECT_EQ(episode_videos(project).size(), 2u) << text;
    }
}

TEST(VideoCatalog, CoversMadeWithFfmpegAndRowsKeptWithout) {
    test_support::TempDir dir;
    const auto project = dir.path();
    const auto final_dir = project / "07_final_episodes";
    stdfs::create_directories(final_dir);
    const auto made = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=teal:s=320x568:d=0.2",
                                         (final_dir / "episode_001.mp4").string()},
                                        [] {
                                            app::process::Options o;
                                            o.timeout = 60;
                                            return o;
                                        }());
    ASSERT_EQ(made.exit_code, 0);
    desktop_fixtures::joined_episode(project, 2, "not a video");  // taken by its record, no cover can be cut
    const auto rows = episode_videos(project);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_GT(stdfs::file_size(rows[0].cover), 0u);
    EXPECT_EQ(QImage(QString::fromStdString(rows[0].cover)).width(), 360);  // the default cover width
    EXPECT_FALSE(stdfs::exists(rows[1].cover));  // the row stays, with its cover path
    EXPECT_EQ(rows[1].cover, (final_dir / "thumbnails" / "episode_002.jpg").string());
    EXPECT_FALSE(covers_ready(rows));
    EXPECT_TRUE(covers_ready({rows[0]}));
    desktop_fixtures::write(rows[1].cover, "");
    EXPECT_FALSE(covers_ready(rows));  // an empty cover is made again
}

// A join cut short by a full disk, or any other file that does not decode,
// is never offered as an episode, earlier version or not.
TEST(VideoCatalog, AnEpisodeFileThatDoesNotDecodeIsNoRow) {
    test_support::TempDir dir;
    const auto project = dir.path();
    const auto finals = project / "07_final_episodes";
    const std::string& whole = desktop_fixtures::playable_video_bytes();
    ASSERT_GT(whole.size(), 1000u);
    const std::string cut = whole.substr(0, whole.size() / 2);
    desktop_fixtures::joined_episode(project, 1, whole);        // as its checked join recorded it
    desktop_fixtures::write(finals / ep_name(2, ".mp4"), whole);  // no record: decoded, and it plays
    desktop_fixtures::joined_episode(project, 3, whole);
    desktop_fixtures::write(finals / ep_name(3, ".mp4"), cut);    // no longer the file its join checked
    desktop_fixtures::write(finals / ep_name(4, ".mp4"), cut);    // an unchecked join's record says completed
    desktop_fixtures::write(finals / ep_name(5, ".mp4"), cut);    // its latest join failed
    Json records = app::storage::read_json(project / "07_final_episodes.json");
    records.push_back({{"episode", 4}, {"status", "completed"}, {"path", (finals / ep_name(4, ".mp4")).string()},
                       {"inputs", Json::array()}});
    records.push_back({{"episode", 5}, {"status", "failed"}, {"error", "FFmpeg 合成失败：磁盘空间不足"}});
    desktop_fixtures::write_json(project / "07_final_episodes.json", records);

    EXPECT_EQ(numbers(episode_videos(project)), (std::vector<std::int64_t>{1, 2}));
    desktop_fixtures::write(finals / ep_name(4, ".mp4"), whole);  // joined again, whole
    EXPECT_EQ(numbers(episode_videos(project)), (std::vector<std::int64_t>{1, 2, 4}));
    // The samples of a pilot awaiting review: one cut short, one whole.
    desktop_fixtures::write(project / "pilot_1" / ep_name(1, ".mp4"), cut);
    desktop_fixtures::write(project / "pilot_1" / ep_name(2, ".mp4"), whole);
    EXPECT_EQ(numbers(episode_videos(project)), (std::vector<std::int64_t>{2}));
}

TEST(VideoCatalog, ListingStampFollowsTheFoldersTheListingReads) {
    test_support::TempDir dir;
    const auto project = dir.path();
    const auto finals = project / "07_final_episodes";
    desktop_fixtures::write(project / "config.json", "{}");
    episode(finals, 1);
    // Everything the stamp reads is dated well back, so each change below shows as a new time.
    const auto age = [&] {
        const auto old = stdfs::file_time_type::clock::now() - std::chrono::seconds(30);
        for (const auto& entry : stdfs::recursive_directory_iterator(project)) stdfs::last_write_time(entry.path(), old);
        stdfs::last_write_time(project, old);
    };
    const auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    age();
    ListingStamp stamp = episode_videos_stamp(project);
    EXPECT_TRUE(stamp_settled(stamp, now_ns()));
    const struct {
        const char* what;
        std::function<void()> change;
        bool dated;  // leaves a new time rather than a missing folder
    } changes[] = {
        {"an episode joined", [&] { desktop_fixtures::write(finals / ep_name(2, ".mp4"), "video"); }, true},
        {"its cover made", [&] { desktop_fixtures::write(finals / "thumbnails" / ep_name(2, ".jpg"), "cover"); }, true},
        {"an episode removed", [&] { stdfs::remove(finals / ep_name(1, ".mp4")); }, true},
        {"the pilot approved", [&] { desktop_fixtures::write(project / "config.json", R"({"pilot_approved": true})"); }, true},
        {"a pilot folder made", [&] { stdfs::create_directories(project / "pilot_1" / "clips"); }, true},
        {"a sample joined in it", [&] { desktop_fixtures::write(project / "pilot_1" / ep_name(1, ".mp4"), "video"); }, true},
        {"its cover made", [&] { desktop_fixtures::write(project / "pilot_1" / "thumbnails" / ep_name(1, ".jpg"), "c"); }, true},
        {"the joined folder gone", [&] { stdfs::remove_all(finals); }, false},
    };
    for (const auto& test : changes) {
        test.change();
        const ListingStamp next = episode_videos_stamp(project);
        EXPECT_NE(next, stamp) << test.what;
        // Just changed: not to be trusted until a change after it would show.
        EXPECT_EQ(stamp_settled(next, now_ns()), !test.dated) << test.what;
        age();
        stamp = episode_videos_stamp(project);
        EXPECT_TRUE(stamp_settled(stamp, now_ns())) << test.what;
    }
    // What the listing does not read leaves the stamp alone.
    desktop_fixtures::write(project / "status.json", "{}");
    desktop_fixtures::write(project / "06_video_jobs.json", "[]");
    desktop_fixtures::write(project / "pilot_1" / "clips" / "E01_C01.mp4", "clip");
    EXPECT_EQ(episode_videos_stamp(project), stamp);

    // A project folder that cannot be listed is never trusted.
    const ListingStamp missing = episode_videos_stamp(project / "missing");
    EXPECT_FALSE(missing.readable);
    EXPECT_FALSE(stamp_settled(missing, now_ns()));
}

TEST(VideoCatalog, FinishedClips) {
    test_support::TempDir dir;
    const auto project = dir.path();
    desktop_fixtures::write_json(project / "06_video_jobs.json", {{"episode", 1}});
    EXPECT_TRUE(clip_videos(project).empty());  // an object, not a list

    Json jobs = Json::array();
    jobs.push_back(clip_job(project, 3, 1));
    jobs.push_back(clip_job(project, 1, 1));
    jobs.push_back(clip_job(project, 1, 2));
    jobs.back()["path"] = stdfs::path(jobs.back()["path"].get<std::string>()).filename().string();  // bare name
    jobs.push_back(clip_job(project, 2, 1));
    jobs.back()["episode"] = "2";
    jobs.push_back(clip_job(project, 4, 1, "ark", true));  // 0 bytes
    jobs.push_back(clip_job(project, 5, 1));
    jobs.back().erase("episode");
    jobs.push_back(clip_job(project, 6, 1));
    jobs.back()["status"] = "failed";
    jobs.push_back("not a record");
    jobs.insert(jobs.begin(), clip_job(project, 7, 1));
    jobs.front()["episode"] = 3000000000LL;  // beyond 32 bits: listed as given, sorted last
    desktop_fixtures::write_json(project / "06_video_jobs.json", jobs);

    const auto rows = clip_videos(project);
    ASSERT_EQ(numbers(rows), (std::vector<std::int64_t>{1, 1, 2, 3, 3000000000LL}));
    EXPECT_EQ(stdfs::path(rows[0].path).filename(), "episode_001_E01_C01.mp4");
    EXPECT_EQ(rows[1].path, (project / "06_video_clips" / "episode_001_E01_C02.mp4").string());
    EXPECT_EQ(rows[1].cover, (project / "06_video_clips" / "thumbnails" / "episode_001_E01_C02.jpg").string());
    for (const auto& r : rows) EXPECT_EQ(r.kind, "片段");
}

TEST(VideoCatalog, ProgressWorkedExample) {
    test_support::TempDir dir;
    const auto project = dir.path();
    EXPECT_EQ(video_progress(project, 0, 65), (VideoProgress{0.0, 0, 0}));
    EXPECT_EQ(video_progress(project / "missing", 10, 65), (VideoProgress{0.0, 0, 0}));
    episode(project / "07_final_episodes", 1);
    episode(project / "07_final_episodes", 2);
    Json jobs = Json::array();
    for (int c = 1; c <= 8; ++c) jobs.push_back(clip_job(project, 2, c));
    for (int c = 1; c <= 3; ++c) jobs.push_back(clip_job(project, 3, c));
    desktop_fixtures::write_json(project / "06_video_jobs.json", jobs);
    EXPECT_EQ(video_progress(project, 10, 65), (VideoProgress{26.9, 11, 2}));
    EXPECT_EQ(video_progress(project, 10, 5), (VideoProgress{100.0, 11, 2}));
    // Old versions are not finished: episode 1 counts nothing, episode 2 its 8 made clips.
    EXPECT_EQ(video_progress(project, 10, 65, {1, 2}), (VideoProgress{16.9, 11, 0}));
}

TEST(VideoCatalog, ProgressCountsEachClipOnce) {
    test_support::TempDir dir;
    const auto project = dir.path();
    desktop_fixtures::write(project / "pilot_1" / "clips" / "E02_C03.mp4", "clip");  // a pilot of clips only
    desktop_fixtures::write(project / "pilot_1" / "clips" / "e12_c01.mp4", "clip");  // beyond the series
    desktop_fixtures::write(project / "pilot_1" / "clips" / "E02_C09.mp4", "");      // empty
    desktop_fixtures::write(project / "pilot_1" / "clips" / "E02_C04_x.mp4", "clip");
    desktop_fixtures::write(project / "pilot_0" / "clips" / "E01_C01.mp4", "clip");  // not the active pilot
    Json jobs = Json::array();
    jobs.push_back(clip_job(project, 2, 3));                  // same clip as the pilot's
    jobs.push_back(clip_job(project, 2, 3));                  // twice
    jobs.push_back(clip_job(project, 2, 4));
    jobs.back()["clip_id"] = "E02_c4";                        // C4 and C04 are one clip
    jobs.push_back(clip_job(project, 2, 4));
    jobs.push_back(clip_job(project, 1, 3));
    jobs.back()["clip_id"] = Json();                          // the stem ends in "16x9": a key of its own
    desktop_fixtures::write(project / "06_video_clips" / "episode_001_E01_C03_16x9.mp4", "clip");
    jobs.back()["path"] = (project / "06_video_clips" / "episode_001_E01_C03_16x9.mp4").string();
    jobs.push_back(clip_job(project, 1, 5, "local_motion_comic"));
    jobs.push_back(clip_job(project, 11, 1));                 // beyond the series
    jobs.push_back(clip_job(project, 1, 6, "ark", true));     // empty file
    desktop_fixtures::write_json(project / "06_video_jobs.json", jobs);

    // Clip keys: pilot {2:{3}, 12:{1}}; jobs {2:{3,4}, 1:{episode_001_E01_C03_16x9}}.
    const auto counted = video_progress(project, 10, 20);
    EXPECT_EQ(counted.clips, 4);
    EXPECT_EQ(counted.episodes, 0);
    EXPECT_DOUBLE_EQ(counted.percentage, 15.0);  // (2 + 1) of 20; episode 12 lies outside

    desktop_fixtures::write_json(project / "config.json", {{"pilot_approved", true}});
    EXPECT_EQ(video_progress(project, 10, 20), (VideoProgress{15.0, 3, 0}));
}

TEST(VideoCatalog, ProgressFallbacks) {
    test_support::TempDir dir;
    const auto project = dir.path();
    Json jobs = Json::array();
    for (int i = 0; i < 399; ++i) jobs.push_back({{"episode", 1 + i % 4}, {"status", "pending"}});
    jobs.push_back({{"episode", "2"}, {"status", "completed"}, {"provider", "local_motion_comic"}});
    jobs.push_back({{"episode", 9}, {"status", "completed"}});   // outside the series
    jobs.push_back({{"episode", "x"}, {"status", "completed"}}); // unreadable
    desktop_fixtures::write_json(project / "06_video_jobs.json", jobs);
    EXPECT_EQ(video_progress(project, 4, 0), (VideoProgress{0.2, 0, 0}));

    stdfs::remove(project / "06_video_jobs.json");
    episode(project / "07_final_episodes", 3);
    episode(project / "07_final_episodes", 7);  // beyond the four episodes
    EXPECT_EQ(video_progress(project, 4, 0), (VideoProgress{25.0, 0, 1}));
    EXPECT_EQ(video_progress(project, 3, -1), (VideoProgress{33.3, 0, 1}));
}

// A project renamed since its records were written: they still name the old
// place, and the catalogue, the live pictures, the step-5 still cards and the
// clip refresh find the files where the project is now.
TEST(VideoCatalog, AMovedProjectsRecordsAreReadInItsFolder) {
    test_support::TempDir dir;
    const stdfs::path project = dir / "demo_renamed";
    const stdfs::path old_place = "/gone/disk/demo";
    Json jobs = Json::array({clip_job(project, 1, 1), clip_job(project, 1, 2)});
    for (auto& j : jobs)
        j["path"] = (old_place / "06_video_clips" / stdfs::path(j["path"].get<std::string>()).filename()).string();
    desktop_fixtures::write_json(project / "06_video_jobs.json", jobs);
    desktop_fixtures::write(project / "04_character_images" / "c1.png", "png");
    desktop_fixtures::write(project / "04_asset_images" / "locations_L1.png", "png");
    desktop_fixtures::write_json(project / "04_character_images.json",
                                 Json::array({{{"id", "c1"}, {"name", "林晚"}, {"status", "completed"},
                                               {"path", (old_place / "04_character_images/c1.png").string()}}}));
    desktop_fixtures::write_json(project / "04_asset_images.json",
                                 Json::array({{{"kind", "locations"}, {"id", "L1"}, {"name", "旧宅"}, {"label", "场景"},
                                               {"status", "completed"},
                                               {"path", (old_place / "04_asset_images/locations_L1.png").string()}}}));

    const auto rows = clip_videos(project);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, (project / "06_video_clips" / "episode_001_E01_C01.mp4").string());
    EXPECT_EQ(video_progress(project, 3, 24).clips, 2);
    EXPECT_EQ(desktop::clip_download_target(project, jobs[1], "1", "E01_C02"),
              project / "06_video_clips" / "episode_001_E01_C02.mp4");

    std::vector<std::string> pictures;
    for (const auto& p : desktop::live::asset_pictures(project)) pictures.push_back(p.path);
    EXPECT_EQ(pictures, (std::vector<std::string>{(project / "04_character_images/c1.png").string(),
                                                  (project / "04_asset_images/locations_L1.png").string()}));
    const Json cards = desktop::asset_page::still_records(project, std::nullopt, "ark");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["path"], (project / "04_asset_images/locations_L1.png").string());
}
