#include "desktop/widgets/icon_combo_box.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "desktop/icons.h"
#include "desktop/wheel_guard.h"

namespace desktop {

IconComboBox::IconComboBox(const QString& glyph) : QComboBox() {
    _field_icon = control_icon(glyph);
    // The glyph's size is kept here rather than set on the box: setting it would
    // build the hidden popup list (a window of its own) with every box.
    setProperty("fieldGlyph", true);
    install_wheel_guard();
}

QSize IconComboBox::sizeHint() const {
    QSize s = QComboBox::sizeHint();
    return {s.width() + GLYPH + 4, s.height()};
}

QSize IconComboBox::minimumSizeHint() const {
    QSize s = QComboBox::minimumSizeHint();
    return {s.width() + GLYPH + 4, s.height()};
}

void IconComboBox::paintEvent(QPaintEvent*) {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    opt.iconSize = QSize(GLYPH, GLYPH);
    if (opt.currentIcon.isNull() && !isEditable()) opt.currentIcon = _field_icon;
    QStylePainter painter(this);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
    // The theme keeps the drop-down part plain, inside the field's border (the
    // style's own button is drawn over the border's right end): the arrow alone.
    QStyleOption arrow(opt);
    arrow.rect = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, this);
    painter.drawPrimitive(QStyle::PE_IndicatorArrowDown, arrow);
}

}  // namespace desktop
