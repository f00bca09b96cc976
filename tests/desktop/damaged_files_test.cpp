// Damaged project files and failed writes, as the window tells them: a cut
// config.json or status.json at opening and at a run, a cut asset library on
// the step-5 page, a cut board in the step-6 editor, a single regeneration
// that fails, and the system's causes in Chinese for an import onto a full disk.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTextEdit>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/base/fs.h"
#include "desktop/damaged_files.h"
#include "desktop/image_work.h"
#include "desktop/main_window.h"
#include "desktop/novel_import.h"
#include "desktop/pages/review_page.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/fake_image_service.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using app::Json;
using desktop::MainWindow;
namespace ai = app::asset_images;
namespace ci = app::character_images;

// Relies on the path's narrow form being UTF-8, since fromStdString decodes UTF-8; the Chinese
// folder names used below pass through such conversions.
QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }
// The file exactly as stored, with no decoding, so before-and-after comparisons catch even a
// one-byte rewrite.
std::string bytes(const stdfs::path& p) { return app::fs::read_bytes(p); }

// Makes the parent folders first, because QImage::save does not create them and reports failure
// only through its return value, which is not looked at here.
void write_png(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    QImage image(40, 60, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    image.save(q(path), "PNG");
}

// Tells leftover English from Chinese text: "磁盘空间不足" gives false and "No space" gives true.
// Digits, punctuation and full-width letters do not count, so a message may still contain numbers.
bool has_ascii_letter(const QString& s) {
    for (const QChar c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

// A project's settings as the import writes them, with Chinese text late in
// the file so that a cut can split a character.
std::string full_config() {
    // The mode, episode count and concurrency (full, 3, 8) all differ from the defaults a window
    // falls back to (sample, 48, 2), so a test can tell which source the window used.
    return app::json::dump_pretty(Json{{"generation_mode", "full"}, {"episode_count", 3}, {"video_concurrency", 8},
                                       {"adaptation_strength", 80}, {"title", "雾港来信"},
                                       {"source_files", {"第一章 雾港的清晨.txt"}}});
}

// The bytes up to the middle of the last Chinese character.
std::string cut_inside_character(const std::string& text) {
    // Walks back until the byte just before the cut has both top bits set, which in UTF-8 marks
    // the first byte of a multi-byte character. Continuation bytes (10xxxxxx) and ASCII are
    // stepped over. A text ending in 信 and a quote, bytes E4 BF A1 22, is cut right after E4. Text
    // with no multi-byte character would come back empty.
    std::size_t at = text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) != 0xC0) --at;
    return text.substr(0, at);  // ends on a lead byte: the character is split
}

// ---- the faults, in words ---------------------------------------------------------------------

TEST(DamagedFiles, EachKindOfDamageIsNamedWithTheFile) {
    // Every kind of damage goes through the same file name, so the expected messages differ only
    // in the fault. Both entry points are checked: json_object_fault returns the sentence, and
    // read_json_object throws it.
    const test_support::TempDir dir;
    const std::string whole = full_config();
    const std::string split = cut_inside_character(whole);
    const std::string at_brace = whole.substr(0, 40);
    struct Case {
        std::string content;
        std::string fault;
    };
    // Positions count bytes from 1, not characters. In the fourth case the opening up to the quote
    // takes 7 bytes and four Chinese characters take 12, hence 19. Input that simply ends early is
    // reported at its full length as broken off (中断), while a wrong byte inside the text is
    // reported as an error at that byte (有误): the closing bracket in the seventh case is byte 8. A
    // split character at the end counts as broken off, not as bad UTF-8.
    const Case cases[] = {
        {split, "config.json 不是有效的 JSON（第 " + std::to_string(split.size()) + " 字节处中断）"},
        {at_brace, "config.json 不是有效的 JSON（第 40 字节处中断）"},
        {"{\"a\": tr", "config.json 不是有效的 JSON（第 8 字节处中断）"},
        {"{\"a\": \"雾港的清", "config.json 不是有效的 JSON（第 19 字节处中断）"},
        {"{\"a\": \"x\\u00", "config.json 不是有效的 JSON（第 12 字节处中断）"},
        {"{\"a\": \xff}", "config.json 不是有效的 UTF-8 文本（第 7 字节）"},
        {"{\"a\": 1]", "config.json 不是有效的 JSON（第 8 字节处有误）"},
        {"[1, 2]", "config.json 不是 JSON 对象"},
        {"", "config.json 是空文件"},
    };
    const stdfs::path file = dir.path() / "config.json";
    for (const auto& c : cases) {
        desktop_fixtures::write(file, c.content);
        EXPECT_EQ(desktop::json_object_fault(file).value_or("<none>"), c.fault) << c.content;
        // Stays empty if the read does not throw, and then fails the comparison below, so a silent
        // success cannot pass.
        std::string refusal;
        try {
            desktop::read_json_object(file);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, c.fault);
        // Looking at a damaged file must not mend, truncate or rewrite it.
        EXPECT_EQ(bytes(file), c.content);
    }
    // The undamaged text is the control: without it, a checker that found fault with everything
    // could pass the cases above.
    desktop_fixtures::write(file, whole);
    EXPECT_FALSE(desktop::json_object_fault(file));
    EXPECT_FALSE(desktop::json_object_fault(dir.path() / "status.json"));  // no file: nothing to mend
    // A missing file reads as an empty object instead of throwing, so callers can treat absent and
    // empty settings alike.
    EXPECT_EQ(desktop::read_json_object(dir.path() / "status.json"), Json::object());
    // The file has to go first, because a directory cannot be created under a name a regular file
    // still holds.
    stdfs::remove(file);
    stdfs::create_directory(file);
    EXPECT_EQ(desktop::json_object_fault(file).value_or(""), "config.json 无法读取（是文件夹）");
}

// ---- opening and running a project with damaged files ------------------------------------------

class DamagedProject : public job_fixtures::Jobs {
protected:
    // Filters the recorded dialogs by kind, whereas seams.dialogs.shown holds them all; the two
    // indexes agree only while nothing but notices has been recorded.
    QStringList notices() const { return seams.dialogs.messages("notice"); }
    // The window shown, and the turns after it run.
    std::unique_ptr<MainWindow> shown(const stdfs::path& folder) {
        auto w = window(folder);
        w->show();
        // qWait runs the event loop, so work that showing the window has queued gets its turn
        // before a test counts the notices.
        for (int i = 0; i < 5; ++i) QTest::qWait(10);
        return w;
    }
};

TEST_F(DamagedProject, ACutConfigOpensWithOneNoticeDefaultsAndTheFileKept) {
    const auto folder = project("cut_config", "ready");
    // The same cut text is kept for the whole test: its length gives the position expected in the
    // messages, and its bytes are what the file must still hold at the end.
    const std::string cut = cut_inside_character(full_config());
    desktop_fixtures::write(folder / "config.json", cut);
    auto w = shown(folder);
    ASSERT_EQ(notices().size(), 1);
    EXPECT_EQ(seams.dialogs.shown[0].title, "项目文件已损坏");
    const QString text = notices()[0];
    EXPECT_TRUE(text.startsWith(QString::fromStdString("config.json 不是有效的 JSON（第 " + std::to_string(cut.size()) +
                                                       " 字节处中断）。\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains("右侧显示的是默认设置")) << text.toStdString();
    EXPECT_TRUE(text.contains("文件保持原样"));
    EXPECT_TRUE(text.contains("设置的改动不会写进它"));
    // The status file is sound here, so the notice must not mention it.
    EXPECT_FALSE(text.contains("status.json"));
    // These are the defaults, not the full, 3 and 8 that can still be read in the cut text: a
    // damaged file is not used in part.
    EXPECT_EQ(w->state["generation_mode"], "sample");
    EXPECT_EQ(w->state["episode_count"], 48);
    EXPECT_EQ(w->state["video_concurrency"], 2);

    // Setting changes: nothing written into the file, nothing said a second time.
    QTest::mouseClick(w->column.generation_mode_buttons["full"], Qt::LeftButton);
    w->column.side_count_spin->setValue(30);
    QTest::qWait(10);
    EXPECT_EQ(notices().size(), 1);
    EXPECT_EQ(bytes(folder / "config.json"), cut);

    // The run's refusal names the file and its fault.
    w->_launch_pipeline("full", false, true);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(seams.dialogs.shown.back().title, "启动失败");
    EXPECT_EQ(seams.dialogs.shown.back().message.toStdString(),
              "config.json 不是有效的 JSON（第 " + std::to_string(cut.size()) + " 字节处中断）");
    EXPECT_EQ(bytes(folder / "config.json"), cut);

    // A second showing of the same window says nothing again.
    w->hide();
    w->show();
    QTest::qWait(20);
    EXPECT_EQ(notices().size(), 2);  // the refusal only
}

TEST_F(DamagedProject, EachKindOfConfigDamageIsToldAtOpeningAndRefusedAtTheRun) {
    // Unlike the cut above, these also cover bytes that are not UTF-8, text that was never JSON
    // and valid JSON of the wrong shape. In the second, the 11 bytes up to the value's opening
    // quote and the 3 bytes of 雾 put the stray 0xFF at byte 15.
    const std::pair<std::string, std::string> kinds[] = {
        {"{\"episode_count\": 3, \"ti", "不是有效的 JSON（第 24 字节处中断）"},
        {"{\"title\": \"\xe9\x9b\xbe\xff\"}", "不是有效的 UTF-8 文本（第 15 字节）"},
        {"episode_count = 3", "不是有效的 JSON（第 1 字节处有误）"},
        {"[3, 8]", "不是 JSON 对象"},
    };
    for (const auto& [content, fault] : kinds) {
        // Each round starts with an empty record, so the count of one notice belongs to this
        // content alone and not to earlier windows or refusals.
        seams.dialogs.shown.clear();
        const auto folder = project("kinds", "ready");
        desktop_fixtures::write(folder / "config.json", content);
        auto w = shown(folder);
        ASSERT_EQ(notices().size(), 1) << content;
        EXPECT_TRUE(notices()[0].startsWith(QString::fromStdString("config.json " + fault + "。"))) << content;
        w->_launch_pipeline("full", false, true);
        // The refusal is the bare fault, without the full stop and the explanation that follow it
        // in the notice at opening.
        EXPECT_EQ(seams.dialogs.shown.back().message.toStdString(), "config.json " + fault);
        EXPECT_EQ(bytes(folder / "config.json"), content);
    }
    EXPECT_TRUE(launches.empty());
}

TEST_F(DamagedProject, ACutStatusIsToldWithWhatTheWindowShowsAndKept) {
    const auto folder = project("cut_status", "running");
    const std::string status = bytes(folder / "status.json");
    // Half of a real status file rather than a made-up text, taken from a project set up as
    // running, so that falling back to idle is a visible change.
    const std::string cut = status.substr(0, status.size() / 2);
    desktop_fixtures::write(folder / "status.json", cut);
    auto w = shown(folder);
    ASSERT_EQ(notices().size(), 1);
    const QString text = notices()[0];
    EXPECT_TRUE(text.startsWith(QString::fromStdString("status.json 不是有效的 JSON（第 " + std::to_string(cut.size()) +
                                                       " 字节处中断）。\n进度与状态按尚未开始显示。")))
        << text.toStdString();
    EXPECT_TRUE(text.contains("文件保持原样"));
    EXPECT_EQ(w->state["status_state"], "idle");
    // With an unreadable status there is no known job to follow, so the timer must not be polling.
    EXPECT_FALSE(w->job_timer->isActive());
    // Leaves time for a delayed write of the status, which would replace the evidence in the
    // damaged file, to show up before the bytes are compared.
    QTest::qWait(50);
    EXPECT_EQ(bytes(folder / "status.json"), cut);

    // Both damaged: one notice names both.
    seams.dialogs.shown.clear();
    // An empty array is valid JSON but not an object, so the two files now carry different kinds
    // of fault. The notice puts config.json first and separates the two parts with a blank line.
    desktop_fixtures::write(folder / "config.json", "[]");
    auto both = shown(folder);
    ASSERT_EQ(notices().size(), 1);
    EXPECT_TRUE(notices()[0].startsWith("config.json 不是 JSON 对象。"));
    EXPECT_TRUE(notices()[0].contains("\n\nstatus.json 不是有效的 JSON"));
}

// The counterpart of the damage tests: a notice that appeared at every opening would satisfy many
// of their checks but fail here.
TEST_F(DamagedProject, ASoundProjectOpensWithoutANotice) {
    const auto folder = project("sound", "ready");
    auto w = shown(folder);
    EXPECT_TRUE(notices().isEmpty());
}

// ---- writes onto a full disk -----------------------------------------------------------------

// What a message says once the paths in it are taken out: no English word of the system's.
QString without(QString text, const std::vector<std::string>& paths) {
    // Removes every occurrence of each path as plain text, so a longer path has to come before any
    // shorter one contained in it, or its remains would stay in the message.
    for (const auto& p : paths) text.remove(QString::fromStdString(p));
    return text;
}

TEST_F(DamagedProject, ASettingsWriteOntoAFullDiskSaysWhyInChinese) {
    test_support::FullDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The project is built on the ordinary disk and only the three files the window needs are
    // copied to the small one, before it is filled.
    const auto source = project("full_disk", "ready");
    const stdfs::path folder = disk.path() / "雾港来信";
    stdfs::create_directory(folder);
    for (const char* name : {"config.json", "status.json", "source.txt"}) stdfs::copy(source / name, folder / name);
    // Opened while there is still room, so the only writes that can fail are those caused by the
    // clicks below.
    auto w = window(folder);
    disk.fill();
    const std::string before = bytes(folder / "config.json");
    // Two changes make two failing writes to the same file, which is what puts the single notice
    // to the test.
    QTest::mouseClick(w->column.generation_mode_buttons["full"], Qt::LeftButton);
    QTest::mouseClick(w->column.generation_mode_buttons["sample"], Qt::LeftButton);
    QTest::qWait(10);
    ASSERT_EQ(notices().size(), 1);  // once per file
    EXPECT_EQ(seams.dialogs.shown[0].title, "设置未写入文件");
    const std::string path = (folder / "config.json").string();
    EXPECT_EQ(notices()[0].toStdString(), "「" + path +
                                              "」写入失败（磁盘空间不足），这次的设置没有保存进这个文件。\n"
                                              "本窗口仍按新设置工作；排除原因后再改一次设置即可保存。");
    // A full disk must not cost the old settings: writing straight over the file would empty it
    // before the lack of space was noticed.
    EXPECT_EQ(bytes(folder / "config.json"), before);
}

TEST(FullDiskImport, TheFailedImportNamesTheCauseInChineseAndLeavesItsFolder) {
    test_support::FullDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const test_support::TempDir in;
    // The source lies outside the full disk, so reading it works and only the copy into the new
    // project can fail.
    desktop_fixtures::write(in.path() / "good.txt", std::string(20000, 'x') + "雾港的清晨，邮差林舟推开锈蚀的铁门。");
    disk.fill();
    // Remains empty if the import unexpectedly succeeds, and the check on its beginning then stops
    // the test.
    QString message;
    try {
        desktop::novel_import::import_novels({in.path() / "good.txt"}, Json::object(), disk.path(), 1'800'000'000);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    }
    ASSERT_TRUE(message.startsWith("无法复制原文件：good.txt（磁盘空间不足）")) << message.toStdString();
    // The partial folder is left behind and named.
    std::vector<std::string> left;
    // Only directories are collected, so ordinary files on the small disk do not disturb the
    // count.
    for (const auto& entry : stdfs::directory_iterator(disk.path()))
        if (entry.is_directory()) left.push_back(entry.path().string());
    // Exactly one is required before left[0] is used below, which also shows that the failed
    // import did not scatter several folders.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(message.endsWith(QString::fromStdString("\n未完成的项目文件夹已留在：" + left[0])));
    // The folder path and the file name may rightly contain Latin letters, so they are taken out
    // first. Any letter still there would come from an untranslated system message.
    EXPECT_FALSE(has_ascii_letter(without(message, {left[0], "good.txt"}))) << message.toStdString();
}

// ---- the step-5 page over a cut asset library ----------------------------------------------------

// Every paid image call, counted.
struct CountingEngine {
    // Atomic so that calls made from worker threads are counted correctly. It also makes the
    // struct non-copyable, which keeps the this pointer captured by the callbacks valid.
    std::atomic<int> calls{0};
    desktop::ImageEngine engine;
    CountingEngine() {
        engine.still = [this](const stdfs::path&, const app::models::ImageConfig&, const Json&, bool, const std::string&) {
            ++calls;
            return Json::object();
        };
        engine.portrait = [this](const app::models::ImageConfig&, const std::string&, const stdfs::path& target) {
            ++calls;
            return target.string();
        };
        engine.krea_base = [this](const app::models::ImageConfig&, const std::string&, const stdfs::path& target) {
            ++calls;
            return target;
        };
        engine.krea_views = [this](const app::models::ImageConfig&, const std::string&, const stdfs::path& target,
                                   const std::string&) {
            ++calls;
            return target.string();
        };
        // Registers the address of a member, so this object has to outlive all image work started
        // during the test.
        desktop::set_image_engine(&engine);
    }
    // Withdraws the pointer before the member goes away; otherwise later tests would call into a
    // destroyed engine.
    ~CountingEngine() { desktop::set_image_engine(nullptr); }
};

// Two characters and one location, enough for a portrait card and a still card. One test writes it
// to disk cut in half, another writes it whole and takes its first character as the item to
// regenerate.
Json library() {
    return {{"characters", {{{"id", "C1"}, {"name", "林舟"}, {"prompt", "短发，灰色风衣"}},
                            {{"id", "C2"}, {"name", "沈雁"}, {"prompt", "长发，红色围巾"}}}},
            {"locations", {{{"id", "L1"}, {"name", "码头"}, {"prompt", "雾中码头"}}}}};
}

TEST_F(DamagedProject, ACutLibraryIsToldOnTheStep5PageWhichShowsTheIndexesAndPaysForNothing) {
    CountingEngine engine;
    const auto folder = project("cut_library", "completed");
    const std::string whole = app::json::dump_pretty(library());
    const std::string cut = whole.substr(0, whole.size() / 2);
    desktop_fixtures::write(folder / "04_assets.json", cut);
    // The pictures and their index records are made independently of the library, so the page
    // still has something to show once the library cannot be read.
    for (const char* id : {"C1", "C2"}) {
        const stdfs::path png = ci::image_folder(folder) / (std::string(id) + ".png");
        write_png(png);
        ci::replace_character_record(folder, id, [&](const Json&) {
            return Json{{"id", id}, {"name", std::string(id) == "C1" ? "林舟" : "沈雁"}, {"status", "completed"},
                        {"path", png.string()}};
        });
    }
    // The location is recorded as pending and has no picture, so its card has to come from the
    // index record alone.
    ai::save_records(folder, Json::array({{{"kind", "locations"}, {"id", "L1"}, {"name", "码头"}, {"prompt", "雾中码头"},
                                          {"status", "pending"}}}));
    // Taken before the window opens, so a rewrite of either index while the page is being built is
    // caught as well as one caused by a click.
    const std::string portraits = bytes(ci::index_path(folder));
    const std::string stills = bytes(ai::index_path(folder));

    auto w = window(folder);
    w->show_step(5);
    QLabel* warning = nullptr;
    // The label is found by how its text begins, and the pointer stays null if the page shows no
    // such warning.
    for (auto* label : w->review_center->findChildren<QLabel*>())
        if (label->text().startsWith("素材库无法读取：")) warning = label;
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text().toStdString(),
              "素材库无法读取：04_assets.json 不是有效的 JSON（第 " + std::to_string(cut.size()) +
                  " 字节处中断）。\n下面只显示图片索引里已有的图片；修好这个文件之前，「全部生成」和「重生」不会调用出图模型。");
    // The cards the indexes know: both portraits, then the still.
    ASSERT_EQ(w->_character_image_widgets.size(), 2u);
    // With the library unreadable, the name can only come from the portrait index.
    EXPECT_EQ(w->_character_image_widgets["C2"].photo->_caption, "沈雁");
    EXPECT_FALSE(w->_character_image_widgets["C1"].photo->_image_path.isEmpty());
    // The still cards may appear after the page itself, so the test runs the event loop for up to
    // three seconds instead of looking once.
    QTRY_VERIFY_WITH_TIMEOUT(w->_asset_image_widgets.contains("locations:L1"), 3000);

    // Each paid action refuses with the reason.
    const QString refusal = QString::fromStdString("素材库无法读取：04_assets.json 不是有效的 JSON（第 " +
                                                   std::to_string(cut.size()) + " 字节处中断）。\n修好这个文件后才能生成或重生图片。");
    // Both batch buttons and both single buttons are covered, since each may reach the engine by
    // its own path. The titles tell generating from regenerating.
    const std::pair<QPushButton*, const char*> clicks[] = {
        {w->_character_batch_button.data(), "无法生成"},
        {w->_asset_image_batch_buttons["locations"].data(), "无法生成"},
        {w->_image_buttons["C1"].data(), "无法重生"},
        {w->_asset_image_widgets["locations:L1"].button.data(), "无法重生"},
    };
    for (const auto& [button, title] : clicks) {
        // Looking up a missing card yields a null pointer, and clicking that would crash the test
        // rather than fail it.
        ASSERT_NE(button, nullptr);
        seams.dialogs.shown.clear();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(seams.dialogs.shown.size(), 1u) << title;
        EXPECT_EQ(seams.dialogs.shown[0].title, title);
        EXPECT_EQ(seams.dialogs.shown[0].message, refusal);
    }
    // Image work may run in the background, so it gets time to reach the counting engine before
    // zero calls is taken as proof.
    QTest::qWait(100);
    EXPECT_EQ(engine.calls.load(), 0);
    EXPECT_EQ(bytes(folder / "04_assets.json"), cut);
    EXPECT_EQ(bytes(ci::index_path(folder)), portraits);
    EXPECT_EQ(bytes(ai::index_path(folder)), stills);
}

// ---- the step-6 editor over a cut board -------------------------------------------------------

TEST_F(DamagedProject, ACutBoardIsShownReadOnlyWithItsErrorAndNeverChanged) {
    const auto folder = project("cut_board", "completed");
    const Json board = {{"episode", 1}, {"title", "雾港来信"},
                        {"clips", {{{"clip_id", "E001_C01"}, {"duration_seconds", 8}, {"video_prompt", "雾中码头，冷色调"}}}}};
    const std::string whole = app::json::dump_pretty(board);
    // Dropping the last 20 bytes already breaks the JSON; cutting back to the lead byte of the
    // nearest Chinese character also leaves invalid UTF-8 at the end, which the viewer has to cope
    // with.
    const std::string cut = cut_inside_character(whole.substr(0, whole.size() - 20));
    desktop_fixtures::write(folder / "05_storyboards" / "episode_001.json", cut);
    // A sound neighbour, so the test can move away from the damaged board and back.
    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_002.json", board);
    auto w = window(folder);
    w->show_step(6);
    auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->selector()->currentIndex(), 0);
    QTextEdit* viewer = page->viewer();
    EXPECT_TRUE(viewer->isReadOnly());
    const QString shown = viewer->toPlainText();
    EXPECT_TRUE(shown.startsWith(desktop::review_files::BOARD_UNREADABLE)) << shown.toStdString();
    EXPECT_TRUE(shown.contains("episode_001.json")) << shown.toStdString();
    // Real key events are sent, because the read-only flag alone would not show that typing,
    // including Return at the very end, leaves the text as it was.
    viewer->setFocus();
    QTest::keyClick(viewer, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(viewer, "typed");
    QTest::keyClick(viewer, Qt::Key_Return);
    EXPECT_EQ(viewer->toPlainText(), shown);
    page->selector()->setCurrentIndex(1);
    EXPECT_EQ(page->selector()->currentIndex(), 1);
    EXPECT_FALSE(viewer->isReadOnly());  // a sound board stays editable
    // Going to the other board and back covers saving on a change of selection: the error text in
    // the viewer must never be written over the board.
    page->selector()->setCurrentIndex(0);
    // Long enough for a delayed save to fire, if one had been scheduled, before the file is
    // compared.
    QTest::qWait(900);
    EXPECT_EQ(bytes(folder / "05_storyboards" / "episode_001.json"), cut);
    EXPECT_TRUE(notices().isEmpty());
}

// ---- a single regeneration that fails ---------------------------------------------------------

TEST_F(DamagedProject, AFailedSingleRegenerationShowsItsCauseOnTheCardAndTheStatusLine) {
    test_support::FakeImageService service;
    const auto folder = project("regen_cause", "completed");
    // The library is whole here, so the regeneration is not refused and gets as far as writing the
    // picture.
    desktop_fixtures::write_json(folder / "04_assets.json", library());
    auto w = window(folder);
    w->viewing_step = std::nullopt;
    w->show_step(5);
    ASSERT_TRUE(w->_image_buttons.contains("C1"));
    // A folder where the portrait goes: the write cannot put the picture there.
    const stdfs::path target = ci::portrait_target(folder, "C1", ai::image_suffix("ark"));
    // Writing a file inside the target path turns that path into a folder, and keep.txt keeps it
    // non-empty, so a simple remove cannot clear the way either.
    desktop_fixtures::write(target / "keep.txt", "x");
    app::models::ImageConfig cfg;
    cfg.provider = "ark";
    cfg.base_url = service.base_url();
    cfg.api_key = "sk-img-1";
    int runs = 0;
    // Connected before the job is queued, so the end of the run cannot be missed.
    QObject::connect(w.get(), &MainWindow::regenQueueFinished, w.get(), [&](int, int) { ++runs; });
    // The key joins kind and id, the same form as the "locations:L1" used to look up still cards.
    // The whole library entry travels with the job as its item.
    ASSERT_TRUE(w->_enqueue_regen({{"key", "characters:C1"},
                                   {"kind", "characters"},
                                   {"id", "C1"},
                                   {"folder", folder.string()},
                                   {"image_cfg", cfg.to_json()},
                                   {"item", library()["characters"][0]},
                                   {"prompt_addition", ""}}));
    // Waits for the queue to report its end, failures included, while the event loop keeps
    // running; the counts and texts below are settled only after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, 15000));
    // The complete line is read from the tooltip; the visible label is checked only for its
    // beginning.
    const QString line = w->column.run_status_label->toolTip();
    EXPECT_TRUE(line.startsWith("已生成 0 张，失败 1 张：林舟：")) << line.toStdString();
    EXPECT_TRUE(line.contains("是文件夹")) << line.toStdString();
    EXPECT_TRUE(w->column.run_status_label->text().startsWith("已生成 0 张，失败 1 张：林舟："));
    EXPECT_EQ(w->column.run_status_label->objectName(), "bad");
    // The card, rebuilt or not, keeps the cause on its button.
    ASSERT_TRUE(w->_image_buttons["C1"]);
    EXPECT_TRUE(w->_image_buttons["C1"]->toolTip().contains("是文件夹")) << w->_image_buttons["C1"]->toolTip().toStdString();
    EXPECT_EQ(w->_image_buttons["C1"]->text(), "重试");
    EXPECT_TRUE(notices().isEmpty());  // no dialog for a queue run
}

}  // namespace
