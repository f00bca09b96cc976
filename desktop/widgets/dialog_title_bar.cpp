/*
 * Builds the bar's row of mark, title and close button, and moves the dialog with the mouse. A
 * left press stores the pointer's offset from the corner of the dialog's frame, a move with the
 * button held places the dialog by that offset, and a release drops it.
 */
#include "desktop/widgets/dialog_title_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "desktop/icons.h"

namespace desktop {

DialogTitleBar::DialogTitleBar(QDialog* dlg, const QString& title) : QFrame(nullptr), dialog(dlg) {
    setObjectName("dialogTitleBar");
    setFixedHeight(48);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 6, 8, 6);
    auto* mark = new QLabel;
    mark->setPixmap(icon("settings", "#c8ff24", 20).pixmap(20, 20));
    // The mark takes no mouse events itself, so a press on it starts a drag of the bar.
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(mark);
    auto* label = new QLabel(title);
    label->setStyleSheet("font-weight:750;font-size:14px");
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label);
    layout->addStretch();
    close_button = new QPushButton(icon("close", "#e8ece9", 17), "");
    close_button->setFixedSize(38, 34);
    close_button->setAccessibleName("关闭");
    close_button->setStyleSheet("QPushButton:hover{background:#d93636}");
    connect(close_button, &::QPushButton::clicked, dialog, &QDialog::reject);
    layout->addWidget(close_button);
}

void DialogTitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // With the pointer at (500, 300) and the frame's corner at (400, 280) the offset is (100, 20);
    // a move to (510, 300) then puts the corner at (410, 280).
    _drag = event->globalPosition().toPoint() - dialog->frameGeometry().topLeft();
    event->accept();
}

void DialogTitleBar::mouseMoveEvent(QMouseEvent* event) {
    if (!_drag || !(event->buttons() & Qt::LeftButton)) return;
    dialog->move(event->globalPosition().toPoint() - *_drag);
    event->accept();
}

void DialogTitleBar::mouseReleaseEvent(QMouseEvent* event) {
    _drag.reset();
    event->accept();
}

}  // namespace desktop
