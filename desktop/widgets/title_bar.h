#pragma once
// Title bars of the frameless main window and of the frameless dialogs: they
// carry the marks and buttons and move their window when dragged.
#include <QDialog>
#include <QFrame>
#include <QPoint>
#include <functional>
#include <optional>

#include "desktop/widgets/push_button.h"

namespace desktop {

class TitleBar : public QFrame {
    Q_OBJECT
public:
    // `window` must offer the slots show_overview() and open_config().
    explicit TitleBar(QWidget* window);
    QPushButton* _window_button(const QString& name, const std::function<void()>& callback);
    void toggle_max();

    QWidget* window_ = nullptr;
    std::optional<QPoint> _drag;
    QPushButton* overview_button = nullptr;
    QPushButton* config_button = nullptr;
    QPushButton* min_button = nullptr;
    QPushButton* max_button = nullptr;

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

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
