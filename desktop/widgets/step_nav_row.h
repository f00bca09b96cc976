#pragma once
// One row of the seven-step sidebar; clickable only while its step is available.
// It sits in the Tab chain, and Enter or Space on it act as a click.
#include <QFrame>

namespace desktop {

class StepNavRow : public QFrame {
    Q_OBJECT
public:
    explicit StepNavRow(int step, QWidget* parent = nullptr);
    void set_available(bool value);
    // What a click does: opens the step when it is available.
    void press();
    const int step;
    bool available = false;

signals:
    void clicked(int step);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace desktop
