/*
 * Renders one clip on a ComfyUI server and avoids paying twice for the same inputs. generate
 * hashes the workflow, bindings, prompt and input files into a fingerprint and looks for a
 * matching task file beside the clip. With a match it goes straight to polling the known task;
 * without one it uploads the images, binds the values into a copy of the workflow, submits it and
 * saves the returned id before the first poll. What one run leaves for the next is on disk: the
 * task file, the submit marker and the finished clip. In memory the runs share just the developer
 * API base, which is guarded by a mutex.
 */
#include "app/media/autodl_comfyui.h"

#include <cmath>
#include <mutex>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/process.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/comfy_server.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/file_hash.h"
#include "app/media/media_core.h"
#include "app/media/workflow_common.h"
#include "app/media/paid_submission.h"
#include "app/project/storage.h"

namespace app::autodl_comfyui {

namespace {

using media::workflow::absolute_web;
using media::workflow::as_text;
using media::workflow::empty;
using media::workflow::member;
using media::workflow::require_2xx;

// The binding value of a key, or nothing when it counts as absent.
std::optional<std::string> binding_of(const Json& bindings, const char* key) {
    // An empty value in the bindings is treated like a missing key, so callers go on to automatic
    // detection or to the next binding.
    const Json* v = member(bindings, key);
    if (empty(v)) return std::nullopt;
    return as_text(*v);
}

// A text in the quoted literal form the messages show.
std::string quoted(const std::string& s) { return value::repr(Json(s)); }

// The contains tests come first, so neither lookup is made with a missing key. The check covers
// the shape alone; unknown node classes pass.
bool is_api_node(const Json& node) {
    return node.is_object() && node.contains("class_type") && node["class_type"].is_string() &&
           node.contains("inputs") && node["inputs"].is_object();
}

// A strict integer (not a real, not true/false).
bool is_int(const Json& v) { return v.is_number_integer(); }

// Secrets go before the cut: a key cut in two is no longer recognised.
std::string cut(const std::string& s, std::size_t n) { return text::left(media::redact(s), n); }

std::string http_root(const std::string& base) {
    std::string root = text::strip(base);
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// An absolute http or https address with a host.

std::mutex& api_lock() {
    // A function-local static is built on first use and thread-safely, so a call during the
    // start-up of another translation unit still finds a working mutex.
    static std::mutex m;
    return m;
}
// Hands out a reference to the shared string, so the caller must hold api_lock for as long as it
// reads or writes through it.
std::string& api_base() {
    static std::string base = "https://api.autodl.com/api/v1/adl_dev/dev/instance/pro";
    return base;
}

Json json_of(const http::Response& r) { return r.json(); }

// The stop messages depend on the phase. Before the submit no task exists; in the two later phases
// the task id is already saved, and the next run with the same inputs picks it up.
constexpr const char* STOPPED_BEFORE_SUBMIT = "视频任务已停止";
constexpr const char* STOPPED_WHILE_RUNNING = "视频任务已停止；ComfyUI 任务仍在运行，下次继续查询";
constexpr const char* STOPPED_WHILE_DOWNLOADING = "视频任务已停止；ComfyUI 任务已完成，下次继续下载";

// A request that a stop ends at once, reported as `stopped`.
template <class Send>
http::Response stoppable(const Cancelled& cancelled, const char* stopped, Send&& send) {
    try {
        return send();
    } catch (const http::AbortedError&) {
        // An abort counts as a stop only if the callback confirms it; an abort with another cause
        // goes on unchanged, so it is not reported as the user's choice.
        if (cancelled && cancelled()) throw ComfyWorkflowCancelled(stopped);
        throw;
    }
}

}  // namespace

// ---- workflow file --------------------------------------------------------

std::pair<Json, Json> load_workflow(const std::string& path) {
    if (path.empty()) throw ComfyWorkflowError("选择 ComfyUI 导出的 API 工作流 JSON");
    Json data;
    try {
        data = json::parse(fs::read_utf8(path));
    } catch (const std::exception& e) {
        // The read or parse error stays nested inside the new one, so a handler can still reach
        // the original cause.
        std::throw_with_nested(ComfyWorkflowError(std::string("无法读取工作流 JSON：") + e.what()));
    }
    if (!data.is_object()) throw ComfyWorkflowError("工作流 JSON 顶层须为对象");
    Json workflow, bindings = Json::object();
    // Two layouts are accepted: a wrapper with "workflow" and optional "bindings", or the bare
    // export. A bare export leaves the bindings empty, so bind_workflow depends on its automatic
    // detection.
    if (data.contains("workflow")) {
        workflow = data["workflow"];
        if (data.contains("bindings")) bindings = data["bindings"];
    } else {
        workflow = data;
    }
    // An empty object is refused here, and one entry that is not an API node refuses the whole
    // file. The ordinary canvas JSON fails this test because its top-level entries are not such
    // nodes.
    bool api_form = workflow.is_object() && !workflow.empty();
    if (api_form)
        for (const auto& [id, node] : workflow.items())
            if (!is_api_node(node)) api_form = false;
    if (!api_form) throw ComfyWorkflowError("请选择 ComfyUI“导出(API)”的工作流 JSON；普通画布 JSON 不能提交");
    if (!bindings.is_object()) throw ComfyWorkflowError("工作流 bindings 须为对象");
    return {workflow, bindings};
}

// Resolves "node.input" to the node's inputs object and the input name. The pointer leads into the
// given workflow, so it holds only while that object lives and the node stays in place.
std::pair<Json*, std::string> _field(Json& workflow, const std::string& binding) {
    const std::size_t dot = binding.find('.');
    auto fail = [&]() -> ComfyWorkflowError {
        return ComfyWorkflowError("工作流绑定 " + quoted(binding) + " 不存在；应为 节点ID.输入名");
    };
    // The first dot separates the parts: "12.text" gives node "12" and input "text". An input name
    // may therefore contain further dots, a node id may not.
    if (dot == std::string::npos) throw fail();
    const std::string node_id = binding.substr(0, dot), input = binding.substr(dot + 1);
    auto node = workflow.find(node_id);
    if (node == workflow.end() || !node->is_object()) throw fail();
    auto inputs = node->find("inputs");
    // The input must already exist. Otherwise a mistyped binding would quietly add a new input and
    // leave the intended one at its exported value.
    if (inputs == node->end() || !inputs->is_object() || !inputs->contains(input)) throw fail();
    return {&*inputs, input};
}

// Looks through the nodes for one input that fits by name and value type. A string input "text" on
// node "6" gives "6.text"; no hit gives nothing, and several hits are an error, since picking one
// could write to the wrong node.
std::optional<std::string> _find_binding(const Json& workflow, const std::string& kind) {
    std::vector<std::string> candidates;
    for (const auto& [id, node] : workflow.items()) {
        if (!node.is_object()) continue;
        std::string title;
        if (const Json* meta = member(node, "_meta"); !empty(meta))
            if (const Json* t = member(*meta, "title"); !empty(t)) title = text::lower(as_text(*t));
        const Json* inputs = member(node, "inputs");
        if (inputs == nullptr || !inputs->is_object()) continue;
        // Workflows commonly hold a positive and a negative text node with the same input name.
        // Skipping the titles that mark the negative one keeps such a pair from being ambiguous.
        if (kind == "prompt" && (text::contains(title, "负面") || text::contains(title, "negative") ||
                                 text::contains(title, "反向")))
            continue;
        for (const auto& [name, value] : inputs->items()) {
            const std::string lname = text::lower(name);
            bool hit = false;
            // The type test leaves out linked inputs, which ComfyUI exports as an array of node id
            // and output index. Overwriting one would cut the link between the two nodes.
            if (kind == "prompt") hit = (lname == "prompt" || lname == "text" || lname == "positive") && value.is_string();
            else hit = (lname == "duration" || lname == "duration_seconds" || lname == "seconds") &&
                       (value.is_number() || value.is_boolean());
            if (hit) candidates.push_back(id + "." + name);
        }
    }
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() > 1)
        throw ComfyWorkflowError("工作流有多个" + kind + "输入：" + text::join(candidates, ", ") +
                                 "；请在适配 JSON 的 bindings 中明确指定");
    return candidates.front();
}

// Returns a filled copy and throws when a needed input cannot be found. It makes no request and
// touches no file, so generate can also run it as a rehearsal with placeholder names.
Json bind_workflow(const Json& workflow, const Json& bindings, const std::string& prompt, std::int64_t duration,
                   const std::optional<std::string>& first_frame, const std::vector<std::string>& reference_images,
                   const std::string& aspect_ratio) {
    Json copy = workflow;
    auto write = [&](const std::string& binding, Json v) {
        auto [inputs, name] = _field(copy, binding);
        (*inputs)[name] = std::move(v);
    };

    // An explicit binding wins over detection, which is the way out for a workflow in which
    // _find_binding reports several candidates.
    auto prompt_binding = binding_of(bindings, "prompt");
    if (!prompt_binding) prompt_binding = _find_binding(copy, "prompt");
    if (!prompt_binding) throw ComfyWorkflowError("工作流没有可识别的提示词输入；请设置 bindings.prompt");
    write(*prompt_binding, prompt);

    // Seconds come first, bound or detected; duration_frames is consulted only when neither
    // exists. A workflow with a detectable seconds input therefore ignores its frame binding.
    auto seconds = binding_of(bindings, "duration");
    if (!seconds) seconds = _find_binding(copy, "duration");
    if (seconds) {
        write(*seconds, duration);
    } else if (auto frames = binding_of(bindings, "duration_frames")) {
        double fps = 24;
        if (const Json* f = member(bindings, "fps"); !empty(f)) {
            const auto v = value::to_float(*f);
            // NaN and infinity are refused because converting them to an integer below would be
            // undefined behaviour.
            if (!v || !std::isfinite(*v)) throw ComfyWorkflowError("工作流 bindings.fps 须为数字");
            fps = *v;
        }
        // Frames are seconds times fps, rounded to a whole number: 5 seconds at the default 24
        // give 120. In the default rounding mode a half goes to the even neighbour, so 5 seconds
        // at 24.5 give 122.
        write(*frames, static_cast<std::int64_t>(std::nearbyint(static_cast<double>(duration) * fps)));
    } else {
        throw ComfyWorkflowError("工作流没有可识别的秒数输入；请设置 bindings.duration");
    }

    auto aspect = binding_of(bindings, "aspect_ratio");
    auto width = binding_of(bindings, "width");
    auto height = binding_of(bindings, "height");
    // The preset node is searched for only if none of the three size bindings is set; a lone width
    // or height already turns this detection off.
    if (!aspect && !width && !height) {
        std::vector<std::string> presets;
        for (const auto& [id, node] : copy.items()) {
            if (!node.is_object() || node.value("class_type", Json()) != "WJILatentPreset") continue;
            const Json* inputs = member(node, "inputs");
            if (!inputs) continue;
            const Json* preset = member(*inputs, "预设分辨率");
            const Json* w = member(*inputs, "自定义宽");
            const Json* h = member(*inputs, "自定义高");
            // The node must be set to its custom preset, and both sizes must be literal integers.
            // A size fed by a link is an array and does not qualify.
            if (preset && *preset == "自定义" && w && h && is_int(*w) && is_int(*h)) presets.push_back(id);
        }
        // With two or more matching nodes none is chosen. Portrait then keeps the workflow's own
        // size, while landscape ends in the error further down.
        if (presets.size() == 1) {
            width = presets[0] + ".自定义宽";
            height = presets[0] + ".自定义高";
        }
    }
    const bool landscape = aspect_ratio == "16:9";
    if (aspect) {
        auto [inputs, name] = _field(copy, *aspect);
        // The present value shows which spelling the node uses. A node holding one of the long
        // labels receives a long label, other nodes receive the plain ratio such as "16:9". The
        // reference points at the value being replaced, so it must be compared before the
        // assignment.
        const Json& present = (*inputs)[name];
        if (present == "9:16 (Portrait Widescreen)" || present == "16:9 (Widescreen)")
            (*inputs)[name] = landscape ? "16:9 (Widescreen)" : "9:16 (Portrait Widescreen)";
        else
            (*inputs)[name] = aspect_ratio;
    } else if (width && height) {
        // Both sides are needed here, and they swap with the orientation: landscape is 1024 by
        // 576, otherwise 576 by 1024.
        auto [winputs, wname] = _field(copy, *width);
        auto [hinputs, hname] = _field(copy, *height);
        (*winputs)[wname] = landscape ? 1024 : 576;
        (*hinputs)[hname] = landscape ? 576 : 1024;
    } else if (landscape) {
        // Without a size input a landscape request would come out in whatever shape the workflow
        // was exported with, so it fails before anything is submitted. Other ratios pass and keep
        // the exported size.
        throw ComfyWorkflowError("此 ComfyUI 工作流未配置横屏输入，请设置 bindings.aspect_ratio 或绑定宽高");
    }

    if (first_frame) {
        auto binding = binding_of(bindings, "first_frame");
        // First-frame inputs are not detected automatically, so a continued clip needs the
        // explicit binding.
        if (!binding) throw ComfyWorkflowError("连续片段需要首帧输入；请设置 bindings.first_frame");
        write(*binding, *first_frame);
    }

    if (!reference_images.empty()) {
        const Json* slots = member(bindings, "reference_images");
        // Spare slots are allowed: with three slots and two images the third keeps its exported
        // value. Too few slots are an error, as an image would otherwise be dropped.
        const bool usable = slots && slots->is_array() && slots->size() >= reference_images.size();
        if (!usable)
            throw ComfyWorkflowError("工作流须提供 " + std::to_string(reference_images.size()) +
                                     " 个角色/场景参考图输入；请设置 bindings.reference_images");
        for (std::size_t i = 0; i < reference_images.size(); ++i) write(as_text((*slots)[i]), reference_images[i]);
    }
    return copy;
}

// ---- service address ------------------------------------------------------

std::string AUTODL_API() {
    // Returns a copy made under the lock, so a later set_autodl_api cannot change the string while
    // a caller is using it.
    std::lock_guard guard(api_lock());
    return api_base();
}

void set_autodl_api(const std::string& base) {
    std::lock_guard guard(api_lock());
    api_base() = base;
}

// A typed address wins and costs no request. Without one, both the instance id and the token are
// needed to ask the developer API for the address of port 6006.
std::string service_url(const std::string& base_url, const std::string& instance_id,
                        const std::string& developer_token, http::Session& client) {
    if (!text::strip(base_url).empty()) {
        const std::string root = http_root(base_url);
        if (!absolute_web(root)) throw ComfyWorkflowError("ComfyUI 服务地址须为完整的 http(s) URL");
        return root;
    }
    if (instance_id.empty() || developer_token.empty())
        throw ComfyWorkflowError("填写 WebUI-6006 地址，或同时填写 AutoDL 实例 ID 和开发者 Token");
    const std::string url = AUTODL_API() + "/snapshot?instance_uuid=" + media::_quote(instance_id);
    // The token goes to the developer API only (no redirects, so never to another host).
    http::Request request = http::get(url, {{"Authorization", developer_token}});
    // Done before the send, so the token is already registered when a failure detail goes through
    // redact below.
    media::remember_secret(developer_token);
    const http::Response response = client.send(request);
    require_2xx(response, url);
    const Json body = json_of(response);
    const Json* code = member(body, "code");
    // A 2xx status is not enough, since the API reports its own result in the body's code field.
    // The message prefers msg, then the code itself, and shows "None" if the code is missing or
    // null.
    if (code == nullptr || *code != "Success") {
        const Json* msg = member(body, "msg");
        const std::string detail = !empty(msg) ? as_text(*msg) : (code == nullptr || code->is_null()) ? "None" : as_text(*code);
        throw ComfyWorkflowError("AutoDL 实例查询失败：" + media::redact(detail));
    }
    const Json* data = member(body, "data");
    const Json* domain = (data && !empty(data)) ? member(*data, "service_6006_domain") : nullptr;
    if (empty(domain)) throw ComfyWorkflowError("AutoDL 实例未提供 WebUI-6006 地址；请确认 ComfyUI 已启动并监听 6006");
    std::string host = text::strip(as_text(*domain));
    while (!host.empty() && host.front() == '/') host.erase(host.begin());
    while (!host.empty() && host.back() == '/') host.pop_back();
    return "https://" + host;
}

// ---- the clip run -----------------------------------------------------------

std::string _fingerprint(const Json& workflow, const Json& bindings, const std::string& prompt, std::int64_t duration,
                         const std::string& aspect_ratio, const std::vector<std::string>& reference_paths,
                         const std::optional<stdfs::path>& previous_clip,
                         const media::input_files::FileForms& forms, std::size_t form) {
    // Changing what goes into this record, or how it is dumped, changes the hash. Saved tasks
    // would then stop matching, and clips already paid for would be submitted again.
    Json record = Json::object();
    record["workflow"] = workflow;
    record["bindings"] = bindings;
    record["prompt"] = prompt;
    record["duration"] = duration;
    // The key is present for landscape alone. Writing it for portrait too would give portrait
    // clips a new fingerprint and orphan their saved tasks.
    if (aspect_ratio == "16:9") record["aspect_ratio"] = aspect_ratio;
    Json refs = Json::array();
    // The array keeps the order of the references, so swapping two images gives a new fingerprint;
    // they would also land in different slots.
    for (const auto& p : reference_paths) {
        const auto name = forms.name(form, p);
        refs.push_back(Json::array({name.text, media::input_files::version(name, p)}));
    }
    record["refs"] = std::move(refs);
    // Stays null without a previous clip, when its file does not exist, or when version returns
    // null; the key itself is written in each case.
    Json previous;
    if (previous_clip && fs::exists(*previous_clip)) {
        const auto name = forms.name(form, previous_clip->string());
        if (Json v = media::input_files::version(name, previous_clip->string()); !v.is_null())
            previous = Json::array({name.text, std::move(v)});
    }
    record["previous"] = previous;
    json::DumpOptions options;
    // Sorted keys make the hash independent of the order in which the keys were inserted.
    options.sort_keys = true;
    return digest::sha256_hex(json::dump(record, options));
}

std::string _upload_image(http::Session& client, const std::string& root, const stdfs::path& path,
                          const Cancelled& cancelled) {
    if (!fs::is_regular_file(path)) throw ComfyWorkflowError("参考图片不存在：" + path.string());
    // The upload name comes from the content: 20 hex digits of the SHA-256 plus the lower-case
    // extension, so "Face.PNG" ends in ".png". The same picture keeps its name in later runs, and
    // local file names are not sent.
    const std::string name = hashing::file_sha256(path).substr(0, 20) + text::ascii_lower(path.extension().string());
    media::comfy::Server server{root, &client, {30, 90, 0}, true, true, cancelled};
    http::FormPart image{"image", "", path, name, ""};
    const http::Response response = stoppable(cancelled, STOPPED_BEFORE_SUBMIT, [&] {
        return media::comfy::upload_image(server, image, {{"overwrite", "false"}});
    });
    require_2xx(response, root + "/upload/image");
    Json body;
    try {
        body = response.json();
    } catch (const JsonParseError&) {
        // An unreadable body is treated like a missing name and ends in the same error below.
        body = Json();
    }
    const Json* n = member(body, "name");
    if (empty(n)) throw ComfyWorkflowError("ComfyUI 图片上传成功但没有返回文件名");
    // The workflow must use the name from the answer, because ComfyUI may store an upload under a
    // different name than the one sent.
    return as_text(*n);
}

stdfs::path _last_frame(const stdfs::path& clip, const stdfs::path& target) {
    if (!fs::is_regular_file(clip)) throw ComfyWorkflowError("上一片段不存在：" + clip.string());
    // Seeks to 0.08 s before the end and writes the first frame decoded there. At 24 fps a frame
    // lasts about 0.042 s, so the seek lands within roughly the last two frames.
    const auto result = media::run_ffmpeg(
        {"-y", "-v", "error", "-sseof", "-0.08", "-i", clip.string(), "-frames:v", "1", target.string()}, 60,
        media::FfmpegWork::one_frame);
    std::error_code ec;
    // ffmpeg can exit with 0 without having written a picture, so the file itself is checked as
    // well.
    if (result.exit_code != 0 || !stdfs::is_regular_file(target, ec) || stdfs::file_size(target, ec) == 0)
        throw ComfyWorkflowError("无法提取上一片段的结尾帧");
    return target;
}

// Returns a copy of the first entry whose file name ends in a video extension, or null if there is
// none yet.
Json _output_file(const Json& history, const std::optional<std::string>& output_node) {
    const Json* outputs = member(history, "outputs");
    if (empty(outputs)) return Json();
    if (!outputs->is_object()) return Json();
    std::vector<const Json*> nodes;
    // A bound node that appears in the outputs is the only one searched, even if it holds no
    // video. If it does not appear there, the other nodes are searched instead.
    if (output_node && !output_node->empty() && outputs->contains(*output_node)) {
        nodes.push_back(&(*outputs)[*output_node]);
    } else {
        for (const auto& [id, node] : outputs->items()) nodes.push_back(&node);
    }
    for (const Json* node : nodes) {
        if (!node->is_object()) continue;
        // Nodes differ in the list under which they report a video, so the extension decides and
        // not the list name. A PNG preview under "images" is passed over.
        for (const char* list : {"videos", "gifs", "files", "images"}) {
            const Json* items = member(*node, list);
            if (empty(items) || !items->is_array()) continue;
            for (const auto& item : *items) {
                if (!item.is_object()) continue;
                const Json* f = member(item, "filename");
                const std::string name = text::ascii_lower(f ? as_text(*f) : "");
                if (text::ends_with(name, ".mp4") || text::ends_with(name, ".webm") || text::ends_with(name, ".mov"))
                    return item;
            }
        }
    }
    return Json();
}

void _save_video(http::Session& client, const std::string& root, const Json& item, const stdfs::path& target,
                 const Cancelled& cancelled) {
    // The side file sits in the clip's own folder, which lets the final rename stay within one
    // file system: "clip.mp4" is first written as "clip.mp4.download".
    const stdfs::path side = target.parent_path() / (target.filename().string() + ".download");
    // Removes the side file on every way out, including exceptions. After a successful rename
    // there is nothing left to remove, and the error code absorbs that.
    struct Cleanup {
        const stdfs::path& p;
        ~Cleanup() {
            std::error_code ec;
            stdfs::remove(p, ec);
        }
    } cleanup{side};
    media::comfy::Server server{root, &client, {30, 300, 0}, true, true};
    // The body goes to a side file of our own, checked before it replaces the clip.
    http::Request request = http::get(root + "/view?" + media::comfy::view_query(item, true));
    request.timeouts = server.timeouts;
    request.follow_redirects = server.follow_redirects;
    request.download_to = side;
    request.cancelled = cancelled;
    const http::Response response = stoppable(cancelled, STOPPED_WHILE_DOWNLOADING, [&] { return client.send(request); });
    require_2xx(response, root + "/view");
    std::error_code ec;
    const auto size = stdfs::is_regular_file(side, ec) ? stdfs::file_size(side, ec) : 0;
    // Catches an empty or tiny body that arrived with a success status: 1023 bytes are refused,
    // 1024 pass. The existing clip is still untouched at this point.
    if (size < 1024) throw ComfyWorkflowError("ComfyUI 返回的视频文件过小或为空");
    // Replaces an existing clip in one step, so a failed or stopped download leaves the earlier
    // file as it was.
    stdfs::rename(side, target);
}

stdfs::path comfy_task_file(const stdfs::path& target) { return media::sibling_with_suffix(target, ".comfy_task.json"); }

std::string created_task(const models::VideoConfig& config, const std::string& prompt, std::int64_t duration,
                         const stdfs::path& target, const std::vector<std::string>& reference_paths,
                         const std::optional<stdfs::path>& previous_clip,
                         const std::vector<std::string>& earlier_project_dirs) {
    // Without a task file there is nothing to resume, so the workflow is not loaded and the inputs
    // are not hashed.
    if (!fs::exists(comfy_task_file(target))) return "";
    const auto [workflow, bindings] = load_workflow(config.workflow_json);
    const std::string aspect = config.aspect_ratio.empty() ? "9:16" : config.aspect_ratio;
    const media::input_files::FileForms forms(target, earlier_project_dirs);
    // Form 0 names the files as they are named today. The callback lets task_state compute the
    // hash under other forms when it compares against a stored one.
    const auto fingerprint_in = [&](std::size_t form) {
        return _fingerprint(workflow, bindings, prompt, duration, aspect, reference_paths, previous_clip, forms, form);
    };
    const Json state = media::input_files::task_state(comfy_task_file(target), fingerprint_in(0), forms, fingerprint_in);
    const Json* stored = member(state, "prompt_id");
    // An empty result means that generate would submit a new task for these inputs.
    return empty(stored) ? std::string() : as_text(*stored);
}

Json generate(const models::VideoConfig& config, const std::string& prompt, std::int64_t duration,
              const stdfs::path& target, const std::vector<std::string>& reference_paths,
              const std::optional<stdfs::path>& previous_clip, const Cancelled& cancelled,
              const GenerateOptions& options) {
    // Loading and hashing come before the folder is created or a request is sent, so a broken
    // workflow file fails without side effects here.
    const auto [workflow, bindings] = load_workflow(config.workflow_json);
    const std::string aspect = config.aspect_ratio.empty() ? "9:16" : config.aspect_ratio;
    const media::input_files::FileForms forms(target, options.earlier_project_dirs);
    const auto fingerprint_in = [&](std::size_t form) {
        return _fingerprint(workflow, bindings, prompt, duration, aspect, reference_paths, previous_clip, forms, form);
    };
    const std::string fingerprint = fingerprint_in(0);
    const stdfs::path task_file = comfy_task_file(target);
    if (target.has_parent_path()) fs::make_dirs(target.parent_path());

    // Must stay alive to the end of the function, because the session pointer below is taken from
    // it.
    media::workflow::CallClient call_client(options.client);
    http::Session* client = call_client.session;

    const stdfs::path marker = media::sibling_with_suffix(target, ".comfy_submit_pending.json");
    bool earlier = false;
    Json state = media::input_files::task_state(task_file, fingerprint, forms, fingerprint_in, &earlier);
    // The state is written back at once, so the file on disk agrees with the state used from here
    // on.
    if (earlier) media::write_task_file(task_file, state, /*ensure_ascii=*/false);
    // A kill between saving the task and removing the marker leaves both.
    if (const Json* stored = member(state, "prompt_id"); !empty(stored)) {
        media::settle_pending(marker, media::input_files::marker_fingerprint(marker, fingerprint, forms, fingerprint_in));
        // A finished clip is returned before the service address is worked out, so no request is
        // made and the instance need not be running.
        if (media::already_downloaded(state, target))
            return Json{{"task_id", as_text(*stored)}, {"path", target.string()}, {"provider", "autodl_comfyui"}};
    }

    // The stored address wins over the settings: a known task lives on the server that accepted
    // it, even if the configured address has changed since.
    std::string root;
    if (const Json* stored = member(state, "service_url"); !empty(stored)) {
        // A stored root is checked like a typed one before anything is sent there.
        root = http_root(as_text(*stored));
        if (!absolute_web(root)) throw ComfyWorkflowError("ComfyUI 服务地址须为完整的 http(s) URL");
    } else {
        // For this provider the workflow_id setting carries the instance id and api_key the
        // developer token.
        root = service_url(config.base_url, config.workflow_id, config.api_key, *client);
    }

    std::string prompt_id;
    if (const Json* stored = member(state, "prompt_id"); !empty(stored)) prompt_id = as_text(*stored);
    // A known id skips the whole preparation and the paid submit and goes directly to polling.
    if (prompt_id.empty()) {
        if (cancelled && cancelled()) throw ComfyWorkflowCancelled(STOPPED_BEFORE_SUBMIT);
        // Rehearses the binding with made-up file names and drops the result. A missing prompt,
        // size, first-frame or reference input thus shows up before a frame is extracted or an
        // image uploaded.
        std::vector<std::string> placeholders;
        for (std::size_t i = 0; i < reference_paths.size(); ++i)
            placeholders.push_back("reference-" + std::to_string(i) + ".png");
        bind_workflow(workflow, bindings, prompt, duration,
                      previous_clip ? std::optional<std::string>("first-frame.png") : std::nullopt, placeholders,
                      aspect);
        std::optional<std::string> first_frame;
        if (previous_clip)
            first_frame = _upload_image(*client, root,
                                        _last_frame(*previous_clip, media::sibling_with_suffix(target, ".last_frame.png")),
                                        cancelled);
        // Uploaded in the order of reference_paths, since bind_workflow puts image i into slot i.
        std::vector<std::string> remote_refs;
        for (const auto& p : reference_paths) remote_refs.push_back(_upload_image(*client, root, p, cancelled));
        const Json bound = bind_workflow(workflow, bindings, prompt, duration, first_frame, remote_refs, aspect);

        // The submission is paid work on the user's instance: a request whose
        // answer was lost is recorded and never sent again for the same inputs.
        media::PaidSubmission submission(
            marker, media::input_files::marker_fingerprint(marker, fingerprint, forms, fingerprint_in), "ComfyUI");
        http::Request request = http::post_json(root + "/prompt", Json{{"prompt", bound}});
        request.timeouts = {30, 90, 0};
        request.follow_redirects = true;
        // A stop during the preparation pays for nothing. The submission
        // itself is never cut short: its answer names the paid task.
        if (cancelled && cancelled()) throw ComfyWorkflowCancelled(STOPPED_BEFORE_SUBMIT);
        const http::Response response = submission.send(request);
        require_2xx(response, root + "/prompt");
        Json answer;
        try {
            answer = response.json();
        } catch (const JsonParseError&) {
            // An answer that is not JSON is kept as plain text, so its content can still appear in
            // the error below.
            answer = Json(response.body);
        }
        if (const Json* id = member(answer, "prompt_id"); !empty(id)) prompt_id = as_text(*id);
        // A 2xx answer without an id counts as a refusal. The reason shown is the error field,
        // then node_errors, then the whole answer.
        if (prompt_id.empty()) {
            const Json* error = member(answer, "error");
            const Json* node_errors = member(answer, "node_errors");
            const std::string detail = !empty(error) ? as_text(*error)
                                       : !empty(node_errors) ? as_text(*node_errors)
                                                             : as_text(answer);
            throw ComfyWorkflowError("ComfyUI 拒绝工作流：" + cut(detail, 500));
        }
        // Saved before the first poll, so a run killed while waiting can resume. The address goes
        // in as well, because the id has meaning only on that server.
        state = Json{{"fingerprint", fingerprint}, {"prompt_id", prompt_id}, {"service_url", root}};
        media::write_task_file(task_file, state, /*ensure_ascii=*/false);
    }

    const Json* output_binding = member(bindings, "output_node");
    const std::optional<std::string> output_node =
        empty(output_binding) ? std::nullopt : std::optional<std::string>(as_text(*output_binding));
    // Limits the number of polls, not the time: the pauses add up to about max_polls times
    // poll_interval, with request time on top.
    for (int poll = 0; poll < options.max_polls; ++poll) {
        if (cancelled && cancelled()) throw ComfyWorkflowCancelled(STOPPED_WHILE_RUNNING);
        media::comfy::Server server{root, client, {30, 90, 0}, true, true, cancelled};
        const http::Response response =
            stoppable(cancelled, STOPPED_WHILE_RUNNING, [&] { return media::comfy::history(server, prompt_id); });
        // A failed poll ends this run but leaves the task file in place, so the next call
        // continues with the same id.
        require_2xx(response, root + "/history");
        const Json body = response.json();
        // ComfyUI lists a prompt in its history once it has been executed. A missing record
        // therefore means that the task is still queued or running, and the loop goes on.
        const Json* record = member(body, prompt_id);
        if (record && record->is_object()) {
            Json status = Json::object();
            if (const Json* s = member(*record, "status"); !empty(s)) status = *s;
            const Json status_str = status.is_object() ? status.value("status_str", Json()) : Json();
            const Json completed = status.is_object() ? status.value("completed", Json()) : Json();
            // "error" is enough by itself, while "failure" counts only together with completed
            // being false.
            if (status_str == "error" || (completed == false && status_str == "failure")) {
                const Json* messages = member(status, "messages");
                throw ComfyWorkflowError("ComfyUI 工作流执行失败：" +
                                         cut(!empty(messages) ? as_text(*messages) : "请检查节点错误", 500));
            }
            // Looked for before the completed flag, so a usable video ends the wait even if the
            // status carries no such flag.
            const Json item = _output_file(*record, output_node);
            if (!item.is_null()) {
                _save_video(*client, root, item, target, cancelled);
                // Follows the rename, so the download is recorded only once the clip is in place;
                // a later call with the same inputs can then return early.
                media::record_download(task_file, state, target, /*ensure_ascii=*/false);
                return Json{{"task_id", prompt_id}, {"path", target.string()}, {"provider", "autodl_comfyui"}};
            }
            // Without this check a workflow that finished without a video would be polled until
            // the limit runs out.
            if (completed.is_boolean() && completed.get<bool>())
                throw ComfyWorkflowError("工作流已完成，但没有 MP4/WebM/MOV 输出；请使用视频保存节点");
        }
        // Receives the callback too, so that a stop need not wait for the next poll.
        media::_pause(options.poll_interval, cancelled);
    }
    // Reaching the limit does not give up the task: its file stays, and calling generate again
    // with the same inputs resumes polling without a new submit.
    throw ComfyWorkflowError("ComfyUI 视频任务仍在运行；任务编号已保存，下次可继续查询");
}

}  // namespace app::autodl_comfyui
