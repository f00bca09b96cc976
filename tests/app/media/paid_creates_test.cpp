// The paid create request of every direct video service, through the front
// door against loopback fakes: an answer that leaves open whether a task was
// made is never followed by another create, a plain refusal is retried, and
// a clip already downloaded for its task is never paid for again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/media/media_core.h"
#include "app/media/video.h"
#include "tests/support/drop_server.h"
#include "tests/support/fake_server.h"
#include "tests/support/scripted_answers.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace media = app::media;
using app::Json;
using test_support::DropServer;
using test_support::FakeServer;
using test_support::json_answer;
using test_support::Script;
using test_support::TempDir;

namespace {

const std::string CLIP_BYTES(100000, 'v');

void reply(httplib::Response& res, const Json& body) { res.set_content(body.dump(), "application/json"); }

// One service: where it creates, its answers naming the task "t1", and the
// routes that finish that task and serve its clip.
struct Service {
    std::string mode;
    std::string create_path;
    std::string accepted;
    std::string accepted_without_id;
    std::string marker_suffix;
    std::string resume_suffix;
    std::function<void(FakeServer&)> finish;
    bool records_fingerprint = true;  // the resume file keeps the inputs' fingerprint
};

std::vector<Service> services() {
    return {
        {"ark", "/contents/generations/tasks", R"({"id": "t1"})", R"({"data": {}})", ".ark.submit_pending.json",
         ".ark.task.json",
         [](FakeServer& s) {
             s.server().Get("/contents/generations/tasks/t1", [&s](const httplib::Request&, httplib::Response& res) {
                 reply(res, {{"status", "succeeded"}, {"content", {{"video_url", s.base_url() + "/v.mp4"}}}});
             });
         }},
        {"runninghub", "/task/openapi/create", R"({"code": 0, "data": {"taskId": "t1"}})", R"({"code": 0})",
         ".runninghub.submit_pending.json", ".runninghub.task.json",
         [](FakeServer& s) {
             s.server().Post("/task/openapi/outputs", [&s](const httplib::Request&, httplib::Response& res) {
                 reply(res, {{"code", 0}, {"data", Json::array({{{"fileUrl", s.base_url() + "/v.mp4"}}})}});
             });
         }},
        {"minimax_h3", "/api/v3/tasks/create", R"({"code": 200, "data": {"task_id": "t1"}})", R"({"code": 200})",
         ".apiz_submit_pending.json", ".task.json",
         [](FakeServer& s) {
             s.server().Post("/api/v3/tasks/query", [&s](const httplib::Request&, httplib::Response& res) {
                 reply(res, {{"code", 200},
                             {"data", {{"status", "completed"}, {"output", {{"video_url", s.base_url() + "/v.mp4"}}}}}});
             });
         },
         false},
        {"zzdh_h3", "/v8/videos/generations", R"({"task_id": "t1"})", R"({"status": "queued"})",
         ".zzdh.submit_pending.json", ".zzdh.task.json",
         [](FakeServer& s) {
             s.server().Get("/v8/videos/generations/t1", [](const httplib::Request&, httplib::Response& res) {
                 reply(res, {{"status", "success"}});
             });
             s.server().Get("/v1/videos/t1/content", [](const httplib::Request&, httplib::Response& res) {
                 res.set_content(CLIP_BYTES, "video/mp4");
             });
         }},
        {"metaso_h3", "/v2/video_generation", R"({"task_id": "t1"})", R"({"base_resp": {"status_code": 0}})",
         ".metaso.submit_pending.json", ".metaso.task.json",
         [](FakeServer& s) {
             s.server().Get("/v2/query/video_generation/t1", [&s](const httplib::Request&, httplib::Response& res) {
                 reply(res, {{"task", {{"status", "success"}, {"content", {{"url", s.base_url() + "/v.mp4"}}}}}});
             });
         },
         false},
    };
}

// A fake of one service: creates answer from a script, the task finishes.
class Fake {
public:
    explicit Fake(const Service& service) : create_path(service.create_path) {
        server.server().Post(create_path, [this](const httplib::Request& q, httplib::Response& r) { creates(q, r); });
        server.server().Get("/v.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(CLIP_BYTES, "video/mp4");
        });
        service.finish(server);
        server.start();
    }
    std::size_t create_count() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.method == "POST" && r.path == create_path;
        return n;
    }

    std::string create_path;
    Script creates;
    FakeServer server;
};

class PaidCreates : public ::testing::Test {
protected:
    void SetUp() override {
        media::set_pause_scale(0.001);
        test_support::write_file(workflow, R"({"3": {"inputs": {"text": "x", "seed": 1}}})");
    }
    void TearDown() override { media::set_pause_scale(1); }

    media::VideoConfig config(const Service& service, const std::string& base) const {
        media::VideoConfig c;
        c.mode = service.mode;
        c.base_url = base;
        c.api_key = "sk-paid-creates";
        c.model = "model-1";
        c.workflow_id = "wf-1";
        c.workflow_json = workflow.string();
        return c;
    }
    fs::path sibling(const fs::path& clip, const std::string& suffix) const {
        return clip.parent_path() / (clip.stem().string() + suffix);
    }

    TempDir tmp;
    fs::path workflow = tmp / "workflow_api.json";
};

}  // namespace

TEST_F(PaidCreates, AnOpenAnswerIsCreatedOnceAndAPlainRefusalIsRetried) {
    struct Answer {
        std::string name;
        int status;  // 0: the connection drops without an answer
        std::string body;
        bool open;
    };
    for (const Service& service : services()) {
        Fake fake(service);
        DropServer drop;
        const std::vector<Answer> answers = {
            {"HTTP 500", 500, "busy", true},
            {"HTTP 502 with JSON", 502, R"({"error": "bad gateway"})", true},
            {"HTTP 408", 408, "{}", true},
            {"not JSON", 200, "<html>oops</html>", true},
            {"JSON that is not an object", 200, "[1, 2]", true},
            {"accepted without a task id", 200, service.accepted_without_id, true},
            {"no answer at all", 0, "", true},
            {"plain refusal", 400, R"({"error": "prompt rejected"})", false},
            {"too many requests", 429, R"({"error": "slow down"})", false},
        };
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const Answer& answer = answers[i];
            SCOPED_TRACE(service.mode + ": " + answer.name);
            const fs::path clip = tmp / service.mode / ("clip" + std::to_string(i) + ".mp4");
            const auto c = config(service, answer.status == 0 ? drop.base_url() : fake.server.base_url());
            fake.creates = {json_answer(answer.body, answer.status)};
            auto sent = [&] { return fake.create_count() + drop.requests().size(); };
            const std::size_t before = sent();

            if (answer.open) {
                EXPECT_THROW(media::generate_video(c, "雨夜", 6, clip), media::MediaSubmissionUnconfirmed);
                EXPECT_EQ(sent() - before, 1u);
                EXPECT_TRUE(fs::exists(sibling(clip, service.marker_suffix)));
                // The next run with the same inputs sends no create at all.
                EXPECT_THROW(media::generate_video(c, "雨夜", 6, clip), media::MediaSubmissionUnconfirmed);
                EXPECT_EQ(sent() - before, 1u);
            } else {
                try {
                    media::generate_video(c, "雨夜", 6, clip);
                    ADD_FAILURE() << "no error";
                } catch (const media::MediaSubmissionUnconfirmed& e) {
                    ADD_FAILURE() << "a refusal is no open answer: " << e.what();
                } catch (const media::MediaError& e) {
                    EXPECT_NE(std::string(e.what()).find(std::to_string(answer.status)), std::string::npos) << e.what();
                }
                // Nothing was made: the front door's three attempts each create.
                EXPECT_EQ(sent() - before, 3u);
                EXPECT_FALSE(fs::exists(sibling(clip, service.marker_suffix)));
            }
            EXPECT_FALSE(fs::exists(sibling(clip, service.resume_suffix)));
        }
    }
}

TEST_F(PaidCreates, ADownloadedClipBesideItsTaskRecordIsNeverPaidAgain) {
    for (const Service& service : services()) {
        SCOPED_TRACE(service.mode);
        Fake fake(service);
        fake.creates = {json_answer(service.accepted)};
        const auto c = config(service, fake.server.base_url());
        const fs::path clip = tmp / service.mode / "episode_001_E01_C01.mp4";
        const Json first = media::generate_video(c, "雨夜", 6, clip);
        EXPECT_EQ(first["task_id"], "t1");
        EXPECT_EQ(test_support::read_file(clip), CLIP_BYTES);
        // The record stays for the video stage, which removes it once the
        // clip's own record is saved.
        const fs::path resume = sibling(clip, service.resume_suffix);
        ASSERT_TRUE(fs::exists(resume));
        EXPECT_EQ(app::json::parse(test_support::read_file(resume))["downloaded_size"], CLIP_BYTES.size());

        // Called again before that (a crash in between): the clip is there,
        // nothing is sent and the result is the same.
        const std::size_t requests = fake.server.request_count();
        EXPECT_EQ(media::generate_video(c, "雨夜", 6, clip), first);
        EXPECT_EQ(fake.server.request_count(), requests);

        // A clip that is not the downloaded one is fetched again from the
        // same task, still without a create.
        test_support::write_file(clip, "other");
        EXPECT_EQ(media::generate_video(c, "雨夜", 6, clip), first);
        EXPECT_EQ(fake.create_count(), 1u);
        EXPECT_EQ(test_support::read_file(clip), CLIP_BYTES);
    }
}

TEST_F(PaidCreates, ARunFinishingAClipFromItsRecordedTaskRemovesTheMarkerLeftBesideIt) {
    for (const Service& service : services()) {
        SCOPED_TRACE(service.mode);
        Fake fake(service);
        const auto c = config(service, fake.server.base_url());
        // The marker a create leaves while its outcome is open, with the real fingerprint.
        fake.creates = {json_answer("busy", 500)};
        const fs::path probe = tmp / service.mode / "episode_001_E01_C01.mp4";
        EXPECT_THROW(media::generate_video(c, "雨夜", 6, probe), media::MediaSubmissionUnconfirmed);
        const Json marker_record = app::json::parse(test_support::read_file(sibling(probe, service.marker_suffix)));
        const std::string fingerprint = marker_record["fingerprint"];
        ASSERT_FALSE(fingerprint.empty());
        const Json accepted = {{"task_id", "t1"}, {"input_fingerprint", fingerprint}};

        // A kill after the accepted task was recorded and before the marker went.
        const fs::path clip = tmp / service.mode / "episode_001_E01_C02.mp4";
        test_support::write_file(sibling(clip, service.resume_suffix), accepted.dump());
        test_support::write_file(sibling(clip, service.marker_suffix), marker_record.dump());
        EXPECT_EQ(media::generate_video(c, "雨夜", 6, clip)["task_id"], "t1");
        EXPECT_EQ(test_support::read_file(clip), CLIP_BYTES);
        EXPECT_FALSE(fs::exists(sibling(clip, service.marker_suffix)));

        // A marker of other inputs guards a create of its own, where the record can tell.
        const fs::path other = tmp / service.mode / "episode_001_E01_C03.mp4";
        test_support::write_file(sibling(other, service.resume_suffix), accepted.dump());
        test_support::write_file(sibling(other, service.marker_suffix), Json{{"fingerprint", "other"}}.dump());
        EXPECT_EQ(media::generate_video(c, "雨夜", 6, other)["task_id"], "t1");
        EXPECT_EQ(fs::exists(sibling(other, service.marker_suffix)), service.records_fingerprint);
        EXPECT_EQ(fake.create_count(), 1u);
    }
}
