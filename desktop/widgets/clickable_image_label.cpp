/*
 * Keeps a picture's path only if it names an existing file, and reports left clicks on it together
 * with the caption.
 */
#include "desktop/widgets/clickable_image_label.h"

#include <QFileInfo>
#include <QMouseEvent>

namespace desktop {

ClickableImageLabel::ClickableImageLabel(QWidget* parent) : QLabel(parent) { setCursor(Qt::PointingHandCursor); }

void ClickableImageLabel::set_image(const QString& path, const QString& caption) {
    const QFileInfo info(path);
    // An empty path, a missing file or a folder leaves the path empty, which turns off both the
    // tooltip and the click.
    _image_path = !path.isEmpty() && info.isFile() ? path : QString();
    _caption = caption;
    setToolTip(_image_path.isEmpty() ? QString() : QStringLiteral("点击查看大图"));
}

void ClickableImageLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !_image_path.isEmpty()) emit imageClicked(_image_path, _caption);
    QLabel::mousePressEvent(event);
}

}  // namespace desktop
