#pragma once
// The live page of the centre column and the header labels every live page
// publishes. A page is the holder of the widgets it publishes: the window
// forgets the page the moment it replaces it, so nothing reaches a widget of a
// page that is gone.
#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace desktop {

class LivePage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QPointer<QLabel> center_eyebrow;
    QPointer<QLabel> center_title;
    QPointer<QLabel> center_description;
};

}  // namespace desktop
