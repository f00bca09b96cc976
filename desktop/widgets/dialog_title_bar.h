#pragma once
// Title bar of every frameless dialog: mark, title and a close button that
// rejects the dialog; dragging it moves the dialog.
#include <QDialog>
#include <QFrame>
#include <QPoint>
#include <optional>

#include "desktop/widgets/push_button.h"

namespace desktop {

class DialogTitleBar : public QFrame {
    Q_OBJECT
public:
    DialogTitleBar(QDialog* dialog, const QString& title);
    QDialog* dialog = nullptr;
    std::optional<QPoint> _drag;
    QPushButton* close_button = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace desktop
