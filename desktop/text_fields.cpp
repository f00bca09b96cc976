#include "desktop/text_fields.h"

#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QWidget>

#include "desktop/dialogs/message_dialogs.h"

namespace desktop::pasting {

namespace {

// Plain text under any of its names ("text/plain", "text/plain;charset=utf-8").
// QMimeData::hasText would also count a list of files, whose paths are not
// what was copied as text.
bool has_plain(const QMimeData* source) {
    for (const QString& format : source->formats())
        if (format.startsWith(u"text/plain")) return true;
    return false;
}

}  // namespace

bool has_text(const QMimeData* source) { return source && (has_plain(source) || source->hasHtml()); }

QString text_of(const QMimeData* source, QWidget* field) {
    if (!source) return {};
    QString text;
    bool html = false;
    if (has_plain(source)) {
        text = source->text();
    } else if (source->hasHtml()) {
        text = source->html();
        html = true;
    }
    if (text.size() > MOST) {
        // Told after the paste: a drop or a key press is not the moment for a dialog of its own.
        const qsizetype length = text.size();
        QPointer<QWidget> host = field ? field->window() : nullptr;
        QTimer::singleShot(0, field, [host, length] { notice(host, TOO_LONG_TITLE, too_long(length)); });
        return {};
    }
    if (html) text = QTextDocumentFragment::fromHtml(text).toPlainText();
    return cleaned(text);
}

QString cleaned(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r') {
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            out += u'\n';
        } else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            out += u'\n';
        } else if (c == u'\n' || c == u'\t') {
            out += c;
        } else if (c.category() == QChar::Other_Control) {
            continue;
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text[i + 1]);
            if (!QChar::isNonCharacter(code)) out.append(text.sliced(i, 2));
            ++i;
        } else if (c.isSurrogate() || c.isNonCharacter() || c == QChar::ObjectReplacementCharacter) {
            // Half a character, one the document keeps for its own frames, or
            // the stand-in of a picture the field cannot hold.
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

QString too_long(qsizetype length) {
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    return "要粘贴的文字有 " + chinese.toString(static_cast<qlonglong>(length)) + " 个字符，一次最多粘贴 " +
           chinese.toString(static_cast<qlonglong>(MOST)) + " 个字符。编辑框里的文字没有改动，请分几段复制后再粘贴。";
}

std::unique_ptr<QInputMethodEvent> cleaned_commit(const QInputMethodEvent& event) {
    const QString commit = cleaned(event.commitString());
    if (commit == event.commitString()) return nullptr;
    auto clean = std::make_unique<QInputMethodEvent>(event.preeditString(), event.attributes());
    clean->setCommitString(commit, event.replacementStart(), event.replacementLength());
    return clean;
}

}  // namespace desktop::pasting
