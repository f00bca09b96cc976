#pragma once
// What the step-5 image threads call and keep: the engine's image calls
// (replaceable, so a test can hold a call on a latch), the threads a window
// started, the visual style they read, and the portrait index write they share.
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/project/models.h"
#include "app/project/storage.h"

namespace desktop {

namespace stdfs = std::filesystem;

struct ImageEngine {
    // asset_images::generate
    std::function<app::Json(const stdfs::path& folder, const app::models::ImageConfig& config,
                            const app::Json& record, bool force, const std::string& prompt_addition)>
        still;
    // media::generate_character_image
    std::function<std::string(const app::models::ImageConfig& config, const std::string& prompt,
                              const stdfs::path& target)>
        portrait;
    // reference_sheets::krea_character_base
    std::function<stdfs::path(const app::models::ImageConfig& config, const std::string& prompt,
                              const stdfs::path& target)>
        krea_base;
    // reference_sheets::krea_character_views
    std::function<std::string(const app::models::ImageConfig& config, const std::string& prompt,
                              const stdfs::path& target, const std::string& prompt_addition)>
        krea_views;
};

const ImageEngine& image_engine();
// Tests put fakes in; nullptr restores the engine's own calls. The caller keeps ownership.
void set_image_engine(const ImageEngine* engine);

// The project's picture lock as one window holds it: its first picture work
// (a batch, a queue task) takes it and its last lets it go, so the window's
// queue and batch run side by side while other windows and processes, and
// every job start, are kept out. Any thread.
class PictureHold {
public:
    // Joins `work` to the window's picture work in the folder; the refusal
    // text instead while a job or another holder works there.
    std::optional<std::string> take(const stdfs::path& folder, const std::string& work);
    // Ends one `work` that take let in; the lock goes with the folder's last.
    void drop(const stdfs::path& folder, const std::string& work);
    // The refusal that a picture request of the folder meets now; nothing
    // while this window holds the folder (its own work goes side by side).
    std::optional<std::string> refusal(const stdfs::path& folder);

private:
    struct Held {
        app::storage::FileLock lock;
        std::multiset<std::string> works;
    };
    std::mutex lock_;
    std::map<std::string, Held> held_;  // by folder
};

// What the picture lock's holder says it makes.
inline constexpr const char* PORTRAIT_BATCH_WORK = "角色定妆图全部生成";
inline constexpr const char* SINGLE_IMAGE_WORK = "单张图片重生";
std::string still_batch_work(const std::string& kind);

// The threads of one window's image work and what they share with it.
struct ImageThreads {
    std::vector<QPointer<QThread>> threads;
    QPointer<QThread> regen;
    // Guarded by the window's `_regen_queue_lock`.
    bool stopping = false;
    std::optional<std::string> rendering_key;  // the queue task inside its runner
    std::optional<std::string> batch_key;      // the card a batch item makes now
    std::optional<std::string> upload_key;     // the card an upload puts its picture on now
    // The project's visual style as the GUI thread last published it.
    std::mutex style_lock;
    std::string style;
    PictureHold pictures;

    std::string visual_style() {
        std::lock_guard guard(style_lock);
        return style;
    }
    void publish_style(const std::string& name) {
        std::lock_guard guard(style_lock);
        style = name;
    }
    // Starts `body` on a thread of that name; the window waits for it when it closes.
    void start(const QString& name, std::function<void()> body);
    // Waits for every thread started here.
    void wait_all();
};

// One card's picture is put in place by one hand at a time: a batch item,
// the queue's task or an upload of this window. Both claims take the window's
// `_regen_queue_lock` and wake its `_regen_cond` when they let go.
class BatchCardClaim {
public:
    // Waits while the queue renders the card or an upload puts its picture in place.
    BatchCardClaim(std::mutex& lock, std::condition_variable& cond, ImageThreads& threads, const std::string& key);
    ~BatchCardClaim();
    BatchCardClaim(const BatchCardClaim&) = delete;
    BatchCardClaim& operator=(const BatchCardClaim&) = delete;
    // False when the window closes instead: the item is not to be made.
    explicit operator bool() const { return _held; }
    // Whether the queue rendered the card meanwhile.
    bool waited_for_queue() const { return _waited; }

private:
    std::mutex& _lock;
    std::condition_variable& _cond;
    ImageThreads& _threads;
    bool _held = false;
    bool _waited = false;
};

class UploadCardClaim {
public:
    UploadCardClaim(std::mutex& lock, std::condition_variable& cond, ImageThreads& threads, const std::string& key);
    ~UploadCardClaim();
    UploadCardClaim(const UploadCardClaim&) = delete;
    UploadCardClaim& operator=(const UploadCardClaim&) = delete;
    // False while a batch item or the queue makes the card: the upload would be drawn over.
    explicit operator bool() const { return _held; }

private:
    std::mutex& _lock;
    std::condition_variable& _cond;
    ImageThreads& _threads;
    bool _held = false;
};

// An id as the step-5 page compares it: nothing is the empty text, numbers by their digits.
std::string id_text(const app::Json& value);
// The record elements of one list of the project's 04_assets.json, in file
// order; none when the file is missing or cannot be read as a JSON object.
app::Json library_records(const stdfs::path& folder, const std::string& kind);
// The first character entry whose id equals `cid` as text, or an empty record.
app::Json character_entry(const stdfs::path& folder, const std::string& cid);

// Records a finished portrait in 04_character_images.json through the
// engine's locked rewrite: the character's old records go, the new one is
// appended at the end, every other entry stays.
void record_portrait(const stdfs::path& folder, const std::string& cid, const app::Json& item,
                     const stdfs::path& path);

}  // namespace desktop
