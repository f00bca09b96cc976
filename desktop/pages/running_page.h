#pragma once
// The page of a queued or running job, and the base of the step-7 and
// remote-running pages: header, wait chip, remote hint and one live box per
// production step (outline graph, episode scripts, asset pictures, results).
// It builds the boxes once; the window's live refreshes fill them and keep
// here the signatures that stop a redraw when nothing changed.
#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "desktop/live_rules.h"
#include "desktop/pages/live_page.h"
#include "desktop/video_catalog.h"
#include "desktop/video_signature.h"
#include "desktop/widgets/card_rows.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/push_button.h"

namespace desktop {

class RunningPage : public LivePage {
    Q_OBJECT
public:
    // The outline graph's box starts empty: the window draws the graph into it
    // once the box is shown (on step 3).
    RunningPage(const app::Json& state, int page_step);

    int page_step = 0;
    QPointer<QFrame> wait_chip;
    QPointer<QLabel> wait_dot;
    QPointer<QLabel> wait_label;
    QPointer<QLabel> wait_seconds;
    QPointer<QLabel> remote_wait_hint;
    QPointer<QWidget> live_graph_box;
    QPointer<QWidget> live_graph;
    bool graph_coming = false;  // its drawing is asked for a later turn
    QPointer<QWidget> live_scripts_box;
    QPointer<IconComboBox> live_script_combo;
    QPointer<QPushButton> live_script_open;
    QPointer<QTextEdit> live_script_view;
    QPointer<QWidget> live_assets_box;
    QPointer<QScrollArea> live_assets_scroll;
    QPointer<QWidget> live_assets_host;
    QPointer<QWidget> live_files_box;
    QPointer<QLabel> live_files_label;
    QPointer<QScrollArea> live_video_scroll;
    QPointer<QWidget> live_video_host;
    QPointer<CardRows> live_video_grid;

    std::optional<std::filesystem::path> live_outline_path;
    std::optional<std::filesystem::path> live_scripts_dir;
    int live_script_count = -1;
    std::optional<live::AssetSignature> live_asset_signature;
    std::optional<VideoSignature> live_video_signature;
    // The episode cards in grid order, by what each was made from: (signature row, label, cover).
    using VideoCardKey = std::tuple<VideoSignatureRow, std::string, std::string>;
    std::vector<std::pair<VideoCardKey, QPointer<QWidget>>> live_video_cards;
    // The cards of the page this one replaced: the first drawing takes those
    // that come out the same instead of building every card again.
    std::vector<std::pair<VideoCardKey, QPointer<QWidget>>> live_video_spares;
    // Joined episode videos as last listed off the GUI thread (a new video's
    // cover is cut by ffmpeg); nothing until the first listing arrived.
    std::optional<std::vector<VideoEntry>> live_video_rows;
    std::filesystem::path live_video_folder;  // the project folder they were listed from
    bool live_video_listing = false;
    // What the last listing read, kept once it could be trusted and every
    // cover was there: the folders are listed again only when it changes.
    std::optional<video_catalog::ListingStamp> live_video_stamp;
    bool live_video_failed = false;
    bool video_page = false;  // built as the step-7 page

    // Shows the box of a production step (graph 3, scripts 4, assets 5, results 6 and 7).
    void show_step_box(int step);
    // Builds the outline graph into its box from `cards`.
    void build_graph(const app::Json& cards);

private:
    void place_box(QWidget* box);
    void build_graph_box();
    void build_scripts_box();
    void build_assets_box();
    void build_files_box();
    QVBoxLayout* _root = nullptr;

signals:
    void scriptChosen(int index);
    void openScriptClicked();
};

}  // namespace desktop
