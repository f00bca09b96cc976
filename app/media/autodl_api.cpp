/*
 * Runs paid video tasks on a hosted ComfyUI workflow: builds one request from prompt, settings and
 * reference files, submits it, polls the task and downloads the clip. Generation fingerprints the
 * request, takes the clip's lock, then resumes the task saved beside the clip or submits a new
 * one. A marker file is written before sending and stays while the outcome is unclear, so the same
 * content is not paid for twice; the saved task id replaces it. Status reads and downloads during
 * generation go through a retry helper, submission does not.
 */
#include "app/media/autodl_api.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/file_hash.h"
#include "app/media/media_core.h"
#include "app/media/workflow_common.h"
#include "app/media/paid_submission.h"
#include "app/project/storage.h"
#include "app/prompting/h3_anchor.h"

namespace app::autodl_api {

namespace {

// Fewest bytes a downloaded clip may have; a shorter body is refused before it can replace the
// target file.
constexpr std::uintmax_t MIN_VIDEO_BYTES = 1024;

// The default value stands for a path that is empty, missing or unreadable, so callers test
// regular and size without handling an error.
struct FileStat {
    bool regular = false;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
};

// Follows symbolic links, so a link to an ordinary file counts as regular while a folder does not.
FileStat stat_of(const std::string& p) {
    struct stat st {};
    FileStat out;
    if (p.empty() || ::stat(p.c_str(), &st) != 0) return out;
    out.regular = S_ISREG(st.st_mode);
    out.size = static_cast<std::uintmax_t>(st.st_size);
    // Seconds and nanoseconds are joined in one integer: 2 s and 5 ns give 2000000005. The cast
    // comes first so that the product is computed in 64 bits.
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return out;
}

// The error_code overload reports failure without throwing, and the code is dropped. That lets a
// destructor or an error path call this, also when the file is already gone.
void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

// The value under key of a record, or null.
const Json& member(const Json& record, const char* key) {
    // The function returns a reference, so the null must outlive the call. Otherwise the reference
    // points into record, which has to stay alive as long as the result is used. Because a
    // non-object also gives null, lookups can be nested without checks in between.
    static const Json none;
    if (!record.is_object()) return none;
    const auto it = record.find(key);
    return it == record.end() ? none : *it;
}

std::string text_of(const Json& v) { return value::text_or_empty(v); }

// The first of the keys that is present and not empty, as text; else the whole value.
std::string first_filled(const Json& record, std::initializer_list<const char*> keys) {
    // Present but empty values are passed over, so an empty "msg" lets "error" speak. With none
    // filled, the message shows the whole record instead of nothing.
    for (const char* key : keys) {
        if (value::truthy(member(record, key))) return value::text_form(member(record, key));
    }
    return value::text_form(record);
}

// Redaction comes before the cut: cutting first could leave the front part of a secret that no
// longer matches as a whole.
std::string cut(const std::string& s, std::size_t n) { return text::left(media::redact(s), n); }

// A task id made safe for a request path.
std::string id_for_path(const std::string& id) {
    // Both names are path segments with a meaning of their own, and percent-quoting normally
    // leaves dots as they are, so the request would address a different path.
    if (id == "." || id == "..") throw AutoDLAPIError("AutoDL 任务编号无效：" + id);
    return media::_quote(id);
}

// Keys travel in the clear only to this machine.
void check_transport(const std::string& root, const std::string& token) {
    // Called for its check alone; the returned root is dropped. The rethrow gives callers this
    // module's error type with the same message.
    try {
        media::_service_root(root, "", token);
    } catch (const media::MediaError& e) {
        throw AutoDLAPIError(e.what());
    }
}

// One task-result request: the parsed answer; a status outside 2xx is the
// HTTP status error, a body that is not JSON the parser's error.
Json task_result(http::Session& client, const std::string& root, const std::string& token, const std::string& id,
                 double timeout, const Cancelled& cancelled = {}) {
    http::Request request =
        http::get(root + "/api/v1/comfyui/comfyui_workflow/result/" + id_for_path(id), {{"Authorization", token}});
    request.follow_redirects = true;
    // A stop ends a slow read; the read retry then sees the stop itself.
    request.cancelled = cancelled;
    request.timeouts = {timeout, timeout, 0};
    const http::Response response = client.send(request);
    // The status is judged before the body is parsed. An error page would otherwise surface as a
    // JSON error, and _retry_read could not tell a lasting refusal from a passing failure.
    if (response.status < 200 || response.status >= 300) {
        throw http::StatusError(response.status, "AutoDL 查询失败：HTTP " + std::to_string(response.status));
    }
    return json::parse(response.body);
}

// Statuses that may clear by themselves, so _retry_read tries the read again. Others, such as 401
// or 404, end it at the first answer.
bool retryable_status(long s) { return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

// ISO 8601 with an optional fraction and offset to POSIX seconds.
std::optional<double> parse_iso(std::string s) {
    // Turning Z into a numeric offset lets the one offset branch below handle both spellings.
    s = text::replace_all(s, "Z", "+00:00");
    int y, mo, d, h, mi, sec;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return std::nullopt;
    // Length of the fixed part, as in "2024-05-01T10:20:30"; a fraction or offset can start only
    // at this index.
    std::size_t pos = 19;
    double fraction = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t end = pos + 1;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
        // The leading zero makes ".25" read as 0.25, and a lone "." as 0.
        fraction = std::stod("0" + s.substr(pos, end - pos));
        pos = end;
    }
    // A time without an offset is taken as UTC. An offset needs its colon: "+08:00" is read, while
    // "+0800" yields no value.
    int offset = 0;
    if (pos < s.size()) {
        int oh = 0, om = 0;
        if ((s[pos] != '+' && s[pos] != '-') || std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) {
            return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC whatever the machine's time zone. The offset is subtracted
    // because local time runs ahead by it: 10:20:30+08:00 is 02:20:30 UTC.
    return static_cast<double>(::timegm(&tm)) + fraction - offset;
}

// Wall time rather than a steady clock, because it is compared with a submission time that may
// have been saved by an earlier process.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Slots = std::vector<std::pair<std::int64_t, std::string>>;

// An entry is a bare path, whose slot is its position in the list, or a [slot, path] pair. The
// position advances for both kinds: ["a.png", [3, "b.png"], "c.png"] gives slots 0, 3 and 2.
// Entries that are not existing regular files are dropped without shifting the slots of the
// others. Slot numbers are not range-checked here; generate skips those outside its limits.
Slots _slots(const Json& list) {
    Slots out;
    if (!list.is_array()) return out;
    std::int64_t position = 0;
    for (const auto& entry : list) {
        std::int64_t slot = position++;
        std::string path;
        if (entry.is_array() && entry.size() == 2) {
            slot = value::to_int_or_throw(entry[0]);
            path = entry[1].is_string() ? entry[1].get<std::string>() : value::text_form(entry[1]);
        } else {
            path = entry.is_string() ? entry.get<std::string>() : value::text_form(entry);
        }
        if (!path.empty() && stat_of(path).regular) out.emplace_back(slot, path);
    }
    return out;
}

// The part of the fingerprint that stands for a list of references. A file that its name form
// marks as by content enters with its SHA-256, so a new modification time alone changes nothing;
// any other file enters with that time. Records keep the order of the list, so reordering the
// references changes the fingerprint.
Json slot_records(const Slots& slots, const media::input_files::FileForms& forms, std::size_t form) {
    Json out = Json::array();
    for (const auto& [slot, path] : slots) {
        const auto name = forms.name(form, path);
        if (name.by_content)
            out.push_back(Json::array({slot, name.text, hashing::file_sha256(path)}));
        else
            out.push_back(Json::array({slot, name.text, stat_of(path).mtime_ns}));
    }
    return out;
}

}  // namespace

// ---- service access ----------------------------------------------------------

const std::vector<std::pair<std::pair<std::string, std::string>, std::string>>& TIER_TO_API() {
    // Pairs of tier and aspect ratio with the label the workflow takes. The highest label is 768p,
    // which is why 1080p and 720p share their entries.
    static const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> table = {
        {{"480p", "9:16"}, "480p竖"},  {{"480p", "16:9"}, "480p横"},  {{"720p", "9:16"}, "768p竖"},
        {{"720p", "16:9"}, "768p横"},  {{"1080p", "9:16"}, "768p竖"}, {{"1080p", "16:9"}, "768p横"},
    };
    return table;
}

// Both inputs are normalized before the lookup, so the table needs only the normalized spellings.
// A pair it does not hold gets the default label.
std::string resolution_for(const Json& tier, const Json& aspect_ratio) {
    const std::pair<std::string, std::string> key = {models::normalize_video_resolution(tier),
                                                     models::normalize_video_aspect_ratio(aspect_ratio)};
    for (const auto& [k, label] : TIER_TO_API()) {
        if (k == key) return label;
    }
    return DEFAULT_RESOLUTION;
}

// Text that shows the requested tier and, where it differs, what is really rendered: "1080p" gives
// "1080p → 768p（工作流上限）", "480p" stays "480p". A blank tier counts as 720p.
std::string effective_resolution(const Json& tier, const Json& aspect_ratio) {
    std::string requested = text::lower(text::strip(text_of(tier)));
    if (requested.empty()) requested = "720p";
    // Four characters keep "768p" and drop the orientation sign behind it.
    const std::string actual = text::left(resolution_for(requested, aspect_ratio), 4);
    if (requested == actual) return requested;
    return requested + " → " + actual + "（工作流上限）";
}

// Yields the root that the API paths are appended to. Trailing slashes go because those paths
// begin with one. A blank address, or one made of slashes alone, falls back to the default.
std::string service_url(const std::string& base_url) {
    std::string root = base_url.empty() ? std::string(DEFAULT_BASE) : base_url;
    root = text::strip(root);
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) root = DEFAULT_BASE;
    const auto sep = root.find("://");
    bool valid = sep != std::string::npos;
    std::string authority;
    if (valid) {
        const std::string scheme = text::ascii_lower(root.substr(0, sep));
        authority = root.substr(sep + 3, root.find_first_of("/?#", sep + 3) - (sep + 3));
        valid = (scheme == "http" || scheme == "https") && !authority.empty();
    }
    if (!valid) throw AutoDLAPIError(std::string("请填写 AutoDL API 完整地址，例如 ") + DEFAULT_BASE);
    // A user name or password in the address would travel with every request.
    if (authority.find('@') != std::string::npos) throw AutoDLAPIError("AutoDL API 地址不能包含用户名或密码");
    return root;
}

// The token is registered as a secret before it is handed out, thus before any request or error
// text can contain it.
std::string _token(const VideoConfig& config) {
    const std::string token = text::strip(config.api_key);
    if (token.empty()) throw AutoDLAPIError("缺少 AutoDL ComfyUI 分组 API Token（令牌管理 → 分组 ComfyUI）");
    media::remember_secret(token);
    return token;
}

// Asks once, without a token and without retries. A status outside 2xx is thrown as StatusError,
// an answer whose code is not "Success" as AutoDLAPIError. A successful answer with empty data
// gives an empty object, so callers can look up keys right away.
Json workflow_rules(const std::string& workflow_id, const std::string& base_url, http::Session* client) {
    const std::string root = service_url(base_url);
    media::workflow::CallClient c(client);
    http::Request request = http::get(root + "/api/v1/comfyui/workflows/" + workflow_id);
    request.follow_redirects = true;
    request.timeouts = {30, 30, 0};
    const http::Response response = (*c).send(request);
    if (response.status < 200 || response.status >= 300) {
        throw http::StatusError(response.status, "读取工作流参数失败：HTTP " + std::to_string(response.status));
    }
    const Json body = json::parse(response.body);
    if (!body.is_object() || value::text_form(member(body, "code")) != "Success" || !body.contains("code")) {
        const std::string detail = body.is_object() && value::truthy(member(body, "msg"))
                                       ? value::text_form(member(body, "msg"))
                                       : value::text_form(body);
        throw AutoDLAPIError("读取工作流参数失败：" + cut(detail, 300));
    }
    const Json& data = member(body, "data");
    return value::truthy(data) ? data : Json::object();
}

// Goes by the file extension alone, in any letter case: "A.JPG" is image/jpeg. The content is not
// looked at, and unknown extensions get the generic binary type.
std::string _content_type(const stdfs::path& path) {
    static const std::map<std::string, std::string> known = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},  {".webp", "image/webp"},
        {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},   {".flac", "audio/flac"}, {".gif", "image/gif"},
        {".bmp", "image/bmp"},  {".m4a", "audio/mp4"},   {".ogg", "audio/ogg"},  {".mp4", "video/mp4"},
    };
    const auto it = known.find(text::ascii_lower(path.extension().string()));
    return it == known.end() ? "application/octet-stream" : it->second;
}

// Gives the value that stands for a reference in the request body. A web address passes through
// unchanged; a local file is read whole into memory and becomes a data URI. Base64 makes it a
// third larger, so 3 MB of picture add about 4 MB to the body.
std::string upload_file(const std::string& path, const std::string& field, const VideoConfig& config,
                        http::Session* client, const std::string& root) {
    (void)field, (void)config, (void)client, (void)root;  // references travel inline; nothing is uploaded
    const std::string raw = text::strip(path);
    const std::string lower = text::ascii_lower(raw);
    if (text::starts_with(lower, "http://") || text::starts_with(lower, "https://")) return raw;
    if (!stat_of(path).regular) throw AutoDLAPIError("参考文件不存在：" + path);
    return "data:" + _content_type(path) + ";base64," + digest::base64(fs::read_bytes(path));
}

// Seeks to 0.08 s before the end and writes the first picture found there. At 25 frames a second
// that stretch holds about two frames. An existing target is overwritten.
stdfs::path _last_frame(const stdfs::path& clip, const stdfs::path& target) {
    if (!stat_of(clip.string()).regular) throw AutoDLAPIError("上一片段不存在：" + clip.string());
    const auto r = media::run_ffmpeg(
        {"-y", "-v", "error", "-sseof", "-0.08", "-i", clip.string(), "-frames:v", "1", target.string()}, 60);
    // The exit code alone is not enough: ffmpeg can finish with 0 without having written a frame.
    const FileStat out = stat_of(target.string());
    if (r.exit_code != 0 || !out.regular || out.size == 0) throw AutoDLAPIError("无法提取上一片段的结尾帧");
    return target;
}

// A blank setting means no extras. Anything but an object is refused, because generate merges the
// result into the request body key by key.
Json _extra_inputs(const VideoConfig& config) {
    const std::string raw = text::strip(config.panel_extra);
    if (raw.empty()) return Json::object();
    Json parsed;
    try {
        parsed = json::parse(raw);
    } catch (const JsonParseError& e) {
        throw AutoDLAPIError(std::string("附加输入参数须为 JSON 对象：") + e.what());
    }
    if (!parsed.is_object()) throw AutoDLAPIError("附加输入参数须为 JSON 对象");
    return parsed;
}

// ---- task status and late download ---------------------------------------------

Json query_status(const VideoConfig& config, const Json& task_id, http::Session* client, double timeout) {
    // One read with no retry and no change to local files. The message falls back from "message"
    // to "error", and a missing data record gives an empty status instead of an error. The whole
    // answer goes along as "raw", from which download_finished takes the results.
    const std::string root = service_url(config.base_url);
    const std::string token = _token(config);
    const std::string id = text::strip(text_of(task_id));
    if (id.empty()) throw AutoDLAPIError("缺少 AutoDL 任务编号，无法查询远端状态");
    check_transport(root, token);
    media::workflow::CallClient c(client);
    const Json answer = task_result(*c, root, token, id, timeout);
    if (!answer.is_object()) throw AutoDLAPIError("查询 AutoDL 任务失败：" + cut(value::text_form(answer), 300));
    if (value::truthy(member(answer, "error"))) {
        throw AutoDLAPIError("AutoDL 查询失败：" + cut(value::text_form(member(answer, "error")), 500));
    }
    const Json data = member(answer, "data").is_object() ? member(answer, "data") : Json::object();
    std::string message = text_of(member(data, "message"));
    if (message.empty()) message = text_of(member(data, "error"));
    return Json{{"status", text_of(member(data, "status"))}, {"message", message}, {"raw", answer}};
}

// Two passes. The first takes an item typed "video" or whose link ends in a video extension; the
// second settles for the first item with a "url". From [{"url": "a.png"}, {"url": "b.mp4?x=1"}] it
// picks the second, because the query is cut off for the extension test. The link is returned with
// its query intact. Empty text means there was no link.
std::string _video_url(const Json& results) {
    if (!results.is_array()) return "";
    for (const auto& item : results) {
        if (!item.is_object()) continue;
        std::string link = text_of(member(item, "url"));
        if (link.empty()) link = text_of(member(item, "file_url"));
        if (link.empty()) continue;
        const std::string kind = member(item, "type").is_null() ? "" : value::text_form(member(item, "type"));
        std::string bare = text::lower(link);
        bare = bare.substr(0, bare.find('?'));
        if (kind == "video" || text::ends_with(bare, ".mp4") || text::ends_with(bare, ".mov") ||
            text::ends_with(bare, ".webm")) {
            return link;
        }
    }
    for (const auto& item : results) {
        if (item.is_object() && value::truthy(member(item, "url"))) return value::text_form(member(item, "url"));
    }
    return "";
}

void _download(http::Session& client, const std::string& url, const stdfs::path& target,
               const Cancelled& cancelled) {
    // The link comes from the service's answer: nothing but the web is fetched.
    if (!media::is_web_address(url)) {
        throw AutoDLAPIError("AutoDL 返回的视频地址无效（只接受 http/https）：" + media::address_for_message(url));
    }
    // The transfer goes to a side file next to the target, so a broken download never leaves a
    // partial clip under the final name.
    stdfs::path side = target;
    side += ".download";
    // Removes the side file however the function is left. After a successful rename that name no
    // longer exists and the removal does nothing. The struct holds a reference, so side must be
    // declared before it.
    struct Drop {
        const stdfs::path& p;
        ~Drop() { remove_quietly(p); }
    } drop{side};
    http::Request request = http::get(url);
    request.follow_redirects = true;
    request.timeouts = {15, 60, 0};
    request.download_to = side;
    // A stop ends the transfer; the read retry then sees the stop itself.
    request.cancelled = cancelled;
    const http::Response response = client.send(request);
    if (response.status < 200 || response.status >= 300) {
        throw http::StatusError(response.status, "AutoDL 视频下载失败：HTTP " + std::to_string(response.status));
    }
    // Checked before the rename, so a short or empty body cannot overwrite a clip that is already
    // there.
    if (stat_of(side.string()).size < MIN_VIDEO_BYTES) throw AutoDLAPIError("AutoDL 返回的视频文件过小或为空");
    // Within one folder, rename replaces the target in a single step: readers see the old clip or
    // the whole new one.
    if (::rename(side.c_str(), target.c_str()) != 0) throw_errno(target.string(), errno);
}

// Runs a read up to three times. Passing HTTP statuses, transport failures and bodies that are not
// JSON are tried again; a lasting HTTP status ends it at once, and other exceptions go straight
// through. It must not wrap a submission, since repeating one could create a second paid task.
Json _retry_read(const std::function<Json()>& action, const std::string& stage, const std::string& task_id,
                 const Cancelled& cancelled) {
    std::exception_ptr last;
    const auto stopped = [&] {
        if (cancelled && cancelled()) throw AutoDLAPICancelled("视频任务已停止；任务编号已保存，下次继续查询");
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        stopped();
        try {
            return action();
        } catch (const http::StatusError& e) {
            if (!retryable_status(e.status())) {
                std::throw_with_nested(AutoDLAPIError("AutoDL " + stage + "失败（HTTP " + std::to_string(e.status()) +
                                                      "），任务 " + task_id + " 已保留"));
            }
            last = std::current_exception();
        } catch (const http::TransportError&) {
            last = std::current_exception();
        } catch (const JsonParseError&) {
            last = std::current_exception();
        }
        // A stop that ended this try (an aborted transfer) is told as a stop, the last try's included.
        stopped();
        // The pause doubles, 1 and then 2, and there is none after the last try.
        if (attempt < 2) media::_pause(static_cast<double>(1 << attempt), cancelled);
    }
    try {
        // The loop ends only after three caught failures, so last is set here. Rethrowing makes it
        // the current exception, which throw_with_nested needs to attach it as the cause.
        std::rethrow_exception(last);
    } catch (...) {
        std::throw_with_nested(_AutoDLReadUnavailable("AutoDL " + stage + "暂不可用，任务 " + task_id + " 已保留"));
    }
}

// Fetches the clip of a task without reading or writing its state file. With results given, the
// status query is skipped and the links are taken from them.
Json download_finished(const VideoConfig& config, const Json& task_id, const stdfs::path& target,
                       const std::optional<Json>& results, http::Session* client, double timeout) {
    (void)timeout;  // every request below carries its own time-outs
    const std::string id = text::strip(text_of(task_id));
    if (id.empty()) throw AutoDLAPIError("缺少 AutoDL 任务编号，无法下载");
    auto done = [&] {
        const FileStat st = stat_of(target.string());
        return st.regular && st.size > MIN_VIDEO_BYTES;
    };
    // A file above the minimum size counts as finished, and the call returns before any lock or
    // request.
    if (done()) {
        return Json{{"status", "SUCCESS"}, {"path", target.string()}, {"size", stat_of(target.string()).size}};
    }
    fs::make_dirs(target.has_parent_path() ? target.parent_path() : stdfs::path("."));
    // The clip's own lock: a generation or another download of this clip
    // would share the side file.
    const ClipLock lock = _lock_clip(target);
    media::workflow::CallClient c(client);
    Json links;
    if (!results) {
        const Json status = query_status(config, id, c.session);
        const std::string word = value::text_form(status["status"]);
        // A task that is not finished is no exception here: the caller gets its status, FAILED
        // included, with an empty path.
        if (word != "SUCCESS") return Json{{"status", status["status"]}, {"path", ""}};
        links = member(member(member(status, "raw"), "data"), "results");
    } else {
        links = *results;
    }
    const std::string url = _video_url(links);
    if (url.empty()) throw AutoDLAPIError("工作流已完成但没有视频结果");
    _retry_read(
        [&] {
            _download(*c, url, target);
            return Json();
        },
        "下载", id);
    const FileStat st = stat_of(target.string());
    if (!st.regular) throw AutoDLAPIError("下载完成但未找到视频文件");
    return Json{{"status", "SUCCESS"}, {"path", target.string()}, {"size", st.size}};
}

// ---- clip generation -----------------------------------------------------------

ClipLock::~ClipLock() {
    // Closing the descriptor releases the flock. The lock file itself stays on disk, where the
    // next caller opens it again.
    if (fd_ >= 0) ::close(fd_);
}

// Does not wait: if another holder has the lock, the call fails at once with the message that the
// clip is in use. The folder of the target must exist, since the lock file is created in it.
ClipLock _lock_clip(const stdfs::path& target) {
    const stdfs::path lock_path = media::sibling_with_suffix(target, ".autodl_api.lock");
    // O_CLOEXEC keeps programs started meanwhile, such as ffmpeg, from inheriting the descriptor.
    // An inherited copy would hold the lock after this process let go.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno(lock_path.string(), errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno. The system error is then thrown and caught
        // so that it travels as the nested cause.
        const int e = errno;
        ::close(fd);
        try {
            throw_errno(lock_path.string(), e);
        } catch (const FileError&) {
            std::throw_with_nested(AutoDLAPIError("该片段正在另一个生成任务中，请等待当前任务结束"));
        }
    }
    return ClipLock(fd);
}

// The record of a submitted task: fingerprint, task id, submission time, last status, poll count
// and, once the clip has arrived, its size.
stdfs::path state_file(const stdfs::path& target) {
    return media::sibling_with_suffix(target, ".autodl_api_task.json");
}

// Its presence without a saved task means that a submission was begun and its outcome is not
// known.
stdfs::path submit_marker(const stdfs::path& target) {
    return media::sibling_with_suffix(target, ".autodl_api_submit_pending.json");
}

// Identifies a request by all that shapes the clip, so that a saved task is resumed only for the
// same content. The token is not part of it: a new key still finds the old task. The form number
// selects how file names are written; 0 is the one used for new records. Changing any field here
// alters the hash of every request, and saved tasks would no longer be recognised.
std::string _fingerprint(const std::string& root, const std::string& workflow, const std::string& prompt,
                         std::int64_t duration, const std::string& resolution, const Json& extra, const Slots& refs,
                         const Slots& voices, const std::optional<std::string>& previous_clip,
                         const media::input_files::FileForms& forms, std::size_t form) {
    Json previous;  // null
    // The previous clip enters by content: touching or fetching it again
    // must not make its successor pay again.
    if (previous_clip && stat_of(*previous_clip).regular) {
        previous = Json::array({forms.name(form, *previous_clip).text, hashing::file_sha256(*previous_clip)});
    }
    const Json record = {{"root", root},
                         {"workflow", workflow},
                         {"prompt", prompt},
                         {"duration", duration},
                         {"resolution", resolution},
                         {"extra", extra},
                         {"refs", slot_records(refs, forms, form)},
                         {"voices", slot_records(voices, forms, form)},
                         {"previous", previous}};
    json::DumpOptions o;
    // Sorted keys make the hash independent of the order in which extra inputs were typed.
    o.sort_keys = true;
    return digest::sha256_hex(json::dump(record, o));
}

namespace {

// What one clip asks the hosted workflow for, worked out before anything is
// touched or sent.
struct Asked {
    std::string root, workflow, token, resolution;
    Json extra;
    Slots images, voices;
    media::input_files::FileForms forms;
};

// Does all the checks that can fail on settings alone: address, token, extra inputs and transport.
// generate calls it before creating the folder or taking the lock, and created_task uses the same
// result, so both compute equal fingerprints.
Asked asked_of(const VideoConfig& config, const std::string& prompt, std::int64_t duration, const stdfs::path& target,
               const Json& reference_paths, const std::optional<std::string>& previous_clip,
               const std::vector<std::string>& earlier_project_dirs) {
    Asked a;
    a.root = service_url(config.base_url);
    a.workflow = config.workflow_id.empty() ? std::string(DEFAULT_WORKFLOW) : config.workflow_id;
    a.token = _token(config);
    a.extra = _extra_inputs(config);
    // The resolution comes from the settings below. Left in the extras, it would overwrite that
    // choice in the body and also change the fingerprint.
    a.extra.erase("resolution");
    check_transport(a.root, a.token);
    const std::string aspect = config.aspect_ratio;
    const std::string requested = text::strip(config.resolution);
    if (!requested.empty()) {
        a.resolution = resolution_for(requested, aspect);
    } else {
        // Without a tier the default label is used, and 16:9 only swaps its orientation sign, as
        // "768p竖" would become "768p横".
        a.resolution = DEFAULT_RESOLUTION;
        if (aspect == "16:9") a.resolution = text::replace_all(a.resolution, "竖", "横");
    }
    a.images = _slots(reference_paths);
    a.voices = _slots(config.audio_references);
    a.forms = media::input_files::FileForms(target, earlier_project_dirs);
    return a;
}

}  // namespace

// Looks up the task already created for this content, without taking the lock or sending anything.
// Without a state file it returns empty text before the settings are checked, so a missing token
// is no error in that case.
std::string created_task(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                         const stdfs::path& target, const Json& reference_paths,
                         const std::optional<std::string>& previous_clip,
                         const std::vector<std::string>& earlier_project_dirs) {
    if (!fs::exists(state_file(target))) return "";
    const Asked a = asked_of(config, prompt, duration, target, reference_paths, previous_clip, earlier_project_dirs);
    const auto fingerprint_in = [&](std::size_t form) {
        return _fingerprint(a.root, a.workflow, prompt, duration, a.resolution, a.extra, a.images, a.voices,
                            previous_clip, a.forms, form);
    };
    const Json state = media::input_files::task_state(state_file(target), fingerprint_in(0), a.forms, fingerprint_in);
    return text_of(member(state, "task_id"));
}

// Returns once the clip is on disk. AutoDLAPIPending means that the task lives on and a later call
// with the same inputs continues it; AutoDLAPIUnconfirmed means that a task may exist without a
// known id, and the marker then blocks a repeat. Other failures come as AutoDLAPIError or
// AutoDLAPICancelled.
Json generate(const VideoConfig& config, const std::string& prompt, std::int64_t duration, const stdfs::path& target,
              const Json& reference_paths, const std::optional<std::string>& previous_clip, const Cancelled& cancelled,
              const GenerateOptions& options) {
    // Preparation: nothing is touched and nothing is sent.
    const Asked a =
        asked_of(config, prompt, duration, target, reference_paths, previous_clip, options.earlier_project_dirs);
    const std::string& root = a.root;
    const std::string& workflow = a.workflow;
    const std::string& token = a.token;
    const std::string& resolution = a.resolution;
    const Json& extra = a.extra;
    const Slots& images = a.images;
    const Slots& voices = a.voices;
    const media::input_files::FileForms& forms = a.forms;
    const auto fingerprint_in = [&](std::size_t form) {
        return _fingerprint(root, workflow, prompt, duration, resolution, extra, images, voices, previous_clip, forms,
                            form);
    };
    const std::string fingerprint = fingerprint_in(0);
    const stdfs::path state_path = state_file(target);
    const stdfs::path marker = submit_marker(target);
    // Must come before the lock, whose file lives in this folder.
    fs::make_dirs(target.has_parent_path() ? target.parent_path() : stdfs::path("."));

    // Held until the function returns, through submission, polling and download. State and marker
    // are read after it, so another generation of this clip cannot change them in between.
    const ClipLock lock = _lock_clip(target);
    media::workflow::CallClient c(options.client);

    // Resume decision.
    bool earlier = false;
    Json state = media::input_files::task_state(state_path, fingerprint, forms, fingerprint_in, &earlier);
    // A record that matched in an earlier form is written back, so the file on disk agrees with
    // the state used from here on.
    if (earlier) storage::write_json(state_path, state);
    std::string task_id = text_of(member(state, "task_id"));
    // A kill between saving the task and removing the marker leaves both.
    if (!task_id.empty())
        media::settle_pending(marker, media::input_files::marker_fingerprint(marker, fingerprint, forms, fingerprint_in));
    const Json result = {{"task_id", task_id}, {"path", target.string()}, {"provider", "autodl_api"}};
    if (!task_id.empty() && value::truthy(member(state, "downloaded_size"))) {
        const FileStat st = stat_of(target.string());
        const auto recorded = value::to_int(member(state, "downloaded_size"));
        // The clip counts as done only if its size equals the recorded one. If 5000000 was
        // recorded and the file now has 4999999 bytes, or is gone, the code goes on to poll the
        // same task and download again, without a new submission.
        if (st.regular && recorded && static_cast<std::int64_t>(st.size) == *recorded) return result;
    }

    // With a saved task this whole block is skipped and polling starts directly. A marker without
    // a task is an unsettled submission: unless _retire_stale_pending lets it go, the call stops
    // here rather than risk paying twice.
    if (task_id.empty()) {
        if (fs::exists(marker) &&
            !media::_retire_stale_pending(
                marker, media::input_files::marker_fingerprint(marker, fingerprint, forms, fingerprint_in))) {
            throw AutoDLAPIUnconfirmed(
                "AutoDL 上次提交尚未确认（本次内容未变），已保留记录，暂不重复提交；请先到 AutoDL 平台核对任务是否已创建，避免重复扣费");
        }
        if (cancelled && cancelled()) throw AutoDLAPICancelled("视频任务已停止");
        Json body = {{"prompt", prompt}, {"duration", duration}, {"resolution", resolution}};
        // Extras may replace the duration set above. A "prompt" among them has no effect, because
        // the prompt is written again below, as are the reference keys in use.
        for (const auto& [key, v] : extra.items()) body[key] = v;
        std::string final_prompt = prompt;
        std::map<std::int64_t, std::string> image_map;
        // If two references name the same slot, the later one in the list wins.
        for (const auto& [slot, path] : images) image_map[slot] = path;
        if (previous_clip && stat_of(*previous_clip).regular) {
            const stdfs::path frame =
                _last_frame(*previous_clip, media::sibling_with_suffix(target, ".last_frame.png"));
            // The closing frame of the previous clip takes the first free slot, and the prompt
            // refers to it by a number counted from one: slot 2 is "<Picture 3>". When all slots
            // are taken, the frame is left out and the prompt stays as it was.
            for (int slot = 0; slot < MAX_IMAGES; ++slot) {
                if (image_map.count(slot)) continue;
                image_map[slot] = frame.string();
                final_prompt = h3_anchor::apply_continuation_anchor(
                    prompt, "<Picture " + std::to_string(slot + 1) + ">");
                break;
            }
        }
        // Slot 0 is filled whenever there is a picture. With only slot 2 given, its picture is
        // sent as both ref_image_0 and ref_image_2.
        if (!image_map.empty() && !image_map.count(0)) image_map[0] = image_map.begin()->second;
        body["prompt"] = final_prompt;
        for (const auto& [slot, path] : image_map) {
            // Slots outside the range are left out of the body without an error, though they do
            // count in the fingerprint.
            if (slot < 0 || slot >= MAX_IMAGES) continue;
            const std::string key = "ref_image_" + std::to_string(slot);
            body[key] = upload_file(path, key, config, c.session, root);
        }
        Slots audio_sorted = voices;
        // Sorted by slot and then by path, so of two voices for one slot the path that sorts last
        // is sent.
        std::sort(audio_sorted.begin(), audio_sorted.end());
        for (const auto& [slot, path] : audio_sorted) {
            if (slot < 0 || slot >= MAX_AUDIOS) continue;
            const std::string key = "ref_audio_" + std::to_string(slot);
            body[key] = upload_file(path, key, config, c.session, root);
        }
        const std::string submitted_at = media::utc_iso_now();
        // The last stop that comes before anything is sent. The request below is not tied to
        // cancelled, so a later stop takes effect in the polling loop, when the task id is already
        // saved.
        if (cancelled && cancelled()) throw AutoDLAPICancelled("视频任务已停止");
        // Written before the request goes out: if the process is killed while sending, the next
        // run finds the marker and does not submit blindly.
        storage::write_json(marker, Json{{"fingerprint", fingerprint}, {"workflow", workflow}, {"submitted_at", submitted_at}});

        http::Request request = http::post_json(root + "/api/v1/comfyui/comfyui_workflow/" + workflow, body,
                                                {{"Authorization", token}, {"Content-Type", "application/json"}});
        request.follow_redirects = true;
        // Inline pictures make a large body: sending may take 240 s, the answer 120 s.
        request.timeouts = {120, 240, 0, 120};
        http::Response response;
        try {
            response = (*c).send(request);
        } catch (const http::TransportError& e) {
            // Nothing reached the service, so no task can exist and the marker may go. In every
            // other transport failure the request may have arrived, and the marker stays.
            if (e.never_sent()) {
                remove_quietly(marker);
                std::throw_with_nested(AutoDLAPIError("AutoDL 连接未建立，请检查网络后重试"));
            }
            if (dynamic_cast<const http::TimeoutError*>(&e)) {
                if (e.phase() == http::Phase::sending) {
                    std::throw_with_nested(AutoDLAPIUnconfirmed(
                        "AutoDL 提交未确认：发送请求超时（参考图较大或网络不稳），已保留记录防止重复提交"));
                }
                std::throw_with_nested(AutoDLAPIUnconfirmed("AutoDL 提交未确认：等待平台响应超时"));
            }
            const char* kind = dynamic_cast<const http::AbortedError*>(&e) ? "AbortedError" : "TransportError";
            std::throw_with_nested(AutoDLAPIUnconfirmed(std::string("AutoDL 提交未确认：连接中断（") + kind + "）"));
        }
        const long status = response.status;
        if (status < 200 || status >= 300) {
            try {
                // Thrown and caught on the spot so that the status becomes the nested cause of the
                // error raised below.
                throw http::StatusError(status, "HTTP " + std::to_string(status));
            } catch (const http::StatusError&) {
                // A 4xx answer is a refusal, so no task was made and a corrected request may
                // follow at once. 408 and statuses outside 4xx leave the outcome open: after 422
                // the marker is removed, after 502 it is kept.
                if (status >= 400 && status <= 499 && status != 408) {
                    remove_quietly(marker);
                    std::throw_with_nested(AutoDLAPIError("AutoDL 拒绝提交（HTTP " + std::to_string(status) + "）"));
                }
                std::throw_with_nested(AutoDLAPIUnconfirmed("AutoDL 提交未确认（HTTP " + std::to_string(status) + "）"));
            }
        }
        Json answer;
        try {
            answer = json::parse(response.body);
        } catch (const JsonParseError&) {
            std::throw_with_nested(AutoDLAPIUnconfirmed("AutoDL 提交未确认：平台返回的内容不是 JSON（HTTP " +
                                                         std::to_string(status) + "）"));
        }
        // Without a code the answer neither confirms nor denies the task, so the marker stays. A
        // code other than "Success" is a clear refusal and frees the clip for another submission.
        if (!answer.is_object() || !value::truthy(member(answer, "code"))) {
            throw AutoDLAPIUnconfirmed("AutoDL 返回内容无法确认是否已创建任务");
        }
        if (value::text_form(member(answer, "code")) != "Success") {
            remove_quietly(marker);
            throw AutoDLAPIError("AutoDL 拒绝任务：" + cut(first_filled(answer, {"msg", "error"}), 500));
        }
        const Json& data = member(answer, "data");
        task_id = data.is_object() ? text_of(member(data, "task_id")) : "";
        // The service reported success, so a task probably exists although its id is unknown; the
        // marker is kept.
        if (task_id.empty()) throw AutoDLAPIUnconfirmed("AutoDL 未返回任务编号");
        // The task id is on disk before the marker goes: never both missing.
        state = Json{{"fingerprint", fingerprint},
                     {"task_id", task_id},
                     {"submitted_at", submitted_at},
                     {"last_status", "SUBMITTED"},
                     {"poll_count", 0}};
        storage::write_json(state_path, state);
        remove_quietly(marker);
    }

    // Polling.
    double epoch = wall_now();
    // Waiting time counts from the submission, so it goes on across restarts. If the saved time
    // cannot be read, the state file's modification time stands in, and failing that the present
    // moment.
    if (const auto parsed = parse_iso(text_of(member(state, "submitted_at")))) {
        epoch = *parsed;
    } else if (fs::exists(state_path)) {
        struct stat st {};
        if (::stat(state_path.c_str(), &st) == 0) epoch = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    }
    const auto started = std::chrono::steady_clock::now();
    // Zero means the default, and the floor applies afterwards: a generation timeout of 0 gives
    // 1800, 10 gives 60, 600 stays 600.
    auto read_setting = [](std::int64_t v, std::int64_t fallback, std::int64_t floor) {
        return std::max<std::int64_t>(v == 0 ? fallback : v, floor);
    };
    const std::int64_t budget = read_setting(config.generation_timeout_seconds, 1800, 60);
    const double status_timeout = static_cast<double>(read_setting(config.query_timeout_seconds, 20, 5));
    std::string last_status = text_of(member(state, "last_status"));
    if (last_status.empty()) last_status = "SUBMITTED";
    // Never negative, even when the clock was set back after the submission.
    auto elapsed = [&] { return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(wall_now() - epoch))); };
    const Json done = {{"task_id", task_id}, {"path", target.string()}, {"provider", "autodl_api"}};

    // Turns exhausted retries into AutoDLAPIPending, which carries the task id and the last known
    // status. The caller thus learns that the task still exists. last_status is captured by
    // reference, so the latest value is reported.
    auto read_task = [&](const std::function<Json()>& action, const std::string& stage) {
        try {
            return _retry_read(action, stage, task_id, cancelled);
        } catch (const _AutoDLReadUnavailable& e) {
            std::throw_with_nested(AutoDLAPIPending(e.what(), task_id, last_status, elapsed()));
        }
    };
    auto query = [&] { return task_result(*c, root, token, task_id, status_timeout, cancelled); };

    for (int poll = 0; poll < options.max_polls; ++poll) {
        if (cancelled && cancelled()) throw AutoDLAPICancelled("视频任务已停止；任务编号已保存，下次继续查询");
        const Json answer = read_task(query, "查询");
        if (!answer.is_object()) throw AutoDLAPIError("查询任务失败：" + cut(value::text_form(answer), 300));
        if (value::truthy(member(answer, "error"))) {
            throw AutoDLAPIError("AutoDL 查询失败：" + cut(value::text_form(member(answer, "error")), 500));
        }
        const Json data = member(answer, "data").is_object() ? member(answer, "data") : Json::object();
        const std::string status = text_of(member(data, "status"));
        // An answer without a status keeps the last known one.
        if (!status.empty()) last_status = status;
        state["last_status"] = last_status;
        state["last_polled_at"] = media::utc_iso_now();
        state["poll_count"] = value::to_int(member(state, "poll_count")).value_or(0) + 1;
        // Saved before the status is judged, so a failed or unknown status is on disk before the
        // exception leaves. The poll count continues from earlier runs.
        storage::write_json(state_path, state);
        if (options.progress) {
            options.progress(Json{{"task_id", task_id},
                                  {"status", last_status},
                                  {"elapsed_seconds", elapsed()},
                                  {"provider", "autodl_api"}});
        }
        if (status == "FAILED") {
            throw AutoDLAPIError("AutoDL 任务失败：" + cut(first_filled(data, {"message", "error"}), 500));
        }
        if (status == "SUCCESS") {
            const std::string url = _video_url(member(data, "results"));
            if (url.empty()) throw AutoDLAPIError("工作流已完成但没有视频结果");
            read_task(
                [&] {
                    _download(*c, url, target, cancelled);
                    return Json();
                },
                "下载");
            // Recorded only after the clip is in place; the resume check above compares against
            // it. If the process dies just before this, the next run polls and downloads the same
            // task again.
            state["downloaded_size"] = stat_of(target.string()).size;
            storage::write_json(state_path, state);
            return done;
        }
        // An empty status counts as still running. An unknown word ends the call, since waiting
        // out the budget on it could not lead anywhere defined.
        if (status != "QUEUED" && status != "RUNNING" && status != "PENDING" && !status.empty()) {
            throw AutoDLAPIError("AutoDL 任务状态未知：" + cut(status, 200));
        }
        const std::int64_t waited = elapsed();
        const double since_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Two clocks: wall time since submission and steady time since this call, so a clock set
        // back cannot stretch the wait. The test follows the query, so a task submitted 40 minutes
        // ago with a budget of 1800 s still gets one poll and is downloaded if finished.
        if (waited >= budget || since_start >= static_cast<double>(budget)) {
            throw AutoDLAPIPending("AutoDL 任务仍为 " + last_status + "，已等待 " + std::to_string(waited / 60) +
                                       " 分钟；任务编号已保存，稍后继续会查询同一任务，不会重复提交",
                                   task_id, last_status, waited);
        }
        media::_pause(options.poll_interval, cancelled);
    }
    // Reached when max_polls runs out first. With max_polls 0 the call submits or resumes the task
    // and ends here without a query.
    throw AutoDLAPIPending("AutoDL 视频任务仍在运行；任务编号已保存，下次可继续查询", task_id, last_status, elapsed());
}

}  // namespace app::autodl_api
