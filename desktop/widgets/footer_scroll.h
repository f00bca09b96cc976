#pragma once
// A scroll area whose content scrolls above a strip that holds one control,
// so the control stays whole and in reach however tall the content grows.
// Qt tells a screen reader of a scroll area's view and scroll bars only; this
// one lists the strip's control after them, in the tree under the area.
#include <QPointer>
#include <QScrollArea>

namespace desktop {

class FooterScroll : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int FOOTER_GAP = 10;

    explicit FooterScroll(QWidget* parent = nullptr);
    // Pins `control` below the scrolled view, centred; the area takes it as its child.
    void pin_footer(QWidget* control);
    QWidget* footer() const { return footer_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place_footer();
    QPointer<QWidget> footer_;
};

}  // namespace desktop
