/*
 * Sends each constructor through one finishing step that shortens the face and adds the glyph.
 */
#include "desktop/widgets/push_button.h"

#include "desktop/button_text.h"
#include "desktop/icons.h"

namespace desktop {

QPushButton::QPushButton(QWidget* parent, const ButtonGlyph& glyph) : ::QPushButton(parent) { _finish(glyph); }

QPushButton::QPushButton(const QString& text, QWidget* parent, const ButtonGlyph& glyph) : ::QPushButton(text, parent) {
    _finish(glyph);
}

QPushButton::QPushButton(const QIcon& icon, const QString& text, QWidget* parent, const ButtonGlyph& glyph)
    : ::QPushButton(icon, text, parent) {
    _finish(glyph);
}

// This hides the base method, which is not virtual: a call through a ::QPushButton pointer sets
// the text uncut.
void QPushButton::setText(const QString& text) {
    ::QPushButton::setText(_whole ? text : QString::fromStdString(_short_button_text(text.toStdString())));
}

void QPushButton::show_whole_text(const QString& text) {
    // The flag must come first, or setText would still cut this text.
    _whole = true;
    setText(text);
}

void QPushButton::_finish(const ButtonGlyph& glyph) {
    // The base constructor stored the text uncut; setting it again shortens it.
    if (!text().isEmpty()) setText(text());
    // An icon given to the constructor wins over the glyph.
    if (!glyph.name.isEmpty() && icon().isNull()) {
        setIcon(control_icon(glyph.name, 15, glyph.dark));
        setIconSize(QSize(15, 15));
        setProperty("actionGlyph", true);
    }
}

}  // namespace desktop
