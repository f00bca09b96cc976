/*
 * Paints a disc with a smaller one over it as a ring, then the value's arc and its number on top.
 */
#include "desktop/widgets/donut.h"

#include <QPainter>
#include <algorithm>

#include "app/base/value.h"
#include "desktop/constants.h"

namespace desktop {

Donut::Donut(double value) : QWidget(nullptr), value_(value) { setFixedSize(170, 170); }

void Donut::set_value(double value) {
    value_ = value;
    update();
}

int Donut::arc_span(double value) {
    // A full turn is 5760 sixteenths of a degree, so 25 gives -1440, a quarter turn clockwise.
    // Values above 100 stop at the full turn, while the label still shows the larger number.
    return -static_cast<int>(app::value::round_half_even(5760 * std::min(value, 100.0) / 100));
}

QString Donut::label(double value) { return QString::number(value, 'g', 6) + "%"; }

void Donut::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring(18, 18, 134, 134);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#303532"));
    p.drawEllipse(ring);
    p.setBrush(QColor("#151a17"));
    p.drawEllipse(ring.adjusted(15, 15, -15, -15));
    if (value_ > 0) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor("#c8ff24"), 7, Qt::SolidLine, Qt::RoundCap));
        // The start of 1440 sixteenths is 90 degrees, twelve o'clock.
        p.drawArc(QRectF(25, 25, 120, 120), 1440, arc_span(value_));
    }
    p.setPen(QColor("#c8ff24"));
    QFont f(UI_FONT, 24);
    f.setBold(true);
    p.setFont(f);
    p.drawText(ring, Qt::AlignCenter, label(value_));
}

}  // namespace desktop
