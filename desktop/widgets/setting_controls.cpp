/*
 * Builds two rows of setting buttons and a captioned number field, and hands them back for the
 * caller to place. Each button row is a layout around one named group widget, whose own layout
 * holds the buttons. The row also maps each tier or mode to its button, so that the owner can
 * reach the marks later. The buttons are checkable but not made exclusive here: checking one does
 * not clear the others.
 */
#include "desktop/widgets/setting_controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "app/story/adaptation.h"
#include "desktop/constants.h"
#include "desktop/setting_rules.h"
#include "desktop/wheel_guard.h"

namespace desktop {

namespace {

QAccessibleInterface* group_interface(const QString& class_name, QObject* object) {
    // The name from the meta-object includes the namespace, as the one passed to the factory does.
    if (class_name == QLatin1String(SegmentGroup::staticMetaObject.className()))
        if (auto* group = qobject_cast<SegmentGroup*>(object)) return new QAccessibleWidget(group, QAccessible::Grouping);
    return nullptr;
}

// The row's buttons go into a group inside the returned layout; spacing and
// stretch stay those of the row.
QHBoxLayout* group_row(QHBoxLayout* row, const QString& name) {
    row->setSpacing(3);
    row->setContentsMargins(0, 0, 0, 0);
    // The group has no parent yet; it gets one when the returned row is placed in a widget's
    // layout.
    auto* group = new SegmentGroup(name);
    auto* buttons = new QHBoxLayout(group);
    buttons->setSpacing(3);
    buttons->setContentsMargins(0, 0, 0, 0);
    row->addWidget(group, 1);
    return buttons;
}

}  // namespace

SegmentGroup::SegmentGroup(const QString& name) {
    // The static runs the installation once, with the first group made.
    static const bool accessible = (QAccessible::installFactory(group_interface), true);
    (void)accessible;
    setAccessibleName(name);
}

StrengthSegment* strength_segment(const app::Json& value, const std::function<void(int)>& on_pick) {
    static const std::map<int, QString> glyphs = {{0, "adjust"}, {50, "layers"}, {100, "edit"}};
    auto* row = new StrengthSegment;
    QHBoxLayout* buttons = group_row(row, "改编幅度");
    const int selected = nearest_strength_tier(value);
    for (const auto& [tier, face] : STRENGTH_TIERS()) {
        // A tier without an entry in the glyph map makes at() throw, so a new tier needs a glyph
        // above.
        auto* b = new QPushButton(QString::fromStdString(face), nullptr, {glyphs.at(tier)});
        b->setObjectName("segment");
        b->setCheckable(true);
        // The mark is set before the signal is connected, so building the row reports no pick.
        b->setChecked(tier == selected);
        b->setToolTip(QString::fromStdString(app::adaptation::strength_label(tier)));
        const int picked = tier;
        // Any change a user or an assistive tool makes picks the tier; the owner
        // sets the marks itself with signals blocked.
        QObject::connect(b, &::QPushButton::toggled, b, [on_pick, picked] { on_pick(picked); });
        buttons->addWidget(b, 1);
        row->strength_buttons[tier] = b;
    }
    return row;
}

GenerationSegment* generation_segment(const app::Json& value, const std::function<void(const std::string&)>& on_pick) {
    auto* row = new GenerationSegment;
    QHBoxLayout* buttons = group_row(row, "生成模式");
    const auto& modes = GENERATION_MODES();
    // A value that is not a string, or names no listed mode, falls back to "sample". The type is
    // tested first, before the value is read as a string.
    const std::string selected =
        value.is_string() && std::find(modes.begin(), modes.end(), value.get<std::string>()) != modes.end()
            ? value.get<std::string>()
            : "sample";
    for (const std::string& mode : modes) {
        // Each listed mode needs an entry in both the labels and the tooltips, or at() throws.
        auto* b = new QPushButton(QString::fromStdString(MODE_LABELS().at(mode)), nullptr,
                                  {mode == "sample" ? "play" : "layers"});
        b->setObjectName("segment");
        b->setCheckable(true);
        b->setChecked(mode == selected);
        b->setToolTip(QString::fromStdString(MODE_TOOLTIPS().at(mode)));
        // The new state is ignored, so unchecking the marked button picks its mode as well.
        QObject::connect(b, &::QPushButton::toggled, b, [on_pick, mode] { on_pick(mode); });
        buttons->addWidget(b, 1);
        row->mode_buttons[mode] = b;
    }
    return row;
}

// Dresses the caller's spin box and moves it into a new frame, which becomes its parent: under the
// caption when compact, else at the right end of the same line.
QFrame* shape_field(const QString& label, QSpinBox* spin, int width, bool compact) {
    install_wheel_guard();
    spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    spin->setAlignment(Qt::AlignCenter);
    spin->setObjectName("shapeSpin");
    spin->setFixedWidth(width);
    // A tooltip the caller has already set is kept.
    if (spin->toolTip().isEmpty()) spin->setToolTip(label + "：可直接输入数值，或滚动鼠标滚轮调整");
    auto* frame = new QFrame;
    frame->setObjectName("shapeField");
    auto* caption = new QLabel(label);
    caption->setObjectName("shapeLabel");
    spin->setAccessibleName(label);
    if (compact) {
        frame->setProperty("compact", true);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(4, 5, 4, 4);
        layout->setSpacing(0);
        layout->addWidget(caption, 0, Qt::AlignHCenter);
        layout->addWidget(spin, 0, Qt::AlignHCenter);
        frame->setMinimumHeight(56);
        // Only the vertical policy changes: the frame keeps to its hinted height, at least 56,
        // however tall the space around it.
        frame->setSizePolicy(frame->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    } else {
        auto* layout = new QHBoxLayout(frame);
        layout->setContentsMargins(9, 0, 6, 0);
        layout->setSpacing(4);
        layout->addWidget(caption);
        layout->addStretch(1);
        layout->addWidget(spin);
    }
    return frame;
}

}  // namespace desktop
