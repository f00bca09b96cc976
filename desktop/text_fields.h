#pragma once
// The desktop's multi-line text fields. Every way of putting data into one
// (Ctrl+V, Shift+Insert, the context menu's paste, the middle click that
// pastes X11's primary selection, a drop, an input method's commit) goes
// through the text the field takes: plain text only, line ends as LF, without
// control characters. Qt's own paste is never reached: on this Qt on X11 it
// ends the program when the clipboard or the selection holds nothing (a
// source with no formats: nothing copied yet, or the program that copied
// has quit).
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QString>
#include <QStringView>
#include <QTextEdit>
#include <memory>

class QMimeData;
class QWidget;

namespace desktop {

namespace pasting {

// The most characters one paste puts in: a longer text would hold the window
// for seconds, and more than an undo can give back later.
inline constexpr qsizetype MOST = 1 << 20;
inline constexpr const char* TOO_LONG_TITLE = "未能粘贴";

// Whether `source` holds text a field takes: plain text, or HTML read as
// plain text. Images and lists of files alone are not text.
bool has_text(const QMimeData* source);
// The text of `source` as a field takes it; empty when it has none, and when
// it is longer than MOST, which `field`'s window is told once the paste is over.
QString text_of(const QMimeData* source, QWidget* field);
// CR LF, CR, and the line and paragraph separators made LF; other control
// characters (tab kept), the characters Unicode never assigns and the
// stand-in of a picture removed.
QString cleaned(QStringView text);
// The message when a paste of `length` characters is refused.
QString too_long(qsizetype length);
// The input method's event with its commit cleaned, or null when it needs no cleaning.
std::unique_ptr<QInputMethodEvent> cleaned_commit(const QInputMethodEvent& event);

}  // namespace pasting

template <class Editor>
class TextField : public Editor {
public:
    using Editor::Editor;

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override {
        return !this->isReadOnly() && pasting::has_text(source);
    }
    void insertFromMimeData(const QMimeData* source) override {
        if (this->isReadOnly()) return;
        const QString text = pasting::text_of(source, this);
        if (text.isEmpty()) return;
        // At the caret as typing is: one edit, on the editor's undo and history.
        this->insertPlainText(text);
        this->ensureCursorVisible();
    }
    void inputMethodEvent(QInputMethodEvent* event) override {
        const std::unique_ptr<QInputMethodEvent> clean = pasting::cleaned_commit(*event);
        if (!clean) return Editor::inputMethodEvent(event);
        Editor::inputMethodEvent(clean.get());
        event->setAccepted(clean->isAccepted());
    }
};

using TextEdit = TextField<QTextEdit>;
using PlainTextEdit = TextField<QPlainTextEdit>;

}  // namespace desktop
