/*
 * Serves two HTTP forms of image generation from one local server: a direct one that answers with
 * a link or inline base64, and a task gateway that answers with an id to query. Each create
 * remembers its prompt under a key, and the later download looks the prompt up by that key to
 * choose the picture. The handlers share atomic counters and a prompt map guarded by task_mutex_.
 * The counting methods work afterwards from the requests the server recorded.
 */
#include "tests/support/fake_image_service.h"

#include <chrono>
#include <thread>

#include <QByteArray>

#include "app/base/json.h"

namespace test_support {

using app::Json;

namespace {

// A real 48x64 PNG, so a window showing a downloaded still can decode it.
const std::string& still_png() {
    // The length is given because the data holds zero bytes, at the first of which a plain C
    // string would end.
    static const std::string bytes(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x30\x00\x00\x00\x40\x08\x02\x00\x00\x00\xd3\x42\x63\x11\x00\x00\x00\x43\x49\x44\x41\x54\x78\xda\xed\xce\x41\x0d\x00\x00\x08\x04\xa0\xcb\x69\x12\x23\x1a\xcb\x16\xce\x07\x1b\x01\xc8\x74\xbd\x12\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\x21\xa1\x2b\x0b\xb6\xd0\x39\x1e\x99\x61\x4a\xa2\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        124);
    return bytes;
}

// Separates creates from the task queries and picture downloads that the same server records.
bool is_generation(const std::string& path) { return path == "/images/generations" || path == "/api/v3/tasks/create"; }

// The gateway form nests the prompt under params, the direct form has it at the top. A body that
// failed to parse is not an object and gives an empty prompt.
std::string prompt_of(const Json& body) {
    if (!body.is_object()) return "";
    if (body.contains("params") && body["params"].is_object()) return body["params"].value("prompt", "");
    return body.value("prompt", "");
}

}  // namespace

FakeImageService::FakeImageService(int delay, std::string echoed) : delay_ms(delay), echoed_(std::move(echoed)) {
    server_.server().Post("/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
        const int now = ++in_flight_;
        // Raises the peak to now unless it is already as high. A failed exchange reloads seen:
        // with now 3 and a peak another thread has just raised from 2 to 4, seen becomes 4 and the
        // loop ends.
        for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
        }
        const Json body = Json::parse(req.body, nullptr, false);
        const std::string prompt = body.is_object() ? body.value("prompt", "") : "";
        if (on_request) on_request(prompt);
        // The request counts as in flight during this wait, so calls made in parallel overlap and
        // show in the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        --in_flight_;
        if (refuse_creates || prompt.find("FAIL") != std::string::npos) {
            res.status = 500;
            res.set_content(std::string(R"({"error":{"message":"upstream broke for )") + echoed_ + "\"}}",
                            "application/json");
            return;
        }
        if (prompt.find("GARBAGE") != std::string::npos) {
            res.set_content("<html>bad gateway</html>", "text/html");
            return;
        }
        // Refused and garbage answers return before this, so they do not shift the alternation:
        // odd numbers get a link, even ones the bytes inline.
        const int n = ++served_;
        if (n % 2) {
            {
                // Stored before the answer goes out, since the client may fetch the link as soon
                // as it has it.
                std::lock_guard lock(task_mutex_);
                task_prompts_["file-" + std::to_string(n)] = prompt;
            }
            res.set_content(R"({"data":[{"url":")" + server_.base_url() + "/files/" + std::to_string(n) +
                                R"(.png?X-Sig=abc"}]})",
                            "application/json");
        } else {
            const std::string bytes = picture_for(prompt);
            res.set_content(R"({"data":[{"b64_json":")" +
                                QByteArray::fromStdString(bytes).toBase64().toStdString() + R"("}]})",
                            "application/json");
        }
    });
    server_.server().Get(R"(/files/(\d+)\.png)", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(picture_for(prompt_for_task("file-" + req.matches[1].str())), "image/png");
    });
    // The apiz task gateway's form of the same service: a create answers a
    // task id, the first query of it the finished still.
    server_.server().Post("/api/v3/tasks/create", [this](const httplib::Request& req, httplib::Response& res) {
        // This route does not look for FAIL or GARBAGE in the prompt and does not count towards
        // the peak; only refuse_creates makes it fail.
        const std::string prompt = prompt_of(Json::parse(req.body, nullptr, false));
        if (on_request) on_request(prompt);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        if (refuse_creates) {
            res.status = 500;
            res.set_content(R"({"code": 500, "message": "upstream broke"})", "application/json");
            return;
        }
        // Both create routes draw on the same counter, and the "file-" and "still-" prefixes tell
        // their keys apart.
        const int n = ++served_;
        {
            std::lock_guard lock(task_mutex_);
            task_prompts_["still-" + std::to_string(n)] = prompt;
        }
        res.set_content(R"({"code": 200, "data": {"task_id": "still-)" + std::to_string(n) + R"("}})", "application/json");
    });
    server_.server().Post("/api/v3/tasks/query", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        // The id is not checked: any query is answered as completed, and an unknown id leads to
        // the picture for an empty prompt.
        const std::string id = body.is_object() ? body.value("task_id", "") : "";
        res.set_content(R"({"code": 200, "data": {"status": "completed", "output": {"images": [{"url": ")" +
                            server_.base_url() + "/stills/" + id + R"(.png"}]}}})",
                        "application/json");
    });
    server_.server().Get(R"(/stills/([\w-]+)\.png)", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(picture_for(prompt_for_task(req.matches[1].str())), "image/png");
    });
    // Started last, when every route is in place.
    server_.start();
}

std::string FakeImageService::prompt_for_task(const std::string& task) {
    std::lock_guard lock(task_mutex_);
    const auto it = task_prompts_.find(task);
    return it == task_prompts_.end() ? std::string() : it->second;
}

// A still_for set by the test decides the picture from the prompt; otherwise every prompt gets the
// same built-in PNG.
std::string FakeImageService::picture_for(const std::string& prompt) const {
    return still_for ? still_for(prompt) : still_png();
}

// Goes by path alone, so refused creates count as well.
std::size_t FakeImageService::generations() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += is_generation(r.path);
    return n;
}

std::vector<std::string> FakeImageService::prompts() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (is_generation(r.path)) out.push_back(prompt_of(Json::parse(r.body)));
    return out;
}

}  // namespace test_support
