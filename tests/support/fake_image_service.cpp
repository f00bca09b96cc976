#include "tests/support/fake_image_service.h"

#include <chrono>
#include <thread>

#include "app/base/json.h"

namespace test_support {

using app::Json;

FakeImageService::FakeImageService(int delay, std::string echoed) : delay_ms(delay), echoed_(std::move(echoed)) {
    server_.server().Post("/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
        const int now = ++in_flight_;
        for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
        }
        const Json body = Json::parse(req.body, nullptr, false);
        const std::string prompt = body.is_object() ? body.value("prompt", "") : "";
        if (on_request) on_request(prompt);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        --in_flight_;
        if (prompt.find("FAIL") != std::string::npos) {
            res.status = 500;
            res.set_content(std::string(R"({"error":{"message":"upstream broke for )") + echoed_ + "\"}}",
                            "application/json");
            return;
        }
        if (prompt.find("GARBAGE") != std::string::npos) {
            res.set_content("<html>bad gateway</html>", "text/html");
            return;
        }
        const int n = ++served_;
        if (n % 2)
            res.set_content(R"({"data":[{"url":")" + server_.base_url() + "/files/" + std::to_string(n) +
                                R"(.png?X-Sig=abc"}]})",
                            "application/json");
        else
            res.set_content(R"({"data":[{"b64_json":"aW1hZ2UtYnl0ZXM="}]})", "application/json");
    });
    server_.server().Get(R"(/files/(\d+)\.png)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("png-bytes-from-url", "image/png");
    });
    server_.start();
}

std::size_t FakeImageService::generations() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/images/generations";
    return n;
}

std::vector<std::string> FakeImageService::prompts() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (r.path == "/images/generations") out.push_back(Json::parse(r.body).value("prompt", ""));
    return out;
}

}  // namespace test_support
