// Step-5 image work of the window: the resident regeneration queue, the
// single and batch requests, the batch threads, and the slots that bring
// every result back to the cards on the GUI thread.
#include <QFileInfo>
#include <QLabel>
#include <chrono>
#include <cstring>
#include <utility>

#include "app/project/project_paths.h"
#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/assets/prop_typesetting.h"
#include "app/assets/reference_sheets.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/user_config.h"
#include "app/project/visual_style.h"
#include "desktop/asset_thumbs.h"
#include "desktop/constants.h"
#include "desktop/dialogs/image_dialogs.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/icons.h"
#include "desktop/main_window.h"
#include "desktop/project_folder.h"
#include "desktop/pages/asset_page.h"
#include "desktop/pages/asset_texts.h"
#include "desktop/pages/settings_column.h"
#include "desktop/seams.h"
#include "desktop/window_text.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace ai = app::asset_images;
namespace ci = app::character_images;
namespace rs = app::reference_sheets;
namespace T = asset_texts;

namespace {

// A failed still is marked so in its index where the index can still be
// written; a project gone or read-only meanwhile keeps only the card's word.
void mark_still_failed(const stdfs::path& folder, const Json& kind, const Json& id, const std::string& message) {
    // Callers run this inside their own catch handlers, before they emit the failure signal. An
    // exception let out of here would skip that signal, and the card would wait for a result that
    // never comes.
    try {
        ai::update_record(folder, kind, id, {{"status", "failed"}, {"error", message}});
    } catch (const std::exception&) {
    }
}

// Enables the button whatever the markers say, so a caller must run _refresh_image_controls
// afterwards; that puts the hold of a running batch back on it. The result slots and the batch end
// slot all do so.
void set_idle_face(::QPushButton* button, const QString& text, int icon_size) {
    if (!button) return;
    button->setEnabled(true);
    button->setIcon(icon("regenerate", "#c8ff24", icon_size));
    button->setText(text);
    refresh_card_name(button);
}

// The text is state as well as wording: hold_button compares it with T::BUSY and T::QUEUED to
// decide whether a released button may be enabled. A face set with any other text would be enabled
// by the next refresh.
void set_busy_face(::QPushButton* button, const QString& text) {
    if (!button) return;
    button->setEnabled(false);
    button->setText(text);
    refresh_card_name(button);
}

// A button that the busy markers refuse stands disabled with `why` as its
// tooltip; the tooltip it had comes back with it. An empty `why` gives it back,
// enabled unless its face says its own picture is being made.
constexpr const char* HELD_TIP = "heldTip";

void hold_button(::QPushButton* button, const QString& why) {
    if (!button) return;
    const QVariant before = button->property(HELD_TIP);
    if (!why.isEmpty()) {
        // Only the first hold saves the tooltip. If a button with tip A is held for reason B and
        // then for reason C, the property still says A, and A is what comes back. An empty tooltip
        // is saved too, because a QVariant holding an empty string is still valid.
        if (!before.isValid()) button->setProperty(HELD_TIP, button->toolTip());
        button->setEnabled(false);
        button->setToolTip(why);
        return;
    }
    if (before.isValid()) {
        button->setToolTip(before.toString());
        // Setting an invalid QVariant removes the dynamic property, which is how the next call
        // knows that the button is no longer held.
        button->setProperty(HELD_TIP, QVariant());
    }
    if (button->text() != T::BUSY && button->text() != T::QUEUED) button->setEnabled(true);
}

// The tooltip a button shows once it is no longer held.
void set_own_tip(::QPushButton* button, const QString& tip) {
    if (!button) return;
    // While the button is held, the new tip replaces the saved one and the visible reason stays.
    // Calling setToolTip directly would hide the reason now and lose the new tip at release.
    if (button->property(HELD_TIP).isValid())
        button->setProperty(HELD_TIP, tip);
    else
        button->setToolTip(tip);
}

// Takes the part of the marker after "batch:". Any kind other than characters and props gets the
// locations title.
QString batch_tip(const std::string& kind) {
    if (kind == "characters") return T::PORTRAIT_BATCH_RUNS;
    return QString(T::STILL_BATCH_RUNS).arg(kind == "props" ? T::PROPS_TITLE : T::LOCATIONS_TITLE);
}

// Lowers the accepted-request count of a key; whether the result belongs to the queue.
bool settle_count(std::map<std::string, int>& counts, const std::string& key) {
    // Example with a count of 2: the first result lowers it to 1 and returns true, the second
    // erases the entry and returns true, a third finds nothing and returns false, so it is treated
    // as coming from a batch or an upload. Each result must therefore be settled exactly once.
    auto it = counts.find(key);
    if (it == counts.end() || it->second <= 0) return false;
    if (it->second > 1)
        --it->second;
    else
        counts.erase(it);
    return true;
}

// A library that cannot be read stops every paid call that depends on it, with its fault.
bool refused_for_library(MainWindow* w, const stdfs::path& folder, const char* title) {
    // A folder that keeps nothing (gone from its path, read-only) would lose every paid picture.
    if (const auto refused = project_write_refusal(folder.string())) {
        // True means that the user has already been told why, so callers simply return without a
        // notice of their own.
        notice(w, title, q(*refused));
        return true;
    }
    const auto fault = asset_page::library_fault(folder);
    if (!fault) return false;
    notice(w, title, QString::fromStdString(T::LIBRARY_UNREADABLE + *fault + T::LIBRARY_REFUSAL_TAIL));
    return true;
}

// Failure texts of the picture work pass through here before they go into the index, a signal or a
// batch summary. Code that reports an engine error by another route would bypass the redaction.
std::string error_text(const std::exception& e, const app::models::ImageConfig& config) {
    return ai::redact_error(app::error_text(e), &config);
}

}  // namespace

// ---- regeneration queue -----------------------------------------------------------------

bool MainWindow::_enqueue_regen(const Json& task) {
    // The key identifies the card across the queue, the batch claims and the result slots. A
    // second request for a key that is current or waiting returns false and changes nothing, so a
    // repeated click does not pay twice.
    const std::string key = app::value::text_form(task.at("key"));
    // The threads take the style from _image_threads and not from `state`, which belongs to the
    // window. It is not part of the task either: a waiting task is drawn with the style published
    // last before its turn.
    _image_threads.publish_style(app::visual_style::normalize(_get(state, "visual_style")));
    bool start = false;
    {
        std::lock_guard lock(_regen_queue_lock);
        if (_regen_current_key == key) return false;
        for (const auto& waiting : _regen_queue)
            if (app::value::text_form(waiting.at("key")) == key) return false;
        // Raised before the task is in the queue, so no result can reach its slot uncounted. The
        // count can reach 2 when a card is requested again while its earlier result is still on
        // its way to the GUI thread.
        _regen_queued_counts[key] += 1;
        _regen_queue.push_back(task);
        // The flag is tested and set under the lock, so two requests cannot both start a worker.
        // The worker stays alive between runs and the flag stays true with it; later requests only
        // wake it through the condition variable.
        if (!_regen_running) start = _regen_running = true;
        _regen_cond.notify_all();
    }
    emit regenTaskState(q(key), "queued");
    if (start) _image_threads.start("regen-queue", [this] { _regen_queue_worker(); });
    return true;
}

// Body of the one resident queue thread. It takes a task, makes the picture, reports it by signal
// and waits for the next, until `stopping` is set. The two counters cover one run, which ends when
// the queue has stayed empty for a short while.
void MainWindow::_regen_queue_worker() {
    int ok_count = 0;
    int fail_count = 0;
    for (;;) {
        Json task;
        std::string key;
        {
            std::unique_lock lock(_regen_queue_lock);
            _regen_cond.wait(lock, [&] { return !_regen_queue.empty() || _image_threads.stopping; });
            // Tested before the queue is touched, so a stop leaves the waiting tasks where they
            // are. _close_after_pictures relies on this to resume them if the window stays open.
            if (_image_threads.stopping) return;
            task = std::move(_regen_queue.front());
            _regen_queue.pop_front();
            key = app::value::text_form(task.at("key"));
            _regen_current_key = key;
            // Set under the same lock that covered the pop. Otherwise _pictures_in_flight could
            // look between the two and find neither a queued task nor one being drawn, and a batch
            // could claim the same card.
            _image_threads.rendering_key = key;
        }
        emit regenTaskState(q(key), "running");
        bool result = false;
        const bool portrait = app::value::text_or_empty(_get(task, "kind")) == "characters";
        const stdfs::path folder = app::value::text_or_empty(_get(task, "folder"));
        // The folder is taken for each task and not for the whole run, so other work can get it
        // between two pictures. A refusal is reported like a failed picture: the slot needs the
        // signal to settle the request count and free the button, and `result` stays false for the
        // tally.
        if (const auto refused = _image_threads.pictures.take(folder, SINGLE_IMAGE_WORK)) {
            // A job or another window's pictures took the project since the request: nothing is paid.
            if (portrait)
                emit characterImageFinished(false, q(id_text(_get(task, "id"))), q(*refused));
            else
                emit assetImageFinished(false, q(key), q(*refused));
        } else {
            try {
                result = portrait ? _regen_run_character(task) : _regen_run_asset(task);
            } catch (...) {
                // Both run methods read the task before their own try blocks begin, so a malformed
                // task throws out of them. Catching it here keeps the thread alive and lets the
                // drop below run.
                result = false;
            }
            _image_threads.pictures.drop(folder, SINGLE_IMAGE_WORK);
        }
        ++(result ? ok_count : fail_count);
        bool batch_done = false;
        {
            std::unique_lock lock(_regen_queue_lock);
            // Cleared as soon as the picture has ended, so that a batch waiting for this card can
            // go on. _regen_current_key stays set until the next task replaces it or the run ends.
            _image_threads.rendering_key.reset();
            _regen_cond.notify_all();  // a batch may wait for this key
            // Requests that follow closely share one run. If the second arrives 200 ms after the
            // first picture ended, the wait wakes early and the run closes with
            // regenQueueFinished(2, 0); after 400 ms there would have been two runs of one picture
            // each.
            if (_regen_queue.empty())
                _regen_cond.wait_for(lock, std::chrono::milliseconds(300),
                                     [&] { return !_regen_queue.empty() || _image_threads.stopping; });
            if (_image_threads.stopping) return;
            batch_done = _regen_queue.empty();
            if (batch_done) _regen_current_key.reset();
        }
        if (batch_done) {
            emit regenQueueFinished(ok_count, fail_count);
            // The worker outlives the run, so the totals must start again at zero or the next
            // summary would include these pictures.
            ok_count = fail_count = 0;
        }
    }
}

// Runs on the queue thread and works from the values copied into the task, because `state` may
// belong to another project by now. Errors after the task has been read end as one failure signal
// and a false result.
bool MainWindow::_regen_run_asset(const Json& task) {
    const std::string key = app::value::text_form(task.at("key"));
    const Json kind = task.at("kind");
    const Json id = task.at("id");
    const stdfs::path folder = app::value::text_or_empty(task.at("folder"));
    const auto config = app::models::ImageConfig::from_json(task.at("image_cfg"));
    try {
        Json record = task.contains("record") && task["record"].is_object() ? task["record"] : Json::object();
        // The style goes into this local copy of the record when the task runs, not when it was
        // requested.
        record["prompt"] = rs::with_style(_get(record, "prompt"), _image_threads.visual_style());
        const Json stored = image_engine().still(folder, config, record, true,
                                                 app::value::text_or_empty(_get(task, "prompt_addition")));
        emit assetImageFinished(true, q(key), q(app::value::text_or_empty(_get(stored, "path"))));
        return true;
    } catch (const std::exception& e) {
        const std::string message = error_text(e, config);
        // The index is updated before the signal, so a slot that reads the index on hearing of the
        // failure already finds it there.
        mark_still_failed(folder, kind, id, message);
        emit assetImageFinished(false, q(key), q(message));
        return false;
    }
}

// Portrait counterpart of _regen_run_asset. It reports through characterImageFinished with the
// bare id, where the still version sends the full key.
bool MainWindow::_regen_run_character(const Json& task) {
    const std::string cid = id_text(task.at("id"));
    const Json item = task.at("item");
    const auto config = app::models::ImageConfig::from_json(task.at("image_cfg"));
    const stdfs::path folder = app::value::text_or_empty(task.at("folder"));
    const std::string addition = app::value::text_or_empty(_get(task, "prompt_addition"));
    try {
        // Thrown inside the try so that a character without a prompt takes the same way out as an
        // engine failure and its card still gets a result.
        if (!item.is_object() || !item.contains("prompt")) throw app::ValueError(T::NO_CHARACTER_PROMPT);
        const stdfs::path target = ci::portrait_target(folder, cid, ai::image_suffix(config.provider));
        // The two routes treat the texts differently. krea_views gets the character's own prompt
        // with the addition as a separate argument; the other route wraps the prompt together with
        // the visual style and appends the addition to that text.
        if (config.uses_krea2()) {
            image_engine().krea_views(config, app::value::text_or_empty(item["prompt"]), target, addition);
        } else {
            const std::string prompt = rs::character_reference_prompt(item["prompt"], _image_threads.visual_style());
            image_engine().portrait(config, rs::append_prompt_text(prompt, addition), target);
        }
        // Recorded before success is announced. If recording throws, the request is reported as
        // failed although the engine has already returned.
        record_portrait(folder, cid, item, target);
        emit characterImageFinished(true, q(cid), q(target.string()));
        return true;
    } catch (const std::exception& e) {
        emit characterImageFinished(false, q(cid), q(error_text(e, config)));
        return false;
    }
}

// Final stop: unlike _close_after_pictures it discards the waiting tasks and blocks until the
// threads have ended.
void MainWindow::_stop_image_work() {
    {
        std::lock_guard lock(_regen_queue_lock);
        // Set under the lock that the worker holds while testing its wait condition. Set outside
        // it, the flag could change between that test and the sleep, and the notification would be
        // missed.
        _image_threads.stopping = true;
        _regen_queue.clear();
        _regen_cond.notify_all();
    }
    // Must stay outside the lock, because the worker takes the same lock after its picture and
    // could never finish while it was held here.
    _image_threads.wait_all();
}

// Tells whether threads are alive, not whether pictures are being made: the queue worker counts as
// running even while it sleeps on an empty queue. Use _pictures_in_flight for the second question.
bool MainWindow::_image_threads_running() const {
    for (const auto& thread : _image_threads.threads)
        if (thread && thread->isRunning()) return true;
    return false;
}

// The batch flag stays set until the batch's end slot has run on the GUI thread, so a batch whose
// last picture is done but not yet reported still counts.
bool MainWindow::_pictures_in_flight() {
    if (_regen_batch_active) return true;
    std::lock_guard lock(_regen_queue_lock);
    return _image_threads.rendering_key || !_regen_queue.empty();
}

// True lets the close go ahead. False keeps the window for now, either because the user declined
// or because the wait has begun; in the second case the timer calls close() again once the threads
// have ended.
bool MainWindow::_close_after_pictures() {
    // Asked once: a close during the wait, or the wait's own, goes ahead at once.
    if (_closing_for_pictures) return true;
    // Leaving without a word would end a picture mid-call: paid, and never saved.
    if (!_pictures_in_flight()) return true;
    // No second question when the pictures were already given up for this same replacement. The
    // first test matters: without it two null values would compare equal and pass for consent.
    const bool agreed = _replacement && _replacement == _pictures_left_for;
    if (!agreed && !confirm(this, T::CLOSE_PICTURES_TITLE, T::CLOSE_PICTURES_MESSAGE, T::CLOSE_PICTURES_OK)) return false;
    if (!_pictures_in_flight()) return true;  // they landed while the question was open
    _closing_for_pictures = true;
    {
        // Nothing further starts: a batch takes no next card, the queue no next task.
        // The waiting tasks stay queued, for a window kept after all.
        std::lock_guard lock(_regen_queue_lock);
        _image_threads.stopping = true;
        _regen_cond.notify_all();
    }
    // The waiting message overwrites both the text and the object name of the label, so both are
    // kept for the case that the window stays after all.
    const QString said = column.run_status_label ? column.run_status_label->text() : QString();
    const QString said_as = column.run_status_label ? column.run_status_label->objectName() : QString();
    const auto say = [this](const QString& text, const QString& name) {
        // Looked up at each call and not captured, since the lambda also runs from the timer, when
        // the column may hold another label or none.
        QLabel* label = column.run_status_label;
        if (!label) return;
        label->setText(text);
        label->setObjectName(name);
        repolish(label);
    };
    say(T::CLOSE_PICTURES_WAITING, "muted");
    if (!_pictures_close_timer) {
        _pictures_close_timer = new QTimer(this);
        // The threads are polled and not joined, so the event loop keeps running and the results
        // they still deliver reach their slots and the window stays responsive.
        _pictures_close_timer->setInterval(100);
    }
    // The timer is reused for later waits. Without this, each wait would add one more handler, and
    // the older ones would still carry the label text saved for their own wait.
    _pictures_close_timer->disconnect(this);
    connect(_pictures_close_timer, &QTimer::timeout, this, [this, say, said, said_as] {
        if (_image_threads_running()) return;
        // Stopped before close(), which may open a question with its own event loop; a timer still
        // ticking there would call close() again. _closing_for_pictures is still true at this
        // point, which lets that close pass _close_after_pictures at once.
        _pictures_close_timer->stop();
        if (close()) return;
        // Something else keeps the window (an edit the user keeps): its pictures may be made again,
        // beginning with the requests still queued.
        bool restart = false;
        {
            std::lock_guard lock(_regen_queue_lock);
            _image_threads.stopping = false;
            // The old worker has ended, so the flag has to match what happens next. With tasks
            // waiting it is true and a new worker starts below; with an empty queue it is false,
            // and the next _enqueue_regen starts one.
            _regen_running = restart = !_regen_queue.empty();
        }
        _closing_for_pictures = false;
        say(said, said_as);
        if (restart) _image_threads.start("regen-queue", [this] { _regen_queue_worker(); });
    });
    _pictures_close_timer->start();
    return false;
}

// Only asks; nothing is stopped here and no wait begins. When a close is already waiting for the
// pictures, the user has answered and is not asked again.
bool MainWindow::_may_replace_during_pictures() {
    if (_closing_for_pictures || !_pictures_in_flight()) return true;
    return confirm(this, T::CLOSE_PICTURES_TITLE, T::CLOSE_PICTURES_MESSAGE, T::CLOSE_PICTURES_OK);
}

// ---- requests ---------------------------------------------------------------------------

app::models::ImageConfig MainWindow::_user_image_config() const {
    // Read from the stored configuration at each request, so a setting saved since the last
    // picture applies to the next one. Tasks and batches then carry their own copy.
    const Json data = app::user_config::load(CONFIG()).data;
    const Json& script = _get(data, "script");
    return _image_config(data, script.is_object() ? script : Json::object());
}

std::optional<std::pair<Json, QString>> MainWindow::_request_image_regeneration(const Json& items,
                                                                                const Json& selected) {
    set_blurred(true);
    // A destructor gives the window its sharp face back on every way out, including an exception
    // from the dialog.
    struct Unblur {
        MainWindow* w;
        ~Unblur() { w->set_blurred(false); }
    } unblur{this};
    return dialogs().image_regeneration(this, items, selected);
}

void MainWindow::_regenerate_character_image(const QString& character_id) {
    if (_asset_image_pending.value_or("").starts_with("batch:")) return;
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    if (refused_for_library(this, folder, T::CANNOT_REGENERATE)) return;
    // Only a look at whether the folder is free, so the user hears of a conflict before filling in
    // the dialog. The queue worker does the actual taking when the task's turn comes.
    if (const auto refused = _image_threads.pictures.refusal(folder))
        return notice(this, T::CANNOT_REGENERATE, q(*refused));
    Json entries = Json::array();
    // The dialog offers only characters with a prompt. One that lost its prompt after the card was
    // drawn is therefore answered with T::CHARACTER_NOT_FOUND below.
    for (const auto& e : library_records(folder, "characters"))
        if (app::value::truthy(_get(e, "prompt"))) entries.push_back(e);
    if (entries.empty()) return notice(this, T::CANNOT_REGENERATE, T::NO_CHARACTER_PROMPTS);
    // An empty card id asks the user to choose; it must not pick an entry that lacks an id.
    Json selected;
    if (!character_id.isEmpty()) {
        for (const auto& e : entries)
            if (id_text(_get(e, "id")) == s(character_id)) {
                selected = e;
                break;
            }
        if (selected.is_null()) return notice(this, T::CANNOT_REGENERATE, T::CHARACTER_NOT_FOUND);
    }
    const auto answer = _request_image_regeneration(entries, selected);
    if (!answer) return;
    const Json& chosen = answer->first;
    const std::string pid = app::value::truthy(_get(chosen, "id")) ? id_text(chosen["id"]) : "character";
    const auto config = _user_image_config();
    if (!config.is_configured()) return notice(this, T::MODEL_MISSING, T::MODEL_MISSING_TEXT);
    // All that the worker needs is copied into the task, so switching project or changing settings
    // afterwards does not redirect it. The worker tells a portrait from a still by `kind`, and
    // reads `item` for the one and `record` for the other.
    _enqueue_regen({{"key", ai::record_key("characters", pid)},
                    {"kind", "characters"},
                    {"id", pid},
                    {"folder", folder.string()},
                    {"image_cfg", config.to_json()},
                    {"item", chosen},
                    {"prompt_addition", s(answer->second)}});
}

void MainWindow::_regenerate_asset_image(const QString& kind, const QString& asset_id) {
    if (_asset_image_pending.value_or("").starts_with("batch:")) return;
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    if (refused_for_library(this, folder, T::CANNOT_REGENERATE)) return;
    if (const auto refused = _image_threads.pictures.refusal(folder)) return notice(this, T::CANNOT_GENERATE, q(*refused));
    const Json items = library_records(folder, s(kind));
    if (items.empty()) return notice(this, T::CANNOT_GENERATE, T::NO_STILL_ASSETS);
    Json selected;
    for (const auto& e : items)
        if (id_text(_get(e, "id")) == s(asset_id)) {
            selected = e;
            break;
        }
    if (!asset_id.isEmpty() && selected.is_null()) return notice(this, T::CANNOT_GENERATE, T::ASSET_NOT_FOUND);
    const auto answer = _request_image_regeneration(items, selected);
    if (!answer) return;
    const Json& chosen = answer->first;
    const std::string id = app::value::truthy(_get(chosen, "id")) ? id_text(chosen["id"]) : "asset";
    const auto config = _user_image_config();
    // Starts from the stored record so that its other fields survive; the fields set below then
    // follow the entry chosen in the dialog. They must be in place before text_layout is asked
    // about the record.
    Json record = ai::find_record(folder, s(kind), id).value_or(Json::object());
    record["kind"] = s(kind);
    record["id"] = id;
    record["name"] = app::value::text_or_empty(_get(chosen, "name"));
    record["prompt"] = rs::prompt_for(s(kind), chosen);
    record["visible_text"] = _get(chosen, "visible_text");
    const bool typeset = !app::prop_typesetting::text_layout(record).empty();
    // A record with a text layout and no added wish needs no model. The same record with an added
    // wish needs one, and so does any record without a layout. Only then is a missing model
    // configuration a reason to refuse.
    const bool needs_model = !(typeset && answer->second.isEmpty());
    if (needs_model && !config.is_configured()) return notice(this, T::MODEL_MISSING, T::MODEL_MISSING_TEXT);
    _enqueue_regen({{"key", ai::record_key(s(kind), id)},
                    {"kind", s(kind)},
                    {"id", id},
                    {"folder", folder.string()},
                    {"image_cfg", config.to_json()},
                    {"record", record},
                    {"prompt_addition", s(answer->second)}});
}

void MainWindow::_generate_all_asset_images(const QString& kind) {
    if (_asset_image_pending && !_asset_image_pending->empty()) return;
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    if (refused_for_library(this, folder, T::CANNOT_GENERATE)) return;
    Json pending = Json::array();
    // Works from the index, not the library. Anything of this kind not marked completed is taken,
    // failed stills included, so pressing the button again retries them.
    for (const auto& r : ai::load_records(folder))
        if (id_text(_get(r, "kind")) == s(kind) && app::value::text_or_empty(_get(r, "status")) != "completed")
            pending.push_back(r);
    if (pending.empty()) return notice(this, T::NOTHING_TO_DO, T::STILLS_ALL_DONE);
    const auto config = _user_image_config();
    bool needs_model = false;
    // One record without a text layout is enough to require a model; a batch made up entirely of
    // typeset items runs without one.
    for (const auto& r : pending) needs_model = needs_model || app::prop_typesetting::text_layout(r).empty();
    if (needs_model && !config.is_configured()) return notice(this, T::MODEL_MISSING, T::MODEL_MISSING_TEXT);
    _run_asset_batch(folder, config, kind, pending);
}

void MainWindow::_generate_all_character_images() {
    // Both markers must be free here, whereas the still batch looks only at its own.
    // _refresh_image_controls disables the two kinds of starter by the same rules.
    if ((_asset_image_pending && !_asset_image_pending->empty()) || (_image_pending && !_image_pending->empty())) return;
    const stdfs::path folder = app::value::text_or_empty(_get(state, "folder"));
    if (refused_for_library(this, folder, T::CANNOT_GENERATE)) return;
    Json pending = Json::array();
    // Here the picture path decides, not a status as for stills. Characters without a prompt are
    // left out and do not count towards the batch total.
    for (const auto& e : library_records(folder, "characters"))
        if (app::value::truthy(_get(e, "prompt")) && !ci::character_image_path(folder, id_text(_get(e, "id"))))
            pending.push_back(e);
    if (pending.empty()) return notice(this, T::NOTHING_TO_DO, T::PORTRAITS_ALL_DONE);
    const auto config = _user_image_config();
    if (!config.is_configured()) return notice(this, T::MODEL_MISSING, T::MODEL_MISSING_TEXT);
    _run_character_batch(folder, config, pending);
}

// ---- batches ----------------------------------------------------------------------------

QString MainWindow::_batch_summary(const Json& counters, std::size_t total) {
    // `finished` must hold an integer, as the batch starters set it. With 3 finished of 6 and
    // three failures the text gives 3/6 and only the first two failures; skipped uploads are added
    // separately and are not part of the 3.
    QString text = QString("已生成 %1/%2 张").arg(_get(counters, "finished").get<long long>()).arg(total);
    const Json& failures = _get(counters, "failures");
    if (failures.is_array() && !failures.empty()) {
        QStringList lines;
        for (std::size_t i = 0; i < failures.size() && i < 2; ++i) lines << q(app::value::text_form(failures[i]));
        text += "；失败：" + lines.join("；");
    }
    if (const auto skipped = app::value::to_int(_get(counters, "skipped")).value_or(0); skipped > 0)
        text += QString(T::SKIPPED_UPLOADS).arg(skipped);
    return text;
}

namespace {

// Whether every item of a batch has its picture: made by the batch, or uploaded meanwhile.
bool all_done(const Json& counters, std::size_t total) {
    // With 5 items, 3 finished and 2 skipped give 5 and true; 3 finished, 1 skipped and 1 failed
    // give 4 and false. A batch stopped early is false as well, even without a failure.
    return std::size_t(app::value::to_int(_get(counters, "finished")).value_or(0) +
                       app::value::to_int(_get(counters, "skipped")).value_or(0)) == total;
}

}  // namespace

void MainWindow::_run_asset_batch(const stdfs::path& folder, const app::models::ImageConfig& image_cfg,
                                  const QString& kind, const Json& items, bool force) {
    const std::string work = still_batch_work(s(kind));
    // Taken before any marker or button changes, so a refusal leaves the window as it was. From
    // here on, the thread's drop is what releases the folder.
    if (const auto refused = _image_threads.pictures.take(folder, work)) return notice(this, T::CANNOT_GENERATE, q(*refused));
    _asset_image_pending = "batch:" + s(kind);
    _regen_batch_active = true;
    _batch_to_make.clear();
    // Holds the keys in the order in which the thread works through them. The front is the card
    // being made now, and _batch_item_told removes it when its result arrives.
    for (const auto& item : items) _batch_to_make.push_back(ai::record_key(s(kind), _get(item, "id")));
    if (auto it = _asset_image_batch_buttons.find(s(kind)); it != _asset_image_batch_buttons.end())
        set_busy_face(it->second, T::BUSY);
    for (const auto& item : items)
        if (auto it = _asset_image_widgets.find(ai::record_key(s(kind), _get(item, "id")));
            it != _asset_image_widgets.end())
            set_busy_face(it->second.button, T::BUSY);
    _image_threads.publish_style(app::visual_style::normalize(_get(state, "visual_style")));
    // Must follow the marker and the key list above, since the holds and their tooltips are worked
    // out from those.
    _refresh_image_controls();
    Json counters = {{"finished", 0}, {"skipped", 0}, {"failures", Json::array()}};
    // The thread gets its own copies, so the GUI thread may change project meanwhile. The counters
    // go to _asset_batch_work by reference, so whatever was counted before an exception still
    // appears in the summary.
    _image_threads.start("batch-asset-image", [this, folder, image_cfg, kind, items, force, counters, work]() mutable {
        try {
            _asset_batch_work(folder, image_cfg, kind, items, counters, force);
        } catch (const std::exception& e) {
            // Every batch ends with its signal, so the window's marker and buttons come back.
            counters["failures"].push_back(error_text(e, image_cfg));
        }
        // Let go before the end is told: whoever hears it may start a job at once.
        _image_threads.pictures.drop(folder, work);
        emit assetImageBatchFinished(kind, all_done(counters, items.size()), _batch_summary(counters, items.size()));
    });
}

void MainWindow::_run_character_batch(const stdfs::path& folder, const app::models::ImageConfig& image_cfg,
                                      const Json& items) {
    if (const auto refused = _image_threads.pictures.take(folder, PORTRAIT_BATCH_WORK))
        return notice(this, T::CANNOT_GENERATE, q(*refused));
    _asset_image_pending = "batch:characters";
    _regen_batch_active = true;
    _batch_to_make.clear();
    // Spelled exactly as in the claims and in _character_image_done: the front of the list is
    // matched by comparing strings, and a different form would leave the batch standing on its
    // first card.
    for (const auto& item : items) _batch_to_make.push_back("characters:" + id_text(_get(item, "id")));
    set_busy_face(_character_batch_button, T::BUSY);
    for (const auto& item : items)
        if (auto it = _character_image_widgets.find(id_text(_get(item, "id"))); it != _character_image_widgets.end())
            set_busy_face(it->second.button, T::BUSY);
    _image_threads.publish_style(app::visual_style::normalize(_get(state, "visual_style")));
    _refresh_image_controls();
    Json counters = {{"finished", 0}, {"skipped", 0}, {"failures", Json::array()}};
    _image_threads.start("batch-character-image", [this, folder, image_cfg, items, counters]() mutable {
        try {
            _character_batch_work(folder, image_cfg, items, counters);
        } catch (const std::exception& e) {
            counters["failures"].push_back(error_text(e, image_cfg));
        }
        _image_threads.pictures.drop(folder, PORTRAIT_BATCH_WORK);
        emit assetImageBatchFinished("characters", all_done(counters, items.size()), _batch_summary(counters, items.size()));
    });
}

namespace {

// A batch takes only items without a finished picture: one that the user
// uploaded since is theirs, and the batch leaves it alone.
std::optional<std::string> uploaded_still(const stdfs::path& folder, const QString& kind, const Json& id) {
    const auto record = ai::find_record(folder, s(kind), id);
    if (!record || app::value::text_or_empty(_get(*record, "status")) != "completed" ||
        app::value::text_or_empty(_get(*record, "source")) != "upload")
        return std::nullopt;
    // The file itself must still be there. A record of an upload whose file is gone gives no path,
    // and the batch makes the picture.
    const std::string path = app::project_paths::current_path(folder, app::value::text_or_empty(_get(*record, "path")));
    return !path.empty() && app::fs::is_regular_file(path) ? std::optional(path) : std::nullopt;
}

std::optional<std::string> uploaded_portrait(const stdfs::path& folder, const std::string& cid) {
    for (const auto& r : ci::load_character_records(folder)) {
        if (id_text(_get(r, "id")) != cid || app::value::text_or_empty(_get(r, "status")) != "completed" ||
            app::value::text_or_empty(_get(r, "source")) != "upload")
            continue;
        const std::string path = app::project_paths::current_path(folder, app::value::text_or_empty(_get(r, "path")));
        // A matching record whose file is missing does not end the search; a later record for the
        // same id may still supply one.
        if (!path.empty() && app::fs::is_regular_file(path)) return path;
    }
    return std::nullopt;
}

void count_skipped(Json& counters) { counters["skipped"] = app::value::to_int(_get(counters, "skipped")).value_or(0) + 1; }

}  // namespace

void MainWindow::_asset_batch_work(const stdfs::path& folder, const app::models::ImageConfig& image_cfg,
                                   const QString& kind, const Json& items, Json& counters, bool force) {
    // Each item has its own try, so one failure is noted and the next item goes on. Only a refused
    // claim ends the loop early.
    for (const auto& record : items) {
        const std::string key = ai::record_key(s(kind), _get(record, "id"));
        try {
            // Claimed for the item: the queue never pays for it at the same time, nor is an upload drawn over.
            const BatchCardClaim claim(_regen_queue_lock, _regen_cond, _image_threads, key);
            if (!claim) return;
            // Checked after the claim and not before it, because the claim may have waited and the
            // user may have uploaded in the meantime. The card is still told, with the path of the
            // upload, so that the batch list moves on.
            if (const auto uploaded = uploaded_still(folder, kind, _get(record, "id"))) {
                emit assetImageFinished(true, q(key), q(*uploaded));
                count_skipped(counters);
                continue;
            }
            Json copy = record;
            copy["prompt"] = rs::with_style(_get(record, "prompt"), _image_threads.visual_style());
            const Json stored = image_engine().still(folder, image_cfg, copy, force, "");
            emit assetImageFinished(true, q(key), q(app::value::text_or_empty(_get(stored, "path"))));
            counters["finished"] = counters["finished"].get<long long>() + 1;
        } catch (const std::exception& e) {
            const std::string message = error_text(e, image_cfg);
            mark_still_failed(folder, s(kind), _get(record, "id"), message);
            emit assetImageFinished(false, q(key), q(message));
            const std::string name = app::value::text_or_empty(_get(record, "name"));
            // The summary names the card by its name, or by its key when it has none.
            counters["failures"].push_back((name.empty() ? key : name) + "：" + message);
        }
    }
}

void MainWindow::_character_batch_work(const stdfs::path& folder, const app::models::ImageConfig& image_cfg,
                                       const Json& items, Json& counters) {
    // Outside the per-item handling on purpose of scope: if the folder cannot be made, the
    // exception ends the whole batch and the starter's catch turns it into a single failure.
    app::fs::make_dirs(ci::image_folder(folder));
    std::map<std::string, std::string> base_failures;
    // This route makes two passes: a base picture for each character first, then the views in the
    // main loop. Nothing is announced in the first pass. Uploads are passed over silently and
    // errors are kept by id, so that each card gets its one result from the second pass.
    if (image_cfg.uses_krea2()) {
        for (const auto& item : items) {
            const std::string cid = id_text(_get(item, "id"));
            try {
                const BatchCardClaim claim(_regen_queue_lock, _regen_cond, _image_threads, "characters:" + cid);
                if (!claim) return;
                if (uploaded_portrait(folder, cid)) continue;
                image_engine().krea_base(image_cfg, app::value::text_or_empty(_get(item, "prompt")),
                                         ci::portrait_target(folder, cid, "png"));
            } catch (const std::exception& e) {
                base_failures[cid] = error_text(e, image_cfg);
            }
        }
    }
    for (const auto& item : items) {
        const std::string cid = id_text(_get(item, "id"));
        try {
            const stdfs::path target = ci::portrait_target(folder, cid, ai::image_suffix(image_cfg.provider));
            // Rethrown inside the item's try, so a failed base is signalled, named and counted
            // like any other failure, and no views are requested for it.
            if (auto failed = base_failures.find(cid); failed != base_failures.end())
                throw app::Error(failed->second);
            const BatchCardClaim claim(_regen_queue_lock, _regen_cond, _image_threads, "characters:" + cid);
            if (!claim) return;
            if (const auto uploaded = uploaded_portrait(folder, cid)) {
                emit characterImageFinished(true, q(cid), q(*uploaded));
                count_skipped(counters);
                continue;
            }
            std::optional<stdfs::path> done;
            // If the claim had to wait for the queue, the queue may just have made this very
            // portrait. It is then used and counted as finished instead of being paid for again.
            // Without a wait, the picture is always drawn.
            if (claim.waited_for_queue()) done = ci::character_image_path(folder, cid);
            if (!done) {
                const Json& prompt = _get(item, "prompt");
                if (image_cfg.uses_krea2())
                    image_engine().krea_views(image_cfg, app::value::text_or_empty(prompt), target, "");
                else
                    image_engine().portrait(image_cfg,
                                            rs::character_reference_prompt(prompt, _image_threads.visual_style()),
                                            target);
                // As in the single request, recorded before the success signal, so the
                // announcement never precedes the record.
                record_portrait(folder, cid, item, target);
                done = target;
            }
            emit characterImageFinished(true, q(cid), q(done->string()));
            counters["finished"] = counters["finished"].get<long long>() + 1;
        } catch (const std::exception& e) {
            const std::string message = error_text(e, image_cfg);
            emit characterImageFinished(false, q(cid), q(message));
            const std::string name = app::value::text_or_empty(_get(item, "name"));
            counters["failures"].push_back((name.empty() ? cid : name) + "：" + message);
        }
    }
}

// ---- result slots -----------------------------------------------------------------------

::QPushButton* MainWindow::_regen_button(const QString& key) const {
    // Portrait buttons are stored under the bare id and stills under the full key: "characters:7"
    // loses its 11-character prefix and is looked up as "7", while "props:4" is used whole. Null
    // means that no such button is on the page now.
    if (key.startsWith("characters:")) {
        auto it = _image_buttons.find(s(key.mid(int(std::strlen("characters:")))));
        return it == _image_buttons.end() ? nullptr : it->second.data();
    }
    auto it = _asset_image_widgets.find(s(key));
    return it == _asset_image_widgets.end() ? nullptr : it->second.button.data();
}

void MainWindow::_regen_task_state(const QString& key, const QString& task_state) {
    if (auto* button = _regen_button(key)) set_busy_face(button, task_state == "queued" ? T::QUEUED : T::BUSY);
    // A queued task changes only the face of its button. The pending markers describe the card
    // being made, so they wait for "running".
    if (task_state != "running") return;
    if (key.startsWith("characters:"))
        _image_pending = s(key.mid(int(std::strlen("characters:"))));
    else if (!_asset_image_pending.value_or("").starts_with("batch:"))
        // A batch's marker stands until its own end, whatever the queue runs beside it.
        _asset_image_pending = s(key);
    _refresh_image_controls();
}

// Works out every hold from the markers alone, so it can be called at any time and as often as
// needed; each change of a marker should be followed by it. With "batch:props" pending, all
// starters and single buttons are held. With "props:4" pending, only the starters are, along with
// the upload button of that card.
void MainWindow::_refresh_image_controls() {
    const std::string still = _asset_image_pending.value_or("");
    const bool batch = still.starts_with("batch:");
    const QString batch_why = batch ? batch_tip(still.substr(std::strlen("batch:"))) : QString();
    // What the still sections' starter refuses: any batch, or a single still being made.
    const QString still_why = batch ? batch_why : still.empty() ? QString() : QString(T::SINGLE_STILL_RUNS);
    // The portrait starter refuses a single portrait being made as well.
    const QString portrait_why =
        !still_why.isEmpty() ? still_why : _image_pending.value_or("").empty() ? QString() : QString(T::SINGLE_PORTRAIT_RUNS);
    for (const auto& [kind, button] : _asset_image_batch_buttons)
        if (kind != "characters") hold_button(button, still_why);
    hold_button(_character_batch_button, portrait_why);
    // Single requests are refused during a batch only; beside a single one they join the queue.
    for (const auto& [key, card] : _asset_image_widgets) hold_button(card.button, batch_why);
    for (const auto& [cid, button] : _image_buttons) hold_button(button, batch_why);
    for (const auto& [key, card] : _asset_image_widgets)
        hold_button(card.upload, _making_now(key) ? QString(T::MAKING_THIS_ONE) : QString());
    for (const auto& [cid, card] : _character_image_widgets)
        hold_button(card.upload, _making_now("characters:" + cid) ? QString(T::MAKING_THIS_ONE) : QString());
}

// Decides whether an upload must wait for this card. During a batch only the front card is
// blocked, so pictures can still be uploaded for the cards behind it.
bool MainWindow::_making_now(const std::string& key) const {
    if (!_batch_to_make.empty() && _batch_to_make.front() == key) return true;
    if (_asset_image_pending == key) return true;
    return _image_pending && !_image_pending->empty() && key == "characters:" + *_image_pending;
}

// A batch result moves the batch on to its next card; a result of the queue or an upload does not.
void MainWindow::_batch_item_told(bool in_batch, bool in_queue, const std::string& key) {
    // Example: the batch waits at its front card while the queue finishes that same card. The
    // queue's result must not remove the key, because the batch will still report the card itself.
    if (in_batch && !in_queue && !_batch_to_make.empty() && _batch_to_make.front() == key) _batch_to_make.pop_front();
}

void MainWindow::_regen_queue_finished(int ok_count, int fail_count) {
    _image_pending.reset();
    // A batch that runs beside the queue keeps its own marker until its own end.
    if (!(_regen_batch_active && _asset_image_pending.value_or("").starts_with("batch:"))) _asset_image_pending.reset();
    _refresh_image_controls();
    if (viewing_step == 5) show_step(5);
    // Emptied on every path, before the early return, so that the causes of this run cannot turn
    // up in the summary of the next.
    const QStringList causes = std::exchange(_regen_run_failures, {});
    if (fail_count != 0) {
        // The causes as a batch names them: the first two, each with its card's name.
        QString text = QString("已生成 %1 张，失败 %2 张").arg(ok_count).arg(fail_count);
        if (!causes.isEmpty()) text += "：" + causes.mid(0, 2).join("；");
        return _show_generation_issue(text);
    }
    // A single success gets no notice, since its card already shows the new picture. Any failure
    // goes through the issue text above, even when other pictures succeeded.
    if (ok_count > 1) notice(this, T::DONE_TITLE, QString("已生成 %1 张").arg(ok_count));
}

void MainWindow::_set_thumbnail(QWidget* photo, const QString& path, const QString& caption) {
    auto* label = qobject_cast<ClickableImageLabel*>(photo);
    if (!label || path.isEmpty()) return;
    // The picture is delivered later, and the label may have been destroyed by then; QPointer
    // becomes null in that case where a plain pointer would dangle. Until delivery the label keeps
    // what it shows.
    _asset_thumb_later(label, path, ASSET_THUMB_W, [label = QPointer(label), path, caption](const QPixmap& picture) {
        label->setText(QString());
        label->setPixmap(picture);
        label->setFixedHeight(picture.height());
        label->set_image(path, caption);
    });
}

// `message` has two meanings: the path of the picture when `ok` is true, the error text otherwise.
// The slot serves the queue, batches and other single results, and sorts them by the batch marker
// and the request count.
void MainWindow::_asset_image_done(bool ok, const QString& key, const QString& message) {
    struct Refresh {
        MainWindow* w;
        // Runs on each return below, after set_idle_face has enabled the button, so a batch still
        // running gets its hold back on this card.
        ~Refresh() { w->_refresh_image_controls(); }
    } refresh{this};
    const bool in_batch = _asset_image_pending.value_or("").starts_with("batch:");
    const bool in_queue = settle_count(_regen_queued_counts, s(key));
    _batch_item_told(in_batch, in_queue, s(key));
    if (_asset_image_pending == s(key)) _asset_image_pending.reset();
    auto it = _asset_image_widgets.find(s(key));
    // Comes before the return for a missing card, so a failure is remembered even when its card is
    // not on the page.
    _note_regen_failure(ok, in_queue, s(key),
                        it != _asset_image_widgets.end() && it->second.photo ? it->second.photo->_caption : QString(), message);
    if (it == _asset_image_widgets.end()) return;
    set_idle_face(it->second.button, T::REGENERATE, 14);
    if (ok) {
        if (QFileInfo::exists(message) && it->second.photo)
            _set_thumbnail(it->second.photo, message, it->second.photo->_caption);
        return;
    }
    set_own_tip(it->second.button, q(app::text::left(s(message), 400)));
    // Batch and queue failures are gathered and told once at the end of their run; only a result
    // that belongs to neither speaks up here.
    if (!in_batch && !in_queue) _show_generation_issue(message);
}

// Same path as _asset_image_done, with these differences: the portrait marker is cleared for any
// result, a failed button offers T::RETRY, and a result outside batch and queue also gets a notice
// when it succeeds.
void MainWindow::_character_image_done(bool ok, const QString& cid, const QString& message) {
    const bool in_batch = _asset_image_pending.value_or("").starts_with("batch:");
    const bool in_queue = settle_count(_regen_queued_counts, "characters:" + s(cid));
    _batch_item_told(in_batch, in_queue, "characters:" + s(cid));
    _image_pending.reset();
    const auto card = _character_image_widgets.find(s(cid));
    _note_regen_failure(ok, in_queue, "characters:" + s(cid),
                        card != _character_image_widgets.end() ? q(app::value::text_or_empty(_get(card->second.item, "name")))
                                                               : QString(),
                        message);
    if (auto it = _image_buttons.find(s(cid)); it != _image_buttons.end()) {
        set_idle_face(it->second, ok ? T::REGENERATE : T::RETRY, 14);
        // Through the hold, which would otherwise put back the tooltip it had before the batch.
        if (!ok) set_own_tip(it->second, q(app::text::left(s(message), 400)));
    }
    if (ok && QFileInfo::exists(message)) {
        auto card = _character_image_widgets.find(s(cid));
        if (card != _character_image_widgets.end() && card->second.photo) {
            // The caption comes from the character's name, then from what the photo already
            // carries, and finally from the id, so it is not left blank for a character without a
            // name.
            QString caption = q(app::value::text_or_empty(_get(card->second.item, "name")));
            if (caption.isEmpty()) caption = card->second.photo->_caption;
            if (caption.isEmpty()) caption = cid;
            _set_thumbnail(card->second.photo, message, caption);
        }
    }
    _refresh_image_controls();
    // The end slots of the batch and the queue show the step and the summary, so doing it here
    // would repeat that for each card.
    if (in_batch || in_queue) return;
    if (ok && viewing_step == 5) show_step(5);
    if (ok)
        notice(this, T::PORTRAIT_UPDATED, message);
    else
        _show_generation_issue(message);
}

void MainWindow::_note_regen_failure(bool ok, bool in_queue, const std::string& key, const QString& name,
                                     const QString& message) {
    if (ok) {
        _regen_failure_tips.erase(key);
        return;
    }
    // Kept by key apart from the widgets, so _regen_failure_tip can supply the reason even after
    // the button that first showed it is gone. The next success for the key erases it.
    _regen_failure_tips[key] = q(app::text::left(s(message), 400));
    if (!in_queue) return;
    // Without a name, the part after the colon is used: "props:4" gives "4". A key without a colon
    // is shown whole, since find returns npos and npos + 1 wraps to 0.
    const QString shown = name.isEmpty() ? q(key.substr(key.find(':') + 1)) : name;
    _regen_run_failures << shown + "：" + message;
}

QString MainWindow::_regen_failure_tip(const std::string& key) const {
    const auto it = _regen_failure_tips.find(key);
    return it == _regen_failure_tips.end() ? QString() : it->second;
}

void MainWindow::_asset_image_batch_done(const QString& kind, bool ok, const QString& message) {
    // Clears only the marker of this batch. The flag and the key list below go in any case,
    // because a batch that stopped early leaves cards in the list that would otherwise still count
    // as being made.
    if (_asset_image_pending == "batch:" + s(kind)) _asset_image_pending.reset();
    _regen_batch_active = false;
    _batch_to_make.clear();
    if (auto it = _asset_image_batch_buttons.find(s(kind)); it != _asset_image_batch_buttons.end())
        set_idle_face(it->second, T::GENERATE_ALL, 15);
    _refresh_image_controls();
    if (kind == "characters" && ok && viewing_step == 5) show_step(5);
    if (_closing_for_pictures) return;  // the window goes as soon as its pictures are in; it says so already
    if (ok)
        notice(this, T::DONE_TITLE, message);
    else
        _show_generation_issue(message);
}

}  // namespace desktop

namespace desktop {

// ---- step-5 page pieces -------------------------------------------------------------------

void MainWindow::_asset_image_center(QVBoxLayout* content, const stdfs::path& folder, const Json& assets) {
    asset_page::still_sections(*this, content, folder, assets);
}

void MainWindow::_process_pending_thumbs() { asset_page::fill_pending(*this); }

void MainWindow::_show_image_viewer(const QString& path, const QString& caption) {
    try {
        // The try covers building the viewer as well as running it, so an exception from either
        // becomes a notice and does not travel into the event loop.
        ImageViewerDialog viewer(this, path, caption);
        viewer.exec();
    } catch (const std::exception& e) {
        notice(this, T::VIEW_FAILED, q(app::error_text(e)));
    }
}

}  // namespace desktop
