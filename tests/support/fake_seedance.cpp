/*
 * Acts as a video service on loopback: a create stores the task's start time, length and form
 * under a new id, polls compare that time with the latency, and the download route turns the
 * stored length and form into clip bytes. Tests steer it through atomics that the handlers read on
 * each request, while the task maps are guarded by a mutex. Real clips are made by ffmpeg on first
 * use and cached for the process, so the first download of a given length and form is slower.
 */
#include "tests/support/fake_seedance.h"

#include <filesystem>
#include <stdexcept>

#include "app/base/json.h"
#include "app/base/process.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

namespace test_support {

using app::Json;

FakeSeedance::FakeSeedance(std::string video, bool ready_now) : ready(ready_now), video_(std::move(video)) {
    server.server().Post("/contents/generations/tasks", [this](const httplib::Request& req, httplib::Response& res) {
        if (on_create) on_create();
        int refusals = refuse_creates.load();
        // Takes one refusal from the counter without going below zero. A failed exchange reloads
        // `refusals`, so with 2 left and three creates at once, two are refused and the third sees
        // 0 and goes on.
        while (refusals > 0 && !refuse_creates.compare_exchange_weak(refusals, refusals - 1)) {
        }
        if (refusals > 0) {
            res.status = 500;
            res.set_content(R"({"error": {"message": "internal server error"}})", "application/json");
            return;
        }
        // Reached by accepted creates alone, so refused ones use up no id and do not show in
        // `creates`.
        const std::string id = "cgt-" + std::to_string(++creates);
        const Json body = Json::parse(req.body, nullptr, false);
        const Json asked = body.is_object() ? body.value("duration", Json()) : Json();
        {
            std::lock_guard lock(mutex_);
            created_[id] = std::chrono::steady_clock::now();
            // A body that is not JSON, or has no numeric duration, gets a one-second clip.
            seconds_[id] = asked.is_number() ? asked.get<double>() : 1.0;
            // The turn follows the count of all accepted creates, including those made before the
            // flag was set. With creates sent one after another, the 1st gets form 0, the 2nd form
            // 1, the 4th form 3 and the 5th form 0 again.
            if (mixed_forms.load()) forms_[id] = (creates.load() - 1) % 4;
        }
        res.set_content(Json{{"id", id}}.dump(), "application/json");
    });
    server.server().Delete(R"(/contents/generations/tasks/(.+))",
                           [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server.server().Get(R"(/contents/generations/tasks/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        ++polls;
        const std::string id = req.matches[1];
        bool done = ready.load();
        // Latency runs from the task's creation, not from when `ready` was set: with 500 ms, a
        // task created 600 ms ago is done as soon as `ready` turns true. An id that was never
        // created counts as done.
        if (done && latency_ms.load() > 0) {
            std::lock_guard lock(mutex_);
            const auto it = created_.find(id);
            done = it == created_.end() ||
                   std::chrono::steady_clock::now() - it->second >= std::chrono::milliseconds(latency_ms.load());
        }
        const Json body = done ? Json{{"status", "succeeded"}, {"content", {{"video_url", server.base_url() + "/v/" + id}}}}
                               : Json{{"status", "running"}};
        res.set_content(body.dump(), "application/json");
    });
    server.server().Get(R"(/v/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const int download = ++downloads;
        // Called without the mutex held, so a callback that blocks does not stall creates and
        // polls.
        if (on_download) on_download(download);
        double seconds = 1;
        int form = 0;
        {
            std::lock_guard lock(mutex_);
            const auto it = seconds_.find(req.matches[1]);
            if (it != seconds_.end()) seconds = it->second;
            const auto formed = forms_.find(req.matches[1]);
            if (formed != forms_.end()) form = formed->second;
        }
        // Fixed bytes win over length and form. This too runs outside the mutex, since making a
        // clip may take a while.
        std::string bytes = !video_.empty() ? video_ : form > 0 ? formed_clip_bytes(form, seconds) : sample_clip_bytes(seconds);
        int cut = cut_downloads.load();
        while (cut > 0 && !cut_downloads.compare_exchange_weak(cut, cut - 1)) {
        }
        // Tests the value seen before the countdown. At 1 the counter drops to 0 but this download
        // is still cut, 3000 bytes to 1000; a negative counter skips the loop and is never used
        // up.
        if (cut != 0) bytes.resize(bytes.size() / 3);
        res.set_content(bytes, "video/mp4");
    });
    server.start();
}

const std::string& sample_clip_bytes(double seconds) {
    static std::mutex mutex;
    static std::map<double, std::string> made;  // entries are never erased, so references stay valid
    // Held while ffmpeg runs, so callers wanting the same length at once wait for one encoding
    // instead of each starting their own.
    std::lock_guard lock(mutex);
    const auto found = made.find(seconds);
    if (found != made.end()) return found->second;
    TempDir tmp;
    const std::filesystem::path out = tmp / "clip.mp4";
    const std::string d = std::to_string(seconds);
    const auto r = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "color=c=gray:s=128x228:r=15:d=" + d, "-f", "lavfi", "-i",
                                      "anullsrc=r=22050:cl=mono", "-t", d, "-c:v", "libx264", "-preset", "ultrafast",
                                      "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
    // Thrown before anything is cached, so a later call tries again.
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make the sample clip: " + r.err);
    return made.emplace(seconds, read_file(out)).first->second;
}

const std::string& formed_clip_bytes(int form, double seconds) {
    // Form 0 shares the sample's cache instead of being encoded a second time.
    if (form <= 0) return sample_clip_bytes(seconds);
    static std::mutex mutex;
    static std::map<std::pair<int, double>, std::string> made;  // never erased: references stay valid
    std::lock_guard lock(mutex);
    const auto found = made.find({form, seconds});
    if (found != made.end()) return found->second;
    ClipSpec spec;
    spec.seconds = seconds;
    if (form == 1) {
        spec = {.color = "orange", .tone = 500, .seconds = seconds, .size = "144x256", .rate = "25", .sound = "aac44mono"};
    } else if (form == 2) {
        spec = {.color = "cyan", .tone = 0, .seconds = seconds, .size = "228x128", .rate = "15", .sound = "none"};
    } else {
        spec = {.color = "magenta", .tone = 700, .seconds = seconds, .size = "128x228", .rate = "24", .rotated = true,
                .sound = "opus", .codec = "hevc"};
    }
    TempDir tmp;
    make_clip(tmp / "clip.mp4", spec);
    return made.emplace(std::pair{form, seconds}, read_file(tmp / "clip.mp4")).first->second;
}

}  // namespace test_support
