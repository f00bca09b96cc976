/*
 * Checks the local ComfyUI client, from the address rules up to a finished picture on disk. The
 * workflow tests work on small JSON graphs with no server: load, bind a prompt, renew seeds, pick
 * the reference input. The recovery test feeds the retry helper callables that fail on purpose and
 * counts the calls. The FakeComfy tests run generations against an HTTP server in the process,
 * where upload, submission, history polls and image fetch each answer from a script that a test
 * may replace. The pause scale lives outside the fixture, so a test that shortens it has to put it
 * back to 1.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "app/base/json.h"
#include "app/media/local_comfyui.h"
#include "app/media/media_core.h"
#include "app/media/still_images.h"
#include "tests/support/drop_server.h"
#include "tests/support/fake_server.h"
#include "tests/support/pictures.h"
#include "tests/support/scripted_answers.h"
#include "tests/support/temp_dir.h"

namespace media = app::media;
namespace lci = app::media::local_comfy_image;
namespace http = app::http;
using app::Json;
using test_support::FakeServer;
using test_support::json_answer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Turns the outcome into one string, so a test compares the message itself. The marker text comes
// back when nothing was thrown and makes the comparison fail legibly; an exception of another type
// passes through and fails the test.
std::string value_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const app::ValueError& e) {
        return e.what();
    }
    return "<no ValueError>";
}

// These texts are compared in full, so a change of wording in the client has to be made here too.
const std::string ADDRESS_MESSAGE = "请填写本机 ComfyUI 服务地址，例如 http://127.0.0.1:8188";
const std::string PORT_MESSAGE = "ComfyUI 服务地址或端口无效";
const std::string API_FORMAT_MESSAGE = "请选择 ComfyUI 导出的 API 格式 JSON。普通画布 JSON 需先在 ComfyUI 中打开并导出 API 格式。";
const std::string POSITIVE_MESSAGE = "无法唯一识别正向提示词。请在工作流的正向文本框写入 {{prompt}}，再导出 API JSON。";
const std::string VIEWS_MESSAGE = "四视图工作流必须有一个 Load Image 输入，或用 {{reference_image}} 指定角色底图。";

Json graph(const char* text) { return app::json::parse(text); }

// The picture /view serves by default; the saved file is compared with it byte for byte.
const std::string PNG = test_support::png_bytes();

}  // namespace

// A refusal has two texts: one for an address that is not a plain local root, one for a host or
// port that cannot be parsed. The table fixes which input gets which.
TEST(LocalComfyEndpoint, LoopbackOnly) {
    struct Case {
        const char* in;
        std::string out;  // the result, or the message
    };
    const Case cases[] = {
        {"  http://127.0.0.1:8188/// ", "http://127.0.0.1:8188"},
        {"HTTP://LocalHost:8188", "http://LocalHost:8188"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"http://localhost", "http://localhost"},
        {"http://127.0.0.1:8188?", "http://127.0.0.1:8188"},
        {"http://::1:8188", PORT_MESSAGE},
        {"http://127.0.0.1:65536", PORT_MESSAGE},
        {"http://127.0.0.1:81a", PORT_MESSAGE},
        {"http://[::1:8188", PORT_MESSAGE},
        {"http://[nothost]:80", PORT_MESSAGE},
        {"", ADDRESS_MESSAGE},
        {"127.0.0.1:8188", ADDRESS_MESSAGE},
        {"ftp://127.0.0.1:8188", ADDRESS_MESSAGE},
        {"http://127.0.0.2:8188", ADDRESS_MESSAGE},
        {"http://0.0.0.0:8188", ADDRESS_MESSAGE},
        {"http://192.168.1.5:8188", ADDRESS_MESSAGE},
        {"http://comfy.example.com", ADDRESS_MESSAGE},
        {"http://user:pw@127.0.0.1:8188", ADDRESS_MESSAGE},
        {"http://127.0.0.1:8188/api", ADDRESS_MESSAGE},
        {"http://127.0.0.1:8188?x=1", ADDRESS_MESSAGE},
        {"http://127.0.0.1:8188#top", ADDRESS_MESSAGE},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // Result and message land in the same string, so an address accepted by mistake shows
            // up next to the message expected for it.
            got = lci::endpoint(c.in);
        } catch (const app::ValueError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(LocalComfyWorkflow, DefaultsLoadBindAndOfferTheReferenceInput) {
    for (const auto* path : {&lci::DEFAULT_WORKFLOW(), &lci::KREA_BASE_WORKFLOW(), &lci::KREA_VIEWS_WORKFLOW()}) {
        // An empty path selects the default passed as the second argument.
        Json g = lci::load_workflow("", *path);
        lci::bind_prompt(g, "测试提示词");
        EXPECT_NE(app::json::dump_line(g).find("测试提示词"), std::string::npos) << *path;
    }
    Json views = lci::load_workflow("", lci::KREA_VIEWS_WORKFLOW());
    EXPECT_EQ(lci::reference_input(views)["image"], "{{reference_image}}");
    lci::bind_prompt(views);  // the sheet call has no prompt
    // Binding without a prompt leaves a marker where it is, so this holds because the bundled
    // views workflow contains none. A marker there would be submitted as literal text.
    EXPECT_EQ(app::json::dump_line(views).find("{{prompt}}"), std::string::npos);
}

TEST(LocalComfyWorkflow, ReadAndShapeFailures) {
    TempDir dir;
    // rfind with position 0 is a starts-with test. The message names the file without its folder;
    // the cause in brackets after it varies and is left out of the comparison.
    EXPECT_EQ(value_error([&] { lci::load_workflow("", dir / "flux_local_image.json"); })
                  .rfind("无法读取 ComfyUI 工作流：flux_local_image.json（", 0),
              0u);
    // A UTF-8 byte order mark before the JSON is accepted; the size of 1 is the number of nodes.
    write_file(dir / "bom.json", "\xEF\xBB\xBF{\"1\": {\"class_type\": \"SaveImage\", \"inputs\": {}}}");
    EXPECT_EQ(lci::load_workflow((dir / "bom.json").string()).size(), 1u);
    write_file(dir / "bad.json", "{oops");
    EXPECT_EQ(value_error([&] { lci::load_workflow((dir / "bad.json").string()); }).rfind("无法读取 ComfyUI 工作流：bad.json（", 0), 0u);
    // These all parse as JSON and fail on shape alone: no node, an array, the canvas format, a
    // node without inputs, a class_type that is not a string.
    for (const char* shape : {"{}", "[]", R"({"nodes": [], "links": []})", R"({"1": {"class_type": "X"}})",
                              R"({"1": {"class_type": 3, "inputs": {}}})"}) {
        write_file(dir / "shape.json", shape);
        EXPECT_EQ(value_error([&] { lci::load_workflow((dir / "shape.json").string()); }), API_FORMAT_MESSAGE) << shape;
    }
}

TEST(LocalComfyWorkflow, PromptMarkersAndTrace) {
    // Markers: every occurrence, text around kept; an unmarked encoder untouched.
    Json g = graph(R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "a {{prompt}} b {{prompt}}"}},
                      "2": {"class_type": "Note", "inputs": {"t": "{{prompt}}"}},
                      "3": {"class_type": "CLIPTextEncode", "inputs": {"text": "keep"}},
                      "4": {"class_type": "KSampler", "inputs": {"positive": ["3", 0]}},
                      "5": {"class_type": "SaveImage", "inputs": {}}})");
    // The prompt holds the marker itself. One pass over the original text gives "a {{prompt}}X b
    // {{prompt}}X"; a replacement that scanned its own output would add more X's or not end.
    lci::bind_prompt(g, "{{prompt}}X");
    EXPECT_EQ(g["1"]["inputs"]["text"], "a {{prompt}}X b {{prompt}}X");
    // Markers are replaced outside text encoders too, here in a Note.
    EXPECT_EQ(g["2"]["inputs"]["t"], "{{prompt}}X");
    // Node 3 feeds the sampler's positive input, so the trace would pick it. It stays as it is
    // because markers elsewhere in the graph take the place of the trace.
    EXPECT_EQ(g["3"]["inputs"]["text"], "keep");

    // Trace through "conditioning"; two samplers reaching one encoder bind it once.
    g = graph(R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "old"}},
                  "2": {"class_type": "FluxGuidance", "inputs": {"conditioning": ["1", 0]}},
                  "3": {"class_type": "KSampler", "inputs": {"positive": ["2", 0], "negative": ["6", 0]}},
                  "4": {"class_type": "KSampler", "inputs": {"positive": ["1", 0]}},
                  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "neg"}},
                  "5": {"class_type": "PreviewImage", "inputs": {}}})");
    // Node 3 leads over node 2 to encoder 1, node 4 straight to it. That is one distinct encoder,
    // hence no ambiguity. Node 6 hangs on the negative input and keeps its text.
    lci::bind_prompt(g, "新");
    EXPECT_EQ(g["1"]["inputs"]["text"], "新");
    EXPECT_EQ(g["6"]["inputs"]["text"], "neg");

    // Without a marker, exactly one encoder with literal text must be reachable from the positive
    // inputs. Each graph breaks that in its own way, and each has a SaveImage node, so the failure
    // cannot come from a missing output.
    const char* ambiguous[] = {
        // two samplers, two encoders
        R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}}, "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "b"}},
            "3": {"class_type": "KSampler", "inputs": {"positive": ["1", 0]}}, "4": {"class_type": "KSampler", "inputs": {"positive": ["2", 0]}},
            "5": {"class_type": "SaveImage", "inputs": {}}})",
        // no positive input at all
        R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}}, "5": {"class_type": "SaveImage", "inputs": {}}})",
        // a conditioning cycle ends the trace
        R"({"1": {"class_type": "A", "inputs": {"conditioning": ["2", 0]}}, "2": {"class_type": "B", "inputs": {"conditioning": ["1", 0]}},
            "3": {"class_type": "KSampler", "inputs": {"positive": ["1", 0]}}, "5": {"class_type": "SaveImage", "inputs": {}}})",
        // an encoder whose text is a link does not count
        R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": ["9", 0]}}, "3": {"class_type": "KSampler", "inputs": {"positive": ["1", 0]}},
            "5": {"class_type": "SaveImage", "inputs": {}}})",
    };
    for (const char* text : ambiguous) {
        Json a = graph(text);
        // The copy shows that a refused graph comes back unchanged, with no half-done binding.
        const Json before = a;
        EXPECT_EQ(value_error([&] { lci::bind_prompt(a, "p"); }), POSITIVE_MESSAGE) << text;
        EXPECT_EQ(a, before);
    }
    // Without a prompt nothing is traced.
    Json plain = graph(R"({"5": {"class_type": "SaveImage", "inputs": {}}})");
    lci::bind_prompt(plain);
    // The marker settles the prompt, so the missing image output is what fails; a SaveVideo node
    // does not count as one.
    Json no_output = graph(R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{prompt}}"}}, "2": {"class_type": "SaveVideo", "inputs": {}}})");
    EXPECT_EQ(value_error([&] { lci::bind_prompt(no_output, "p"); }), "工作流需要连接 Save Image 或 Preview Image 节点。");
}

TEST(LocalComfyWorkflow, OnlyIntegerSeedsAreRenewed) {
    // Node 1 has real integers, 0 included. A boolean, 5.0, 5.5 and a link to another node must
    // survive; replacing the link would cut a connection in the workflow.
    Json g = graph(R"({"1": {"class_type": "KSampler", "inputs": {"seed": 5, "noise_seed": 0}},
                      "2": {"class_type": "KSampler", "inputs": {"seed": true, "noise_seed": 5.0}},
                      "3": {"class_type": "KSampler", "inputs": {"seed": 5.5, "noise_seed": ["1", 0]}},
                      "4": {"class_type": "SaveImage", "inputs": {}}})");
    const Json before = g;
    // No prompt is passed: the renewal of seeds does not depend on one.
    lci::bind_prompt(g);
    for (const char* key : {"seed", "noise_seed"}) {
        // A new draw could in theory equal the old value, but with a range up to 2^48 the chance
        // is negligible.
        EXPECT_NE(g["1"]["inputs"][key], before["1"]["inputs"][key]);
        EXPECT_TRUE(g["1"]["inputs"][key].is_number_integer());
        EXPECT_LT(g["1"]["inputs"][key].get<std::int64_t>(), std::int64_t(1) << 48);
    }
    // Each field gets a draw of its own; one number written to both would fail here.
    EXPECT_NE(g["1"]["inputs"]["seed"], g["1"]["inputs"]["noise_seed"]);
    // Whole nodes are compared, so a change to another input of these nodes would show as well.
    for (const char* id : {"2", "3"}) EXPECT_EQ(g[id], before[id]);
}

TEST(LocalComfyWorkflow, ReferenceInputChoice) {
    // Node 2 wins by its marker, although node 1 also names a file and node 3 takes its image from
    // a link.
    Json g = graph(R"({"1": {"class_type": "LoadImage", "inputs": {"image": "other.png"}},
                      "2": {"class_type": "LoadImage", "inputs": {"image": "{{reference_image}}"}},
                      "3": {"class_type": "LoadImage", "inputs": {"image": ["1", 0]}}})");
    // The reference points into g, so g must outlive it and keep the node in place while it is
    // used.
    Json& chosen = lci::reference_input(g);
    chosen["image"] = "short_zezed_refs/x.png";
    EXPECT_EQ(g["2"]["inputs"]["image"], "short_zezed_refs/x.png");  // the graph's own object
    // Refused are two markers, two plain inputs without a marker, a marker inside longer text, and
    // no LoadImage at all. In the third graph the marker does not count because it is not the
    // whole value, which leaves two equal candidates.
    for (const char* text : {
             R"({"1": {"class_type": "LoadImage", "inputs": {"image": "{{reference_image}}"}}, "2": {"class_type": "LoadImage", "inputs": {"image": "{{reference_image}}"}}})",
             R"({"1": {"class_type": "LoadImage", "inputs": {"image": "a.png"}}, "2": {"class_type": "LoadImage", "inputs": {"image": "b.png"}}})",
             R"({"1": {"class_type": "LoadImage", "inputs": {"image": "x {{reference_image}}"}}, "2": {"class_type": "LoadImage", "inputs": {"image": "b.png"}}})",
             R"({"1": {"class_type": "SaveImage", "inputs": {}}})"}) {
        Json bad = graph(text);
        EXPECT_EQ(value_error([&] { lci::reference_input(bad); }), VIEWS_MESSAGE) << text;
    }
}

TEST(LocalComfyRecovery, SubmissionRepeatsOnlyWhenItNeverLeft) {
    // Shrinks the waits between tries; the last line of the test restores the scale for the tests
    // that follow.
    media::set_pause_scale(0.001);
    int calls = 0;
    const auto refused_twice = [&] {
        // The connecting phase means that no request was sent, so repeating cannot queue the task
        // twice. Two refusals and one success make three calls.
        if (++calls <= 2) throw http::TransportError("refused", http::Phase::connecting);
        http::Response r;
        r.status = 200;
        return r;
    };
    EXPECT_EQ(lci::_request_with_recovery(refused_twice).status, 200);
    EXPECT_EQ(calls, 3);

    calls = 0;
    EXPECT_THROW(lci::_request_with_recovery([&]() -> http::Response {
                     ++calls;
                     // By the waiting phase the server may already have taken the job. A second
                     // try could run it twice, so the error goes to the caller after one call.
                     throw http::TimeoutError("late", http::Phase::waiting);
                 }),
                 http::TimeoutError);
    EXPECT_EQ(calls, 1);

    struct Case {
        long status;
        bool read_only;
        int calls;
    };
    // A submission answered with 503 is handed back after one call. A read tries 503 and 429 three
    // times and then returns the last answer instead of throwing, while 404 gets a single call
    // because waiting is not expected to cure it.
    for (const Case c : {Case{503, false, 1}, Case{503, true, 3}, Case{404, true, 1}, Case{429, true, 3}}) {
        calls = 0;
        const auto r = lci::_request_with_recovery(
            [&] {
                ++calls;
                http::Response resp;
                resp.status = c.status;
                return resp;
            },
            c.read_only);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(calls, c.calls) << c.status << " " << c.read_only;
    }
    calls = 0;
    // A read can be repeated even after a connection lost while waiting, since it starts no task.
    // The third failure is thrown to the caller.
    EXPECT_THROW(lci::_request_with_recovery([&]() -> http::Response {
                     ++calls;
                     throw http::TransportError("cut", http::Phase::waiting);
                 }, true),
                 http::TransportError);
    EXPECT_EQ(calls, 3);
    media::set_pause_scale(1);
}

namespace {

// A ComfyUI server: upload, prompt, history and view answer from scripted
// queues (the last entry repeats).
class FakeComfy : public ::testing::Test {
protected:
    // The handlers are registered before the server starts and use the script members at each
    // request, so a test can swap a script later. reset() copies the server's address into the
    // settings and therefore comes last.
    void SetUp() override {
        auto& s = server.server();
        s.Post("/upload/image", [this](const httplib::Request& q, httplib::Response& r) {
            {
                // Handlers run on the server's threads. The lock covers the recorded fields and is
                // released before the script answers.
                std::lock_guard g(m);
                upload_fields.clear();
                for (const auto& [name, file] : q.files) {
                    // A file part is flattened to name|type|content, so one string carries all
                    // three; a plain field keeps its content alone.
                    upload_fields[name] =
                        file.filename.empty() ? file.content : file.filename + "|" + file.content_type + "|" + file.content;
                }
            }
            uploads(q, r);
        });
        s.Post("/prompt", [this](const httplib::Request& q, httplib::Response& r) { prompts(q, r); });
        s.Get(R"(/history/(.+))", [this](const httplib::Request& q, httplib::Response& r) { histories(q, r); });
        s.Get("/view", [this](const httplib::Request& q, httplib::Response& r) {
            {
                std::lock_guard g(m);
                // The parameters stay a multimap, so a test can tell an empty parameter from one
                // that was not sent.
                view_query = q.params;
            }
            views(q, r);
        });
        server.start();
        reset();
    }
    // Settings, workflow and the answers of a task that succeeds.
    void reset() {
        // The wait for the task scales with the pauses: at this scale it is
        // 9 s, which a loaded sanitizer run still meets; a case that means
        // to run out of time shortens it itself.
        media::set_pause_scale(0.01);
        // The key is empty on purpose: the local provider has to work without one.
        config.provider = "comfyui_local";
        config.api_key = "";
        config.base_url = server.base_url();
        // Both output types are present, so the default answers also exercise the choice between
        // them.
        write_file(dir / "still.json", R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{prompt}}"}},
            "2": {"class_type": "PreviewImage", "inputs": {}}, "3": {"class_type": "SaveImage", "inputs": {}}})");
        config.workflow_json = (dir / "still.json").string();
        // The id p-1 must match the key in record(). The default history first answers {}, which
        // means not finished, then the completed record, so a normal run polls twice.
        prompts = {json_answer(R"({"prompt_id": "p-1", "number": 1})")};
        histories = {json_answer("{}"), json_answer(record(R"({"2": {"images": [{"filename": "prev.png"}]},
                                                             "3": {"images": [{"filename": "s.png", "subfolder": "", "type": "output"}]}})"))};
        views = {[](const httplib::Request&, httplib::Response& r) { r.set_content(PNG, "image/png"); }};
        uploads = {json_answer(R"({"name": "up.png", "subfolder": "short_zezed_refs", "type": "input"})")};
    }
    void TearDown() override { media::set_pause_scale(1); }

    // Builds the history answer for task p-1. Both arguments are raw JSON text pasted in as they
    // are, so they must be valid JSON themselves.
    static std::string record(const std::string& outputs, const std::string& status = R"({"status_str": "success", "completed": true, "messages": []})") {
        return R"({"p-1": {"status": )" + status + R"(, "outputs": )" + outputs + "}}";
    }
    std::size_t count(const std::string& prefix) const { return test_support::count_requests(server, prefix); }
    // The graph of the latest submission.
    Json submitted() const {
        // The graph sits under the "prompt" key of the body. Later submissions overwrite earlier
        // ones; with none at all the result is a null Json.
        Json last;
        for (const auto& r : server.requests()) {
            if (r.path == "/prompt") last = app::json::parse(r.body).at("prompt");
        }
        return last;
    }
    // Runs a generation with the current settings and gives back the ValueError text; other
    // exception types escape and fail the test.
    std::string error_of(const std::optional<std::filesystem::path>& reference = std::nullopt) {
        try {
            lci::generate(config, std::string("夜景"), target, reference);
        } catch (const app::ValueError& e) {
            return e.what();
        }
        return "<no ValueError>";
    }

    // Members are destroyed in reverse order, so the server declared below goes before the mutex
    // and the scripts its handlers use.
    std::mutex m;
    test_support::Script uploads, prompts, histories, views;
    std::map<std::string, std::string> upload_fields;
    std::multimap<std::string, std::string> view_query;
    FakeServer server;
    TempDir dir;
    app::models::ImageConfig config;
    // Initialised from dir, which therefore has to be declared above it. The fixture does not
    // create the out folder; a generation must cope with its absence.
    std::filesystem::path target = dir / "out/still.png";
};

}  // namespace

TEST_F(FakeComfy, SubmitsPollsAndSavesTheSaveImageOutput) {
    EXPECT_EQ(lci::generate(config, std::string("夜景"), target), target.string());
    EXPECT_EQ(read_file(target), PNG);
    EXPECT_EQ(submitted()["1"]["inputs"]["text"], "夜景");
    EXPECT_EQ(count("/history/p-1"), 2u);
    EXPECT_EQ(view_query.count("filename"), 1u);
    // The record lists prev.png under PreviewImage and s.png under SaveImage; SaveImage wins.
    EXPECT_EQ(view_query.find("filename")->second, "s.png");
    // The subfolder is empty in the record yet still passed on, because the item has the key.
    EXPECT_EQ(view_query.count("subfolder"), 1u);
    // The target must be alone in its folder: no side file may stay behind after success.
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) EXPECT_EQ(e.path(), target);
}

TEST_F(FakeComfy, ReferenceGoesThroughTheViewsWorkflowAndTheUpload) {
    write_file(dir / "views.json", R"({"1": {"class_type": "LoadImage", "inputs": {"image": "{{reference_image}}"}},
        "3": {"class_type": "SaveImage", "inputs": {}}})");
    // With a reference picture this workflow is used in place of workflow_json, and no prompt is
    // needed.
    config.character_views_workflow = (dir / "views.json").string();
    write_file(dir / "base.jpg", "REFBYTES");
    EXPECT_EQ(lci::generate(config, std::nullopt, target, dir / "base.jpg"), target.string());
    // Subfolder and name from the upload answer are joined with a slash; the local name base.jpg
    // plays no part.
    EXPECT_EQ(submitted()["1"]["inputs"]["image"], "short_zezed_refs/up.png");
    EXPECT_EQ(upload_fields.at("type"), "input");
    EXPECT_EQ(upload_fields.at("subfolder"), "short_zezed_refs");
    const std::string image = upload_fields.at("image");
    // The upload name is 24 characters plus .png, followed here by 19 characters of type and
    // content, 47 in all. The part is declared image/png even though the source is called base.jpg
    // and its bytes are no image.
    EXPECT_EQ(image.size(), 24u + 4u + std::string("|image/png|REFBYTES").size()) << image;
    EXPECT_NE(image.find(".png|image/png|REFBYTES"), std::string::npos) << image;

    // With an empty subfolder the name stands alone, without a leading slash.
    uploads = {json_answer(R"({"name": "bare.png", "subfolder": ""})")};
    lci::generate(config, std::nullopt, target, dir / "base.jpg");
    EXPECT_EQ(submitted()["1"]["inputs"]["image"], "bare.png");
}

TEST_F(FakeComfy, PreviewImageIsTakenWhenSaveImageHasNone) {
    // An empty image list under SaveImage is treated like no output, so the choice falls on node
    // 2.
    histories = {json_answer(record(R"({"2": {"images": [{"filename": "prev.png", "type": "temp"}]}, "3": {"images": []}})"))};
    lci::generate(config, std::string("p"), target);
    EXPECT_EQ(view_query.find("filename")->second, "prev.png");
    EXPECT_EQ(view_query.count("subfolder"), 0u);  // only the keys the item has
}

TEST_F(FakeComfy, FailuresAndTheirMessages) {
    // Stands in for an earlier picture, which each failure below must leave untouched.
    write_file(target, "OLD");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    // Each arrange step changes just what it needs on top of the defaults from reset(). The
    // message is a prefix, since some errors end in a cause that varies.
    const std::vector<Case> cases = {
        {"rejected", [&] { prompts = {json_answer(R"({"error": "bad node"})", 503)}; },
         "ComfyUI 拒绝工作流（HTTP 503）：bad node"},
        {"rejected with node errors",
         [&] {
             // The broken input is described under node_errors. The message must name node 4, its
             // class, the error and its details, because the general sentence alone does not say
             // what to repair.
             prompts = {json_answer(R"({"error": {"type": "prompt_outputs_failed_validation",
                 "message": "Prompt outputs failed validation", "details": "", "extra_info": {}},
                 "node_errors": {"4": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
                 "details": "ckpt_name: 'gone.safetensors' not in ['flux.safetensors']", "extra_info": {}}],
                 "dependent_outputs": ["9"], "class_type": "CheckpointLoaderSimple"}}})",
                                        400)};
         },
         "ComfyUI 拒绝工作流（HTTP 400）：Prompt outputs failed validation；节点 4（CheckpointLoaderSimple）："
         "Value not in list：ckpt_name: 'gone.safetensors' not in ['flux.safetensors']"},
        {"rejected in plain text", [&] { prompts = {json_answer("queue full", 503)}; },
         "ComfyUI 拒绝工作流（HTTP 503）：queue full"},
        {"no id", [&] { prompts = {json_answer(R"({"prompt_id": ""})")}; }, "ComfyUI 没有返回任务 ID"},
        {"first execution_error decides",
         [&] {
             // The first execution_error has no exception_message, so the general hint is used;
             // the text of the second must not stand in for it.
             histories = {json_answer(record("{}", R"({"status_str": "error", "messages": [["execution_start", {}],
                 ["execution_error", {"node_id": "1"}], ["execution_error", {"exception_message": "later"}]]})"))};
         },
         "ComfyUI 生图失败：请查看 ComfyUI 控制台"},
        {"unfinished",
         [&] {
             // A record that is present but not completed counts as failed, not as still running.
             // The reason comes from the execution_error entry, past the unrelated message before
             // it.
             histories = {json_answer(record("{}", R"({"status_str": "x", "completed": false, "messages": [["a", {}],
                 ["execution_error", {"exception_message": "CUDA out of memory"}]]})"))};
         },
         "ComfyUI 生图失败：CUDA out of memory"},
        {"images of a node outside the graph",
         [&] { histories = {json_answer(record(R"({"99": {"images": [{"filename": "x.png"}]}})"))}; },
         "ComfyUI 任务完成但没有返回图片，请检查输出节点。"},
        {"jpeg", [&] { views = {[](const httplib::Request&, httplib::Response& r) { r.set_content("\xFF\xD8\xFFjpeg", "image/jpeg"); }}; },
         "ComfyUI 未返回有效的 PNG 图片"},
        {"png cut in half",
         [&] {
             // Half a PNG still begins like one, so it gets past the check that turns the JPEG
             // away and fails when the picture is read.
             views = {[](const httplib::Request&, httplib::Response& r) {
                 r.set_content(test_support::cut_in_half(PNG), "image/png");
             }};
         },
         "图片服务返回的图片无法读取：图片数据不完整或已损坏"},
        {"history 404", [&] { histories = {json_answer("{}", 404)}; }, "ComfyUI 请求失败："},
        {"history 503 three times", [&] { histories = {json_answer("{}", 503)}; }, "ComfyUI 请求失败："},
        {"never finished",
         [&] {
             histories = {json_answer("{}")};
             // The wait follows the scale: 0.01 gives the 9 s noted in reset(), so 0.001 gives
             // about 0.9 s until the timeout.
             media::set_pause_scale(0.001);
         },
         "ComfyUI 生图等待超时，可在 ComfyUI 队列中查看任务 p-1。"},
    };
    for (const auto& c : cases) {
        // Scripts, settings and pause scale return to the defaults and the request log is emptied,
        // so no case inherits from the one before and each count covers one case.
        reset();
        server.clear_requests();
        c.arrange();
        const std::string got = error_of();
        EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.name << ": " << got;
        EXPECT_EQ(read_file(target), "OLD") << c.name;
        // Not even a 503 rejection may lead to a second submission.
        EXPECT_LE(count("/prompt"), 1u) << c.name;
    }
}

TEST_F(FakeComfy, HistoryReadsRecoverFromBusyAnswers) {
    // Two busy answers and then the record fit into the three tries of one read, so the generation
    // succeeds after three requests.
    histories = {json_answer("{}", 503), json_answer("{}", 503),
                 json_answer(record(R"({"3": {"images": [{"filename": "s.png"}]}})"))};
    lci::generate(config, std::string("p"), target);
    EXPECT_EQ(count("/history/"), 3u);
    histories = {json_answer("{}", 404)};
    // Drops the three reads above from the log, so the count of 1 shows that a 404 is not
    // repeated.
    server.clear_requests();
    EXPECT_EQ(error_of().rfind("ComfyUI 请求失败：", 0), 0u);
    EXPECT_EQ(count("/history/"), 1u);
}

TEST_F(FakeComfy, UnreachableOrLostSubmission) {
    // Nothing is expected to listen on port 1, so the connection itself fails, and the message
    // names the address and what to do.
    config.base_url = "http://127.0.0.1:1";
    EXPECT_EQ(error_of(), "无法连接 http://127.0.0.1:1。请先通过 TE 启动器启动 ComfyUI，并核对端口。");

    // The submission reached the server but its answer was lost: never sent twice.
    test_support::DropServer drop;
    config.base_url = drop.base_url();
    EXPECT_EQ(error_of().rfind("ComfyUI 请求失败：", 0), 0u);
    EXPECT_EQ(drop.requests().size(), 1u);
}

TEST_F(FakeComfy, StillServiceTurnsLocalFailuresIntoMediaErrors) {
    config.api_key = "";
    write_file(dir / "base.png", "REF");
    // The only LoadImage has no marker and is taken as the reference input all the same.
    write_file(dir / "views.json", R"({"1": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
        "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{prompt}}"}}, "3": {"class_type": "SaveImage", "inputs": {}}})");
    config.character_views_workflow = (dir / "views.json").string();
    // Configured without a key; the reference goes to the local client.
    EXPECT_EQ(media::generate_character_image(config, "p", target, dir / "base.png"), target.string());
    EXPECT_EQ(count("/upload/image"), 1u);
    EXPECT_EQ(submitted()["2"]["inputs"]["text"], "p");
    // No prompt: the workflow's own text stays.
    media::generate_character_image(config, std::nullopt, target, dir / "base.png");
    // Even the marker stays in the submitted text when no prompt is given.
    EXPECT_EQ(submitted()["2"]["inputs"]["text"], "{{prompt}}");
    config.base_url = "http://127.0.0.1:1";
    try {
        media::generate_character_image(config, "p", target);
        // FAIL() records the failure and returns from the test; by default it throws nothing the
        // handler could swallow.
        FAIL();
    } catch (const media::MediaError& e) {
        // The exception type changes on the way up but the text does not, so a caller that handles
        // MediaError can show the same advice.
        EXPECT_STREQ(e.what(), "无法连接 http://127.0.0.1:1。请先通过 TE 启动器启动 ComfyUI，并核对端口。");
    }
    try {
        media::generate_character_image(config, "p", target, dir / "missing.png");
        FAIL();
    } catch (const media::MediaError&) {
    }
}
