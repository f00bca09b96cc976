// Uploads on the step-5 page: the user's own pictures locked as the reference
// stills and portraits of assets (singly, or matched to assets by file name),
// and voice samples bound to characters. All on the GUI thread; the copies and
// index records are the engine's.
#include <QFileInfo>
#include <QRegularExpression>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/base/fields.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/media/voice_refs.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/file_picker.h"
#include "desktop/main_window.h"
#include "desktop/pages/asset_texts.h"
#include "desktop/seams.h"
#include "desktop/window_text.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace ai = app::asset_images;
namespace ci = app::character_images;
namespace T = asset_texts;

namespace {

// File stems and asset names compare by their letters, digits and CJK
// ideographs only: "LOC-001", "loc_001" and "Loc 001" are one name.
QString norm(const Json& value) {
    // Lower-casing comes before the removal because the class lists a-z alone: the other way
    // round, "LOC-001" would lose its letters and shrink to "001". The static pattern is built
    // once.
    static const QRegularExpression other(QStringLiteral("[^0-9a-z\\x{4e00}-\\x{9fff}]+"));
    return q(app::value::text_or_empty(value)).toLower().remove(other);
}

// The first record whose id or name matches the file's stem; -1 when none does.
int match_file(const Json& records, const QString& file) {
    const QString name = QFileInfo(file).fileName();
    // The cut is at the last dot, so "hero.v2.png" gives "hero.v2" and then the key "herov2". A
    // leading dot does not start an extension: ".hero" is compared whole.
    const int dot = name.lastIndexOf('.');
    const QString key = norm(s(dot > 0 ? name.left(dot) : name));
    // Id and name are both tried on a record before the next one, so among duplicates the earlier
    // record wins, even when it matches by name and a later one by id.
    for (int i = 0; i < int(records.size()); ++i)
        if (norm(_get(records[i], "id")) == key || norm(_get(records[i], "name")) == key) return i;
    return -1;
}

// Falls back to the id so that a nameless record can still be told apart in titles and notices.
QString label_of(const Json& record) {
    const std::string name = app::value::text_or_empty(_get(record, "name"));
    return q(name.empty() ? id_text(_get(record, "id")) : name);
}

// Names the first five entries at most: with 7 unmatched, two go unnamed. Besides files that
// matched nothing, callers put in busy cards and failed imports, as a label with its reason.
QString summary(const QString& head, const QStringList& unmatched) {
    if (unmatched.isEmpty()) return head;
    return head + T::UNMATCHED_TAIL + unmatched.mid(0, 5).join("、");
}

}  // namespace

// Loads the configuration at each call rather than keeping the provider. An image section that is
// not an object and an empty provider both give "ark".
std::string MainWindow::_image_provider() const {
    const Json data = app::user_config::load(CONFIG()).data;
    const Json& image = _get(data, "image");
    const std::string provider = image.is_object() ? app::value::text_or_empty(_get(image, "provider")) : "";
    return provider.empty() ? "ark" : provider;
}

// An empty asset_id means a batch: several files, each matched to a record by its stem. Otherwise
// one file goes to the named record. Both ways fill pairs, and one loop does the imports.
void MainWindow::_upload_asset_images(const QString& kind, const QString& asset_id) {
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    Json records = Json::array();
    // Filtering by kind first keeps a file from being matched to an asset of another kind that
    // bears the same name.
    for (const auto& r : ai::load_records(folder))
        if (id_text(_get(r, "kind")) == s(kind)) records.push_back(r);
    if (records.empty()) return notice(this, T::CANNOT_UPLOAD, T::NO_KIND_ASSETS);
    std::vector<std::pair<Json, QString>> pairs;
    QStringList unmatched;
    const QString fallback = q(folder.string());
    if (!asset_id.isEmpty()) {
        const Json* record = nullptr;
        for (const auto& r : records)
            if (id_text(_get(r, "id")) == s(asset_id)) {
                // This points into records, which must not grow or be reassigned while record is
                // in use.
                record = &r;
                break;
            }
        if (!record) return notice(this, T::CANNOT_UPLOAD, T::ASSET_NOT_FOUND);
        // Refuses before the chooser opens, so that the user does not pick a file in vain; the
        // claim in the import loop decides.
        if (_making_now(ai::record_key(s(kind), _get(*record, "id")))) return notice(this, T::CANNOT_UPLOAD, T::MAKING_THIS_ONE);
        const QString file = file_picker::open_file(this, T::IMAGE_PURPOSE, QString(T::UPLOAD_STILL_TITLE).arg(label_of(*record)),
                                                    fallback, T::IMAGE_FILTER);
        if (file.isEmpty()) return;
        pairs.emplace_back(*record, file);
    } else {
        const QStringList files =
            file_picker::open_files(this, T::IMAGE_PURPOSE, T::UPLOAD_STILLS_TITLE, fallback, T::IMAGE_FILTER);
        if (files.isEmpty()) return;
        // A file that matches nothing, or whose asset is busy, is set aside and the rest go on: of
        // three files with one stray, two become pairs. Two files that match one record make two
        // pairs, imported in list order.
        for (const QString& file : files) {
            const int hit = match_file(records, file);
            if (hit < 0)
                unmatched << QFileInfo(file).fileName();
            else if (_making_now(ai::record_key(s(kind), _get(records[hit], "id"))))
                unmatched << label_of(records[hit]) + "：" + T::MAKING_THIS_ONE;
            else
                pairs.emplace_back(records[hit], file);
        }
    }
    int done = 0;
    // Read once, so that one batch passes the same provider to all its imports.
    const std::string provider = _image_provider();
    for (const auto& [record, file] : pairs) {
        // The try stands inside the loop: a file that fails is listed with its error and the next
        // one is still imported.
        try {
            const std::string key = ai::record_key(s(kind), _get(record, "id"));
            // Declared outside the inner block so that the result outlives the claim, which is
            // destroyed at the closing brace, before the thumbnail is set and the signal emitted.
            Json stored;
            {
                // Checked again as the file lands: the batch may have come to this card while the chooser was open.
                const UploadCardClaim claim(_regen_queue_lock, _regen_cond, _image_threads, key);
                if (!claim) {
                    // With a single asset nothing is left to do, so this refusal is the one notice
                    // shown; a batch lists the card and goes on.
                    if (!asset_id.isEmpty()) return notice(this, T::CANNOT_UPLOAD, T::MAKING_THIS_ONE);
                    unmatched << label_of(record) + "：" + T::MAKING_THIS_ONE;
                    continue;
                }
                stored = ai::import_upload(folder, s(kind), _get(record, "id"), s(file), provider);
            }
            const QString path = q(app::value::text_or_empty(_get(stored, "path")));
            auto card = _asset_image_widgets.find(key);
            // The key may have no card; then no thumbnail is set, but the signal still goes out
            // and the upload still counts.
            if (card != _asset_image_widgets.end() && QFileInfo(path).isFile()) {
                // The pair's record was copied before the import, so the label comes from records
                // loaded again after it.
                Json current = Json::object();
                for (const auto& r : ai::load_records(folder))
                    if (ai::record_key(_get(r, "kind"), _get(r, "id")) == key) {
                        current = r;
                        break;
                    }
                _set_thumbnail(card->second.photo, path, label_of(current));
            }
            emit assetImageFinished(true, q(key), path);
            ++done;
        } catch (const std::exception& e) {
            unmatched << label_of(record) + "：" + q(app::error_text(e));
        }
    }
    notice(this, T::UPLOAD_DONE, summary(QString(T::STILLS_LOCKED).arg(done), unmatched));
}

void MainWindow::_upload_character_image(const QString& cid, const Json& item) {
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    // When the caller passes no object, the entry is looked up by cid, so the cid alone is enough
    // for a call.
    const Json entry = item.is_object() ? item : character_entry(folder, s(cid));
    if (_making_now("characters:" + s(cid))) return notice(this, T::CANNOT_UPLOAD, T::MAKING_THIS_ONE);
    const std::string shown = app::value::text_or_empty(_get(entry, "name"));
    const QString file = file_picker::open_file(this, T::IMAGE_PURPOSE,
                                                QString(T::UPLOAD_PORTRAIT_TITLE).arg(shown.empty() ? cid : q(shown)),
                                                q(folder.string()), T::IMAGE_FILTER);
    if (file.isEmpty()) return;
    QString path;
    try {
        // Checked again as the file lands: the batch may have come to this card while the chooser was open.
        const UploadCardClaim claim(_regen_queue_lock, _regen_cond, _image_threads, "characters:" + s(cid));
        if (!claim) return notice(this, T::CANNOT_UPLOAD, T::MAKING_THIS_ONE);
        const std::string name = app::value::text_or_empty(_get(entry, "name"));
        path = q(ci::import_character_upload(folder, s(cid), s(file), name.empty() ? s(cid) : name,
                                             app::value::text_or_empty(_get(entry, "prompt")))
                     .string());
    } catch (const std::exception& e) {
        return notice(this, T::UPLOAD_FAILED, q(app::error_text(e)));
    }
    // The claim has ended with the try block by the time the signal's receivers run.
    emit characterImageFinished(true, cid, path);
}

void MainWindow::_upload_character_images() {
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    const Json characters = library_records(folder, "characters");
    if (characters.empty()) return notice(this, T::CANNOT_UPLOAD, T::NO_CHARACTER_ASSETS);
    const QStringList files =
        file_picker::open_files(this, T::IMAGE_PURPOSE, T::UPLOAD_PORTRAITS_TITLE, q(folder.string()), T::IMAGE_FILTER);
    if (files.isEmpty()) return;
    int done = 0;
    QStringList unmatched;
    for (const QString& file : files) {
        const int hit = match_file(characters, file);
        if (hit < 0) {
            unmatched << QFileInfo(file).fileName();
            continue;
        }
        const Json& c = characters[hit];
        const UploadCardClaim claim(_regen_queue_lock, _regen_cond, _image_threads, "characters:" + id_text(_get(c, "id")));
        if (_making_now("characters:" + id_text(_get(c, "id"))) || !claim) {
            unmatched << label_of(c) + "：" + T::MAKING_THIS_ONE;
            continue;
        }
        try {
            ci::import_character_upload(folder, id_text(_get(c, "id")), s(file),
                                        app::value::text_or_empty(_get(c, "name")),
                                        app::value::text_or_empty(_get(c, "prompt")));
            ++done;
        } catch (const std::exception& e) {
            unmatched << label_of(c) + "：" + q(app::error_text(e));
        }
    }
    // The loop above emits no signal for its imports, so the step is shown again once at the end,
    // and not at all when nothing was imported or another step is on view.
    if (done > 0 && viewing_step == 5) show_step(5);
    notice(this, T::UPLOAD_DONE, summary(QString(T::PORTRAITS_LOCKED).arg(done), unmatched));
}

void MainWindow::_upload_character_voice(const QString& cid, const Json& item) {
    const std::string folder_text = app::value::text_or_empty(_get(state, "folder"));
    std::error_code ec;
    // An empty folder text counts as no project. The error_code form of exists reports a failed
    // query as false instead of throwing, so such a folder is refused too.
    if (folder_text.empty() || !stdfs::exists(folder_text, ec)) return notice(this, T::CANNOT_UPLOAD, T::NO_PROJECT);
    const stdfs::path folder = folder_text;
    const Json entry = item.is_object() ? item : character_entry(folder, s(cid));
    const std::string name = app::value::text_or_empty(_get(entry, "name"));
    const QString display = name.empty() ? cid : q(name);
    const QString file = file_picker::open_file(this, T::VOICE_PURPOSE, QString(T::VOICE_DIALOG_TITLE).arg(display),
                                                q(folder.string()), app::voice_refs::FILE_FILTER);
    if (file.isEmpty()) return;
    try {
        app::voice_refs::import_voice_upload(folder, s(cid), s(file));
    } catch (const std::exception& e) {
        return notice(this, T::UPLOAD_FAILED, q(app::error_text(e)));
    }
    // The page is not shown again here, so the play button is switched on directly. A missing card
    // or a null voice_play is skipped; the voice is bound all the same.
    if (auto card = _character_image_widgets.find(s(cid)); card != _character_image_widgets.end() && card->second.voice_play) {
        card->second.voice_play->setEnabled(true);
        card->second.voice_play->setToolTip(T::VOICE_PLAY_TIP);
    }
    notice(this, T::VOICE_BOUND, QString(T::VOICE_BOUND_TEXT).arg(display));
}

void MainWindow::_play_character_voice(const QString& cid) {
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    const auto voice = app::voice_refs::find_voice(folder, s(cid));
    if (!voice) return notice(this, T::NO_VOICE, T::NO_VOICE_TEXT);
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist. If it reports an error, the
    // path is opened as find_voice gave it.
    const stdfs::path resolved = stdfs::weakly_canonical(stdfs::absolute(*voice, ec), ec);
    const QString path = q((ec ? *voice : resolved).string());
    if (!opener().open(path)) notice(this, T::CANNOT_PLAY, QString(T::CANNOT_PLAY_TEXT).arg(path));
}

}  // namespace desktop
