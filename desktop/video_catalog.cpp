/*
 * Works out from a project folder which episode and clip videos can be shown and how far the
 * production has come. Nothing is remembered here between calls: each one reads the folders and
 * JSON files again, and broken JSON counts as absent. While the pilot is not approved, episodes
 * come from the last pilot folder that holds some, otherwise from the final folder. Listing is not
 * purely reading, since it also asks the media helpers to check videos and make covers. The stamp
 * functions give a caller a cheaper way to tell whether a listing may have changed.
 */
#include "desktop/video_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/project/project_paths.h"
#include "app/base/fs.h"
#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/media/ffmpeg_work.h"

namespace desktop::video_catalog {

namespace stdfs = std::filesystem;
using app::Json;

namespace {

// A missing, unreadable, non-UTF-8 or invalid file reads as null.
Json read_json_file(const stdfs::path& path) {
    try {
        return app::json::parse(app::fs::read_utf8(path));
    } catch (const std::exception&) {
        return Json();
    }
}

// A missing or broken config.json counts as not approved, so pilot folders stay preferred until
// the flag can be read and is truthy.
bool pilot_approved(const stdfs::path& project) {
    const Json config = read_json_file(project / "config.json");
    return config.is_object() && config.contains("pilot_approved") && app::value::truthy(config["pilot_approved"]);
}

// An existing regular file (links followed); its size when `size` is given.
bool is_file(const stdfs::path& p, std::int64_t* size = nullptr) {
    struct stat st {};
    if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

bool is_nonempty_file(const stdfs::path& p) {
    std::int64_t size = 0;
    return is_file(p, &size) && size > 0;
}

// The length test keeps prefix and suffix from sharing characters and keeps the subtraction below
// from wrapping. An empty suffix matches any ending, which is how "pilot_" is used as a bare
// prefix.
bool name_matches(const std::string& name, const std::string& prefix, const std::string& suffix) {
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool holds_entry(const stdfs::path& folder, const std::string& prefix, const std::string& suffix) {
    std::error_code ec;
    // A folder that is missing or cannot be opened sets ec and ends the loop at once, so it counts
    // as holding no such entry.
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (name_matches(it->path().filename().string(), prefix, suffix)) return true;
    return false;
}

// Folders "pilot_*" of the project that pass `qualifies`, by name in
// character-code order; the last one is the active pilot.
template <class Pred>
std::optional<stdfs::path> last_pilot(const stdfs::path& project, Pred qualifies) {
    std::vector<std::string> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code e2;
        if (name_matches(name, "pilot_", "") && stdfs::is_directory(it->path(), e2) && qualifies(it->path()))
            names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    return project / *std::max_element(names.begin(), names.end());
}

// Pads to at least three digits: 7 gives "episode_007.mp4", 1000 gives "episode_1000.mp4". With
// the four-character extensions used here even the longest int fits the buffer.
std::string episode_name(int n, const char* ext) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "episode_%03d%s", n, ext);
    return buf;
}

Json jobs_list(const stdfs::path& project) {
    Json jobs = read_json_file(project / "06_video_jobs.json");
    return jobs.is_array() ? jobs : Json::array();
}

// Keeps "no number" apart from a real 0, so callers can skip a record whose episode cannot be read
// instead of filing it under 0.
std::optional<std::int64_t> as_int_opt(const Json& v) {
    try {
        return app::value::to_int(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string path_text(const Json& v) { return app::value::truthy(v) ? app::value::text_form(v) : std::string(); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c, char upper) { return c == upper || c == upper + ('a' - 'A'); }

// Decimal digits without their leading zeros ("007" -> "7", "000" -> "0").
std::string decimal_of(const std::string& digits) {
    // Works on text, so a digit run too long for an integer type cannot overflow.
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// "E<digits>_C<digits>" as the whole stem, either letter case: (episode, clip).
std::optional<std::pair<std::string, std::string>> pilot_clip_numbers(const std::string& stem) {
    std::size_t i = 0;
    if (stem.empty() || !is_letter(stem[0], 'E')) return std::nullopt;
    ++i;
    const std::size_t ep_start = i;
    while (i < stem.size() && is_digit(stem[i])) ++i;
    // Needs at least one episode digit, and checks that two more characters exist before reading
    // them as "_" and "C".
    if (i == ep_start || i + 2 > stem.size() || stem[i] != '_' || !is_letter(stem[i + 1], 'C')) return std::nullopt;
    const std::string episode = stem.substr(ep_start, i - ep_start);
    i += 2;
    const std::size_t clip_start = i;
    while (i < stem.size() && is_digit(stem[i])) ++i;
    // The clip digits must reach the end of the stem: "E01_C02" gives ("1", "2"), while
    // "E01_C02_old" stops at the second "_" and is refused.
    if (i == clip_start || i != stem.size()) return std::nullopt;
    return std::make_pair(decimal_of(episode), decimal_of(stem.substr(clip_start)));
}

// The clip number ending the id after a "C" at the start or after "_", else the id itself.
std::string clip_key(const std::string& clip_id) {
    // Walks back over the trailing digits. For "E01_C007" start stops at 5, the "C" is at 4 and
    // the "_" at 3, so the key is "7"; "abc12" has a "b" before its "c" and stays whole. Keys thus
    // take the same form as the clip numbers read from pilot file names.
    std::size_t start = clip_id.size();
    while (start > 0 && is_digit(clip_id[start - 1])) --start;
    if (start == clip_id.size() || start == 0 || !is_letter(clip_id[start - 1], 'C')) return clip_id;
    if (start - 1 != 0 && clip_id[start - 2] != '_') return clip_id;
    return decimal_of(clip_id.substr(start));
}

// The completed records of 07_final_episodes.json (a list, or one under
// "episodes") by episode number.
std::map<std::int64_t, Json> joined_records(const stdfs::path& project) {
    Json data = read_json_file(project / "07_final_episodes.json");
    if (data.is_object()) data = app::fields::_get(data, "episodes");
    std::map<std::int64_t, Json> out;
    if (!data.is_array()) return out;
    for (const Json& record : data) {
        if (!record.is_object() || app::fields::_get(record, "status") != Json("completed")) continue;
        // Records without a readable episode number are dropped; when a number occurs twice, the
        // later record replaces the earlier one.
        if (const auto n = as_int_opt(app::fields::_get(record, "episode"))) out[*n] = record;
    }
    return out;
}


}  // namespace

// Unreadable values become 0, which lies outside the episode range starting at 1, so a range check
// drops them too.
std::int64_t _as_int(const Json& value) { return as_int_opt(value).value_or(0); }

// Rows come out in rising episode order, all from one folder: pilot and final episodes are never
// mixed. A video that fails the decoding check is left out without an error.
std::vector<VideoEntry> episode_videos(const stdfs::path& project) {
    std::vector<VideoEntry> rows;
    std::error_code ec;
    if (!stdfs::is_directory(project, ec)) return rows;
    const stdfs::path final_dir = project / "07_final_episodes";
    std::optional<stdfs::path> pilot;
    // A pilot folder without any episode file does not qualify, so a pilot that so far has only
    // clips leaves the final folder in use.
    if (!pilot_approved(project))
        pilot = last_pilot(project, [](const stdfs::path& folder) { return holds_entry(folder, "episode_", ".mp4"); });
    const stdfs::path folder = pilot ? *pilot : final_dir;
    const char* label = pilot ? PILOT_LABEL : EPISODE_LABEL;
    // One reading of the folder instead of a look for each of the possible
    // names: a running series lists its episodes every few seconds. A folder
    // that cannot be read through is looked into name by name, as before.
    std::vector<bool> listed(MAX_EPISODE + 1, false);
    bool read_through = false;
    {
        constexpr std::string_view head = "episode_", tail = ".mp4";
        std::error_code dir_ec;
        stdfs::directory_iterator it(folder, dir_ec), end;
        for (; !dir_ec && it != end; it.increment(dir_ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
            const char* first = name.data() + head.size();
            const char* last = name.data() + name.size() - tail.size();
            int n = 0;
            // Anything but digits up to the suffix stops the parse early and is skipped. A number
            // too large for int consumes all its digits but leaves n at 0, so the range test on
            // the next line refuses it.
            if (std::from_chars(first, last, n).ptr != last) continue;
            // Rebuilding the name accepts only the exact spelling: "episode_7.mp4" parses as 7 but
            // differs from "episode_007.mp4", the name opened later. The range test comes first
            // because n indexes listed, whose slot 0 stays unused.
            if (n >= 1 && n <= MAX_EPISODE && episode_name(n, ".mp4") == name) listed[n] = true;
        }
        // No folder holds no episode: nothing to look for name by name.
        read_through = !dir_ec || dir_ec == std::errc::no_such_file_or_directory || dir_ec == std::errc::not_a_directory;
    }
    // Pilots get no join records, so each pilot video has to pass the decoding check.
    const std::map<std::int64_t, Json> joined = pilot ? std::map<std::int64_t, Json>() : joined_records(project);
    for (int n = 1; n <= MAX_EPISODE; ++n) {
        if (read_through && !listed[n]) continue;
        const stdfs::path video = folder / episode_name(n, ".mp4");
        // Still needed after the listing, which looked at names only: the entry may be a folder or
        // may have vanished since.
        if (!is_file(video)) continue;
        // Never a file that does not play: the one a checked join recorded
        // is taken as it is, any other is decoded once per version.
        const auto found = joined.find(n);
        if (!(found != joined.end() && app::media::same_file_version(app::fields::_get(found->second, "video"), video)) &&
            !app::media::video_decodes(video))
            continue;
        const stdfs::path cover = folder / "thumbnails" / episode_name(n, ".jpg");
        app::media::ensure_video_thumbnail(video, cover);
        rows.push_back({n, video.string(), cover.string(), label});
    }
    return rows;
}

// Collects modification times, and for config.json also the size, so that two stamps can be
// compared without opening a video. Adding, removing or renaming an entry moves its folder's time,
// which is why folders stand in for their files. A path that cannot be examined is recorded as -1,
// so its later appearance changes the stamp as well.
ListingStamp episode_videos_stamp(const stdfs::path& project) {
    ListingStamp stamp;
    const auto add = [&stamp](const std::string& name, const stdfs::path& path, bool with_size) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            stamp.parts.emplace_back(name, -1, -1);
            return;
        }
        const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        stamp.parts.emplace_back(name, ns, with_size ? static_cast<std::int64_t>(st.st_size) : 0);
    };
    // The approval flag in this file decides which folder is listed, so a change to it must change
    // the stamp.
    add("config.json", project / "config.json", true);
    std::vector<std::string> folders{"07_final_episodes"};
    std::vector<std::string> pilots;
    std::error_code ec;
    for (stdfs::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name_matches(name, "pilot_", "")) pilots.push_back(std::move(name));
    }
    if (ec) stamp.readable = false;
    // Directory order is not stable; names are.
    std::sort(pilots.begin(), pilots.end());
    folders.insert(folders.end(), pilots.begin(), pilots.end());
    for (const auto& name : folders) {
        add(name, project / name, false);
        add(name + "/thumbnails", project / name / "thumbnails", false);
    }
    return stamp;
}

// A file time from the last second is not trusted yet, as a further change could still leave the
// same time. With now at 10.0 s, a part at 9.5 s is unsettled and one at 8.9 s is settled; absent
// parts (-1) pass for any ordinary clock value. now_ns must count nanoseconds since the epoch,
// like the file times.
bool stamp_settled(const ListingStamp& stamp, std::int64_t now_ns) {
    constexpr std::int64_t margin = 1000000000LL;
    return stamp.readable && std::all_of(stamp.parts.begin(), stamp.parts.end(),
                       [now_ns](const auto& part) { return std::get<1>(part) < now_ns - margin; });
}

// An empty listing counts as ready, since no cover is awaited.
bool covers_ready(const std::vector<VideoEntry>& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const VideoEntry& row) { return is_nonempty_file(row.cover); });
}

std::vector<VideoEntry> clip_videos(const stdfs::path& project) {
    std::vector<VideoEntry> rows;
    std::error_code ec;
    if (!stdfs::is_directory(project, ec)) return rows;
    for (const Json& job : jobs_list(project)) {
        if (!job.is_object() || app::fields::_get(job, "status") != Json("completed")) continue;
        stdfs::path clip = path_text(app::fields::_get(job, "path"));
        // A project moved since keeps its clips under its own folder.
        if (clip.is_absolute()) clip = app::project_paths::current_path(project, clip.string());
        // A relative path is first tried as it stands, against the working directory, then under
        // the project, then under 06_video_clips. The last candidate is taken unchecked; the test
        // for a non-empty file below drops it if it is not there.
        if (!clip.empty() && clip.is_relative() && !stdfs::exists(clip, ec)) {
            stdfs::path candidate = project / clip;
            if (!is_file(candidate)) candidate = project / "06_video_clips" / clip;
            clip = candidate;
        }
        if (!is_nonempty_file(clip)) continue;
        const auto episode = as_int_opt(app::fields::_get(job, "episode"));
        if (!episode) continue;
        const stdfs::path cover = app::media::ensure_clip_thumbnail(project, clip);
        rows.push_back({*episode, clip.string(), cover.string(), CLIP_LABEL});
    }
    // Stable, so clips of one episode keep the order of their jobs.
    std::stable_sort(rows.begin(), rows.end(), [](const VideoEntry& a, const VideoEntry& b) { return a.episode < b.episode; });
    return rows;
}

VideoProgress video_progress(const stdfs::path& project, int total_episodes, int planned_clips,
                             const std::set<std::int64_t>& old_versions) {
    // Also protects the divisions by total_episodes below.
    if (total_episodes <= 0) return {};
    // A series' episode counts as made once its join is recorded: the video
    // stage joins an episode file without a record again, as the run button counts it.
    std::set<int> episodes;
    const std::map<std::int64_t, Json> joined = joined_records(project);
    for (const auto& row : episode_videos(project))
        if (row.episode <= total_episodes && !old_versions.count(row.episode) &&
            (row.kind == std::string(PILOT_LABEL) || joined.count(row.episode)))
            episodes.insert(row.episode);

    // Episode number (decimal text, so any pilot number fits) -> distinct clip keys.
    std::map<std::string, std::set<std::string>> clips;
    if (!pilot_approved(project)) {
        // Looser than the choice in episode_videos(): a pilot that has only clips qualifies here,
        // so its clips count before the first episode is joined.
        const auto pilot = last_pilot(project, [](const stdfs::path& folder) {
            return holds_entry(folder, "episode_", ".mp4") || holds_entry(folder / "clips", "", ".mp4");
        });
        std::error_code ec;
        if (pilot) {
            for (stdfs::directory_iterator it(*pilot / "clips", ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (!name_matches(name, "", ".mp4")) continue;
                const auto numbers = pilot_clip_numbers(name.substr(0, name.size() - 4));
                if (numbers && is_nonempty_file(it->path())) clips[numbers->first].insert(numbers->second);
            }
        }
    }
    const Json jobs = jobs_list(project);
    for (const Json& job : jobs) {
        // Completed local_motion_comic jobs add no clips, though they still count in the job
        // totals used when no clip plan is given.
        if (!job.is_object() || app::fields::_get(job, "status") != Json("completed") ||
            app::fields::_get(job, "provider") == Json("local_motion_comic"))
            continue;
        const stdfs::path clip = app::project_paths::current_path(project, path_text(app::fields::_get(job, "path")));
        const auto episode = as_int_opt(app::fields::_get(job, "episode"));
        if (!episode || *episode < 1 || *episode > total_episodes || !is_nonempty_file(clip)) continue;
        const Json& id = app::fields::_get(job, "clip_id");
        const std::string clip_id = app::value::truthy(id) ? app::value::text_form(id) : clip.stem().string();
        // Both sources write episode and clip as plain decimal text, so pilot file "E01_C02.mp4"
        // and a job of episode 1 with id "E01_C02" land in the same set and count once.
        clips[std::to_string(*episode)].insert(clip_key(clip_id));
    }

    VideoProgress result;
    for (const auto& [episode, keys] : clips) result.clips += static_cast<int>(keys.size());
    result.episodes = static_cast<int>(episodes.size());
    if (planned_clips > 0) {
        // With 40 clips planned for 10 episodes, a finished episode is worth 4. If episode 1 is
        // finished and episode 2 has 3 clips, units are 4 + 3 = 7, or 17.5 percent.
        const double per_episode = static_cast<double>(planned_clips) / total_episodes;
        std::set<int> numbers(episodes.begin(), episodes.end());
        for (const auto& [episode, keys] : clips) {
            if (episode.size() > 9) continue;  // far beyond any series
            const long long n = std::stoll(episode);
            if (n >= 1 && n <= total_episodes) numbers.insert(static_cast<int>(n));
        }
        double units = 0.0;
        for (int n : numbers) {
            const auto found = clips.find(std::to_string(n));
            const double have = found == clips.end() ? 0.0 : static_cast<double>(found->second.size());
            // The larger value is taken, not the sum, so a finished episode is not counted again
            // through its own clips.
            units += std::max(episodes.count(n) ? per_episode : 0.0, have);
        }
        // Capped because more distinct clips can exist than were planned.
        result.percentage = app::value::round_half_even(std::min(100.0, (100.0 * units) / planned_clips), 1);
        return result;
    }
    // Without a clip plan, progress is the share of completed jobs whose episode lies in range: 3
    // of 8 gives 37.5. With no such jobs it falls back to finished episodes, 1 of 3 giving 33.3.
    long total_jobs = 0, done_jobs = 0;
    for (const Json& job : jobs) {
        if (!job.is_object()) continue;
        const std::int64_t episode = _as_int(app::fields::_get(job, "episode"));
        if (episode < 1 || episode > total_episodes) continue;
        ++total_jobs;
        if (app::fields::_get(job, "status") == Json("completed")) ++done_jobs;
    }
    if (total_jobs > 0)
        result.percentage = app::value::round_half_even(std::min(100.0, (100.0 * done_jobs) / total_jobs), 1);
    else
        result.percentage = app::value::round_half_even((static_cast<double>(episodes.size()) * 100.0) / total_episodes, 1);
    return result;
}

}  // namespace desktop::video_catalog
