#pragma once
// A combo box that draws a field glyph before the current text of its closed
// field, while the popup list stays free of icons.
#include <QComboBox>
#include <QIcon>

namespace desktop {

class IconComboBox : public QComboBox {
    Q_OBJECT
public:
    static constexpr int GLYPH = 15;  // px, the field glyph's side
    explicit IconComboBox(const QString& glyph);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon _field_icon;
};

}  // namespace desktop
