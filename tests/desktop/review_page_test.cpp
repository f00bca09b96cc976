// Review pages with real widgets: the header, the file viewer, the storyboard
// editor's autosave against the real storyboard text services, navigation and
// the step-5 cache, the in-place refresh, and the overview.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <functional>
#include <sys/stat.h>
#include <tuple>

#include "app/base/fs.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/main_window.h"
#include "desktop/overview_rules.h"
#include "desktop/pages/review_page.h"
#include "desktop/widgets/card_rows.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/full_disk.h"

using app::Json;
using namespace desktop;
namespace stdfs = std::filesystem;

namespace {

// Goes through the path's bytes as UTF-8, which keeps the Chinese folder names of these tests
// intact.
QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }

// Builds the smallest board the tests edit: one clip with one line of dialogue. The id is put
// together with a fixed "E00", so episodes stay below ten. Only the episode and the line vary,
// which means two lines of equal byte length give files of equal size; the navigation test relies
// on that.
Json board_of(int episode, const std::string& line) {
    return {{"episode", episode},
            {"title", "雾港来信"},
            {"clips", Json::array({{{"clip_id", "E00" + std::to_string(episode) + "_C01"},
                                    {"duration_seconds", 8},
                                    {"video_prompt", "雾中码头，冷色调，慢推镜头"},
                                    {"dialogue", Json::array({{{"speaker", "林舟"},
                                                               {"line", line},
                                                               {"start_second", 0},
                                                               {"end_second", 2}}})}}})}};
}

Json read_json(const stdfs::path& p) { return app::json::parse(app::fs::read_utf8(p)); }

// Selects [from, to) of the editor's text and deletes it with `key`.
void delete_between(QTextEdit* viewer, int from, int to, Qt::Key key) {
    // The anchor goes to the start and the caret to the end, so the caret stands at `to` when the
    // key arrives. Deletion goes through a real key event instead of a cursor call, which sends it
    // down the same path as a user's keystroke, undo history included.
    QTextCursor selection(viewer->document());
    selection.setPosition(from);
    selection.setPosition(to, QTextCursor::KeepAnchor);
    viewer->setTextCursor(selection);
    QTest::keyClick(viewer, key);
}

// Runs the event loop until `done` holds; false when it does not within `ms`.
// (Qt Test's QTRY_ macros only return from a failing gtest test, so they cannot fail one.)
bool settles(const std::function<bool()>& done, int ms = 5000) {
    // The condition is tried before the first wait and once more after the last, so one that
    // already holds costs no time, and one that turns true during the final 50 ms still counts. It
    // may run a hundred times at the default limit, so it has to be repeatable; several callers
    // read and parse a file in it.
    for (int waited = 0; waited < ms && !done(); waited += 50) QTest::qWait(50);
    return done();
}

::QPushButton* close_button(MainWindow& w) {
    // The title bar's buttons are told apart by accessible name, as a screen reader would. The
    // result is null when none matches.
    for (auto* b : w.title_bar->findChildren<::QPushButton*>())
        if (b->accessibleName() == "关闭") return b;
    return nullptr;
}

// Expects at least one clip with one line of dialogue. It reads the file anew on each call, so it
// tells what has been written and not what an editor shows.
std::string first_line(const stdfs::path& board) {
    return read_json(board)["clips"][0]["dialogue"][0]["line"].get<std::string>();
}

using desktop_fixtures::ledger_board;

// Common ground for the page tests: a storyboard project with two boards and an index that agrees
// with them, plus recorded dialogs and file openings in place of real ones. The helpers return the
// page as it is now; a page pointer taken before a refresh may belong to a page that has since
// been replaced, so tests fetch it again through page_of.
class Review : public ::testing::Test {
protected:
    void SetUp() override {
        // Earlier projects go first, then the folder is made and its boards are written over. The
        // index repeats both boards, so a test can check that saving one episode changes that
        // entry and leaves the other alone.
        desktop_fixtures::fresh_projects();
        folder = desktop_fixtures::storyboard_project("雾港来信_review");
        desktop_fixtures::write_json(folder / "05_storyboards" / "episode_001.json", board_of(1, "信到了。"));
        desktop_fixtures::write_json(folder / "05_storyboards" / "episode_002.json", board_of(2, "走吧。"));
        desktop_fixtures::write_json(folder / "05_storyboards_index.json",
                                     Json::array({board_of(1, "信到了。"), board_of(2, "走吧。")}));
    }
    // Gives null when the review centre holds something other than a ReviewPage, so tests that are
    // unsure of the page check the result before using it.
    ReviewPage* page_of(MainWindow& w) { return qobject_cast<ReviewPage*>(w.review_center); }
    // The window shown on step 6, the keyboard in the board's text: the page.
    ReviewPage* typing_on_step6(MainWindow& w) {
        // The window has to be the active one before focus is set: key events and the focus checks
        // of the tests depend on it.
        desktop_fixtures::show_active(&w);
        w.show_step(6);
        page_of(w)->viewer()->setFocus(Qt::MouseFocusReason);
        return page_of(w);
    }
    // The step-6 page built again, as a new board of the run has it: the new page, its text focused.
    ReviewPage* rebuilt(MainWindow& w) {
        // The rebuild is triggered by a third board, because a refresh compares file names and
        // sizes. Where episode_003.json already lies there with the same content the page would
        // stay, so tests that call this in a loop remove the file first. Focus is checked only
        // after a turn of the event loop.
        ReviewPage* before = page_of(w);
        desktop_fixtures::write_json(folder / "05_storyboards" / "episode_003.json", board_of(3, "新的一集"));
        w._refresh_step_review_if_viewing(6);
        EXPECT_NE(page_of(w), before);
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), page_of(w)->viewer());
        return page_of(w);
    }
    // The project folder of the running test; paths to boards and index are built from it.
    stdfs::path folder;
    // Records the notices, the questions and the files handed to the outside opener. Tests preset
    // answers here and read back what the user would have been told.
    seam_fakes::SeamScope seams;
};

}  // namespace

TEST_F(Review, HeaderTitlesAndEyebrows) {
    MainWindow w(false, q(folder));
    // Step 3 has no title of its own and falls back to its number, which shows what an unnamed
    // step looks like in the header.
    const std::pair<int, QString> titles[] = {{1, "小说与统一改名"}, {2, "剧情发展"}, {3, "第 3 步"}, {4, "逐集剧本"},
                                              {5, "角色与场景资产"}, {6, "导演分镜与分镜脚本"}, {7, "视频任务与逐集成片"}};
    for (const auto& [step, title] : titles) EXPECT_EQ(review_texts::step_title(step), title);
    // The list mixes a plain number with records to show that entries of another type are passed
    // over. The failed record colours the header on step 7 only; the same list on step 6 reads as
    // finished, and a bare string "failed" is not taken for a failed task.
    const Json failed = Json::array({1, {{"status", "completed"}}, {{"status", "failed"}}});
    EXPECT_EQ(review_texts::eyebrow(7, failed), std::make_pair(QString("第 7 步  /  生成失败"), true));
    EXPECT_EQ(review_texts::eyebrow(6, failed), std::make_pair(QString("第 6 步  /  已完成结果"), false));
    EXPECT_EQ(review_texts::eyebrow(7, Json()), std::make_pair(QString("第 7 步  /  已完成结果"), false));
    EXPECT_EQ(review_texts::eyebrow(7, Json::array({"failed"})).second, false);

    // _review_center builds a page without putting it into the window, so the test owns it and has
    // to delete it. The false leaves out the back button. Step 3 has no files to list, which gives
    // an empty selector and the "not generated" message in a read-only viewer.
    std::unique_ptr<QWidget> without_back(w._review_center(3, false));
    EXPECT_TRUE(without_back->findChildren<::QPushButton*>().isEmpty());
    auto* page = qobject_cast<ReviewPage*>(without_back.get());
    EXPECT_EQ(page->selector()->count(), 0);
    EXPECT_EQ(page->viewer()->toPlainText(), "文件尚未生成");
    EXPECT_TRUE(page->viewer()->isReadOnly());

    // Called without the second argument the page carries the back button. The first file offered
    // is the imported text, as this project has no original novel until a test writes one.
    std::unique_ptr<QWidget> with_back(w._review_center(1));
    ::QPushButton* back = nullptr;
    for (auto* b : with_back->findChildren<::QPushButton*>())
        if (b->text() == "返回进度") back = b;
    ASSERT_NE(back, nullptr);
    QLabel* eyebrow = nullptr;
    for (auto* l : with_back->findChildren<QLabel*>())
        if (l->text() == "第 1 步  /  已完成结果") eyebrow = l;
    ASSERT_NE(eyebrow, nullptr);
    EXPECT_EQ(eyebrow->objectName(), "good");
    EXPECT_EQ(qobject_cast<ReviewPage*>(with_back.get())->selector()->itemText(0), "导入文本");
}

TEST_F(Review, LongTextFillsInPartsToWhatOneLoadShows) {
    // A first line longer than a part whose CR LF straddles the part's end,
    // then CR LF lines over several parts.
    std::string novel = std::string(ReviewPage::FILL_PART - 1, 'x') + "\r\n";
    for (int line = 1; novel.size() < 5 * ReviewPage::FILL_PART; ++line)
        novel += "第" + std::to_string(line) + "行：雾港的清晨，邮差林舟推开锈蚀的铁门。\r\n";
    desktop_fixtures::write(folder / "original_source.txt", novel);
    // The reference: the same text loaded in one go, with Qt's own treatment of the line ends. The
    // page filled in parts has to end up identical to it.
    QTextEdit whole;
    whole.setPlainText(QString::fromStdString(novel));

    MainWindow w(false, q(folder));
    std::unique_ptr<QWidget> widget(w._review_center(1));
    auto* page = qobject_cast<ReviewPage*>(widget.get());
    ASSERT_EQ(page->selector()->currentText(), "原始小说");
    // Straight after it is built the page is still filling, and what it shows is a true beginning
    // of the whole text. That prefix check is what makes the early look at a long novel
    // trustworthy as well as quick.
    EXPECT_TRUE(page->filling());
    EXPECT_TRUE(whole.toPlainText().startsWith(page->viewer()->toPlainText()));
    EXPECT_LT(page->viewer()->toPlainText().size(), whole.toPlainText().size());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->filling(); }, 60000));
    EXPECT_EQ(page->viewer()->toPlainText(), whole.toPlainText());
    EXPECT_EQ(page->viewer()->document()->blockCount(), whole.document()->blockCount());
    // Filling inserts text into the document many times. None of that may count as an edit: the
    // document stays unmodified, and there is nothing for Ctrl+Z to take away piece by piece.
    EXPECT_TRUE(page->viewer()->isReadOnly());
    EXPECT_FALSE(page->viewer()->document()->isModified());
    EXPECT_FALSE(page->viewer()->document()->isUndoAvailable());

    // Another file chosen before the fill ends shows that file alone.
    std::unique_ptr<QWidget> again(w._review_center(1));
    auto* switched = qobject_cast<ReviewPage*>(again.get());
    ASSERT_TRUE(switched->filling());
    // Choosing another file has to end the running fill at once. The short wait gives a leftover
    // part of the novel the chance to arrive; if it did, it would be appended to the imported text
    // and break the comparison.
    switched->selector()->setCurrentIndex(1);
    EXPECT_FALSE(switched->filling());
    QTest::qWait(20);
    EXPECT_EQ(switched->viewer()->toPlainText().toStdString(), app::fs::read_utf8(folder / "source.txt"));
    // Back to the novel: filled afresh.
    switched->selector()->setCurrentIndex(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !switched->filling(); }, 60000));
    EXPECT_EQ(switched->viewer()->toPlainText(), whole.toPlainText());
}

// Follows one edit from the keyboard side to disk. Changing the text starts the timer; when the
// timer ends, the text is read back into the board, the board file is written, and the matching
// index entry is replaced by the same record. The page tells the user with a small toast and no
// dialog.
TEST_F(Review, EditedBoardIsSavedAfterTheQuietPeriodIntoBoardIndexAndRender) {
    MainWindow w(false, q(folder));
    w.show_step(6);
    ReviewPage* page = page_of(w);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->selector()->count(), 2);
    QTextEdit* viewer = page->viewer();
    EXPECT_FALSE(viewer->isReadOnly());
    EXPECT_FALSE(page->save_timer()->isActive());  // showing a board is no edit
    const QString shown = viewer->toPlainText();
    ASSERT_TRUE(shown.contains("信到了。"));

    // Setting the text from the test counts as an edit, just as typing does, and starts the quiet
    // period of 700 ms. Other tests wait 900 ms where they want to show that nothing was written,
    // which is long enough for a save to have happened.
    viewer->setPlainText(QString(shown).replace("信到了。", "信终于到了。"));
    EXPECT_TRUE(page->save_timer()->isActive());
    EXPECT_EQ(page->save_timer()->interval(), 700);
    const auto board_path = folder / "05_storyboards" / "episode_001.json";
    EXPECT_EQ(read_json(board_path), board_of(1, "信到了。"));  // nothing before the quiet period ends
    ASSERT_TRUE(settles([&] { return read_json(board_path) != board_of(1, "信到了。"); }, 3000));

    const Json saved = read_json(board_path);
    EXPECT_EQ(saved["clips"][0]["dialogue"][0]["line"], "信终于到了。");
    // The save changes the edited line and marks the board as edited by the user, while the prompt
    // keeps its value. In the index the saved episode's entry equals the file exactly, and the
    // other episode's entry is left as it was.
    EXPECT_EQ(saved["clips"][0]["video_prompt"], "雾中码头，冷色调，慢推镜头");
    EXPECT_EQ(saved["user_edited"], true);
    const Json index = read_json(folder / "05_storyboards_index.json");
    EXPECT_EQ(index[0], saved);
    EXPECT_EQ(index[1], board_of(2, "走吧。"));
    EXPECT_TRUE(QString::fromStdString(app::storyboard_text::render(saved, page->board_assets())).contains("信终于到了。"));
    EXPECT_NE(page->findChild<QLabel*>("saveToast"), nullptr);
    EXPECT_TRUE(seams.dialogs.shown.empty());
    // The write changed the board's size; the refresh keeps the page under the cursor.
    w._refresh_step_review_if_viewing(6);
    EXPECT_EQ(page_of(w), page);
}

TEST_F(Review, LookingAndUndoingWriteNothingAndSwitchingWritesAtOnce) {
    MainWindow w(false, q(folder));
    w.show_step(6);
    ReviewPage* page = page_of(w);
    const auto first = folder / "05_storyboards" / "episode_001.json";
    const auto second = folder / "05_storyboards" / "episode_002.json";
    // The modification time in nanoseconds is the proof that no write happened. Comparing the
    // content would not do, since rewriting the same text would go unnoticed.
    const auto first_time = app::fs::mtime_ns(first);
    QTextEdit* viewer = page->viewer();
    const QString shown = viewer->toPlainText();
    // A letter typed and taken back does touch the document, so the timer may well run. Once the
    // quiet period is over the text equals what was saved, and neither a write nor a toast may
    // follow.
    QTest::keyClick(viewer, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(viewer, "x");
    QTest::keyClick(viewer, Qt::Key_Backspace);
    QTest::qWait(900);
    EXPECT_EQ(app::fs::mtime_ns(first), first_time);
    EXPECT_EQ(page->findChild<QLabel*>("saveToast"), nullptr);

    page->selector()->setCurrentIndex(1);  // looked at only: nothing written
    EXPECT_EQ(app::fs::mtime_ns(first), first_time);
    EXPECT_TRUE(viewer->toPlainText().contains("走吧。"));
    // Leaving a board writes its pending edit in the same call that switches files, because the
    // one viewer is about to be filled with another text. The file is therefore read directly
    // after the switch, with no wait.
    viewer->setPlainText(viewer->toPlainText().replace("走吧。", "快走吧。"));
    page->selector()->setCurrentIndex(0);  // the edit is written before the switch, without a toast
    EXPECT_EQ(read_json(second)["clips"][0]["dialogue"][0]["line"], "快走吧。");
    EXPECT_EQ(page->findChild<QLabel*>("saveToast"), nullptr);
    EXPECT_EQ(viewer->toPlainText(), shown);
    QTest::qWait(900);
    EXPECT_EQ(app::fs::mtime_ns(first), first_time);
}

TEST_F(Review, FailedSaveTellsOnceAndKeepsTheTypedText) {
    MainWindow w(false, q(folder));
    w.show_step(6);
    ReviewPage* page = page_of(w);
    QTextEdit* viewer = page->viewer();
    // A folder where the board was: the write cannot replace it.
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    // The board file is replaced by a folder of the same name with something in it, so putting a
    // file in its place fails for any user. This makes the save fail without relying on
    // permissions, which root would pass over.
    stdfs::remove(board);
    desktop_fixtures::write(board / "keep.txt", "x");
    const QString typed = viewer->toPlainText().replace("信到了。", "信没到。");
    viewer->setPlainText(typed);
    ASSERT_TRUE(settles([&] { return seams.dialogs.messages("notice").size() == 1; }, 3000));
    EXPECT_EQ(seams.dialogs.shown[0].title, "分镜未保存");
    EXPECT_TRUE(seams.dialogs.shown[0].message.startsWith("分镜修改未能保存："));
    EXPECT_EQ(page->findChild<QLabel*>("saveToast"), nullptr);
    // A further change starts another save, which fails as well. The notice is not repeated, or a
    // user who goes on typing would be interrupted at each pause; the text stays in the editor
    // untouched.
    viewer->setPlainText(typed + "\n");
    QTest::qWait(900);
    EXPECT_EQ(seams.dialogs.messages("notice").size(), 1);  // told once
    EXPECT_EQ(viewer->toPlainText(), typed + "\n");
    // Leaving the board would drop the text: the selector stays and says why.
    page->selector()->setCurrentIndex(1);
    EXPECT_EQ(page->selector()->currentIndex(), 0);
    EXPECT_EQ(viewer->toPlainText(), typed + "\n");
    EXPECT_EQ(seams.dialogs.messages("notice").size(), 2);
    // Once the folder is writable again the next change is saved.
    stdfs::remove_all(board);
    viewer->setPlainText(typed);
    ASSERT_TRUE(settles([&] { return stdfs::is_regular_file(board); }, 3000));
    EXPECT_EQ(read_json(board)["clips"][0]["dialogue"][0]["line"], "信没到。");
}

TEST_F(Review, NavigationReplacesPagesAndTheViewedPageFollowsNewFiles) {
    MainWindow w(false, q(folder));
    w.show_step(4);
    // Guarded pointers turn null when the page is destroyed, which lets the test tell a page
    // merely taken off the stack from one really deleted.
    QPointer<QWidget> step4 = w.review_center;
    EXPECT_EQ(w.viewing_step, 4);
    EXPECT_EQ(w.center_stack->currentWidget(), step4.data());
    w.show_step(6);
    QPointer<QWidget> step6 = w.review_center;
    EXPECT_EQ(w.center_stack->count(), 2);  // the live page and one review page
    // The page left is let go on a later turn, not in the pass of the new page's first paint.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(step4.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return step4.isNull(); }, 2000));
    // The remembered signature is the step number and, for each board, name and size. A refresh
    // compares this with the files as they are now, and rebuilds the page only when the two
    // differ.
    EXPECT_EQ(w._review_signatures[6], Json::array({6, Json::array({
        Json::array({"episode_001.json", stdfs::file_size(folder / "05_storyboards" / "episode_001.json")}),
        Json::array({"episode_002.json", stdfs::file_size(folder / "05_storyboards" / "episode_002.json")})})}));

    // With its result file gone, step 7 has nothing to show. The request is ignored as a whole:
    // the page, the viewed step and the stack stay as they were.
    stdfs::remove(folder / "07_final_episodes.json");
    w.show_step(7);  // step 7 has no output here: nothing changes
    EXPECT_EQ(w.review_center, step6.data());
    EXPECT_EQ(w.viewing_step, 6);

    // Same size rewritten: no rebuild; a new board: rebuilt on the next tick.
    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_002.json", board_of(2, "等等。"));
    w._refresh_step_review_if_viewing(6);
    EXPECT_EQ(w.review_center, step6.data());
    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_003.json", board_of(3, "新的一集"));
    w._refresh_step_review_if_viewing(Json());
    w._refresh_step_review_if_viewing(4);
    EXPECT_EQ(w.review_center, step6.data());
    // Image work from the asset pages holds every refresh until it ends.
    w._image_pending = "c1";
    w._refresh_step_review_if_viewing(6);
    EXPECT_EQ(w.review_center, step6.data());
    w._image_pending.reset();
    w._asset_image_pending = "props:P1";
    w._refresh_step_review_if_viewing(6);
    EXPECT_EQ(w.review_center, step6.data());
    w._asset_image_pending.reset();
    w._refresh_step_review_if_viewing(6);
    EXPECT_NE(w.review_center, step6.data());
    EXPECT_EQ(page_of(w)->selector()->count(), 3);

    // Going back to the live page clears the viewed step but leaves the last review page in the
    // stack. With no step viewed, a refresh has nothing to follow, so the new fourth board does
    // not rebuild the hidden page.
    w.show_live_progress();
    EXPECT_FALSE(w.viewing_step.has_value());
    EXPECT_EQ(w.center_stack->currentWidget(), w.live_center);
    QWidget* hidden = w.review_center;
    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_004.json", board_of(4, "再来"));
    w._refresh_step_review_if_viewing(6);
    EXPECT_EQ(w.review_center, hidden);
    EXPECT_GE(w.center_stack->indexOf(hidden), 0);
}

// A switch shows the page switched to and no other page of the stack on the
// way (taking out the page on show would show a neighbour first).
TEST_F(Review, SwitchingShowsNoOtherPageOnTheWay) {
    MainWindow w(false, q(folder));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    desktop_fixtures::EventCount shown(QEvent::Show);
    // The order of the switches matters: it takes in steps that build a page, a second visit to
    // step 5, and the overview and live pages, so each kind of change in the stack is passed
    // through at least once.
    const std::pair<const char*, std::function<void()>> switches[] = {
        {"step 4", [&] { w.show_step(4); }},         {"step 5", [&] { w.show_step(5); }},
        {"step 6", [&] { w.show_step(6); }},         {"step 5 kept", [&] { w.show_step(5); }},
        {"overview", [&] { w.show_overview(); }},    {"step 1", [&] { w.show_step(1); }},
        {"live", [&] { w.show_live_progress(); }}, {"step 2", [&] { w.show_step(2); }}};
    for (const auto& [name, show] : switches) {
        // The filter is put on again before each switch, because pages come and go; installing it
        // twice on one widget does not count events twice. A page created during the switch has no
        // filter yet and adds nothing, so any counted event must belong to the widget now current,
        // and one shown in passing makes the totals differ.
        for (int i = 0; i < w.center_stack->count(); ++i) w.center_stack->widget(i)->installEventFilter(&shown);
        shown.counts.clear();
        show();
        EXPECT_EQ(shown.total(), shown.counts[w.center_stack->currentWidget()]) << name;
        QTest::qWait(0);
    }
    EXPECT_EQ(w.viewing_step, 2);
    w.close();
}

TEST_F(Review, StepSignatures) {
    MainWindow w(false, q(folder));
    // Null means that there is nothing to compare. Steps 1 and 3 give no signature for this
    // project.
    EXPECT_TRUE(w._review_signature(1).is_null());
    EXPECT_TRUE(w._review_signature(3).is_null());
    // Only names of the form 第…集 enter the signature of step 4; the note beside it is as long but
    // is left out. The 3 is the file size in bytes.
    desktop_fixtures::write(folder / "03_scripts_txt" / "第001集.txt", "abc");
    desktop_fixtures::write(folder / "03_scripts_txt" / "说明.txt", "abc");
    EXPECT_EQ(w._review_signature(4), Json::array({4, Json::array({Json::array({"第001集.txt", 3})})}));
    const Json two = w._review_signature(2);
    ASSERT_EQ(two[1].size(), 1u);
    EXPECT_EQ(two[1][0][0], "01_story_bible.json");

    // The task list and the manifest both hold entries of the wrong type, a string and a number,
    // and these are skipped. Of the tasks only the failed one enters, with its clip and its error.
    // An episode record without a number counts as episode 0 with its empty state.
    w.state["tasks"] = Json::array({{{"episode", 1}, {"clip_id", "E001_C02"}, {"status", "failed"}, {"error", "超时"}},
                                    {{"clip_id", "E001_C03"}, {"status", "completed"}}, "x"});
    desktop_fixtures::write_json(folder / "07_final_episodes.json",
                                 {{"episodes", Json::array({{{"episode", 1}, {"status", "completed"}}, 3, {{"status", ""}}})}});
    // Its old versions as judged on the pool: until then, those not judged yet stand last.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w._review_signature(7).size() == 5; }, 20000));
    EXPECT_EQ(w._review_signature(7),
              Json::array({7, Json::array({Json::array({1, "completed"}), Json::array({0, ""})}),
                           Json::array({Json::array({"E001_C02", "超时"})}), Json::array(), Json::array({1})}));
    // A manifest caught half written cannot be parsed, and one whose episode is not a number
    // cannot be placed. Both give null instead of a wrong signature.
    desktop_fixtures::write(folder / "07_final_episodes.json", "[{\"episode\": 1, ");
    EXPECT_TRUE(w._review_signature(7).is_null());
    desktop_fixtures::write_json(folder / "07_final_episodes.json", Json::array({{{"episode", "第一集"}}}));
    EXPECT_TRUE(w._review_signature(7).is_null());
}

TEST_F(Review, OverviewWithoutProjectShowsTheImportButtonOnly) {
    // SetUp has already made a project, so the projects are cleared once more before the window is
    // built without a folder.
    desktop_fixtures::fresh_projects();
    MainWindow w(true);
    w.show_overview();
    auto* page = qobject_cast<QScrollArea*>(w.overview_center);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(w.center_stack->currentWidget(), page);
    EXPECT_TRUE(w.title_bar->overview_button->isChecked());
    QStringList texts;
    for (auto* l : page->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains("项目总览"));
    EXPECT_TRUE(texts.contains("尚未导入小说"));
    EXPECT_TRUE(texts.contains("—"));
    EXPECT_TRUE(page->findChildren<QTableWidget*>().isEmpty());
    EXPECT_TRUE(w.overview_donut.isNull());
    // Exactly two buttons may be on the page: choosing a novel and closing the overview. Anything
    // that needs a project, such as the task table or the progress ring, must be missing, not
    // merely empty.
    QStringList faces;
    for (auto* b : page->findChildren<::QPushButton*>()) faces << b->text();
    EXPECT_EQ(faces.size(), 2);
    EXPECT_TRUE(faces.contains("选择小说"));
    auto* close = page->findChild<::QPushButton*>("overviewClose");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), "收起项目总览，返回当前运行步骤");
    // Closing leads back to the live page and also releases the title bar's button, which would
    // otherwise go on claiming that the overview is open.
    close->click();
    EXPECT_EQ(w.center_stack->currentWidget(), w.live_center);
    EXPECT_FALSE(w.title_bar->overview_button->isChecked());
}

TEST_F(Review, OverviewGridTableAndPlayButtons) {
    // The episode file is plain text and not a video, yet its button is enabled further down:
    // playing depends on the file being there, not on its content. The other episodes have no
    // file, which gives the count 1 / 24.
    desktop_fixtures::joined_episode(folder, 2, "not really a video");
    const auto clip = folder / "06_video_clips" / "E001_C06.mp4";
    desktop_fixtures::write(clip, "clip");
    Json tasks = Json::array();
    // Adding 100 and dropping the first digit pads the number: 6 becomes 106 and then "06". Among
    // 25 tasks number 6 is finished and has a file, number 7 is waiting and has a task id, and the
    // rest have failed. These three kinds give the three sorts of table row checked below.
    for (int i = 1; i <= 25; ++i)
        tasks.push_back({{"episode", 1}, {"clip_id", "E001_C" + std::to_string(100 + i).substr(1)},
                         {"status", i == 6 ? "completed" : i == 7 ? "waiting" : "failed"}, {"provider", "autodl_api"},
                         {"task_id", i == 7 ? "task-0007-remote" : ""}, {"remote_status", ""}, {"duration_seconds", 8},
                         {"path", i == 6 ? clip.string() : ""}});
    desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
    MainWindow w(false, q(folder));
    w.resize(1400, 900);
    w.show_overview();
    auto* page = qobject_cast<QScrollArea*>(w.overview_center);
    ASSERT_NE(page, nullptr);
    // The table joins on a turn after the page, above its closing stretch.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->findChild<QTableWidget*>() != nullptr; }, 2000));
    auto* table = page->findChild<QTableWidget*>();
    QLayout* page_column = page->widget()->layout();
    ASSERT_GE(page_column->count(), 2);
    EXPECT_NE(page_column->itemAt(page_column->count() - 1)->spacerItem(), nullptr);
    EXPECT_TRUE(page_column->itemAt(page_column->count() - 2)->widget()->isAncestorOf(table));
    // The table stops at 20 of the 25 tasks and does not follow their order: the finished clip
    // comes first, the waiting one second, the failed ones after. Sorting before cutting matters,
    // since otherwise a clip that can be played might fall off the end.
    EXPECT_EQ(table->rowCount(), 20);
    EXPECT_EQ(table->item(0, 0)->text(), "第 1 集 / E001_C06");
    EXPECT_EQ(table->height(), 300);
    auto* play = table->cellWidget(0, 4)->findChild<::QPushButton*>("clipPlay");
    ASSERT_NE(play, nullptr);
    play->click();
    // The path handed to the opener is the canonical one, with links and dots resolved, so the
    // expected value has to be resolved the same way.
    ASSERT_EQ(seams.opener.opened.size(), 1);
    EXPECT_EQ(seams.opener.opened[0].toStdString(), stdfs::canonical(clip).string());
    ASSERT_NE(table->cellWidget(1, 5), nullptr);
    EXPECT_NE(table->cellWidget(1, 5)->findChild<::QPushButton*>("clipRefresh"), nullptr);
    EXPECT_NE(table->cellWidget(1, 5)->findChild<::QPushButton*>("clipStop"), nullptr);
    // A failed clip without a file has no widget at all in the play and action columns, so code
    // that walks the table must expect null there.
    EXPECT_EQ(table->cellWidget(2, 4), nullptr);
    EXPECT_EQ(table->cellWidget(2, 5), nullptr);

    // Episode 2's video arrives from the worker; 24 episodes in 10 columns.
    ::QPushButton* second = nullptr;
    for (auto* b : page->findChildren<::QPushButton*>())
        if (b->text() == "02") second = b;
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(settles([&] { return second->isEnabled(); }, 5000));
    EXPECT_EQ(second->toolTip(), "成片");
    second->click();
    EXPECT_EQ(seams.opener.opened.size(), 2);
    ASSERT_TRUE(settles([&] { return w.overview_video_labels.value("可播放剧集")->text() == QString("1 / 24"); }, 5000));
    auto* grid_owner = second->parentWidget();
    auto* grid = grid_owner->findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    // Episode 11 has index 10, and at a width of 1400 the grid has ten columns, so it opens the
    // second row at column 0. The starting values of -1 make the check fail if the button is not
    // found.
    int row = -1, column = -1, span_r = 0, span_c = 0;
    for (auto* b : page->findChildren<::QPushButton*>())
        if (b->text() == "11") grid->getItemPosition(grid->indexOf(b), &row, &column, &span_r, &span_c);
    EXPECT_EQ(std::make_pair(row, column), std::make_pair(1, 0));

    // The stage can be refreshed without building the page again: the label takes the first
    // argument, while an empty second one does not blank the project's state line.
    w._refresh_overview_video_progress("第7步 · 视频生成", "");
    EXPECT_EQ(w.overview_video_labels.value("当前阶段")->text(), "第7步 · 视频生成");
    EXPECT_EQ(w.overview_video_labels.value("项目状态")->text(), "第3集分镜生成中");
}

// The overview shows the state in hand at once and the project's files once a
// worker has read them again.
TEST_F(Review, OverviewReadsTheProjectAgainOffTheGuiThread) {
    MainWindow w(false, q(folder));
    // The status file is rewritten after the window has read the project, so the window's own
    // state is now out of date. Right after opening, the overview has to show that older state:
    // reading the disk first would hold up the window.
    desktop_fixtures::write_json(folder / "status.json", {{"state", "running"}, {"stage", "第6步 · 导演分镜"},
                                                         {"progress", 70}, {"message", "第2集分镜生成中"}});
    w.show_overview();
    const QString shown_before = w.overview_video_labels.value("项目状态")->text();
    EXPECT_NE(shown_before, "第2集分镜生成中");
    // The worker's answer updates the labels in place and the window's state as well, so other
    // parts of the window agree with what the overview shows. The overview button stays checked
    // throughout.
    ASSERT_TRUE(settles([&] { return w.overview_video_labels.value("项目状态")->text() == QString("第2集分镜生成中"); }, 5000));
    EXPECT_EQ(w.overview_video_labels.value("当前阶段")->text(), "第6步 · 导演分镜");
    EXPECT_EQ(w.state["message"], "第2集分镜生成中");
    EXPECT_TRUE(w.title_bar->overview_button->isChecked());

}

TEST_F(Review, VideoResultTexts) {
    namespace rt = review_texts;
    // No failed record gives no texts at all, which the page takes as the sign to leave the panel
    // out.
    EXPECT_FALSE(rt::failure_texts(Json::array({{{"status", "completed"}}, "failed"})).has_value());
    // The first failure sets the tone for the whole panel: its unconfirmed submission turns the
    // headline into "to be confirmed", although all three failed clips are counted. The detail
    // joins clip and error with a wide space, U+3000.
    const Json unconfirmed = Json::array({{{"status", "failed"}, {"clip_id", "E001_C02"}, {"remote_status", "SUBMISSION_UNCONFIRMED"},
                                           {"error", "超时"}},
                                          {{"status", "failed"}},
                                          {{"status", "failed"}}});
    const QString advice =
        "这是提交超时后的防重复扣费保护，不是内容质量问题；提示词或参考图已变化时，点右上「重试生成」会自动放行旧标记并只补失败片段；"
        "内容未变时请先在 AutoDL 平台核对是否已创建任务。";
    EXPECT_EQ(*rt::failure_texts(unconfirmed),
              (rt::FailureTexts{"提交待确认 · 3 个片段尚未生成", "首个失败：E001_C02\u3000超时", advice}));
    // The advice names the platform of the clip's own video service.
    Json seedance = unconfirmed;
    // The platform is the part of the service's label before the dot, here put in where the
    // default advice names AutoDL.
    seedance[0]["provider_label"] = "火山方舟 · Seedance 2.0";
    EXPECT_EQ(rt::failure_texts(seedance)->advice, QString(advice).replace("AutoDL", "火山方舟"));
    // The remote state is compared exactly as written: in lower case it is not recognised, and the
    // ordinary headline and the retry advice come back.
    Json lower = unconfirmed;
    lower[0]["remote_status"] = "submission_unconfirmed";
    EXPECT_EQ(rt::failure_texts(lower)->headline, "视频生成失败 · 3 个片段未生成");
    EXPECT_EQ(rt::failure_texts(lower)->advice, rt::ADVICE_RETRY);
    // The phrase about not submitting again marks an unconfirmed submission only in the first
    // failure. Here it stands in the second, so the headline stays the ordinary one; in the next
    // case, as first and only failure, it changes it.
    const Json second_only = Json::array({{{"status", "failed"}, {"error", "网络错误"}},
                                          {{"status", "failed"}, {"error", "暂不重复提交"}}});
    EXPECT_EQ(rt::failure_texts(second_only)->headline, "视频生成失败 · 2 个片段未生成");
    const Json refused = Json::array({{{"status", "failed"}, {"error", "上次提交未确认，暂不重复提交"}}});
    EXPECT_EQ(rt::failure_texts(refused)->headline, "提交待确认 · 1 个片段尚未生成");
    // The failure is named by its clip, or by the episode number when the clip id is empty, or by
    // a dash when there is neither. An empty or missing error reads as an unknown cause.
    const Json bare = Json::array({{{"status", "failed"}, {"clip_id", ""}, {"episode", 3}, {"error", ""}}});
    EXPECT_EQ(rt::failure_texts(bare)->detail, "首个失败：3\u3000未知原因");
    EXPECT_EQ(rt::failure_texts(Json::array({{{"status", "failed"}}}))->detail, "首个失败：-\u3000未知原因");

    // The note depends on the kinds of video found: none, finished ones, or samples waiting for
    // review, which are counted.
    EXPECT_EQ(rt::video_note({}), "还没有可播放的视频。");
    EXPECT_EQ(rt::video_note({"成片"}), "点击卡片播放已生成视频。");
    EXPECT_EQ(rt::video_note({"样片·待审", "样片·待审"}), "已有 2 集样片可播放，正在逐集核对剧情和对白；剩余剧集等待确认。");
    EXPECT_EQ(rt::approve_tip(3), "已确认前3集，继续生成剩余集数");
    EXPECT_EQ(rt::switch_model_tip(3), "选择视频模型，沿用当前分镜与参考素材，只生成前3集样片视频");
    EXPECT_EQ(rt::rebuild_sample_tip(3),
              "从第4步起按最新规则重做前3集：剧本→资产与参考图→分镜→样片视频；主线与大纲保留，确认续跑仍待你决定");
}

TEST_F(Review, VideoResultsPageShowsFailuresDecisionAndCards) {
    for (int e = 1; e <= 4; ++e)
        desktop_fixtures::joined_episode(folder, e, "v");
    // The pilot size of 3 is what the tooltip of the approval button names below. It is read from
    // the project's configuration, while the approval state and the failed task are put straight
    // into the window's state before the page is built.
    desktop_fixtures::write_json(folder / "config.json", {{"title", "雾港来信"}, {"pilot_episodes", 3}});
    MainWindow w(false, q(folder));
    w.state["status_state"] = "awaiting_approval";
    w.state["tasks"] = Json::array({{{"status", "failed"}, {"clip_id", "E001_C02"}, {"error", "远端返回 500"}}});
    std::unique_ptr<QWidget> page(w._review_center(7));
    ASSERT_NE(page->findChild<QScrollArea*>(), nullptr);
    auto* panel = page->findChild<QFrame*>("errorPanel");
    ASSERT_NE(panel, nullptr);
    // The panel's labels are compared as a list, so their order is checked too: headline, first
    // failure, advice.
    QStringList texts;
    for (auto* l : panel->findChildren<QLabel*>()) texts << l->text();
    EXPECT_EQ(texts, QStringList({"视频生成失败 · 1 个片段未生成", "首个失败：E001_C02\u3000远端返回 500",
                                  review_texts::ADVICE_RETRY}));
    ::QPushButton* switch_model = nullptr;
    ::QPushButton* approve = nullptr;
    for (auto* b : page->findChildren<::QPushButton*>()) {
        if (b->text() == "换模型重生视频") switch_model = b;
        if (b->text() == "确认续跑") approve = b;
    }
    ASSERT_NE(switch_model, nullptr);
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(approve->toolTip(), "已确认前3集，继续生成剩余集数");
    EXPECT_EQ(approve->objectName(), "approveAction");
    QLabel* note = nullptr;
    // The note appears once the worker has looked at the videos. The search stores the label it
    // finds through the captured pointer, so each try starts from what is on the page at that
    // moment.
    ASSERT_TRUE(settles(
        [&] {
            for (auto* l : page->findChildren<QLabel*>())
                if (l->text() == "点击卡片播放已生成视频。") note = l;
            return note != nullptr;
        },
        15000));
    auto* grid = page->findChild<QScrollArea*>()->widget()->findChild<CardRows*>();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->count(), 4);
    // The fourth card lies in the second row, first column, which means three cards to a row.
    EXPECT_EQ(grid->cell(3), std::make_pair(1, 0));

    // With the approval given and no failed task, a newly built page has neither the panel nor the
    // approval button. The first page still exists beside it and is not looked at again.
    w.state["status_state"] = "completed";
    w.state["tasks"] = Json::array();
    std::unique_ptr<QWidget> plain(w._review_center(7));
    EXPECT_EQ(plain->findChild<QFrame*>("errorPanel"), nullptr);
    for (auto* b : plain->findChildren<::QPushButton*>()) EXPECT_NE(b->text(), "确认续跑");
}

// An episode that finishes while the user looks further down the results
// rebuilds the page where it was: the cards it showed are there before its
// first paint, and the new list from the worker keeps the place.
TEST_F(Review, AnEpisodeFinishingKeepsTheScrolledPlaceOfTheResults) {
    // Adds one finished episode to the project. It is used for the twelve at the start and again
    // for the thirteenth in the middle of the test.
    const auto finish = [&](int e) {
        desktop_fixtures::joined_episode(folder, e, "v");
    };
    for (int e = 1; e <= 12; ++e) finish(e);
    desktop_fixtures::write_json(folder / "06_video_jobs.json", Json::array());
    MainWindow w(false, q(folder));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.show_step(7);
    // Captured by reference in cards_in, so raising it to 13 later makes the same check wait for
    // the new card.
    std::size_t expected = 12;
    const auto cards_in = [&] {
        // Ready means two things at once: the note for playable videos is there, which shows that
        // the worker has answered, and the grid holds the expected number of cards. The grid is
        // looked up anew on each call, because the page may have been replaced since the last.
        auto* area = w.review_center->findChild<QScrollArea*>();
        auto* grid = area ? area->widget()->findChild<CardRows*>() : nullptr;
        for (auto* l : w.review_center->findChildren<QLabel*>())
            if (l->text() == review_texts::NOTE_PLAY) return grid && grid->count() == int(expected);
        return false;
    };
    // Covers are cut on a worker, however slowly a loaded machine runs it.
    ASSERT_TRUE(QTest::qWaitFor(cards_in, 120000));
    QScrollBar* before = w.review_center->findChild<QScrollArea*>()->verticalScrollBar();
    // The page's height takes its cards on a later layout turn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return before->maximum() >= 400; }, 120000));
    // A scroll bar clamps what it is given, hence the wait for a maximum of at least 400 before
    // this line and the check after it. Without both, the later comparisons with 400 might compare
    // with some smaller place.
    before->setValue(400);
    ASSERT_EQ(before->value(), 400);

    finish(13);
    expected = 13;
    QWidget* old_page = w.review_center;
    w._refresh_step_review_if_viewing(7);
    ASSERT_NE(w.review_center, old_page);
    // The new episode is judged on the pool; its answer may draw the page
    // once more. Every page drawn keeps the place, the last one as it paints.
    const auto judged = [&] {
        // Judging is over when the window no longer reports everything as open and the list of
        // episodes still to be judged is empty. Until then another rebuild may come.
        const auto marks = w._episode_marks();
        return !marks.all_unjudged && marks.unjudged.empty();
    };
    // Each round watches one page until it is either replaced or complete. A replaced page has
    // still been checked for its scroll place and starts a new round; a complete one ends the
    // loop. Five rounds are the limit, so a page that keeps rebuilding itself fails the test
    // instead of hanging it.
    for (int pages = 0;; ++pages) {
        ASSERT_LT(pages, 5) << "the page is drawn again and again";
        QWidget* page = w.review_center;
        auto* area = page->findChild<QScrollArea*>();
        ASSERT_TRUE(area);
        QScrollBar* bar = area->verticalScrollBar();
        EXPECT_EQ(bar->value(), 400);

        // Records the values the bar takes and the place at each paint. A jump to the top and back
        // would leave the final value right, but it would show up here.
        desktop_fixtures::ScrollWatch seen(bar, area->viewport());
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.review_center != page || (cards_in() && judged()); }, 120000));
        for (int v : seen.values) EXPECT_EQ(v, 400);
        // The page was rebuilt while waiting, so the pointers of this round belong to the old one
        // and must not be used any further; the next round fetches them again.
        if (w.review_center != page) continue;
        // The whole page painted once more: what the user sees at the end.
        ASSERT_TRUE(desktop_fixtures::paint_now(seen));
        EXPECT_EQ(bar->value(), 400);
        for (int v : seen.painted_at) EXPECT_EQ(v, 400);
        for (int v : seen.values) EXPECT_EQ(v, 400);
        break;
    }
}

TEST_F(Review, SaveToastSitsNearTheBottomAndRemovesItself) {
    MainWindow w(false, q(folder));
    // The host is a plain widget of known size, so the place can be calculated: centred across,
    // its lower edge 22 pixels above the bottom. A toast of 80 by 30 would stand at 260, 348.
    QWidget host;
    host.resize(600, 400);
    w._flash_saved(&host);
    auto* toast = host.findChild<QLabel*>("saveToast");
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->text(), "已保存");
    EXPECT_EQ(toast->pos(), QPoint((600 - toast->width()) / 2, 400 - toast->height() - 22));
    // The toast lies over the editor for a moment, and mouse clicks have to go through it to what
    // is beneath.
    EXPECT_TRUE(toast->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(toast->styleSheet().startsWith("#saveToast{background:rgba(20,28,22,0.92);"));
    QWidget narrow;
    // The host is smaller than the toast, so both formulas give negative numbers. They are held at
    // 0, which keeps the start of the text in view.
    narrow.resize(20, 10);
    w._flash_saved(&narrow, "已停止");
    EXPECT_EQ(narrow.findChild<QLabel*>("saveToast")->pos(), QPoint(0, 0));
    // The toast deletes itself, so the plain pointer above may be dangling after this wait; only
    // the guarded one may be asked.
    QPointer<QLabel> gone(toast);
    ASSERT_TRUE(settles([&] { return gone.isNull(); }, 3000));
}

TEST_F(Review, RebuildWritesTheEditStillWaitingForItsQuietPeriod) {
    MainWindow w(false, q(folder));
    w.show_step(6);
    ReviewPage* page = page_of(w);
    QTextEdit* viewer = page->viewer();
    viewer->setPlainText(viewer->toPlainText().replace("信到了。", "信刚到。"));
    // Confirms that the edit is still unsaved when the rebuild comes. If the timer had already
    // fired, the test would pass without showing anything about the rebuild.
    ASSERT_TRUE(page->save_timer()->isActive());
    // A job adds a board: the viewed page is rebuilt before the timer fires.
    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_003.json", board_of(3, "新的一集"));
    w._refresh_step_review_if_viewing(6);
    EXPECT_NE(page_of(w), page);
    // The old page writes its pending edit before it goes, and the new page reads the boards after
    // that. In the other order the new page would show the old line, and the user's words would
    // seem lost.
    EXPECT_EQ(read_json(folder / "05_storyboards" / "episode_001.json")["clips"][0]["dialogue"][0]["line"], "信刚到。");
    EXPECT_TRUE(page_of(w)->viewer()->toPlainText().contains("信刚到。"));
}

// The user typing in a board that is not the first while the run adds
// another: the autosave rebuilds nothing, and the page the new board brings
// opens on the same board with the text, caret, selection, scroll place and
// focus as they were, so typing goes on into it.
TEST_F(Review, APageBuiltAgainUnderTheCaretKeepsTheBoardTheCaretAndTheFocus) {
    // Forty clips make the text several times higher than the viewer. Only then is there a scroll
    // place to keep, and a caret in clip 20 lies well away from both ends.
    Json long_board = board_of(2, "走吧。");
    for (int clip = 2; clip <= 40; ++clip) {
        Json more = long_board["clips"][0];
        more["clip_id"] = "E002_C" + std::to_string(clip);
        more["dialogue"][0]["line"] = "第" + std::to_string(clip) + "段对白。";
        long_board["clips"].push_back(more);
    }
    const stdfs::path second = folder / "05_storyboards" / "episode_002.json";
    desktop_fixtures::write_json(second, long_board);
    MainWindow w(false, q(folder));
    desktop_fixtures::show_active(&w);
    w.show_step(6);
    ReviewPage* page = page_of(w);
    page->selector()->setCurrentIndex(1);
    QTextEdit* viewer = page->viewer();
    viewer->setFocus(Qt::MouseFocusReason);
    QTextCursor caret(viewer->document());
    // Three characters further is just past "第20", so typing lands in the middle of the line. The
    // text then reads "第20xyz段对白。", which no other clip contains.
    caret.setPosition(viewer->toPlainText().indexOf("第20段对白。") + 3);
    viewer->setTextCursor(caret);
    QTest::keyClicks(viewer, "xyz");
    ASSERT_TRUE(settles([&] { return app::fs::read_utf8(second).find("第20xyz段对白。") != std::string::npos; }, 3000));
    // The window's own write is already on screen: no rebuild.
    w._refresh_step_review_if_viewing(6);
    ASSERT_EQ(page_of(w), page);

    // Selects backwards over the five characters "20xyz": the anchor stays behind them and the
    // caret moves in front. A rebuild that kept only the range and not its direction would swap
    // anchor and position, which are compared one by one below.
    QTextCursor selection = viewer->textCursor();
    selection.setPosition(selection.position() - 5, QTextCursor::KeepAnchor);
    viewer->setTextCursor(selection);
    QScrollBar* bar = viewer->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 100);
    // The view is moved away from the caret on purpose. Putting the caret back normally scrolls to
    // it, so the new page has to restore the scroll place after the caret.
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value(), anchor = selection.anchor(), position = selection.position();
    const QString text = viewer->toPlainText();

    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_003.json", board_of(3, "新的一集"));
    w._refresh_step_review_if_viewing(6);
    ASSERT_NE(page_of(w), page);
    ReviewPage* fresh = page_of(w);
    EXPECT_EQ(fresh->selector()->count(), 3);
    EXPECT_EQ(fresh->selector()->currentIndex(), 1);
    QTextEdit* now = fresh->viewer();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), now);
    EXPECT_EQ(now->toPlainText(), text);
    EXPECT_EQ(now->textCursor().anchor(), anchor);
    EXPECT_EQ(now->textCursor().position(), position);
    EXPECT_EQ(now->verticalScrollBar()->value(), scrolled);
    EXPECT_FALSE(fresh->save_timer()->isActive());  // a page opened where the user was is no edit

    // Typing replaces the selection ("20xyz") where it was.
    QTest::keyClicks(QApplication::focusWidget(), "uvw");
    EXPECT_EQ(now->toPlainText(), text.left(position) + "uvw" + text.mid(anchor));
    ASSERT_TRUE(settles([&] { return app::fs::read_utf8(second).find("第uvw段对白。") != std::string::npos; }, 3000))
        << app::fs::read_utf8(second);
    // Clip 20 has index 19. The selected "20xyz" was replaced, so the board on disk reads
    // "第uvw段对白。", which shows that the new page saves as well as the old one did.
    EXPECT_EQ(read_json(second)["clips"][19]["dialogue"][0]["line"], "第uvw段对白。");
}

// The user's deletion, saved, then a board the run writes rebuilds the page:
// Ctrl+Z brings the deleted text back on screen and, after the autosave, in
// the file; Ctrl+Shift+Z takes it away again. Both a shot's action (the
// text of its line) and a whole dialogue line.
TEST_F(Review, UndoAndRedoReachBackOverARebuild) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    // Describes one deletion by the text that marks its start and its end, with two checks on the
    // saved board: one for the state after deleting, one for the state after undoing.
    struct Deletion {
        const char* name;
        QString from, to;  // the text selected and deleted lies between them
        std::function<bool(const Json&)> deleted, kept;
    };
    const std::vector<Deletion> deletions = {
        {"action", "动作：", "\n", [](const Json& b) { return b["clips"][0]["shots"][0]["action"] == ""; },
         [](const Json& b) { return b["clips"][0]["shots"][0]["action"] == "翻开账本"; }},
        {"dialogue line", "@林舟", "\n", [](const Json& b) { return b["clips"][0]["dialogue"].empty(); },
         [](const Json& b) { return b["clips"][0]["dialogue"].size() == 1 && b["clips"][0]["dialogue"][0]["line"] == "这笔账不对。"; }},
    };
    for (int round = 0; round < int(deletions.size()); ++round) {
        const Deletion& deletion = deletions[round];
        SCOPED_TRACE(deletion.name);
        desktop_fixtures::write_json(board, ledger_board());
        // The third board of the round before has to go, or the rebuild of this round would find
        // nothing new.
        stdfs::remove(folder / "05_storyboards" / "episode_003.json");
        MainWindow w(false, q(folder));
        ReviewPage* page = typing_on_step6(w);
        QTextEdit* viewer = page->viewer();
        const QString shown = viewer->toPlainText();
        // The two cases differ at both ends. For the action the three characters of its label are
        // skipped and the line break is left, so an empty action line remains. For the dialogue
        // the selection starts at the speaker and takes the line break too, so the line vanishes
        // whole.
        const int from = shown.indexOf(deletion.from) + (deletion.from == QString("动作：") ? 3 : 0);
        const int to = shown.indexOf(deletion.to, from) + (deletion.from == QString("动作：") ? 0 : 1);
        ASSERT_GT(to, from) << shown.toStdString();
        delete_between(viewer, from, to, Qt::Key_Backspace);
        const QString without = viewer->toPlainText();
        ASSERT_EQ(without, shown.left(from) + shown.mid(to));
        // The deletion has to be on disk before the rebuild, so that the new page opens on a text
        // without it. The undo below then cannot come from the document's own history, which went
        // with the old editor.
        ASSERT_TRUE(settles([&] { return deletion.deleted(read_json(board)); }, 3000)) << app::fs::read_utf8(board);

        page = rebuilt(w);
        viewer = page->viewer();
        ASSERT_EQ(QApplication::focusWidget(), viewer);
        QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(viewer->toPlainText(), shown);
        // After the undo the caret stands behind the restored text, where the user had it before
        // deleting.
        EXPECT_EQ(viewer->textCursor().position(), to);
        EXPECT_TRUE(settles([&] { return deletion.kept(read_json(board)); }, 3000)) << app::fs::read_utf8(board);
        // Redo is checked on the same new page, so both directions of the history have to be
        // carried over the rebuild. Each step also has to reach the file through the ordinary
        // autosave.
        QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(viewer->toPlainText(), without);
        EXPECT_TRUE(settles([&] { return deletion.deleted(read_json(board)); }, 3000)) << app::fs::read_utf8(board);
    }
}

// Another window's save adds characters above the caret: whether this page
// follows the file or is built again for it, the caret, the selection and the
// first line in view keep to their text, the next keystrokes land right after
// the user's own, and the user's undo still takes back only the user's typing.
TEST_F(Review, AnotherWritersChangeAboveTheCaretMovesTheCaretWithItsText) {
    // Thirty clips push the caret's line far below the first view. The other writer's change goes
    // into clip 1, above everything this user sees.
    Json long_board = ledger_board();
    for (int clip = 2; clip <= 30; ++clip) {
        Json more = long_board["clips"][0];
        more["clip_id"] = "E01_C" + std::string(clip < 10 ? "0" : "") + std::to_string(clip);
        more["shots"][0]["action"] = "合上第" + std::to_string(clip) + "本账";
        long_board["clips"].push_back(more);
    }
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    const QString added = "，又翻到最后一页看了看";  // 11 characters
    // The two ways a foreign change arrives: the open page notices the file by itself and takes
    // the text in, or the window builds the page again. The rest of the test is the same for both,
    // so what the user sees must not depend on which one happens.
    const std::pair<const char*, std::function<void(MainWindow&, ReviewPage*)>> ways[] = {
        {"followed", [&](MainWindow&, ReviewPage* page) {
             ASSERT_TRUE(settles([&] { return page->viewer()->toPlainText().contains("翻开账本" + added); }));
         }},
        {"rebuilt", [&](MainWindow& w, ReviewPage* page) {
             w._refresh_step_review_if_viewing(6);
             ASSERT_NE(page_of(w), page);
         }},
    };
    for (const auto& [way, arrive] : ways) {
        SCOPED_TRACE(way);
        desktop_fixtures::write_json(board, long_board);
        MainWindow w(false, q(folder));
        w.resize(1400, 900);
        desktop_fixtures::show_active(&w);
        w.show_step(6);
        ReviewPage* page = page_of(w);
        QTextEdit* viewer = page->viewer();
        viewer->setFocus(Qt::MouseFocusReason);
        QTextCursor caret(viewer->document());
        caret.setPosition(viewer->toPlainText().indexOf("合上第30本账"));
        caret.movePosition(QTextCursor::EndOfBlock);
        viewer->setTextCursor(caret);
        QTest::keyClicks(viewer, "abc0");
        // The user's first typing is saved before the other writer reads the board, so that
        // writer's version contains it and nothing has to be merged in this test.
        ASSERT_TRUE(settles([&] { return read_json(board)["clips"][29]["shots"][0]["action"] == "合上第30本账abc0"; }, 3000));
        QScrollBar* bar = viewer->verticalScrollBar();
        ASSERT_GT(bar->value(), 0);
        // The line at the top is remembered by its text, not by the scroll value: lines are added
        // above it, so the same value would show something else afterwards.
        const QString in_view = viewer->cursorForPosition(QPoint(0, 0)).block().text();

        // As a second window's autosave writes it: the action longer, a line more.
        Json theirs = read_json(board);
        theirs["clips"][0]["shots"][0]["action"] = "翻开账本" + added.toStdString();
        theirs["clips"][0]["dialogue"].push_back({{"speaker", "林母"}, {"line", "账本在哪？"}, {"start_second", 4}, {"end_second", 6}});
        // Uses the real save service, so board and index change together as another window would
        // change them.
        app::storyboard_text::save_board(folder, board, theirs);
        arrive(w, page);
        page = page_of(w);
        viewer = page->viewer();
        QCoreApplication::processEvents();
        EXPECT_TRUE(viewer->toPlainText().contains("动作：翻开账本" + added));
        EXPECT_TRUE(viewer->toPlainText().contains("账本在哪？"));
        EXPECT_EQ(viewer->cursorForPosition(QPoint(0, 0)).block().text(), in_view);
        ASSERT_EQ(QApplication::focusWidget(), viewer);
        // No caret is set here. The keys go wherever the page left it, and the text must come out
        // as "abc0XYZ0" without a gap; eleven added characters above would put a caret kept by
        // number into the wrong place.
        QTest::keyClicks(viewer, "XYZ0");
        EXPECT_TRUE(viewer->toPlainText().contains("合上第30本账abc0XYZ0")) << viewer->toPlainText().toStdString();
        EXPECT_TRUE(viewer->toPlainText().contains("动作：翻开账本" + added + "\n"));
        EXPECT_TRUE(settles([&] { return read_json(board)["clips"][29]["shots"][0]["action"] == "合上第30本账abc0XYZ0"; }, 3000))
            << app::fs::read_utf8(board);
        EXPECT_EQ(read_json(board)["clips"][0]["shots"][0]["action"], "翻开账本" + added.toStdString());
        EXPECT_EQ(read_json(board)["clips"][0]["dialogue"].size(), 2u);

        // Undo takes back the user's typing, not the other writer's change.
        QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_TRUE(viewer->toPlainText().contains("动作：合上第30本账\n"));
        EXPECT_TRUE(viewer->toPlainText().contains("动作：翻开账本" + added + "\n"));
        EXPECT_TRUE(settles([&] { return read_json(board)["clips"][29]["shots"][0]["action"] == "合上第30本账"; }, 3000));
        EXPECT_EQ(read_json(board)["clips"][0]["shots"][0]["action"], "翻开账本" + added.toStdString());
    }
}

// The selector on another file than the first and the focus not in the text
// (on the selector, on the page's back button): a rebuild shows the same file,
// the focus where it was.
TEST_F(Review, ARebuildKeepsTheChosenFileWhereverTheFocusIs) {
    MainWindow w(false, q(folder));
    desktop_fixtures::show_active(&w);
    // Each place is a function instead of a widget, because the same control has to be found
    // twice: on the page before the rebuild and on the new one.
    const std::pair<const char*, std::function<QWidget*(ReviewPage*)>> places[] = {
        {"selector", [](ReviewPage* page) -> QWidget* { return page->selector(); }},
        {"back button", [](ReviewPage* page) -> QWidget* { return page->findChild<::QPushButton*>("backButton"); }},
    };
    for (int round = 0; round < 2; ++round) {
        const auto& [name, focus_of] = places[round];
        SCOPED_TRACE(name);
        // Asking for the step again builds a new page that opens on the first board, so the second
        // round also starts by choosing the second one.
        w.show_step(6);
        ReviewPage* page = page_of(w);
        page->selector()->setCurrentIndex(1);
        ASSERT_TRUE(page->viewer()->toPlainText().contains("走吧。"));
        focus_of(page)->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), focus_of(page));
        // The window and its files stay for both rounds, so the second needs a new name: round 0
        // adds episode 3 and expects three entries, round 1 adds episode 4 and expects four.
        desktop_fixtures::write_json(folder / "05_storyboards" / ("episode_00" + std::to_string(3 + round) + ".json"),
                                     board_of(3 + round, "新的一集"));
        w._refresh_step_review_if_viewing(6);
        ASSERT_NE(page_of(w), page);
        ReviewPage* fresh = page_of(w);
        EXPECT_EQ(fresh->selector()->count(), 3 + round);
        EXPECT_EQ(fresh->selector()->currentIndex(), 1);
        EXPECT_TRUE(fresh->viewer()->toPlainText().contains("走吧。"));
        QCoreApplication::processEvents();
        // The focus is compared with the matching control of the new page. Moving it into the text
        // instead would send the user's next keys into the board.
        EXPECT_EQ(QApplication::focusWidget(), focus_of(fresh));
    }
}

TEST_F(Review, AnEditThatCouldNotBeSavedKeepsItsPageOnEveryWayOff) {
    MainWindow w(false, q(folder));
    w.show();
    w.show_step(6);
    QPointer<ReviewPage> page = page_of(w);
    QTextEdit* viewer = page->viewer();
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    stdfs::remove(board);
    // From here on no save can succeed, so whichever way off is tried, leaving would lose the
    // typed text.
    desktop_fixtures::write(board / "keep.txt", "x");  // a folder where the board was: the save fails
    const QString typed = viewer->toPlainText().replace("信到了。", "信没到。");
    viewer->setPlainText(typed);
    ASSERT_TRUE(settles([&] { return seams.dialogs.messages("notice").size() == 1; }, 3000));

    const stdfs::path other = desktop_fixtures::storyboard_project("雾港来信_other");
    // A third board makes sure that the poll among the ways below really has a reason to rebuild.
    desktop_fixtures::write_json(folder / "05_storyboards" / "episode_003.json", board_of(3, "新的一集"));
    // The steps count from 1 and the list from 0, so entry 3 is step 4.
    QWidget* step4 = std::get<0>(w.step_widgets[3]);
    ::QPushButton* back = nullptr;
    for (auto* b : page->findChildren<::QPushButton*>())
        if (b->text().contains("返回进度")) back = b;
    ASSERT_TRUE(back);
    // (way off, how the user is told): a poll is refused without a word, a
    // close asks whether to close without the edit (kept here).
    const std::vector<std::tuple<const char*, std::function<void()>, const char*>> ways = {
        {"sidebar step", [&] { QTest::mouseClick(step4, Qt::LeftButton); }, "notice"},
        {"the same step again", [&] { w.show_step(6); }, "notice"},
        {"back to the progress", [&] { QTest::mouseClick(back, Qt::LeftButton); }, "notice"},
        {"overview", [&] { QTest::mouseClick(w.title_bar->overview_button, Qt::LeftButton); }, "notice"},
        {"poll that would rebuild", [&] { w._refresh_step_review_if_viewing(6); }, ""},
        {"another project here", [&] { w._open_project_here(q(other)); }, "notice"},
        {"new project", [&] { w._new_project(); }, "notice"},
        {"title-bar close", [&] { QTest::mouseClick(close_button(w), Qt::LeftButton); }, "discard"},
        {"window manager close", [&] { w.windowHandle()->close(); }, "discard"},
    };
    for (const auto& [way, go, told_by] : ways) {
        SCOPED_TRACE(way);
        const std::string told = told_by;
        const auto notices = seams.dialogs.messages("notice").size();
        const auto questions = seams.dialogs.messages("discard").size();
        // A general yes is put ready before each attempt. Even if a confirmation were asked and
        // agreed to, the unsaved edit has to stop the action; the question about discarding is a
        // different one and gets no answer here, which counts as keeping the window.
        seams.dialogs.confirm_answers = {true};
        go();
        // Carries out deletions already asked for. A page wrongly given up would be gone now, and
        // the guarded pointer checked next would be null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(page);
        EXPECT_EQ(w.review_center, page.data());
        EXPECT_EQ(w.center_stack->currentWidget(), page.data());
        EXPECT_EQ(viewer->toPlainText(), typed);
        EXPECT_EQ(w.viewing_step, 6);
        // Refusing must leave nothing half done: the same page is on show, the step is unchanged,
        // no replacement window is under way and the overview button is not left pressed.
        EXPECT_FALSE(w._replacement);
        EXPECT_FALSE(w.title_bar->overview_button->isChecked());
        EXPECT_TRUE(w.isVisible());
        // Compares with the counts taken before the attempt, so each way is judged on its own: one
        // notice, one question, or for the poll neither.
        ASSERT_EQ(seams.dialogs.messages("notice").size(), notices + (told == "notice" ? 1 : 0));
        ASSERT_EQ(seams.dialogs.messages("discard").size(), questions + (told == "discard" ? 1 : 0));
        if (told == "notice")
            EXPECT_TRUE(seams.dialogs.messages("notice").back().endsWith("请先修正或撤销这处修改再切换文件。"));
        if (told == "discard")
            EXPECT_TRUE(seams.dialogs.messages("discard").back().endsWith(
                "关闭窗口会丢掉这处修改。保留窗口时，输入的文字仍在编辑框中，可以修正或撤销后再关闭。"));
    }

    // Once the board can be written again the edit is saved and the way is free.
    seams.dialogs.confirm_answers.clear();
    stdfs::remove_all(board);
    // The added line break makes the text differ from the last attempt and starts the timer again.
    // After this save the same click on step 4, refused before, goes through.
    viewer->setPlainText(typed + "\n");
    ASSERT_TRUE(settles([&] { return stdfs::is_regular_file(board); }, 3000));
    QTest::mouseClick(step4, Qt::LeftButton);
    EXPECT_EQ(w.viewing_step, 4);
    EXPECT_NE(w.review_center, page.data());
}

// A close whose edit cannot be written says so in close words and offers to
// close without it; keeping the window is the default and keeps the text.
TEST_F(Review, AClosedWindowOnAReadOnlyProjectOffersToCloseWithoutTheEdit) {
    MainWindow w(false, q(folder));
    w.show();
    w.show_step(6);
    ReviewPage* page = page_of(w);
    QTextEdit* viewer = page->viewer();
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    const std::string before = app::fs::read_utf8(board);
    // The folder is mounted read-only, which stops root as well, unlike file permissions. It needs
    // the right to mount, so without that the test is skipped, not failed.
    test_support::ReadOnlyFolder read_only(folder);
    if (!read_only.mounted()) GTEST_SKIP() << "a read-only mount needs root";
    read_only.seal();
    const QString typed = viewer->toPlainText().replace("信到了。", "信没到。");
    viewer->setPlainText(typed);

    // Asked at once, the edit still in its quiet period; the question's default keeps the window.
    QTest::mouseClick(close_button(w), Qt::LeftButton);
    ASSERT_EQ(seams.dialogs.messages("discard").size(), 1);
    const auto& asked = seams.dialogs.shown.back();
    EXPECT_EQ(asked.title, "分镜未保存");
    EXPECT_TRUE(asked.message.startsWith("分镜修改未能保存："));
    EXPECT_TRUE(asked.message.contains("只读文件系统")) << asked.message.toStdString();
    EXPECT_TRUE(asked.message.endsWith(
        "\n关闭窗口会丢掉这处修改。保留窗口时，输入的文字仍在编辑框中，可以修正或撤销后再关闭。"));
    EXPECT_EQ(seams.dialogs.last_discard_labels, QStringList({"放弃修改并关闭", "保留窗口"}));
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(viewer->toPlainText(), typed);
    // The advice about changing files belongs to the selector and must not turn up when the user
    // is closing the window.
    for (const auto& message : seams.dialogs.messages("notice")) EXPECT_FALSE(message.contains("切换文件"));

    // A second close asks again; closing without the edit goes, the board as it was.
    seams.dialogs.discard_answers = {true};
    w.windowHandle()->close();
    EXPECT_EQ(seams.dialogs.messages("discard").size(), 2);
    EXPECT_FALSE(w.isVisible());
    read_only.release();
    EXPECT_EQ(app::fs::read_utf8(board), before);
    // The page still exists here because the window object does. A timer left running could write
    // the discarded text once the folder is writable again.
    EXPECT_FALSE(page->save_timer()->isActive());  // nothing is left to be written later
}

TEST_F(Review, EveryWayOfClosingWritesTheEditStillWaitingForItsQuietPeriod) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    const std::vector<std::pair<const char*, std::function<void(MainWindow&)>>> ways = {
        {"title-bar close", [](MainWindow& w) { QTest::mouseClick(close_button(w), Qt::LeftButton); }},
        {"window manager close", [](MainWindow& w) { w.windowHandle()->close(); }},
        {"quitting the application",
         [](MainWindow&) {
             // The quit is posted first and takes effect once the loop below runs. A window that
             // refuses to close would cancel it, so the second timer ends the loop with 1 after 20
             // seconds and the check of the exit code fails instead of the test hanging.
             QTimer::singleShot(0, qApp, &QCoreApplication::quit);
             QTimer stuck;  // a refused quit would leave the loop running
             QObject::connect(&stuck, &QTimer::timeout, [] { QApplication::exit(1); });
             stuck.start(20000);
             EXPECT_EQ(QApplication::exec(), 0);
         }},
    };
    int n = 0;
    for (const auto& [way, close] : ways)
        for (const bool opened_on : {true, false}) {
        // The page a finished project opens on, or the one a step click shows.
        SCOPED_TRACE(std::string(way) + (opened_on ? ", page opened on" : ", page of a step click"));
        // The counter gives each of the six rounds its own text. With one text for them all, a
        // round that saved nothing would pass on what the round before had written.
        const std::string mark = "信第" + std::to_string(++n) + "次到了。";
        MainWindow w(false, q(folder));
        w.show();
        if (!opened_on) w.show_step(6);
        // Taken from the stack and not from the review centre, because a finished project opens
        // with the editor on the live page; the check after it makes sure that the round has the
        // page it means.
        ReviewPage* page = qobject_cast<ReviewPage*>(w.center_stack->currentWidget());
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page == w.live_center, opened_on);
        QTextEdit* viewer = page->viewer();
        // Replaces whatever the file holds now, which is the mark of the previous round.
        viewer->setPlainText(viewer->toPlainText().replace(QString::fromStdString(first_line(board)),
                                                           QString::fromStdString(mark)));
        ASSERT_TRUE(page->save_timer()->isActive());
        close(w);
        EXPECT_FALSE(w.isVisible());
        // No waiting here: the edit has to be on disk by the time the close returns, in the board
        // and in the index, and without any dialog.
        EXPECT_EQ(first_line(board), mark);
        EXPECT_EQ(read_json(folder / "05_storyboards_index.json")[0]["clips"][0]["dialogue"][0]["line"], mark);
        EXPECT_TRUE(seams.dialogs.shown.empty());
        }
}

TEST_F(Review, ASignalThatEndsTheProgramWritesTheEditFirst) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        const std::string mark = "信在信号" + std::to_string(number) + "之前到了。";
        // desktop::run builds its own window, so the test knows it only as one more entry in the
        // list. The count taken here tells the new window from those still listed from earlier
        // rounds.
        const qsizetype before = _windows().size();
        // Once the program's window is up, a mark goes into the board and the
        // signal follows at once, well inside the autosave's quiet period.
        QTimer typing;
        typing.setInterval(10);
        bool typed = false;
        // run does not return before the program ends, so the typing has to come from inside its
        // event loop. The timer looks every 10 ms and does nothing until the new window is visible
        // and shows a review page, then stops itself so that it types and signals only once.
        QObject::connect(&typing, &QTimer::timeout, [&] {
            MainWindow* w = _windows().size() > before ? _windows().last().data() : nullptr;
            if (!w || !w->isVisible()) return;
            typing.stop();
            // The page the program opens on for a finished storyboard step.
            auto* page = qobject_cast<ReviewPage*>(w->center_stack->currentWidget());
            if (!page) return;
            page->viewer()->setPlainText(page->viewer()->toPlainText().replace(
                QString::fromStdString(first_line(board)), QString::fromStdString(mark)));
            // Records that the edit was still pending when the signal was sent; without this the
            // autosave might have done the work that the test credits to the signal.
            typed = page->save_timer()->isActive();
            ::kill(::getpid(), number);
        });
        typing.start();
        // The exit code follows the shell's custom of 128 plus the signal number: 143 for SIGTERM,
        // 130 for SIGINT, 129 for SIGHUP.
        EXPECT_EQ(desktop::run(q(folder)), 128 + number);
        EXPECT_TRUE(typed);
        EXPECT_EQ(first_line(board), mark);
        ASSERT_GT(_windows().size(), before);
        EXPECT_FALSE(_windows().last()->isVisible());
        QGuiApplication::setQuitOnLastWindowClosed(true);  // as the other tests of this process expect
    }
}

TEST_F(Review, TwoWindowsOnOneBoardKeepEachOthersSaves) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    desktop_fixtures::write_json(board, ledger_board());
    desktop_fixtures::write_json(folder / "05_storyboards_index.json", Json::array({ledger_board()}));
    // Both windows load the same board, so each starts from the same saved state and later has to
    // notice what the other has written.
    MainWindow a(false, q(folder)), b(false, q(folder));
    a.show_step(6);
    b.show_step(6);
    ReviewPage* page_a = page_of(a);
    ReviewPage* page_b = page_of(b);
    // Checks that the text to be replaced is there, since a replacement that finds nothing would
    // leave the text as it was and the rest of the case without meaning.
    const auto edit = [](ReviewPage* page, const QString& from, const QString& to) {
        QTextEdit* viewer = page->viewer();
        ASSERT_TRUE(viewer->toPlainText().contains(from)) << from.toStdString();
        viewer->setPlainText(viewer->toPlainText().replace(from, to));
    };
    // (A's change, B's change): B types before A's save and saves after it.
    const std::vector<std::pair<std::pair<QString, QString>, std::pair<QString, QString>>> cases = {
        {{"集  账本", "集  账本AAA"}, {"动作：翻开账本", "动作：翻开账本BBB"}},
        {{"这笔账不对。", "这笔账对了。"}, {"运镜：缓推", "运镜：横移"}},
        {{"动作：翻开账本BBB", "动作：合上账本"}, {"动作：翻开账本BBB", "动作：撕下一页"}},
    };
    for (const auto& [change_a, change_b] : cases) {
        SCOPED_TRACE(change_b.second.toStdString());
        edit(page_b, change_b.first, change_b.second);
        edit(page_a, change_a.first, change_a.second);
        // Saves without waiting for the timer, which fixes the order: A first, then B, whose text
        // was typed against the board before A's save. B therefore has to merge its change into
        // the newer file instead of writing its whole text over it.
        ASSERT_TRUE(page_a->flush_storyboard(true));
        ASSERT_TRUE(page_b->flush_storyboard(true));
        // B built on A's save and shows the board as saved; A, typing nothing, follows the file.
        const QString now = QString::fromStdString(app::storyboard_text::render(read_json(board), page_a->board_assets()));
        // B shows the merged board as soon as its save is done, while A learns of it only by
        // watching the file, hence the wait for A alone.
        EXPECT_EQ(page_b->viewer()->toPlainText(), now);
        EXPECT_TRUE(settles([&] { return page_a->viewer()->toPlainText() == now; }));
    }
    const Json saved = read_json(board);
    EXPECT_EQ(saved["title"], "账本AAA");
    EXPECT_EQ(saved["clips"][0]["dialogue"][0]["line"], "这笔账对了。");
    EXPECT_EQ(saved["clips"][0]["shots"][0]["movement"], "横移");
    EXPECT_EQ(saved["clips"][0]["shots"][0]["action"], "撕下一页");  // the same field: the later save wins
    EXPECT_EQ(saved["clips"][0]["video_prompt"], "昏黄油灯，账本特写");
    EXPECT_EQ(read_json(folder / "05_storyboards_index.json")[0], saved);
    EXPECT_TRUE(seams.dialogs.shown.empty());

    // A saved text that does not read exactly as its board's render still follows the file.
    edit(page_a, "动作：撕下一页", "动作：撕下一页  ");
    ASSERT_TRUE(page_a->flush_storyboard(true));
    ASSERT_NE(page_a->viewer()->toPlainText().toStdString(),
              app::storyboard_text::render(read_json(board), page_a->board_assets()));
    edit(page_b, "运镜：横移", "运镜：跟拍");
    ASSERT_TRUE(page_b->flush_storyboard(true));
    EXPECT_TRUE(settles([&] { return page_a->viewer()->toPlainText().contains("运镜：跟拍"); }));
    // Puts the movement back, so that the list checked in the third window matches.
    edit(page_b, "运镜：跟拍", "运镜：横移");
    ASSERT_TRUE(page_b->flush_storyboard(true));

    // A third window reads both windows' edits.
    MainWindow c(false, q(folder));
    c.show_step(6);
    const QString third = page_of(c)->viewer()->toPlainText();
    for (const char* part : {"账本AAA", "这笔账对了。", "运镜：横移", "动作：撕下一页"}) EXPECT_TRUE(third.contains(part)) << part;
}

// An episode whose clips were all made but whose join failed is told on the
// step-7 page, in its header, on the live step-7 page and in the column's
// failed count, once: an episode with a clip not made is told through the clip.
TEST_F(Review, AnEpisodeThatCouldNotBeJoinedIsToldOnStepSevenAndCountedOnce) {
    const std::string broken = "FFmpeg 合成失败：视频文件不完整或已损坏，无法解码";
    const QString join_advice = "片段都已保留。原因排除后点右上「重试生成」，只重新合成成片，不会重新提交片段，也不会再次扣费。";
    const QString clip_advice = "原因已修复时可点右上「重试生成」，只补失败片段；已成功的片段自动复用。";
    // Builds a task record; the error is left out when empty, so finished clips look as they do
    // without a failure.
    const auto clip = [](int episode, int n, const char* status, const std::string& error = "") {
        Json record = {{"episode", episode}, {"clip_id", "E0" + std::to_string(episode) + "_C0" + std::to_string(n)},
                       {"status", status}};
        if (!error.empty()) record["error"] = error;
        return record;
    };
    const Json made = {{"episode", 1}, {"status", "completed"}};
    // One project state with everything the user is told about it: the panel's lines, the failed
    // count, the status line and the title of the live page. Keeping these together shows that the
    // four places agree.
    struct Case {
        const char* name;
        std::string mode;      // the project's video mode
        Json manifest;         // the records of that mode's episode manifest
        Json tasks;            // 06_video_jobs.json
        QStringList panel;     // the failure panel's lines; none without a panel
        QString failed;        // 失败任务
        QString status;        // the run status line the count sets; empty: left as it was
        bool live_join_title;  // the live step-7 page heads "成片合成失败"
    };
    // A failed join counts only if its episode has no clip to blame. With a broken join in episode
    // 1 and a failed clip in episode 2 the count is 2: one clip, one join, while episode 2's
    // incomplete join adds nothing. A stopped clip makes neither a failure, and a later finished
    // record for an episode overrides its earlier failed one.
    const std::vector<Case> cases = {
        {"join failed alone", "ark",
         Json::array({made, {{"episode", 2}, {"status", "failed"}, {"error", broken}}}),
         Json::array({clip(1, 1, "completed"), clip(2, 1, "completed"), clip(2, 2, "completed")}),
         {"成片合成失败 · 1 集未能合成", QString::fromStdString("第 02 集合成失败：" + broken), join_advice}, "1",
         QString::fromStdString("失败 · 第 02 集合成失败：" + broken), true},
        {"its episode's clip failed", "ark",
         Json::array({made, {{"episode", 2}, {"status", "failed"}, {"error", "视频片段不完整：1/2"}}}),
         Json::array({clip(1, 1, "completed"), clip(2, 1, "completed"), clip(2, 2, "failed", "远端返回 500")}),
         {"视频生成失败 · 1 个片段未生成", "首个失败：E02_C02\u3000远端返回 500", clip_advice}, "1", "失败 · 远端返回 500",
         false},
        {"another episode's clip failed", "ark",
         Json::array({{{"episode", 1}, {"status", "failed"}, {"error", broken}},
                      {{"episode", 2}, {"status", "failed"}, {"error", "视频片段不完整：1/2"}}}),
         Json::array({clip(1, 1, "completed"), clip(2, 1, "completed"), clip(2, 2, "failed", "远端返回 500")}),
         {"视频生成失败 · 1 个片段未生成", "首个失败：E02_C02\u3000远端返回 500",
          QString::fromStdString("第 01 集合成失败：" + broken), clip_advice},
         "2", "失败 · 远端返回 500", false},
        {"its episode's clip stopped", "ark",
         Json::array({{{"episode", 1}, {"status", "failed"}, {"error", "视频片段不完整：1/2"}}}),
         Json::array({clip(1, 1, "completed"), clip(1, 2, "cancelled")}), {}, "0", "", false},
        {"an old failure joined since", "ark",
         Json::array({made, {{"episode", 2}, {"status", "failed"}, {"error", broken}},
                      {{"episode", 2}, {"status", "completed"}}}),
         Json::array({clip(1, 1, "completed"), clip(2, 1, "completed")}), {}, "0", "", false},
        {"motion comic", "motion_comic", Json::array({{{"episode", 1}, {"status", "failed"}, {"error", broken}}}),
         Json::array({clip(1, 1, "completed")}),
         {"成片合成失败 · 1 集未能合成", QString::fromStdString("第 01 集合成失败：" + broken), join_advice}, "1",
         QString::fromStdString("失败 · 第 01 集合成失败：" + broken), true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path project =
            desktop_fixtures::live_project("合成失败_" + std::to_string(++row), "failed", "视频生成", "本轮没有完成");
        desktop_fixtures::write_json(project / "config.json",
                                     {{"title", "雾港来信"}, {"episode_count", 2}, {"video", {{"mode", c.mode}}}});
        desktop_fixtures::write_json(project / "06_video_jobs.json", c.tasks);
        // The video mode decides which manifest is read, so the same kind of record goes into a
        // different file for a motion comic.
        const char* manifest = c.mode == "motion_comic" ? "07_motion_previews.json" : "07_final_episodes.json";
        desktop_fixtures::write_json(project / manifest, c.manifest);
        MainWindow w(false, q(project));
        ASSERT_TRUE(w.running_page && w.running_page->video_page);
        EXPECT_EQ(w.running_page->center_title->text() == "成片合成失败", c.live_join_title)
            << w.running_page->center_title->text().toStdString();
        EXPECT_EQ(w.column.failed_tasks_label->text(), c.failed);
        // The count is right from the start and has to stay the same when the list is refreshed.
        // The status line changes only for cases that expect a text; with none, it is compared
        // with what it read just before.
        const QString status_before = w.column.run_status_label->text();
        w._refresh_clip_list();
        EXPECT_EQ(w.column.failed_tasks_label->text(), c.failed);
        EXPECT_EQ(w.column.failed_tasks_label->objectName(), c.failed == "0" ? "muted" : "bad");
        EXPECT_EQ(w.column.run_status_label->text(), c.status.isEmpty() ? status_before : c.status);

        std::unique_ptr<QWidget> page(w._review_center(7));
        QStringList panel;
        // Without a panel the list stays empty, which is what the cases without a failure expect,
        // so one comparison serves both.
        if (auto* frame = page->findChild<QFrame*>("errorPanel"))
            for (auto* label : frame->findChildren<QLabel*>()) panel << label->text();
        EXPECT_EQ(panel, c.panel);
        const QString eyebrow = c.panel.isEmpty() ? "第 7 步  /  已完成结果" : "第 7 步  /  生成失败";
        QLabel* head = nullptr;
        for (auto* label : page->findChildren<QLabel*>())
            if (label->text() == eyebrow) head = label;
        ASSERT_NE(head, nullptr) << eyebrow.toStdString();
        EXPECT_EQ(head->objectName(), c.panel.isEmpty() ? "good" : "bad");
    }
}

// The viewed step-7 page follows the manifest's failed joins: another cause
// of the same failed episode rebuilds it.
TEST_F(Review, TheViewedStepSevenPageFollowsTheFailedJoins) {
    const stdfs::path project = desktop_fixtures::live_project("合成失败_跟随", "failed", "视频生成");
    desktop_fixtures::write_json(project / "06_video_jobs.json",
                                 Json::array({{{"episode", 1}, {"clip_id", "E01_C01"}, {"status", "completed"}}}));
    // Replaces the manifest with one failed episode and the given cause. Episode and state stay
    // the same between calls, so only the cause can make the page change.
    const auto fail_with = [&](const std::string& cause) {
        desktop_fixtures::write_json(project / "07_final_episodes.json",
                                     Json::array({{{"episode", 1}, {"status", "failed"}, {"error", cause}}}));
    };
    const auto detail = [](QWidget* page) {
        // Reads the second label of the panel, the one naming the failure, and gives an empty text
        // when there is no page, no panel or no such label, so a missing panel shows as a failed
        // comparison and not as a crash.
        auto* frame = page ? page->findChild<QFrame*>("errorPanel") : nullptr;
        const auto labels = frame ? frame->findChildren<QLabel*>() : QList<QLabel*>();
        return labels.size() > 1 ? labels[1]->text() : QString();
    };
    fail_with("FFmpeg 合成失败：磁盘空间不足");
    MainWindow w(false, q(project));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.show_step(7);
    EXPECT_EQ(detail(w.review_center), "第 01 集合成失败：FFmpeg 合成失败：磁盘空间不足");
    QWidget* before = w.review_center;
    // The same two calls are made with nothing changed and again after the new cause. The first
    // time the page must be the very same object, or an idle poll would throw away the user's
    // scroll place.
    w._refresh_clip_list();
    w._refresh_step_review_if_viewing(7);
    EXPECT_EQ(w.review_center, before);  // nothing changed: the page stays

    // Rewritten at once, the file may keep its time: its size tells the change.
    fail_with("FFmpeg 合成失败：视频文件不完整或已损坏，无法解码");
    w._refresh_clip_list();
    w._refresh_step_review_if_viewing(7);
    ASSERT_NE(w.review_center, before);
    EXPECT_EQ(detail(w.review_center), "第 01 集合成失败：FFmpeg 合成失败：视频文件不完整或已损坏，无法解码");
}

namespace {

// Two clips whose every level holds fields the text does not show.
Json hidden_fields_board() {
    // Nearly all values carry the clip's number, so a field that ends up in the wrong clip is
    // noticed and not mistaken for the right one. The board has no mark for user edits, which lets
    // a comparison with the original also show whether that mark was taken back.
    Json clips = Json::array();
    for (int c = 1; c <= 2; ++c) {
        const std::string n = std::to_string(c);
        clips.push_back({{"clip_id", "E01_C0" + n},
                         {"scene", "账房" + n},
                         {"duration_seconds", 8},
                         {"characters", Json::array({"林舟"})},
                         {"props", Json::array()},
                         {"spatial_anchor", "案台" + n},
                         {"dramatic_purpose", "查账" + n},
                         {"video_prompt", "昏黄油灯，账本特写 " + n},
                         {"camera_plan", {{"axis", "左" + n}, {"lens", "35mm"}}},
                         {"continuity_in", "账本合着 " + n},
                         {"shots", Json::array({{{"shot_no", 1},
                                                 {"duration_seconds", 8},
                                                 {"framing", "近景"},
                                                 {"composition", "账本居中"},
                                                 {"action", "周凯翻开账本发现是空本" + n},
                                                 {"movement", "缓推"},
                                                 {"transition", "切"},
                                                 {"lighting", "油灯 " + n}}})},
                         {"dialogue", Json::array({{{"source_line_id", "D" + n},
                                                    {"speaker", "林舟"},
                                                    {"line", "这笔账不对" + n},
                                                    {"start_second", 1},
                                                    {"end_second", 3},
                                                    {"delivery", "低声 " + n},
                                                    {"shot_no", 1}}})},
                         {"sound", Json::array({"雨声"})}});
    }
    return {{"episode", 1}, {"title", "账本"}, {"plan_format", 2}, {"source_script_sha256", "s1"}, {"clips", clips}};
}

}  // namespace

// Text deleted and saved, then undone: the board comes back as it was, every
// hidden field included, in the editor and in the file, also when the page
// was built again between the save and the undo.
TEST_F(Review, UndoAfterTheAutosaveGivesBackTheBoardWithItsHiddenFields) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    const Json original = hidden_fields_board();
    // The span is worked out from the text on screen, as the positions depend on how the board is
    // rendered.
    struct Deletion {
        const char* name;
        std::function<std::pair<int, int>(const QString&)> span;  // what is selected and deleted
    };
    const std::vector<Deletion> deletions = {
        {"everything", [](const QString& t) { return std::pair{0, int(t.size())}; }},
        {"the first clip block",
         [](const QString& t) { return std::pair{int(t.indexOf("\n\n###")), int(t.indexOf("\n\n###", t.indexOf("\n\n###") + 1))}; }},
        {"a dialogue line", [](const QString& t) { return std::pair{int(t.indexOf("  @林舟")), int(t.indexOf("\n", t.indexOf("  @林舟")) + 1)}; }},
    };
    for (const bool rebuild : {false, true}) {
        for (const Deletion& deletion : deletions) {
            SCOPED_TRACE(std::string(deletion.name) + (rebuild ? ", page built again" : ""));
            desktop_fixtures::write_json(board, original);
            // Without this the rebuild in a later round would find the third board already there
            // and change nothing.
            stdfs::remove(folder / "05_storyboards" / "episode_003.json");
            MainWindow w(false, q(folder));
            ReviewPage* page = typing_on_step6(w);
            QTextEdit* viewer = page->viewer();
            const QString shown = viewer->toPlainText();
            const auto [from, to] = deletion.span(shown);
            ASSERT_GE(from, 0);
            ASSERT_GT(to, from);
            delete_between(viewer, from, to, Qt::Key_Delete);
            // Waits for the save that drops the deleted part. From this moment the hidden fields
            // are no longer in the file, so the undo can only get them back from what the page or
            // the window remembers.
            ASSERT_TRUE(settles([&] { return read_json(board) != original; }, 3000));
            if (rebuild) {
                page = rebuilt(w);
                viewer = page->viewer();
                ASSERT_EQ(QApplication::focusWidget(), viewer);
            }
            QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier);
            EXPECT_EQ(viewer->toPlainText(), shown);
            // The whole record is compared, not only the clips. Text alone could not bring back
            // the camera plan or the lighting, and a mark for user edits left behind would make
            // the two differ as well.
            EXPECT_TRUE(settles([&] { return read_json(board) == original; }, 3000)) << app::fs::read_utf8(board);
            EXPECT_EQ(read_json(folder / "05_storyboards_index.json")[0], original);
        }
    }
}

// A block split by a typed header line and saved, two joined by deleting a
// header line and saved, then all undone and redone: each time the file is
// the board as it was, the clip split off back under its own id.
TEST_F(Review, UndoAndRedoOfASplitAndAJoinGiveBackTheSavedBoards) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    // Three clips are needed: the first gets a second shot, so there is something to split off,
    // and the third is joined to the second later. Its values are changed so that none can be
    // confused with the clip it was copied from.
    Json original = hidden_fields_board();
    Json second = original["clips"][0]["shots"][0];
    second.update(Json{{"shot_no", 2}, {"duration_seconds", 4.5}, {"framing", "特写"}, {"action", "林舟合上账本"},
                       {"lighting", "油灯 1b"}});
    original["clips"][0]["shots"].push_back(second);
    Json third = original["clips"][1];
    third.update(Json{{"clip_id", "E01_C03"}, {"scene", "账房3"}, {"video_prompt", "账本特写 3"}});
    third["shots"][0].update(Json{{"action", "林舟点灯"}, {"lighting", "油灯 3"}});
    third["dialogue"][0].update(Json{{"line", "灯芯短了"}, {"delivery", "低声 3"}});
    original["clips"].push_back(third);
    desktop_fixtures::write_json(board, original);
    MainWindow w(false, q(folder));
    ReviewPage* page = typing_on_step6(w);
    QTextEdit* viewer = page->viewer();
    const QString opened = viewer->toPlainText();

    QTextCursor caret(viewer->document());
    // The caret goes to the start of the second shot, so the inserted header cuts the first clip
    // in two, and that shot becomes a clip of its own.
    caret.setPosition(opened.indexOf("镜头2："));
    viewer->setTextCursor(caret);
    viewer->textCursor().insertText("###【第1集-02｜分场】\n");
    ASSERT_TRUE(settles([&] { return read_json(board)["clips"].size() == 4; }, 3000)) << app::fs::read_utf8(board);
    const QString header = "###【第1集-03｜账房3】\n";
    // Deleting the header of the last clip leaves its shots and lines under the clip before it,
    // which brings the count from four back to three.
    const int at = viewer->toPlainText().indexOf(header);
    delete_between(viewer, at, at + int(header.size()), Qt::Key_Delete);
    ASSERT_TRUE(settles([&] { return read_json(board)["clips"].size() == 3; }, 3000)) << app::fs::read_utf8(board);
    const QString edited = viewer->toPlainText();
    const Json joined = read_json(board);
    // The clip split off gets the next free number, 04, even though it stands second, because 02
    // and 03 belong to other clips. Its length of 4.5 is that of its only shot, and the shot keeps
    // its hidden lighting.
    ASSERT_EQ(joined["clips"][1]["clip_id"], "E01_C04");
    EXPECT_EQ(joined["clips"][1]["duration_seconds"], 4.5);
    EXPECT_EQ(joined["clips"][1]["shots"][0]["lighting"], "油灯 1b");
    // The lines that came over from the joined clip bring their own hidden fields along instead of
    // taking those of the clip they are now in.
    EXPECT_EQ(joined["clips"][2]["shots"][1]["lighting"], "油灯 3");  // the joined clip's own
    EXPECT_EQ(joined["clips"][2]["dialogue"][1]["delivery"], "低声 3");

    // Two presses undo the join and the split, back to the text first opened. The file has to
    // equal the original in full, so clip 3 must have its old id and hidden fields again and the
    // number 04 has to be gone.
    for (int i = 0; i < 2; ++i) QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(viewer->toPlainText(), opened);
    EXPECT_TRUE(settles([&] { return read_json(board) == original; }, 3000)) << app::fs::read_utf8(board);
    for (int i = 0; i < 2; ++i) QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(viewer->toPlainText(), edited);
    // After the redo the file equals the board saved after the join, so the split-off clip gets
    // the same id, 04, as the first time and not a new one.
    EXPECT_TRUE(settles([&] { return read_json(board) == joined; }, 3000)) << app::fs::read_utf8(board);
}

// Enter in the middle of an action and typing after it: the rest of the line
// stands on a line the board cannot hold, and the editor says so beside it and under it.
TEST_F(Review, ALineTheBoardCannotHoldIsMarkedNotSaved) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    desktop_fixtures::write_json(board, hidden_fields_board());
    MainWindow w(false, q(folder));
    ReviewPage* page = typing_on_step6(w);
    QTextEdit* viewer = page->viewer();
    EXPECT_TRUE(page->unread_label()->isHidden());
    // Three characters on is just behind "周凯翻", in the middle of the action's text.
    const int at = viewer->toPlainText().indexOf("周凯翻") + 3;
    QTextCursor caret(viewer->document());
    caret.setPosition(at);
    viewer->setTextCursor(caret);
    QTest::keyClick(viewer, Qt::Key_Return);
    QTest::keyClicks(viewer, "qzx");
    // Counts from 0, while the message to the user counts from 1, hence the line plus one below.
    const int line = viewer->textCursor().blockNumber();
    EXPECT_EQ(viewer->textCursor().block().text(), "qzx开账本发现是空本1");
    // The file holds only the part of the action that still stands behind its label. The rest of
    // the line is in the editor alone, which is why the page must say so and not merely save
    // quietly.
    ASSERT_TRUE(settles([&] { return read_json(board)["clips"][0]["shots"][0]["action"] == "周凯翻"; }, 3000))
        << app::fs::read_utf8(board);
    ASSERT_TRUE(settles([&] { return page->unread_label()->isVisible(); }, 2000));
    EXPECT_TRUE(page->unread_label()->text().startsWith("第 " + QString::number(line + 1) + " 行未保存"))
        << page->unread_label()->text().toStdString();
    // One mark, on exactly the stray line, and the same words as the accessible description, so
    // the warning also reaches someone who does not see the mark.
    const auto marks = viewer->extraSelections();
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks[0].cursor.block().blockNumber(), line);
    EXPECT_EQ(viewer->accessibleDescription(), page->unread_label()->text());
    // Joined back with Backspace at the start of the line, nothing is left unsaid.
    caret.setPosition(viewer->document()->findBlockByNumber(line).position());
    viewer->setTextCursor(caret);
    QTest::keyClick(viewer, Qt::Key_Backspace);
    EXPECT_TRUE(settles([&] { return read_json(board)["clips"][0]["shots"][0]["action"] == "周凯翻qzx开账本发现是空本1"; }, 3000));
    EXPECT_TRUE(settles([&] { return page->unread_label()->isHidden(); }, 2000));
    EXPECT_TRUE(viewer->extraSelections().isEmpty());
}

namespace {

// Puts the caret right after the first `after` in the editor's text and types `keys` there.
void type_after(QTextEdit* viewer, const QString& after, const QString& keys) {
    // The text must be present, or the caret would land at some other place. Typing goes through
    // key events, so it lands in the undo history and starts the autosave as a user's would.
    const int at = viewer->toPlainText().indexOf(after);
    ASSERT_GE(at, 0) << after.toStdString();
    QTextCursor caret(viewer->document());
    caret.setPosition(at + int(after.size()));
    viewer->setTextCursor(caret);
    QTest::keyClicks(viewer, keys);
}

// Ctrl+Z in the editor until `done` holds, at most `most` times.
bool undo_until(QTextEdit* viewer, const std::function<bool()>& done, int most = 20) {
    // The condition is checked before each press, so no press too many is made once it holds. The
    // limit keeps an undo that never gets there from looping for ever; the return value tells
    // which of the two happened.
    for (int i = 0; i < most && !done(); ++i) QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier);
    return done();
}

}  // namespace

// Edits saved one after another, then the board left (for step 7, for E02's
// board, or both) and opened again, or shown on the window's live page:
// Ctrl+Z takes every edit back, and the file and its index entry are the
// board as it was opened, every field.
TEST_F(Review, UndoReachesBackOverLeavingTheBoardAndComingBack) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    const Json original = hidden_fields_board();
    desktop_fixtures::write_json(folder / "06_video_jobs.json", Json::array());
    // Checks in between that step 7 was really reached. A refused switch would leave the editor
    // with its own history, and the test would prove nothing.
    const auto to_step7_and_back = [](MainWindow& w) {
        w.show_step(7);
        ASSERT_EQ(qobject_cast<ReviewPage*>(w.review_center)->step(), 7);
        w.show_step(6);
    };
    const auto to_e02_and_back = [this](MainWindow& w) {
        page_of(w)->selector()->setCurrentIndex(1);
        ASSERT_TRUE(page_of(w)->viewer()->toPlainText().contains("走吧。"));
        page_of(w)->selector()->setCurrentIndex(0);
    };
    const auto nothing = [](MainWindow&) {};
    // (before the edits, after them: the board left and shown again)
    const std::tuple<const char*, std::function<void(MainWindow&)>, std::function<void(MainWindow&)>> ways[] = {
        {"step 7 and back", nothing, to_step7_and_back},
        {"E02 and back", nothing, to_e02_and_back},
        {"both", nothing, [&](MainWindow& w) { to_step7_and_back(w); to_e02_and_back(w); }},
        // The page the window opens on, showing the board already: shown again as it was.
        {"the live page", [](MainWindow& w) { w.show_live_progress(); w.show_step(6); },
         [](MainWindow& w) {
             QWidget* was = w.live_center;
             w.show_live_progress();
             ASSERT_NE(qobject_cast<ReviewPage*>(w.live_center), nullptr);
             EXPECT_EQ(w.live_center, was);
         }},
    };
    for (const auto& [way, before_edits, leave_and_come_back] : ways) {
        SCOPED_TRACE(way);
        desktop_fixtures::write_json(board, original);
        MainWindow w(false, q(folder));
        typing_on_step6(w);
        before_edits(w);
        QTextEdit* viewer = page_of(w)->viewer();
        const QString shown = viewer->toPlainText();
        // Two edits of different size, each saved before the next: three letters, then a whole
        // clip block. The undo has to cross both saves, and the second one also has to bring back
        // hidden fields.
        type_after(viewer, "周凯翻开账本发现是空本1", "abc");
        ASSERT_TRUE(settles([&] { return read_json(board)["clips"][0]["shots"][0]["action"] == "周凯翻开账本发现是空本1abc"; }, 3000));
        // The second clip's whole block.
        const QString text = viewer->toPlainText();
        const int second = int(text.indexOf("\n\n###", text.indexOf("\n\n###") + 1));
        delete_between(viewer, second, int(text.size()), Qt::Key_Delete);
        ASSERT_TRUE(settles([&] { return read_json(board)["clips"].size() == 1; }, 3000)) << app::fs::read_utf8(board);

        leave_and_come_back(w);
        // Looks at the page on show, since on the live page's way that is not the review centre.
        viewer = qobject_cast<ReviewPage*>(w.center_stack->currentWidget())->viewer();
        EXPECT_EQ(viewer->toPlainText(), text.left(second));
        // How many presses are needed depends on how typing is grouped, so the test undoes until
        // the first text is back and then expects the file and the index entry to be the original
        // board.
        EXPECT_TRUE(undo_until(viewer, [&] { return viewer->toPlainText() == shown; }));
        EXPECT_TRUE(settles([&] { return read_json(board) == original; }, 3000)) << app::fs::read_utf8(board);
        EXPECT_EQ(read_json(folder / "05_storyboards_index.json")[0], original);
    }
}

// Two windows on one board: A's edit saved, then B's save of another line
// reaches A (on screen, or while A was on step 7): A's Ctrl+Z takes back A's
// own edit and keeps B's, on screen and in the file.
TEST_F(Review, UndoInOneWindowKeepsAnotherWindowsSave) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    desktop_fixtures::write_json(folder / "06_video_jobs.json", Json::array());
    // The two flags say whether A is on another step while B saves, and whether B has typed before
    // A's save. With the second, B's edit was made against an older board and is merged when it is
    // saved.
    const std::tuple<const char*, bool, bool> ways[] = {
        {"on screen", false, false}, {"B typing first", false, true}, {"while A was on step 7", true, false}};
    for (const auto& [way, away, b_first] : ways) {
        SCOPED_TRACE(way);
        desktop_fixtures::write_json(board, ledger_board());
        desktop_fixtures::write_json(folder / "05_storyboards_index.json", Json::array({ledger_board()}));
        MainWindow a(false, q(folder)), b(false, q(folder));
        QTextEdit* viewer_b = typing_on_step6(b)->viewer();
        QTextEdit* viewer_a = typing_on_step6(a)->viewer();
        if (b_first) type_after(viewer_b, "运镜：缓推", "BBB");
        type_after(viewer_a, "动作：翻开账本", "AAA");
        // B typed earlier, so its quiet period would end first. Saving A at once keeps the
        // intended order: A's save, then B's.
        if (b_first) page_of(a)->flush_storyboard(true);
        ASSERT_TRUE(settles([&] { return read_json(board)["clips"][0]["shots"][0]["action"] == "翻开账本AAA"; }, 3000));
        if (away) a.show_step(7);
        if (!b_first) type_after(viewer_b, "运镜：缓推", "BBB");
        ASSERT_TRUE(settles([&] { return read_json(board)["clips"][0]["shots"][0]["movement"] == "缓推BBB"; }, 3000));
        EXPECT_EQ(read_json(board)["clips"][0]["shots"][0]["action"], "翻开账本AAA");
        if (away) a.show_step(6);
        viewer_a = page_of(a)->viewer();
        // A must have taken in B's change before the undo starts; only then does the undo run over
        // a text that has changed beneath A's history.
        ASSERT_TRUE(settles([&] { return viewer_a->toPlainText().contains("运镜：缓推BBB"); }));

        EXPECT_TRUE(undo_until(viewer_a, [&] { return !viewer_a->toPlainText().contains("AAA"); }, 8));
        EXPECT_TRUE(viewer_a->toPlainText().contains("动作：翻开账本\n"));
        EXPECT_TRUE(viewer_a->toPlainText().contains("运镜：缓推BBB"));
        // A's undo is itself an edit and is saved in turn. That save must write back only the
        // action, and B's movement, the hidden prompt and the index entry have to come through it.
        EXPECT_TRUE(settles([&] { return read_json(board)["clips"][0]["shots"][0]["action"] == "翻开账本"; }, 3000))
            << app::fs::read_utf8(board);
        const Json saved = read_json(board);
        EXPECT_EQ(saved["clips"][0]["shots"][0]["movement"], "缓推BBB");
        EXPECT_EQ(saved["clips"][0]["video_prompt"], "昏黄油灯，账本特写");
        EXPECT_EQ(read_json(folder / "05_storyboards_index.json")[0], saved);
    }
}

// The window's histories stay bounded, dropping what is oldest: the board
// left longest ago, the edits made first.
TEST(BoardHistories, KeepTheNewestWithinTheirBounds) {
    using Edit = EditHistory::Edit;
    const Json board = {{"episode", 1}};
    BoardHistories kept;
    // A board without anything to undo or redo is not kept, and 0 is returned instead of an id, so
    // merely looking at boards does not push out the ones with edits.
    EXPECT_EQ(kept.keep("untouched", "t", false, {}, board, true, nullptr), 0u);
    EXPECT_EQ(kept.find("untouched"), nullptr);
    // Runs one past the limit. The first board stored is dropped, while the second and the last
    // are still found.
    for (std::size_t n = 0; n <= BoardHistories::MOST_BOARDS; ++n)
        EXPECT_GT(kept.keep("b" + std::to_string(n), "t", false, {{Edit{0, "", "x"}}, {}}, board, true, nullptr), 0u);
    EXPECT_EQ(kept.find("b0"), nullptr);
    EXPECT_NE(kept.find("b1"), nullptr);
    EXPECT_NE(kept.find("b" + std::to_string(BoardHistories::MOST_BOARDS)), nullptr);

    EditHistory::Stacks many;
    // Of 1500 edits the first 500 are dropped, so the oldest left is number 500 and the newest
    // 1499. Undo works from the back, which means the edits nearest to the present survive.
    for (int i = 0; i < 1500; ++i) many.undo.push_back({i, "", "x"});
    // The redo to make last is at the front: the one beyond the characters' bound goes.
    many.redo = {{0, QString(BoardHistories::MOST_CHARACTERS, u'y'), ""}, {0, "", "z"}};
    kept.keep("b1", "t", false, many, board, false, nullptr);
    ASSERT_NE(kept.find("b1"), nullptr);
    // A copy, because the store is changed again before the comparison at the end.
    const EditHistory::Stacks b1 = kept.find("b1")->history;
    ASSERT_EQ(b1.undo.size(), BoardHistories::MOST_EDITS);
    EXPECT_EQ(b1.undo.front().at, 500);
    EXPECT_EQ(b1.undo.back().at, 1499);
    EXPECT_EQ(b1.redo, (std::vector<Edit>{{0, "", "z"}}));

    // The window taking over gets all but typing not yet saved.
    kept.keep("b2", "typed", true, {{Edit{0, "", "x"}}, {}}, board, false, nullptr);
    BoardHistories next;
    next.adopt(kept);
    EXPECT_EQ(next.find("b2"), nullptr);
    ASSERT_NE(next.find("b1"), nullptr);
    EXPECT_EQ(next.find("b1")->history, b1);
}

namespace {

// Three clips whose every level holds fields the text does not show.
Json three_clip_board() {
    Json board = hidden_fields_board();
    // Copied from the second clip and then given values of its own at each level, hidden ones
    // included, so a block that is moved can be told from its neighbours by more than its id.
    Json third = board["clips"][1];
    third.update(Json{{"clip_id", "E01_C03"}, {"scene", "账房3"}, {"video_prompt", "昏黄油灯，账本特写 3"},
                      {"continuity_in", "账本合着 3"}, {"camera_plan", {{"axis", "左3"}, {"lens", "50mm"}}}});
    third["shots"][0].update(Json{{"action", "林舟点灯照亮账本3"}, {"lighting", "油灯 3"}});
    third["dialogue"][0].update(Json{{"source_line_id", "D3"}, {"line", "灯芯短了3"}, {"delivery", "低声 3"}});
    board["clips"].push_back(third);
    return board;
}

// The place of clip n's block (from 1, its blank line first) in the editor's text: [from, to).
std::pair<int, int> block_of(const QString& text, int n) {
    // The header is matched by its episode and number, which fits episode 1 and single-digit
    // clips. The search for the next block starts two characters on, past this block's own blank
    // line; the last block runs to the end of the text.
    const int from = int(text.indexOf(QString("\n\n###【第1集-0%1").arg(n)));
    const int next = int(text.indexOf("\n\n###", from + 2));
    return {from, next < 0 ? int(text.size()) : next};
}

// Only selects, without touching the text, so the caller decides whether a cut, typing or an
// insertion follows. The caret ends at `to`.
void select_span(QTextEdit* viewer, int from, int to) {
    QTextCursor selection(viewer->document());
    selection.setPosition(from);
    selection.setPosition(to, QTextCursor::KeepAnchor);
    viewer->setTextCursor(selection);
}

// A new cursor has no selection, so this also clears one left over from a cut.
void caret_at(QTextEdit* viewer, int at) {
    QTextCursor caret(viewer->document());
    caret.setPosition(at);
    viewer->setTextCursor(caret);
}

}  // namespace

// The four ways an edit went wrong once, each on the real page against the
// real storyboard text services: a block cut, autosaved, pasted and typed
// into keeps its own fields and id; A's move is undone after B's save
// reached A; another episode's text pasted over a board saves nothing over
// either episode's number; a length the video service cannot make is told
// where it is typed and in the question before the run.
TEST_F(Review, CutPasteMoveEpisodeAndLengthCases) {
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    const stdfs::path index = folder / "05_storyboards_index.json";
    const Json original = three_clip_board();
    const Json e02 = board_of(2, "走吧。");
    // Both files are put back before each case, as the cases save into them. The index gets both
    // episodes, so a save under the wrong number would show in the entry of the other one.
    const auto opened = [&] {
        desktop_fixtures::write_json(board, original);
        desktop_fixtures::write_json(index, Json::array({original, e02}));
    };
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"cut, autosave, paste above the first clip and type",
         [&] {
             MainWindow w(false, q(folder));
             QTextEdit* viewer = typing_on_step6(w)->viewer();
             const auto [from, to] = block_of(viewer->toPlainText(), 2);
             select_span(viewer, from, to);
             // The block leaves the editor for the clipboard, and the autosave then drops clip 2
             // from the file. When it is pasted the file no longer knows its fields, so they have
             // to come from what the page still remembers about the block.
             QTest::keyClick(viewer, Qt::Key_X, Qt::ControlModifier);
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"].size() == 2; }, 3000));
             caret_at(viewer, block_of(viewer->toPlainText(), 1).first);
             QTest::keyClick(viewer, Qt::Key_V, Qt::ControlModifier);
             type_after(viewer, "动作：周凯翻开账本发现是空本2", "qq");
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"].size() == 3; }, 3000));
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"][0]["shots"][0]["action"] == "周凯翻开账本发现是空本2qq"; }, 3000))
                 << app::fs::read_utf8(board);
             // The expected clip is the original one with its own id and hidden fields, with only
             // the typed letters added. It now stands first, and the clip that used to be first
             // follows unchanged.
             Json expected = original["clips"][1];
             expected["shots"][0]["action"] = "周凯翻开账本发现是空本2qq";
             EXPECT_EQ(read_json(board)["clips"][0], expected);
             EXPECT_EQ(read_json(board)["clips"][1], original["clips"][0]);
         }},
        {"two pages: A's move undone after B's save",
         [&] {
             MainWindow a(false, q(folder)), b(false, q(folder));
             QTextEdit* viewer_b = typing_on_step6(b)->viewer();
             QTextEdit* viewer_a = typing_on_step6(a)->viewer();
             const QString shown = viewer_a->toPlainText();
             // A cuts clip 1 and pastes it below clip 2.
             const auto [from, to] = block_of(shown, 1);
             select_span(viewer_a, from, to);
             QTest::keyClick(viewer_a, Qt::Key_X, Qt::ControlModifier);
             caret_at(viewer_a, block_of(viewer_a->toPlainText(), 2).second);
             QTest::keyClick(viewer_a, Qt::Key_V, Qt::ControlModifier);
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"][1]["clip_id"] == "E01_C01"; }, 3000))
                 << app::fs::read_utf8(board);
             // B, on the same board, types in clip 3.
             type_after(viewer_b, "灯芯短了3", "BB");
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"][2]["dialogue"][0]["line"] == "灯芯短了3BB"; }, 3000))
                 << app::fs::read_utf8(board);
             ASSERT_TRUE(settles([&] { return viewer_a->toPlainText().contains("灯芯短了3BB"); }));
             // The move is undone when the scene of clip 1 is present and stands before that of
             // clip 2. During the undo clip 1 may be missing for a moment, so its presence is
             // checked first.
             const auto moved_back = [&] {
                 const QString text = viewer_a->toPlainText();
                 return text.contains("账房1") && text.indexOf("账房1") < text.indexOf("账房2");
             };
             EXPECT_TRUE(undo_until(viewer_a, moved_back, 10));
             EXPECT_TRUE(viewer_a->toPlainText().contains("灯芯短了3BB"));
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"][0]["clip_id"] == "E01_C01"; }, 3000))
                 << app::fs::read_utf8(board);
             Json expected = original;
             expected["clips"][2]["dialogue"][0]["line"] = "灯芯短了3BB";
             expected["user_edited"] = true;
             // Clip 1 is back in first place with its fields, and B's letters in clip 3 are kept,
             // although A's history was made before they existed.
             EXPECT_EQ(read_json(board)["clips"], expected["clips"]);
         }},
        {"E02's text pasted over E01's board",
         [&] {
             MainWindow w(false, q(folder));
             ReviewPage* page = typing_on_step6(w);
             QTextEdit* viewer = page->viewer();
             select_span(viewer, 0, int(viewer->toPlainText().size()));
             // Replaces the whole text in one edit with the render of another episode, header
             // included. The file decides which episode is saved, not the number in the pasted
             // text: the board stays episode 1, its clip gets an id of episode 1, and the second
             // index entry is not touched.
             viewer->textCursor().insertText(QString::fromStdString(app::storyboard_text::render(e02)));
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"].size() == 1; }, 3000)) << app::fs::read_utf8(board);
             const Json saved = read_json(board);
             EXPECT_EQ(saved["episode"], 1);
             EXPECT_EQ(saved["clips"][0]["dialogue"][0]["line"], "走吧。");
             EXPECT_EQ(saved["clips"][0]["clip_id"].get<std::string>().rfind("E01_", 0), 0u) << saved.dump();
             const Json entries = read_json(index);
             ASSERT_EQ(entries.size(), 2u);
             EXPECT_EQ(entries[0], saved);
             EXPECT_EQ(entries[1], e02);
             ASSERT_TRUE(settles([&] { return page->unread_label()->isVisible(); }, 2000));
             EXPECT_TRUE(page->unread_label()->text().startsWith("第 1 行的集数未保存：这是第 1 集的分镜"))
                 << page->unread_label()->text().toStdString();
         }},
        {"16.5 s named where it is typed and in the question",
         [&] {
             // The configuration and the key are in place before the window is built, so that a
             // video service with limits is chosen; both would outlast this case and are taken
             // away at its end.
             job_fixtures::write_user_config();
             ::setenv("ARK_API_KEY", "sk-ark-review", 1);
             MainWindow w(false, q(folder));
             ReviewPage* page = typing_on_step6(w);
             QTextEdit* viewer = page->viewer();
             // Three characters past the start of "时长：8秒" stands the 8. Selecting that one digit
             // and typing replaces it, which makes the line read 16.5 seconds.
             const int at = int(viewer->toPlainText().indexOf("时长：8秒")) + 3;
             select_span(viewer, at, at + 1);
             QTest::keyClicks(viewer, "16.5");
             ASSERT_TRUE(settles([&] { return read_json(board)["clips"][0]["duration_seconds"] == 16.5; }, 3000));
             ASSERT_TRUE(settles([&] { return page->unread_label()->isVisible(); }, 2000));
             const QString note = page->unread_label()->text();
             // The number of line breaks before the spot gives the line from 0; the note counts
             // from 1.
             const int line = int(viewer->toPlainText().left(at).count('\n'));
             EXPECT_TRUE(note.contains("第 " + QString::number(line + 1) + " 行写的 16.5 秒会按 15 秒生成")) << note.toStdString();
             EXPECT_EQ(viewer->extraSelections().size(), 1);
             // The question before a new run names the same limit: 16.5 is above the range of 2 to
             // 15 and will be made as 15. The second clip has 8 seconds, lies within the range and
             // is not mentioned.
             const QString question = QString::fromStdString(w._rerender_line("full", true));
             EXPECT_TRUE(question.contains("时长：所选视频服务只能生成 2-15 秒的片段，第 1 集 E01_C01 写的是 16.5 秒，会按 15 秒生成"))
                 << question.toStdString();
             EXPECT_FALSE(question.contains("E01_C02")) << question.toStdString();
             ::unsetenv("ARK_API_KEY");
             std::error_code ec;
             stdfs::remove(CONFIG(), ec);
         }},
    };
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        opened();
        run();
    }
}

// A block cut from E01's board and pasted into E02's through the board
// chooser, E01 saved as E02 is shown (at once, or after E01's autosave): the
// clip keeps every field it had, each shot's and line's too, under E02's id.
TEST_F(Review, ABlockCutFromOneEpisodesBoardAndPastedIntoAnothersKeepsItsFields) {
    const stdfs::path one = folder / "05_storyboards" / "episode_001.json";
    const stdfs::path two = folder / "05_storyboards" / "episode_002.json";
    const Json original = three_clip_board();
    // In one round the cut is already on disk before the boards are switched, in the other the
    // switch itself saves it. The fields of the cut clip have to survive either way, although by
    // the time of the paste neither file contains them.
    for (const bool autosave_first : {false, true}) {
        SCOPED_TRACE(autosave_first ? "E01 autosaved before the switch" : "E01 saved by the switch");
        desktop_fixtures::write_json(one, original);
        desktop_fixtures::write_json(two, board_of(2, "走吧。"));
        desktop_fixtures::write_json(folder / "05_storyboards_index.json", Json::array({original, board_of(2, "走吧。")}));
        MainWindow w(false, q(folder));
        ReviewPage* page = typing_on_step6(w);
        QTextEdit* viewer = page->viewer();
        const auto [from, to] = block_of(viewer->toPlainText(), 3);
        select_span(viewer, from, to);
        QTest::keyClick(viewer, Qt::Key_X, Qt::ControlModifier);
        if (autosave_first) ASSERT_TRUE(settles([&] { return read_json(one)["clips"].size() == 2; }, 3000));
        // The board chooser, by the keyboard: E02.
        page->selector()->setFocus(Qt::TabFocusReason);
        // One press of the down key moves the chooser from the first board to the second. The text
        // has to change at once, and E01's file has to have lost the clip by then.
        QTest::keyClick(page->selector(), Qt::Key_Down);
        ASSERT_TRUE(viewer->toPlainText().contains("走吧。"));
        EXPECT_EQ(read_json(one)["clips"].size(), 2u);
        viewer->setFocus(Qt::MouseFocusReason);
        caret_at(viewer, int(viewer->toPlainText().size()));
        QTest::keyClick(viewer, Qt::Key_V, Qt::ControlModifier);
        ASSERT_TRUE(settles([&] { return read_json(two)["clips"].size() == 2; }, 3000)) << app::fs::read_utf8(two);
        const Json saved = read_json(two);
        Json expected = original["clips"][2];
        // Only the id changes: the clip takes the next number of its new episode, 02 after the one
        // clip already there. Everything else, the hidden fields of shots and lines included, is
        // compared with the original third clip of E01.
        expected["clip_id"] = "E02_C02";
        EXPECT_EQ(saved["clips"][1], expected);
        EXPECT_EQ(saved["episode"], 2);
        EXPECT_EQ(read_json(folder / "05_storyboards_index.json")[1], saved);
    }
}
