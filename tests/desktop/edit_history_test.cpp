// The editor history of the storyboard text on a real QTextEdit: the edits
// another writer's text is put in as, and the user's undo and redo around them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QTextEdit>

#include <map>

#include "desktop/edit_history.h"
#include "desktop_fixtures.h"

using desktop::EditHistory;

namespace {

std::string shown(const std::vector<EditHistory::Edit>& edits) {
    std::string out;
    for (const auto& e : edits)
        out += std::to_string(e.at) + ":" + e.before.toStdString() + ">" + e.after.toStdString() + ";";
    return out;
}

struct Editor {
    explicit Editor(const QString& text) {
        edit.setPlainText(text);
        history = new EditHistory(&edit);
        edit.show();
        edit.setFocus();
    }
    void caret_at(int at, int anchor = -1) {
        QTextCursor cursor(edit.document());
        cursor.setPosition(anchor < 0 ? at : anchor);
        cursor.setPosition(at, QTextCursor::KeepAnchor);
        edit.setTextCursor(cursor);
    }
    void undo() { QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier); }
    void redo() { QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }
    QString text() const { return edit.toPlainText(); }
    QTextEdit edit;
    EditHistory* history;
};

}  // namespace

TEST(EditHistory, AnotherTextGoesInAsTheEditsWhereItDiffers) {
    const std::tuple<const char*, QString, QString, std::string> cases[] = {
        {"same", "甲\n乙", "甲\n乙", ""},
        {"one character inside a line", "镜头1\n动作：翻开账本\n运镜：缓推", "镜头1\n动作：翻开旧账本\n运镜：缓推", "9:>旧;"},
        {"a line above, a word below", "一\n二\n三\n四", "零\n一\n二\n三\n肆", "0:>零\n;6:四>肆;"},
        {"a line gone", "一\n二\n三", "一\n三", "2:二\n>;"},
        {"two places apart", "一\n二\n三\n四\n五", "一\n贰\n三\n四\n伍\n六", "2:二>贰;8:五>伍\n六;"},
        {"one line kept between", "一\n二\n三\n四\n五", "一\n贰\n三\n肆\n五", "2:二>贰;6:四>肆;"},
        // Two faces sharing the first half of their surrogate pair: the pair is never split.
        {"surrogate pair", "a\U0001F600b", "a\U0001F603b", "1:\U0001F600>\U0001F603;"},
        {"from nothing", "", "新", "0:>新;"},
    };
    for (const auto& [name, from, to, edits] : cases) EXPECT_EQ(shown(EditHistory::edits_between(from, to)), edits) << name;
}

// Texts of repeating lines changed at random places: the edits, made from
// the last to the first, always turn the one text into the other, and each
// stands after the one before.
TEST(EditHistory, TheEditsBetweenTwoTextsMakeTheOneIntoTheOther) {
    const QStringList pieces = {"镜头1：8秒｜近景\n", "动作：翻开账本\n", "运镜：缓推\n", "\n", "台词：\n", "  @林舟（1-3秒）：这笔账不对。\n"};
    unsigned seed = 7;
    const auto next = [&](unsigned below) { return (seed = seed * 1103515245u + 12345u) / 65536u % below; };
    for (int round = 0; round < 300; ++round) {
        QStringList lines;
        for (int i = 0; i < 40; ++i) lines << pieces[next(pieces.size())];
        const QString from = lines.join("");
        for (int change = 0, changes = 1 + int(next(6)); change < changes; ++change) {
            const int at = int(next(lines.size()));
            switch (next(4)) {
                case 0: lines.removeAt(at); break;
                case 1: lines.insert(at, pieces[next(pieces.size())]); break;
                case 2: lines[at] = pieces[next(pieces.size())]; break;
                default: lines[at].insert(int(next(lines[at].size())), "改"); break;
            }
        }
        const QString to = lines.join("");
        const auto edits = EditHistory::edits_between(from, to);
        QString made = from;
        for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
            ASSERT_EQ(made.mid(it->at, it->before.size()), it->before) << round;
            made.replace(it->at, it->before.size(), it->after);
        }
        EXPECT_EQ(made, to) << round;
        for (std::size_t i = 1; i < edits.size(); ++i)
            EXPECT_GT(edits[i].at, edits[i - 1].at + edits[i - 1].before.size() - 1) << round;
    }
}

// The user's typing and a deletion, then another writer's change: the caret
// and the selection keep to their text, undo and redo take back only the
// user's edits at the places they moved to, and an edit the other writer
// changed over can no longer be undone, nor can any older one.
TEST(EditHistory, TheUsersEditsMoveWithTheirTextAroundAnotherWritersChange) {
    desktop_fixtures::app();
    Editor e("第一行\n第二行\n第三行");
    e.caret_at(e.text().size());
    QTest::keyClicks(&e.edit, "XY");
    e.caret_at(3, 1);  // "一行" of the first line
    QTest::keyClick(&e.edit, Qt::Key_Backspace);
    ASSERT_EQ(e.text(), "第\n第二行\n第三行XY");
    e.caret_at(9, 6);  // "第三行"
    e.history->apply_outside("外来的一行\n第\n第二行！\n第三行XY");
    EXPECT_EQ(e.edit.textCursor().selectedText(), "第三行");
    EXPECT_TRUE(e.history->stacks().redo.empty());

    e.undo();
    EXPECT_EQ(e.text(), "外来的一行\n第一行\n第二行！\n第三行XY");
    e.undo();
    EXPECT_EQ(e.text(), "外来的一行\n第一行\n第二行！\n第三行");
    e.redo();
    e.redo();
    EXPECT_EQ(e.text(), "外来的一行\n第\n第二行！\n第三行XY");
    EXPECT_EQ(e.edit.textCursor().position(), 7);  // where the last redo took "一行" out again

    // Typed in the second line, then the other writer rewrites that line.
    e.caret_at(11);
    QTest::keyClicks(&e.edit, "Q");
    ASSERT_EQ(e.text(), "外来的一行\n第\n第二行Q！\n第三行XY");
    e.history->apply_outside("外来的一行\n第\n另一行\n第三行XY");
    e.undo();
    EXPECT_EQ(e.text(), "外来的一行\n第\n另一行\n第三行XY");
    EXPECT_EQ(e.history->stacks(), EditHistory::Stacks{});

    // The page's own load starts afresh; a history taken over undoes in the new editor.
    QTest::keyClicks(&e.edit, "Z");
    const EditHistory::Stacks kept = e.history->stacks();
    Editor other(e.text());
    other.history->take(kept);
    other.undo();
    EXPECT_EQ(other.text(), "外来的一行\n第\n另一行\n第三行XY");
    e.edit.setPlainText("别的文件");
    e.history->reset();
    e.undo();
    EXPECT_EQ(e.text(), "别的文件");
}

// The editor's context menu undoes and redoes through the same history.
TEST(EditHistory, TheContextMenusUndoAndRedoAreTheHistorys) {
    desktop_fixtures::app();
    Editor e("动作：翻开账本");
    e.caret_at(e.text().size());
    QTest::keyClicks(&e.edit, "x");
    e.history->apply_outside("动作：翻开旧账本x");
    const auto choose = [&](const char* name) {
        std::map<QString, bool> enabled;
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            QAction* chosen = nullptr;
            for (QAction* action : menu->actions()) {
                enabled[action->objectName()] = action->isEnabled();
                if (action->objectName() == name) chosen = action;
            }
            menu->close();
            if (chosen) chosen->trigger();
        });
        const QPoint at = e.edit.cursorRect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, e.edit.viewport()->mapToGlobal(at));
        QApplication::sendEvent(e.edit.viewport(), &event);
        return enabled;
    };
    auto enabled = choose("edit-undo");
    EXPECT_TRUE(enabled["edit-undo"]);
    EXPECT_FALSE(enabled["edit-redo"]);
    EXPECT_EQ(e.text(), "动作：翻开旧账本");
    enabled = choose("edit-redo");
    EXPECT_FALSE(enabled["edit-undo"]);
    EXPECT_TRUE(enabled["edit-redo"]);
    EXPECT_EQ(e.text(), "动作：翻开旧账本x");
}
