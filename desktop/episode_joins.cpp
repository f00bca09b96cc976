/*
 * Tells which joined episodes of a project no longer match their clips, which joins failed, and
 * whether the files behind those answers have changed. Stamps and prints fold file versions and
 * record fields into small values, so a caller can compare them before judging again. currency()
 * reads the manifest, judges each joined episode by its board's clips, and hands back what it
 * cannot decide cheaply as probes. settle() does the costly check of one probe and keeps the
 * verdict in a table shared by the whole process, where the next currency() finds it through
 * settled(). The *_fields functions cut clip records down to what these checks read.
 */
#include "desktop/episode_joins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/media/episode_record.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/video_plan.h"
#include "app/project/models.h"
#include "app/project/project_paths.h"
#include "app/project/storage.h"
#include "desktop/video_signature.h"

namespace desktop::episode_joins {

namespace stdfs = std::filesystem;
using app::Json;
using app::fields::_get;

namespace {

// The manifest's name depends on the video mode; a configuration without one asks for the name
// with an empty mode.
stdfs::path manifest_of(const stdfs::path& project, const Json& config) {
    return project / app::video_jobs::episode_manifest_name(app::value::text_or_empty(_get(_get(config, "video"), "mode")));
}

}  // namespace

// Nothing returned means the manifest could not be read, while an empty array means no join is
// recorded as failed. Callers must keep the two apart.
std::optional<Json> failed(const stdfs::path& project, const Json& config) {
    const stdfs::path path = manifest_of(project, config);
    std::error_code ec;
    // The error code separates a manifest that is not there, hence no failures, from one that
    // could not be looked at.
    if (!stdfs::exists(path, ec)) return ec ? std::nullopt : std::optional<Json>(Json::array());
    Json data;
    try {
        const std::string text = app::fs::read_utf8(path);
        // A finished series' manifest is read on opening: one without a
        // failure is not parsed at all.
        if (text.find("\"failed\"") == std::string::npos) return Json::array();
        data = app::json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The records may be the top-level array or stand under "episodes" in an object; other shapes
    // give no failures.
    if (data.is_object()) data = _get(data, "episodes");
    // A later record of an episode replaces an earlier one, so a failure followed by a completed
    // join is not reported. The map also puts the result in episode order.
    std::map<std::int64_t, Json> last;
    if (data.is_array())
        for (const Json& record : data)
            if (record.is_object() && _get(record, "episode").is_number_integer())
                last[record["episode"].get<std::int64_t>()] = record;
    Json out = Json::array();
    for (const auto& [episode, record] : last)
        if (_get(record, "status") == Json("failed")) out.push_back(record);
    return out;
}

namespace {

// The project's settings as far as judging its boards goes; the defaults
// where config.json does not hold a whole configuration.
app::models::ProjectConfig project_config(const Json& config) {
    Json values = config.is_object() ? config : Json::object();
    // Filled in so that a missing source text cannot be what sends an otherwise whole
    // configuration to the fallback.
    if (!values.contains("source_text")) values["source_text"] = "";
    try {
        return app::models::ProjectConfig::from_json(values);
    } catch (const std::exception&) {
        app::models::ProjectConfig fallback;
        // The episode count is the one setting carried over into the defaults, and just when it is
        // a positive number.
        if (const auto count = app::value::to_int(_get(values, "episode_count")); count && *count > 0)
            fallback.episode_count = *count;
        return fallback;
    }
}

Json config_of(const stdfs::path& project) {
    try {
        return app::json::parse(app::fs::read_utf8(project / "config.json"));
    } catch (const std::exception&) {
        return Json();  // no readable configuration: the mode is the default one
    }
}

}  // namespace

std::optional<Json> failed(const stdfs::path& project) { return failed(project, config_of(project)); }

// One entry per name in a fixed order, so two stamps compare place by place. Both manifests are in
// it whatever the mode, and config.json because it decides which of them counts.
Stamp stamp(const stdfs::path& project) {
    Stamp out;
    for (const char* name : {"config.json", "07_final_episodes.json", "07_motion_previews.json"})
        out.push_back(file_version((project / name).string()));
    return out;
}

// Wider than stamp(): it adds the folders of clips, joined files and boards, the jobs file, and
// each board file by itself.
Stamp files_stamp(const stdfs::path& project) {
    Stamp out = stamp(project);
    for (const char* name : {"06_video_clips", "07_final_episodes", "07_motion_previews", "05_storyboards", "06_video_jobs.json"})
        out.push_back(file_version((project / name).string()));
    // A board edited in place leaves its folder's time as it was.
    std::error_code ec;
    std::vector<std::string> boards;
    for (stdfs::directory_iterator it(project / "05_storyboards", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") boards.push_back(it->path().string());
    // A folder is listed in no promised order; sorting makes unchanged files give an equal stamp.
    std::sort(boards.begin(), boards.end());
    for (const std::string& board : boards) out.push_back(file_version(board));
    return out;
}

// Leans towards "changed". With wall_ns at 5,000,000,000 the limit is 4,900,000,000, so a file
// written at 4,950,000,000 counts although its time is earlier. Entries without a version never
// count.
bool changed_since(const Stamp& stamp, std::int64_t wall_ns) {
    // File times come from a clock that lags the wall clock by up to a tick.
    constexpr std::int64_t LAG_NS = 100'000'000;
    return std::any_of(stamp.begin(), stamp.end(), [&](const auto& version) { return version && version->first >= wall_ns - LAG_NS; });
}

// Gives a fingerprint of the clip files and per-episode records, and the number of them found. It
// depends on the order of `tasks`, so the same files listed differently give another fingerprint.
std::pair<std::int64_t, std::int64_t> files_in_place(const stdfs::path& project, const Json& tasks) {
    std::uint64_t folded = 1469598103934665603ULL;  // FNV-1a over the versions
    std::int64_t files = 0;
    const auto fold = [&](std::uint64_t v) {
        // Folds all eight bytes, lowest first: 0x0102 goes in as 02, 01 and six zero bytes.
        for (int i = 0; i < 8; ++i) {
            folded ^= (v >> (8 * i)) & 0xff;
            folded *= 1099511628211ULL;
        }
    };
    const auto take = [&](const char* path) {
        struct stat st {};
        if (::stat(path, &st) != 0) {
            // A missing file is folded as a zero rather than skipped, so its going or coming shows
            // in the fingerprint as well as in the count.
            fold(0);
            return;
        }
        ++files;
        fold(static_cast<std::uint64_t>(st.st_size));
        fold(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
        // The inode tells apart a file put in another's place with the same size and time.
        fold(static_cast<std::uint64_t>(st.st_ino));
    };
    // A set, so an episode with many clips has its two record files taken once, in ascending
    // order.
    std::set<std::int64_t> episodes;
    if (tasks.is_array())
        for (const Json& task : tasks) {
            if (!task.is_object()) continue;
            const auto path = task.find("path");
            if (path != task.end() && path->is_string()) take(path->get_ref<const std::string&>().c_str());
            if (const auto episode = app::value::to_int(_get(task, "episode"))) episodes.insert(*episode);
        }
    for (const std::int64_t episode : episodes)
        for (const char* folder : {"07_final_episodes.json", "07_motion_previews.json"})
            take(app::episode_record::episode_file(project / folder, episode).c_str());
    // The cast may make the value negative; it is good for comparing equal or not, never for order
    // or size.
    return {static_cast<std::int64_t>(folded), files};
}

// A failed join is explained when its episode has a clip record that is not completed. With
// failures for 2 and 5 and an unfinished clip in 5, just the record of 2 comes back. A failure
// without a readable episode number is looked up as episode 0.
Json unexplained(const Json& failed, const Json& tasks) {
    Json out = Json::array();
    if (!failed.is_array() || failed.empty()) return out;
    std::set<std::int64_t> unmade;
    if (tasks.is_array())
        for (const Json& task : tasks)
            if (task.is_object() && _get(task, "status") != Json("completed"))
                if (const auto episode = app::value::to_int(_get(task, "episode"))) unmade.insert(*episode);
    for (const Json& record : failed)
        if (record.is_object() && !unmade.count(app::value::to_int(_get(record, "episode")).value_or(0)))
            out.push_back(record);
    return out;
}

// Records whose episode cannot be read as a number are left out.
std::set<std::int64_t> episodes_of(const Json& failed) {
    std::set<std::int64_t> out;
    if (failed.is_array())
        for (const Json& record : failed)
            if (record.is_object())
                if (const auto episode = app::value::to_int(_get(record, "episode"))) out.insert(*episode);
    return out;
}

namespace {

// Verdicts of finished probes by probe_key(), true where the join stands. `lock` must be held for
// any reading or writing of `known`, since probes are settled on pool threads.
struct Settled {
    std::mutex lock;
    std::map<std::string, bool> known;
};
// Of a clip record, only `keys` (a record carries its prompt too).
Json fields_of(const Json& task, std::initializer_list<const char*> keys) {
    // An absent field stays absent instead of becoming null. record_prints() tells the two apart,
    // so records cut down by join_fields() must print the same as whole ones.
    Json::object_t slim;
    slim.reserve(keys.size());
    for (const char* key : keys)
        if (const auto it = task.find(key); it != task.end()) slim.emplace(std::string(key), Json(*it));
    return slim;
}

// Of a clip record, what currency() reads.
constexpr std::initializer_list<const char*> JOIN_FIELDS = {"episode", "clip_index", "clip_id", "status", "path", "asr_check"};

// Only what the join order and its files read.
Json slim_record(const Json& task) { return fields_of(task, {"clip_index", "clip_id", "status", "path"}); }

Settled& settled_probes() {
    static auto* held = new Settled;  // outlives pool tasks still settling at exit
    return *held;
}

}  // namespace

namespace {

// `print` is the caller's running value, and zero means nothing folded yet. A print left at zero
// therefore stands for no input at all.
void fold_text(std::uint64_t& print, std::string_view text) {
    if (print == 0) print = 1469598103934665603ULL;  // FNV-1a
    for (const char c : text) {
        print ^= static_cast<unsigned char>(c);
        print *= 1099511628211ULL;
    }
    // Without this, "ab" then "c" would fold the same as "a" then "bc". The byte 0xff does not
    // occur in UTF-8 text, so it cannot be mistaken for content.
    print ^= 0xff;  // one piece from the next
    print *= 1099511628211ULL;
}

// A file's version (modification time, size, identity) as text; "-" when it is not there.
std::string version_text(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_size) + "/" + std::to_string(st.st_ino);
}

// Pads to at least three digits: 7 gives episode_007.json and 1234 gives episode_1234.json.
std::string padded_episode(std::int64_t episode) {
    char name[32];
    std::snprintf(name, sizeof name, "episode_%03lld.json", static_cast<long long>(episode));
    return name;
}

}  // namespace

// One print per episode, so a caller can see which episodes' records changed. Records without a
// readable episode share `loose`. Records are folded in the order given, so a reordering shows as
// a change.
RecordPrints record_prints(const Json& tasks) {
    RecordPrints out;
    if (!tasks.is_array()) return out;
    for (const Json& task : tasks) {
        if (!task.is_object()) continue;
        const auto episode = app::value::to_int(_get(task, "episode"));
        std::uint64_t& print = episode ? out.by_episode[*episode] : out.loose;
        // Each field by its type and value (a text as it is: a long series has thousands of records).
        for (const char* key : JOIN_FIELDS) {
            // The type goes in ahead of the value, so the text "1" and the number 1 differ, as do
            // a missing field and a null one.
            const auto it = task.find(key);
            const char type = it == task.end() ? '-' : static_cast<char>('0' + static_cast<int>(it->type()));
            fold_text(print, std::string_view(&type, 1));
            if (it == task.end()) continue;
            if (it->is_string()) fold_text(print, it->get_ref<const std::string&>());
            else fold_text(print, it->dump());
        }
    }
    return out;
}

// `shared` holds what bears on all episodes: config.json, and the manifest when it cannot be read
// record by record. The rest goes to the episode it belongs to, so one changed clip leaves the
// other episodes' prints alone. `places` are records as place_fields() makes them.
FilesPrint files_print(const stdfs::path& project, const Json& places) {
    FilesPrint out;
    const Json config = config_of(project);
    fold_text(out.shared, version_text((project / "config.json").string()));
    const stdfs::path manifest = manifest_of(project, config);
    // These point into `records`, which must stay untouched once they are taken.
    std::map<std::int64_t, const Json*> joined;
    Json records;
    try {
        const Json loaded = app::storage::read_json(manifest, Json::array());
        // Thrown just to reach the handler below, which does not read the message.
        if (app::episode_record::manifest_fault(loaded, manifest.filename().string())) throw app::ValueError("");
        records = app::episode_record::manifest_records(loaded, manifest.filename().string());
        for (const Json& record : records) joined[record["episode"].get<std::int64_t>()] = &record;
    } catch (const std::exception&) {
        fold_text(out.shared, "manifest " + version_text(manifest.string()));  // judged whole, by every episode
    }
    std::set<std::int64_t> episodes;
    for (const auto& [episode, record] : joined) episodes.insert(episode);
    // Episodes with a clip record; for the others the files named in the join's inputs are looked
    // at further down.
    std::set<std::int64_t> placed;
    if (places.is_array())
        for (const Json& place : places)
            if (const auto episode = app::value::to_int(_get(place, "episode"))) {
                episodes.insert(*episode);
                placed.insert(*episode);
                const std::string path = app::value::text_or_empty(_get(place, "path"));
                if (!path.empty()) fold_text(out.by_episode[*episode], path + " " + version_text(path));
            }
    std::error_code ec;
    for (stdfs::directory_iterator it(project / "05_storyboards", ec), end; !ec && it != end; it.increment(ec)) {
        long long episode = 0;
        const std::string name = it->path().filename().string();
        // sscanf() reports a match once the number is read, whatever follows it. Building the name
        // again settles it: "episode_7.json" and "episode_007.json.bak" both read as 7 but are not
        // "episode_007.json".
        if (std::sscanf(name.c_str(), "episode_%lld.json", &episode) == 1 && padded_episode(episode) == name)
            episodes.insert(episode);
    }
    for (const std::int64_t episode : episodes) {
        // Made for each known episode even when none of its files exist; those go in as "-", so a
        // file that appears later changes the print.
        std::uint64_t& print = out.by_episode[episode];
        const std::string name = padded_episode(episode);
        fold_text(print, version_text((project / "05_storyboards" / name).string()));
        fold_text(print, version_text((project / "03_scripts" / name).string()));
        for (const char* folder : {"07_final_episodes.json", "07_motion_previews.json"})
            fold_text(print, version_text(app::episode_record::episode_file(project / folder, episode).string()));
        const auto it = joined.find(episode);
        if (it == joined.end()) continue;
        // The whole record is folded, so a change in any of its fields shows.
        fold_text(print, it->second->dump());
        // Without a record of its clips, the files it was joined from tell whether they are still there.
        const Json& inputs = _get(*it->second, "inputs");
        if (!placed.count(episode) && inputs.is_array())
            for (const Json& signature : inputs)
                if (signature.is_array() && !signature.empty() && signature[0].is_string())
                    fold_text(print, version_text(signature[0].get<std::string>()));
    }
    return out;
}

// Keeps the order of the records, on which record_prints() depends; entries that are not objects
// are dropped, as they are there.
Json join_fields(const Json& tasks) {
    Json::array_t out;
    if (!tasks.is_array()) return out;
    out.reserve(tasks.size());
    for (const Json& task : tasks)
        if (task.is_object()) out.push_back(fields_of(task, JOIN_FIELDS));
    return out;
}

// The key holds the joined file's version, the record and the signature. When one of them changes
// the old verdict is no longer found, so none has to be removed by hand. A file without a version
// goes in as 0/0.
std::string probe_key(const Probe& probe) {
    const auto version = file_version(probe.target.string()).value_or(std::make_pair<std::int64_t, std::int64_t>(0, 0));
    return std::to_string(probe.episode) + "\n" + probe.target.string() + "\n" + std::to_string(version.first) + "/" +
           std::to_string(version.second) + "\n" + probe.record.dump() + "\n" + probe.signature.dump();
}

namespace {

// Every episode of the clip records and of the joined files beside `manifest`.
std::set<std::int64_t> every_episode(const stdfs::path& manifest, const Json& tasks) {
    std::set<std::int64_t> out;
    if (tasks.is_array())
        for (const Json& task : tasks)
            if (task.is_object())
                if (const auto episode = app::value::to_int(_get(task, "episode"))) out.insert(*episode);
    std::error_code ec;
    // The joined files lie in the folder named like the manifest without its extension: for
    // 07_final_episodes.json that is 07_final_episodes beside it.
    for (stdfs::directory_iterator it(manifest.parent_path() / manifest.stem(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        long long episode = 0;
        // The number alone is not enough; the name must be exactly the one episode_file() gives
        // for it, which keeps out other files that merely begin alike.
        if (std::sscanf(name.c_str(), "episode_%lld.mp4", &episode) == 1 &&
            app::episode_record::episode_file(manifest, episode).filename() == name)
            out.insert(episode);
    }
    return out;
}

}  // namespace

app::pipeline::TakenUpBoards& taken_up_boards() {
    static auto* held = new app::pipeline::TakenUpBoards;  // outlives pool tasks still judging at exit
    return *held;
}

// Nothing returned means the manifest is out of reach and no judgement was made. Otherwise an
// episode is in `stale`, waits in `probes`, or is in neither, which covers both a join that stands
// and one with nothing to judge it by. To decide the probes, run settle() on them and call this
// again.
std::optional<Currency> currency(const stdfs::path& project, const Json& config, const Json& tasks,
                                 app::pipeline::TakenUpBoards* taken) {
    const stdfs::path manifest = manifest_of(project, config);
    Json records;
    try {
        const Json loaded = app::storage::read_json(manifest, Json::array());
        // A record of another shape, which the stage passes over: the run sets the file aside all the same.
        if (const auto fault = app::episode_record::manifest_fault(loaded, manifest.filename().string()))
            throw app::ValueError(*fault);
        records = app::episode_record::manifest_records(loaded, manifest.filename().string());
    } catch (const app::ValueError&) {
        // Damaged (cut short, not UTF-8): the run sets it aside and joins every episode again.
        Currency out;
        // With no record to go by, all episodes known from clip records or joined files count as
        // stale, and no probe is asked for.
        out.stale = every_episode(manifest, tasks);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;  // out of reach for now
    }
    std::map<std::int64_t, Json> last;
    // The last record of an episode is the one that counts, as in failed().
    for (const Json& record : records) last[record["episode"].get<std::int64_t>()] = record;
    // Each episode is judged by its board's clips as they are now, as the
    // video stage judges it when it joins: a clip deleted, moved or added
    // since the join makes it an older version.
    const Json boarded = app::pipeline::clips_as_boarded(project, project_config(config), tasks, taken);
    std::map<std::int64_t, std::vector<Json>> clips_of;
    for (const Json& task : boarded)
        if (task.is_object())
            if (const auto episode = app::value::to_int(_get(task, "episode")))
                if (last.count(*episode)) clips_of[*episode].push_back(slim_record(task));
    Currency out;
    // A joined episode whose clips are still there but none has a record:
    // the video stage makes those clips anew, and joins them again.
    if (tasks.is_array())
        for (const auto& [episode, record] : last) {
            // clips_of was filled from the boarded clips, so an episode missing there has none to
            // be judged by in the loop further down.
            if (_get(record, "status") != Json("completed") || clips_of.count(episode)) continue;
            const Json& inputs = _get(record, "inputs");
            if (!inputs.is_array()) continue;
            // An input's signature starts with the clip's path. One such file still on disk is
            // enough to make the episode stale; with none left there is nothing here to call it
            // so.
            const bool clips_left = std::any_of(inputs.begin(), inputs.end(), [](const Json& signature) {
                std::error_code ec;
                return signature.is_array() && !signature.empty() && signature[0].is_string() &&
                       stdfs::is_regular_file(signature[0].get<std::string>(), ec);
            });
            if (clips_left) out.stale.insert(episode);
        }
    for (auto& [episode, group] : clips_of) {
        // Adds nothing to the map, since clips_of holds just episodes found in `last`.
        const Json& record = last[episode];
        const stdfs::path target = app::episode_record::episode_file(manifest, episode);
        // A failed join left the file of an earlier one: not the board's clips.
        std::error_code ec;
        if (_get(record, "status") != Json("completed")) {
            // Without a file there is no older version to report, so the episode is left out.
            if (stdfs::is_regular_file(target, ec)) out.stale.insert(episode);
            continue;
        }
        // Finished clips that name no file give nothing to judge the join by.
        const bool unnamed = std::all_of(group.begin(), group.end(), [](const Json& clip) {
            return _get(clip, "status") == Json("completed");
        }) && std::any_of(group.begin(), group.end(), [](const Json& clip) { return app::value::is_empty(_get(clip, "path")); });
        if (unnamed) continue;
        app::episode_record::Judged joined;
        // The group is given away here and must not be used afterwards. What a probe needs, the
        // clips and their signature, comes back through `joined`.
        switch (app::episode_record::clips_standing(record, std::move(group), target, &joined)) {
        case app::episode_record::Standing::stands: break;
        case app::episode_record::Standing::stale: out.stale.insert(episode); break;
        case app::episode_record::Standing::probe:
            Probe probe{episode, record, std::move(joined.clips), std::move(joined.signature), target};
            // A verdict from an earlier settle() on the same state is used at once; without one
            // the probe goes to the caller.
            if (const auto stands = settled(probe)) {
                if (!*stands) out.stale.insert(episode);
            } else {
                out.probes.push_back(std::move(probe));
            }
            break;
        }
    }
    return out;
}

std::optional<Currency> currency(const stdfs::path& project, const Json& tasks, app::pipeline::TakenUpBoards* taken) {
    return currency(project, config_of(project), tasks, taken);
}

// Nothing returned means no verdict is held for exactly this state of the probe, which is
// different from a verdict of false.
std::optional<bool> settled(const Probe& probe) {
    Settled& held = settled_probes();
    // Made before the lock is taken, as it looks up the file's version and writes out the record,
    // and other threads need not wait for that.
    const std::string key = probe_key(probe);
    const std::lock_guard guard(held.lock);
    const auto it = held.known.find(key);
    if (it == held.known.end()) return std::nullopt;
    return it->second;
}

// May be slow, so the check runs without the lock. Two threads may settle the same probe at once;
// the later verdict simply overwrites the earlier.
void settle(const Probe& probe) {
    // Taken before the check: if the joined file is replaced meanwhile, the verdict stays under
    // the old version and is not found for the new one.
    const std::string key = probe_key(probe);
    Json record = probe.record;
    // Stays false when the check throws, and is then kept as a verdict like any other.
    bool stands = false;
    try {
        stands = app::episode_record::join_stands(record, probe.clips, probe.signature, probe.target);
    } catch (const std::exception&) {
        // ffmpeg missing or a file gone: the video stage would join again.
    }
    Settled& held = settled_probes();
    const std::lock_guard guard(held.lock);
    constexpr std::size_t MOST = 4096;
    // Keeps the table bounded by dropping it whole at 4096 entries. The cost is that probes
    // forgotten this way have to be settled again.
    if (held.known.size() >= MOST) held.known.clear();
    held.known[key] = stands;
}

// The shape files_print() takes as `places`.
Json place_fields(const Json& tasks) {
    Json::array_t out;
    if (!tasks.is_array()) return out;
    for (const Json& task : tasks)
        if (task.is_object()) out.push_back(fields_of(task, {"path", "episode"}));
    return out;
}

// The shape check_clip_files() takes as `fields`. Clips that are not completed are left out, so
// their files are not checked.
Json clip_check_fields(const Json& tasks) {
    Json::array_t out;
    if (!tasks.is_array()) return out;
    for (const Json& task : tasks)
        if (task.is_object() && _get(task, "status") == Json("completed"))
            out.push_back(fields_of(task, {"status", "path", "provider", "duration_seconds",
                                           app::video_jobs::CHECKED_FILE, app::video_jobs::CHECKED_SHA256}));
    return out;
}

namespace {

std::string mode_of(const Json& config) { return app::value::text_or_empty(_get(_get(config, "video"), "mode")); }

}  // namespace

std::map<std::string, Json> joined_clip_versions(const stdfs::path& project) {
    return app::video_jobs::joined_clip_versions(project, mode_of(config_of(project)));
}

// True just when the jobs file itself is among the damaged ones; damage to another record file
// does not count here.
bool jobs_file_damaged(const stdfs::path& project) {
    const auto damaged = app::video_jobs::read_record_files(project, mode_of(config_of(project))).damaged;
    return std::find(damaged.begin(), damaged.end(), app::video_jobs::JOBS_FILE) != damaged.end();
}

// Compares finished clips with the versions their records and joins knew, and decodes those whose
// file has changed. It reads files, so `fields` can be cut down beforehand with
// clip_check_fields() and handed over without the full records.
void check_clip_files(const stdfs::path& project, const Json& fields) {
    if (!fields.is_array() || fields.empty()) return;
    // Read once for all the clips, after the early return, so an empty list costs no reading.
    const auto joined = joined_clip_versions(project);
    std::vector<stdfs::path> changed;
    for (const Json& record : fields) {
        // The recorded path is turned into the one in use for this project before the file is
        // looked at; a record without a path is skipped.
        const std::string path = app::project_paths::current_path(project, app::value::text_or_empty(_get(record, "path")));
        if (path.empty()) continue;
        const Json& version = app::video_jobs::joined_version(joined, path);
        // Unchanged clips stop here, which keeps the costly steps below to the few that differ.
        if (!app::video_jobs::clip_file_changed(record, path, version)) continue;
        changed.emplace_back(path);
        // Read here, the question finds whether another clip was put there without reading the file itself.
        app::video_jobs::clip_file_replaced(record, path, version);
    }
    app::media::decode_versions(changed);  // versions decoded before are not read again
}

}  // namespace desktop::episode_joins
