#pragma once
// Every service a production run pays for, on loopback, answering each
// request with a fixture that passes the real stage rules: the model (every
// text stage, recognised by its prompt file), the still-image service
// (portraits and stills; OpenAI-style images endpoint and the apiz task
// gateway on the same address) and the Seedance video service. One fixture novel,
// one story told through every stage, any number of episodes.
//
//   ProductionFakes fakes;
//   auto cfg = fakes.config(3);                 // 3 episodes, pilot of 2
//   JobStatus job = run_job(cfg, make_project_folder("demo"));
//   fakes.counts();                             // {"llm:storyboard.txt": 2, "video:create": 16, ...}
//
// Routes counted: "llm:" + prompt file ("llm:?" for a request no stage
// sends), "image:generate", "image:poll" (the apiz gateway's form),
// "image:download", "video:create", "video:poll",
// "video:cancel", "video:download". The paid ones are every "llm:" route,
// "image:generate" and "video:create".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/pipeline/pipeline.h"
#include "tests/support/fake_image_service.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/fake_seedance.h"

namespace test_support {

// tests/fixtures/adaptation_novel.txt
const std::string& fixture_novel();

// The prompt file a model request was built from; "" when none.
std::string stage_prompt_of(const LlmRequest& request);
// "llm:" + that prompt file, "llm:?" when none.
std::string llm_route_of(const LlmRequest& request);

// The fixture answers, one story through every stage.
app::Json production_rename_plan();
app::Json production_setting_table();
app::Json production_draft();
app::Json production_bible();
app::Json production_comparison();
app::Json production_card(int episode, int total);
// `final`: the last episode of the series, which lands the locked outcome.
app::Json production_script(int episode, bool final);
app::Json production_assets();
// The answer of any stage request of a production run: the fixture for the
// stage and the episodes the request asks about. A request no stage sends
// gets HTTP 400.
LlmReply production_answer(const LlmRequest& request);

using CountMap = std::map<std::string, std::size_t>;

class ProductionFakes {
public:
    // `latency`: how long every model and image answer and every video task takes.
    explicit ProductionFakes(std::chrono::milliseconds latency = std::chrono::milliseconds(0));
    ProductionFakes(const ProductionFakes&) = delete;
    ProductionFakes& operator=(const ProductionFakes&) = delete;

    // Settings of a series of `episodes` with a pilot of `pilot`, every
    // service pointing here, video mode `video_mode` ("ark" renders here,
    // "manifest" stops before any video).
    app::models::ProjectConfig config(int episodes, int pilot = 2, const std::string& video_mode = "ark") const;

    // Requests received so far, by route (see above), and the paid ones only.
    CountMap counts() const;
    CountMap paid_counts() const;

    void set_latency(std::chrono::milliseconds latency);
    // Called on the service's thread with the route of every paid request as
    // it arrives, before it is answered; it may block (the answer waits).
    void on_paid_request(std::function<void(const std::string& route)> hook);

    FakeLlmServer llm;
    FakeImageService images;
    FakeSeedance video;

private:
    mutable std::mutex mutex_;
    std::function<void(const std::string&)> hook_;
    std::atomic<int> latency_ms_{0};
    void notify(const std::string& route);
};

// Starts a job through start_pipeline on `folder` and waits for its thread
// to end (the folder is released then); the job's final registry record.
// The timeout only guards against a job that never ends: a whole run takes
// two minutes under ThreadSanitizer, so it leaves ample room.
app::models::JobStatus run_job(const app::models::ProjectConfig& cfg, const std::filesystem::path& folder,
                               const std::string& mode = app::pipeline::Pipeline::MODE_FULL,
                               std::chrono::seconds timeout = std::chrono::seconds(600));

// The routes whose counts differ between two count maps, as "route: a -> b".
std::vector<std::string> count_differences(const CountMap& expected, const CountMap& actual);

}  // namespace test_support
