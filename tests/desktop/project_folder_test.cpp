// A project folder the window can no longer write while it is open: moved or
// deleted from under it, or on a read-only file system. Nothing is made at
// the old place, the user is told in plain words, the typed text stays on
// screen, and paid work is refused before anything is asked.
#include <gtest/gtest.h>

#include <QTextEdit>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/base/fs.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/full_disk.h"

using app::Json;
using namespace desktop;
namespace stdfs = std::filesystem;

namespace {

QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }

Json board() {
    return {{"episode", 1},
            {"title", "雾港来信"},
            {"clips", Json::array({{{"clip_id", "E001_C01"},
                                    {"duration_seconds", 8},
                                    {"video_prompt", "雾中码头，冷色调，慢推镜头"},
                                    {"dialogue", Json::array({{{"speaker", "林舟"},
                                                               {"line", "信到了。"},
                                                               {"start_second", 0},
                                                               {"end_second", 2}}})}}})}};
}

// A finished storyboard step with one character whose portrait is missing.
void fill_project(const stdfs::path& folder) {
    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_001.json", board());
    desktop_fixtures::write_json(folder / "05_storyboards_index.json", Json::array({board()}));
    desktop_fixtures::write_json(
        folder / "04_assets.json",
        {{"characters", Json::array({{{"id", "C1"}, {"name", "林舟"}, {"prompt", "青年邮差，灰色制服"}}})}});
}

ReviewPage* step6_page(MainWindow& w) {
    w.show_step(6);
    return qobject_cast<ReviewPage*>(w.review_center);
}

void type_into(ReviewPage* page, const QString& from, const QString& to) {
    QTextEdit* viewer = page->viewer();
    ASSERT_TRUE(viewer->toPlainText().contains(from)) << from.toStdString();
    viewer->setPlainText(viewer->toPlainText().replace(from, to));
}

// Every way of starting paid work from the window: each is refused at once
// with `reason`, without a confirmation or a request dialog before it.
void expect_work_refused(MainWindow& w, seam_fakes::ScriptedDialogs& dialogs, const QString& reason) {
    const std::vector<std::pair<const char*, std::function<void()>>> starts = {
        {"run", [&] { w.run_clicked(); }},
        {"sample", [&] { w._generate_or_regen_sample(); }},
        {"重生", [&] { w._regenerate_character_image("C1"); }},
        {"全部生成", [&] { w._generate_all_character_images(); }},
        {"still", [&] { w._regenerate_asset_image("locations", ""); }},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        const auto shown = dialogs.shown.size();
        start();
        ASSERT_EQ(dialogs.shown.size(), shown + 1);
        EXPECT_EQ(dialogs.shown.back().kind.toStdString(), "notice");
        EXPECT_EQ(dialogs.shown.back().message.toStdString(), reason.toStdString());
    }
    EXPECT_TRUE(w.active_job_id.isEmpty());
    EXPECT_TRUE(w._regen_queued_counts.empty());
    EXPECT_FALSE(w._asset_image_pending);
}

class ProjectFolder : public ::testing::Test {
protected:
    void SetUp() override { desktop_fixtures::fresh_projects(); }
    seam_fakes::SeamScope seams;
};

}  // namespace

TEST_F(ProjectFolder, AMovedProjectIsNotMadeAgainAndItsWindowSaysSo) {
    const stdfs::path folder = desktop_fixtures::storyboard_project("雾港来信_moved");
    fill_project(folder);
    const stdfs::path moved = folder.parent_path() / "雾港来信_新位置";
    MainWindow w(false, q(folder));
    ReviewPage* page = step6_page(w);
    ASSERT_NE(page, nullptr);
    seams.dialogs.shown.clear();
    stdfs::rename(folder, moved);

    // Typing and its autosave: nothing is made at the old place, the text stays, and the user is told once.
    type_into(page, "信到了。", "信已经到了。");
    EXPECT_FALSE(page->flush_storyboard(true));
    type_into(page, "信已经到了。", "信总算到了。");
    EXPECT_FALSE(page->flush_storyboard(true));
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_TRUE(page->viewer()->toPlainText().contains("信总算到了。"));
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].title, "项目文件夹已不存在");
    const QString told = seams.dialogs.shown[0].message;
    EXPECT_TRUE(told.contains(q(folder))) << told.toStdString();
    EXPECT_TRUE(told.contains("已被移动或删除")) << told.toStdString();
    EXPECT_TRUE(told.contains("设置的修改也不会保存")) << told.toStdString();

    // A setting changed in the column: written nowhere in the project, and not told again.
    w._set_generation_mode("full");
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(app::json::parse(app::fs::read_utf8(moved / "config.json"))["generation_mode"], "sample");

    // Runs and pictures: refused with the reason before any confirmation.
    expect_work_refused(w, seams.dialogs, "项目文件夹已不在原处（已被移动或删除）：" + q(folder));
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_EQ(app::json::parse(app::fs::read_utf8(moved / "05_storyboards" / "episode_001.json"))["clips"][0]["dialogue"][0]["line"],
              "信到了。");

    // The moved folder opened again works as before.
    MainWindow again(false, q(moved));
    ReviewPage* there = step6_page(again);
    ASSERT_NE(there, nullptr);
    type_into(there, "信到了。", "信在新位置到了。");
    EXPECT_TRUE(there->flush_storyboard(true));
    EXPECT_EQ(app::json::parse(app::fs::read_utf8(moved / "05_storyboards" / "episode_001.json"))["clips"][0]["dialogue"][0]["line"],
              "信在新位置到了。");
    EXPECT_EQ(seams.dialogs.shown.size(), 1u + 5u);
    again.run_clicked();
    EXPECT_EQ(seams.dialogs.shown.back().kind, "confirm");
}

// Root writes through every permission, so the project sits on a read-only mount.
TEST_F(ProjectFolder, AReadOnlyProjectNamesItsOwnFilesAndRefusesARunBeforeAsking) {
    test_support::ReadOnlyFolder disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a read-only folder needs root";
    const stdfs::path folder = disk.path() / "雾港来信_只读";
    stdfs::copy(desktop_fixtures::storyboard_project("雾港来信_只读"), folder, stdfs::copy_options::recursive);
    fill_project(folder);
    disk.seal();
    MainWindow w(false, q(folder));
    ReviewPage* page = step6_page(w);
    ASSERT_NE(page, nullptr);
    seams.dialogs.shown.clear();

    type_into(page, "信到了。", "信已经到了。");
    EXPECT_FALSE(page->flush_storyboard(true));
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    // The board by its own name, never the temporary written beside it.
    const QString told = seams.dialogs.shown[0].message;
    EXPECT_TRUE(told.contains("只读文件系统：" + q(folder / "05_storyboards" / "episode_001.json"))) << told.toStdString();
    EXPECT_FALSE(told.contains(".tmp")) << told.toStdString();
    EXPECT_TRUE(page->viewer()->toPlainText().contains("信已经到了。"));

    expect_work_refused(w, seams.dialogs, "项目文件夹不能写入，生成的结果无法保存：只读文件系统：" + q(folder));
}

// Deleted, or deleted and a new empty folder made at its path: the window's
// project is gone either way, and the new folder is not filled with its files.
TEST_F(ProjectFolder, ADeletedOrReplacedProjectIsNotWrittenEither) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by an empty folder" : "deleted");
        const stdfs::path folder = desktop_fixtures::storyboard_project(replaced ? "雾港来信_换新" : "雾港来信_删除");
        fill_project(folder);
        MainWindow w(false, q(folder));
        ReviewPage* page = step6_page(w);
        ASSERT_NE(page, nullptr);
        seams.dialogs.shown.clear();
        stdfs::remove_all(folder);
        if (replaced) stdfs::create_directory(folder);

        type_into(page, "信到了。", "信已经到了。");
        EXPECT_FALSE(page->flush_storyboard(true));
        w._set_generation_mode("full");
        ASSERT_EQ(seams.dialogs.shown.size(), 1u);
        EXPECT_EQ(seams.dialogs.shown[0].title, "项目文件夹已不存在");
        expect_work_refused(w, seams.dialogs, "项目文件夹已不在原处（已被移动或删除）：" + q(folder));
        EXPECT_EQ(stdfs::exists(folder), replaced);
        if (replaced) EXPECT_TRUE(stdfs::is_empty(folder));
        EXPECT_TRUE(page->viewer()->toPlainText().contains("信已经到了。"));
    }
}
