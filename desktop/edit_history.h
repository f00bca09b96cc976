#pragma once
// The undo and redo of one plain-text editor, kept here instead of in Qt's
// document. Qt's own history is lost whenever the text is set again and has
// no room for an edit that is not the user's; this one can be handed to the
// editor of a page built in place of another (the text being the same), and a
// change another writer made reaches the text as a few edits at their own
// places: the caret, the selection, the scroll place and the user's history
// keep to the text they stood at, and undo still undoes only the user's edits.
// Ctrl+Z, Ctrl+Shift+Z (the platform's undo and redo keys) and the editor's
// context menu use it.
#include <QObject>
#include <QString>
#include <vector>

class QTextEdit;

namespace desktop {

class EditHistory : public QObject {
public:
    // `before`, standing at `at`, replaced by `after`.
    struct Edit {
        int at = 0;
        QString before, after;
        bool operator==(const Edit&) const = default;
    };
    struct Stacks {
        std::vector<Edit> undo;  // the last edit made at the back
        std::vector<Edit> redo;  // the next edit to make again at the back
        bool operator==(const Stacks&) const = default;
    };

    // Kept by `editor` (its parent); Qt's own undo of the editor is turned off.
    explicit EditHistory(QTextEdit* editor);

    // The text now in the editor starts afresh: another file, or the page's own load.
    void reset();
    // Takes the history of an editor that held the text this one holds now.
    void take(Stacks stacks);
    const Stacks& stacks() const { return stacks_; }
    bool undo();
    bool redo();
    // Puts `text` in the editor as the fewest edits at their own places;
    // none of them goes on the user's history.
    void apply_outside(const QString& text);

    // The edits that turn `from` into `to`, in ascending, non-overlapping
    // places of `from`: changed lines are told apart, and within them only
    // the characters that differ.
    static std::vector<Edit> edits_between(const QString& from, const QString& to);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch_document();
    void changed(int at, int removed, int added);
    void step(std::vector<Edit>& from, std::vector<Edit>& to, bool back);
    // Both stacks made ready for the text after `outside`, an edit not the user's.
    void pass_over(const Edit& outside);
    void show_menu(const QPoint& local, const QPoint& global);

    QTextEdit* editor_;
    QObject* watched_document_ = nullptr;
    QString shown_;         // the editor's text as this history last saw it
    Stacks stacks_;
    bool applying_ = false;  // the history itself changes the text
    bool growing_ = false;   // the last edit was one keystroke, and the next one next to it joins it
};

}  // namespace desktop
