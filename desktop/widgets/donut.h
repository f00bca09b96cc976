#pragma once
// Ring chart of one percentage with the number in its centre.
#include <QWidget>

namespace desktop {

class Donut : public QWidget {
    Q_OBJECT
public:
    explicit Donut(double value = 0);
    void set_value(double value);
    double value() const { return value_; }
    // The arc span in sixteenths of a degree (negative: clockwise).
    static int arc_span(double value);
    static QString label(double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_;
};

}  // namespace desktop
