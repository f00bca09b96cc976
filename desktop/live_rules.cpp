/*
 * Turns the stored project state and the files of the project folder into the page choice,
 * sentences and lists of the live pages. The state functions read the step, the job status and the
 * clip records; text_of and task_views do that reading for most of them. The signatures condense
 * such inputs into values a caller can compare to tell whether a page or picture grid changed. The
 * folder functions look at the disk on each call and mostly answer unusable input with an empty
 * result, while read_script_text and longest_elapsed throw. Nothing but compiled patterns is kept
 * between calls.
 */
#include "desktop/live_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "app/project/project_paths.h"
#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/video_jobs.h"
#include "desktop/progress_texts.h"
#include "desktop/video_signature.h"

namespace desktop::live {

namespace fs = std::filesystem;
using app::Json;
using app::fields::_get;

namespace {

std::string text_of(const Json& record, const char* key) { return app::value::text_or_empty(_get(record, key)); }

bool one_of(const std::string& value, std::initializer_list<const char*> set) {
    for (const char* s : set)
        if (value == s) return true;
    return false;
}

bool remote_live(const std::string& remote) { return one_of(remote, {"RUNNING", "QUEUED", "PENDING", "SUBMITTED"}); }
// Remote states are matched in upper case, so callers convert them first.
bool remote_final(const std::string& remote) { return one_of(remote, {"SUCCESS", "FAILED", "CANCELLED"}); }
bool locally_settled(const std::string& status) { return one_of(status, {"completed", "failed", "ready"}); }

// Names only the final `last` entries: 15 numbers with a limit of 12 start at index 3.
std::string episode_list(const std::vector<std::int64_t>& numbers, std::size_t last) {
    std::vector<std::string> parts;
    const std::size_t from = numbers.size() > last ? numbers.size() - last : 0;
    for (std::size_t i = from; i < numbers.size(); ++i) parts.push_back("第" + std::to_string(numbers[i]) + "集");
    return app::text::join(parts, "、");
}

// The object records of the state's job list, in order, read in place: a
// finished series lists hundreds of clips, asked about on every page build.
std::vector<const Json*> task_views(const Json& state) {
    // The pointers lead into `state`, which must outlive them and stay unchanged while they are
    // used.
    std::vector<const Json*> out;
    const Json& tasks = _get(state, "tasks");
    if (!tasks.is_array()) return out;
    for (const auto& t : tasks)
        if (t.is_object()) out.push_back(&t);
    return out;
}

// A missing folder gives no files, and an error while listing ends the list with those found so
// far.
std::vector<fs::path> matching_files(const fs::path& dir, const char* pattern) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (::fnmatch(pattern, name.c_str(), 0) == 0) out.push_back(it->path());
    }
    // Directory order is unspecified, so names are sorted, as bytes and not by number: 第10集 comes
    // before 第2集.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return out;
}

}  // namespace

int state_step(const Json& state) {
    const Json v = _get(state, "step");
    if (!app::value::truthy(v)) return 1;
    const auto n = app::value::to_int(v);
    // A value that passes the test above but converts to 0 or to no number also reads as step 1.
    return n && *n != 0 ? static_cast<int>(*n) : 1;
}

CenterPage center_page(const Json& state, bool remote_clips) {
    const int step = state_step(state);
    const std::string status = text_of(state, "status_state");
    // Tested before the status, so step 7 keeps its own page during a run; a run in turn outranks
    // remote clips.
    if (step == 7) return CenterPage::video;
    if (status == "queued" || status == "running") return CenterPage::running;
    if (remote_clips) return CenterPage::remote;
    if (step == 1) return CenterPage::import;
    if (step == 2) return CenterPage::plot;
    if (step == 3) return CenterPage::story_graph;
    // Steps 4 to 6 and every number not named above end here.
    return CenterPage::review;
}

ClipCounts clip_counts(const Json& tasks) {
    ClipCounts counts;
    if (!tasks.is_array()) return counts;
    // Every entry counts towards the total, even one that is no object, whereas video_step_counts
    // leaves those out. A completed record followed by a null gives 2 and 1 here, but 1 and 1
    // there.
    counts.total = static_cast<std::int64_t>(tasks.size());
    for (const auto& t : tasks)
        if (t.is_object() && text_of(t, "status") == "completed") ++counts.done;
    return counts;
}

Json live_signature(const std::string& status, int step, bool remote_clips, const ClipCounts& counts) {
    if (step == 7) {
        // The counts are part of the step-7 signature, so each clip that completes changes it.
        const bool active = remote_clips || status == "queued" || status == "running";
        return Json::array({"video", active, status, counts.total, counts.done});
    }
    // The step is left out: a run going from step 4 to step 5 keeps the same signature.
    if (status == "queued" || status == "running") return Json::array({"running"});
    return Json::array({"step", step});
}

Json live_signature(const std::string& status, int step, bool remote_clips, const Json& tasks) {
    // Other steps do not use the counts, so the clip list is walked at step 7 only.
    return live_signature(status, step, remote_clips, step == 7 ? clip_counts(tasks) : ClipCounts{});
}

Json detached_remote_running(const Json& state, bool own_job) {
    Json out = Json::array();
    if (own_job) return out;
    // "cancelled" is not among these: after a stop, clips already submitted may still render
    // remotely.
    if (one_of(text_of(state, "status_state"), {"queued", "running", "stopping"})) return out;
    for (const Json* task : task_views(state)) {
        const Json& t = *task;
        if (text_of(t, "task_id").empty()) continue;
        const std::string remote = app::text::upper(text_of(t, "remote_status"));
        const std::string status = text_of(t, "status");
        // A final state on either side drops the clip, before any sign of life is looked at. A
        // "running" clip whose remote state is "FAILED" is left out, while a "cancelled" one with
        // no remote state is kept.
        if (locally_settled(status) || remote_final(remote)) continue;
        if (remote_live(remote) || one_of(status, {"running", "waiting", "pending", "cancelled"})) out.push_back(t);
    }
    return out;
}

bool video_step_jobs_active(const Json& state) {
    if (one_of(text_of(state, "status_state"), {"queued", "running"})) return true;
    for (const Json* task : task_views(state)) {
        const Json& t = *task;
        const std::string remote = app::text::upper(text_of(t, "remote_status"));
        // The remote state is asked first here, so a clip marked "completed" locally but "RUNNING"
        // remotely still counts as active, unlike in detached_remote_running.
        if (remote_live(remote)) return true;
        if (remote_final(remote)) continue;
        // With no known remote state, any local status outside the settled ones counts as active,
        // a blank one included.
        if (!locally_settled(text_of(t, "status"))) return true;
    }
    return false;
}

bool at_video_gate(const Json& state, const std::string& generation_mode) {
    // All three must hold: the status alone does not open the gate outside "sample" mode or
    // without the confirmation mark in the stage text.
    return text_of(state, "status_state") == "awaiting_video" && generation_mode == "sample" &&
           app::text::contains(text_of(state, "stage"), "待确认");
}

std::pair<std::int64_t, std::int64_t> video_step_counts(const Json& state) {
    const std::vector<const Json*> jobs = task_views(state);
    std::int64_t done = 0;
    for (const Json* t : jobs)
        if (text_of(*t, "status") == "completed") ++done;
    return {static_cast<std::int64_t>(jobs.size()), done};
}

std::pair<std::string, std::string> video_step_status(const Json& state, bool gate, bool active,
                                                      std::optional<std::int64_t> finished, std::int64_t pilot_episodes) {
    // Leaves joins, idle and old_versions at their defaults, so the join failure, remake and old
    // version sentences cannot come from this overload.
    const auto [total, done] = video_step_counts(state);
    return video_step_status(state, gate, active, finished, pilot_episodes, total, done);
}

std::string gate_pictures_text(std::int64_t pilot_episodes, const app::pilot_scope::PictureGaps& pictures) {
    std::vector<std::string> parts;
    // A count of zero is left out of the brackets: 2 failed and 3 missing read "2 张生成失败，3 张未生成",
    // and 0 failed leaves only the second part.
    if (pictures.failed > 0) parts.push_back(std::to_string(pictures.failed) + texts::GATE_PICTURES_FAILED);
    if (pictures.missing > 0) parts.push_back(std::to_string(pictures.missing) + texts::GATE_PICTURES_MISSING);
    return "前 " + std::to_string(pilot_episodes) + texts::GATE_PICTURES_LEAD + std::to_string(pictures.made) + "/" +
           std::to_string(pictures.total()) + " 张（" + app::text::join(parts, "，") + texts::GATE_PICTURES_TAIL;
}

std::pair<std::string, std::string> video_step_status(const Json& state, bool gate, bool active,
                                                      std::optional<std::int64_t> finished, std::int64_t pilot_episodes,
                                                      std::int64_t total, std::int64_t done,
                                                      const app::pilot_scope::PictureGaps& pictures, const Json& joins,
                                                      bool idle, std::int64_t old_versions) {
    // The first matching case wins from here down, so the gate hides whatever the clips are doing,
    // and picture gaps come before the ready sentence.
    if (gate && pictures.gaps() > 0) return {"待确认生成视频", gate_pictures_text(pilot_episodes, pictures)};
    if (gate)
        return {"待确认生成视频",
                "前 " + std::to_string(pilot_episodes) + " 集剧本、图片与分镜已就绪；请调整角色图片与语音，确认后生成视频。"};
    if (active && text_of(state, "status_state") == "cancelled") {
        // Clips a stop left unfinished are outstanding, yet nothing is making them now.
        const Json message = _get(state, "message");
        const std::string said = message.is_string() && !message.get<std::string>().empty() ? message.get<std::string>()
                                                                                            : texts::VIDEO_STOPPED_MESSAGE;
        // With no clips the "0/0" count is dropped and only the message remains.
        return {texts::VIDEO_STOPPED,
                total > 0 ? "已完成 " + std::to_string(done) + "/" + std::to_string(total) + " 个片段；" + said : said};
    }
    // Must come before the plain active case, which would otherwise say that clips are being
    // generated while no run is going.
    if (active && idle)
        return {texts::VIDEO_REMAKE, "已完成 " + std::to_string(done) + "/" + std::to_string(total) + texts::VIDEO_REMAKE_TAIL};
    if (active)
        return {"视频片段生成中", "已完成 " + std::to_string(done) + "/" + std::to_string(total) +
                                      " 个片段；全部完成后自动拼接成集，可直接播放。"};
    // Every clip made and the run over, an episode still not joined failed to join: never "正在拼接".
    if (total > 0 && done == total && joins.is_array() && !joins.empty() &&
        !one_of(text_of(state, "status_state"), {"queued", "running", "stopping"}))
        return {texts::VIDEO_JOIN_FAILED, app::video_jobs::join_failure_message(joins)};
    // Whether joining is still under way is known only once the joined episodes are listed.
    if (total > 0 && done == total && !finished) return {"片段已全部生成", texts::VIDEO_COUNTING};
    // `finished` may be read here because the test above has already returned for an unset one
    // under the same counts.
    if (total > 0 && done == total && *finished > 0)
        return {"成片已就绪", std::to_string(done) + " 个片段已生成完毕，" + std::to_string(*finished) +
                                  " 集成片已拼接完成，可在下方播放。"};
    // With no run going, nothing is joining the older episodes now.
    if (total > 0 && done == total && idle && old_versions > 0)
        return {"片段已全部生成", std::to_string(done) + texts::VIDEO_OLD_LEAD + std::to_string(old_versions) +
                                      texts::VIDEO_OLD_TAIL};
    // Reached when all clips are done but no joined episode is counted, and neither a failed join
    // nor an old version explains it.
    if (total > 0 && done == total)
        return {"片段已全部生成", std::to_string(done) + " 个片段已生成完毕，正在拼接成集，请稍候刷新。"};
    // Left over: no clips at all, or unfinished ones that the caller does not call active.
    const Json message = _get(state, "message");
    const std::string text = message.is_string() ? message.get<std::string>() : "";
    return {"视频成片", text.empty() ? "点击下方成片卡片即可播放。" : text};
}

std::string elapsed_text(std::int64_t seconds) {
    const std::int64_t minutes = seconds / 60, rest = seconds % 60;
    if (minutes != 0) {
        char two[8];
        // Seconds are padded only after minutes: 125 gives "2分05秒", while 5 gives "5 秒".
        std::snprintf(two, sizeof two, "%02lld", static_cast<long long>(rest));
        return "本段已用 " + std::to_string(minutes) + "分" + two + "秒";
    }
    return "本段已用 " + std::to_string(rest) + " 秒";
}

std::optional<std::string> clip_id_in(const std::string& message) {
    // Compiled once, on first use. The word boundaries keep an id inside a longer word from
    // matching, as in E02_C05x; with several ids in a message the first one is taken.
    static const app::Regex pattern(R"(\b(E\d+_C\d+)\b)");
    const auto m = pattern.search(message);
    if (!m) return std::nullopt;
    return m->str(1);
}

std::int64_t longest_elapsed(const Json& jobs) {
    std::int64_t base = 0;
    for (const auto& j : jobs) {
        const Json v = _get(j, "elapsed_seconds");
        if (!app::value::truthy(v)) continue;
        const auto f = app::value::to_float(v);
        // Infinity and NaN are refused as well, since converting them to an integer is undefined.
        if (!f || !std::isfinite(*f)) throw app::ValueError("elapsed_seconds 不是数字");
        // Fractions are cut off, so 12.9 counts as 12, and starting from 0 keeps negative values
        // out of the result.
        base = std::max(base, static_cast<std::int64_t>(std::trunc(*f)));
    }
    return base;
}

std::string wait_progress(const Json& tasks, const Json& jobs) {
    // Read in place: a non-list reads as no clips there too, and a long clip list is not copied on every tick.
    if (!jobs.is_array() || jobs.empty()) return video_progress_text(tasks);
    // Only the first job names the clip in the sentence; the other jobs do not affect it.
    return video_progress_text(tasks, text_of(jobs.front(), "clip_id"));
}

std::vector<fs::path> episode_script_files(const fs::path& dir) { return matching_files(dir, "第*集.txt"); }

std::string script_item_text(const fs::path& file, std::uintmax_t size) {
    return "  " + file.stem().string() + "  ·  " + std::to_string(size) + " 字节";
}

std::string read_script_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw app::FileError(file.string(), "无法打开文件", errno);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that breaks off throws, so the reader never gets part of a script as if it were the
    // whole.
    if (in.bad()) throw app::FileError(file.string(), "读取文件出错", errno);
    return app::text::normalize_newlines(app::text::to_valid_utf8(bytes));
}

std::optional<fs::path> openable_project_file(const fs::path& project, const fs::path& file, const std::string& suffix) {
    std::error_code ec;
    if (project.empty() || file.empty()) return std::nullopt;
    // Both paths are made canonical, with links and ".." resolved, because the comparison below
    // works on the path text alone. A path that does not exist fails here and yields nothing.
    const fs::path root = fs::canonical(project, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(target, ec)) return std::nullopt;
    // The resolved file's extension counts, not that of a link to it. `suffix` must be lower case
    // with its dot: ".txt" accepts A.TXT, but ".TXT" would match nothing.
    if (app::text::ascii_lower(target.extension().string()) != suffix) return std::nullopt;
    const auto rel = target.lexically_relative(root);
    // Compared by path component, so a shared name prefix does not pass: /p/ab/x.txt against the
    // root /p/a gives ../ab/x.txt and is refused.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return target;
}

std::string storyboard_line(const fs::path& folder) {
    const auto files = matching_files(folder / "05_storyboards", "episode_*.json");
    if (files.empty()) return "等待分镜落盘…";
    static const app::Regex digits(R"([0-9]+)");
    std::vector<std::int64_t> numbers;
    for (const auto& f : files) {
        const std::string stem = f.stem().string();  // the match views into it
        // A run too long for a number names no episode; the file still counts.
        if (const auto m = digits.search(stem))
            if (const auto n = app::value::parse_int(m->str())) numbers.push_back(*n);
    }
    // The count covers all matching files, while the list names at most the last 12 in file name
    // order.
    return "已落盘 " + std::to_string(files.size()) + " 集分镜 · " + episode_list(numbers, 12);
}

RunPhase run_phase(const std::string& status_state, bool own_job) {
    // Comes first because the window may still follow its own job while that job stops.
    if (status_state == "stopping") return RunPhase::stopping;
    if (own_job || status_state == "queued" || status_state == "running") return RunPhase::running;
    return status_state == "cancelled" ? RunPhase::stopped : RunPhase::none;
}

std::string video_line(const std::vector<std::pair<int, std::string>>& rows, RunPhase phase) {
    std::vector<std::int64_t> current, older, unjudged;
    // Each row goes into exactly one list. The old version mark is tested first, so a label with
    // both marks counts as old.
    for (const auto& [episode, label] : rows)
        (app::text::contains(label, "旧版")        ? older
         : app::text::contains(label, UNJUDGED_MARK) ? unjudged
                                                     : current)
            .push_back(episode);
    // The waiting text also stands when only old versions exist; it gives way only to finished or
    // unjudged episodes.
    std::string text = !current.empty()   ? "已完成 " + std::to_string(current.size()) + " 集成片 · " + episode_list(current, 12)
                       : unjudged.empty() ? "等待第一集成片…"
                                          : "";
    // Counted once their judgement is back: neither finished nor old till then.
    if (!unjudged.empty())
        text += (text.empty() ? "" : "；") + std::to_string(unjudged.size()) + texts::UNJUDGED_EPISODES;
    if (older.empty()) return text;
    const char* now = phase == RunPhase::running    ? texts::OLD_WHILE_RUNNING
                      : phase == RunPhase::stopping ? texts::OLD_WHILE_STOPPING
                      : phase == RunPhase::stopped  ? texts::OLD_AFTER_STOP
                                                    : texts::OLD_WITHOUT_RUN;
    // Old episodes are named in full, without the limit of 12. Episodes 1 and 2 both old and no
    // run give "等待第一集成片…；第1集、第2集为旧版成片，待重新生成".
    return text + "；" + episode_list(older, older.size()) + texts::OLD_VERSIONS + now;
}

Json read_outline_cards(const std::optional<fs::path>& path) {
    Json cards = Json::array();
    std::error_code ec;
    if (!path || path->empty() || !fs::exists(*path, ec)) return cards;
    Json doc;
    try {
        doc = app::json::parse(app::fs::read_utf8(*path));
    } catch (const std::exception&) {
        // An unreadable or half-written file reads as no cards, so a later call can still find
        // them.
        return cards;
    }
    Json list;
    if (doc.is_array()) {
        list = doc;
    } else if (doc.is_object()) {
        const Json ec_v = _get(doc, "episode_cards");
        // An empty "episode_cards" falls back to "episodes" just as a missing one does. Any other
        // kind of document leaves the list null, and the result empty.
        list = app::value::truthy(ec_v) ? ec_v : _get(doc, "episodes");
    }
    if (!list.is_array()) return cards;
    for (const auto& c : list)
        if (c.is_object()) cards.push_back(c);
    return cards;
}

std::vector<AssetPicture> asset_pictures(const std::optional<fs::path>& folder) {
    std::vector<AssetPicture> out;
    std::error_code ec;
    if (!folder || folder->empty() || !fs::exists(*folder, ec)) return out;
    auto name_of = [](const Json& r) {
        const std::string name = text_of(r, "name");
        return name.empty() ? text_of(r, "id") : name;
    };
    // Characters come before the other assets, and this order is kept in the signature. One try
    // covers both loops, so a failure among the characters also leaves out the assets.
    try {
        for (const auto& r : app::character_images::load_character_records(*folder)) {
            const std::string path = app::project_paths::current_path(*folder, text_of(r, "path"));
            // A completed record is not enough: its picture must be on disk now, or the grid would
            // get a path with nothing to load.
            if (text_of(r, "status") != "completed" || path.empty() || !fs::is_regular_file(path)) continue;
            out.push_back({texts::IMAGE_CAPTION_CHARACTER, name_of(r), path});
        }
        for (const auto& r : app::asset_images::load_records(*folder)) {
            const std::string path = app::project_paths::current_path(*folder, text_of(r, "path"));
            if (text_of(r, "status") != "completed" || path.empty() || !fs::is_regular_file(path)) continue;
            std::string label = text_of(r, "label");
            // The caption falls back from the label to the kind, then to a fixed word, so it is
            // never empty.
            if (label.empty()) label = text_of(r, "kind");
            if (label.empty()) label = texts::IMAGE_CAPTION_ASSET;
            out.push_back({label, name_of(r), path});
        }
    } catch (const std::exception&) {
        // A path that cannot be tested ends the scan with what was found.
    }
    return out;
}

AssetSignature asset_picture_signature(const std::optional<fs::path>& folder) {
    AssetSignature out;
    for (const auto& p : asset_pictures(folder))
        if (const auto v = file_version(p.path)) out.emplace_back(p.label, p.name, p.path, v->first, v->second);
    return out;
}

std::string asset_caption(const AssetPicture& picture) {
    return picture.name.empty() ? picture.label : picture.label + " · " + picture.name;
}

int asset_grid_columns(int host_width, std::optional<int> central_width) {
    int w = host_width;
    // A host under 100 wide is taken as not laid out yet. A central width of 1000 then stands in
    // as 550, which gives 4 columns.
    if (w < 100 && central_width) w = *central_width - 450;
    const int q = static_cast<int>(std::floor(w / 130.0));
    // Widths from 0 to 129 give 4 columns rather than 1; a negative width is clamped to 1, and 650
    // or more gives 5.
    if (q == 0) return 4;
    return std::clamp(q, 1, 5);
}

int asset_card_width(int host_width, int columns) {
    // `columns` must not be 0; asset_grid_columns returns at least 1. A host of 460 with 4 columns
    // gives 400 / 4 - 10 = 90, and one of 700 with 5 gives 118, cut to 104.
    const int raw = static_cast<int>(std::floor((host_width - 60) / static_cast<double>(columns))) - 10;
    return std::clamp(raw, 76, 104);
}

}  // namespace desktop::live
