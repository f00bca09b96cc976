#include "desktop/edit_history.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace desktop {

namespace {

// Where two texts stop agreeing from the front, never between the halves of a
// surrogate pair.
qsizetype common_front(QStringView a, QStringView b) {
    const qsizetype n = std::min(a.size(), b.size());
    qsizetype i = 0;
    while (i < n && a[i] == b[i]) ++i;
    if (i > 0 && a[i - 1].isHighSurrogate()) --i;
    return i;
}

// How many characters two texts share at their ends, leaving `front` alone.
qsizetype common_back(QStringView a, QStringView b, qsizetype front) {
    const qsizetype n = std::min(a.size(), b.size()) - front;
    qsizetype i = 0;
    while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
    if (i > 0 && a[a.size() - i].isLowSurrogate()) --i;
    return i;
}

// The edit narrowed to the characters that differ.
EditHistory::Edit narrowed(qsizetype at, QStringView before, QStringView after) {
    const qsizetype front = common_front(before, after);
    const qsizetype back = common_back(before, after, front);
    return {static_cast<int>(at + front), before.sliced(front, before.size() - front - back).toString(),
            after.sliced(front, after.size() - front - back).toString()};
}

// The lines of a text, each with its line break.
std::vector<QStringView> lines_of(QStringView text) {
    std::vector<QStringView> lines;
    for (qsizetype from = 0; from < text.size();) {
        const qsizetype end = text.indexOf(u'\n', from);
        const qsizetype to = end < 0 ? text.size() : end + 1;
        lines.push_back(text.sliced(from, to - from));
        from = to;
    }
    return lines;
}

// Beyond this many lines removed and added the changed middle is taken as one edit.
constexpr int MAX_LINE_CHANGES = 1000;

// Which lines of `a` and of `b` stay, as the fewest lines removed and added
// turn `a` into `b` (Myers' walk, quick while the lines changed are few); empty
// beyond MAX_LINE_CHANGES.
std::optional<std::pair<std::vector<bool>, std::vector<bool>>> kept_lines(const std::vector<QStringView>& a,
                                                                          const std::vector<QStringView>& b) {
    const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
    std::vector<std::size_t> ha(a.size()), hb(b.size());
    for (int i = 0; i < n; ++i) ha[i] = qHash(a[i]);
    for (int j = 0; j < m; ++j) hb[j] = qHash(b[j]);
    const auto same = [&](int i, int j) { return ha[i] == hb[j] && a[i] == b[j]; };
    const int most = std::min(n + m, MAX_LINE_CHANGES);
    // far[k + most + 1]: how far into `a` the walk with k = x - y got; trace[d]
    // keeps the span -d-1..d+1 of it as round d found it.
    std::vector<int> far(2 * most + 3, 0);
    std::vector<std::vector<int>> trace;
    const auto reach = [&](int k) -> int& { return far[k + most + 1]; };
    int rounds = -1;
    for (int d = 0; d <= most && rounds < 0; ++d) {
        trace.emplace_back(far.begin() + (most - d), far.begin() + (most + d + 3));
        for (int k = -d; k <= d; k += 2) {
            int x = (k == -d || (k != d && reach(k - 1) < reach(k + 1))) ? reach(k + 1) : reach(k - 1) + 1;
            int y = x - k;
            while (x < n && y < m && same(x, y)) ++x, ++y;
            reach(k) = x;
            if (x >= n && y >= m) {
                rounds = d;
                break;
            }
        }
    }
    if (rounds < 0) return std::nullopt;
    std::vector<bool> keep_a(a.size(), false), keep_b(b.size(), false);
    for (int d = rounds, x = n, y = m; d >= 0; --d) {
        const std::vector<int>& was = trace[d];
        const auto before = [&](int k) { return was[k + d + 1]; };
        const int k = x - y;
        const int from_k = (k == -d || (k != d && before(k - 1) < before(k + 1))) ? k + 1 : k - 1;
        const int from_x = before(from_k), from_y = from_x - from_k;
        // The lines walked along before the round's one removed or added line.
        for (; x > from_x && y > from_y; --x, --y) keep_a[x - 1] = keep_b[y - 1] = true;
        x = from_x, y = from_y;
    }
    return std::pair{std::move(keep_a), std::move(keep_b)};
}

// One keystroke's worth: a character typed or deleted, not a line break.
bool keystroke(const EditHistory::Edit& e) {
    if (e.before.isEmpty() == e.after.isEmpty()) return false;
    const QString& text = e.before.isEmpty() ? e.after : e.before;
    return (text.size() == 1 || (text.size() == 2 && text[0].isHighSurrogate())) && text != u"\n";
}

// One stack of the user's edits made ready to be undone (`undone`) or redone
// after `outside` was made to the text: from the next one to take on, each edit
// on either side of it moves with its text; one whose own text holds it whole
// (another writer's save renumbering the header of a block this window
// pasted) takes it into that text, and the edits before are untouched, for
// the change stands in text only that edit made; the one it overlaps
// otherwise, and every edit beyond that, can no longer be taken back and is dropped.
void move_past(std::vector<EditHistory::Edit>& stack, const EditHistory::Edit& outside, bool undone) {
    const int grown = static_cast<int>(outside.after.size() - outside.before.size());
    const int length = static_cast<int>(outside.before.size());
    int at = outside.at;  // its place in the text the edit looked at is taken back or made again in
    for (auto i = stack.size(); i-- > 0;) {
        EditHistory::Edit& edit = stack[i];
        QString& here = undone ? edit.after : edit.before;  // the edit's text as the text holds it now
        const QString& there = undone ? edit.before : edit.after;
        if (at + length <= edit.at) {
            edit.at += grown;
        } else if (at >= edit.at + here.size()) {
            at += static_cast<int>(there.size() - here.size());
        } else if (at >= edit.at && at + length <= edit.at + here.size()) {
            here.replace(at - edit.at, length, outside.after);
            return;
        } else {
            stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return;
        }
    }
}

}  // namespace

EditHistory::EditHistory(QTextEdit* editor) : QObject(editor), editor_(editor) {
    editor->installEventFilter(this);
    editor->viewport()->installEventFilter(this);
    reset();
}

void EditHistory::watch_document() {
    QTextDocument* document = editor_->document();
    // Qt's history would only hold the page's loads; the user's edits are kept here.
    document->setUndoRedoEnabled(false);
    if (document == watched_document_) return;
    if (watched_document_) disconnect(watched_document_, nullptr, this, nullptr);
    watched_document_ = document;
    connect(document, &QTextDocument::contentsChange, this, [this, document](int at, int removed, int added) {
        if (document == editor_->document()) changed(at, removed, added);
    });
    connect(document, &QObject::destroyed, this, [this, document] {
        if (watched_document_ == document) watched_document_ = nullptr;
    });
}

void EditHistory::reset() { take({}); }

void EditHistory::take(Stacks stacks) {
    watch_document();
    stacks_ = std::move(stacks);
    shown_ = editor_->toPlainText();
    growing_ = false;
}

void EditHistory::changed(int at, int removed, int added) {
    if (applying_) return;
    const QString now = editor_->toPlainText();
    // Qt may count the document's end in the change: the counts are kept to the texts.
    const qsizetype from = std::clamp<qsizetype>(at, 0, std::min(shown_.size(), now.size()));
    const qsizetype gone = std::min<qsizetype>(removed, shown_.size() - from);
    const qsizetype come = std::min<qsizetype>(added, now.size() - from);
    const Edit edit = shown_.size() - gone + come == now.size()
                          ? narrowed(from, QStringView(shown_).sliced(from, gone), QStringView(now).sliced(from, come))
                          : narrowed(0, shown_, now);
    shown_ = now;
    if (edit.before == edit.after) return;  // a format, not the text
    stacks_.redo.clear();
    const bool key = keystroke(edit);
    Edit* last = stacks_.undo.empty() ? nullptr : &stacks_.undo.back();
    // A run of typing or of deleting is undone as one, as in Qt's own history.
    if (growing_ && key && last) {
        if (last->before.isEmpty() && edit.before.isEmpty() && edit.at == last->at + last->after.size()) {
            last->after += edit.after;
            return;
        }
        if (last->after.isEmpty() && edit.after.isEmpty() && edit.at + edit.before.size() == last->at) {
            last->at = edit.at;
            last->before.prepend(edit.before);
            return;
        }
        if (last->after.isEmpty() && edit.after.isEmpty() && edit.at == last->at) {
            last->before += edit.before;
            return;
        }
    }
    growing_ = key;
    stacks_.undo.push_back(edit);
}

bool EditHistory::undo() {
    if (stacks_.undo.empty() || editor_->isReadOnly()) return false;
    step(stacks_.undo, stacks_.redo, true);
    return true;
}

bool EditHistory::redo() {
    if (stacks_.redo.empty() || editor_->isReadOnly()) return false;
    step(stacks_.redo, stacks_.undo, false);
    return true;
}

void EditHistory::step(std::vector<Edit>& from, std::vector<Edit>& to, bool back) {
    Edit edit = std::move(from.back());
    from.pop_back();
    const QString out = back ? edit.after : edit.before;
    const QString in = back ? edit.before : edit.after;
    const int at = edit.at;
    if (QStringView(shown_).sliced(std::min<qsizetype>(at, shown_.size())).left(out.size()) != out) {
        // The text is no longer what the history says: nothing of it can be trusted.
        stacks_ = {};
        return;
    }
    // Moved before the text changes: whoever hears of the change finds the history as it stands after it.
    to.push_back(std::move(edit));
    QTextCursor cursor(editor_->document());
    cursor.setPosition(at);
    cursor.setPosition(at + static_cast<int>(out.size()), QTextCursor::KeepAnchor);
    applying_ = true;
    // Not the history's change but the user's: the editor tells of it as of any edit.
    if (in.isEmpty())
        cursor.removeSelectedText();
    else
        cursor.insertText(in);
    applying_ = false;
    shown_ = editor_->toPlainText();
    growing_ = false;
    QTextCursor caret(editor_->document());
    caret.setPosition(at + static_cast<int>(in.size()));
    editor_->setTextCursor(caret);
    editor_->ensureCursorVisible();
}

void EditHistory::apply_outside(const QString& text) {
    const QString now = editor_->toPlainText();
    if (now == text) return;
    const std::vector<Edit> edits = edits_between(now, text);
    QScrollBar* bar = editor_->verticalScrollBar();
    const bool shown = editor_->isVisible();
    // The first character in view, followed through the edits so it stays where it is on screen.
    const QTextCursor top = editor_->cursorForPosition(QPoint(0, 0));
    const int top_y = editor_->cursorRect(top).top(), scrolled = bar->value();
    QTextCursor cursor(editor_->document());
    applying_ = true;
    cursor.beginEditBlock();
    // From the end: each edit's place is still the one it had in `now`.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        cursor.setPosition(it->at);
        cursor.setPosition(it->at + static_cast<int>(it->before.size()), QTextCursor::KeepAnchor);
        if (it->after.isEmpty())
            cursor.removeSelectedText();
        else
            cursor.insertText(it->after);
        pass_over(*it);
    }
    cursor.endEditBlock();
    applying_ = false;
    shown_ = editor_->toPlainText();
    growing_ = false;
    if (shown) bar->setValue(scrolled + editor_->cursorRect(top).top() - top_y);
}

void EditHistory::pass_over(const Edit& outside) {
    move_past(stacks_.undo, outside, true);
    move_past(stacks_.redo, outside, false);
}

std::vector<EditHistory::Edit> EditHistory::edits_between(const QString& from, const QString& to) {
    const qsizetype front = common_front(from, to);
    const qsizetype back = common_back(from, to, front);
    const QStringView a = QStringView(from).sliced(front, from.size() - front - back);
    const QStringView b = QStringView(to).sliced(front, to.size() - front - back);
    if (a.isEmpty() && b.isEmpty()) return {};
    const std::vector<QStringView> old_lines = lines_of(a), new_lines = lines_of(b);
    const auto kept = old_lines.empty() || new_lines.empty() ? std::nullopt : kept_lines(old_lines, new_lines);
    if (!kept) return {{static_cast<int>(front), a.toString(), b.toString()}};
    const auto& [keep_old, keep_new] = *kept;
    std::vector<Edit> edits;
    qsizetype place = front, start = front;
    QString removed, added;
    const auto close = [&] {
        if (removed.isEmpty() && added.isEmpty()) return;
        if (Edit edit = narrowed(start, removed, added); edit.before != edit.after) edits.push_back(std::move(edit));
        removed.clear();
        added.clear();
    };
    // The lines kept pair up in order; between them, what was removed and what was added make one edit.
    for (std::size_t i = 0, j = 0; i < old_lines.size() || j < new_lines.size();) {
        if (i < old_lines.size() && !keep_old[i]) {
            removed += old_lines[i];
            place += old_lines[i++].size();
        } else if (j < new_lines.size() && !keep_new[j]) {
            added += new_lines[j++];
        } else {
            close();
            place += old_lines[i].size();
            ++i, ++j;
            start = place;
        }
    }
    close();
    return edits;
}

bool EditHistory::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched == editor_ && !editor_->isReadOnly()) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool back = key->matches(QKeySequence::Undo);
        if (back || key->matches(QKeySequence::Redo)) {
            back ? undo() : redo();
            return true;
        }
    }
    if (event->type() == QEvent::ContextMenu && !editor_->isReadOnly()) {
        auto* menu = static_cast<QContextMenuEvent*>(event);
        QPoint local = menu->pos();
        if (watched == editor_) local = editor_->viewport()->mapFrom(editor_, local);
        show_menu(local, menu->globalPos());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void EditHistory::show_menu(const QPoint& local, const QPoint& global) {
    // Qt's own menu, its undo and redo made this history's.
    const QPoint in_document = local + QPoint(editor_->horizontalScrollBar()->value(), editor_->verticalScrollBar()->value());
    std::unique_ptr<QMenu> menu(editor_->createStandardContextMenu(in_document));
    for (QAction* action : menu->actions()) {
        const bool back = action->objectName() == "edit-undo";
        if (!back && action->objectName() != "edit-redo") continue;
        action->disconnect();
        action->setEnabled(!(back ? stacks_.undo : stacks_.redo).empty());
        connect(action, &QAction::triggered, this, [this, back] { back ? undo() : redo(); });
    }
    menu->exec(global);
}

}  // namespace desktop
