/*
 * Draws a rounded track and a fill over it; the sweep's place is computed from the time at each
 * paint, so the timer only asks for repaints. Range changes and showing go through
 * _sync_busy_clock(), while hiding stops the timer outright. setRange() and setValue() hide
 * non-virtual base methods, so call them through this type.
 */
#include "desktop/widgets/task_progress_bar.h"

#include <QPainter>
#include <chrono>
#include <cmath>

namespace desktop {

TaskProgressBar::TaskProgressBar(QWidget* parent) : QProgressBar(parent) {
    _busy_clock = new QTimer(this);
    _busy_clock->setInterval(33);
    connect(_busy_clock, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    setRange(0, 100);
    setValue(0);
    setTextVisible(false);
    setFixedHeight(10);
    setAccessibleName("当前步骤进度");
}

void TaskProgressBar::setRange(int minimum, int maximum) {
    QProgressBar::setRange(minimum, maximum);
    _sync_busy_clock();
}

void TaskProgressBar::setValue(int value) {
    if (value == this->value()) return;
    setUpdatesEnabled(false);
    QProgressBar::setValue(value);
    setUpdatesEnabled(true);  // asks for the repaint
}

void TaskProgressBar::_sync_busy_clock() {
    const bool busy = minimum() == 0 && maximum() == 0;
    if (busy && isVisible()) {
        // Starting a running timer again would begin its interval afresh.
        if (!_busy_clock->isActive()) _busy_clock->start();
    } else {
        _busy_clock->stop();
    }
}

void TaskProgressBar::showEvent(QShowEvent* event) {
    QProgressBar::showEvent(event);
    _sync_busy_clock();
}

void TaskProgressBar::hideEvent(QHideEvent* event) {
    _busy_clock->stop();
    QProgressBar::hideEvent(event);
}

void TaskProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(0, (height() - 5) / 2.0, width(), 5);
    p.setBrush(QColor("#313a33"));
    p.drawRoundedRect(track, 2.5, 2.5);
    const int lo = minimum(), hi = maximum();
    QRectF fill = track;
    if (lo == 0 && hi == 0) {
        fill.setWidth(0.24 * track.width());
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        const double phase = std::fmod(t, 2.0) / 2.0;
        // Eases at both ends over a 2 s cycle: on a 200 px track the block is 48 px wide, and at
        // 0.5 s (phase 0.25) its left edge is at 76 of 152 px.
        const double position = (1 - std::cos(2 * M_PI * phase)) / 2;
        fill.moveLeft((track.width() - fill.width()) * position);
        p.setBrush(QColor("#91aa66"));
    } else if (hi > lo && value() > lo) {
        fill.setWidth(track.width() * double(value() - lo) / double(hi - lo));
        p.setBrush(QColor("#c8ff24"));
    } else {
        return;
    }
    // A fill narrower than 5 px gets a smaller radius: 2 px wide gives 1.
    const double r = std::min(2.5, fill.width() / 2);
    p.drawRoundedRect(fill, r, r);
}

}  // namespace desktop
