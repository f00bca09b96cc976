/*
 * Builds the page shown while a job runs: a top part made once by the constructor and up to four
 * step boxes made on demand. The constructor fills the header from the job's state, creates the
 * wait chip and the hint hidden, and ends with show_step_box, which makes the box its step needs
 * and sets which boxes are visible. Each box is stored in its member first and then handed to
 * place_box, which finds its slot from the boxes already there. What the user picks in the scripts
 * box leaves the page as signals.
 */
#include "desktop/pages/running_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "app/base/fields.h"
#include "app/base/value.h"
#include "desktop/pages/story_views.h"
#include "desktop/text_fields.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace t = live::texts;

namespace {

// The box has no parent until place_box inserts it into the page's layout. Its layout must stay a
// QVBoxLayout, since the build functions cast it back to that type without a check.
QWidget* box_widget() {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return box;
}

QLabel* section(const char* text) {
    auto* label = new QLabel(text);
    label->setObjectName("section");
    return label;
}

// With the Maximum policy a label does not grow past its size hint, so spare height is left to the
// step box. The label is returned so that the call can wrap its construction.
QLabel* maximum_height(QLabel* label) {
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    return label;
}

}  // namespace

RunningPage::RunningPage(const Json& state, int step) : page_step(step) {
    setObjectName("workspace");
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(32, 24, 32, 12);
    root->setSpacing(8);

    auto* header = new QWidget;
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->setSpacing(6);
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    center_eyebrow = maximum_height(new QLabel("第 " + QString::number(step) + t::RUNNING_EYEBROW_TAIL));
    center_eyebrow->setObjectName("good");
    // An empty stage or message is replaced by the fixed title or description.
    const std::string stage = app::value::text_or_empty(_get(state, "stage"));
    const std::string message = app::value::text_or_empty(_get(state, "message"));
    center_title = maximum_height(new QLabel(stage.empty() ? QString(t::RUNNING_TITLE) : QString::fromStdString(stage)));
    center_title->setObjectName("title");
    center_title->setProperty("look", "runningTitle");
    center_description =
        maximum_height(new QLabel(message.empty() ? QString(t::RUNNING_DESCRIPTION) : QString::fromStdString(message)));
    center_description->setObjectName("muted");
    center_description->setWordWrap(true);
    // Stage and message come from the job's state: as plain text, a tag in them is shown as
    // written, where the label's automatic format could take it for markup.
    for (QLabel* l : {center_eyebrow.data(), center_title.data(), center_description.data()}) {
        l->setTextFormat(Qt::PlainText);
        header_layout->addWidget(l);
    }
    root->addWidget(header);

    auto* chip = new QFrame;
    chip->setObjectName("waitChip");
    auto* chip_layout = new QHBoxLayout(chip);
    chip_layout->setContentsMargins(12, 7, 12, 7);
    chip_layout->setSpacing(8);
    wait_dot = new QLabel("●");
    wait_dot->setObjectName("waitDot");
    wait_label = new QLabel(t::WAIT_LABEL);
    wait_label->setObjectName("waitLabel");
    wait_seconds = new QLabel(t::WAIT_SECONDS);
    wait_seconds->setObjectName("waitSeconds");
    chip_layout->addWidget(wait_dot);
    chip_layout->addWidget(wait_label, 1);
    chip_layout->addWidget(wait_seconds);
    // While hidden, the chip and the hint keep their slots in the layout but take no height, so
    // showing one later needs no insertion.
    chip->hide();
    root->addWidget(chip);
    wait_chip = chip;
    remote_wait_hint = new QLabel(t::REMOTE_HINT);
    remote_wait_hint->setObjectName("remoteWaitHint");
    remote_wait_hint->setWordWrap(true);
    remote_wait_hint->hide();
    root->addWidget(remote_wait_hint);

    // Without a folder both paths stay unset; with one they are put together here, not checked on
    // disk.
    const std::string folder = app::value::text_or_empty(_get(state, "folder"));
    if (!folder.empty()) {
        live_outline_path = std::filesystem::path(folder) / "02_series_outline.json";
        live_scripts_dir = std::filesystem::path(folder) / "03_scripts_txt";
    }

    // _root and the closing stretch must be in place before show_step_box, because place_box takes
    // the last item for that stretch. With factor 0 it fills the spare height when no box,
    // inserted with factor 1, is visible.
    _root = root;
    root->addStretch(0);
    show_step_box(step);
}

// Boxes keep one order between the wait line and the closing stretch, whichever is made first.
void RunningPage::place_box(QWidget* box) {
    // The box must already be stored in its member: the search below looks for it in this array,
    // and the + 1 needs it to be found.
    const QWidget* order[] = {live_graph_box, live_scripts_box, live_assets_box, live_files_box};
    int index = _root->count() - 1;  // before the stretch
    // Takes the smallest index among the boxes that belong after this one. With header, chip,
    // hint, files box and stretch there are five items, so index starts at 4; the files box sits
    // at 3, and an assets box goes in at 3, pushing it down. Starting past the box itself matters,
    // as indexOf gives -1 for a widget not yet in the layout.
    for (auto later = std::find(std::begin(order), std::end(order), box) + 1; later < std::end(order); ++later)
        if (*later) index = std::min(index, _root->indexOf(*later));
    _root->insertWidget(index, box, 1);
}

void RunningPage::build_graph_box() {
    live_graph_box = box_widget();
    live_graph_box->layout()->addWidget(section(t::GRAPH_SECTION));
    place_box(live_graph_box);
}

void RunningPage::build_scripts_box() {
    live_scripts_box = box_widget();
    auto* scripts_layout = static_cast<QVBoxLayout*>(live_scripts_box->layout());
    auto* scripts_row = new QHBoxLayout;
    scripts_row->setSpacing(8);
    auto* scripts_title = section(t::SCRIPTS_SECTION);
    scripts_title->setWordWrap(true);  // a narrow centre column wraps the title instead of cutting it
    scripts_row->addWidget(scripts_title, 1);
    live_script_combo = new IconComboBox("file");
    live_script_combo->setMinimumWidth(180);
    live_script_combo->setAccessibleName(t::SCRIPTS_SECTION);
    scripts_row->addWidget(live_script_combo);
    live_script_open = new QPushButton(t::OPEN_EXTERNAL, nullptr, {"external"});
    live_script_open->setObjectName("assetAction");
    live_script_open->setToolTip(t::OPEN_EXTERNAL_TIP);
    connect(live_script_open, &::QPushButton::clicked, this, &RunningPage::openScriptClicked);
    scripts_row->addWidget(live_script_open);
    scripts_layout->addLayout(scripts_row);
    live_script_view = new TextEdit;
    live_script_view->setReadOnly(true);
    live_script_view->setAccessibleName("剧本内容");
    live_script_view->setLineWrapMode(QTextEdit::WidgetWidth);
    live_script_view->setMinimumHeight(240);
    scripts_layout->addWidget(live_script_view, 1);
    auto* scripts_note = new QLabel(t::SCRIPTS_NOTE);
    scripts_note->setObjectName("muted");
    scripts_note->setProperty("look", "fineNote");
    scripts_layout->addWidget(scripts_note);
    // Adding the first item to an empty combo box makes it current and emits this signal too, so
    // code that fills the box sets off scriptChosen unless it blocks the signals.
    connect(live_script_combo, &QComboBox::currentIndexChanged, this, &RunningPage::scriptChosen);
    place_box(live_scripts_box);
}

void RunningPage::build_assets_box() {
    live_assets_box = box_widget();
    auto* assets_layout = static_cast<QVBoxLayout*>(live_assets_box->layout());
    assets_layout->addWidget(section(t::ASSETS_SECTION));
    live_assets_scroll = new QScrollArea;
    live_assets_scroll->setWidgetResizable(true);
    live_assets_scroll->setAccessibleName(t::ASSETS_SECTION);
    live_assets_scroll->setFrameShape(QFrame::NoFrame);
    live_assets_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    live_assets_scroll->setMinimumHeight(280);
    live_assets_host = new QWidget;
    auto* host_layout = new QVBoxLayout(live_assets_host);
    host_layout->setContentsMargins(0, 0, 0, 0);
    host_layout->setAlignment(Qt::AlignTop);  // cards keep their height in a tall box
    // The host gets its layout before the scroll area takes it; QScrollArea does not show a widget
    // whose layout is added afterwards.
    live_assets_scroll->setWidget(live_assets_host);
    assets_layout->addWidget(live_assets_scroll, 1);
    auto* assets_note = new QLabel(t::ASSETS_NOTE);
    assets_note->setObjectName("muted");
    assets_layout->addWidget(assets_note);
    place_box(live_assets_box);
}

void RunningPage::build_files_box() {
    live_files_box = box_widget();
    auto* files_layout = static_cast<QVBoxLayout*>(live_files_box->layout());
    files_layout->addWidget(section(t::FILES_SECTION));
    live_files_label = new QLabel(t::FILES_WAITING);
    live_files_label->setObjectName("muted");
    live_files_label->setWordWrap(true);
    files_layout->addWidget(live_files_label);
    live_video_scroll = new QScrollArea;
    live_video_scroll->setWidgetResizable(true);
    live_video_scroll->setAccessibleName(t::FILES_SECTION);
    live_video_scroll->setFrameShape(QFrame::NoFrame);
    live_video_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    live_video_scroll->setMinimumHeight(220);
    live_video_host = new QWidget;
    // The grid grows downwards from its top left corner as episodes join: on a
    // resize only the part newly in view is painted, not every card shown.
    live_video_host->setAttribute(Qt::WA_StaticContents);
    // Rows keep their cards' heights from the top, whatever height the host
    // has for the moment: a card joining below moves none of those above.
    live_video_grid = new CardRows(3, live_video_host);
    live_video_grid->setSpacing(14);
    live_video_scroll->setWidget(live_video_host);
    files_layout->addWidget(live_video_scroll, 1);
    // Without the video grid (step 6) the labels stay at the top instead of sharing the box's height.
    files_layout->addStretch(0);
    place_box(live_files_box);
}

// Does nothing before the graph box exists or while a graph is in it, so new cards do not redraw a
// shown graph. Once that graph is deleted its QPointer reads null, and the next call builds
// another.
void RunningPage::build_graph(const Json& cards) {
    if (live_graph || !live_graph_box) return;
    live_graph = story_views::story_graph_view(cards);
    live_graph->setMinimumHeight(240);
    live_graph->setAccessibleName(t::GRAPH_SECTION);
    static_cast<QVBoxLayout*>(live_graph_box->layout())->addWidget(live_graph, 1);
}

void RunningPage::show_step_box(int step) {
    // A box is made the first time its step shows it: a page spends no build
    // or styling on the three boxes of other steps it may never reach.
    if (step == 3 && !live_graph_box) build_graph_box();
    if (step == 4 && !live_scripts_box) build_scripts_box();
    if (step == 5 && !live_assets_box) build_assets_box();
    if ((step == 6 || step == 7) && !live_files_box) {
        build_files_box();
        live_video_scroll->setVisible(step == 7);
    }
    // Boxes are placed before they are made visible, since showing a widget without a parent would
    // open it as a window of its own. Going from step 4 to 5 hides the scripts box but keeps its
    // file and text for a return; a step outside 3 to 7 hides every box.
    if (live_graph_box) live_graph_box->setVisible(step == 3);
    if (live_scripts_box) live_scripts_box->setVisible(step == 4);
    if (live_assets_box) live_assets_box->setVisible(step == 5);
    if (live_files_box) live_files_box->setVisible(step == 6 || step == 7);
}

}  // namespace desktop
