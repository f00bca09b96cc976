/*
 * Runs the pipeline's video stage over a tiny project on disk and judges it mainly by the records
 * it leaves in 06_video_jobs.json. A Fixture writes the project files and holds the assets and
 * boards in memory; each test alters files, settings or boards first and then calls _video_jobs.
 * In motion_comic mode the clips are rendered, so status, output and reuse can be checked. In the
 * service modes the tests swallow the exception raised at the provider gate and read the plan
 * written before it. The pictures come from ffmpeg, which has to be on the PATH.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/process.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/storage.h"
#include "app/base/text.h"
#include "app/base/digest.h"
#include "app/media/file_hash.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/temp_dir.h"

namespace stdfs = std::filesystem;
using app::Json;
using app::pipeline::Pipeline;
using app::pipeline::REGISTRY;
namespace storage = app::storage;

namespace {

// Writes a single-frame PNG of one solid colour. Another colour gives other file content, which
// the fingerprint test depends on, and -y lets a second call replace a picture under the same
// path.
void make_picture(const stdfs::path& out, const std::string& color) {
    stdfs::create_directories(out.parent_path());
    const auto r = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "color=c=" + color + ":s=128x228", "-frames:v", "1", out.string()});
    // A fatal assertion returns from this helper alone: the caller runs on with the failure
    // recorded, so later errors about a missing picture may have their cause here.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// One episode of two clips: the first names 林晚 by her alias and a scene id
// its script resolves, the second continues with a match cut.
struct Fixture {
    std::unique_ptr<Pipeline> p;
    // Passed to _video_jobs by each test, and changed beforehand where a case needs other props,
    // cast or marks. Changes made here do not reach the files the constructor wrote.
    Json assets, boards;
    // The server is borrowed just to read its config, so the caller keeps it alive for as long as
    // the pipeline may call it. With null, cfg.api keeps its defaults.
    explicit Fixture(const std::string& mode, const test_support::FakeLlmServer* llm = nullptr) {
        app::models::ProjectConfig cfg;
        if (llm) cfg.api = llm->config();
        cfg.title = "片段任务";
        cfg.source_text = "原文";
        cfg.episode_count = 1;
        // One pilot episode out of one puts episode 1 inside the pilot; beyond_the_pilot relies on
        // this value staying 1.
        cfg.pilot_episodes = 1;
        cfg.video.mode = mode;
        cfg.video.concurrency = 2;
        // The config is moved into the pipeline, so a test that changes a setting later has to do
        // it through p->cfg.
        p = std::make_unique<Pipeline>(std::move(cfg), REGISTRY().create());
        const stdfs::path dir = p->dir;
        make_picture(dir / "04_character_images/lin.png", "red");
        // Two records share the id "lin": the first points to a file that does not exist, the
        // second to a real one but with status "failed". The tests still expect lin.png as the
        // reference, so neither defect may cost the character her picture.
        storage::write_json(dir / "04_character_images.json",
                            Json::array({{{"id", "lin"}, {"path", (dir / "04_character_images/missing.png").string()},
                                          {"prompt", "旧描述"}},
                                         {{"id", "lin"}, {"path", (dir / "04_character_images/lin.png").string()},
                                          {"prompt", "黑发白衣的年轻女子"}, {"status", "failed"}}}));
        // The library prompt for 林晚 differs from both prompts in the picture records, so the cast
        // line in the finished prompt shows which source was used.
        assets = {{"characters", Json::array({{{"id", "lin"}, {"name", "林晚"}, {"aliases", {"阿晚"}}, {"prompt", "库描述"}},
                                               {{"id", "gu"}, {"name", "顾川"}, {"prompt", "没有画像"}}})},
                  {"locations", Json::array({{{"id", "hall"}, {"name", "旧宅正厅"}, {"prompt", "昏暗的木结构正厅"}}})},
                  {"props", Json::array()}};
        // Scene ids on the board are resolved through this script. S1 gives a place whose name
        // matches a library location, so its description can be found; S2 has an empty place,
        // which leaves nothing to resolve to.
        storage::write_json(dir / "03_scripts/episode_001.json",
                            Json{{"scenes", Json::array({{{"scene_id", "S1"}, {"place", "旧宅正厅"}},
                                                         {{"scene_id", "S2"}, {"place", ""}}})}});
        storage::write_json(dir / "01_story_bible.json",
                            Json{{"characters", Json::array({{{"id", "lin"}, {"name", "林晚"}, {"aliases", {"阿晚"}},
                                                              {"voice", "清冷女声"}, {"speech_style", "语速偏慢"}}})}});
        // The start is a fraction and the end an integer on purpose: the timeline is expected to
        // read "0.5—1秒", without a trailing ".0" on the whole second.
        Json dialogue = Json::array({{{"speaker", "林晚"}, {"line", "你来了"}, {"start_second", 0.5}, {"end_second", 1}}});
        Json c1 = {{"clip_id", "E01_C01"}, {"scene", "S1"}, {"characters", {"阿晚", "gu"}},
                   {"duration_seconds", 1},  {"dialogue", dialogue},
                   {"shots", Json::array({{{"action", "推门而入"}, {"duration_seconds", 1}}})},
                   {"continuity_in", "门外"}, {"continuity_out", "站定"}, {"video_prompt", "她推门进厅"}};
        // Unlike the first clip, this one has a transition_in, and it is expected to come out with
        // use_previous_tail true. The fields it lacks are what the empty-section test needs.
        Json c2 = {{"clip_id", "E01_C02"}, {"scene", "S2"}, {"characters", {"林晚"}}, {"duration_seconds", 1},
                   {"transition_in", {{"type", "match"}}}, {"video_prompt", "她回头"}};
        // Hand-edited boards pass the coverage gate as the user left them.
        boards = Json::array(
            {{{"episode", 1}, {"shot_contract_version", 1}, {"user_edited", true}, {"clips", {c1, c2}}}});
    }
};

// The fixture's board becomes episode 2 of two, outside its one-episode
// pilot, so H3 prompts are not translated and no model is needed.
void beyond_the_pilot(Fixture& f) {
    // Call this once per fixture and before _video_jobs. The config, the board and the script have
    // to agree on episode 2, and copy_file fails if the target script already exists.
    f.p->cfg.episode_count = 2;
    f.boards[0]["episode"] = 2;
    stdfs::copy_file(f.p->dir / "03_scripts/episode_001.json", f.p->dir / "03_scripts/episode_002.json");
}

}  // namespace

TEST(VideoJobsBuild, MotionComicStageBuildsRecordsAndRendersThem) {
    Fixture f("motion_comic");
    const stdfs::path dir = f.p->dir;
    // A stop request left from before the run. The stage has to clear it and not obey it, since
    // this same clip is expected to be completed below.
    ASSERT_TRUE(app::pipeline::request_clip_stop(dir, 1, "E01_C01"));
    const Json boards_before = f.boards;

    f.p->_video_jobs(f.boards, f.assets);

    EXPECT_EQ(f.boards, boards_before);  // the boards passed in keep their scene ids
    EXPECT_FALSE(app::pipeline::is_clip_stop_requested(dir, 1, "E01_C01"));
    EXPECT_TRUE(stdfs::exists(dir / "05_reference_audit.json"));
    EXPECT_TRUE(stdfs::exists(dir / "05_storyboard_coverage.json"));

    const Json jobs = storage::read_json(dir / "06_video_jobs.json");
    // Fatal because the two references below index into the array, and reading a const Json array
    // past its end is undefined.
    ASSERT_EQ(jobs.size(), 2u);
    const Json& a = jobs[0];
    const Json& b = jobs[1];
    // The records are written with their keys in a fixed order, and this list pins the first
    // fourteen.
    const std::vector<std::string> order{"episode", "clip_id", "clip_index", "scene", "duration_seconds",
                                         "prompt", "prompt_hash", "dialogue", "reference_images",
                                         "reference_slots", "asset_image_refs", "audio_slots",
                                         "use_previous_tail", "status"};
    std::size_t i = 0;
    // The walk ends with the shorter of the two, so keys after "status", such as "path", are not
    // checked. A record with too few keys is not caught by this loop itself.
    for (auto it = a.begin(); it != a.end() && i < order.size(); ++it, ++i) EXPECT_EQ(it.key(), order[i]);
    EXPECT_EQ(a["scene"], "旧宅正厅");
    EXPECT_EQ(b["scene"], "S2");  // an empty place keeps the scene id
    EXPECT_EQ(b["clip_index"], 1);
    EXPECT_EQ(a["status"], "completed") << a.dump();
    EXPECT_EQ(b["status"], "completed") << b.dump();
    EXPECT_EQ(a["use_previous_tail"], false);
    EXPECT_EQ(b["use_previous_tail"], true);
    // 顾川 is in the clip too but has no picture, so one portrait is all there is to send.
    EXPECT_EQ(a["reference_images"], Json::array({(dir / "04_character_images/lin.png").string()}));
    EXPECT_EQ(a["reference_slots"], Json::array());
    // A SHA-256 digest written in hex has 64 characters.
    EXPECT_EQ(a["prompt_hash"].get<std::string>().size(), 64u);
    EXPECT_NE(a["prompt_hash"], b["prompt_hash"]);

    const std::string prompt = a["prompt"];
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" check.
    EXPECT_EQ(prompt.rfind("同一剧集必须使用参考图中的同一演员面孔", 0), 0u);
    // The alias resolves to the library record; "gu" has no picture and is
    // not a name, so it gives no cast line.
    EXPECT_NE(prompt.find("\n固定角色：林晚：库描述\n"), std::string::npos) << prompt;
    // The newlines on both sides pin the whole line: an additional entry or trailing text in it
    // would break the match.
    EXPECT_NE(prompt.find("\n固定场景：旧宅正厅：昏暗的木结构正厅\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("\n原声对白时间轴：0.5—1秒 林晚自然说：你来了\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("镜头1（1秒）："), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("固定视觉参考"), std::string::npos);
    EXPECT_TRUE(stdfs::exists(dir / "07_motion_previews/episode_001.mp4"));

    // An unchanged second run keeps the finished clips and their fingerprints.
    f.p->_video_jobs(f.boards, f.assets);
    const Json again = storage::read_json(dir / "06_video_jobs.json");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["prompt_hash"], a["prompt_hash"]);
    EXPECT_EQ(again[0]["path"], a["path"]);
}

// A clip without continuity, props, shots or dialogue (a block typed in
// step 6) is sent no heading with nothing after it. A clip finished while
// every heading was written keeps its render: its record is read as made
// with the current prompt, and nothing is made again.
TEST(VideoJobsBuild, EmptySectionsAreLeftOutAndAClipFinishedWithThemIsKept) {
    Fixture f("motion_comic");
    const stdfs::path dir = f.p->dir;
    f.p->_video_jobs(f.boards, f.assets);
    // Kept mutable, because the second record is rewritten below to look like one from an earlier
    // run.
    Json jobs = storage::read_json(dir / "06_video_jobs.json");
    ASSERT_EQ(jobs[1]["status"], "completed") << jobs[1].dump();
    const std::string prompt = jobs[1]["prompt"];
    // Each heading may be missing, but one that is present must have text after it on its own
    // line.
    for (const std::string heading : {"本段起点：", "本段结束状态：", "固定场景：", "固定道具：", "必须按顺序拍摄的逐镜表：",
                                      "原声对白时间轴：", "画面与动作：", "固定角色："}) {
        const std::size_t at = prompt.find("\n" + heading);
        if (at == std::string::npos) continue;
        // Both find and size count bytes, so the offsets agree with UTF-8 text. For "本段起点：", five
        // characters of three bytes, end is at + 1 + 15, the first byte after the heading; a
        // newline there, or the end of the prompt, means an empty section.
        const std::size_t end = at + 1 + heading.size();
        EXPECT_TRUE(end < prompt.size() && prompt[end] != '\n') << heading << " is empty in\n" << prompt;
    }
    EXPECT_EQ(prompt.find("本段起点："), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("\n画面与动作：她回头"), std::string::npos) << prompt;
    // The first clip says something in every section: its prompt is as before.
    EXPECT_NE(jobs[0]["prompt"].get<std::string>().find("\n本段起点：门外\n本段结束状态：站定\n"), std::string::npos);

    // The second clip's record as a run wrote it while every heading stood.
    std::string old = prompt;
    // Replacing zero characters inserts. Both anchor headings have to be in the prompt, because
    // replace throws std::out_of_range when find returns npos. The empty headings end up around
    // the cast line in the order the full prompt uses.
    old.replace(old.find("\n固定角色："), 0, "\n本段起点：\n本段结束状态：");
    old.replace(old.find("\n画面与动作："), 0, "\n固定场景：\n固定道具：\n必须按顺序拍摄的逐镜表：\n原声对白时间轴：");
    // The fingerprint is rebuilt by hand from the mode, the model, the old prompt, the picture
    // format and the content hash of the portrait, among others. Order and newline separators are
    // part of it: if they differ from the stage's own recipe, the record no longer matches its
    // clip.
    const std::vector<std::string> parts = {"motion_comic", f.p->cfg.video.model, "1", old, f.p->cfg.video.aspect_ratio,
                                            f.p->cfg.video.resolution,
                                            app::hashing::file_sha256(dir / "04_character_images/lin.png")};
    // Saved before the record is overwritten, since the second run is expected to arrive at this
    // value again.
    const std::string new_hash = jobs[1]["prompt_hash"];
    jobs[1]["prompt"] = old;
    jobs[1]["prompt_hash"] = app::digest::sha256_hex(app::text::join(parts, "\n"));
    storage::write_json(dir / "06_video_jobs.json", jobs);
    const stdfs::path clip = jobs[1]["path"].get<std::string>();
    // The status would read "completed" after a new render as well, so the unchanged write time is
    // what proves the clip was kept.
    const auto made = stdfs::last_write_time(clip);

    f.p->_video_jobs(f.boards, f.assets);
    const Json again = storage::read_json(dir / "06_video_jobs.json");
    EXPECT_EQ(again[1]["status"], "completed");
    // The record is brought up to the current prompt and hash while the file stays as it was.
    EXPECT_EQ(again[1]["prompt_hash"], new_hash);
    EXPECT_EQ(again[1]["prompt"], prompt);
    EXPECT_EQ(stdfs::last_write_time(clip), made);  // not made again
}

TEST(VideoJobsBuild, CoverageGateStopsAnUneditedFaultyBoardBeforeAnyJob) {
    Fixture f("motion_comic");
    // The same board passes in the other tests because of this mark; without it the coverage check
    // applies.
    f.boards[0].erase("user_edited");
    try {
        f.p->_video_jobs(f.boards, f.assets);
        // FAIL returns from the test and throws nothing, so the handler below does not see it. An
        // exception of another type than ValueError passes the handler and fails the test as well.
        FAIL() << "the gate let a faulty board through";
    } catch (const app::ValueError& e) {
        const std::string message = e.what();
        // The message is checked in pieces around the number of problems, so a change in how many
        // faults the check finds does not break the test.
        EXPECT_EQ(message.rfind("分镜覆盖检查发现 ", 0), 0u) << message;
        EXPECT_NE(message.find(" 处问题，视频未提交。第1集 "), std::string::npos) << message;
        EXPECT_NE(message.find("。请在第6步重生分镜。详见 05_storyboard_coverage.json"), std::string::npos);
    }
    // The report has to be on disk before the exception is thrown, as the message sends the user
    // to it. The missing jobs file shows that no plan was written.
    EXPECT_TRUE(stdfs::exists(f.p->dir / "05_storyboard_coverage.json"));
    EXPECT_FALSE(stdfs::exists(f.p->dir / "06_video_jobs.json"));
}

TEST(VideoJobsBuild, FingerprintFollowsModelAndPictureContent) {
    // Each call builds a new project from scratch, so two results differ by the model and picture
    // given here and not by state left from an earlier run.
    auto hash_with = [](const std::string& model, const std::string& color) {
        Fixture f("manifest");
        f.p->cfg.video.model = model;
        // Replaces the red picture under the same file name, so its content is what changes.
        make_picture(f.p->dir / "04_character_images/lin.png", color);
        try {
            f.p->_video_jobs(f.boards, f.assets);
        } catch (const std::exception&) {
            // the unconfigured service stops at the provider gate with the plan on disk
        }
        return storage::read_json(f.p->dir / "06_video_jobs.json")[0]["prompt_hash"].get<std::string>();
    };
    const std::string base = hash_with("m1", "red");
    // Without this repeat, the two inequality checks would also pass for a fingerprint that came
    // out different on every build.
    EXPECT_EQ(hash_with("m1", "red"), base);
    EXPECT_NE(hash_with("m2", "red"), base);
    EXPECT_NE(hash_with("m1", "blue"), base);
}

TEST(VideoJobsBuild, H3StillsTakeTheFreeHighSlots) {
    Fixture f("zzdh_h3");
    const stdfs::path dir = f.p->dir;
    beyond_the_pilot(f);
    f.assets["props"] = Json::array();
    // These records carry no path. The picture files are named by kind and id, as in
    // locations_hall.png, and the stage is expected to find them that way.
    Json records = Json::array({{{"kind", "locations"}, {"id", "hall"}, {"name", "旧宅正厅"}}});
    Json names = Json::array();
    // Four props and one location make five stills, more than the slots left for them, so the test
    // can see which ones are dropped.
    for (const std::string id : {"p1", "p2", "p3", "p4"}) {
        f.assets["props"].push_back({{"id", id}, {"name", "道具" + id}, {"prompt", "木盒"}});
        records.push_back({{"kind", "props"}, {"id", id}, {"name", "道具" + id}});
        names.push_back("道具" + id);
        make_picture(dir / "04_asset_images" / ("props_" + id + ".png"), "green");
    }
    make_picture(dir / "04_asset_images/locations_hall.png", "blue");
    storage::write_json(dir / "04_asset_images.json", records);
    // The prop named first still goes after the location.
    f.boards[0]["clips"][0]["props"] = names;
    try {
        f.p->_video_jobs(f.boards, f.assets);
    } catch (const std::exception&) {
        // the unconfigured gateway stops at the provider gate with the plan on disk
    }
    const Json a = storage::read_json(dir / "06_video_jobs.json")[0];
    // Slot 0 holds the portrait of 林晚. The stills take 5, 6 and 7 in order: the hall, p1 and p2;
    // p3 and p4 get no slot.
    EXPECT_EQ(a["reference_slots"], Json::array({0, 5, 6, 7})) << a.dump();
    ASSERT_EQ(a["reference_images"].size(), 4u);
    EXPECT_NE(a["reference_images"][1].get<std::string>().find("locations_hall"), std::string::npos);
    // All five stills stay listed here, including the two that are not sent.
    EXPECT_EQ(a["asset_image_refs"].size(), 5u);
    const std::string prompt = a["prompt"];
    // Picture numbers in the prompt are the slot plus one: the hall in slot 5 is Picture 6, and p2
    // in slot 7 is Picture 8.
    EXPECT_NE(prompt.find("<Picture 6> is the authoritative location-layout reference for 旧宅正厅."), std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("<Picture 8> is the authoritative appearance reference for the prop 道具p2;"),
              std::string::npos);
    EXPECT_EQ(prompt.find("道具p3;"), std::string::npos);
    EXPECT_EQ(prompt.find("固定视觉参考"), std::string::npos);
}

namespace {

// Three cast members with pictures and, optionally, a still of the clip's location.
Json three_cast_clip_record(Fixture& f, const std::string& mode, bool location_still) {
    const stdfs::path dir = f.p->dir;
    // Set before the stage runs, so the mode the fixture was built with has no effect here.
    f.p->cfg.video.mode = mode;
    make_picture(dir / "04_character_images/gu.png", "yellow");
    make_picture(dir / "04_character_images/he.png", "white");
    // Replaces the fixture's two conflicting records for "lin" with one clean record per
    // character, so that just the picture budget is under test.
    storage::write_json(dir / "04_character_images.json",
                        Json::array({{{"id", "lin"}, {"path", (dir / "04_character_images/lin.png").string()}},
                                     {{"id", "gu"}, {"path", (dir / "04_character_images/gu.png").string()}},
                                     {{"id", "he"}, {"path", (dir / "04_character_images/he.png").string()}}}));
    f.assets["characters"].push_back({{"id", "he"}, {"name", "何伯"}, {"prompt", "白发老人"}});
    if (location_still) {
        make_picture(dir / "04_asset_images/locations_hall.png", "blue");
        storage::write_json(dir / "04_asset_images.json",
                            Json::array({{{"kind", "locations"}, {"id", "hall"}, {"name", "旧宅正厅"}}}));
    }
    // The order matters: the portraits are expected in the order the clip names its cast, so 何伯 is
    // the one who gives way to a still.
    f.boards[0]["clips"][0]["characters"] = {"林晚", "顾川", "何伯"};
    try {
        f.p->_video_jobs(f.boards, f.assets);
    } catch (const std::exception&) {
        // the unconfigured service stops at the provider gate with the plan on disk
    }
    return storage::read_json(dir / "06_video_jobs.json")[0];
}

}  // namespace

TEST(VideoJobsBuild, StillBudgetFollowsTheMode) {
    struct Case {
        const char* mode;
        bool still;
        std::size_t pictures;
        const char* visual_section;  // empty: no section
    };
    // Three portraits and a still compete for three places. In ark mode with a still the result is
    // 林晚, 顾川 and the hall; in the other rows it is the three portraits, even where a still exists.
    const Case cases[] = {
        {"ark", true, 3u, "\n固定视觉参考：附图3是场景「旧宅正厅」的固定外观参考，必须保持场景布局或道具形制一致"},
        {"ark", false, 3u, ""},
        {"runninghub", true, 3u, ""},
        {"motion_comic", true, 3u, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.still ? " with still" : " without still"));
        Fixture f("manifest");
        const Json a = three_cast_clip_record(f, c.mode, c.still);
        const stdfs::path dir = f.p->dir;
        const std::string still = (dir / "04_asset_images/locations_hall.png").string();
        const std::string prompt = a["prompt"];
        ASSERT_EQ(a["reference_images"].size(), c.pictures) << a.dump();
        EXPECT_EQ(a["reference_images"][0], (dir / "04_character_images/lin.png").string());
        EXPECT_EQ(a["reference_images"][1], (dir / "04_character_images/gu.png").string());
        // The expected section doubles as the flag: a row with no section text is one where the
        // still is not sent.
        const bool still_sent = std::string(c.visual_section).size() > 0;
        EXPECT_EQ(a["reference_images"][2], still_sent ? still : (dir / "04_character_images/he.png").string());
        // Lists the still whenever it exists, whether or not it won a place among the pictures
        // sent.
        EXPECT_EQ(a["asset_image_refs"], c.still ? Json::array({still}) : Json::array());
        EXPECT_EQ(a["reference_slots"], Json::array());
        EXPECT_EQ(a["audio_slots"], Json::array());
        if (still_sent) {
            EXPECT_TRUE(app::text::ends_with(prompt, c.visual_section)) << prompt;
        } else {
            EXPECT_EQ(prompt.find("固定视觉参考"), std::string::npos) << prompt;
        }
        // The scene note names the still, by its place in the project, whether or not it is sent.
        EXPECT_EQ(prompt.find("（设定图：04_asset_images/locations_hall.png）") != std::string::npos, c.still) << prompt;
        // The prompt may name files relative to the project, but must not contain the absolute
        // path of the project folder.
        EXPECT_EQ(prompt.find(dir.string()), std::string::npos) << prompt;
        // All three stay in the cast line, even where the portrait of 何伯 was given up for the
        // still.
        EXPECT_NE(prompt.find("\n固定角色：林晚：库描述；顾川：没有画像；何伯：白发老人\n"), std::string::npos) << prompt;
    }
}

TEST(VideoJobsBuild, H3PilotClipsAreTranslatedAndKeepTheirHash) {
    auto build = [](bool in_pilot, test_support::FakeLlmServer* llm) {
        Fixture f("zzdh_h3", llm);
        if (!in_pilot) beyond_the_pilot(f);
        try {
            f.p->_video_jobs(f.boards, f.assets);
        } catch (const std::exception&) {
            // the unconfigured gateway stops at the provider gate with the plan on disk
        }
        return storage::read_json(f.p->dir / "06_video_jobs.json")[0];
    };
    const Json outside = build(false, nullptr);  // outside the pilot: never translated
    // Declared outside the build call, so the server outlives the pipeline that talks to it.
    test_support::FakeLlmServer llm;
    llm.set_default([](const test_support::LlmRequest& request) {
        // Translate every fragment asked with a marker so the answer is recognisable.
        const Json asked = test_support::leading_json(request.user_text());
        Json out = Json::object();
        // The answer has to use the same numbers as the request: a fragment under "1" comes back
        // as "EN:1" under "1". The source text itself is ignored.
        for (auto& [number, text] : asked["fragments"].items()) out[number] = "EN:" + number;
        return test_support::answer(Json{{"translations", out}});
    });
    const Json inside = build(true, &llm);
    // The two prompts differ, one being translated, yet the hashes agree. The translation
    // therefore does not count towards the fingerprint, and a different wording from the model
    // does not make a clip look changed.
    EXPECT_EQ(inside["prompt_hash"], outside["prompt_hash"]);
    EXPECT_GE(llm.requests().size(), 1u);
    EXPECT_EQ(outside["prompt"].get<std::string>().find("EN:"), std::string::npos);
    EXPECT_NE(inside["prompt"].get<std::string>().find("EN:"), std::string::npos) << inside["prompt"];
}

// What the stage hands to a service comes from inside the project: a portrait
// record naming a file elsewhere and a voice that links out are left unbound.
TEST(VideoJobsBuild, PicturesAndVoicesFromOutsideTheProjectAreNeverSent) {
    Fixture f("zzdh_h3");
    const stdfs::path dir = f.p->dir;
    test_support::TempDir elsewhere;
    make_picture(elsewhere / "private.png", "white");
    test_support::write_file(elsewhere / "private.wav", "RIFF-private");
    beyond_the_pilot(f);
    storage::write_json(dir / "04_character_images.json",
                        Json::array({{{"id", "lin"}, {"status", "completed"}, {"path", (elsewhere / "private.png").string()}}}));
    stdfs::create_directories(dir / "04_voice_refs");
    // The link's own path lies inside the project while its target does not, so comparing path
    // text is not enough to tell; the link has to be resolved.
    stdfs::create_symlink(elsewhere / "private.wav", dir / "04_voice_refs/lin.wav");
    // Captures the fixture by reference and is called twice on the same project, so the second
    // call runs over the plan the first one left.
    auto first_job = [&] {
        try {
            f.p->_video_jobs(f.boards, f.assets);
        } catch (const std::exception&) {
            // the unconfigured gateway stops at the provider gate with the plan on disk
        }
        return storage::read_json(dir / "06_video_jobs.json")[0];
    };
    const Json a = first_job();
    // The outside path is not used, and the portrait stored in the project under the character's
    // id takes its place.
    EXPECT_EQ(a["reference_images"], Json::array({(dir / "04_character_images/lin.png").string()})) << a.dump();
    EXPECT_EQ(a["audio_slots"], Json::array()) << a.dump();
    // The same voice stored in the project is bound.
    stdfs::remove(dir / "04_voice_refs/lin.wav");
    // Opening a symlink for writing follows it to its target, so the link has to be gone before a
    // real file can stand here.
    test_support::write_file(dir / "04_voice_refs/lin.wav", "RIFF-own");
    const Json b = first_job();
    ASSERT_EQ(b["audio_slots"].size(), 1u) << b.dump();
    // Element 1 of an audio slot entry is the path of the voice file.
    EXPECT_EQ(b["audio_slots"][0][1], (dir / "04_voice_refs/lin.wav").string());
}
