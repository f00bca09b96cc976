/*
 * Finds control panels among a developer account's instances, reads a panel's saved workflows, and
 * turns one clip request into a paid panel task whose video ends up at the target path. A run
 * reads the saved configuration, maps prompt, duration and pictures onto its input names, and
 * hashes those inputs into a fingerprint. A task record beside the target holds that fingerprint
 * and the task number, so a later call with equal inputs goes straight to polling or returns the
 * finished clip. Only without such a record does it upload pictures and submit. Configuration
 * reading must come before the fingerprint, and the record must be written before polling starts.
 */
#include "app/media/zealman.h"

#include <algorithm>
#include <limits>
#include <random>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/autodl_comfyui.h"
#include "app/media/input_files.h"
#include "app/media/media_core.h"
#include "app/media/workflow_common.h"
#include "app/media/paid_submission.h"
#include "app/prompting/h3_anchor.h"

namespace app::zealman {

namespace {

using media::workflow::absolute_web;
using media::workflow::as_text;
using Client = media::workflow::CallClient;
using media::workflow::empty;
using media::workflow::member;
using media::workflow::require_2xx;

// Returns a copy, and {} for a null pointer or any value that is not an object, so callers can
// look up members and loop over the result without checking its type.
Json object_or_empty(const Json* v) { return (!empty(v) && v->is_object()) ? *v : Json::object(); }

// Secrets go before the cut: a key cut in two is no longer recognised.
std::string cut(const std::string& s, std::size_t n) { return text::left(media::redact(s), n); }

http::Timeouts each(double seconds) { return {seconds, seconds, 0}; }

// Every panel request follows redirects and waits `timeout` seconds at most.
// A stop ends it at once and is reported as `stopped`.
http::Response send(http::Session& client, http::Request request, double timeout, const Cancelled& cancelled = {},
                    const char* stopped = "") {
    // Replaces whatever limits the request came with, so callers choose them through `timeout`
    // alone.
    request.timeouts = each(timeout);
    request.follow_redirects = true;
    request.cancelled = cancelled;
    try {
        return client.send(request);
    } catch (const http::AbortedError&) {
        // Only an abort that `cancelled` still confirms becomes a user stop; any other abort
        // passes on unchanged. Testing `cancelled` first matters because calling an empty
        // std::function throws.
        if (cancelled && cancelled()) throw ZealmanCancelled(stopped);
        throw;
    }
}

// The three texts tell how far the clip got: nothing submitted, a task still running on the panel,
// or a finished result not yet fetched.
constexpr const char* STOPPED_BEFORE_SUBMIT = "视频任务已停止";
constexpr const char* STOPPED_WHILE_RUNNING = "视频任务已停止；面板任务仍在运行，下次继续查询";
constexpr const char* STOPPED_WHILE_DOWNLOADING = "视频任务已停止；面板任务已完成，下次继续下载";

std::string domain_host(const Json& snapshot, const char* key) {
    const Json* d = member(snapshot, key);
    if (empty(d)) return "";
    std::string host = text::strip(as_text(*d));
    return host.substr(0, host.find('/'));
}

// Builds a random UUID as 32 hex digits without dashes, one digit from the low four bits of each
// draw.
std::string new_client_id() {
    std::random_device rd;
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        unsigned v = rd() & 15u;
        if (i == 12) v = 4;                 // version 4
        // Keeps two random bits and sets the top one, so the digit is 8, 9, a or b: v = 14 gives 8
        // | 2 = 10, written as "a".
        if (i == 16) v = 8 | (v & 3u);      // variant
        out.push_back(hex[v]);
    }
    return out;
}

}  // namespace

// ---- addresses and discovery ----------------------------------------------

std::string service_url(const std::string& base_url) {
    // Trailing slashes go because every caller appends a path that begins with "/". The address is
    // tested after trimming, so one made only of blanks or slashes is refused too.
    std::string root = text::strip(base_url);
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (!absolute_web(root))
        throw ZealmanError("请填写 Zealman 面板完整地址，例如 https://region-1.autodl.pro:8443");
    return root;
}

std::string _AUTODL_API() { return autodl_comfyui::AUTODL_API(); }

Json autodl_instances(const std::string& token, http::Session* client) {
    const std::string t = text::strip(token);
    if (t.empty()) throw ZealmanError("缺少 AutoDL 开发者 Token");
    // Registered before the request, because failure text further down passes through
    // media::redact before it is shown.
    media::remember_secret(t);
    Client c(client);
    // Asks for a single page of up to 100 entries; no later page is requested.
    http::Request request = http::post_json(_AUTODL_API() + "/list", Json{{"page", 1}, {"limit", 100}},
                                            {{"Authorization", t}});
    request.timeouts = each(30);
    // The token goes to the developer API only: no redirect may carry it elsewhere.
    const http::Response response = c.session->send(request);
    require_2xx(response, request.url);
    Json body;
    try {
        body = response.json();
    } catch (const JsonParseError&) {
        std::throw_with_nested(ZealmanError("AutoDL 实例列表返回了非 JSON 内容"));
    }
    const Json* code = member(body, "code");
    // Success is decided by the "code" member, not by the HTTP status alone: a 2xx answer with
    // another code is still a failure.
    if (code == nullptr || as_text(*code) != "Success") {
        const Json* msg = member(body, "msg");
        // Prefers the service's own message, then its code; a missing or null code is shown as
        // "None".
        const std::string detail =
            !empty(msg) ? as_text(*msg) : (code == nullptr || code->is_null()) ? "None" : as_text(*code);
        throw ZealmanError("AutoDL 实例查询失败：" + media::redact(detail));
    }
    const Json data = object_or_empty(member(body, "data"));
    const Json* list = member(data, "list");
    Json out = Json::array();
    // A successful answer without a usable list gives an empty array, not an error. Entries that
    // are not objects are dropped.
    if (!empty(list) && list->is_array())
        for (const auto& item : *list)
            if (item.is_object()) out.push_back(item);
    return out;
}

// Best effort, unlike autodl_instances: a blank token or id, a status other than 200, a code other
// than "Success" or an exception during the request all give {}. One unreachable instance
// therefore does not end the whole discovery.
Json autodl_snapshot(const std::string& token, const std::string& instance_uuid, http::Session* client) {
    const std::string t = text::strip(token);
    if (t.empty() || instance_uuid.empty()) return Json::object();
    media::remember_secret(t);
    try {
        Client c(client);
        http::Request request =
            http::get(_AUTODL_API() + "/snapshot?instance_uuid=" + media::_quote(instance_uuid), {{"Authorization", t}});
        request.timeouts = each(30);
        const http::Response response = c.session->send(request);
        if (response.status != 200) return Json::object();
        const Json body = response.json();
        const Json* code = member(body, "code");
        if (code == nullptr || as_text(*code) != "Success") return Json::object();
        return object_or_empty(member(body, "data"));
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Makes one list request, then one snapshot request for each instance that passes the filters. A
// failed list raises, while a failed snapshot only leaves its instance out. With a null client,
// each of these calls opens a session of its own.
Json discover_panel(const std::string& token, bool running_only, http::Session* client) {
    Json out = Json::array();
    for (const auto& instance : autodl_instances(token, client)) {
        const Json* s = member(instance, "status");
        const std::string status = empty(s) ? "" : as_text(*s);
        // The status and id tests come before the snapshot, which saves a request for instances
        // that would be dropped anyway.
        if (running_only && status != "running") continue;
        const Json* u = member(instance, "uuid");
        const std::string uuid = empty(u) ? "" : as_text(*u);
        if (uuid.empty()) continue;
        const Json snapshot = autodl_snapshot(token, uuid, client);
        const std::string panel = domain_host(snapshot, "service_6008_domain");
        // The panel address is what makes an entry useful, so an instance without one is skipped.
        // A missing ComfyUI address only leaves "comfy_url" empty.
        if (panel.empty()) continue;
        const std::string comfy = domain_host(snapshot, "service_6006_domain");
        std::string app_name;
        if (const Json* info = member(instance, "cg_application_info"); !empty(info))
            if (const Json* n = member(*info, "application_name"); !empty(n)) app_name = as_text(*n);
        std::string region;
        // The readable region name wins; "region_sign" is the fallback, and with neither the field
        // stays "".
        if (const Json* r = member(instance, "region_name"); !empty(r)) region = as_text(*r);
        else if (const Json* r2 = member(instance, "region_sign"); !empty(r2)) region = as_text(*r2);
        out.push_back({{"instance_uuid", uuid},
                       {"panel_url", "https://" + panel},
                       {"comfy_url", comfy.empty() ? "" : "https://" + comfy},
                       {"status", status},
                       {"application_name", app_name},
                       {"region", region}});
    }
    return out;
}

// ---- panel API ------------------------------------------------------------

Json list_workflows(const std::string& base_url, http::Session* client) {
    const std::string root = service_url(base_url);
    Client c(client);
    http::Request request = http::get(root + "/api/workflow/list");
    request.follow_redirects = true;
    // The 30 seconds apply only to the session this call opens; with a caller's client the request
    // keeps its default limits.
    if (!client) request.timeouts = each(30);
    const http::Response response = c.session->send(request);
    require_2xx(response, request.url);
    Json body;
    try {
        body = response.json();
    } catch (const JsonParseError&) {
        throw ZealmanError("面板未返回 JSON，请确认 Zealman 面板已启动且地址正确");
    }
    // Two answer shapes are accepted: a bare array, or an object with the array under "workflows".
    // An empty array is a valid result and is returned as such.
    const Json* list = body.is_array() ? &body : member(body, "workflows");
    if (list && list->is_array()) {
        Json out = Json::array();
        for (const auto& item : *list)
            if (item.is_object()) out.push_back(item);
        return out;
    }
    // Shows the panel's error text if there is one, otherwise the whole answer, with secrets
    // removed and cut to 300.
    const Json* error = member(body, "error");
    throw ZealmanError("面板未返回工作流列表：" + cut(as_text(!empty(error) ? *error : body), 300));
}

std::optional<Json> fetch_workflow_config(const std::string& base_url, const std::string& workflow_id,
                                          http::Session* client) {
    // Stands outside the try block on purpose of its result: a malformed address raises
    // ZealmanError, while a panel that cannot be reached gives `std::nullopt`.
    const std::string root = service_url(base_url);
    try {
        Client c(client);
        const http::Response response =
            send(*c.session, http::get(root + "/api/workflow/config/" + media::_quote(workflow_id)), 30);
        if (response.status < 200 || response.status > 299) return std::nullopt;
        Json body = response.json();
        if (!body.is_object()) return std::nullopt;
        return body;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json workflow_config(const std::string& base_url, const std::string& workflow_id, http::Session* client) {
    // Here an unreadable configuration and an empty one look the same. Code that must tell them
    // apart, as generate does before paying, calls fetch_workflow_config itself.
    auto config = fetch_workflow_config(base_url, workflow_id, client);
    return config ? *config : Json::object();
}

// Calls the client directly instead of through send, so a stop here is not turned into
// ZealmanCancelled; the caller has to test `cancelled` again afterwards. The answer's status is
// not looked at either.
void clear_memory(http::Session& client, const std::string& root, const Cancelled& cancelled) {
    try {
        http::Request request =
            http::post_json(root + "/api/comfy/proxy/free", Json{{"unload_models", true}, {"free_memory", true}});
        request.timeouts = each(60);
        request.follow_redirects = true;
        request.cancelled = cancelled;
        client.send(request);
    } catch (const std::exception&) {
        // memory clean-up is a courtesy to the panel; the clip goes on without it
    }
}

// Returns the name the panel gave the stored file, which need not be the local file name. That
// returned name is what belongs in the workflow's inputs.
std::string _upload(http::Session& client, const std::string& root, const stdfs::path& path,
                    const Cancelled& cancelled) {
    if (!fs::is_regular_file(path)) throw ZealmanError("参考图片不存在：" + path.string());
    static const std::vector<std::pair<std::string, std::string>> types = {
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
        {".gif", "image/gif"}, {".bmp", "image/bmp"},  {".mp4", "video/mp4"},   {".wav", "audio/wav"},
    };
    std::string type = "application/octet-stream";
    // The extension is lowered before the lookup, so "A.JPG" is sent as image/jpeg; an unlisted
    // extension keeps the general binary type.
    const std::string ext = text::ascii_lower(path.extension().string());
    for (const auto& [e, t] : types)
        if (e == ext) type = t;
    http::Request request;
    request.method = "POST";
    request.url = root + "/api/comfy/upload/file";
    request.form.push_back({"file", "", path, path.filename().string(), type});
    request.form.push_back({"overwrite", "true", {}, {}, {}});
    const http::Response response = send(client, request, 120, cancelled, STOPPED_BEFORE_SUBMIT);
    require_2xx(response, request.url);
    Json body;
    try {
        body = response.json();
    } catch (const JsonParseError&) {
        throw ZealmanError("参考图上传失败：面板返回了非 JSON 内容");
    }
    // A 2xx answer alone does not count as stored: without a name there is nothing the workflow
    // could refer to, so the upload fails.
    if (const Json* name = member(body, "name"); !empty(name)) return as_text(*name);
    throw ZealmanError("参考图上传失败：" + cut(as_text(body), 300));
}

// Writes to a side file and moves it into place only after status and size have passed, so a
// failed or stopped download leaves an earlier target untouched.
void _download(http::Session& client, const std::string& root, const std::string& url, const stdfs::path& target,
               const Cancelled& cancelled) {
    std::string address;
    if (text::starts_with(url, "http://") || text::starts_with(url, "https://")) {
        address = url;
    } else {
        std::size_t i = 0;
        while (i < url.size() && url[i] == '/') ++i;
        address = root + "/" + url.substr(i);
    }
    // Only web addresses are fetched, whatever the panel answered.
    if (!media::is_web_address(address)) throw ZealmanError("Zealman 返回的视频地址无效");
    // Lies in the target's own folder, so the final rename does not have to cross file systems.
    const stdfs::path side = target.parent_path() / (target.filename().string() + ".download");
    // Removes the side file on every way out, exceptions included. After a successful rename there
    // is nothing left to remove, and the error_code form keeps the destructor from throwing.
    struct Cleanup {
        const stdfs::path& p;
        ~Cleanup() {
            std::error_code ec;
            stdfs::remove(p, ec);
        }
    } cleanup{side};
    http::Request request = http::get(address);
    request.download_to = side;
    const http::Response response = send(client, request, 600, cancelled, STOPPED_WHILE_DOWNLOADING);
    require_2xx(response, address);
    std::error_code ec;
    const auto size = stdfs::is_regular_file(side, ec) ? stdfs::file_size(side, ec) : 0;
    // A success status can still come with an empty or tiny body; anything under 1024 bytes is
    // refused before it can replace the target.
    if (size < 1024) throw ZealmanError("Zealman 返回的视频文件过小或为空");
    stdfs::rename(side, target);
}

// ---- input mapping ----------------------------------------------------------

Json _extra_inputs(const models::VideoConfig& config) {
    // Blank text means no extra inputs. Text that is valid JSON but not an object, such as [1], is
    // refused, because generate sets and erases members on the result.
    const std::string raw = text::strip(config.panel_extra);
    if (raw.empty()) return Json::object();
    Json parsed;
    try {
        parsed = json::parse(raw);
    } catch (const JsonParseError& e) {
        std::throw_with_nested(ZealmanError(std::string("附加输入参数须为 JSON 对象：") + e.what()));
    }
    if (!parsed.is_object()) throw ZealmanError("附加输入参数须为 JSON 对象");
    return parsed;
}

namespace {

Json section(const Json& api_config, const char* key) { return object_or_empty(member(api_config, key)); }

// Only a real boolean true counts; 1 or "true" does not switch a parameter on.
bool enabled(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// False for empty text, so a bare "ref_image_" is not taken for a numbered slot.
bool digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A slot number from a panel's configuration; an absurdly long one saturates
// instead of overflowing.
std::int64_t slot_index(const std::string& digit_run) {
    // One below the maximum, so that _max_images can still add 1 to a saturated index without
    // overflow.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() - 1;
    std::int64_t n = 0;
    for (char c : digit_run) {
        // Tested before multiplying, because signed overflow is undefined. For "12", n goes from 0
        // to 1 to 12; a run that would pass the limit returns the limit.
        if (n > (limit - (c - '0')) / 10) return limit;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

// Turns a node key into the input name the panel expects: the mapped "apiNames" entry if there is
// one, else the key itself, cut after its last ":". An unmapped "12:seconds" gives "seconds".
std::string _semantic(const Json& api_config, const std::string& node_key) {
    const Json names = section(api_config, "apiNames");
    std::string name = node_key;
    if (const Json* mapped = member(names, node_key); !empty(mapped)) name = as_text(*mapped);
    const std::size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Looks for the input that takes the clip length among the enabled parameters, in three passes
// from strongest to weakest sign: the input's own name, then words in the node title or label,
// then the label alone. The first match wins, so the order of the passes matters.
std::string _duration_key(const Json& api_config, const Json& templ) {
    const Json params = section(api_config, "enabledParams");
    const Json labels = section(api_config, "customLabels");
    std::vector<std::string> keys;
    for (const auto& [key, value] : params.items())
        if (enabled(value)) keys.push_back(key);
    for (const auto& key : keys) {
        // Lower case serves the comparison only; the name is returned as the panel spells it,
        // "Duration" staying "Duration".
        const std::string s = text::lower(_semantic(api_config, key));
        if (s == "seconds" || s == "duration" || s == "duration_seconds") return _semantic(api_config, key);
    }
    // Node table keyed by node id (a member name up to its first ":").
    std::map<std::string, Json> nodes;
    if (templ.is_object())
        for (const auto& [id, node] : templ.items()) {
            const std::string nid = id.substr(0, id.find(':'));
            // Several members can share an id: "12:3" and "12:4" both belong to "12", and the
            // first one met is kept.
            if (!nodes.count(nid)) nodes[nid] = node.is_object() ? node : Json::object();
        }
    auto label_of = [&](const std::string& key) {
        const Json* l = member(labels, key);
        return empty(l) ? std::string() : as_text(*l);
    };
    for (const auto& key : keys) {
        const auto it = nodes.find(key.substr(0, key.find(':')));
        // A key without a node in the template gets an empty one, so its title and class stay
        // empty and its label alone can still match.
        const Json node = it == nodes.end() ? Json::object() : it->second;
        std::string title, cls;
        if (const Json* meta = member(node, "_meta"); !empty(meta) && meta->is_object())
            if (const Json* t = member(*meta, "title"); !empty(t)) title = as_text(*t);
        if (const Json* c = member(node, "class_type"); !empty(c)) cls = as_text(*c);
        const std::string probe = text::lower(title + " " + label_of(key));
        const bool word = text::contains(probe, "duration") || text::contains(probe, "second") ||
                          text::contains(probe, "时长") || text::contains(probe, "秒");
        // The class test keeps out, for example, a text node that merely mentions a duration in
        // its title. An unknown class is let through.
        if (word && (cls == "PrimitiveFloat" || cls == "PrimitiveInt" || cls.empty())) return _semantic(api_config, key);
    }
    // Catches nodes of other classes that the previous pass turned down, but only if the label is
    // exactly one of these words.
    for (const auto& key : keys) {
        const std::string label = text::lower(label_of(key));
        if (label == "seconds" || label == "duration" || label == "时长" || label == "秒数")
            return _semantic(api_config, key);
    }
    return "seconds";
}

std::int64_t _max_images(const Json& api_config, const Json&) {
    // Slots are counted from the highest index, not from the number of entries: "ref_image_0" and
    // "ref_image_3" give 3 + 1 = 4. Without any numbered slot the result is 2.
    std::int64_t highest = -1;
    const Json names = section(api_config, "apiNames");
    const Json params = section(api_config, "enabledParams");
    for (const auto& [key, value] : names.items()) {
        const std::string name = as_text(value);
        if (text::starts_with(name, "ref_image_") && digits(name.substr(10)))
            highest = std::max<std::int64_t>(highest, slot_index(name.substr(10)));
    }
    // Enabled parameters are read only when the mapped names show no slot. The text after the last
    // "ref_image_" must be all digits, so "7:ref_image_2" gives index 2.
    if (highest < 0)
        for (const auto& [key, value] : params.items()) {
            if (!enabled(value)) continue;
            const std::size_t at = key.rfind("ref_image_");
            if (at == std::string::npos) continue;
            const std::string rest = key.substr(at + 10);
            if (digits(rest)) highest = std::max<std::int64_t>(highest, slot_index(rest));
        }
    return highest < 0 ? 2 : highest + 1;
}

std::set<std::string> _exposed_inputs(const Json& api_config) {
    std::set<std::string> out;
    const Json names = section(api_config, "apiNames");
    const Json params = section(api_config, "enabledParams");
    // Mapped names are taken whole, without the cut at ":" that _semantic makes. Only when there
    // are none do the enabled parameters stand in.
    for (const auto& [key, value] : names.items()) out.insert(as_text(value));
    if (out.empty())
        for (const auto& [key, value] : params.items())
            if (enabled(value)) out.insert(_semantic(api_config, key));
    return out;
}

// Changes `extra` in place and returns the same object. If the workflow exposes either ratio
// input, "aspect_ratio" is always set, and "aspect_ratio_2" is set to the same value or removed,
// so the two never disagree.
Json& _normalize_aspect(Json& extra, const Json& api_config) {
    const auto exposed = _exposed_inputs(api_config);
    const bool first = exposed.count("aspect_ratio") > 0, second = exposed.count("aspect_ratio_2") > 0;
    // With neither input exposed, a ratio the user gave under "aspect_ratio" stays as it is and no
    // default is added.
    if (!first && !second) {
        extra.erase("aspect_ratio_2");
        return extra;
    }
    std::string ratio = DEFAULT_ASPECT_RATIO;
    // The first input's value wins over the second's, and the default applies only when both are
    // empty. With both exposed and only "aspect_ratio_2" given, its value is copied to both.
    if (const Json* a = member(extra, "aspect_ratio"); !empty(a)) ratio = as_text(*a);
    else if (const Json* b = member(extra, "aspect_ratio_2"); !empty(b)) ratio = as_text(*b);
    extra["aspect_ratio"] = ratio;
    if (second) extra["aspect_ratio_2"] = ratio;
    else extra.erase("aspect_ratio_2");
    return extra;
}

Json build_input_values(const std::string& prompt, std::int64_t duration, const std::vector<std::string>& references,
                        const Json& extra, const std::string& duration_key, std::int64_t max_images) {
    Json out = Json::object();
    out["prompt"] = prompt;
    out[duration_key] = duration;
    std::size_t used = references.size();
    // Zero means no limit, and a negative limit means no pictures. Three references with a limit
    // of 2 fill "ref_image_0" and "ref_image_1"; the third is left out.
    if (max_images != 0) used = std::min<std::size_t>(used, static_cast<std::size_t>(std::max<std::int64_t>(0, max_images)));
    for (std::size_t i = 0; i < used; ++i) out["ref_image_" + std::to_string(i)] = references[i];
    // Written last, so an extra input replaces a prompt, duration or picture of the same name.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

// ---- the clip run -----------------------------------------------------------

Json generate(const models::VideoConfig& config, const std::string& prompt, std::int64_t duration,
              const stdfs::path& target, const std::vector<std::string>& reference_paths,
              const std::optional<stdfs::path>& previous_clip, const Cancelled& cancelled,
              const GenerateOptions& options) {
    const std::string root = service_url(config.base_url);
    const std::string workflow_id = text::strip(config.workflow_id);
    if (workflow_id.empty()) throw ZealmanError("请选择 Zealman 面板中已保存的 U30 工作流");
    std::vector<std::string> refs;
    // Paths that are not regular files are left out here, and so count neither for the uploads nor
    // for the fingerprint.
    for (const auto& p : reference_paths)
        if (!p.empty() && fs::is_regular_file(p)) refs.push_back(p);

    Json extra = _extra_inputs(config);
    // An unreadable configuration would change the inputs and so the
    // fingerprint: this call fails instead of paying for a new task.
    const auto saved = fetch_workflow_config(root, workflow_id, options.client);
    if (!saved) throw ZealmanError("暂时无法读取 Zealman 面板中已保存工作流的配置，请确认面板在线后重试");
    const Json api_config = object_or_empty(member(*saved, "api_config"));
    const Json templ = object_or_empty(member(*saved, "workflow_template"));
    // A 16:9 setting overrides a ratio typed into the extra inputs; any other setting leaves that
    // ratio, or the default, in force. This must precede _normalize_aspect, which copies the value
    // to the second input.
    if ((config.aspect_ratio.empty() ? "9:16" : config.aspect_ratio) == "16:9") extra["aspect_ratio"] = "16:9 (Widescreen)";
    _normalize_aspect(extra, api_config);
    std::string duration_key;
    if (const Json* key = member(extra, "duration_key")) duration_key = as_text(*key);
    else duration_key = _duration_key(api_config, templ);
    // This entry only tells where the duration goes and is not a workflow input, so it must be
    // gone before `extra` is hashed and sent.
    extra.erase("duration_key");
    const std::int64_t slots = _max_images(api_config, templ);

    const bool has_previous = previous_clip && fs::is_regular_file(*previous_clip);
    const media::input_files::FileForms forms(target, options.earlier_project_dirs);
    // Hashes everything that identifies the clip, with file names written in the given form; form
    // 0 is the one used for new records. Changing what goes in gives unchanged clips another
    // fingerprint, so their stored tasks would no longer match and would be paid for again.
    const auto fingerprint_in = [&](std::size_t form) {
        // A file's version is its content or its time, 0 when it went away.
        const auto entry = [&](const std::string& p) {
            const auto name = forms.name(form, p);
            Json v = media::input_files::version(name, p);
            return Json::array({name.text, v.is_null() ? Json(0) : std::move(v)});
        };
        Json fingerprint_record = Json::object();
        fingerprint_record["workflow_id"] = workflow_id;
        fingerprint_record["root"] = root;
        fingerprint_record["prompt"] = prompt;
        fingerprint_record["duration"] = duration;
        fingerprint_record["extra"] = extra;
        Json ref_entries = Json::array();
        // Order counts, because the position of a reference decides its slot.
        for (const auto& p : refs) ref_entries.push_back(entry(p));
        fingerprint_record["refs"] = ref_entries;
        fingerprint_record["previous"] = has_previous ? entry(previous_clip->string()) : Json();
        json::DumpOptions dump_options;
        // Sorted keys make equal inputs give equal text, whatever order the members were added in.
        dump_options.sort_keys = true;
        return digest::sha256_hex(json::dump(fingerprint_record, dump_options));
    };
    const std::string fingerprint = fingerprint_in(0);

    const stdfs::path task_file = media::sibling_with_suffix(target, ".zealman_task.json");
    if (target.has_parent_path()) fs::make_dirs(target.parent_path());
    Client c(options.client);

    Json state = Json::object();
    // A record that does not parse raises here, before anything is submitted, instead of passing
    // for a missing one.
    if (fs::exists(task_file)) state = json::parse(fs::read_utf8(task_file));
    if (state.is_object() && state.value("fingerprint", Json()).is_string() &&
        forms.earlier_form(state["fingerprint"].get<std::string>(), fingerprint, fingerprint_in)) {
        // Recorded before files counted by place and content: the same
        // inputs, so the same task, now under today's fingerprint.
        state["fingerprint"] = fingerprint;
        media::write_task_file(task_file, state, /*ensure_ascii=*/false);
    }
    // A record for other inputs is dropped as a whole, its task number and client id included, so
    // the clip starts as a new task.
    if (!state.is_object() || state.value("fingerprint", Json()) != fingerprint) state = Json::object();
    std::string prompt_id;
    if (const Json* id = member(state, "prompt_id"); !empty(id)) prompt_id = as_text(*id);
    const stdfs::path marker = media::sibling_with_suffix(target, ".zealman_submit_pending.json");
    // A kill between saving the task and removing the marker leaves both.
    if (!prompt_id.empty())
        media::settle_pending(marker, media::input_files::marker_fingerprint(marker, fingerprint, forms, fingerprint_in));
    // The finished clip is returned without a poll or a submission, in the same shape as after a
    // fresh run.
    if (!prompt_id.empty() && media::already_downloaded(state, target))
        return Json{{"task_id", prompt_id}, {"path", target.string()}, {"provider", "zealman"}};

    // Runs only when no task is on record for these inputs; with a stored number control goes
    // straight to the polling loop.
    if (prompt_id.empty()) {
        if (cancelled && cancelled()) throw ZealmanCancelled(STOPPED_BEFORE_SUBMIT);
        media::PaidSubmission submission(
            marker, media::input_files::marker_fingerprint(marker, fingerprint, forms, fingerprint_in), "Zealman 面板");
        // Comes before the memory clean-up and the uploads, so if it raises, no preparation has
        // reached the panel.
        submission.check();
        clear_memory(*c.session, root, cancelled);
        std::vector<std::string> names;
        std::string send_prompt = prompt;
        if (has_previous) {
            stdfs::path frame;
            try {
                frame = autodl_comfyui::_last_frame(*previous_clip,
                                                    media::sibling_with_suffix(target, ".last_frame.png"));
            } catch (const autodl_comfyui::ComfyWorkflowError& e) {
                // Same cut and message; this client's own error, so the front door retries it.
                throw ZealmanError(e.what());
            }
            // Uploaded ahead of the references so that it becomes "ref_image_0", the picture the
            // anchored prompt calls "<Picture 1>". The fingerprint keeps the caller's prompt
            // without the anchor.
            names.push_back(_upload(*c.session, root, frame, cancelled));
            send_prompt = h3_anchor::apply_continuation_anchor(prompt, Json("<Picture 1>"));
        }
        for (const auto& p : refs) names.push_back(_upload(*c.session, root, p, cancelled));
        // The frame uses up a slot: with 3 slots, a frame and 3 references, the last reference is
        // uploaded but not passed to the workflow.
        const Json input_values = build_input_values(send_prompt, duration, names, extra, duration_key, slots);
        std::string client_id;
        if (const Json* id = member(state, "client_id"); !empty(id)) client_id = as_text(*id);
        if (client_id.empty()) client_id = new_client_id();
        http::Request request = http::post_json(
            root + "/api/workflow/generate",
            Json{{"workflow_id", workflow_id}, {"input_values", input_values}, {"client_id", client_id}});
        request.timeouts = each(120);
        request.follow_redirects = true;
        // A stop during the preparation pays for nothing. The submission
        // itself is never cut short: its answer names the paid task.
        if (cancelled && cancelled()) throw ZealmanCancelled(STOPPED_BEFORE_SUBMIT);
        const http::Response response = submission.send(request);
        require_2xx(response, request.url);
        Json answer;
        try {
            answer = response.json();
        } catch (const JsonParseError&) {
            std::throw_with_nested(ZealmanError("提交任务失败：面板返回了非 JSON 内容"));
        }
        if (answer.is_object())
            if (const Json* id = member(answer, "prompt_id"); !empty(id)) prompt_id = as_text(*id);
        // Without a task number there is nothing to poll, so the run fails and no task record is
        // written.
        if (prompt_id.empty()) {
            std::string detail = "无有效响应";
            if (answer.is_object()) {
                const Json* error = member(answer, "error");
                detail = cut(as_text(!empty(error) ? *error : answer), 500);
            }
            throw ZealmanError("Zealman 拒绝任务：" + detail);
        }
        state = Json{{"fingerprint", fingerprint}, {"prompt_id", prompt_id}, {"client_id", client_id}};
        // Saved before the first poll, so a stop, a failed query or a crash from here on resumes
        // this task instead of submitting again.
        media::write_task_file(task_file, state, /*ensure_ascii=*/false);
    }

    // With the default options this is 900 polls with 2-second pauses, about 1800 seconds of
    // waiting plus the time the requests take.
    for (int poll = 0; poll < options.max_polls; ++poll) {
        if (cancelled && cancelled()) throw ZealmanCancelled(STOPPED_WHILE_RUNNING);
        const http::Response response =
            send(*c.session, http::get(root + "/api/workflow/result?prompt_id=" + media::_quote(prompt_id)), 90,
                 cancelled, STOPPED_WHILE_RUNNING);
        // The address is passed without its query, which keeps the task number out of the status
        // error.
        require_2xx(response, root + "/api/workflow/result");
        Json answer;
        try {
            answer = response.json();
        } catch (const JsonParseError&) {
            std::throw_with_nested(ZealmanError("查询任务失败：面板返回了非 JSON 内容"));
        }
        if (!answer.is_object()) throw ZealmanError("查询任务失败：" + cut(as_text(answer), 300));
        // Read before "pending", so an answer that carries an error ends the run even if it also
        // says the task is pending.
        if (const Json* error = member(answer, "error"); !empty(error))
            throw ZealmanError("Zealman 任务失败：" + cut(as_text(*error), 500));
        const Json* pending = member(answer, "pending");
        // Only an explicit false means finished; a missing or null "pending" leads to another
        // poll.
        if (pending && pending->is_boolean() && !pending->get<bool>()) {
            const Json* results = member(answer, "results");
            std::string url;
            if (!empty(results) && results->is_array())
                for (const auto& item : *results) {
                    if (!item.is_object()) continue;
                    const Json* type = member(item, "type");
                    const Json* u = member(item, "url");
                    // The first video entry with an address is taken; images and entries without
                    // one are passed over.
                    if (type && as_text(*type) == "video" && !empty(u)) {
                        url = as_text(*u);
                        break;
                    }
                }
            if (url.empty()) throw ZealmanError("工作流已完成但没有视频结果；请确认 U30 工作流包含视频保存节点");
            _download(*c.session, root, url, target, cancelled);
            // Recorded only after the file is in place. If the download raises, the record still
            // holds the task number, and the next call fetches the result again.
            media::record_download(task_file, state, target, /*ensure_ascii=*/false);
            return Json{{"task_id", prompt_id}, {"path", target.string()}, {"provider", "zealman"}};
        }
        media::_pause(options.poll_interval, cancelled);
    }
    // Running out of polls does not give the task up: its record stays, and a call with the same
    // inputs goes on polling.
    throw ZealmanError(
        "Zealman 视频任务仍在运行；任务编号已保存，下次可继续查询。\n"
        "提示：面板重启会清空 ComfyUI 历史，若实例曾重启，请点击“重新生成”提交新任务");
}

}  // namespace app::zealman
