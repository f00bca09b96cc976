/*
 * Generates one picture through a ComfyUI server on this machine and writes it to a target file.
 * The address is checked first, then a workflow graph is loaded and given the prompt and new
 * seeds; a reference picture, if there is one, is uploaded and its server name put into the graph.
 * The graph is then submitted, the history polled until a record appears, and the resulting PNG
 * downloaded and checked. The same graph object serves throughout: it is edited in place before
 * submission and read again afterwards to find the node whose picture to take.
 */
#include "app/media/local_comfyui.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "app/base/fs.h"
#include "app/base/http.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/comfy_server.h"
#include "app/media/file_hash.h"
#include "app/media/media_core.h"
#include "app/media/picture_check.h"
#include "app/project/runtime_paths.h"

namespace app::media::local_comfy_image {

namespace {

const char* ADDRESS_MESSAGE_HEAD = "请填写本机 ComfyUI 服务地址，例如 ";
const char* PORT_MESSAGE = "ComfyUI 服务地址或端口无效";
const char* UPLOAD_SUBFOLDER = "short_zezed_refs";
const double HTTP_TIMEOUT = 15;
const double DEADLINE_SECONDS = 900;

// Each byte becomes two characters, so random_hex(12) returns 24.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw Error("系统随机数不可用");
    }
    return hashing::to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::int64_t random_seed() {
    unsigned char raw[6];
    if (RAND_bytes(raw, 6) != 1) throw Error("系统随机数不可用");
    std::int64_t v = 0;
    // The first byte ends up highest: 00 00 00 00 01 02 gives 258.
    for (unsigned char c : raw) v = (v << 8) | c;
    return v;  // 0 .. 2^48 - 1
}

const Json& member(const Json& record, const char* key) {
    // One shared null stands for anything absent, so calls can be nested through missing levels
    // without a check at each. A found value is returned as a reference into record and must not
    // outlive it.
    static const Json absent;
    if (!record.is_object()) return absent;
    auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

// In the API format a wired input is a pair of source node id and output index, such as ["6", 0];
// an unwired one holds its value directly.
bool is_link(const Json& v) { return v.is_array() && v.size() == 2 && v[0].is_string(); }

[[noreturn]] void address_error() { throw ValueError(std::string(ADDRESS_MESSAGE_HEAD) + DEFAULT_URL); }

const stdfs::path& resource(const char* name) {
    // Fixed when first asked; the resource root does not move.
    static std::map<std::string, stdfs::path> cache;
    // Guards lookup and insertion together. The returned reference stays valid after the lock is
    // released, because nothing is erased and a map does not move its elements when others are
    // added.
    static std::mutex m;
    std::lock_guard g(m);
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, runtime_paths::ROOT() / "app" / name).first;
    return it->second;
}

}  // namespace

const stdfs::path& DEFAULT_WORKFLOW() { return resource("flux_local_image.json"); }
const stdfs::path& KREA_BASE_WORKFLOW() { return resource("krea2_local_image.json"); }
const stdfs::path& KREA_VIEWS_WORKFLOW() { return resource("krea2_character_views.json"); }

std::string endpoint(const std::string& address) {
    std::string text = text::strip(address);
    while (!text.empty() && text.back() == '/') text.pop_back();
    const auto sep = text.find("://");
    if (sep == std::string::npos) address_error();
    const std::string scheme = text::ascii_lower(text.substr(0, sep));
    std::string rest = text.substr(sep + 3);
    // Fragment, then query, then path, as the generic syntax splits them.
    std::string fragment, query, path;
    // The fragment has to be cut first, because '?' and '/' may occur inside it: in host#a?b there
    // is no query.
    if (auto h = rest.find('#'); h != std::string::npos) {
        fragment = rest.substr(h + 1);
        rest.resize(h);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    if (auto s = rest.find('/'); s != std::string::npos) {
        path = rest.substr(s);
        rest.resize(s);
    }
    const std::string hostport = rest;
    std::string hostinfo = hostport;
    bool has_user = false;
    // The last '@' ends the user part, so for localhost@other the host is other, not localhost.
    if (auto at = hostinfo.rfind('@'); at != std::string::npos) {
        has_user = true;
        hostinfo = hostinfo.substr(at + 1);
    }
    std::string host, port;
    // An IPv6 address contains colons itself, so the brackets mark where it ends: [::1]:8188 gives
    // host ::1 and port 8188.
    if (!hostinfo.empty() && hostinfo.front() == '[') {
        const auto close = hostinfo.find(']');
        if (close == std::string::npos) throw ValueError(PORT_MESSAGE);
        host = hostinfo.substr(1, close - 1);
        in6_addr probe{};
        if (::inet_pton(AF_INET6, host.c_str(), &probe) != 1) throw ValueError(PORT_MESSAGE);
        std::string after = hostinfo.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw ValueError(PORT_MESSAGE);
            port = after.substr(1);
        }
    } else {
        if (hostinfo.find(']') != std::string::npos) throw ValueError(PORT_MESSAGE);
        // The first colon splits host and port. An unbracketed ::1 therefore yields an empty host
        // and the port ":1", which the digit test below rejects.
        const auto colon = hostinfo.find(':');
        host = hostinfo.substr(0, colon);
        if (colon != std::string::npos) port = hostinfo.substr(colon + 1);
    }
    if (!port.empty()) {
        // The length and digit tests run before std::stoi and keep it from throwing: five digits
        // reach 99999 at most.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
            throw ValueError(PORT_MESSAGE);
        }
    }
    host = text::ascii_lower(host);
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if ((scheme != "http" && scheme != "https") || !loopback || has_user || !path.empty() || !query.empty() ||
        !fragment.empty()) {
        address_error();
    }
    return scheme + "://" + hostport;
}

Json load_workflow(const std::string& path) { return load_workflow(path, DEFAULT_WORKFLOW()); }

Json load_workflow(const std::string& path, const stdfs::path& fallback) {
    const stdfs::path file = path.empty() ? fallback : stdfs::path(path);
    Json graph;
    try {
        graph = json::parse(fs::drop_bom(fs::read_utf8(file)));
    } catch (const Error& e) {
        // The new message names the file without its folder, and the original error stays
        // reachable as the nested exception.
        std::throw_with_nested(
            ValueError("无法读取 ComfyUI 工作流：" + file.filename().string() + "（" + e.what() + "）"));
    }
    bool ok = graph.is_object() && !graph.empty();
    if (ok) {
        // One malformed node rejects the whole file. bind_prompt and reference_input index
        // node["inputs"] without checking it again, so they depend on this loop.
        for (const auto& [id, node] : graph.items()) {
            if (!node.is_object() || !member(node, "class_type").is_string() || !member(node, "inputs").is_object()) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        throw ValueError("请选择 ComfyUI 导出的 API 格式 JSON。普通画布 JSON 需先在 ComfyUI 中打开并导出 API 格式。");
    }
    return graph;
}

// Puts the prompt into the graph, renews the seeds and insists on an output node. If the prompt
// marker occurs in some string input, it is replaced wherever it was found; otherwise the one text
// node is located by following the "positive" links. Without a prompt both are skipped and any
// marker stays in place, but the seeds and the output check still apply.
void bind_prompt(Json& workflow, const std::optional<std::string>& prompt) {
    std::vector<Json*> marked;
    for (auto& [id, node] : workflow.items()) {
        for (auto& [name, value] : node["inputs"].items()) {
            // The pointers lead into the graph itself. They stay usable because no node or input
            // is added before they are written through.
            if (value.is_string() && text::contains(value.get<std::string>(), PROMPT_MARKER)) marked.push_back(&value);
        }
    }
    if (prompt) {
        if (!marked.empty()) {
            for (Json* v : marked) *v = text::replace_all(v->get<std::string>(), PROMPT_MARKER, *prompt);
        } else {
            std::vector<std::string> found;
            for (const auto& [id, node] : workflow.items()) {
                const Json& inputs = member(node, "inputs");
                // Each node with a "positive" input starts its own walk. For a sampler whose
                // positive is ["6", 0], node 6 is looked at first; two samplers fed by the same
                // encoder still count as one find.
                if (!inputs.contains("positive")) continue;
                Json link = inputs["positive"];
                std::set<std::string> visited;
                // Remembering the visited nodes ends the walk when the links form a ring.
                while (is_link(link) && !visited.count(link[0].get<std::string>())) {
                    const std::string source = link[0].get<std::string>();
                    visited.insert(source);
                    const Json& source_node = member(workflow, source.c_str());
                    const Json& source_inputs = member(source_node, "inputs");
                    // The encoder counts only when its text is typed in. A wired text is a link,
                    // and overwriting it would cut that connection.
                    if (member(source_node, "class_type") == "CLIPTextEncode" && member(source_inputs, "text").is_string()) {
                        if (std::find(found.begin(), found.end(), source) == found.end()) found.push_back(source);
                        break;
                    }
                    // Any other node passes the walk on through its conditioning input. Without
                    // one, link becomes null, the loop ends and this start finds nothing.
                    link = member(source_inputs, "conditioning");
                }
            }
            // None found and several found are refused alike, since picking one of several could
            // overwrite the wrong text.
            if (found.size() != 1) {
                throw ValueError("无法唯一识别正向提示词。请在工作流的正向文本框写入 {{prompt}}，再导出 API JSON。");
            }
            workflow[found[0]]["inputs"]["text"] = *prompt;
        }
    }
    for (auto& [id, node] : workflow.items()) {
        Json& inputs = node["inputs"];
        for (const char* key : {"seed", "noise_seed"}) {
            auto it = inputs.find(key);
            // A seed wired from another node is an array, not an integer, and is left alone.
            // Without a new number, repeated calls would submit the same graph and ask for the
            // same picture.
            if (it != inputs.end() && it->is_number_integer()) *it = random_seed();
        }
    }
    // output_image looks at these two node types only, so a graph without them could run to the
    // end and still yield nothing.
    for (const auto& [id, node] : workflow.items()) {
        const Json& type = member(node, "class_type");
        if (type == "SaveImage" || type == "PreviewImage") return;
    }
    throw ValueError("工作流需要连接 Save Image 或 Preview Image 节点。");
}

// Finds the inputs of the single LoadImage node that takes the reference picture. The result
// refers into workflow, which must stay alive and keep its structure until the file name has been
// written.
Json& reference_input(Json& workflow) {
    std::vector<Json*> all, marked;
    for (auto& [id, node] : workflow.items()) {
        if (member(node, "class_type") != "LoadImage") continue;
        Json& inputs = node["inputs"];
        if (!member(inputs, "image").is_string()) continue;
        all.push_back(&inputs);
        // The marker has to be the entire value here, whereas the prompt marker may stand inside a
        // longer text.
        if (inputs["image"] == "{{reference_image}}") marked.push_back(&inputs);
    }
    // Marked nodes take precedence: of three loaders with one marked, that one is chosen; with
    // none marked there must be exactly one loader in all.
    const auto& chosen = marked.empty() ? all : marked;
    if (chosen.size() != 1) {
        throw ValueError("四视图工作流必须有一个 Load Image 输入，或用 {{reference_image}} 指定角色底图。");
    }
    return *chosen[0];
}

// Runs action up to three times, as attempts 0 to 2. A read is repeated after a passing server
// status or any transport error. A submission is not repeated once the server has answered,
// whatever the status, because a second one could start the task twice.
http::Response _request_with_recovery(const std::function<http::Response()>& action, bool read_only) {
    for (int attempt = 0;; ++attempt) {
        try {
            http::Response response = action();
            const long s = response.status;
            const bool repeatable = s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
            // The third answer is returned even with an error status, so callers still have to
            // check it.
            if (!read_only || !repeatable || attempt == 2) return response;
        } catch (const http::TransportError& e) {
            if (attempt == 2) throw;
            // A submission goes again only when it certainly never left.
            if (!read_only && !e.never_sent()) throw;
        }
        // The argument grows with the attempts: 1 after the first, 2 after the second.
        _pause(attempt + 1);
    }
}

namespace {

void require_success(const http::Response& response, const std::string& what) {
    if (response.status < 200 || response.status >= 300) {
        throw http::StatusError(response.status, "HTTP " + std::to_string(response.status) + " " + what);
    }
}

// What a workflow author needs from ComfyUI's refusal of a workflow: its
// own error message and each node's errors ("节点 5（KSampler）：…"), not
// the JSON they come in. A body that is no JSON object stands as it is.
std::string rejection_text(const http::Response& response) {
    const std::string body = answer_text(response);
    Json value;
    try {
        value = json::parse(text::strip(body));
    } catch (const std::exception&) {
        return body;
    }
    if (!value.is_object()) return body;
    std::vector<std::string> parts;
    if (value.contains("error")) {
        const Json& error = value["error"];
        std::string said = http::answer_message(error.is_string() ? error.get<std::string>() : error.dump());
        if (error.is_object() && error.contains("details") && error["details"].is_string() &&
            !text::strip(error["details"].get<std::string>()).empty())
            said += "：" + text::strip(error["details"].get<std::string>());
        if (!said.empty()) parts.push_back(said);
    }
    if (value.contains("node_errors") && value["node_errors"].is_object()) {
        for (const auto& [node, found] : value["node_errors"].items()) {
            std::vector<std::string> errors;
            // The two branches differ in kind, so the result is a temporary whose life this
            // reference extends. A missing list becomes null and adds no errors.
            const Json& list = found.is_object() && found.contains("errors") ? found["errors"] : Json();
            if (list.is_array())
                for (const auto& error : list) {
                    if (!error.is_object()) continue;
                    std::string one = text::strip(value::text_or_empty(error.value("message", Json())));
                    const std::string details = text::strip(value::text_or_empty(error.value("details", Json())));
                    // Details stand alone when there is no message; otherwise a colon joins the
                    // two.
                    if (!details.empty()) one += one.empty() ? details : "：" + details;
                    if (!one.empty()) errors.push_back(one);
                }
            const std::string kind =
                found.is_object() ? text::strip(value::text_or_empty(found.value("class_type", Json()))) : "";
            // A node that is listed without a usable error is still named, with a general phrase,
            // so the author knows where to look.
            parts.push_back("节点 " + node + (kind.empty() ? "" : "（" + kind + "）") + "：" +
                            (errors.empty() ? std::string("未通过校验") : text::join(errors, "；")));
        }
    }
    // The object had neither field in a usable form, so the message is drawn from the whole body.
    if (parts.empty()) return http::answer_message(body);
    return text::join(parts, "；");
}

Json json_object(const http::Response& response) {
    Json value = json::parse(answer_text(response));
    // member() would turn an array or a bare value into nulls later on; refusing it here lets the
    // message show the start of what the server sent.
    if (!value.is_object()) throw ValueError("ComfyUI 返回内容格式异常：" + text::left(answer_text(response), 300));
    return value;
}

// The first image of a SaveImage node, else of a PreviewImage node, of the
// submitted graph; null when none has one.
Json output_image(const Json& graph, const Json& record) {
    const Json& outputs = member(record, "outputs");
    // The type loop is the outer one, so a SaveImage node with pictures wins over a PreviewImage
    // node that comes earlier in the graph.
    for (const char* type : {"SaveImage", "PreviewImage"}) {
        for (const auto& [id, node] : graph.items()) {
            if (member(node, "class_type") != type) continue;
            // The record files its outputs under the node ids of the submitted graph, which is why
            // the graph is needed to tell the node types.
            const Json& images = member(member(outputs, id.c_str()), "images");
            if (images.is_array() && !images.empty()) return images[0];
        }
    }
    return nullptr;
}

// Returns the message for a failed task, or an empty string when the record shows no failure.
std::string task_failure(const Json& record) {
    const Json& status = member(record, "status");
    const bool error = member(status, "status_str") == "error";
    // A status without a "completed" field is not held against the task; only a field that is
    // present and empty is.
    const bool unfinished = status.is_object() && status.contains("completed") && value::is_empty(status["completed"]);
    if (!error && !unfinished) return {};
    std::string detail;
    const Json& messages = member(status, "messages");
    if (messages.is_array()) {
        for (const Json& item : messages) {
            // Messages are pairs of event name and data. The first execution_error supplies the
            // text, even if that text turns out empty.
            if (item.is_array() && item.size() == 2 && item[0] == "execution_error" && item[1].is_object()) {
                detail = value::text_or_empty(member(item[1], "exception_message"));
                break;
            }
        }
    }
    return "ComfyUI 生图失败：" + (detail.empty() ? std::string("请查看 ComfyUI 控制台") : detail);
}

}  // namespace

// Returns the target path once the picture is written. The address and the workflow are dealt with
// before the first request, so a mistake in either is reported without contacting the server.
std::string generate(const models::ImageConfig& config, const std::optional<std::string>& prompt,
                     const stdfs::path& target, const std::optional<stdfs::path>& reference) {
    const std::string root = endpoint(config.base_url);
    Json graph;
    Json* reference_inputs = nullptr;
    if (reference) {
        graph = load_workflow(config.character_views_workflow, KREA_VIEWS_WORKFLOW());
        // This pointer leads into graph, so graph must not be reassigned before the upload has
        // filled in the name. bind_prompt only changes values that exist already, which keeps it
        // valid.
        reference_inputs = &reference_input(graph);
    } else {
        graph = load_workflow(config.workflow_json, config.uses_krea2() ? KREA_BASE_WORKFLOW() : DEFAULT_WORKFLOW());
    }
    bind_prompt(graph, prompt);

    using Clock = std::chrono::steady_clock;
    // One time limit covers upload, submission and polling together. The steady clock keeps it
    // unaffected by changes to the system time.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(DEADLINE_SECONDS * pause_scale()));
    http::Session session;
    // server is given the address of session, so session is declared first and destroyed after it.
    comfy::Server server{root, &session, {HTTP_TIMEOUT, HTTP_TIMEOUT, 0}, /*env_proxy=*/false};
    const auto send = [&](const std::function<http::Response()>& make, bool read_only) {
        return _request_with_recovery(make, read_only);
    };

    // Declared outside the try block so that the time-out message at the end can name the task.
    std::string prompt_id;
    try {
        if (reference) {
            if (!fs::is_regular_file(*reference)) throw_errno(reference->string(), ENOENT);
            http::FormPart image;
            image.file = *reference;
            // A random name of 24 hexadecimal digits keeps uploads of different runs apart in the
            // shared folder.
            image.filename = random_hex(12) + ".png";
            image.content_type = "image/png";
            const http::Response uploaded =
                comfy::upload_image(server, image, {{"type", "input"}, {"subfolder", UPLOAD_SUBFOLDER}});
            require_success(uploaded, "/upload/image");
            const Json answer = json_object(uploaded);
            const std::string name = value::text_or_empty(member(answer, "name"));
            if (name.empty()) throw ValueError("ComfyUI 上传参考图后没有返回文件名");
            // The server may store the picture under another name than the one sent, so the graph
            // takes name and folder from its answer: refs and a.png become refs/a.png.
            const std::string subfolder = value::text_or_empty(member(answer, "subfolder"));
            (*reference_inputs)["image"] = subfolder.empty() ? name : subfolder + "/" + name;
        }

        // Passing false marks this as a submission, which is repeated only when it was not sent.
        const http::Response submitted = send([&] { return comfy::submit_prompt(server, graph); }, false);
        // Handled here rather than by require_success, because the body of a refusal says which
        // nodes are wrong.
        if (submitted.status < 200 || submitted.status >= 300) {
            throw ValueError("ComfyUI 拒绝工作流（HTTP " + std::to_string(submitted.status) + "）：" +
                             text::left(rejection_text(submitted), 1600));
        }
        const Json submission = json_object(submitted);
        const Json& id = member(submission, "prompt_id");
        if (value::is_empty(id)) throw ValueError("ComfyUI 没有返回任务 ID");
        // The id serves as part of the history address and as a key in the answer, so an id that
        // is not a string is turned into text.
        prompt_id = id.is_string() ? id.get<std::string>() : value::text_form(id);

        // The limit is tested between rounds, so a request already under way may finish after it.
        while (Clock::now() < deadline) {
            const http::Response read = send([&] { return comfy::history(server, prompt_id); }, true);
            require_success(read, "/history/" + prompt_id);
            const Json answer = json_object(read);
            const Json& record = member(answer, prompt_id.c_str());
            // ComfyUI enters a task in its history when it has finished; until then the answer has
            // no record for the id, and polling goes on.
            if (value::is_empty(record)) {
                _pause(1);
                continue;
            }
            // Tested before the pictures are looked for, so a failed task reports its own error
            // and not a missing image.
            if (const std::string failure = task_failure(record); !failure.empty()) throw ValueError(failure);
            const Json item = output_image(graph, record);
            if (item.is_null()) throw ValueError("ComfyUI 任务完成但没有返回图片，请检查输出节点。");
            const http::Response file = send([&] { return comfy::view(server, item, false); }, true);
            require_success(file, "/view");
            static const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
            // A body shorter than the signature compares unequal as well and is refused.
            if (file.body.compare(0, PNG_SIGNATURE.size(), PNG_SIGNATURE) != 0) {
                throw ValueError("ComfyUI 未返回有效的 PNG 图片");
            }
            // The side file lies in the target's own folder, or in "." when the target names none.
            // For out/a.png it is out/.a.png., then 12 random digits and .part.
            const stdfs::path side =
                (target.has_parent_path() ? target.parent_path() : stdfs::path(".")) /
                ("." + target.filename().string() + "." + random_hex(6) + ".part");
            write_through_side_file(side, target, file.body, [](const stdfs::path& written) {
                // The signature vouches only for the first eight bytes, so the written file is
                // also examined as a picture.
                if (const auto problem = picture_problem(written))
                    throw ValueError(RETURNED_PICTURE_UNREADABLE + *problem);
            });
            return target.string();
        }
    } catch (const http::TransportError& e) {
        // A time-out gets the general message even when nothing was sent; the advice to start the
        // server and check the port is kept for other failures to connect.
        if (e.never_sent() && !dynamic_cast<const http::TimeoutError*>(&e)) {
            std::throw_with_nested(ValueError("无法连接 " + root + "。请先通过 TE 启动器启动 ComfyUI，并核对端口。"));
        }
        std::throw_with_nested(ValueError(std::string("ComfyUI 请求失败：") + e.what()));
    } catch (const http::HttpError& e) {
        std::throw_with_nested(ValueError(std::string("ComfyUI 请求失败：") + e.what()));
    }
    // Reached only when the polling loop ran out of time. The task is not cancelled here, so the
    // message gives its id for looking it up in the queue.
    throw ValueError("ComfyUI 生图等待超时，可在 ComfyUI 队列中查看任务 " + prompt_id + "。");
}

}  // namespace app::media::local_comfy_image
