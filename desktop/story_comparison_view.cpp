/*
 * Builds the page as a tree of Qt widgets: text becomes labels, labels fill panels and person
 * cells, and those go into grids inside one scroll area. The pieces are created without parents
 * and gain them as their layouts are attached, so the caller has only the returned area to own.
 * Missing data is replaced by placeholder texts, which keeps both columns in place.
 */
#include "desktop/story_comparison_view.h"

#include <QFrame>
#include <QGridLayout>
#include <QVBoxLayout>

#include "app/base/fields.h"
#include "app/base/value.h"

namespace desktop {

using app::Json;
namespace texts = comparison_texts;

namespace {

QString shown(const Json& value) { return QString::fromStdString(app::value::text_form(value)); }

// The fallback replaces falsy values, not just absent ones, so an empty string does not leave a
// blank field.
QString shown_or(const Json& value, const QString& fallback) {
    return app::value::truthy(value) ? shown(value) : fallback;
}

// `column` only picks the heading colour; the caller places the panel in the grid.
QFrame* summary_panel(const QString& title, const QString& body, int column) {
    auto* panel = new QFrame;
    panel->setObjectName("panel");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 12, 14, 14);
    auto* heading = _label(title, "section");
    if (column != 0) heading->setStyleSheet("color: #c8ff24;");
    layout->addWidget(heading);
    layout->addWidget(_label(body, QString(), true));
    // Takes up the spare height when the neighbouring panel is taller, keeping heading and text at
    // the top.
    layout->addStretch();
    return panel;
}

QWidget* person_cell(const Json& person) {
    auto* cell = new QWidget;
    auto* layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 4, 8, 12);
    // Someone with no counterpart still gets a cell, so the other person of the pair stays
    // opposite a visible note.
    if (!person.is_object()) {
        layout->addWidget(_label(texts::NO_COUNTERPART, "muted"));
        return cell;
    }
    const Json& name = app::fields::_get(person, "name");
    layout->addWidget(_label(name.is_null() ? QString() : shown(name), "section", true));
    layout->addWidget(_label(texts::OCCUPATION + shown_or(app::fields::_get(person, "occupation"), texts::OCCUPATION_NONE), "muted", true));
    layout->addWidget(_label(texts::PLOT + shown_or(app::fields::_get(person, "plot"), texts::PLOT_NONE), QString(), true));
    return cell;
}

}  // namespace

QLabel* _label(const QString& text, const QString& style, bool selectable) {
    auto* label = new QLabel(text);
    // Plain text stops Qt from guessing the format, so story text containing tags appears as
    // written.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!style.isEmpty()) label->setObjectName(style);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QScrollArea* comparison_view(const Json& data, const Json& logline, bool can_generate) {
    auto* area = new QScrollArea;
    // Lets the body follow the area's width, which the word-wrapped labels need in order to rewrap
    // when the window is resized.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 12, 12, 20);
    layout->setSpacing(14);

    layout->addWidget(_label(texts::PLOT_SECTION, "section"));
    auto* summary = new QGridLayout;
    summary->setHorizontalSpacing(12);
    summary->setColumnStretch(0, 1);
    summary->setColumnStretch(1, 1);
    const QString original =
        shown_or(app::fields::_get(data, "original_plot"), can_generate ? texts::ORIGINAL_CAN_GENERATE : texts::ORIGINAL_NONE);
    const Json& adapted_plot = app::fields::_get(data, "adapted_plot");
    // Falls back in two stages: the record's adapted plot, then the logline, then the placeholder.
    const QString adapted = app::value::truthy(adapted_plot) ? shown(adapted_plot) : shown_or(logline, texts::ADAPTED_NONE);
    summary->addWidget(summary_panel(texts::ORIGINAL, original, 0), 0, 0);
    summary->addWidget(summary_panel(texts::ADAPTED, adapted, 1), 0, 1);
    layout->addLayout(summary);

    layout->addWidget(_label(texts::PEOPLE_SECTION, "section"));
    const Json& characters = app::fields::_get(data, "characters");
    // A missing list, one of the wrong type and an empty one all show the same note in place of
    // the grid.
    if (!characters.is_array() || characters.empty()) {
        layout->addWidget(_label(texts::NO_PAIRS, "muted"));
    } else {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(18);
        grid->setVerticalSpacing(8);
        grid->setColumnStretch(0, 1);
        grid->setColumnStretch(1, 1);
        grid->addWidget(_label(texts::ORIGINAL_PEOPLE, "muted"), 0, 0);
        grid->addWidget(_label(texts::ADAPTED_PEOPLE, "good"), 0, 1);
        int k = 0;
        for (const Json& pair : characters) {
            // Row 0 holds the column headings, so pair k takes row 2k-1 for its line and row 2k
            // for its cells: rows 1 and 2 for the first pair, 3 and 4 for the second. Counting
            // before the check means a skipped entry leaves its two rows unused.
            ++k;
            if (!pair.is_object()) continue;
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setStyleSheet("color: #354139;");
            grid->addWidget(line, 2 * k - 1, 0, 1, 2);
            grid->addWidget(person_cell(app::fields::_get(pair, "original")), 2 * k, 0, Qt::AlignTop);
            grid->addWidget(person_cell(app::fields::_get(pair, "adapted")), 2 * k, 1, Qt::AlignTop);
        }
        layout->addLayout(grid);
    }
    layout->addStretch();
    // The body's layout has to be in place before this call, or the body would not show; the area
    // then owns the body.
    area->setWidget(body);
    return area;
}

}  // namespace desktop
