/*
 * Builds the bar's row of labels and buttons and turns mouse input on the bar into moves of the
 * window. A left press stores the cursor's offset from the window's corner in _drag, moves apply
 * it and a release clears it. The maximize button and a double click share toggle_max(). The bar
 * keeps a plain pointer to the window, which must be valid whenever a button or mouse event uses
 * it.
 */
#include "desktop/widgets/title_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "app/project/brand.h"
#include "desktop/icons.h"

namespace desktop {

TitleBar::TitleBar(QWidget* window) : QFrame(nullptr), window_(window) {
    setObjectName("topbar");
    setFixedHeight(58);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 8, 8, 8);
    auto* logo = new QLabel;
    logo->setPixmap(app_icon(30, true).pixmap(30, 30));
    logo->setFixedSize(30, 30);
    // Presses on the logo, as on the two labels after it, reach the bar, so a drag can start
    // there.
    logo->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(logo);
    auto* brand = new QLabel(app::brand::APP_NAME);
    brand->setObjectName("brand");
    brand->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(brand);
    auto* tagline = new QLabel(QString("│  ") + app::brand::APP_TAGLINE);
    tagline->setObjectName("muted");
    tagline->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(tagline);
    layout->addStretch();
    overview_button = new QPushButton(icon("outline"), " 项目总览");
    overview_button->setCheckable(true);
    // Any change a user or an assistive tool makes opens the overview; the
    // window sets the mark itself with signals blocked.
    connect(overview_button, &::QPushButton::toggled, this, [this] { QMetaObject::invokeMethod(window_, "show_overview"); });
    layout->addWidget(overview_button);
    config_button = new QPushButton(icon("settings"), " 配置");
    // The slot is looked up by name at run time, so renaming it in the window still compiles but
    // breaks this button.
    connect(config_button, &::QPushButton::clicked, this, [this] { QMetaObject::invokeMethod(window_, "open_config"); });
    layout->addWidget(config_button);
    min_button = _window_button("minimize", [this] { window_->showMinimized(); });
    min_button->setAccessibleName("最小化");
    layout->addWidget(min_button);
    max_button = _window_button("maximize", [this] { toggle_max(); });
    max_button->setAccessibleName("最大化");
    layout->addWidget(max_button);
    auto* close_button = _window_button("close", [this] { window_->close(); });
    close_button->setAccessibleName("关闭");
    close_button->setStyleSheet("QPushButton:hover{background:#d93636;border-color:#d93636}");
    layout->addWidget(close_button);
}

QPushButton* TitleBar::_window_button(const QString& name, const std::function<void()>& callback) {
    auto* b = new QPushButton(icon(name, "#e8ece9", 18), "");
    b->setFixedSize(40, 36);
    // The lambda holds its own copy of the callback, since the reference may be gone by the time
    // of a click.
    connect(b, &::QPushButton::clicked, this, [callback] { callback(); });
    return b;
}

void TitleBar::toggle_max() {
    if (window_->isMaximized()) {
        window_->showNormal();
        max_button->setIcon(icon("maximize", "#e8ece9", 18));
        max_button->setAccessibleName("最大化");
    } else {
        window_->showMaximized();
        max_button->setIcon(icon("restore", "#e8ece9", 18));
        max_button->setAccessibleName("还原");
    }
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Measured from the frame because move() places the frame: a press at (500, 120) on a window
    // at (400, 100) stores (100, 20).
    _drag = event->globalPosition().toPoint() - window_->frameGeometry().topLeft();
    event->accept();
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    // A move event names no single button, so the held ones are tested.
    if (!_drag || !(event->buttons() & Qt::LeftButton)) return;
    if (window_->isMaximized()) {
        window_->showNormal();
        max_button->setIcon(icon("maximize", "#e8ece9", 18));
        max_button->setAccessibleName("最大化");
        // The offset taken while maximized no longer fits the smaller window; this puts its top
        // centre under the cursor.
        _drag = QPoint(window_->width() / 2, 24);
    }
    window_->move(event->globalPosition().toPoint() - *_drag);
    event->accept();
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
    _drag.reset();
    event->accept();
}

// The base handler would call mousePressEvent() and start a drag, which could undo the maximizing
// at the next small move.
void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    toggle_max();
    event->accept();
}

}  // namespace desktop
