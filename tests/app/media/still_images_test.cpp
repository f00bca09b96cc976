/*
 * Exercises generate_character_image against a local FakeServer that offers two ways to a picture:
 * an images endpoint answering at once with an address or Base64, and the apiz gateway, where a
 * task is created, polled and then downloaded. Tests load the fixture's answer scripts, make the
 * call, and inspect the error text, the target file, the recorded requests and the resume file.
 * That resume file links separate calls: while it holds a readable task id, the next call polls
 * that task instead of creating another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <QByteArray>

#include "app/base/json.h"
#include "app/media/apiz.h"
#include "app/media/still_images.h"
#include "tests/support/fake_server.h"
#include "tests/support/pictures.h"
#include "tests/support/scripted_answers.h"
#include "tests/support/temp_dir.h"

namespace media = app::media;
using app::Json;
using test_support::FakeServer;
using test_support::json_answer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// An image service: the apiz gateway routes, the images endpoint, and a
// picture to download. Answers come from scripted queues whose last entry repeats.
class FakeImages : public ::testing::Test {
protected:
    // Pauses shrink to a thousandth because some tests run through four attempts or 120 polls. The
    // handlers look up the scripts when a request arrives, so a test can assign creates, queries
    // or images after the server has started.
    void SetUp() override {
        media::set_pause_scale(0.001);
        auto& s = server.server();
        s.Post("/api/v3/tasks/create", [this](const httplib::Request& q, httplib::Response& r) { creates(q, r); });
        s.Post("/api/v3/tasks/query", [this](const httplib::Request& q, httplib::Response& r) { queries(q, r); });
        s.Post("/v3/images/generations", [this](const httplib::Request& q, httplib::Response& r) { images(q, r); });
        s.Get("/pic.png", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(served_lock);
            res.set_content(served, "image/png");
        });
        server.start();
        config.base_url = server.base_url() + "/v3/";
        config.api_key = "sk-image-key";
    }
    // The scale is not part of the fixture and would outlast it, so it goes back to 1 for whatever
    // runs next in the process.
    void TearDown() override { media::set_pause_scale(1); }

    std::size_t count(const std::string& path) const { return test_support::count_requests(server, path); }
    // Uses a fixed prompt, so repeated calls for one target carry the same request id. An
    // unexpected success yields "<no error>", which makes a failed comparison readable.
    std::string error_of(const std::filesystem::path& t) {
        try {
            media::generate_character_image(config, "女主角，白衬衫", t);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
    // The gateway routes start at the server root, so the "/v3/" that SetUp appended has to go.
    void use_apiz() {
        config.provider = "apiz";
        config.base_url = server.base_url();
    }
    std::string pic() const { return server.base_url() + "/pic.png"; }

    void serve(const std::string& bytes) {
        std::lock_guard lock(served_lock);
        served = bytes;
    }

    // Guards served, which the test thread replaces and a server thread reads.
    std::mutex served_lock;
    std::string served = test_support::png_bytes();
    test_support::Script creates, queries, images;
    // Declared after served and the scripts, so it is destroyed before them; its handlers refer to
    // both.
    FakeServer server;
    TempDir dir;
    app::models::ImageConfig config;
    // Initialised from dir and therefore declared after it. The portraits folder does not exist
    // when a test begins.
    std::filesystem::path target = dir / "portraits/lin.png";
};

// Takes two arrays as JSON text and puts them in the two places where a finished answer may list
// pictures, data.output.images and data.result.images. Passing "[]" for one shows that the other
// is read.
std::string completed_with(const std::string& output_images, const std::string& result_images) {
    return R"({"data": {"status": "COMPLETED", "output": {"images": )" + output_images + R"(}, "result": {"images": )" +
           result_images + "}}}";
}

}  // namespace

TEST_F(FakeImages, NotConfiguredSendsNothing) {
    for (const char* provider : {"apiz", "ark", "openai"}) {
        config.provider = provider;
        config.api_key = "";
        EXPECT_EQ(error_of(target), "未配置人物图片模型密钥") << provider;
    }
    config.provider = "comfyui_local";
    config.enabled = false;
    EXPECT_EQ(error_of(target), "未配置人物图片模型密钥");
    // Counts over the whole test, so none of the four calls above reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(FakeImages, ImagesEndpointUrlAndBase64Answers) {
    images = {json_answer(R"({"data": [{"url": ")" + pic() + R"("}]})")};
    // The fourth argument names a file that was not created, and the request body checked below
    // shows no trace of it.
    EXPECT_EQ(media::generate_character_image(config, "女主角", target, dir / "ignored.png"), target.string());
    EXPECT_EQ(read_file(target), test_support::png_bytes());
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.path, "/v3/images/generations");
    // Compared as text, so key order and spacing count too. The test sets neither model nor size;
    // both come from the default configuration.
    EXPECT_EQ(sent.body, R"({"model":"doubao-seedream-4-0-250828","prompt":"女主角","size":"2K","response_format":"url","watermark":false})");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-image-key");

    // Inline Base64; the folder is made on the way.
    const std::string jpeg = test_support::jpeg_bytes();
    images = {json_answer(R"({"data": [{"b64_json": ")" + QByteArray::fromStdString(jpeg).toBase64().toStdString() + R"("}]})")};
    media::generate_character_image(config, "女主角", dir / "new/dir/b.png");
    EXPECT_EQ(read_file(dir / "new/dir/b.png"), jpeg);
    EXPECT_FALSE(std::filesystem::exists(dir / "new/dir/b.png.download"));
}

TEST_F(FakeImages, ImagesEndpointFailures) {
    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // The first three rows hold no usable entry: an empty list, no list at all, and an entry that
    // is no object. The fourth has an object whose two fields are empty and gets its own message.
    // For the 401 row the text is taken from error.message, with the configured key replaced by
    // ***.
    const std::vector<Case> cases = {
        {R"({"data": []})", 200, "人物图片接口没有返回图像"},
        {R"({"other": 1})", 200, "人物图片接口没有返回图像"},
        {R"({"data": ["x"]})", 200, "人物图片接口没有返回图像"},
        {R"({"data": [{"url": "", "b64_json": ""}]})", 200, "人物图片结果缺少 url/b64_json"},
        {R"({"error": {"message": "key sk-image-key invalid", "type": "auth"}})", 401, "HTTP 401：key *** invalid"},
        {"not json", 200, "媒体接口返回的不是 JSON"},
    };
    for (const auto& c : cases) {
        images = {json_answer(c.body, c.status)};
        EXPECT_EQ(error_of(target), c.message);
    }
    EXPECT_EQ(count("/v3/images/generations"), cases.size());  // never retried
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(FakeImages, ApizCreatesPollsAndDownloads) {
    use_apiz();
    config.model = "seedream-4";
    creates = {json_answer(R"({"code": 200, "data": {"task_id": 991}})")};
    // The first poll finds the task queued, so a second one is needed. Its output list is empty,
    // which forces the address to come from result.
    queries = {json_answer(R"({"data": {"status": "queued"}})"), json_answer(completed_with("[]", R"([{"url": ")" + pic() + R"("}])"))};
    EXPECT_EQ(media::generate_character_image(config, "女主角，白衬衫", target), target.string());
    EXPECT_EQ(read_file(target), test_support::png_bytes());
    // A completed download removes the resume file; a later call for this target would otherwise
    // poll the old task.
    EXPECT_FALSE(std::filesystem::exists(media::apiz_resume_file(target)));
    const Json create = app::json::parse(server.requests().at(0).body);
    EXPECT_EQ(app::json::dump_line(create),
              R"({"model": "seedream-4", "params": {"prompt": "女主角，白衬衫", "size": "1K", "quality": "low"}, )"
              R"("client_request_id": ")" + media::_client_request_id(target, "女主角，白衬衫") + R"("})");
    // The gateway answered with the number 991, but the poll sends the string "991".
    EXPECT_EQ(app::json::parse(server.requests().at(1).body), (Json{{"task_id", "991"}}));
}

TEST(StillRequestId, DependsOnAbsoluteTargetAndPrompt) {
    TempDir dir;
    const auto a = media::_client_request_id(dir / "a.png", "p");
    EXPECT_EQ(a.size(), 32u);
    // The folder x is not there, yet the id is the same: the path is normalised before it enters
    // the id.
    EXPECT_EQ(a, media::_client_request_id(dir / "x/../a.png", "p"));
    EXPECT_NE(a, media::_client_request_id(dir / "a.png", "q"));
    EXPECT_NE(a, media::_client_request_id(dir / "b.png", "p"));
}

TEST_F(FakeImages, ApizResumeFileDecidesWhetherToCreate) {
    use_apiz();
    const auto resume = media::apiz_resume_file(target);
    // The first poll already reports completion, so the first call makes exactly one query, which
    // the sum further down relies on.
    queries = {json_answer(completed_with(R"([{"url": ")" + pic() + R"("}])", "[]"))};
    write_file(resume, R"({"task_id": "kept-1"})");
    media::generate_character_image(config, "p", target);
    EXPECT_EQ(count("/api/v3/tasks/create"), 0u);
    // The first recorded request is already the poll with the stored id, since no create came
    // before it.
    EXPECT_EQ(app::json::parse(server.requests().at(0).body), (Json{{"task_id", "kept-1"}}));

    // A broken resume file counts as none and is overwritten by the new id.
    write_file(resume, "{not json");
    creates = {json_answer(R"({"code": 200, "data": {"task_id": "new-2"}})")};
    // The last scripted answer repeats, so the task stays in processing until the poll limit is
    // reached.
    queries = {json_answer(R"({"data": {"status": "processing"}})")};
    EXPECT_EQ(error_of(target), "apiz 图片任务轮询超时");
    EXPECT_EQ(read_file(resume), R"({"task_id": "new-2"})");
    // One poll from the first call plus 120 from the one that timed out.
    EXPECT_EQ(count("/api/v3/tasks/query"), 1u + 120u);

    // The next call polls the same task: no second payment.
    server.clear_requests();
    // The log was just cleared, so the counts and index 0 below refer to this call alone.
    queries = {json_answer(completed_with(R"([{"url": ")" + pic() + R"("}])", "[]"))};
    media::generate_character_image(config, "p", target);
    EXPECT_EQ(count("/api/v3/tasks/create"), 0u);
    EXPECT_EQ(app::json::parse(server.requests().at(0).body), (Json{{"task_id", "new-2"}}));
}

TEST_F(FakeImages, ApizCreateTriedFourTimesThenReported) {
    use_apiz();
    // The code is the string "200", not the number, and that counts as a refusal even though a
    // task id is present.
    creates = {json_answer(R"({"code": "200", "message": "签名错误 sk-image-key", "data": {"task_id": "x"}})")};
    EXPECT_EQ(error_of(target), "apiz 图片任务创建失败：签名错误 ***");
    EXPECT_EQ(count("/api/v3/tasks/create"), 4u);
    EXPECT_EQ(count("/api/v3/tasks/query"), 0u);
    EXPECT_FALSE(std::filesystem::exists(media::apiz_resume_file(target)));

    server.clear_requests();
    // Here the code is the number 200 but the id is missing. The create was accepted, so it is not
    // repeated: one request instead of four.
    creates = {json_answer(R"({"code": 200, "data": {}})")};
    EXPECT_EQ(error_of(target).rfind("apiz 图片任务创建失败：", 0), 0u);
    EXPECT_EQ(count("/api/v3/tasks/create"), 1u);

    // A refusal is told by its status and the service's own words, never its
    // JSON; a gateway that cannot be reached, in the user's words too.
    server.clear_requests();
    creates = {json_answer(R"({"error":{"message":"internal server error","type":"server_error","code":"internal"}})", 500)};
    EXPECT_EQ(error_of(target), "apiz 图片任务创建失败：HTTP 500：internal server error");
    EXPECT_EQ(count("/api/v3/tasks/create"), 4u);
    // Nothing listens on this port, so the connection is refused without involving the fake
    // server.
    const std::string nobody = "127.0.0.1:" + std::to_string(test_support::unused_port());
    config.base_url = "http://" + nobody;
    EXPECT_EQ(error_of(target), "apiz 图片任务创建失败：网络请求失败：无法连接到 " + nobody + "（连接被拒绝，服务可能未运行）");
}

TEST_F(FakeImages, ApizFailedTaskIsCreatedOnceMoreWithTheSameRequestId) {
    use_apiz();
    creates = {json_answer(R"({"code": 200, "data": {"task_id": "f-1"}})"), json_answer(R"({"code": 200, "data": {"task_id": "f-2"}})")};
    // The first task fails, a second is created, and that one fails as well. The reported text is
    // the second failure's, taken from output.error rather than from error.
    queries = {json_answer(R"({"data": {"status": "failed", "error": "成功"}})"),
               json_answer(R"({"data": {"status": "error", "output": {"error": "违规内容"}}})")};
    EXPECT_EQ(error_of(target), "违规内容");
    ASSERT_EQ(count("/api/v3/tasks/create"), 2u);
    const auto first = app::json::parse(server.requests().at(0).body);
    // The requests run create, poll, create, poll, so the second create is at index 2 and its poll
    // at index 3.
    const auto second = app::json::parse(server.requests().at(2).body);
    EXPECT_EQ(first["client_request_id"], second["client_request_id"]);
    EXPECT_EQ(app::json::parse(server.requests().at(3).body), (Json{{"task_id", "f-2"}}));
    // With both tasks failed there is nothing to resume, so the next call would start with a
    // create.
    EXPECT_FALSE(std::filesystem::exists(media::apiz_resume_file(target)));
}

TEST_F(FakeImages, ApizCompletedWithoutImageOrWithBrokenDownload) {
    use_apiz();
    const auto resume = media::apiz_resume_file(target);
    write_file(resume, R"({"task_id": "d-1"})");
    queries = {json_answer(completed_with("[]", "[]"))};
    EXPECT_EQ(error_of(target), "apiz 图片任务完成但缺少图片地址");
    // A finished task without a picture address keeps its resume file.
    EXPECT_TRUE(std::filesystem::exists(resume));

    server.clear_requests();
    // The fixture has no route for this picture, so the download ends in a status error. The query
    // part of the address must not show up in the message.
    queries = {json_answer(completed_with(R"([{"url": ")" + server.base_url() + R"(/gone.png?token=abc"}])", "[]"))};
    try {
        media::generate_character_image(config, "p", target);
        // Without this line a call that threw nothing would pass unnoticed.
        FAIL();
    } catch (const app::http::StatusError& e) {
        EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos) << e.what();
    }
    // The download is tried four times, and the file kept below lets a later call fetch the
    // picture without a new create.
    EXPECT_EQ(count("/gone.png"), 4u);
    EXPECT_TRUE(std::filesystem::exists(resume));
}

// A picture the service returns that is no picture never replaces the one
// already there, whichever way it comes; the message says why.
TEST_F(FakeImages, SpoiledPicturesNeverReplaceTheTarget) {
    // Size and content differ from the picture served by default, so an overwritten target would
    // be noticed.
    const std::string good = test_support::png_bytes(40, 40, 9);
    const std::string cut = test_support::cut_in_half(test_support::png_bytes());
    const std::string html = test_support::html_error_page();
    struct Case {
        std::string bytes;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {html, "内容不是 PNG、JPEG 或 WebP 图片"},
        {cut, "图片数据不完整或已损坏"},
        {test_support::cut_in_half(test_support::jpeg_bytes(200, 200)), "图片数据不完整或已损坏"},
        {test_support::huge_canvas_png(), "图片为 30000×30000 像素，超过图片与视频服务可接受的每边 6000 像素"},
    };
    for (const auto& c : cases) {
        write_file(target, good);
        serve(c.bytes);
        // Each row goes through both ways, first by address and then inline, and both must end in
        // the same message.
        images = {json_answer(R"({"data": [{"url": ")" + pic() + R"("}]})")};
        EXPECT_EQ(error_of(target), "图片服务返回的图片无法读取：" + c.cause);
        EXPECT_EQ(read_file(target), good);
        images = {json_answer(R"({"data": [{"b64_json": ")" + QByteArray::fromStdString(c.bytes).toBase64().toStdString() + R"("}]})")};
        EXPECT_EQ(error_of(target), "图片服务返回的图片无法读取：" + c.cause);
        EXPECT_EQ(read_file(target), good);
    }
    // The folder holds the target and nothing else after eight refused pictures.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);  // no side file left
}

// The gateway's finished task is downloaded again by the next call, which
// pays for nothing new, as after a missing download.
TEST_F(FakeImages, ApizSpoiledDownloadIsFetchedAgainWithoutANewCreate) {
    use_apiz();
    const std::string good = test_support::png_bytes(40, 40, 9);
    write_file(target, good);
    creates = {json_answer(R"({"code": 200, "data": {"task_id": "t-7"}})")};
    queries = {json_answer(completed_with(R"([{"url": ")" + pic() + R"("}])", "[]"))};
    // Both rounds poll a task that is already complete, and the download alone is bad. The old
    // picture and the resume file must survive each round.
    for (const std::string& spoiled : {test_support::html_error_page(), test_support::cut_in_half(test_support::png_bytes())}) {
        serve(spoiled);
        EXPECT_EQ(error_of(target).rfind("图片服务返回的图片无法读取：", 0), 0u);
        EXPECT_EQ(read_file(target), good);
        EXPECT_EQ(read_file(media::apiz_resume_file(target)), R"({"task_id": "t-7"})");
    }
    serve(test_support::png_bytes());
    media::generate_character_image(config, "女主角，白衬衫", target);
    EXPECT_EQ(read_file(target), test_support::png_bytes());
    // Three calls share one create: two spoiled downloads and the good one, hence three fetches of
    // the picture.
    EXPECT_EQ(count("/api/v3/tasks/create"), 1u);
    EXPECT_EQ(count("/pic.png"), 3u);
    EXPECT_FALSE(std::filesystem::exists(media::apiz_resume_file(target)));
}
