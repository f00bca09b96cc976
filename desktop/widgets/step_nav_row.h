#pragma once
// One row of the seven-step sidebar; clickable only while its step is available.
#include <QFrame>

namespace desktop {

class StepNavRow : public QFrame {
    Q_OBJECT
public:
    explicit StepNavRow(int step, QWidget* parent = nullptr);
    void set_available(bool value);
    const int step;
    bool available = false;

signals:
    void clicked(int step);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace desktop
