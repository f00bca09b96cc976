/*
 * Builds a small JSON value for a step that differs when the stored output behind it differs:
 * steps 2, 4 and 6 are summarised from file times or sizes, step 7 from parsed records. The
 * helpers let exceptions pass and `of` turns a standard exception into null, so one handler covers
 * listing, reading and number conversion. Null therefore means that no summary could be made,
 * while an empty list is a real summary of a step with no output yet.
 */
#include "desktop/review_signature.h"

#include <fnmatch.h>

#include <algorithm>
#include <vector>

#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/value.h"
#include "desktop/video_signature.h"

namespace desktop::review_signature {

namespace stdfs = std::filesystem;
using app::Json;

namespace {

// (file name, size) of every regular file of the folder matching the pattern, by path.
Json sizes(const stdfs::path& folder, const char* pattern) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    // A missing folder is an ordinary state and gives an empty list, so step 4 then yields [4, []]
    // and not null.
    if (!stdfs::is_directory(folder, ec)) return Json::array();
    // Iteration and the size query below use the throwing overloads: a file that vanishes between
    // the two ends as null in `of`, not as a shorter list that looks valid.
    for (stdfs::directory_iterator it(folder), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (fnmatch(pattern, name.c_str(), 0) == 0 && it->is_regular_file()) files.push_back(it->path());
    }
    // Directory order is unspecified; without the sort, two listings of the same files could
    // compare as different.
    std::sort(files.begin(), files.end());
    Json list = Json::array();
    for (const auto& file : files)
        list.push_back(Json::array({file.filename().string(), static_cast<std::uint64_t>(stdfs::file_size(file))}));
    return list;
}

Json text_of(const Json& value) { return app::value::text_or_empty(value); }

}  // namespace

Json of(const stdfs::path& folder, int step, const Json& tasks, const Json& joins) {
    try {
        if (step == 2) {
            Json list = Json::array();
            for (const char* name : {"01_story_bible.json", "01_story_comparison.json"}) {
                const stdfs::path file = folder / name;
                // An absent file is skipped, and because each entry carries its name, a list with
                // only the bible differs from one with only the comparison.
                if (!stdfs::is_regular_file(file)) continue;
                const auto mtime = app::fs::mtime_ns(file);
                if (!mtime) return Json();
                list.push_back(Json::array({name, *mtime}));
            }
            return Json::array({2, list});
        }
        if (step == 4) return Json::array({4, sizes(folder / "03_scripts_txt", "第*集.txt")});
        if (step == 6) return Json::array({6, sizes(folder / "05_storyboards", "episode_*.json")});
        if (step == 7) {
            const stdfs::path finals_file = folder / "07_final_episodes.json";
            Json parsed = Json::array();
            if (stdfs::exists(finals_file)) parsed = app::json::parse(app::fs::read_utf8(finals_file));
            // The finals file may be a bare array or an object holding one under "episodes". A
            // falsy "episodes" counts as no finals, but another non-array value fails the check
            // below and gives null.
            if (parsed.is_object()) {
                const Json episodes = app::fields::_get(parsed, "episodes");
                parsed = app::value::truthy(episodes) ? episodes : Json::array();
            }
            if (!parsed.is_array()) return Json();
            Json finished = Json::array();
            for (const Json& item : parsed) {
                if (!item.is_object()) continue;
                const Json episode = app::fields::_get(item, "episode");
                // An entry with no episode keeps number 0 and still counts; a truthy value that is
                // no integer throws and voids the whole signature.
                std::int64_t number = 0;
                if (app::value::truthy(episode)) number = app::value::to_int_or_throw(episode);
                finished.push_back(Json::array({number, text_of(app::fields::_get(item, "status"))}));
            }
            Json failed = Json::array();
            if (tasks.is_array())
                for (const Json& task : tasks)
                    if (task.is_object() && app::fields::_get(task, "status") == "failed")
                        failed.push_back(Json::array(
                            {text_of(app::fields::_get(task, "clip_id")), text_of(app::fields::_get(task, "error"))}));
            // A join that fails again for another cause keeps its record's status, not its text.
            Json unjoined = Json::array();
            if (joins.is_array())
                for (const Json& record : joins)
                    unjoined.push_back(Json::array(
                        {app::fields::_get(record, "episode"), text_of(app::fields::_get(record, "error"))}));
            // The episodes a clip not made shows as old versions.
            Json older = Json::array();
            for (const std::int64_t episode : episodes_with_open_clips(tasks)) older.push_back(episode);
            return Json::array({7, finished, failed, unjoined, older});
        }
    } catch (const std::exception&) {
        return Json();
    }
    // Reached by every step other than 2, 4, 6 and 7.
    return Json();
}

}  // namespace desktop::review_signature
