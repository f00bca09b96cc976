#pragma once
// Title bar of the frameless main window: brand, the overview and
// configuration buttons and the window buttons; dragging it moves the window.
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


}  // namespace desktop
