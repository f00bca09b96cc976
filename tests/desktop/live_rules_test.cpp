// Widget-free rules of the live pages, as tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "desktop/live_rules.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace live = desktop::live;
using app::Json;
using test_support::TempDir;
using test_support::write_file;

// The status is weighed before the step, and the remote flag matters for a cancelled run: step 4
// cancelled gives the remote page with the flag and the review page without it.
TEST(LiveRules, CenterPageChoiceAndSignature) {
    struct Case {
        Json state;
        bool remote;
        live::CenterPage page;
    };
    // Running and queued take different routes by step: running at step 7 is the video page,
    // queued at step 3 the running page. A step that is 0, absent or an empty string gives the
    // import page, and 9, past the last handled step, falls to review.
    const Case cases[] = {
        {{{"status_state", "running"}, {"step", 7}}, false, live::CenterPage::video},
        {{{"status_state", "queued"}, {"step", 3}}, true, live::CenterPage::running},
        {{{"status_state", "cancelled"}, {"step", 4}}, true, live::CenterPage::remote},
        {{{"status_state", "cancelled"}, {"step", 4}}, false, live::CenterPage::review},
        {{{"step", 0}}, false, live::CenterPage::import},
        {Json::object(), false, live::CenterPage::import},
        {{{"step", ""}}, false, live::CenterPage::import},
        {{{"step", 2}}, false, live::CenterPage::plot},
        {{{"step", 3}, {"status_state", "completed"}}, false, live::CenterPage::story_graph},
        {{{"step", 9}}, false, live::CenterPage::review},
    };
    for (const auto& c : cases) EXPECT_EQ(live::center_page(c.state, c.remote), c.page) << c.state.dump();

    // Ten records, the first four completed, and one entry that is not an object. Checks below
    // expect 11 and 4, so the total is the plain length of the list while the completed count
    // passes over the stray string.
    Json tasks = Json::array();
    for (int i = 0; i < 10; ++i) tasks.push_back({{"status", i < 4 ? "completed" : "running"}});
    tasks.push_back("not a record");
    // At step 7 the signature carries the total and completed counts, so it changes whenever
    // another clip completes.
    EXPECT_EQ(live::live_signature("running", 7, false, tasks), Json::array({"video", true, "running", 11, 4}));
    // The flag alone puts true in the second place though the status is idle. A null task list
    // counts as 0 and 0 instead of failing.
    EXPECT_EQ(live::live_signature("idle", 7, true, Json()), Json::array({"video", true, "idle", 0, 0}));
    EXPECT_EQ(live::live_signature("failed", 7, false, Json()), Json::array({"video", false, "failed", 0, 0}));
    // Away from step 7 a busy run has a signature without step or counts, so progress in the tasks
    // does not alter it. Queued gives the same value as running, so going from one to the other
    // leaves it unchanged too.
    EXPECT_EQ(live::live_signature("running", 3, false, tasks), Json::array({"running"}));
    EXPECT_EQ(live::live_signature("queued", 4, false, tasks), Json::array({"running"}));
    EXPECT_EQ(live::live_signature("idle", 1, false, tasks), Json::array({"step", 1}));
}

TEST(LiveRules, DetachedRemoteClips) {
    struct Case {
        Json record;
        bool detached;
    };
    // A clip counts only with a non-empty task_id. A local failure or a remote SUCCESS rules it
    // out, while an unfinished or unknown remote status counts even when the local status says
    // done. With no remote status the local one decides: cancelled counts, odd does not.
    const Case cases[] = {
        {{{"task_id", "t"}, {"status", "cancelled"}}, true},
        {{{"remote_status", "RUNNING"}, {"status", "running"}}, false},  // never submitted
        {{{"task_id", "t"}, {"status", "failed"}, {"remote_status", "RUNNING"}}, false},
        {{{"task_id", "t"}, {"status", "running"}, {"remote_status", "SUCCESS"}}, false},
        {{{"task_id", "t"}, {"status", "done"}, {"remote_status", "running"}}, true},  // lower case counts
        {{{"task_id", "t"}, {"status", "pending"}, {"remote_status", "WEIRD"}}, true},
        {{{"task_id", "t"}, {"status", "odd"}}, false},
        {{{"task_id", ""}, {"status", "waiting"}}, false},
    };
    for (const auto& c : cases) {
        // The run is cancelled here because a busy run would give an empty result for every row.
        // The string beside the record must be passed over, so a detached clip gives a size of
        // exactly 1.
        const Json state = {{"status_state", "cancelled"}, {"tasks", Json::array({c.record, "x"})}};
        EXPECT_EQ(live::detached_remote_running(state, false).size(), c.detached ? 1u : 0u) << c.record.dump();
    }
    // The same clip counted in the first row of the table, so the empty results below come from
    // the flag or the run's status and not from the record.
    const Json live_one = {{"task_id", "t"}, {"status", "cancelled"}};
    EXPECT_TRUE(live::detached_remote_running({{"status_state", "failed"}, {"tasks", {live_one}}}, true).empty());
    for (const char* busy : {"queued", "running", "stopping"})
        EXPECT_TRUE(live::detached_remote_running({{"status_state", busy}, {"tasks", {live_one}}}, false).empty());
}

TEST(LiveRules, VideoStepStatus) {
    auto tasks = [](std::initializer_list<Json> records) { return Json(records); };
    const Json cancelled = {{"status", "cancelled"}};
    // The run has failed, yet a cancelled clip with no remote status still keeps the step active.
    EXPECT_TRUE(live::video_step_jobs_active({{"status_state", "failed"}, {"tasks", tasks({cancelled})}}));
    // The remote status outranks the local one: FAILED ends the first clip although it is still
    // marked running here. A clip that is merely ready is not active either.
    EXPECT_FALSE(live::video_step_jobs_active(
        {{"status_state", "failed"}, {"tasks", tasks({{{"status", "running"}, {"remote_status", "FAILED"}}, {{"status", "ready"}}})}}));
    // A queued run is active by itself, before any task list exists.
    EXPECT_TRUE(live::video_step_jobs_active({{"status_state", "queued"}}));
    // The reverse of the failed case: completed locally but queued remotely is still active, even
    // without a run status.
    EXPECT_TRUE(live::video_step_jobs_active({{"tasks", tasks({{{"status", "completed"}, {"remote_status", "queued"}}})}}));

    // The gate needs both the awaiting_video status and a stage that fits the scope asked for.
    // This stage belongs to the sample, so the full scope is refused, and so is the sample once
    // the stage text is another.
    const Json gate = {{"status_state", "awaiting_video"}, {"stage", "样片视频待确认"}};
    EXPECT_TRUE(live::at_video_gate(gate, "sample"));
    EXPECT_FALSE(live::at_video_gate(gate, "full"));
    EXPECT_FALSE(live::at_video_gate({{"status_state", "awaiting_video"}, {"stage", "文本层已更新"}}, "sample"));

    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(live::video_step_status(gate, true, true, 0, 2),
              Pair("待确认生成视频", "前 2 集剧本、图片与分镜已就绪；请调整角色图片与语音，确认后生成视频。"));
    // Pictures of the pilot's scope not made: how many, and where to make them.
    const struct {
        // In order: pictures made, failed and not made. The total shown is their sum, so {1, 3, 2}
        // reads 1/6, and a kind of gap with no pictures is left out of the brackets.
        app::pilot_scope::PictureGaps pictures;
        std::string description;
    } gaps[] = {
        {{9, 0, 0}, "前 2 集剧本、图片与分镜已就绪；请调整角色图片与语音，确认后生成视频。"},
        {{0, 9, 0}, "前 2 集剧本与分镜已就绪，但参考图仅完成 0/9 张（9 张生成失败）；请到第 5 步重新生成或上传，再确认生成视频。"},
        {{7, 0, 2}, "前 2 集剧本与分镜已就绪，但参考图仅完成 7/9 张（2 张未生成）；请到第 5 步重新生成或上传，再确认生成视频。"},
        {{1, 3, 2}, "前 2 集剧本与分镜已就绪，但参考图仅完成 1/6 张（3 张生成失败，2 张未生成）；请到第 5 步重新生成或上传，再确认生成视频。"},
    };
    // The third argument is false here and true in the check above, yet the row without gaps gives
    // the same text.
    for (const auto& g : gaps)
        EXPECT_EQ(live::video_step_status(gate, true, false, 0, 2, 0, 0, g.pictures),
                  Pair("待确认生成视频", g.description));
    // Away from the gate the pictures change nothing.
    EXPECT_EQ(live::video_step_status(gate, false, false, 0, 2, 0, 0, {0, 9, 0}).first, "视频成片");
    // Two of three clips completed and no run status; the stopped cases further down start from a
    // copy of this.
    const Json three = {{"tasks", tasks({{{"status", "completed"}}, {{"status", "completed"}}, {{"status", "running"}}})}};
    EXPECT_EQ(live::video_step_status(three, false, true, 0, 2),
              Pair("视频片段生成中", "已完成 2/3 个片段；全部完成后自动拼接成集，可直接播放。"));
    // The run over and nothing rendering elsewhere, the outstanding clip waits to be made again.
    EXPECT_EQ(live::video_step_status(three, false, true, 0, 2, 3, 2, {}, Json(), true),
              Pair("视频片段待重新生成", "已完成 2/3 个片段；其余片段待重新生成，全部完成后自动拼接成集。"));
    const Json done = {{"tasks", tasks({{{"status", "completed"}}, {{"status", "completed"}}})}};
    // The fourth argument is the number of joined episodes. With 1 the result is announced as
    // ready, while 0 with the same finished clips says the joining is still going on.
    EXPECT_EQ(live::video_step_status(done, false, false, 1, 2),
              Pair("成片已就绪", "2 个片段已生成完毕，1 集成片已拼接完成，可在下方播放。"));
    EXPECT_EQ(live::video_step_status(done, false, false, 0, 2),
              Pair("片段已全部生成", "2 个片段已生成完毕，正在拼接成集，请稍候刷新。"));
    // Every listed episode older than its clips and no run going: nothing is joining them now.
    EXPECT_EQ(live::video_step_status(done, false, false, 0, 2, 2, 2, {}, Json(), true, 1),
              Pair("片段已全部生成", "2 个片段已生成完毕；1 集为旧版成片，待重新生成。"));
    // Same figures as the previous call but with the run not reported over: the old version goes
    // unmentioned and the joining text returns.
    EXPECT_EQ(live::video_step_status(done, false, false, 0, 2, 2, 2, {}, Json(), false, 1).second,
              "2 个片段已生成完毕，正在拼接成集，请稍候刷新。");
    // An empty count means not known yet, which differs from 0: the text says it is counting
    // instead of claiming that joining has begun.
    EXPECT_EQ(live::video_step_status(done, false, false, std::nullopt, 2), Pair("片段已全部生成", "统计中…"));
    // Stopped with clips outstanding: stopped, with its message or the stop's own words.
    Json stopped = three;
    stopped["status_state"] = "cancelled";
    stopped["message"] = "任务已停止，当前阶段及检查点均已保留";
    // The count of clips comes first and the run's own message follows it.
    EXPECT_EQ(live::video_step_status(stopped, false, true, 0, 2),
              Pair("已停止", "已完成 2/3 个片段；任务已停止，当前阶段及检查点均已保留"));
    // These arguments gave the title for clips to be made again when there was no run status; a
    // cancelled status takes precedence over it.
    EXPECT_EQ(live::video_step_status(stopped, false, true, 0, 2, 3, 2, {}, Json(), true).first, "已停止");
    // An empty message counts as none, so fixed words for a stop take its place.
    stopped["message"] = "";
    EXPECT_EQ(live::video_step_status(stopped, false, true, 0, 2),
              Pair("已停止", "已完成 2/3 个片段；任务已停止，检查点已保留，可继续生成"));
    // With no task list there is nothing to count, and the 2/3 style of prefix is dropped.
    EXPECT_EQ(live::video_step_status({{"status_state", "cancelled"}}, false, true, 0, 2),
              Pair("已停止", "任务已停止，检查点已保留，可继续生成"));
    Json stopped_done = done;
    stopped_done["status_state"] = "cancelled";
    // A stop is reported only while clips are outstanding. Here both are completed and one episode
    // is joined, so the finished result is not hidden behind the cancelled status.
    EXPECT_EQ(live::video_step_status(stopped_done, false, false, 1, 2).first, "成片已就绪");
    // Without clips or a status the title is the default one, and a message, if present, replaces
    // the default hint.
    EXPECT_EQ(live::video_step_status({{"message", "任务已停止"}}, false, false, 0, 2), Pair("视频成片", "任务已停止"));
    EXPECT_EQ(live::video_step_status(Json::object(), false, false, 0, 2), Pair("视频成片", "点击下方成片卡片即可播放。"));
}

TEST(LiveRules, WaitingTexts) {
    // Minutes appear from 60 seconds on. The seconds are then padded to two digits and the minutes
    // are not: 185 is 3 × 60 + 5, shown as 3分05秒.
    const std::pair<std::int64_t, const char*> elapsed[] = {
        {0, "本段已用 0 秒"}, {42, "本段已用 42 秒"}, {59, "本段已用 59 秒"},
        {60, "本段已用 1分00秒"}, {185, "本段已用 3分05秒"}, {605, "本段已用 10分05秒"}};
    for (const auto& [s, text] : elapsed) EXPECT_EQ(live::elapsed_text(s), text);

    // A miss becomes an empty string through value_or, so it fails the comparison instead of
    // reading an empty optional.
    EXPECT_EQ(live::clip_id_in("正在渲染 E02_C05，请稍候").value_or(""), "E02_C05");
    EXPECT_EQ(live::clip_id_in("(E12_C103)").value_or(""), "E12_C103");
    EXPECT_FALSE(live::clip_id_in("片段E02_C05渲染中"));  // CJK letters are word characters
    // A Latin letter directly before the id joins it to a longer word, so no id is found.
    EXPECT_FALSE(live::clip_id_in("XE02_C05"));
    EXPECT_FALSE(live::clip_id_in("无片段"));

    // The fraction of 12.9 does not matter here, the text "40" is read as a number, and the record
    // without the field is tolerated; the largest is 40.
    EXPECT_EQ(live::longest_elapsed(Json::array({{{"elapsed_seconds", 12.9}}, {{"elapsed_seconds", "40"}}, Json::object()})), 40);
    EXPECT_EQ(live::longest_elapsed(Json::array()), 0);
    // Text that is no number is an error, not a silent zero.
    EXPECT_THROW(live::longest_elapsed(Json::array({{{"elapsed_seconds", "abc"}}})), app::ValueError);
}

TEST(LiveRules, ResultsLines) {
    TempDir dir;
    // The storyboard folder does not exist yet, which must read as waiting and not as a failure.
    EXPECT_EQ(live::storyboard_line(dir.path()), "等待分镜落盘…");
    // Fifteen files are more than the line lists: the count stays 15, but only the last twelve
    // episodes, 4 to 15, are named.
    for (int ep = 1; ep <= 15; ++ep) {
        char name[32];
        std::snprintf(name, sizeof name, "episode_%03d.json", ep);
        write_file(dir / "05_storyboards" / name, "{}");
    }
    // Without the episode_ prefix the file is not counted, so the total below stays 15.
    write_file(dir / "05_storyboards" / "other.json", "{}");
    EXPECT_EQ(live::storyboard_line(dir.path()),
              "已落盘 15 集分镜 · 第4集、第5集、第6集、第7集、第8集、第9集、第10集、第11集、第12集、第13集、第14集、第15集");
    TempDir two;
    write_file(two / "05_storyboards" / "episode_002.json", "{}");
    // This name matches the prefix but holds no number: it adds to the count of 2, yet only
    // episode 2 can be listed.
    write_file(two / "05_storyboards" / "episode_final.json", "{}");
    EXPECT_EQ(live::storyboard_line(two.path()), "已落盘 2 集分镜 · 第2集");
    // Long digit runs: a 64-bit number is listed as given, a longer run names no episode.
    write_file(two / "05_storyboards" / "episode_3000000000.json", "{}");
    write_file(two / "05_storyboards" / "episode_1234567890123456789012345.json", "{}");
    // Four files match, but the 25-digit number does not fit in 64 bits and episode_final has
    // none, which leaves two names in the list.
    EXPECT_EQ(live::storyboard_line(two.path()), "已落盘 4 集分镜 · 第2集、第3000000000集");

    EXPECT_EQ(live::video_line({{1, "成片"}, {2, "成片·旧版"}, {3, "成片"}}),
              "已完成 2 集成片 · 第1集、第3集；第2集为旧版成片，本轮仍在生成");
    // Old versions do not count as finished, so with nothing else the line still waits for its
    // first episode and adds the old one after it.
    EXPECT_EQ(live::video_line({{2, "成片·旧版"}}), "等待第一集成片…；第2集为旧版成片，本轮仍在生成");
    EXPECT_EQ(live::video_line({}), "等待第一集成片…");
    // Without a run going, the old versions are not said to be in the making.
    const std::pair<std::pair<const char*, bool>, const char*> phases[] = {
        {{"running", false}, "本轮仍在生成"}, {{"queued", false}, "本轮仍在生成"},
        {{"awaiting_video", true}, "本轮仍在生成"},  // the window's own job, its state not polled yet
        {{"stopping", true}, "本轮正在停止"},       {{"cancelled", false}, "本轮已停止"},
        {{"awaiting_video", false}, "待重新生成"},   {{"failed", false}, "待重新生成"},
        {{"", false}, "待重新生成"},
    };
    // The pair goes through run_phase first, so each row checks that mapping and the wording
    // together. awaiting_video appears twice because the flag alone changes its tail.
    for (const auto& [run, tail] : phases)
        EXPECT_EQ(live::video_line({{1, "成片"}, {3, "成片·旧版"}}, live::run_phase(run.first, run.second)),
                  std::string("已完成 1 集成片 · 第1集；第3集为旧版成片，") + tail)
            << run.first;
    // With no old version in the list the phase adds no tail.
    EXPECT_EQ(live::video_line({{1, "成片"}}, live::RunPhase::stopped), "已完成 1 集成片 · 第1集");
    std::vector<std::pair<int, std::string>> fourteen;
    for (int ep = 1; ep <= 14; ++ep) fourteen.emplace_back(ep, "成片");
    // The same limit of twelve names applies here: 14 episodes are counted and the list starts at
    // the third.
    EXPECT_EQ(live::video_line(fourteen),
              "已完成 14 集成片 · 第3集、第4集、第5集、第6集、第7集、第8集、第9集、第10集、第11集、第12集、第13集、第14集");
}

TEST(LiveRules, OutlineCards) {
    TempDir dir;
    struct Case {
        std::string text;
        std::size_t cards;
    };
    // A list inside an object is taken from episode_cards first, even when it is shorter, and from
    // episodes when that one is empty. Entries that are not objects are dropped, so the first row
    // gives 3 of 4. A wrong type, broken JSON or invalid UTF-8 gives no cards and must not throw.
    const Case cases[] = {
        {R"([{"episode":1},{"episode":2},"text",{"episode":3}])", 3},
        {R"({"episode_cards":[],"episodes":[{"episode":1},{"episode":2}]})", 2},
        {R"({"episode_cards":[{"episode":1}],"episodes":[{"episode":1},{"episode":2}]})", 1},
        {R"({"episode_cards":7})", 0},
        {R"("text")", 0},
        {"{broken", 0},
        {"\xff\xfe", 0},
    };
    for (const auto& c : cases) {
        write_file(dir / "o.json", c.text);
        EXPECT_EQ(live::read_outline_cards(dir / "o.json").size(), c.cards) << c.text;
    }
    // A missing file and no path at all are ordinary cases that give an empty list.
    EXPECT_TRUE(live::read_outline_cards(dir / "missing.json").empty());
    EXPECT_TRUE(live::read_outline_cards(std::nullopt).empty());
}

TEST(LiveRules, AssetPicturesAndGrid) {
    TempDir dir;
    // The contents are not real images; the listing needs the files to exist, not to decode.
    for (const char* f : {"a.png", "b.png", "c.png", "d.png", "e.png"}) write_file(dir / f, "png");
    // Two of the five must drop out: c4 because its file was never written, c5 because it is
    // pending although its path exists. The others show the caption falling back from name to id
    // to the bare label.
    const Json characters = Json::array({
        {{"id", "c1"}, {"name", "林舟"}, {"status", "completed"}, {"path", (dir / "a.png").string()}},
        {{"id", "c2"}, {"status", "completed"}, {"path", (dir / "b.png").string()}},
        {{"status", "completed"}, {"path", (dir / "c.png").string()}},
        {{"id", "c4"}, {"name", "已删"}, {"status", "completed"}, {"path", (dir / "gone.png").string()}},
        {{"id", "c5"}, {"name", "未完成"}, {"status", "pending"}, {"path", (dir / "a.png").string()}},
    });
    // The kind serves as the caption's label, and a record without one gets the general label.
    const Json stills = Json::array({
        {{"kind", "props"}, {"id", "p1"}, {"name", "铜钥匙"}, {"status", "completed"}, {"path", (dir / "d.png").string()}},
        {{"id", "x"}, {"status", "completed"}, {"path", (dir / "e.png").string()}},
    });
    write_file(dir / "04_character_images.json", characters.dump());
    write_file(dir / "04_asset_images.json", stills.dump());
    std::vector<std::string> captions;
    for (const auto& p : live::asset_pictures(dir.path())) captions.push_back(live::asset_caption(p));
    // Character pictures come before the others, each group in the order of its file.
    EXPECT_EQ(captions, (std::vector<std::string>{"角色 · 林舟", "角色 · c2", "角色", "props · 铜钥匙", "资产 · x"}));
    // One entry per listed picture, so the two dropped records add nothing.
    const auto before = live::asset_picture_signature(dir.path());
    EXPECT_EQ(before.size(), 5u);
    // The path stays the same and only the file changes, here also in size, so the signature must
    // follow the file itself and not just the records.
    write_file(dir / "a.png", "a larger picture");
    EXPECT_NE(live::asset_picture_signature(dir.path()), before);
    EXPECT_TRUE(live::asset_pictures(dir / "nowhere").empty());

    struct Grid {
        int host;
        std::optional<int> central;
        int columns;
        int card;
    };
    // 650 and 649 lie on either side of the change from five columns to four. For a very narrow
    // host the central width decides: 50 with 1086 gives four columns, 60 with 400 gives one. Card
    // widths in these rows run from 76 to 104.
    const Grid grids[] = {
        {700, 1200, 5, 104}, {400, 1200, 3, 103}, {300, 1200, 2, 104}, {50, 1086, 4, 76},
        {120, 1200, 4, 76},  {60, 400, 1, 76},    {650, 1200, 5, 104}, {649, 1200, 4, 104},
    };
    for (const auto& g : grids) {
        const int columns = live::asset_grid_columns(g.host, g.central);
        EXPECT_EQ(columns, g.columns) << g.host;
        EXPECT_EQ(live::asset_card_width(g.host, columns), g.card) << g.host;
    }
}

TEST(LiveRules, ScriptFilesAndOpening) {
    TempDir dir;
    const fs::path scripts = dir / "proj" / "03_scripts_txt";
    // Episode 10 is written before episode 1, so the order checked below comes from the listing.
    // Its 56 bytes match the size passed to the item text.
    write_file(scripts / "第010集.txt", std::string(56, 'x'));
    // Holds both a CRLF and a lone CR, which are each read back as one newline, and a byte that is
    // invalid in UTF-8, which becomes the replacement character U+FFFD.
    write_file(scripts / "第001集.txt", "a\r\nb\rc\xff");
    write_file(scripts / "第002集.md", "not a script");
    write_file(scripts / "草稿.txt", "not a script");
    const auto files = live::episode_script_files(scripts);
    // The checks after this index both entries, so a wrong count has to end the test here.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename().string(), "第001集.txt");
    EXPECT_EQ(live::script_item_text(files[1], 56), "  第010集  ·  56 字节");
    EXPECT_EQ(live::read_script_text(files[0]), "a\nb\nc\xEF\xBF\xBD");
    // Unlike the outline reader, which returns an empty list, reading a script that is gone
    // throws.
    EXPECT_THROW(live::read_script_text(scripts / "gone.txt"), app::FileError);

    const fs::path project = dir / "proj";
    write_file(dir / "outside.txt", "secret");
    // One link lies inside the project and leads out, the other lies outside and leads in. The
    // first is refused and the second accepted, so the resolved target is what has to be inside
    // the project.
    fs::create_symlink(dir / "outside.txt", scripts / "第099集.txt");
    fs::create_symlink(files[0], dir / "link_in.txt");
    // The result is the canonical path, not the path as given, so a caller opens the very file
    // that was checked.
    EXPECT_EQ(live::openable_project_file(project, files[0], ".txt"), fs::canonical(files[0]));
    EXPECT_EQ(live::openable_project_file(project, dir / "link_in.txt", ".txt"), fs::canonical(files[0]));
    EXPECT_FALSE(live::openable_project_file(project, scripts / "第099集.txt", ".txt"));
    EXPECT_FALSE(live::openable_project_file(project, scripts / "第002集.md", ".txt"));
    // A directory inside the project is not openable.
    EXPECT_FALSE(live::openable_project_file(project, scripts, ".txt"));
    // The two parent steps lead to the existing outside.txt, so the refusal is due to its place
    // and not to a missing file.
    EXPECT_FALSE(live::openable_project_file(project, scripts / ".." / ".." / "outside.txt", ".txt"));
    EXPECT_FALSE(live::openable_project_file(project, scripts / "missing.txt", ".txt"));
    // An empty project path admits no file, not even one that exists with the right suffix.
    EXPECT_FALSE(live::openable_project_file(fs::path(), files[0], ".txt"));
}

}  // namespace
