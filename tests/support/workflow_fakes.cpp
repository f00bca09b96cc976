/*
 * Stands in for three video services over local HTTP and builds the workflow graphs and panel
 * settings that tests feed to them. Each fake registers its routes in its constructor and starts
 * its server last. Handlers count requests, and tests steer the answers through members such as
 * the number of pending polls, the stored status or the request to hold. State that is more than a
 * simple counter or flag, such as the last submission, is guarded by a mutex.
 */
#include "tests/support/workflow_fakes.h"

#include <chrono>
#include <thread>

using app::Json;

namespace test_support {

// Holds one chosen request, matched by its number. Counters are raised before the call, so the
// first request is number 1.
void SlowAnswers::hold_if(const std::atomic<int>& which, int number) {
    if (number != which) return;
    // Raised before the wait starts, so a test can watch it to learn that the request has arrived
    // and then act while the answer is held back.
    ++held;
    // The deadline lets the handler finish after ten seconds even if the test never sets the
    // release flag.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Json workflow_node(const std::string& cls, Json inputs, const std::string& title) {
    Json n = {{"class_type", cls}, {"inputs", std::move(inputs)}};
    // An untitled node has no _meta key, rather than an empty title.
    if (!title.empty()) n["_meta"] = {{"title", title}};
    return n;
}

Json i2v_workflow(int filler_nodes) {
    Json w = Json::object();
    // The two text nodes share a class and differ in title, which is what tells the positive
    // prompt from the negative one.
    w["6"] = workflow_node("CLIPTextEncode", {{"text", "a cat"}, {"clip", Json::array({"4", 1})}}, "Positive");
    w["7"] = workflow_node("CLIPTextEncode", {{"text", "blurry"}, {"clip", Json::array({"4", 1})}}, "Negative Prompt");
    w["9"] = workflow_node("PrimitiveInt", {{"Seconds", 4}});
    w["12"] = workflow_node("WJILatentPreset", {{"预设分辨率", "自定义"}, {"自定义宽", 720}, {"自定义高", 1280}});
    w["20"] = workflow_node("LoadImage", {{"image", "first.png"}});
    w["21"] = workflow_node("LoadImage", {{"image", "ref0.png"}});
    w["22"] = workflow_node("LoadImage", {{"image", "ref1.png"}});
    w["30"] = workflow_node("VHS_VideoCombine", {{"images", Json::array({"8", 0})}});
    for (int i = 0; i < filler_nodes; ++i) {
        // Filler ids start at 100, clear of the fixed nodes. Three fillers give samplers 100 and
        // 102 and a checkpoint loader 101.
        const std::string id = std::to_string(100 + i);
        if (i % 2 == 0)
            w[id] = workflow_node("KSampler",
                                  {{"seed", 1000 + i}, {"steps", 20}, {"cfg", 6.5}, {"sampler_name", "euler"},
                                   {"scheduler", "normal"}, {"denoise", 1.0}, {"model", Json::array({"1", 0})},
                                   {"latent_image", Json::array({"12", 0})}},
                                  "Sampler " + id);
        else
            w[id] = workflow_node("CheckpointLoaderSimple", {{"ckpt_name", "wan2.2_i2v_" + id + ".safetensors"}});
    }
    return w;
}

// The parameter of node 8 is called just value; what it measures can be read from the node's
// title, Duration (seconds).
Json panel_u08_config() {
    return app::json::parse(R"J({"api_config": {
        "apiNames": {"8:value": "value", "3:a": "aspect_ratio", "10:i": "ref_image_0", "11:i": "ref_image_1"},
        "enabledParams": {"8:value": true}},
      "workflow_template": {"8": {"class_type": "PrimitiveFloat", "_meta": {"title": "Duration (seconds)"}}}})J");
}

// Has two aspect ratio inputs and four reference images, and names its duration field through a
// custom label. FakePanel serves the U08 settings, not these.
Json panel_u30_config() {
    return app::json::parse(R"J({"api_config": {
        "apiNames": {"5:seconds": "seconds", "6:aspect_ratio": "aspect_ratio", "7:aspect_ratio": "aspect_ratio_2",
                     "10:image": "ref_image_0", "11:image": "ref_image_1", "12:image": "ref_image_2",
                     "13:image": "ref_image_3"},
        "enabledParams": {"5:seconds": true, "6:aspect_ratio": true, "7:aspect_ratio": true},
        "customLabels": {"5:seconds": "时长（秒）"}},
      "workflow_template": {"5": {"class_type": "PrimitiveInt", "_meta": {"title": "Seconds"}}}})J");
}

// The handlers capture this, so the object must stay at one address while the server runs.
FakeComfy::FakeComfy() {
    auto& s = server.server();
    s.Post("/upload/image", [this](const httplib::Request& req, httplib::Response& res) {
        slow.hold_if(slow.upload, ++uploads);
        // The uploaded file's own name comes back as the stored name.
        res.set_content(app::json::dump_line(Json{{"name", req.get_file_value("image").filename}}), "application/json");
    });
    s.Post("/prompt", [this](const httplib::Request&, httplib::Response& res) {
        ++submits;
        res.set_content(R"({"prompt_id": "p-1"})", "application/json");
    });
    s.Get("/history/p-1", [this](const httplib::Request&, httplib::Response& res) {
        // The count is kept in a local so that the hold and the comparison below use one number
        // even when polls overlap. With pending at 2, polls 1 and 2 get an empty object and poll 3
        // gets the finished job.
        const int poll = ++polls;
        slow.hold_if(slow.poll, poll);
        if (poll <= pending) {
            res.set_content("{}", "application/json");
            return;
        }
        // The video sits under gifs, beside a still image under images, and has an upper-case
        // extension, so a client has to look past the first file and ignore case.
        res.set_content(R"({"p-1": {"status": {"status_str": "success", "completed": true},
            "outputs": {"30": {"images": [{"filename": "x.png"}], "gifs": [{"filename": "clip.MP4", "subfolder": "", "type": "output"}]}}}})",
                        "application/json");
    });
    s.Get("/view", [this](const httplib::Request&, httplib::Response& res) {
        slow.hold_if(slow.download, ++downloads);
        res.set_content(video, "video/mp4");
    });
    server.start();
}

FakePanel::FakePanel() {
    auto& s = server.server();
    s.Get("/api/workflow/config/API-U08", [this](const httplib::Request&, httplib::Response& res) {
        // The flag is read on each request, so a test can turn the failure on or off while the
        // server runs.
        if (config_fails) {
            res.status = 503;
            return;
        }
        res.set_content(app::json::dump_line(panel_u08_config()), "application/json");
    });
    // This route answers 500 on every call, so a client that uses it has to cope with the failure.
    s.Post("/api/comfy/proxy/free", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    s.Post("/api/comfy/upload/file", [this](const httplib::Request& req, httplib::Response& res) {
        slow.hold_if(slow.upload, ++uploads);
        // The prefix makes the stored name differ from the sent one: first.png becomes
        // up-first.png. A test can then see which of the two the client puts in its submission.
        res.set_content(app::json::dump_line(Json{{"name", "up-" + req.get_file_value("file").filename}}),
                        "application/json");
    });
    s.Post("/api/workflow/generate", [this](const httplib::Request& req, httplib::Response& res) {
        ++submits;
        {
            // Handlers run on server threads while the test reads the stored body, so both sides
            // take this mutex. It is released before the answer is written.
            std::lock_guard g(mutex_);
            last_submit_ = app::json::parse(req.body);
        }
        res.set_content(R"({"prompt_id": "z-9"})", "application/json");
    });
    s.Get("/api/workflow/result", [this](const httplib::Request&, httplib::Response& res) {
        const int poll = ++polls;
        slow.hold_if(slow.poll, poll);
        if (poll <= pending) {
            res.set_content(R"({"pending": true})", "application/json");
            return;
        }
        // The list mixes an image, a type spelled Video and a relative address without a leading
        // slash. Of the three addresses, this class has a route for files/out.mp4.
        res.set_content(R"({"pending": false, "results": [{"type": "image", "url": "/x.png"},
            {"type": "Video", "url": "/y.mp4"}, {"type": "video", "url": "files/out.mp4"}]})",
                        "application/json");
    });
    s.Get("/files/out.mp4", [this](const httplib::Request&, httplib::Response& res) {
        slow.hold_if(slow.download, ++downloads);
        res.set_content(video, "video/mp4");
    });
    server.start();
}

Json FakePanel::last_submit() const {
    std::lock_guard g(mutex_);
    // The copy is made while the lock is held, so a later submission cannot change what the caller
    // received.
    return last_submit_;
}

}  // namespace test_support

namespace test_support {

FakeHostedApi::FakeHostedApi() {
    // Set before the server starts, so a read that comes before any set_status call reports a
    // running job.
    status_ = app::Json{{"code", "Success"}, {"data", {{"status", "RUNNING"}}}};
    server.server().Post(R"(/api/v1/comfyui/comfyui_workflow/(.+))", [this](const httplib::Request&, httplib::Response& res) {
        // Submissions are counted and then refused with 409, which lets a test see how often the
        // client tried.
        ++submits;
        res.status = 409;
    });
    server.server().Get(R"(/api/v1/comfyui/comfyui_workflow/result/(.+))",
                        [this](const httplib::Request& req, httplib::Response& res) {
                            ++reads;
                            std::lock_guard g(mutex_);
                            if (!redirect_.empty()) {
                                // The request path is added to the new root, so the redirected
                                // read asks the other host for the same job.
                                res.set_redirect(redirect_ + req.path);
                                return;
                            }
                            std::string body = status_.dump();
                            const std::string mark = "VIDEO_URL";
                            // The placeholder is filled in while answering, so a test can write
                            // VIDEO_URL in its status without knowing the server's address. The
                            // first occurrence is replaced; further ones stay as they are.
                            if (auto at = body.find(mark); at != std::string::npos)
                                body.replace(at, mark.size(), server.base_url() + "/clip.mp4");
                            res.set_content(body, "application/json");
                        });
    server.server().Get("/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard g(mutex_);
        res.set_content(video, "video/mp4");
    });
    server.start();
}

// The result handler takes the same mutex, so a read sees either the old status or the new one,
// and the change applies from the next read.
void FakeHostedApi::set_status(const app::Json& answer) {
    std::lock_guard g(mutex_);
    status_ = answer;
}

void FakeHostedApi::redirect_status_to(const std::string& root) {
    std::lock_guard g(mutex_);
    redirect_ = root;
}

}  // namespace test_support
