#include "desktop/pages/portrait_cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/assets/character_images.h"
#include "app/base/fields.h"
#include "app/base/json.h"
#include "app/base/value.h"
#include "app/media/voice_refs.h"
#include "desktop/constants.h"
#include "desktop/image_work.h"
#include "desktop/main_window.h"
#include "desktop/pages/asset_page.h"
#include "desktop/pages/asset_texts.h"
#include "desktop/pages/review_page.h"
#include "desktop/widgets/card_rows.h"
#include "desktop/widgets/clickable_image_label.h"
#include "desktop/widgets/push_button.h"

namespace desktop::portrait_cards {

namespace stdfs = std::filesystem;
using app::Json;
using app::fields::_get;
namespace T = asset_texts;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The record elements of the library's "characters" list, in file order.
std::vector<Json> character_entries(const std::optional<Json>& library) {
    std::vector<Json> out;
    if (!library || !library->is_object()) return out;
    const Json& list = _get(*library, "characters");
    if (!list.is_array()) return out;
    for (const auto& entry : list)
        if (entry.is_object()) out.push_back(entry);
    return out;
}

QFrame* card(MainWindow& w, const stdfs::path& folder, const Json& entry, std::size_t index) {
    std::string cid = id_text(_get(entry, "id"));
    if (cid.empty()) cid = "character_" + std::to_string(index + 1);
    std::string name = app::value::text_or_empty(_get(entry, "name"));
    if (name.empty()) name = cid;
    const QString qcid = q(cid);
    const auto portrait = app::character_images::character_image_path(folder, Json(cid));

    auto* frame = w._panel();
    frame->setFixedWidth(210);
    auto* box = new QVBoxLayout(frame);
    box->setContentsMargins(8, 8, 8, 8);
    auto* photo = asset_page::thumbnail(w, portrait ? QString::fromStdString(portrait->string()) : QString(), q(name));
    box->addWidget(photo, 0, Qt::AlignHCenter);
    auto* caption = new QLabel(q(name));
    caption->setAlignment(Qt::AlignCenter);
    caption->setObjectName("section");
    box->addWidget(caption);

    auto* image_row = new QHBoxLayout;
    image_row->setSpacing(6);
    // Each action carries the card's name for screen readers; the key finds it again in a rebuilt page.
    const QString key = q("characters:" + cid);
    auto* regen = asset_page::card_button(T::REGENERATE, "regenerate", q(name), key + "/regenerate");
    auto* upload = asset_page::card_button(T::UPLOAD, "upload", q(name), key + "/upload");
    QObject::connect(regen, &::QPushButton::clicked, &w, [&w, qcid] { w._regenerate_character_image(qcid); });
    if (const QString tip = w._regen_failure_tip("characters:" + cid); !tip.isEmpty()) regen->setToolTip(tip);
    QObject::connect(upload, &::QPushButton::clicked, &w, [&w, qcid, entry] { w._upload_character_image(qcid, entry); });
    image_row->addWidget(regen);
    image_row->addWidget(upload);
    box->addLayout(image_row);

    auto* voice_row = new QHBoxLayout;
    voice_row->setSpacing(6);
    const bool bound = app::voice_refs::find_voice(folder, cid).has_value();
    auto* voice_upload = asset_page::card_button(T::VOICE_UPLOAD, "upload", q(name), key + "/voice_upload");
    voice_upload->setToolTip(T::VOICE_UPLOAD_TIP);
    auto* voice_play = asset_page::card_button(T::VOICE_PLAY, "play", q(name), key + "/voice_play");
    voice_play->setEnabled(bound);
    voice_play->setToolTip(bound ? T::VOICE_PLAY_TIP : T::VOICE_NONE_TIP);
    QObject::connect(voice_upload, &::QPushButton::clicked, &w,
                     [&w, qcid, entry] { w._upload_character_voice(qcid, entry); });
    QObject::connect(voice_play, &::QPushButton::clicked, &w, [&w, qcid] { w._play_character_voice(qcid); });
    voice_row->addWidget(voice_upload);
    voice_row->addWidget(voice_play);
    box->addLayout(voice_row);

    // A later card with the same id takes the registry entry.
    w._image_buttons[cid] = regen;
    w._character_image_widgets[cid] = {regen, photo, upload, entry, voice_upload, voice_play};
    return frame;
}

// The most cards to a row, and how many join the page a turn.
constexpr std::size_t CARDS_PER_ROW = 3;

void add_card(MainWindow& w, CardRows* rows, const stdfs::path& folder, const Json& entry, std::size_t index) {
    rows->addWidget(card(w, folder, entry, index));
}

// What joins one step-5 body on later turns: the character cards past the
// first row, then the still sections.
struct Later {
    stdfs::path folder;
    std::shared_ptr<const std::vector<Json>> characters;
    std::size_t next_card = 0;
    std::shared_ptr<const Json> records;
    int build = 0;  // the window's count of pages that took the registries, as this one did
    std::size_t next_still = 0;
    CardRows* grid = nullptr;
    QVBoxLayout* stills = nullptr;
};

// Adds the next row of cards or still section, top to bottom; false once
// nothing is left to add, or a page built since has taken the registries.
bool join_next(MainWindow& w, Later& from) {
    if (w._still_builds != from.build) return false;
    if (from.next_card < from.characters->size()) {
        const std::size_t end = std::min(from.next_card + CARDS_PER_ROW, from.characters->size());
        for (; from.next_card < end; ++from.next_card)
            add_card(w, from.grid, from.folder, (*from.characters)[from.next_card], from.next_card);
        w._refresh_image_controls();  // a row made while pictures are being made shows what it can do
    } else if (!asset_page::add_still_section(w, from.stills, *from.records, from.next_still++)) {
        return false;
    }
    if (!w._pending_thumbs.empty()) w._process_pending_thumbs();
    return true;
}

// One part a turn; a part joined meanwhile by `join_next` is not joined again.
void add_later(MainWindow& w, QWidget* body, std::shared_ptr<Later> from) {
    later_turn(body, [&w, body, from = std::move(from)]() mutable {
        if (join_next(w, *from)) add_later(w, body, std::move(from));
    });
}

}  // namespace

std::function<bool()> build(MainWindow& w, QVBoxLayout* root) {
    w._pending_thumbs.clear();
    const stdfs::path folder = app::value::text_or_empty(_get(w.state, "folder"));
    const std::optional<Json> library = asset_page::read_library(folder);

    QVBoxLayout* content = scrolling_body(root, 14, QString::fromStdString(STEP_NAMES().at(5)));
    // A damaged library: said where the sections start, the cards then come from the portrait index.
    const std::optional<std::string> fault = library ? std::nullopt : asset_page::library_fault(folder);
    if (fault) {
        auto* warning = new QLabel(q(T::LIBRARY_UNREADABLE + *fault + T::LIBRARY_PAGE_TAIL));
        warning->setObjectName("bad");
        warning->setWordWrap(true);
        content->addWidget(warning);
    }

    auto* heading = new QHBoxLayout;
    auto* title = new QLabel(T::CHARACTERS_TITLE);
    title->setObjectName("section");
    heading->addWidget(title);
    heading->addStretch(1);
    auto* batch = asset_page::action_button(T::GENERATE_ALL, "regenerate", 15);
    QObject::connect(batch, &::QPushButton::clicked, &w, [&w] { w._generate_all_character_images(); });
    heading->addWidget(batch);
    w._character_batch_button = batch;
    content->addLayout(heading);

    auto* grid = new CardRows(CARDS_PER_ROW);
    grid->setSpacing(12);
    w._image_buttons.clear();
    w._character_image_widgets.clear();
    auto entries = std::make_shared<const std::vector<Json>>(
        fault ? character_entries(Json{{"characters", app::character_images::load_character_records(folder)}})
              : character_entries(library));
    const std::size_t first_row = std::min(CARDS_PER_ROW, entries->size());
    for (std::size_t i = 0; i < first_row; ++i) add_card(w, grid, folder, (*entries)[i], i);
    content->addLayout(grid);

    // The other rows of cards, then the still sections, join on later turns,
    // one a turn; the stills go into a column of their own above the closing
    // stretch. What is at the top is shown and painted first.
    auto* stills = new QVBoxLayout;
    stills->setSpacing(14);
    content->addLayout(stills);
    content->addStretch(1);
    const int build = asset_page::take_still_registries(w);
    w._asset_image_batch_buttons["characters"] = batch;
    w._refresh_image_controls();
    // Read now, as the page is made: reading brings the index in line with the library.
    auto records = std::make_shared<const Json>(asset_page::still_records(folder, library, w._image_provider()));
    auto later = std::make_shared<Later>(Later{folder, std::move(entries), first_row, std::move(records), build, 0, grid, stills});
    QWidget* body = content->parentWidget();
    add_later(w, body, later);
    if (!w._pending_thumbs.empty()) {
        QPointer<MainWindow> window(&w);
        QTimer::singleShot(0, &w, [window] {
            if (window) window->_process_pending_thumbs();
        });
    }
    QPointer<QWidget> alive(body);
    return [&w, alive, later] { return alive && join_next(w, *later); };
}

}  // namespace desktop::portrait_cards
