#include "desktop/widgets/footer_scroll.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace desktop {

namespace {

// Read as a plain widget, the area lists all its children: the view, the
// scroll bars' holders and the pinned control.
QAccessibleInterface* interface_for(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("desktop::FooterScroll"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Client);
    return nullptr;
}

}  // namespace

FooterScroll::FooterScroll(QWidget* parent) : QScrollArea(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(&interface_for);
        return true;
    }();
    (void)installed;
}

void FooterScroll::pin_footer(QWidget* control) {
    footer_ = control;
    control->setParent(this);
    setViewportMargins(0, 0, 0, control->height() + 2 * FOOTER_GAP);
    place_footer();
}

void FooterScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    place_footer();
}

void FooterScroll::place_footer() {
    if (footer_) footer_->move((width() - footer_->width()) / 2, height() - footer_->height() - FOOTER_GAP);
}

}  // namespace desktop
