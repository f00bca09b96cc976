/*
 * Builds the location and prop sections of the asset page from the still records and registers
 * their cards with the window. still_sections reads the records, empties the registries and then
 * adds one section after another; a caller can also take the registries itself and add sections
 * singly by index. Pictures not yet in memory are queued on the window by thumbnail, and nothing
 * loads them until fill_pending runs. The registries, the queue and the build counter all live in
 * MainWindow, so the functions here keep no state of their own.
 */
#include "desktop/pages/asset_page.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "app/project/project_paths.h"
#include "app/assets/asset_images.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/base/value.h"
#include "desktop/asset_thumbs.h"
#include "desktop/constants.h"
#include "desktop/damaged_files.h"
#include "desktop/focus_keeper.h"
#include "desktop/icons.h"
#include "desktop/main_window.h"
#include "desktop/pages/asset_texts.h"
#include "desktop/widgets/card_rows.h"
#include "desktop/widgets/clickable_image_label.h"
#include "desktop/widgets/push_button.h"

namespace desktop::asset_page {

namespace stdfs = std::filesystem;
using app::Json;
using app::fields::_get;
namespace ai = app::asset_images;
namespace T = asset_texts;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The kind is matched against a record's "kind" and also keys the batch button and the cards; the
// title is only shown.
struct Section {
    const char* kind;
    const char* title;
};
// Page order. The size of this array ends the walk in add_still_section, so a further kind needs
// no other change there.
constexpr Section SECTIONS[] = {{"locations", T::LOCATIONS_TITLE}, {"props", T::PROPS_TITLE}};

// The "muted" name and the fixed height stay on the label until a picture arrives; fill_pending
// takes both back.
void placeholder(ClickableImageLabel* label, const QString& text) {
    label->setText(text);
    label->setObjectName("muted");
    label->setFixedHeight(96);
}

}  // namespace

desktop::QPushButton* action_button(const QString& face, const QString& icon_name, int size) {
    auto* button = new desktop::QPushButton(icon(icon_name, "#c8ff24", size), face);
    button->setObjectName("assetAction");
    return button;
}

desktop::QPushButton* card_button(const QString& face, const QString& icon_name, const QString& card,
                                  const QString& focus_key) {
    // The accessible name and the focus key are both set here, so a button made with action_button
    // alone has neither.
    desktop::QPushButton* button = action_button(face, icon_name, 14);
    set_card_name(button, face, card);
    set_focus_key(button, focus_key);
    return button;
}

// A missing file, broken JSON and a JSON value that is no object all give nothing; library_fault
// is the one that tells the reason.
std::optional<Json> read_library(const stdfs::path& folder) {
    const stdfs::path path = folder / "04_assets.json";
    try {
        Json value = app::json::parse(app::fs::read_utf8(path));
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> library_fault(const stdfs::path& folder) { return json_object_fault(folder / "04_assets.json"); }

Json still_records(const stdfs::path& folder, const std::optional<Json>& assets, const std::string& provider) {
    // The caller may hand over an empty library for a file that is missing or
    // could not be read; the file decides, so no such library wipes the index.
    Json records = !assets || !read_library(folder) ? ai::load_records(folder) : ai::build_records(folder, *assets, provider);
    // Cards show the stills of a project moved since under its own folder.
    for (auto& r : records)
        if (r.is_object() && _get(r, "path").is_string())
            r["path"] = app::project_paths::current_path(folder, r["path"].get<std::string>());
    // The loop above changed this copy alone and wrote no path back to the index.
    return records;
}

ClickableImageLabel* thumbnail(MainWindow& w, const QString& path, const QString& caption) {
    auto* label = new ClickableImageLabel;
    label->setAlignment(Qt::AlignCenter);
    label->setFixedWidth(ASSET_THUMB_W);
    // Takes only a picture already in memory, so building a page with many cards does not wait for
    // image decoding.
    const QPixmap picture = path.isEmpty() ? QPixmap() : _asset_thumb_if_loaded(path);
    if (!picture.isNull()) {
        label->setPixmap(picture);
        label->setFixedHeight(picture.height());
    } else if (!path.isEmpty() && QFileInfo::exists(path)) {
        placeholder(label, T::THUMB_LOADING);
        // The queue is emptied by fill_pending, which has to run after the cards are built or the
        // label keeps its loading text.
        w._pending_thumbs.emplace_back(label, path);
    } else {
        placeholder(label, T::THUMB_MISSING);
    }
    // The label gets the path of the full image in each case, also while its thumbnail is missing
    // or still loading.
    label->set_image(path, caption);
    QObject::connect(label, &ClickableImageLabel::imageClicked, &w, &MainWindow::_show_image_viewer);
    return label;
}

void fill_pending(MainWindow& w) {
    // The queue is swapped for an empty one before the first request, so a label queued from now
    // on waits for the next call and none is handed over twice.
    const PendingThumbs queue = std::exchange(w._pending_thumbs, {});
    for (const auto& [label, path] : queue) {
        // The label went with its page before the queue was handed over.
        if (!label) continue;
        _asset_thumb_later(
            label, path, ASSET_THUMB_W,
            [label](const QPixmap& picture) {
                // Undoes what placeholder set: the text, the "muted" name and the height of 96.
                label->setText(QString());
                label->setObjectName(QString());
                label->setPixmap(picture);
                label->setFixedHeight(picture.height());
            },
            // A file that is no picture is as good as none: "loading" would stay for ever.
            [label] { placeholder(label, T::THUMB_MISSING); });
    }
}

void still_sections(MainWindow& w, QVBoxLayout* content, const stdfs::path& folder, const std::optional<Json>& assets) {
    const Json records = still_records(folder, assets, w._image_provider());
    // Has to come before the first section, since clearing later would drop cards that were just
    // registered.
    take_still_registries(w);
    for (std::size_t index = 0; add_still_section(w, content, records, index); ++index) {
    }
}

int take_still_registries(MainWindow& w) {
    w._asset_image_widgets.clear();
    w._asset_image_batch_buttons.clear();
    // A caller keeps the returned number and compares it with _still_builds later; if the counter
    // has moved on, another page has taken the registries.
    return ++w._still_builds;
}

bool add_still_section(MainWindow& w, QVBoxLayout* content, const Json& records, std::size_t index) {
    if (index >= std::size(SECTIONS)) return false;
    const Section& section = SECTIONS[index];
    // Pointers into the caller's records, used only during this call; the click handlers below
    // copy what they need instead.
    std::vector<const Json*> mine;
    for (const auto& r : records)
        if (app::value::text_form(_get(r, "kind")) == section.kind) mine.push_back(&r);
    // True although nothing was added: false would end the loop in still_sections, and a project
    // without locations would lose its props section too.
    if (mine.empty()) return true;
    const QString kind = section.kind;
    auto* row = new QHBoxLayout;
    auto* title = new QLabel(section.title);
    title->setObjectName("section");
    row->addWidget(title);
    row->addStretch(1);
    auto* batch = action_button(T::GENERATE_ALL, "regenerate", 15);
    QObject::connect(batch, &::QPushButton::clicked, &w, [&w, kind] { w._generate_all_asset_images(kind); });
    row->addWidget(batch);
    w._asset_image_batch_buttons[section.kind] = batch;
    content->addLayout(row);
    auto* grid = new CardRows(3);
    grid->setSpacing(12);
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const Json& record = *mine[i];
        const Json& id = _get(record, "id");
        // A null id gives an empty string for the click handlers instead of a printed null.
        const QString asset_id = id.is_null() ? QString() : q(app::value::text_form(id));
        auto* card = w._panel();
        card->setFixedWidth(210);
        auto* box = new QVBoxLayout(card);
        box->setContentsMargins(8, 8, 8, 8);
        const QString path = q(app::value::text_or_empty(_get(record, "path")));
        QString name = q(app::value::text_or_empty(_get(record, "name")));
        if (name.isEmpty()) name = asset_id;
        // A path whose file is gone, or which names a folder, is passed on as empty, so the card
        // shows the missing text rather than a loading one.
        const bool present = !path.isEmpty() && QFileInfo(path).isFile();
        auto* photo = thumbnail(w, present ? path : QString(), name);
        box->addWidget(photo, 0, Qt::AlignHCenter);
        auto* caption = new QLabel(name);
        caption->setObjectName("section");
        caption->setAlignment(Qt::AlignCenter);
        box->addWidget(caption);
        auto* actions = new QHBoxLayout;
        actions->setSpacing(6);
        // The kind and id make the key, not the position, so focus finds the same card again after
        // a rebuild that reorders them.
        const QString key = q(ai::record_key(section.kind, id));
        auto* regen = card_button(T::REGENERATE, "regenerate", name, key + "/regenerate");
        auto* upload = card_button(T::UPLOAD, "upload", name, key + "/upload");
        // The signal is named through ::QPushButton because plain QPushButton means the desktop
        // class in this namespace.
        QObject::connect(regen, &::QPushButton::clicked, &w,
                         [&w, kind, asset_id] { w._regenerate_asset_image(kind, asset_id); });
        if (const QString tip = w._regen_failure_tip(ai::record_key(section.kind, id)); !tip.isEmpty())
            regen->setToolTip(tip);
        QObject::connect(upload, &::QPushButton::clicked, &w,
                         [&w, kind, asset_id] { w._upload_asset_images(kind, asset_id); });
        actions->addWidget(regen);
        actions->addWidget(upload);
        box->addLayout(actions);
        grid->addWidget(card);
        // Uses the same key as the failure tip above. Two records with one key would leave only
        // the later card registered, though both are shown.
        w._asset_image_widgets[ai::record_key(section.kind, id)] = {regen, photo, upload};
    }
    content->addLayout(grid);
    w._refresh_image_controls();  // a section made while pictures are being made shows what it can do
    return true;
}

}  // namespace desktop::asset_page
