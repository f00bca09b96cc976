#pragma once
// A thumbnail that reports a left click, so the page can show the picture
// enlarged inside the application.
#include <QLabel>

namespace desktop {

class ClickableImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableImageLabel(QWidget* parent = nullptr);
    void set_image(const QString& path, const QString& caption = QString());
    QString _image_path;
    QString _caption;

signals:
    void imageClicked(const QString& path, const QString& caption);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace desktop
