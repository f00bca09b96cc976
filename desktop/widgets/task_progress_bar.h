#pragma once
// The thin progress bar of the current step; range 0 to 0 means busy and
// animates a sweep from a 33 ms clock that runs only while shown and busy.
#include <QProgressBar>
#include <QTimer>

namespace desktop {

class TaskProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit TaskProgressBar(QWidget* parent = nullptr);
    void setRange(int minimum, int maximum);
    // Paints the new value with the window's next frame. The base class paints
    // it at once, and on the translucent window that is a frame of its own of
    // everything beneath the bar, for each poll that moves it.
    void setValue(int value);
    void _sync_busy_clock();
    QTimer* _busy_clock = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace desktop
