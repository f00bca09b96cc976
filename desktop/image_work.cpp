#include "desktop/image_work.h"

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/assets/reference_sheets.h"
#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/media/still_images.h"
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

std::atomic<const ImageEngine*> replaced{nullptr};

}  // namespace

const ImageEngine& image_engine() {
    const ImageEngine* e = replaced.load();
    return e ? *e : engine_calls();
}

void set_image_engine(const ImageEngine* engine) { replaced.store(engine); }

void ImageThreads::start(const QString& name, std::function<void()> body) {
    // Everything the thread did is ordered before the return of wait_all.
    QThread* thread = QThread::create([this, body = std::move(body)] {
        body();
        handoff::release(this);
    });
    thread->setObjectName(name);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const auto& t) { return t.isNull(); }),
                  threads.end());
    threads.emplace_back(thread);
    if (name == "regen-queue") regen = thread;
    thread->start();
}

void ImageThreads::wait_all() {
    for (auto& t : threads)
        if (t) t->wait();
    handoff::acquire(this);
}

std::string id_text(const Json& value) { return value.is_null() ? std::string() : app::value::text_form(value); }

Json library_records(const stdfs::path& folder, const std::string& kind) {
    const Json library = app::asset_images::_read_json(folder / "04_assets.json", Json::object());
    Json out = Json::array();
    const Json& list = app::fields::_get(library, kind.c_str());
    if (list.is_array())
        for (const auto& e : list)
            if (e.is_object()) out.push_back(e);
    return out;
}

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
    app::character_images::replace_character_record(folder, cid, [&](const Json&) { return record; });
}

}  // namespace desktop
