/*
 * Names and versions the input files of a fingerprint, and recognises stored fingerprints that
 * were built in an older form. Form 0 uses the place in the project, form 1 the path as given, and
 * the forms from 2 up the place joined to an earlier project folder. Callers pass a function that
 * builds the fingerprint for a form number; the marker check and the task lookup both try it on
 * the older forms until one equals the stored value.
 */
#include "app/media/input_files.h"

#include <algorithm>

#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/media/file_hash.h"
#include "app/project/project_paths.h"

namespace app::media::input_files {

FileForms::FileForms(const stdfs::path& target, const std::vector<std::string>& earlier)
    : project_(project_paths::project_of(target.string())) {
    if (project_.empty()) return;
    // Empty folders, repeats and those within() matches to the project are dropped, so each folder
    // kept adds one distinct form, in the order given.
    for (const auto& folder : earlier)
        if (!folder.empty() && !project_paths::within(project_, folder) &&
            std::find(earlier_.begin(), earlier_.end(), folder) == earlier_.end())
            earlier_.push_back(folder);
}

FileForms::Name FileForms::name(std::size_t form, const std::string& path) const {
    if (project_.empty() || form == 1) return {path, false};
    const std::string place = project_paths::relative_path(project_, path);
    // A file with no place in the project keeps its path and time in every form.
    if (place.empty()) return {path, false};
    if (form == 0) return {place, true};
    // Form 2 is earlier_[0]: folder /old/show and place pics/a.png give /old/show/pics/a.png. at()
    // throws for a form beyond count().
    return {(stdfs::path(earlier_.at(form - 2)) / place).string(), false};
}

bool FileForms::earlier_form(const std::string& stored, const std::string& current,
                             const std::function<std::string(std::size_t)>& fingerprint_in) const {
    if (stored.empty() || stored == current) return false;
    // Form 0 is left out, since current already stands for it.
    for (std::size_t form = 1; form < count(); ++form)
        if (fingerprint_in(form) == stored) return true;
    return false;
}

Json version(const FileForms::Name& name, const std::string& path) {
    if (name.by_content) return fs::is_regular_file(path) ? Json(hashing::file_sha256(path)) : Json();
    const auto t = fs::mtime_ns(path);
    return t ? Json(*t) : Json();
}

std::string marker_fingerprint(const stdfs::path& marker, const std::string& current, const FileForms& forms,
                               const std::function<std::string(std::size_t)>& fingerprint_in) {
    // With a single form there is nothing older to match, so the marker is not even read.
    if (forms.count() < 2 || !fs::is_regular_file(marker)) return current;
    std::string stored;
    try {
        const Json record = json::parse(fs::read_utf8(marker));
        if (record.is_object() && record.contains("fingerprint") && record["fingerprint"].is_string())
            stored = record["fingerprint"].get<std::string>();
    } catch (const std::exception&) {
        return current;  // an unreadable marker blocks under any fingerprint
    }
    return forms.earlier_form(stored, current, fingerprint_in) ? stored : current;
}

Json task_state(const stdfs::path& task_file, const std::string& current, const FileForms& forms,
                const std::function<std::string(std::size_t form)>& fingerprint_in, bool* earlier) {
    // Cleared first, so each early return and each exception leaves the caller with false.
    if (earlier) *earlier = false;
    if (!fs::exists(task_file)) return Json::object();
    Json state = json::parse(fs::read_utf8(task_file));
    if (!state.is_object() || !state.contains("fingerprint") || !state["fingerprint"].is_string()) return Json::object();
    const std::string stored = state["fingerprint"].get<std::string>();
    if (stored == current) return state;
    if (!forms.earlier_form(stored, current, fingerprint_in)) return Json::object();
    // Recorded before files counted by place and content: the same inputs,
    // so the same task, now under today's fingerprint.
    state["fingerprint"] = current;
    // Only the returned copy has changed; the file still holds the old fingerprint.
    if (earlier) *earlier = true;
    return state;
}

}  // namespace app::media::input_files
