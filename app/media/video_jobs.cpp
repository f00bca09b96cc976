#include "app/media/video_jobs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/base/http.h"
#include "app/base/regex.h"
#include "app/base/system_errors.h"
#include "app/media/apiz.h"
#include "app/media/episode_record.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/file_hash.h"
#include "app/media/media_core.h"
#include "app/project/project_paths.h"
#include "app/media/paid_submission.h"
#include "app/project/providers.h"
#include "app/project/storage.h"

namespace app::video_jobs {

using fields::_get;

stdfs::path jobs_path(const stdfs::path& project_dir) { return project_dir / JOBS_FILE; }

std::string episode_manifest_name(const std::string& mode) {
    return mode == "motion_comic" ? "07_motion_previews.json" : "07_final_episodes.json";
}

namespace {

Json only_records(const Json& raw) {
    Json out = Json::array();
    if (raw.is_array())
        for (const auto& entry : raw)
            if (entry.is_object()) out.push_back(entry);
    return out;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : value::text_or_empty(v); }

}  // namespace

Json read_jobs(const stdfs::path& project_dir) {
    return only_records(storage::read_json(jobs_path(project_dir), Json::array()));
}

void write_jobs(const stdfs::path& project_dir, const Json& jobs) {
    const auto path = jobs_path(project_dir);
    std::lock_guard lock(storage::file_lock(path));
    storage::write_json(path, jobs);
}

void update_jobs(const stdfs::path& project_dir, const std::function<void(Json&)>& change) {
    const auto path = jobs_path(project_dir);
    std::lock_guard lock(storage::file_lock(path));
    Json jobs = storage::read_json(path, Json::array());
    if (!jobs.is_array()) jobs = Json::array();
    change(jobs);
    storage::write_json(path, jobs);
}

std::vector<std::string> record_file_names(const std::string& mode) {
    std::vector<std::string> names{JOBS_FILE, "07_final_episodes.json"};
    if (episode_manifest_name(mode) != names.back()) names.push_back(episode_manifest_name(mode));
    return names;
}

std::optional<std::string> jobs_fault(const Json& loaded) {
    if (value::is_empty(loaded)) return std::nullopt;
    if (!loaded.is_array()) return std::string(JOBS_FILE) + " 不是片段生成记录的列表";
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const Json& record = loaded[i];
        if (!record.is_object()) continue;
        const std::string at = std::string(JOBS_FILE) + " 第 " + std::to_string(i + 1) + " 条记录的 ";
        const Json& episode = _get(record, "episode");
        if (!episode.is_null() && !episode.is_number_integer()) return at + "episode 不是整数";
        const Json& clip = _get(record, "clip_id");
        if (!clip.is_null() && !clip.is_string()) return at + "clip_id 不是文本";
        for (const char* key : {"status", "path", "prompt_hash"})
            if (const auto it = record.find(key); it != record.end() && !it->is_null() && !it->is_string())
                return at + key + " 不是文本";
    }
    return std::nullopt;
}

namespace {

// The shape fault of a record file's content.
std::optional<std::string> shape_fault(const std::string& name, const Json& loaded) {
    return name == JOBS_FILE ? jobs_fault(loaded) : episode_record::manifest_fault(loaded, name);
}

}  // namespace

RecordFiles read_record_files(const stdfs::path& project_dir, const std::string& mode) {
    RecordFiles out;
    for (const std::string& name : record_file_names(mode)) {
        try {
            const Json loaded = storage::read_json(project_dir / name, Json::array());
            if (shape_fault(name, loaded)) out.damaged.push_back(name);
            else if (name == JOBS_FILE) out.jobs = only_records(loaded);
        } catch (const ValueError&) {
            out.damaged.push_back(name);  // not UTF-8, or no JSON
        }
    }
    return out;
}

std::optional<std::string> record_file_shape_fault(const stdfs::path& project_dir, const std::string& name) {
    try {
        return shape_fault(name, storage::read_json(project_dir / name, Json::array()));
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string set_aside_name(const std::string& name, const std::string& stamp) {
    return stdfs::path(name).stem().string() + ".corrupt-" + stamp + ".json";
}

std::vector<stdfs::path> set_aside_damaged_records(const stdfs::path& project_dir, const std::string& mode) {
    std::vector<stdfs::path> out;
    for (const std::string& name : read_record_files(project_dir, mode).damaged) {
        const stdfs::path path = project_dir / name;
        std::lock_guard lock(storage::file_lock(path));
        const stdfs::path aside = storage::unique_path(project_dir / set_aside_name(name, fs::timestamp_compact()));
        std::error_code ec;
        stdfs::rename(path, aside, ec);
        if (ec) throw FileError(path.string(), "无法移开损坏的记录文件（" + app::system_error_text(ec) + "）", ec.value());
        out.push_back(aside);
    }
    return out;
}

bool sent_back_by_review(const Json& record) { return _get(record, "asr_check") == Json("mismatch"); }

std::string clip_key(const Json& record) { return _get(record, "episode").dump() + "|" + _get(record, "clip_id").dump(); }

Json previous_by_clip(const Json& previous) {
    json::ObjectBuilder out;
    if (previous.is_array()) out.reserve(previous.size());
    if (previous.is_array())
        for (const auto& old : previous)
            if (old.is_object()) out.set(clip_key(old), old);
    return out.take();
}

namespace {

// A render kept in a record answers for its clip only while its file is the
// very file that render made: the clip file name is fixed, so a later render
// or download may have replaced it.
bool kept_render_usable(const Json& kept, bool same_provider, const std::string& mode, const std::string& path) {
    if (!kept.is_object() || value::is_empty(_get(kept, "prompt_hash"))) return false;
    if (path.empty() || !fs::is_regular_file(path)) return false;
    if (same_provider && _get(kept, "provider") != Json(mode)) return false;
    try {
        return _get(kept, "file_sha256") == Json(hashing::file_sha256(path));
    } catch (const FileError&) {
        return false;
    }
}

const char* const CARRIED_KEYS[] = {"status",         "path",       "task_id",     "provider",
                                    "subtitle_check", CHECKED_FILE, CHECKED_SHA256};

bool is_carried_key(const std::string& key) {
    for (const char* k : CARRIED_KEYS)
        if (key == k) return true;
    return false;
}

// What the render was made from, kept so a later run can say what changed.
// The prompt too: a render fingerprinted before still markers were relative
// is recognised by it.
bool is_described_key(const std::string& key) {
    return key == "input_digests" || key == "reference_images" || key == "audio_slots" || key == "prompt";
}

// What a record keeps of a finished render its run is making anew: the
// render's fingerprint, file, task and provider, and the file's own digest.
// Null when there is no file to keep.
Json kept_render(const Json& render) {
    const std::string path = text_of(_get(render, "path"));
    if (path.empty() || !fs::is_regular_file(path)) return Json();
    Json kept = Json::object();
    kept["prompt_hash"] = _get(render, "prompt_hash");
    for (const auto& [k, v] : render.items())
        if (k != "status" && (is_carried_key(k) || is_described_key(k))) kept[k] = v;
    try {
        kept["file_sha256"] = _get(render, "file_sha256").is_string() ? render["file_sha256"].get<std::string>()
                                                                      : hashing::file_sha256(path);
    } catch (const FileError&) {
        return Json();
    }
    return kept;
}

}  // namespace

const Json& joined_version(const JoinedVersions& joined, const std::string& path) {
    static const Json none;
    const auto it = joined.find(path);
    return it == joined.end() ? none : it->second;
}

JoinedVersions joined_clip_versions(const stdfs::path& project_dir, const std::string& mode) {
    JoinedVersions out;
    Json manifest;
    try {
        manifest = episode_record::read_manifest(project_dir / episode_manifest_name(mode));
    } catch (const std::exception&) {
        return out;  // nothing known of a manifest that cannot be read
    }
    for (const auto& record : manifest) {
        if (_get(record, "status") != Json("completed") || !_get(record, "inputs").is_array()) continue;
        for (const auto& input : record["inputs"])
            if (input.is_array() && input.size() == 3 && input[0].is_string())
                out[project_paths::current_path(project_dir, input[0].get<std::string>())] = input;
    }
    return out;
}

bool clip_file_changed(const Json& record, const std::string& path, const Json& joined) {
    const Json& checked = _get(record, CHECKED_FILE);
    if (!checked.is_array() && !joined.is_array()) return false;
    return !media::same_file_version(checked, path) && !media::same_file_version(joined, path);
}

bool clip_file_replaced(const Json& record, const std::string& path, const Json& joined) {
    const Json& digest = _get(record, CHECKED_SHA256);
    if (!digest.is_string() || !clip_file_changed(record, path, joined)) return false;
    try {
        return hashing::file_sha256(path) != digest.get<std::string>();
    } catch (const FileError&) {
        return false;  // gone or unreadable: told as such, not as replaced
    }
}

bool clip_file_plays(const Json& record, const std::string& path, const Json& joined, ClipCheck how) {
    if (!clip_file_changed(record, path, joined)) return true;
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec) || stdfs::file_size(path, ec) == 0 || ec) return false;
    std::optional<double> seconds;
    if (how == ClipCheck::decode) {
        seconds = media::version_decoded_seconds(path);
    } else if (const auto known = media::known_decoded_seconds(path)) {
        seconds = *known;
    } else {
        return true;  // not read yet: the run decodes it before it counts
    }
    const double asked = value::to_float(_get(record, "duration_seconds")).value_or(0.0);
    return media::clip_defect_of(seconds, asked).empty();
}

namespace {

// The finished renders of the earlier records; `same_provider`: only those the
// service of `mode` made itself.
Json renders_of(Json& previous, const std::string& mode, const stdfs::path& project_dir, bool same_provider,
                ClipCheck how, const JoinedVersions* known_joined) {
    const auto now = [&](const Json& stored) { return project_paths::current_path(project_dir, text_of(stored)); };
    // 1. Clips a subtitle check set aside stay usable when their archived file remains.
    if (previous.is_array())
        for (auto& old : previous) {
            if (!old.is_object() || _get(old, "subtitle_check") != Json("detected")) continue;
            const std::string rejected = now(_get(old, "rejected_path"));
            if (_get(old, "status") == Json("failed") && _get(old, "provider") == Json(mode) && !rejected.empty() &&
                fs::is_regular_file(rejected)) {
                old["status"] = "completed";
                old["path"] = rejected;
                old.erase(CHECKED_FILE);  // another file than the one checked
                old.erase(CHECKED_SHA256);
            }
        }
    // 2. Finished clips of the earlier run; of two records of one clip the later decides.
    std::map<std::pair<std::string, std::string>, const Json*> latest;
    if (previous.is_array())
        for (const auto& old : previous) {
            if (!old.is_object()) continue;
            const Json& ep = _get(old, "episode");
            const Json& clip = _get(old, "clip_id");
            if (ep.is_null() || clip.is_null()) continue;
            latest[{ep.dump(), clip.dump()}] = &old;
        }
    std::optional<JoinedVersions> read_joined;
    const auto joined_of = [&](const std::string& path) -> const Json& {
        if (!known_joined && !read_joined) read_joined = joined_clip_versions(project_dir, mode);
        return joined_version(known_joined ? *known_joined : *read_joined, path);
    };
    const auto plays = [&](const Json& old, const std::string& path) {
        return clip_file_plays(old, path, joined_of(path), how);
    };
    const auto finished = [&](const Json& old, const std::string& path) {
        return _get(old, "status") == Json("completed") && !sent_back_by_review(old) &&
               !path.empty() && fs::exists(path) && !(same_provider && _get(old, "provider") != Json(mode));
    };
    if (how == ClipCheck::decode) {
        // The clips changed since they were whole are decoded a few at a time, not one by one.
        std::vector<stdfs::path> changed;
        for (const auto& [key, ptr] : latest) {
            const std::string path = now(_get(*ptr, "path"));
            if (finished(*ptr, path) && clip_file_changed(*ptr, path, joined_of(path))) changed.emplace_back(path);
        }
        media::decode_versions(changed);
    }
    json::ObjectBuilder out;
    out.reserve(latest.size());
    for (const auto& [key, ptr] : latest) {
        const Json& old = *ptr;
        const std::string path = now(_get(old, "path"));
        if (finished(old, path) && plays(old, path)) {
            Json render = Json::object();
            render["prompt_hash"] = _get(old, "prompt_hash");
            for (const auto& [k, v] : old.items())
                if (is_carried_key(k) || is_described_key(k)) render[k] = v;
            // A finished clip is kept under the path its file has now.
            render["path"] = path;
            out.set(clip_key(old), std::move(render));
        } else if (const Json& kept = _get(old, FINISHED_RENDER);
                   kept_render_usable(kept, same_provider, mode, now(_get(kept, "path")))) {
            // A run that did not render the clip again still owes it its earlier file.
            Json render = kept;
            render["status"] = "completed";
            render["path"] = now(_get(kept, "path"));
            out.set(clip_key(old), std::move(render));
        }
    }
    return out.take();
}

}  // namespace

bool reuses_own_renders_only(const std::string& mode) { return mode == "minimax_h3" || mode == "zzdh_h3"; }

Json finished_renders(Json& previous, const std::string& mode, const stdfs::path& project_dir, ClipCheck how,
                      const JoinedVersions* joined) {
    return renders_of(previous, mode, project_dir, reuses_own_renders_only(mode), how, joined);
}

Json finished_renders_of_any_service(Json& previous, const std::string& mode, const stdfs::path& project_dir,
                                     ClipCheck how, const JoinedVersions* joined) {
    return renders_of(previous, mode, project_dir, false, how, joined);
}

Json carry_over(Json& previous, const Json& jobs, const std::string& mode, const stdfs::path& project_dir,
                ClipCheck how) {
    const JoinedVersions joined = joined_clip_versions(project_dir, mode);
    const Json any = finished_renders_of_any_service(previous, mode, project_dir, how, &joined);
    if (!reuses_own_renders_only(mode)) return carry_over(any, any, jobs);
    return carry_over(finished_renders(previous, mode, project_dir, how, &joined), any, jobs);
}

Json carry_over(const Json& renders, const Json& any, const Json& jobs, bool keep_aside) {
    const json::KeyIndex renders_by_clip(renders), any_by_clip(any);
    // 3 and 4. Only an unchanged prompt hash keeps a finished clip; a changed
    // one keeps the render aside until this run has made the clip anew.
    Json out = Json::array();
    for (const auto& job : jobs) {
        Json merged = job;
        if (job.is_object()) {
            const std::string key = clip_key(job);
            const Json& render = renders_by_clip[key];
            const Json& hash = _get(render, "prompt_hash");
            if (!hash.is_null() && hash == _get(job, "prompt_hash")) {
                for (const auto& [key, val] : render.items())
                    if (is_carried_key(key)) merged[key] = val;
            } else if (const Json& earlier = any_by_clip[key]; keep_aside && earlier.is_object()) {
                // Kept also when this service cannot reuse it: the service that made it still can.
                if (Json kept = kept_render(earlier); !kept.is_null()) merged[FINISHED_RENDER] = std::move(kept);
            }
        }
        out.push_back(std::move(merged));
    }
    return out;
}

std::size_t keep_earlier_renders(Json& jobs, Json& previous, const std::string& mode, const stdfs::path& project_dir,
                                 const std::function<bool(const Json& job, std::size_t index)>& may_remake) {
    if (!jobs.is_array()) return 0;
    const Json renders = finished_renders(previous, mode, project_dir);
    const Json earlier = previous_by_clip(previous);
    const json::KeyIndex renders_by_clip(renders), earlier_by_clip(earlier);
    std::size_t kept = 0;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        Json& job = jobs[index];
        if (!job.is_object() || _get(job, "status") == Json("completed")) continue;
        const std::string key = clip_key(job);
        const Json& render = renders_by_clip[key];
        if (!render.is_object() || _get(render, "prompt_hash") == _get(job, "prompt_hash") || may_remake(job, index))
            continue;
        // The record that describes the file: the earlier one when it is the
        // finished clip itself, else this one with what the render was made from.
        const Json& old = earlier_by_clip[key];
        Json record = old.is_object() && _get(old, "status") == Json("completed") ? old : job;
        for (const auto& [k, v] : render.items())
            if (k != "file_sha256") record[k] = v;
        record["clip_index"] = _get(job, "clip_index");
        record.erase(FINISHED_RENDER);
        record[STALE_INPUTS] = true;
        job = std::move(record);
        ++kept;
    }
    return kept;
}

bool still_to_render(const Json& job) {
    return _get(job, "status") != Json("completed") && _get(job, NOT_NAMED) != Json(true) && has_length(job);
}

bool has_length(const Json& job) {
    const Json& d = _get(job, "duration_seconds");
    if (d.is_boolean()) return false;
    const std::optional<double> seconds = value::to_float(d);
    return seconds && std::isfinite(*seconds) && *seconds > 0;
}

std::string no_length_message(const Json& job) {
    return text_of(_get(job, "clip_id")) + " 没有时长：请在第 6 步为这个片段写上「时长：N秒」后再生成（未提交，不计费）";
}

bool is_h3_mode(const std::string& mode) {
    return mode == "zzdh_h3" || mode == "metaso_h3" || mode == "minimax_h3" || mode == "autodl_comfyui" ||
           mode == "zealman" || mode == "autodl_api";
}

bool video_provider_configured(const models::VideoConfig& v) {
    const std::string& m = v.mode;
    if (m == "ark" || m == "runninghub" || m == "minimax_h3" || m == "metaso_h3" || m == "zzdh_h3" ||
        m == "autodl_api")
        return !v.api_key.empty();
    if (m == "motion_comic") return true;
    if (m == "autodl_comfyui") return !v.base_url.empty() || (!v.workflow_id.empty() && !v.api_key.empty());
    if (m == "zealman") return !v.base_url.empty() && !v.workflow_id.empty();
    return false;
}

std::string missing_reference_message(const Json& jobs, const std::string& mode) {
    if (!(mode == "autodl_api" || mode == "zealman" || mode == "autodl_comfyui" || mode == "metaso_h3" ||
          mode == "zzdh_h3"))
        return "";
    std::vector<std::string> labels;
    for (const auto& job : jobs) {
        if (!still_to_render(job)) continue;
        bool usable = false;
        const Json& refs = _get(job, "reference_images");
        if (refs.is_array())
            for (const auto& ref : refs) {
                const std::string p = text_of(ref);
                if (!p.empty() && fs::is_regular_file(p)) {
                    usable = true;
                    break;
                }
            }
        if (!usable)
            labels.push_back("第" + value::text_form(_get(job, "episode")) + "集 " + text_of(_get(job, "clip_id")));
    }
    if (labels.empty()) return "";
    const std::vector<std::string> first(labels.begin(), labels.begin() + std::min<std::size_t>(5, labels.size()));
    return "视频未提交：以下片段没有可用的参考图（" + text::join(first, "、") + (labels.size() > 5 ? "等" : "") +
           "）。资产库与当前分镜角色/场景不一致；请先点「重生剧情」或「重生大纲」同步资产与参考图，再生成样片。未发起任何付费请求。";
}

long long h3_required_credits(const Json& jobs) {
    long long required = 0;
    for (const auto& job : jobs) {
        if (!still_to_render(job)) continue;
        const Json& d = _get(job, "duration_seconds");
        const long long seconds = value::is_empty(d) ? 0 : value::saturating_int(value::to_float_or_throw(d));
        required += 12 * seconds + 7;
    }
    return required;
}

namespace {

// https anywhere; plain http only to this machine, so the key never crosses a
// network in the clear.
bool key_may_travel(const std::string& url) {
    const std::string lower = text::ascii_lower(url);
    if (text::starts_with(lower, "https://")) return true;
    if (!text::starts_with(lower, "http://")) return false;
    std::string host = lower.substr(7);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    return host == "localhost" || host == "[::1]" || text::starts_with(host, "127.");
}

}  // namespace

double h3_balance(const std::string& base_url, const std::string& api_key) {
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = media::APIZ_PUBLIC_ENDPOINT;
    const std::string url = base + "/api/v3/balance";
    try {
        if (!key_may_travel(url)) throw media::MediaError("密钥只经 https（或本机 http）发送，拒绝访问：" + base);
        media::remember_secret(api_key);
        http::Request req = http::get(url, {{"Authorization", "Bearer " + api_key}});
        req.timeouts.total = 30;
        const http::Response resp = http::send(req);
        if (resp.status < 200 || resp.status >= 300)
            throw media::MediaError(media::status_text(resp));
        const Json body = resp.json();
        if (!body.is_object()) throw media::MediaError("余额应答不是 JSON 对象");
        Json data = _get(body, "data");
        if (value::is_empty(data)) data = Json::object();
        if (!data.is_object()) throw media::MediaError("余额应答的 data 不是对象");
        const Json& balance = _get(data, "balance");
        if (balance.is_null()) return 0.0;
        return value::to_float_or_throw(balance);
    } catch (const std::exception& e) {
        throw media::MediaError("无法核对 H3 积分余额：" + media::redact(e.what()));
    }
}

std::string clip_stem(const Json& episode, const Json& clip_id, const std::string& frame_suffix) {
    char num[32];
    std::snprintf(num, sizeof num, "%03lld", static_cast<long long>(fields::_episode_int(episode)));
    return std::string("episode_") + num + "_" + fs::neutral_name(text_of(clip_id)) + frame_suffix;
}

bool is_task_sidecar(const std::string& name, const std::string& stem) {
    const std::string head = stem + ".";
    return name.size() >= head.size() + 9 && text::starts_with(name, head) && text::ends_with(name, "task.json");
}

bool has_resume_file(const stdfs::path& video_folder, const std::string& stem) {
    std::error_code ec;
    if (!stdfs::is_directory(video_folder, ec)) return false;
    for (const auto& entry : stdfs::directory_iterator(video_folder, ec))
        if (is_task_sidecar(entry.path().filename().string(), stem)) return true;
    return false;
}

std::string frame_suffix(const std::string& aspect_ratio) { return aspect_ratio == "16:9" ? "_16x9" : ""; }

models::VideoConfig clip_video_config(const models::VideoConfig& video, const Json& job) {
    models::VideoConfig out = video;
    const Json& slots = _get(job, "audio_slots");
    if (!value::is_empty(slots)) {
        out.audio_references = Json::array();
        for (const auto& pair : slots) out.audio_references.push_back(Json::array({pair.at(0), pair.at(1)}));
    }
    return out;
}

Json clip_references(const std::string& mode, const Json& job) {
    Json raw = _get(job, "reference_images");
    if (value::is_empty(raw)) raw = Json::array();
    const Json& slots = _get(job, "reference_slots");
    if (mode != "autodl_api" || value::is_empty(slots)) return raw;
    Json out = Json::array();
    for (std::size_t k = 0; k < std::min(slots.size(), raw.size()); ++k) out.push_back(Json::array({slots[k], raw[k]}));
    return out;
}

void keep_paid_prompts(Json& jobs, const Json& previous_by_clip, const std::string& mode,
                       const stdfs::path& video_folder, const std::string& frame_suffix) {
    if (is_h3_mode(mode)) return;
    const json::KeyIndex by_clip(previous_by_clip);
    for (auto& job : jobs) {
        const Json& found = by_clip[clip_key(job)];
        if (!found.is_object() || _get(job, "status") == Json("completed")) continue;
        if (_get(found, "prompt_hash") != _get(job, "prompt_hash")) continue;
        if (value::is_empty(_get(found, "prompt"))) continue;
        if (has_resume_file(video_folder, clip_stem(_get(job, "episode"), _get(job, "clip_id"), frame_suffix)))
            job["prompt"] = found["prompt"];
    }
}

std::map<std::string, Json> recorded_tasks(const stdfs::path& video_folder, const std::set<std::string>& stems) {
    std::map<std::string, Json> out;
    std::error_code ec;
    if (stems.empty() || !stdfs::is_directory(video_folder, ec)) return out;
    for (stdfs::directory_iterator it(video_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const auto& stem : stems) {
            if (out.count(stem) || !is_task_sidecar(name, stem)) continue;
            try {
                const Json record = media::read_task_record(it->path());
                std::string task_id = text_of(_get(record, "task_id"));
                if (task_id.empty()) task_id = text_of(_get(record, "prompt_id"));  // the ComfyUI clients' word
                if (!task_id.empty())
                    out[stem] = Json{{"task_id", task_id}, {"remote_status", text::upper(text_of(_get(record, "last_status")))}};
            } catch (const std::exception&) {
                // Being replaced or damaged: the record in hand says what there is.
            }
        }
    }
    return out;
}

void remove_resume_files(const stdfs::path& video_folder, const std::string& stem) {
    std::error_code ec;
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(video_folder, ec))
        if (is_task_sidecar(entry.path().filename().string(), stem)) found.push_back(entry.path());
    for (const auto& path : found) stdfs::remove(path, ec);
}

namespace {

constexpr std::string_view MARKER_TAIL = "submit_pending.json";

// Names a sidecar's submission by the job whose clip file it belongs to;
// by the file's stem, of no episode, when no job claims it.
void name_by_job(UnconfirmedSubmission& submission, const Json& jobs) {
    const std::string name = submission.marker.filename().string();
    for (const auto& job : jobs)
        for (const char* suffix : {"", "_16x9"})
            if (text::starts_with(name, clip_stem(_get(job, "episode"), _get(job, "clip_id"), suffix) + ".")) {
                submission.clip_id = text_of(_get(job, "clip_id"));
                submission.episode = fields::_episode_int(_get(job, "episode"));
                return;
            }
    submission.clip_id = name.substr(0, name.find('.'));
    // Clip files are named "episode_NNN_…": the episode of a clip no job plans now.
    constexpr std::string_view HEAD = "episode_";
    if (text::starts_with(name, std::string(HEAD))) {
        const std::size_t end = name.find('_', HEAD.size());
        long long n = 0;
        const char* first = name.data() + HEAD.size();
        const char* last = name.data() + (end == std::string::npos ? HEAD.size() : end);
        if (last > first && std::from_chars(first, last, n).ptr == last) submission.episode = n;
    }
}

}  // namespace

std::vector<UnconfirmedSubmission> unconfirmed_submissions(const stdfs::path& project_dir) {
    const stdfs::path folder = project_dir / "06_video_clips";
    std::vector<UnconfirmedSubmission> found;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > MARKER_TAIL.size() && text::ends_with(name, MARKER_TAIL) && entry.is_regular_file(ec))
            found.push_back({entry.path(), "", 0});
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.marker.filename() < b.marker.filename(); });
    if (found.empty()) return found;
    Json jobs = Json::array();
    try {
        jobs = read_jobs(project_dir);
    } catch (const std::exception&) {
        // Unreadable jobs file: the clips are named by their files.
    }
    for (auto& submission : found) name_by_job(submission, jobs);
    return found;
}

std::size_t retire_unconfirmed_submissions(const std::vector<UnconfirmedSubmission>& submissions) {
    std::size_t retired = 0;
    for (const auto& submission : submissions) retired += media::retire_pending(submission.marker);
    return retired;
}

namespace {

enum class FailureCause { other, not_found, refused, timed_out };

// What one clip error says happened, from the facts it states: the network
// layer names a failure by its kind, a service's answer is told as
// "HTTP <status>" (older records: a status line such as "404 Not Found").
// Digits and words that stand in an address, a port, a task id or a message
// say nothing: hosted instances sit on ports such as 40405.
FailureCause failure_cause(const std::string& error) {
    if (text::contains(error, "网络请求超时：")) return FailureCause::timed_out;
    // Refused, unreachable, unknown host, cut off: the error itself says which.
    if (text::contains(error, "网络请求失败：")) return FailureCause::other;
    static const Regex status(R"re(\bHTTP ([0-9]{3})(?![0-9]))re");
    static const Regex refusal_line(R"re((?<![0-9])(?:401 Unauthorized|403 Forbidden))re");
    if (const auto m = status.search(error)) {
        // The first status is the one this program put there; a status named
        // inside the service's message is not what it answered.
        if (m->view(1) == "404") return FailureCause::not_found;
        if (m->view(1) == "401" || m->view(1) == "403") return FailureCause::refused;
    } else if (text::contains(error, "Not Found")) {
        return FailureCause::not_found;
    } else if (refusal_line.test(error)) {
        return FailureCause::refused;
    }
    static const Regex address(R"re(https?://\S+)re", Regex::IGNORECASE);
    const std::string words = address.replace(error, " ");
    if (text::contains(text::lower(words), "timeout") || text::contains(words, "超时")) return FailureCause::timed_out;
    return FailureCause::other;
}

}  // namespace

std::string video_failure_message(const Json& failed) {
    const Json list = failed.is_array() ? failed : Json::array();
    std::vector<std::string> errors;
    std::vector<FailureCause> causes;
    for (const auto& rec : list) {
        errors.push_back(text::strip(text_of(_get(rec, "error"))));
        causes.push_back(failure_cause(errors.back()));
    }
    const auto any = [&](FailureCause c) { return std::find(causes.begin(), causes.end(), c) != causes.end(); };
    std::string hint;
    if (any(FailureCause::not_found))
        hint = "视频面板地址返回 404：AutoDL 实例可能已停机/回收，或面板地址已变化，请检查工程配置里的 video.base_url";
    else if (any(FailureCause::refused))
        hint = "视频面板鉴权失败：请检查 Token 或面板访问权限";
    else if (any(FailureCause::timed_out))
        hint = "视频服务响应超时：请确认实例仍在运行";
    else
        hint = "视频生成失败";
    const std::string lead = !errors.empty() && !errors.front().empty()
                                 ? text::left(media::redact(text::replace_all(errors.front(), "\n", " ")), 240)
                                 : std::string("未返回具体错误");
    const Json first = list.empty() ? Json::object() : list.front();
    const std::string clip_id = text_of(_get(first, "clip_id"));
    const std::string label =
        !clip_id.empty() ? clip_id : "第" + value::text_form(_get(first, "episode")) + "集片段";
    const std::string provider = text::strip(text_of(_get(first, "provider_label")));
    if (_get(first, "remote_status") == Json("SUBMISSION_UNCONFIRMED"))
        return label + " · " + lead +
               "。这是提交超时后的防重复扣费保护，不是内容或质量问题。本次提示词或参考图已变化时，重试会自动放行旧标记；"
               "内容未变时请先在 " + providers::video_platform(provider) + " 平台确认任务是否已创建，再决定是否重试。";
    if (!provider.empty() && !causes.empty() && causes.front() == FailureCause::refused)
        hint = provider + " 鉴权失败，请检查该服务的 Token 或访问权限";
    return hint + "。首个失败 " + label + "：" + lead + "。共 " + std::to_string(list.size()) +
           " 个片段失败，可从任务页重试。";
}

std::string episode_join_failure(const Json& record) {
    std::string number = value::text_form(_get(record, "episode"));
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    std::string cause = text::strip(text_of(_get(record, "error")));
    if (cause.empty()) cause = "未返回具体错误";
    return "第 " + number + " 集合成失败：" + media::redact(cause);
}

std::string join_failure_message(const Json& failed) {
    const Json list = failed.is_array() ? failed : Json::array();
    if (list.empty()) return "";
    std::string message = episode_join_failure(list.front());
    if (list.size() > 1) message += "；共 " + std::to_string(list.size()) + " 集未能合成";
    return message + "。片段已保留，下次生成只重新合成，不会重新提交。";
}

}  // namespace app::video_jobs
