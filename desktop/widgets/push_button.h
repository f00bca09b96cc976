#pragma once
// The program's own push button: its face shows at most four characters, at
// construction and on every later setText, and it may carry a control glyph.
// A dialog's answer button shows its whole text instead: there the label is
// the answer itself, and a cut one says something else.
#include <QPushButton>

namespace desktop {

struct ButtonGlyph {
    QString name;       // control glyph name; empty: none
    bool dark = false;  // dark tint, for accent-coloured buttons
};

class QPushButton : public ::QPushButton {
    Q_OBJECT
public:
    explicit QPushButton(QWidget* parent = nullptr, const ButtonGlyph& glyph = {});
    explicit QPushButton(const QString& text, QWidget* parent = nullptr, const ButtonGlyph& glyph = {});
    QPushButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr, const ButtonGlyph& glyph = {});

    void setText(const QString& text);
    // From now on the face is the whole text, this one and every later one.
    void show_whole_text(const QString& text);

private:
    void _finish(const ButtonGlyph& glyph);
    bool _whole = false;
};

}  // namespace desktop
