/*
 * Supports the desktop's picture work: which generator functions run, on which threads, and who
 * may touch a folder or a card meanwhile. PictureHold keeps one lock per folder for as long as
 * some work there is registered, while the two card claims keep a batch and an upload off the same
 * card through keys in ImageThreads, guarded by a shared mutex and condition variable. The
 * functions at the end read the asset library and write a character's portrait record.
 */
#include "desktop/image_work.h"

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/assets/reference_sheets.h"
#include "app/base/fields.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/media/still_images.h"
#include "app/pipeline/job_lock.h"
#include "desktop/thread_handoff.h"

namespace desktop {

using app::Json;

namespace {

const ImageEngine& engine_calls() {
    static const ImageEngine calls{
        [](const stdfs::path& folder, const app::models::ImageConfig& config, const Json& record, bool force,
           const std::string& addition) { return app::asset_images::generate(folder, config, record, force, addition); },
        [](const app::models::ImageConfig& config, const std::string& prompt, const stdfs::path& target) {
            return app::media::generate_character_image(config, prompt, target);
        },
        [](const app::models::ImageConfig& config, const std::string& prompt, const stdfs::path& target) {
            return app::reference_sheets::krea_character_base(config, prompt, target);
        },
        [](const app::models::ImageConfig& config, const std::string& prompt, const stdfs::path& target,
           const std::string& addition) {
            return app::reference_sheets::krea_character_views(config, prompt, target, addition);
        },
    };
    return calls;
}

// Not owned: a replacement must outlive every use of the reference that image_engine returns. Null
// selects the built-in calls.
std::atomic<const ImageEngine*> replaced{nullptr};

}  // namespace

const ImageEngine& image_engine() {
    const ImageEngine* e = replaced.load();
    return e ? *e : engine_calls();
}

void set_image_engine(const ImageEngine* engine) { replaced.store(engine); }

// The thread captures `this`, so the ImageThreads object must stay alive until the body is done.
void ImageThreads::start(const QString& name, std::function<void()> body) {
    // Everything the thread did is ordered before the return of wait_all.
    QThread* thread = QThread::create([this, body = std::move(body)] {
        body();
        handoff::release(this);
    });
    thread->setObjectName(name);
    // The deletion runs in the event loop of the thread that called start; from then on the
    // guarded pointer in `threads` reads null.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Entries of deleted threads are dropped here, so the list does not grow with each start.
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const auto& t) { return t.isNull(); }),
                  threads.end());
    threads.emplace_back(thread);
    if (name == "regen-queue") regen = thread;
    thread->start();
}

// Blocks until the listed threads have ended. The list is not locked here, so start and wait_all
// belong on one thread.
void ImageThreads::wait_all() {
    for (auto& t : threads)
        if (t) t->wait();
    handoff::acquire(this);
}

namespace {

// Normalises the text only, without looking at the disk: "a/./b" becomes "a/b", but a relative and
// an absolute path to one folder remain different keys.
std::string folder_key(const stdfs::path& folder) { return folder.lexically_normal().string(); }

// A folder that holds no lock file: the picture work there fails on its own, with its own words.
bool lockable(const stdfs::path& folder) {
    std::error_code ec;
    return !folder.empty() && stdfs::is_directory(folder, ec);
}

std::string works_text(const std::multiset<std::string>& works) {
    std::string out;
    // upper_bound jumps past equal entries, so {A, A, B} reads "A、B".
    for (auto it = works.begin(); it != works.end(); it = works.upper_bound(*it)) out += (out.empty() ? "" : "、") + *it;
    return out;
}

}  // namespace

// Registers `work` and returns nothing on success, or the text to show when the folder is refused.
// Works are counted: after taking A and B, dropping A leaves the lock described as B, and dropping
// B ends it. The same work taken twice needs two drops.
std::optional<std::string> PictureHold::take(const stdfs::path& folder, const std::string& work) {
    std::lock_guard guard(lock_);
    if (auto it = held_.find(folder_key(folder)); it != held_.end()) {
        // Held all along: no job can have started in the folder since.
        it->second.works.insert(work);
        app::pipeline::describe_images_work(it->second.lock, works_text(it->second.works));
        return std::nullopt;
    }
    // Nothing is held in this case, and the matching drop simply finds no entry.
    if (!lockable(folder)) return std::nullopt;
    try {
        auto taken = app::pipeline::take_images_lock(folder, work);
        if (!taken.lock) return taken.refusal;
        held_.emplace(folder_key(folder), Held{std::move(*taken.lock), {work}});
    } catch (const std::exception& e) {
        return app::error_text(e);  // no lock file can be made: nor can the pictures
    }
    return std::nullopt;
}

void PictureHold::drop(const stdfs::path& folder, const std::string& work) {
    std::lock_guard guard(lock_);
    auto it = held_.find(folder_key(folder));
    if (it == held_.end()) return;
    // Erasing by iterator removes one copy; erasing by value would remove each equal work and end
    // the hold too early.
    if (auto w = it->second.works.find(work); w != it->second.works.end()) it->second.works.erase(w);
    if (it->second.works.empty())
        held_.erase(it);
    else
        app::pipeline::describe_images_work(it->second.lock, works_text(it->second.works));
}

// Tests by taking the lock and letting it go at return, so the answer holds only for that moment
// and take can still be refused. A folder this object already holds counts as free.
std::optional<std::string> PictureHold::refusal(const stdfs::path& folder) {
    std::lock_guard guard(lock_);
    if (held_.contains(folder_key(folder)) || !lockable(folder)) return std::nullopt;
    try {
        auto probe = app::pipeline::take_images_lock(folder, "");
        if (!probe.lock) return probe.refusal;
    } catch (const std::exception& e) {
        return app::error_text(e);
    }
    return std::nullopt;
}

std::string still_batch_work(const std::string& kind) {
    return std::string(kind == "props" ? "关键道具" : "场景地点") + "全部生成";
}

// Waits until the card is neither being rendered nor uploaded, then claims it. When `stopping` is
// set it returns without a claim, so the caller must check that; setting `stopping` needs a notify
// to wake a waiter. `_waited` records a wait behind a rendering, not one behind an upload.
BatchCardClaim::BatchCardClaim(std::mutex& lock, std::condition_variable& cond, ImageThreads& threads,
                               const std::string& key)
    : _lock(lock), _cond(cond), _threads(threads) {
    std::unique_lock guard(_lock);
    for (;;) {
        if (_threads.stopping) return;
        if (_threads.rendering_key == key)
            _waited = true;
        else if (_threads.upload_key != key)
            break;
        _cond.wait(guard);
    }
    _threads.batch_key = key;
    _held = true;
}

BatchCardClaim::~BatchCardClaim() {
    // A claim that was never made must not clear a key that may belong to another.
    if (!_held) return;
    std::lock_guard guard(_lock);
    _threads.batch_key.reset();
    _cond.notify_all();
}

// Never waits: if a batch or a rendering has the card, it stays unheld. Once set, its key makes a
// BatchCardClaim for the same card wait.
UploadCardClaim::UploadCardClaim(std::mutex& lock, std::condition_variable& cond, ImageThreads& threads,
                                 const std::string& key)
    : _lock(lock), _cond(cond), _threads(threads) {
    std::lock_guard guard(_lock);
    if (_threads.batch_key == key || _threads.rendering_key == key) return;
    _threads.upload_key = key;
    _held = true;
}

UploadCardClaim::~UploadCardClaim() {
    if (!_held) return;
    std::lock_guard guard(_lock);
    _threads.upload_key.reset();
    // Wakes a batch waiting for this card.
    _cond.notify_all();
}

std::string id_text(const Json& value) { return value.is_null() ? std::string() : app::value::text_form(value); }

// A list that is missing or not an array gives an empty array, and entries that are not objects
// are skipped, so callers can read fields directly.
Json library_records(const stdfs::path& folder, const std::string& kind) {
    const Json library = app::asset_images::_read_json(folder / "04_assets.json", Json::object());
    Json out = Json::array();
    const Json& list = app::fields::_get(library, kind.c_str());
    if (list.is_array())
        for (const auto& e : list)
            if (e.is_object()) out.push_back(e);
    return out;
}

// Reads the library anew on each call; the first match wins, and an unknown id gives an empty
// object.
Json character_entry(const stdfs::path& folder, const std::string& cid) {
    for (const auto& e : library_records(folder, "characters"))
        if (id_text(app::fields::_get(e, "id")) == cid) return e;
    return Json::object();
}

void record_portrait(const stdfs::path& folder, const std::string& cid, const Json& item, const stdfs::path& path) {
    Json record = Json::object();
    record["id"] = cid;
    record["name"] = app::value::text_or_empty(app::fields::_get(item, "name"));
    record["status"] = "completed";
    record["path"] = path.string();
    record["prompt"] = app::value::text_or_empty(app::fields::_get(item, "prompt"));
    // The old record is ignored, so fields not set above do not survive.
    app::character_images::replace_character_record(folder, cid, [&](const Json&) { return record; });
}

}  // namespace desktop
