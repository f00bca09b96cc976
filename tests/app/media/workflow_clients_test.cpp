// The ComfyUI-instance and Zealman panel clients: workflow files and binding,
// panel input mapping, addresses and discovery, and clip runs against loopback
// fakes of ComfyUI, the panel and the AutoDL developer API.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "app/base/json.h"
#include "app/base/process.h"
#include "app/media/autodl_comfyui.h"
#include "app/media/media_core.h"
#include "app/media/zealman.h"
#include "tests/support/child_process.h"
#include "tests/support/drop_server.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workflow_fakes.h"

using app::Json;
namespace ac = app::autodl_comfyui;
namespace zm = app::zealman;
namespace stdfs = std::filesystem;
using test_support::FakeComfy;
using test_support::FakePanel;
using test_support::FakeServer;
using test_support::i2v_workflow;
using test_support::workflow_node;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

namespace {

// Gives the refusal text for a workflow file with this content, or an empty string when it loads,
// so an unexpected success fails the comparison. An exception of another type passes through to
// the test.
std::string load_error(const std::string& content) {
    TempDir d;
    write_file(d / "w.json", content);
    try {
        ac::load_workflow((d / "w.json").string());
    } catch (const ac::ComfyWorkflowError& e) {
        return e.what();
    }
    return "";
}

// Does the same for binding, with prompt "p" and 5 seconds fixed. The defaults ask for a portrait
// clip with no first frame and no references, so a test names just the part it wants refused.
std::string bind_error(const Json& w, const Json& b, const std::string& aspect = "9:16",
                       std::optional<std::string> first = std::nullopt, std::vector<std::string> refs = {}) {
    try {
        ac::bind_workflow(w, b, "p", 5, first, refs, aspect);
    } catch (const ac::ComfyWorkflowError& e) {
        return e.what();
    }
    return "";
}

// The clients cut the last frame out of the previous clip, so a continuing shot needs a video that
// ffmpeg can really decode. One second of plain red is enough.
void make_workflow_clip(const stdfs::path& out) {
    app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-pix_fmt",
                       "yuv420p", out.string()});
}

}  // namespace

TEST(ComfyWorkflowFile, AcceptedFormsAndRefusals) {
    // The canvas form with nodes and links, an empty object and a wrapper without a workflow share
    // one message. A wrapper whose bindings are null is refused for the bindings alone, though its
    // workflow is well formed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1]", "工作流 JSON 顶层须为对象"},
        {"{}", "请选择 ComfyUI“导出(API)”的工作流 JSON；普通画布 JSON 不能提交"},
        {R"({"nodes": [], "links": []})", "请选择 ComfyUI“导出(API)”的工作流 JSON；普通画布 JSON 不能提交"},
        {R"({"bindings": {"prompt": "6.text"}})", "请选择 ComfyUI“导出(API)”的工作流 JSON；普通画布 JSON 不能提交"},
        {R"({"workflow": {"1": {"class_type": "A", "inputs": {}}}, "bindings": null})", "工作流 bindings 须为对象"},
    };
    for (const auto& [content, message] : cases) EXPECT_EQ(load_error(content), message) << content;
    // rfind from position 0 tests for a prefix. A leading byte order mark makes the file
    // unreadable, and the detail after the colon is left open here.
    EXPECT_EQ(load_error("\xEF\xBB\xBF{}").rfind("无法读取工作流 JSON：", 0), 0u);
    EXPECT_THROW(ac::load_workflow(""), ac::ComfyWorkflowError);

    TempDir d;
    // The wrapper form: the workflow and its bindings side by side in one file, returned as a
    // pair.
    write_file(d / "a.json", app::json::dump_line(Json{{"workflow", i2v_workflow()}, {"bindings", {{"prompt", "6.text"}}}}));
    const auto [workflow, bindings] = ac::load_workflow((d / "a.json").string());
    // Sorted as strings, "12" would come before "6", so this first key shows that loading keeps
    // the order of the nodes.
    EXPECT_EQ(workflow.begin().key(), "6");
    EXPECT_EQ(bindings["prompt"], "6.text");
}

TEST(ComfyWorkflowBinding, DiscoveryExplicitBindingsAndSizes) {
    const Json w = i2v_workflow();
    // Discovery: the negative title is skipped, "Seconds" matches in lower case,
    // the single custom preset node takes the size.
    Json portrait = ac::bind_workflow(w, Json::object(), "提示词", 5, std::nullopt, {}, "9:16");
    EXPECT_EQ(portrait["6"]["inputs"]["text"], "提示词");
    // Had discovery taken the negative prompt for the prompt, this text would have been
    // overwritten.
    EXPECT_EQ(portrait["7"]["inputs"]["text"], "blurry");
    EXPECT_EQ(portrait["9"]["inputs"]["Seconds"], 5);
    // 576 by 1024 is exactly 9:16. The landscape call below puts 1024 into the width instead.
    EXPECT_EQ(portrait["12"]["inputs"]["自定义宽"], 576);
    EXPECT_EQ(portrait["12"]["inputs"]["自定义高"], 1024);
    EXPECT_EQ(w["6"]["inputs"]["text"], "a cat") << "the loaded workflow is never changed";
    Json landscape = ac::bind_workflow(w, Json::object(), "p", 5, std::nullopt, {}, "16:9");
    EXPECT_EQ(landscape["12"]["inputs"]["自定义宽"], 1024);

    // Only the title set node 7 apart from the real prompt. Once it is renamed, both text inputs
    // fit, and binding lists the candidates and refuses instead of picking one.
    Json two_prompts = w;
    two_prompts["7"]["_meta"]["title"] = "Other";
    EXPECT_EQ(bind_error(two_prompts, Json::object()),
              "工作流有多个prompt输入：6.text, 7.text；请在适配 JSON 的 bindings 中明确指定");
    // An explicit binding must name an existing node and input; the message repeats the binding so
    // the user can find it.
    EXPECT_EQ(bind_error(w, {{"prompt", "99.text"}}), "工作流绑定 '99.text' 不存在；应为 节点ID.输入名");

    // Frames instead of seconds, with half-to-even rounding.
    Json frames = w;
    // Replaces the whole input object, so the Seconds input that discovery found before is gone.
    frames["9"]["inputs"] = {{"frames", 0}};
    // 5 seconds at 12.5 fps make 62.5 frames, which rounds to the even 62; rounding halves up
    // would give 63.
    const Json fb = {{"duration_frames", "9.frames"}, {"fps", 12.5}};
    EXPECT_EQ(ac::bind_workflow(frames, fb, "p", 5, std::nullopt, {}, "9:16")["9"]["inputs"]["frames"], 62);
    // An fps of 0 does not lead to zero frames: the result is 5 * 24 = 120, so 24 stands in for
    // it.
    EXPECT_EQ(ac::bind_workflow(frames, {{"duration_frames", "9.frames"}, {"fps", 0}}, "p", 5, std::nullopt, {},
                                "9:16")["9"]["inputs"]["frames"],
              120);
    // A frames input is not discovered by itself. Without a binding the workflow counts as having
    // no duration at all.
    EXPECT_EQ(bind_error(frames, Json::object()), "工作流没有可识别的秒数输入；请设置 bindings.duration");

    Json no_size = w;
    // With the size node gone nothing can carry the aspect, and a landscape request is refused
    // instead of being submitted in the wrong shape.
    no_size.erase("12");
    EXPECT_EQ(bind_error(no_size, Json::object(), "16:9"),
              "此 ComfyUI 工作流未配置横屏输入，请设置 bindings.aspect_ratio 或绑定宽高");
    // The node's input takes the long label, so the requested "9:16" has to arrive as the matching
    // label and not as the bare ratio.
    no_size["12"] = workflow_node("Sel", {{"ratio", "16:9 (Widescreen)"}});
    EXPECT_EQ(ac::bind_workflow(no_size, {{"aspect_ratio", "12.ratio"}}, "p", 5, std::nullopt, {}, "9:16")["12"]["inputs"]
                                                                                                          ["ratio"],
              "9:16 (Portrait Widescreen)");

    // First frame and reference slots.
    EXPECT_EQ(bind_error(w, Json::object(), "9:16", "f.png"), "连续片段需要首帧输入；请设置 bindings.first_frame");
    // Two reference slots, so the three images below do not fit. The message gives the number of
    // images needed, not the number of slots found.
    const Json refs = {{"first_frame", "20.image"}, {"reference_images", {"21.image", "22.image"}}};
    EXPECT_EQ(bind_error(w, refs, "9:16", std::nullopt, {"a", "b", "c"}),
              "工作流须提供 3 个角色/场景参考图输入；请设置 bindings.reference_images");
    // The slots must be a list. A single string is not taken as one slot, even when one image
    // would fill it.
    EXPECT_EQ(bind_error(w, {{"reference_images", "21.image"}}, "9:16", std::nullopt, {"a"}),
              "工作流须提供 1 个角色/场景参考图输入；请设置 bindings.reference_images");
    // Fewer images than slots is allowed: a.png goes into the first slot, and the second ends as
    // ref1.png instead of repeating a.png.
    Json bound = ac::bind_workflow(w, refs, "p", 5, std::string("tail.png"), {"a.png"}, "9:16");
    EXPECT_EQ(bound["20"]["inputs"]["image"], "tail.png");
    EXPECT_EQ(bound["21"]["inputs"]["image"], "a.png");
    EXPECT_EQ(bound["22"]["inputs"]["image"], "ref1.png");
}

TEST(ComfyAddress, TypedOrLookedUp) {
    // The server outlives the client's kept-alive connection, so its stop does not wait on it.
    FakeServer api;
    app::http::Session client;
    // Outer spaces and trailing slashes go, while the capitals of the scheme stay and do not stop
    // it from being accepted.
    EXPECT_EQ(ac::service_url("  HTTPS://host:6006/// ", "", "", client), "HTTPS://host:6006");
    // One without a scheme, one with a scheme that is not HTTP, and one without a host.
    for (const std::string bad : {"host:6006", "ftp://host", "http://"})
        EXPECT_THROW(ac::service_url(bad, "", "", client), ac::ComfyWorkflowError) << bad;
    // A blank address leads to the lookup, and a token without an instance id is not enough for
    // that.
    EXPECT_THROW(ac::service_url("   ", "", "tok", client), ac::ComfyWorkflowError);

    // The failure comes with HTTP status 200 and shows only in the code field, so the client has
    // to read the body to notice it.
    api.server().Get("/pro/snapshot", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("instance_uuid") == "bad") {
            res.set_content(R"({"code": "Fail"})", "application/json");
            return;
        }
        res.set_content(R"({"code": "Success", "data": {"service_6006_domain": "  /u1-6006.example.com/x/ "}})",
                        "application/json");
    });
    api.start();
    // The setting outlives this call, so a test that looks up instances points it at its own fake
    // before asking.
    ac::set_autodl_api(api.base_url() + "/pro");
    EXPECT_EQ(ac::service_url("", "inst-1", "dev-token", client), "https://u1-6006.example.com/x");
    // The token is sent as it is, with no scheme word before it.
    EXPECT_EQ(api.requests().back().header("Authorization"), "dev-token");
    try {
        ac::service_url("", "bad", "dev-token", client);
        FAIL();
    } catch (const ac::ComfyWorkflowError& e) {
        EXPECT_STREQ(e.what(), "AutoDL 实例查询失败：Fail");
    }
}

TEST(ZealmanMapping, DurationSlotsAndAspect) {
    // The keys join a node id and an input name, and the values are the names the panel expects in
    // a submission. The numbered ref_image names are what the image limit is read from.
    const Json u08 = {{"apiNames", {{"8:value", "value"}, {"3:aspect_ratio", "aspect_ratio"}, {"4:aspect_ratio", "aspect_ratio_2"},
                                    {"10:image", "ref_image_0"}, {"11:image", "ref_image_3"}, {"12:image", "ref_image_x"}}},
                      {"enabledParams", {{"8:value", true}, {"3:aspect_ratio", true}}},
                      {"customLabels", Json::object()}};
    const Json templ = {{"8", {{"class_type", "PrimitiveFloat"}, {"_meta", {{"title", "Duration (seconds)"}}}}}};
    // The name "value" says nothing about time; the template given along with it titles node 8 as
    // a duration.
    EXPECT_EQ(zm::_duration_key(u08, templ), "value");
    // The limit is the highest index plus one, not the number of names: ref_image_3 gives 4
    // although just two numbered slots are listed. The suffix x is no number and is passed over.
    EXPECT_EQ(zm::_max_images(u08, templ), 4);
    const Json u30 = {{"apiNames", {{"5:seconds", "seconds"}, {"6:aspect_ratio", "aspect_ratio"}}},
                      {"enabledParams", {{"5:seconds", true}}}};
    EXPECT_EQ(zm::_duration_key(u30, Json::object()), "seconds");
    EXPECT_EQ(zm::_duration_key({{"apiNames", {{"8:value", "duration"}}}, {"enabledParams", {{"8:value", 1}}}}), "seconds");
    // Here a custom label marks the duration. With no mapped name for 9:x, the part after the
    // colon becomes the key.
    EXPECT_EQ(zm::_duration_key({{"enabledParams", {{"9:x", true}}}, {"customLabels", {{"9:x", "时长"}}}}), "x");
    // Enabled parameters count as well as mapped names: ref_image_5 gives 5 + 1 = 6.
    EXPECT_EQ(zm::_max_images({{"apiNames", {{"1:a", "prompt"}}}, {"enabledParams", {{"7:ref_image_5", true}}}}), 6);
    // A configuration that says nothing about images is taken to have two slots.
    EXPECT_EQ(zm::_max_images(Json::object()), 2);

    struct Case {
        Json api;
        Json before;
        Json after;
    };
    const Json both = {{"apiNames", {{"3:a", "aspect_ratio"}, {"4:a", "aspect_ratio_2"}}}};
    const Json first = {{"apiNames", {{"3:a", "aspect_ratio"}}}};
    // In order: a missing ratio becomes portrait; it fills both names when the panel maps both; a
    // ratio given under one name is copied to the other; a second ratio the panel does not map is
    // dropped; and the same holds with no mapping at all.
    const std::vector<Case> cases = {
        {first, Json::object(), {{"aspect_ratio", "9:16 (Portrait Widescreen)"}}},
        {both, Json::object(), {{"aspect_ratio", "9:16 (Portrait Widescreen)"}, {"aspect_ratio_2", "9:16 (Portrait Widescreen)"}}},
        {both, {{"aspect_ratio_2", "1:1 (Square)"}}, {{"aspect_ratio_2", "1:1 (Square)"}, {"aspect_ratio", "1:1 (Square)"}}},
        {first, {{"aspect_ratio", "16:9 (Widescreen)"}, {"aspect_ratio_2", "16:9 (Widescreen)"}}, {{"aspect_ratio", "16:9 (Widescreen)"}}},
        {Json::object(), {{"aspect_ratio", "x"}, {"aspect_ratio_2", "y"}}, {{"aspect_ratio", "x"}}},
    };
    // Each case is copied because _normalize_aspect changes the values in place.
    for (auto c : cases) {
        zm::_normalize_aspect(c.before, c.api);
        // Comparing the dumped text also fixes the key order, so in the third case the added
        // aspect_ratio must come after the given aspect_ratio_2.
        EXPECT_EQ(app::json::dump_line(c.before), app::json::dump_line(c.after));
    }

    // Two slots take tail and r1, and r2 is dropped. The extra inputs win over the computed ones:
    // seconds turns from 12 into 9 without moving, and the new key mode goes to the end.
    const Json values = zm::build_input_values("p", 12, {"tail", "r1", "r2"}, {{"seconds", 9}, {"mode", "x"}},
                                               "seconds", 2);
    EXPECT_EQ(app::json::dump_line(values),
              R"({"prompt": "p", "seconds": 9, "ref_image_0": "tail", "ref_image_1": "r1", "mode": "x"})");

    app::models::VideoConfig cfg;
    // Blank extra input means none, while valid JSON that is not an object is an error.
    cfg.panel_extra = "  ";
    EXPECT_TRUE(zm::_extra_inputs(cfg).empty());
    cfg.panel_extra = "[1, 2]";
    EXPECT_THROW(zm::_extra_inputs(cfg), zm::ZealmanError);
}

TEST(ZealmanDiscovery, RunningInstancesWithAPanel) {
    FakeServer api;
    // Two entries should survive. The others are a stopped instance, one whose snapshot fails
    // below, and a bare number in place of an object.
    api.server().Post("/pro/list", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code": "Success", "data": {"list": [
            {"uuid": "a", "status": "running", "region_name": "北京", "cg_application_info": {"application_name": "H3"}},
            {"uuid": "b", "status": "shutdown"},
            {"uuid": "c", "status": "running", "region_sign": "sz"},
            {"uuid": "d", "status": "running"}, 7]}})",
                        "application/json");
    });
    // Instance d falls through to the 500. One failing snapshot must drop that instance alone and
    // not end the whole discovery.
    api.server().Get("/pro/snapshot", [](const httplib::Request& req, httplib::Response& res) {
        const auto id = req.get_param_value("instance_uuid");
        if (id == "a") res.set_content(R"({"code": "Success", "data": {"service_6008_domain": " a-6008.x.com/p ", "service_6006_domain": "a-6006.x.com"}})", "application/json");
        else if (id == "c") res.set_content(R"({"code": "Success", "data": {"service_6008_domain": "c-6008.x.com"}})", "application/json");
        else res.status = 500;
    });
    api.start();
    ac::set_autodl_api(api.base_url() + "/pro");
    const Json panels = zm::discover_panel(" tok ");
    ASSERT_EQ(panels.size(), 2u);
    // Unlike service_url, which keeps a path behind the domain, discovery cuts "/p" off and
    // returns the bare host.
    EXPECT_EQ(panels[0]["panel_url"], "https://a-6008.x.com");
    EXPECT_EQ(panels[0]["comfy_url"], "https://a-6006.x.com");
    EXPECT_EQ(panels[0]["application_name"], "H3");
    EXPECT_EQ(panels[0]["region"], "北京");
    // The missing ComfyUI domain becomes an empty string, so the key is present for both panels.
    EXPECT_EQ(panels[1]["comfy_url"], "");
    // With no region_name, the region falls back to region_sign.
    EXPECT_EQ(panels[1]["region"], "sz");
    for (const auto& r : api.requests()) EXPECT_NE(r.path.find("uuid=b"), 9u) << "a stopped instance is never asked";
    EXPECT_THROW(zm::discover_panel("  "), zm::ZealmanError);
}

namespace {

app::models::VideoConfig comfy_config(const stdfs::path& workflow, const std::string& base) {
    app::models::VideoConfig cfg;
    cfg.workflow_json = workflow.string();
    cfg.base_url = base;
    return cfg;
}

// A continuing shot: the previous clip, one reference and a workflow file
// binding the first frame and that reference.
void write_continuing_shot(const TempDir& d) {
    // The previous clip has to be real video because a frame is cut from it. The reference is
    // merely uploaded, so any bytes will do.
    make_workflow_clip(d / "prev.mp4");
    write_file(d / "ref.png", "png-bytes");
    // First frame and references are not discovered, so the file has to bind them. It offers
    // exactly one reference slot for the one image.
    write_file(d / "w.json", app::json::dump_line(Json{{"workflow", i2v_workflow()},
                                                       {"bindings", {{"first_frame", "20.image"}, {"reference_images", {"21.image"}}}}}));
}

}  // namespace

TEST(ComfyClipRun, SubmitsOnceAndResumesTheStoredTask) {
    // Shrinks the client's waits to a thousandth, so polling takes no noticeable time.
    app::media::set_pause_scale(0.001);
    TempDir d;
    FakeComfy comfy;
    write_continuing_shot(d);
    const auto cfg = comfy_config(d / "w.json", comfy.server.base_url());
    // The clips folder does not exist yet; the run has to create it for the task file and the cut
    // frame.
    const stdfs::path target = d / "clips" / "E01_C02.mp4";

    // A stop while the task runs keeps the task file; the next call polls it.
    EXPECT_THROW(ac::generate(cfg, "p", 5, target, {(d / "ref.png").string()}, d / "prev.mp4",
                              [&] { return comfy.submits > 0; }),
                 ac::ComfyWorkflowCancelled);
    // The stop check turned true once the fake had counted the submission, so uploads and submit
    // went through and the stop fell after the task was created.
    EXPECT_TRUE(stdfs::exists(d / "clips" / "E01_C02.comfy_task.json"));
    EXPECT_TRUE(stdfs::exists(d / "clips" / "E01_C02.last_frame.png"));
    EXPECT_EQ(comfy.submits, 1);
    // Before the call, the task it takes up is known, for these inputs only.
    EXPECT_EQ(ac::created_task(cfg, "p", 5, target, {(d / "ref.png").string()}, d / "prev.mp4"), "p-1");
    // A different prompt, or the same prompt without the previous clip, makes other inputs. An
    // empty string means there is no task to take up.
    EXPECT_EQ(ac::created_task(cfg, "p2", 5, target, {(d / "ref.png").string()}, d / "prev.mp4"), "");
    EXPECT_EQ(ac::created_task(cfg, "p", 5, target, {(d / "ref.png").string()}), "");
    const Json result = ac::generate(cfg, "p", 5, target, {(d / "ref.png").string()}, d / "prev.mp4");
    EXPECT_EQ(comfy.submits, 1) << "resumed, not submitted again";
    EXPECT_EQ(result["task_id"], "p-1");
    EXPECT_EQ(read_file(target), comfy.video);
    // The task file stays, marked downloaded, until the video stage saved the clip's record.
    EXPECT_EQ(app::json::parse(read_file(d / "clips" / "E01_C02.comfy_task.json"))["downloaded_size"], comfy.video.size());
    // The transfer's temporary name must be gone once the clip is in place.
    EXPECT_FALSE(stdfs::exists(d / "clips" / "E01_C02.mp4.download"));
    std::size_t uploads = 0;
    // Each comparison adds 0 or 1. The requests of both calls are counted, so a resumed call that
    // uploaded its images again would show here.
    for (const auto& r : comfy.server.requests()) uploads += r.path == "/upload/image";
    EXPECT_EQ(uploads, 2u) << "tail frame and one reference, once";
}

TEST(ComfyClipRun, FailuresAndTheTooSmallVideo) {
    app::media::set_pause_scale(0.001);
    TempDir d;
    FakeComfy comfy;
    // One byte short of 1 KiB, which the client refuses as too small for a video.
    comfy.video = std::string(1023, 'v');
    write_file(d / "w.json", app::json::dump_line(i2v_workflow()));
    const auto cfg = comfy_config(d / "w.json", comfy.server.base_url());
    // An earlier clip under the target name. It must survive, so the download has to be checked
    // before it replaces anything.
    write_file(d / "E01_C01.mp4", "old");
    try {
        ac::generate(cfg, "p", 5, d / "E01_C01.mp4", {}, std::nullopt);
        FAIL();
    } catch (const ac::ComfyWorkflowError& e) {
        EXPECT_STREQ(e.what(), "ComfyUI 返回的视频文件过小或为空");
    }
    EXPECT_EQ(read_file(d / "E01_C01.mp4"), "old");
    // The task was created and its record stays, although the video it returned was refused.
    EXPECT_TRUE(stdfs::exists(d / "E01_C01.comfy_task.json"));

    ac::GenerateOptions one_poll;
    // The fake will report the task as running far longer than one poll, so the run uses up its
    // polls. That is an error which keeps the task for later, not a failure of the task.
    one_poll.max_polls = 1;
    comfy.pending = 1000;
    // Removes the record of the first prompt, so the call with another prompt starts with no
    // stored task.
    stdfs::remove(d / "E01_C01.comfy_task.json");
    try {
        ac::generate(cfg, "other", 5, d / "E01_C01.mp4", {}, std::nullopt, {}, one_poll);
        FAIL();
    } catch (const ac::ComfyWorkflowError& e) {
        EXPECT_STREQ(e.what(), "ComfyUI 视频任务仍在运行；任务编号已保存，下次可继续查询");
    }
    // A reference that is not on disk ends as the client's own error type, which callers catch,
    // and not as a file system exception.
    EXPECT_THROW(ac::generate(cfg, "p", 5, d / "E2.mp4", {(d / "missing.png").string()}, std::nullopt),
                 ac::ComfyWorkflowError);
}

TEST(ComfyClipRun, FollowsTheInstanceRedirects) {
    app::media::set_pause_scale(0.001);
    TempDir d;
    FakeComfy comfy;
    // A front that sends every request on to the instance, method and body kept.
    test_support::FakeServer front;
    const std::string instance = comfy.server.base_url();
    // The address is captured by value because the server keeps copies of this handler.
    auto forward = [instance](const httplib::Request& req, httplib::Response& res) {
        std::string query;
        // The path comes without its query, so the query is rebuilt with encoded values: a=1 and
        // b=2 become "?a=1&b=2".
        for (const auto& [key, value] : req.params)
            query += (query.empty() ? "?" : "&") + key + "=" + httplib::detail::encode_query_param(value);
        // 307 obliges the client to repeat the same method and body. After a 302 many clients turn
        // a POST into a GET, and the submission would be lost.
        res.status = 307;
        res.set_header("Location", instance + req.path + query);
    };
    front.server().Get(".*", forward);
    front.server().Post(".*", forward);
    front.start();
    write_file(d / "w.json", app::json::dump_line(i2v_workflow()));
    const auto cfg = comfy_config(d / "w.json", front.base_url());
    const Json result = ac::generate(cfg, "p", 5, d / "E01_C01.mp4", {}, std::nullopt);
    // The redirected submission reached the instance once, so following it does not count as a
    // second attempt.
    EXPECT_EQ(comfy.submits, 1);
    EXPECT_EQ(result["task_id"], "p-1");
    EXPECT_EQ(read_file(d / "E01_C01.mp4"), comfy.video);
}

TEST(ComfyClipRun, ALostSubmitAnswerIsNeverSentAgain) {
    TempDir d;
    test_support::DropServer drop;
    write_file(d / "w.json", app::json::dump_line(i2v_workflow()));
    // Both calls share the folder and the target, so what the first one leaves on disk is what the
    // second one finds.
    const auto cfg = comfy_config(d / "w.json", drop.base_url());
    for (int call = 0; call < 2; ++call)
        EXPECT_THROW(ac::generate(cfg, "p", 5, d / "E01_C01.mp4", {}, std::nullopt),
                     app::media::MediaSubmissionUnconfirmed);
    // Without references or a previous clip there is nothing to upload, so the submission is the
    // only request. The second call refuses before it sends anything.
    EXPECT_EQ(drop.requests().size(), 1u);
}

TEST(ZealmanClipRun, TailFrameFirstAnchorAndResume) {
    app::media::set_pause_scale(0.001);
    TempDir d;
    FakePanel panel;
    make_workflow_clip(d / "prev.mp4");
    write_file(d / "r1.png", "1");
    write_file(d / "r2.png", "2");
    app::models::VideoConfig cfg;
    // The trailing slash here and the spaces around the workflow id below must be cleaned away
    // before requests are built.
    cfg.base_url = panel.server.base_url() + "/";
    cfg.workflow_id = " API-U08 ";
    const stdfs::path target = d / "E01_C03.mp4";
    EXPECT_THROW(zm::generate(cfg, "clip prompt", 12, target, {(d / "r1.png").string(), "", (d / "r2.png").string()},
                              d / "prev.mp4", [&] { return panel.submits > 0; }),
                 zm::ZealmanCancelled);
    // Asserted, since the checks below read the last submission.
    ASSERT_EQ(panel.submits, 1);
    const Json values = panel.last_submit()["input_values"];
    // The tail frame takes the first slot and pushes the references one place back.
    EXPECT_EQ(values["ref_image_0"], "up-E01_C03.last_frame.png");
    EXPECT_EQ(values["ref_image_1"], "up-r1.png");
    EXPECT_FALSE(values.contains("ref_image_2")) << "two slots: the last reference is dropped";
    EXPECT_EQ(values["value"], 12);
    EXPECT_EQ(values["aspect_ratio"], "9:16 (Portrait Widescreen)");
    // The prompt is led by a sentence that ties the first picture to the start of the video, as
    // the tail frame fills ref_image_0. The caller's own prompt is not at the front.
    EXPECT_EQ(values["prompt"].get<std::string>().rfind("For the target video, at 0.00 seconds, <Picture 1>", 0), 0u);
    EXPECT_EQ(panel.last_submit()["client_id"].get<std::string>().size(), 32u);

    // The configuration read failing must not turn into a new paid task.
    panel.config_fails = true;
    EXPECT_THROW(zm::generate(cfg, "clip prompt", 12, target, {(d / "r1.png").string(), (d / "r2.png").string()},
                              d / "prev.mp4"),
                 zm::ZealmanError);
    panel.config_fails = false;
    // The first call also passed a blank reference, and this one leaves it out. The stored task is
    // still taken up, so a blank entry does not make the inputs differ.
    const Json result =
        zm::generate(cfg, "clip prompt", 12, target, {(d / "r1.png").string(), (d / "r2.png").string()}, d / "prev.mp4");
    EXPECT_EQ(panel.submits, 1);
    EXPECT_EQ(result["provider"], "zealman");
    EXPECT_EQ(read_file(target), std::string(4096, 'z'));
    EXPECT_EQ(app::json::parse(read_file(d / "E01_C03.zealman_task.json"))["downloaded_size"], 4096);
    EXPECT_TRUE(stdfs::exists(d / "E01_C03.last_frame.png"));

    // A previous clip ffmpeg cannot cut fails as this client's own error, before any submit.
    write_file(d / "broken.mp4", "not a video");
    try {
        // A new target and prompt have no stored task, so this call would go on to submit if the
        // cut did not fail first.
        zm::generate(cfg, "next prompt", 12, d / "E01_C04.mp4", {}, d / "broken.mp4");
        FAIL();
    } catch (const zm::ZealmanError& e) {
        // Only part of the message is checked, as more text may surround it.
        EXPECT_NE(std::string(e.what()).find("无法提取上一片段的结尾帧"), std::string::npos) << e.what();
    }
    EXPECT_EQ(panel.submits, 1);
}

namespace {

// One clip run of either client against its fake: the fake's counters, what
// the run leaves on disk, and the run itself (stop check, poll interval).
struct ClipRunCase {
    std::string client;
    // These refer to the fake's own counters, so the fakes must outlive the cases. They are atomic
    // because the fakes' servers count while the test reads.
    std::atomic<int>& submits;
    std::atomic<int>& polls;
    std::atomic<int>& pending;
    std::atomic<int>& uploads;
    std::atomic<int>& downloads;
    test_support::SlowAnswers& slow;
    // The bytes the finished clip must hold.
    std::string video;
    // The marker is the file that stands for a submission without a known outcome; the task file
    // records a task that exists.
    stdfs::path target, task_file, marker;
    std::function<void(const std::function<bool()>&, double)> run;
};

// Both clients with a previous clip and one reference, as a continuing shot.
std::vector<ClipRunCase> clip_run_cases(const TempDir& d, FakeComfy& comfy, FakePanel& panel) {
    write_continuing_shot(d);
    const auto comfy_cfg = comfy_config(d / "w.json", comfy.server.base_url());
    app::models::VideoConfig panel_cfg;
    panel_cfg.base_url = panel.server.base_url();
    panel_cfg.workflow_id = "API-U08";
    const std::vector<std::string> refs = {(d / "ref.png").string()};
    const stdfs::path prev = d / "prev.mp4", comfy_target = d / "comfy" / "E01_C02.mp4",
                      panel_target = d / "panel" / "E01_C02.mp4";
    // The run functions capture by copy, since the configurations, paths and reference list are
    // locals that end with this function. The counters are bound by reference, so a case sees the
    // fake's live state.
    return {
        {"autodl_comfyui", comfy.submits, comfy.polls, comfy.pending, comfy.uploads, comfy.downloads, comfy.slow, comfy.video, comfy_target,
         d / "comfy" / "E01_C02.comfy_task.json", d / "comfy" / "E01_C02.comfy_submit_pending.json",
         [=](const std::function<bool()>& cancelled, double interval) {
             ac::GenerateOptions options;
             options.poll_interval = interval;
             ac::generate(comfy_cfg, "p", 5, comfy_target, refs, prev, cancelled, options);
         }},
        {"zealman", panel.submits, panel.polls, panel.pending, panel.uploads, panel.downloads, panel.slow, panel.video, panel_target,
         d / "panel" / "E01_C02.zealman_task.json", d / "panel" / "E01_C02.zealman_submit_pending.json",
         [=](const std::function<bool()>& cancelled, double interval) {
             zm::GenerateOptions options;
             options.poll_interval = interval;
             zm::generate(panel_cfg, "p", 5, panel_target, refs, prev, cancelled, options);
         }},
    };
}

// Polls the condition for up to `seconds`; false when it never held.
bool eventually(const std::function<bool()>& condition, double seconds = 30) {
    // A steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so it is evaluated at least once even with a
    // limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Both clients' fakes and runs; the pause scale a test sets ends with it.
class WorkflowClipRun : public ::testing::Test {
protected:
    ~WorkflowClipRun() override { app::media::set_pause_scale(scale_); }
    // Read while the fixture is built, before the test body sets its own scale.
    const double scale_ = app::media::pause_scale();
    TempDir d;
    FakeComfy comfy;
    FakePanel panel;
    // Declared last because it is built from the folder and both fakes, and members are
    // initialised in the order of declaration.
    std::vector<ClipRunCase> cases = clip_run_cases(d, comfy, panel);
};

TEST_F(WorkflowClipRun, AKilledRunIsResumedWithoutASecondSubmit) {
    app::media::set_pause_scale(0.001);
    for (auto& c : cases) {
        SCOPED_TRACE(c.client);
        // So many pending answers that the task cannot finish while the child runs.
        c.pending = 1 << 30;
        // A separate process, so it can be killed outright with no cleanup. Its memory is not the
        // parent's; the counters move because the child talks to the parent's fakes over loopback.
        const pid_t child = test_support::start_child([&] {
            c.run({}, 1);
            return 0;
        });
        // Polls begin once the task is known, so a second poll shows that the kill lands in the
        // polling phase.
        const bool polling = eventually([&] { return c.polls >= 2; });
        ::kill(child, SIGKILL);
        // wait_child reports death by a signal as 128 plus its number, here 128 + 9 = 137. The
        // child is reaped before the ASSERT, so a failure does not leave it running.
        EXPECT_EQ(test_support::wait_child(child), 128 + SIGKILL);
        ASSERT_TRUE(polling) << "the child never polled its task";
        EXPECT_EQ(c.submits, 1);
        EXPECT_TRUE(stdfs::exists(c.task_file));
        // Struck just after the task was stored, the kill also leaves the submit marker.
        const Json stored = app::json::parse(read_file(c.task_file));
        // The marker carries the same fingerprint as the stored task. Taken alone it would mean an
        // unconfirmed submission; beside the task it must not block the resume.
        write_file(c.marker, Json{{"fingerprint", stored["fingerprint"]}}.dump());

        // The next status read finds the task finished, so the second run goes straight to the
        // download.
        c.pending = 0;
        c.run({}, 1);
        EXPECT_EQ(c.submits, 1) << "the stored task is polled, not submitted again";
        EXPECT_EQ(read_file(c.target), c.video);
        EXPECT_EQ(app::json::parse(read_file(c.task_file))["downloaded_size"], c.video.size());
        EXPECT_FALSE(stdfs::exists(c.marker)) << "the stored task settled the marker";
    }
}

TEST_F(WorkflowClipRun, AStopEndsThePollWait) {
    // Full scale, or the hour between polls would shrink and the run could end its wait by itself.
    app::media::set_pause_scale(1);
    for (auto& c : cases) {
        SCOPED_TRACE(c.client);
        c.pending = 1 << 30;
        // The child cannot see the parent's variables, so the stop is passed as a file both can
        // reach.
        const stdfs::path stop = d / (c.client + ".stop");
        // An hour between polls: only a stop honoured inside the wait ends it.
        const pid_t child = test_support::start_child([&] {
            // The exit code tells the outcomes apart: 0 for the expected stop message, 2 for
            // another error, 1 for a run that returned normally.
            try {
                c.run([&] { return stdfs::exists(stop); }, 3600);
            } catch (const std::exception& e) {
                return std::string(e.what()).find("视频任务已停止") == 0 ? 0 : 2;
            }
            return 1;
        });
        const bool polled = eventually([&] { return c.polls >= 1; });
        if (polled) write_file(stop, "");
        int status = 0;
        // WNOHANG makes waitpid return at once while the child runs, so the parent can give up
        // after the time limit. Without a poll this is skipped and the child counts as not ended.
        const bool ended = polled && eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
        // The child is killed and reaped before the assertions, which may leave the test.
        if (!ended) {
            ::kill(child, SIGKILL);
            test_support::wait_child(child);
        }
        ASSERT_TRUE(polled) << "the child never polled its task";
        ASSERT_TRUE(ended) << "the stop was not honoured while waiting to poll";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Still the one poll: the stop ended the wait without another status read.
        EXPECT_EQ(c.polls, 1);
    }
}

TEST_F(WorkflowClipRun, AStopDuringASlowAnswerEndsItPaysNothingMoreAndTheNextCallDownloadsWithoutSubmitting) {
    app::media::set_pause_scale(0.001);
    using Slow = test_support::SlowAnswers;
    struct Moment {
        std::string name;
        // A pointer to member picks which kind of answer the fake holds back; the number stored
        // there says which answer in the count it is.
        std::atomic<int> Slow::*answer;
        int pending;  // status reads that find the task still running
        int paid;     // submissions the stopped call made
    };
    // Before the task exists a stop pays for nothing; once it exists (or has
    // finished) the stop keeps its record, so the next call fetches its video.
    const std::vector<Moment> moments = {
        {"upload", &Slow::upload, 0, 0}, {"poll", &Slow::poll, 1, 1}, {"download", &Slow::download, 0, 1}};
    for (auto& c : cases) {
        for (const auto& m : moments) {
            SCOPED_TRACE(c.client + " " + m.name);
            // The error code overload keeps a failed removal from throwing. With the record gone,
            // each moment starts a new task.
            std::error_code ec;
            stdfs::remove(c.target, ec);
            stdfs::remove(c.task_file, ec);
            // These counters run on through the moments, so later checks compare against the
            // values taken here.
            const int submits = c.submits, downloads = c.downloads;
            // The poll moment holds status read number 2, so this count starts at zero: with one
            // pending answer, read 1 finds the task running and read 2 finds it finished.
            c.polls = 0;
            c.pending = m.pending;
            c.slow.release = false;
            c.slow.held = 0;
            // The tail frame's upload, the status read that finds the task finished, the first transfer.
            (c.slow.*m.answer) = m.name == "upload" ? c.uploads + 1 : m.name == "poll" ? 2 : downloads + 1;
            std::atomic<bool> stop{false};
            // Sets the stop once an answer is being held, so it falls in the middle of a request.
            // If none is held within the time limit, the stop is set all the same and the run can
            // still end.
            std::thread stopper([&] {
                eventually([&] { return c.slow.held > 0; });
                stop = true;
            });
            std::string stopped;
            try {
                c.run([&] { return stop.load(); }, 1);
            } catch (const std::exception& e) {
                stopped = e.what();
            }
            // The held answer is released only after the run has returned, so the answer cannot be
            // what ended it.
            stopper.join();
            c.slow.release = true;
            (c.slow.*m.answer) = 0;
            // Without the abort the held answer comes after its wait and the call goes on to pay or finish.
            EXPECT_EQ(stopped.rfind("视频任务已停止", 0), 0u) << stopped;
            EXPECT_EQ(c.submits, submits + m.paid);
            EXPECT_FALSE(stdfs::exists(c.target));
            EXPECT_FALSE(stdfs::exists(c.target.string() + ".download"));
            // The record must exist exactly when the stopped call paid for a task.
            EXPECT_EQ(stdfs::exists(c.task_file), m.paid == 1);

            c.run({}, 1);
            // One submission in each case: after the upload stop the second call makes it, and
            // after the poll or download stop the first call already had.
            EXPECT_EQ(c.submits, submits + 1) << "the stored task is fetched, not submitted again";
            EXPECT_EQ(read_file(c.target), c.video);
            // The cut-off transfer was counted too, so the download moment ends with two and the
            // others with one.
            EXPECT_EQ(c.downloads, downloads + (m.name == "download" ? 2 : 1));
        }
    }
}

TEST(ZealmanPanel, ListAndAddresses) {
    FakeServer panel;
    // Captured by reference, so one route serves each case's body in turn.
    std::string answer;
    panel.server().Get("/api/workflow/list", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    });
    panel.start();
    struct Case {
        std::string body;
        // Either the number of workflows or the error text. A call that succeeds where an error is
        // due yields a number and fails the comparison.
        std::string outcome;
    };
    // The bare number in the first list is skipped, so two workflows remain. A list wrapped in an
    // object is accepted too, and an empty one is no error.
    for (const Case& c : std::vector<Case>{{R"([{"id": "A"}, 3, {"id": "B"}])", "2"},
                                           {R"({"workflows": []})", "0"},
                                           {R"({"error": "boom"})", "面板未返回工作流列表：boom"},
                                           {"<html>", "面板未返回 JSON，请确认 Zealman 面板已启动且地址正确"}}) {
        answer = c.body;
        try {
            EXPECT_EQ(std::to_string(zm::list_workflows(panel.base_url()).size()), c.outcome);
        } catch (const zm::ZealmanError& e) {
            EXPECT_EQ(e.what(), c.outcome);
        }
    }
    // The port survives the trimming of spaces and the trailing slash.
    EXPECT_EQ(zm::service_url(" https://p.example.com:8443/ "), "https://p.example.com:8443");
    EXPECT_THROW(zm::service_url(""), zm::ZealmanError);
    // A panel that cannot be reached gives an empty configuration here, without an exception. It
    // is the clip run that turns a failed configuration read into an error.
    EXPECT_TRUE(zm::workflow_config("http://127.0.0.1:1", "A").empty());
}
