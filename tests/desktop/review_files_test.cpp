// The review file catalogue of steps 1, 4 and 6 and how a selected file reads:
// labelled JSON text, boards as storyboard text, missing and broken files.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/json.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/review_files.h"
#include "tests/support/temp_dir.h"

using app::Json;
using desktop::review_files::Entry;
namespace rf = desktop::review_files;
namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Reduces catalogue entries to pairs of label and path relative to the temporary root, so the
// expectations can be written without the folder's random name. The vector keeps the order the
// catalogue gave, which makes that order part of every comparison below.
std::vector<std::pair<std::string, std::string>> names(const std::vector<Entry>& entries, const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : entries) out.emplace_back(e.label, fs::relative(e.path, root).string());
    return out;
}

}  // namespace

// The two files are written in the opposite order to the one expected, so the listing cannot come
// from creation time, and the two results not yet written are simply absent from the list.
TEST(ReviewCatalogue, StepOneKeepsItsFixedOrderAndLeavesMissingFilesOut) {
    TempDir dir;
    write_file(dir / "source.txt", "x");
    write_file(dir / "original_source.txt", "x");
    using V = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(names(rf::catalogue(dir.path(), 1), dir.path()),
              (V{{"原始小说", "original_source.txt"}, {"导入文本", "source.txt"}}));
    // Again the later entry is written first. The rename map holds a lone opening brace, which is
    // not valid JSON, and is still listed: the catalogue goes by the file's existence, and parsing
    // waits until a file is shown.
    write_file(dir / "00_adapted_novel.txt", "x");
    write_file(dir / "00_character_rename_map.json", "{");
    EXPECT_EQ(names(rf::catalogue(dir.path(), 1), dir.path()),
              (V{{"原始小说", "original_source.txt"},
                 {"导入文本", "source.txt"},
                 {"全人物改名表", "00_character_rename_map.json"},
                 {"短剧化重写小说", "00_adapted_novel.txt"}}));
}

// Episode 003 has both a JSON script and a text one and yields one entry, the text. 003_old and
// 004 have no text, so their JSON stands in under the same kind of label. Names outside the
// patterns drop out: notes.json, the capitalised Episode_005.json and the draft .md. The sort
// compares the episode part as text, giving 003, 003_old, 004 after the index.
TEST(ReviewCatalogue, StepFourPrefersReadableScriptsAndSortsByEpisodeText) {
    TempDir dir;
    write_file(dir / "03_scripts_index.json", "[]");
    write_file(dir / "03_scripts/episode_003.json", "{}");
    write_file(dir / "03_scripts/episode_003_old.json", "{}");
    write_file(dir / "03_scripts/episode_004.json", "{}");
    write_file(dir / "03_scripts/notes.json", "{}");
    write_file(dir / "03_scripts/Episode_005.json", "{}");
    write_file(dir / "03_scripts_txt/第003集.txt", "x");
    write_file(dir / "03_scripts_txt/第一集草稿.md", "x");
    using V = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(names(rf::catalogue(dir.path(), 4), dir.path()),
              (V{{"逐集剧本索引", "03_scripts_index.json"},
                 {"第003集剧本（可读）", "03_scripts_txt/第003集.txt"},
                 {"第003_old集剧本（可读）", "03_scripts/episode_003_old.json"},
                 {"第004集剧本（可读）", "03_scripts/episode_004.json"}}));
}

// The part between "episode_" and ".json" becomes the label, even when it is empty, and the empty
// one sorts first. board.json lacks the prefix and is left out. A folder whose name fits the
// pattern is listed like a file, so code that opens an entry must cope with one that cannot be
// read as a file.
TEST(ReviewCatalogue, StepSixListsBoardsAndMatchingFoldersOtherStepsNothing) {
    TempDir dir;
    write_file(dir / "05_storyboards/episode_012.json", "{}");
    write_file(dir / "05_storyboards/episode_002.json", "{}");
    write_file(dir / "05_storyboards/episode_.json", "{}");
    write_file(dir / "05_storyboards/board.json", "{}");
    fs::create_directories(dir / "05_storyboards/episode_009.json");
    using V = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(names(rf::catalogue(dir.path(), 6), dir.path()),
              (V{{"第集分镜", "05_storyboards/episode_.json"},
                 {"第002集分镜", "05_storyboards/episode_002.json"},
                 {"第009集分镜", "05_storyboards/episode_009.json"},
                 {"第012集分镜", "05_storyboards/episode_012.json"}}));
    // The same folder, filled only with boards, gives the other steps nothing, and a project
    // folder that does not exist gives an empty list instead of an exception.
    for (int step : {1, 2, 3, 4, 5, 7}) EXPECT_TRUE(rf::catalogue(dir.path(), step).empty()) << step;
    EXPECT_TRUE(rf::catalogue(dir / "absent", 6).empty());
}

TEST(ReviewReadable, LabelledTextByteForByte) {
    // The number of labels is pinned, so adding or removing one has to be repeated here.
    EXPECT_EQ(rf::labels().size(), 25u);
    // A list of records is numbered, the first field on the number's line and the following ones
    // indented by two spaces, with a blank line between records. The empty summary leaves no line
    // at all.
    const Json episodes = Json::parse(R"([{"episode":1,"title":"开端","summary":""},{"episode":2,"title":"反转"}])");
    EXPECT_EQ(rf::readable(episodes), "1. 集数：1\n  标题：开端\n\n2. 集数：2\n  标题：反转");

    // Known keys get their label, others only have underscores turned into blanks, so video_url
    // reads "video url". In a record null, "" and [] vanish, while {} keeps its label with an
    // empty line below, and 0 and false are kept. In a list null does stay, as "None". Numbers
    // keep their float look: 15.0 does not become 15, and 1e16 reads 1e+16.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"video_url":"a.mp4","path":"x"})", "video url：a.mp4\n文件：x"},
        {R"({"a":null,"b":"","c":[],"d":{},"e":0,"f":false})", "d：\n\ne：0\nf：False"},
        {R"({"duration_seconds":15.0,"line":1e-05,"error":1e16,"id":12345678901234})",
         "时长（秒）：15.0\n内容：1e-05\n问题：1e+16\n编号：12345678901234"},
        {R"([null,true,"文本"])", "1. None\n\n2. True\n\n3. 文本"},
        {R"("纯文本")", "纯文本"},
        {R"({"clips":[{"id":"C1","shots":[{"description":"远景","dialogue":[{"speaker":"林舟","line":"到了"}]}]}]})",
         "片段：\n"
         "  1. 编号：C1\n"
         "    镜头：\n"
         "      1. 描述：远景\n"
         "        台词：\n"
         "          1. 人物：林舟\n"
         "            内容：到了"},
        {R"({"characters":[{"name":"林舟","aliases":["阿舟","邮差"]}]})",
         "人物角色：\n  1. 名称：林舟\n    别名：\n      1. 阿舟\n\n      2. 邮差"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(rf::readable(app::json::parse(json)), text) << json;
}

TEST(ReviewDisplay, MissingFilesScriptsAndBrokenJson) {
    TempDir dir;
    // An empty path and a path to a file that is gone read alike: the same message, read-only,
    // with a null board. The page can therefore call this with nothing selected.
    const auto empty = rf::show(6, fs::path(), Json::object());
    EXPECT_EQ(empty.text, "文件尚未生成");
    EXPECT_TRUE(empty.read_only);
    EXPECT_TRUE(empty.board.is_null());
    EXPECT_EQ(rf::show(4, dir / "gone.json", Json::object()).text, "文件尚未生成");

    write_file(dir / "03_scripts/episode_001.json", R"({"episode":1,"title":"开端","summary":""})");
    const auto script = rf::show(4, dir / "03_scripts/episode_001.json", Json::object());
    EXPECT_EQ(script.text, "集数：1\n标题：开端");
    EXPECT_TRUE(script.read_only);

    // A text script passes through unchanged, its final line break included, while the JSON script
    // above is turned into labelled lines.
    write_file(dir / "03_scripts_txt/第001集.txt", "第一行\n第二行\n");
    EXPECT_EQ(rf::show(4, dir / "03_scripts_txt/第001集.txt", Json::object()).text, "第一行\n第二行\n");

    // A board that is no record reads as text, read-only: no board is kept to save into.
    write_file(dir / "05_storyboards/episode_002.json", R"([{"episode":2}])");
    // The file is valid JSON but a list, so it is shown as the fixed notice followed by the
    // ordinary labelled text, and the null board tells the page that there is nothing to write an
    // edit back into.
    const auto listed = rf::show(6, dir / "05_storyboards/episode_002.json", Json::object());
    EXPECT_TRUE(listed.read_only);
    EXPECT_TRUE(listed.board.is_null());
    EXPECT_EQ(listed.text, std::string(rf::BOARD_UNREADABLE) + "1. 集数：2");

    // The three leading bytes are a UTF-8 byte order mark. The test asks only that something other
    // than the "not generated" message is shown and that no board is handed out; the exact wording
    // stays open.
    write_file(dir / "05_storyboards/episode_003.json", "\xEF\xBB\xBF{\"episode\":3}");
    const auto bom = rf::show(6, dir / "05_storyboards/episode_003.json", Json::object());
    EXPECT_FALSE(bom.text.empty());
    EXPECT_NE(bom.text, "文件尚未生成");
    EXPECT_TRUE(bom.board.is_null());
    // The same board shown on another step is read-only reading text.
    EXPECT_TRUE(rf::show(4, dir / "05_storyboards/episode_002.json", Json::object()).read_only);
}

TEST(ReviewDisplay, BoardShowsItsStoryboardText) {
    TempDir dir;
    const Json board = {{"episode", 1},
                        {"title", "开端"},
                        {"clips", Json::array({{{"clip_id", "E001_C01"},
                                                {"shots", Json::array({{{"description", "雾港码头远景"}}})}}})}};
    // The upper-case file name still opens as an editable board. The returned board has to equal
    // the one written, and the text has to be exactly the storyboard render with the same empty
    // assets, since saving later starts from that pair.
    write_file(dir / "05_storyboards/EPISODE_001.JSON", app::json::dump_pretty(board));
    const auto shown = rf::show(6, dir / "05_storyboards/EPISODE_001.JSON", Json::object());
    EXPECT_FALSE(shown.read_only);
    EXPECT_FALSE(shown.render_failed);
    EXPECT_EQ(shown.board, board);
    EXPECT_EQ(shown.text, app::storyboard_text::render(board, Json::object()));
    // Editing needs both step 6 and the storyboard folder, and the case of the extension does not
    // matter. None of these three paths exists on disk, so the answer comes from the path alone.
    EXPECT_TRUE(rf::editable(6, dir / "05_storyboards/a.Json"));
    EXPECT_FALSE(rf::editable(6, dir / "03_scripts/a.json"));
    EXPECT_FALSE(rf::editable(4, dir / "05_storyboards/a.json"));
}

#include "desktop/overview_rules.h"

TEST(OverviewRules, FiguresGridAndTable) {
    namespace ov = desktop::overview;
    EXPECT_EQ(ov::task_headers(), QStringList({"剧集 / 片段", "状态", "时长", "任务编号", "播放", "操作"}));
    EXPECT_EQ(ov::pipeline_header(0), "剧集管线（0 集）");
    // With the second argument true, zero and null both read as a dash, meaning nothing is known
    // yet; with false, zero is a real figure and is printed.
    EXPECT_EQ(ov::figure(0, true), "—");
    EXPECT_EQ(ov::figure(Json(), true), "—");
    EXPECT_EQ(ov::figure(64, true), "64");
    EXPECT_EQ(ov::figure(0, false), "0");
    EXPECT_EQ(ov::episodes_caption(0), "规划剧集");
    EXPECT_EQ(ov::episodes_caption(12), "现有大纲");
    // The limits are inclusive at 1400 and 1300: one pixel less drops to the next smaller number
    // of columns.
    const std::pair<int, int> widths[] = {{1400, 10}, {1399, 8}, {1300, 8}, {1299, 7}};
    for (const auto& [width, columns] : widths) EXPECT_EQ(ov::grid_columns(width), columns) << width;
    EXPECT_EQ(ov::episode_face(1), "01");
    EXPECT_EQ(ov::episode_face(100), "100");
    // The height grows by 34 pixels a row from a base of 36, so one row gives 70 and seven give
    // 274. Eight would give 308 and is held at 300, as is any longer table.
    const std::pair<int, int> heights[] = {{1, 70}, {7, 274}, {8, 300}, {20, 300}};
    for (const auto& [rows, height] : heights) EXPECT_EQ(ov::table_height(rows), height) << rows;
    // Either a running state or a job id is enough for the live title; only a finished state
    // without a job id loses it.
    EXPECT_EQ(ov::tasks_title("running", ""), "任务队列（实时）");
    EXPECT_EQ(ov::tasks_title("completed", "job-1"), "任务队列（实时）");
    EXPECT_EQ(ov::tasks_title("completed", ""), "任务队列");

    // A record with hardly any fields still fills its cells, with dashes for what is missing. It
    // can be stopped while waiting, but without a task id it offers no refresh. The failed record
    // further down offers neither.
    const auto bare = ov::task_cells(Json{{"provider", "autodl_api"}, {"status", "waiting"}});
    EXPECT_EQ(bare.place, "第 - 集 / -");
    EXPECT_EQ(bare.duration, "- 秒");
    EXPECT_EQ(bare.task_id, "-");
    EXPECT_EQ(bare.task_tip, "-");
    EXPECT_FALSE(bare.refresh);
    EXPECT_TRUE(bare.stop);
    const auto remote = ov::task_cells(Json{{"episode", 3}, {"clip_id", "E003_C02"}, {"provider", "autodl_api"},
                                            {"status", "waiting"}, {"remote_status", "RUNNING"},
                                            {"task_id", "123456789"}, {"duration_seconds", 8}});
    EXPECT_EQ(remote.place, "第 3 集 / E003_C02");
    EXPECT_EQ(remote.duration, "8 秒");
    // Ids longer than eight characters are cut to eight plus an ellipsis, with the full id in the
    // tooltip; the id of exactly eight below stays whole.
    EXPECT_EQ(remote.task_id, "12345678…");
    EXPECT_EQ(remote.task_tip, "123456789");
    EXPECT_TRUE(remote.status_tip.startsWith("本地状态：waiting\n远端状态：RUNNING"));
    EXPECT_TRUE(remote.refresh && remote.stop);
    const auto local = ov::task_cells(Json{{"status", "failed"}, {"task_id", "12345678"}, {"provider", "ark"}});
    EXPECT_EQ(local.task_id, "12345678");
    EXPECT_EQ(local.status_tip, "状态：" + local.status);
    EXPECT_FALSE(local.refresh || local.stop);
    // Task ids are cut by characters: one outside the BMP is never split.
    const std::pair<const char*, const char*> ids[] = {{"1234567\U0001F600", "1234567\U0001F600"},
                                                       {"1234567\U0001F6009", "1234567\U0001F600…"}};
    // The emoji takes two UTF-16 units but counts as one character: seven digits and the emoji
    // make eight and stay whole, one more digit makes nine and is cut after the emoji.
    for (const auto& [id, shown] : ids)
        EXPECT_EQ(ov::task_cells(Json{{"task_id", id}}).task_id, QString::fromUtf8(shown)) << id;
}

TEST(OverviewRules, OnlyProjectVideoFilesArePlayable) {
    TempDir dir;
    // The project is a subfolder of the temporary folder, so that outside.mp4 is a real video file
    // lying just beyond it, within reach of a link or a "..".
    const auto project = dir / "p";
    write_file(project / "07_final_episodes/episode_001.mp4", "v");
    write_file(project / "06_video_clips/E001_C01.mp4", "v");
    write_file(project / "pilot_20260101/clips/E001_C01.mp4", "v");
    write_file(project / "config.json", "{}");
    write_file(dir / "outside.mp4", "v");
    fs::create_directories(project / "07_final_episodes/folder.mp4");
    fs::create_symlink(dir / "outside.mp4", project / "06_video_clips/link.mp4");
    EXPECT_TRUE(desktop::overview::playable(project, (project / "07_final_episodes/episode_001.mp4").string()));
    EXPECT_TRUE(desktop::overview::playable(project, "06_video_clips/E001_C01.mp4"));
    EXPECT_TRUE(desktop::overview::playable(project, (project / "pilot_20260101/clips/E001_C01.mp4").string()));
    // Each path fails for a different reason: no video, outside the project, a folder with a
    // video's name, a link that leads out, a path that climbs out, and a file that does not exist.
    for (const fs::path& refused : {project / "config.json", dir / "outside.mp4", project / "07_final_episodes/folder.mp4",
                                    project / "06_video_clips/link.mp4",
                                    project / "06_video_clips/../../outside.mp4", project / "06_video_clips/none.mp4"})
        EXPECT_FALSE(desktop::overview::playable(project, refused.string())) << refused;
    // Without a project there is no folder to lie in, so even an existing video is refused.
    EXPECT_FALSE(desktop::overview::playable(fs::path(), (dir / "outside.mp4").string()));
}
