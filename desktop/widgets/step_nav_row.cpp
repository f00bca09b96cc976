#include "desktop/widgets/step_nav_row.h"

#include <QMouseEvent>
#include <QStyle>

namespace desktop {

StepNavRow::StepNavRow(int step_number, QWidget* parent) : QFrame(parent), step(step_number) { setObjectName("stepNav"); }

void StepNavRow::set_available(bool value) {
    available = value;
    setProperty("available", available);
    setCursor(available ? Qt::PointingHandCursor : Qt::ArrowCursor);
    style()->unpolish(this);
    style()->polish(this);
}

void StepNavRow::mousePressEvent(QMouseEvent* event) {
    if (available && event->button() == Qt::LeftButton) {
        emit clicked(step);
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

}  // namespace desktop
