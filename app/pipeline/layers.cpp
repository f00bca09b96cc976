// Layer archiving and reset: the names of each regenerable layer, the one
// retirement routine that moves them into a dated archive folder (or deletes
// them), and the pilot sample reset that keeps the user's uploaded images.
#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "app/base/system_errors.h"
#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/pipeline/pipeline.h"
#include "app/project/project_paths.h"
#include "app/project/storage.h"

namespace app::pipeline {

namespace {

using Names = std::vector<std::string>;

// extra_head comes first, then each list in the order given; nothing is sorted and repeated names
// stay. The lists are passed by pointer, so they must already be constructed when this runs.
Names concat(std::initializer_list<const Names*> parts, Names extra_head = {}) {
    Names out = std::move(extra_head);
    for (const Names* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// The adaptation stage's comparison file.
constexpr const char* COMPARISON_ARTIFACT = "01_story_comparison.json";
// Has to keep matching the names outline_batch_name() builds, such as
// 02_outline_batch_001_012.json; a batch file it misses would survive an outline reset.
constexpr const char* OUTLINE_BATCH_GLOB = "02_outline_batch_*.json";

}  // namespace

// Covers outline, scripts and storyboards but not the story bible or the assets. The batch files
// have variable names, so reset_text_layer adds them through a pattern.
const Names Pipeline::TEXT_LAYER_ARTIFACTS = {"02_series_outline.json", "02_outline_plan.json",
                                              "03_scripts_index.json", "05_storyboards_index.json",
                                              "05_reference_audit.json"};
const Names Pipeline::TEXT_LAYER_FOLDERS = {"03_scripts", "03_scripts_txt", "05_storyboards", "05_continuity_reviews"};
const Names Pipeline::STORYBOARD_ARTIFACTS = {"05_storyboards_index.json", "05_reference_audit.json",
                                              "05_storyboard_coverage.json"};
const Names Pipeline::STORYBOARD_FOLDERS = {"05_storyboards", "05_continuity_reviews"};
// From here the tables build on one another: storyboards within scripts, scripts within the
// outline, the outline within the bible. These globals are initialised from top to bottom in this
// file, so a table must stay below the ones it reads, or it would copy a list that is not
// constructed yet. This one becomes 03_scripts_index.json followed by the three storyboard files.
const Names Pipeline::SCRIPT_LAYER_ARTIFACTS = concat({&STORYBOARD_ARTIFACTS}, {"03_scripts_index.json"});
const Names Pipeline::SCRIPT_LAYER_FOLDERS = concat({&STORYBOARD_FOLDERS}, {"03_scripts", "03_scripts_txt"});
const Names Pipeline::OUTLINE_LAYER_ARTIFACTS = concat(
    {&SCRIPT_LAYER_ARTIFACTS}, {"02_series_outline.json", "02_outline_plan.json", "02_story_suggestions.json"});
const Names Pipeline::OUTLINE_LAYER_FOLDERS = SCRIPT_LAYER_FOLDERS;
const Names Pipeline::ADAPTATION_ARTIFACTS = {"00_character_rename_map.json", "00_setting_map.json",
                                              "00_adapted_novel.json", "00_adapted_novel.txt", "source.txt"};
// A bible reset also drops everything derived from the bible, hence the whole outline list at the
// end.
const Names Pipeline::BIBLE_LAYER_ARTIFACTS = [] {
    Names out = ADAPTATION_ARTIFACTS;
    out.push_back("01_story_bible.json");
    out.push_back(COMPARISON_ARTIFACT);
    out.insert(out.end(), OUTLINE_LAYER_ARTIFACTS.begin(), OUTLINE_LAYER_ARTIFACTS.end());
    return out;
}();
const Names Pipeline::BIBLE_LAYER_FOLDERS = OUTLINE_LAYER_FOLDERS;
const Names Pipeline::ASSET_LAYER_ARTIFACTS = {"04_assets.json", "04_character_images.json", "04_asset_images.json"};
const Names Pipeline::ASSET_LAYER_FOLDERS = {"04_character_images", "04_asset_images", "04_voice_refs"};
const Names Pipeline::VIDEO_LAYER_ARTIFACTS = {"06_video_jobs.json", "07_final_episodes.json", "manifest.json"};
const Names Pipeline::VIDEO_LAYER_FOLDERS = {"06_video_clips", "07_final_episodes", "07_motion_previews"};
// Both names are also in ASSET_LAYER_ARTIFACTS, so a rebuild retires these indexes and then writes
// fresh ones holding just the restored uploads.
const Names Pipeline::UPLOAD_IMAGE_INDEXES = {"04_character_images.json", "04_asset_images.json"};

namespace {

// Follows links and swallows errors: a dangling link or an entry that cannot be examined counts as
// absent and is left where it is.
bool exists_following(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

bool is_dir(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

// Moves an entry into the archive folder. A target taken by an earlier
// retirement of the same second gets a fresh name: no archived copy is lost.
void move_into_archive(const stdfs::path& source, const stdfs::path& target) {
    fs::make_dirs(target.parent_path());
    const stdfs::path free_target = storage::unique_path(target);
    std::error_code ec;
    // On POSIX a rename silently replaces an existing file, so the free name has to be chosen
    // before this call.
    stdfs::rename(source, free_target, ec);
    if (ec) throw FileError(source.string(), "无法归档到 " + free_target.string() + "（" + app::system_error_text(ec) + "）", ec.value());
}

void delete_entry(const stdfs::path& p) {
    std::error_code ec;
    // remove_all takes a folder with its contents but removes a symbolic link itself, not what it
    // points to. An entry that has already vanished is no error in either branch.
    if (is_dir(p)) stdfs::remove_all(p, ec);
    else stdfs::remove(p, ec);
    if (ec) throw FileError(p.string(), "无法删除（" + app::system_error_text(ec) + "）", ec.value());
}

}  // namespace

// Retires fixed names first, then pattern matches, then folders, and returns the entries in that
// order, folders marked by a trailing slash. Each entry is tested just before it is handled, so
// missing or repeated names are skipped. A failure throws midway without rolling back: entries
// already moved stay in the archive, and deleted ones stay deleted.
std::vector<std::string> Pipeline::_retire_artifacts(const stdfs::path& folder, const Names& artifacts,
                                                     const Names& folders, const std::string& backup_prefix,
                                                     const Names& globs, bool archive) {
    const stdfs::path root = folder;
    std::vector<std::string> retired;
    stdfs::path backup;
    if (archive) {
        // The archive lies inside the project folder, so retiring is a rename within it rather
        // than a copy. It is created up front, even when nothing turns out to need retiring.
        backup = root / (backup_prefix + "_" + fs::timestamp_compact());
        fs::make_dirs(backup);
    }
    auto retire = [&](const stdfs::path& path, const std::string& entry) {
        if (archive) {
            std::string target = entry;
            // With the slash kept, parent_path() of "backup/03_scripts/" would be the target
            // itself, and move_into_archive would create that folder and then find its own target
            // taken.
            if (!target.empty() && target.back() == '/') target.pop_back();
            move_into_archive(path, backup / target);
        } else {
            delete_entry(path);
        }
        retired.push_back(entry);
    };
    for (const auto& name : artifacts)
        if (exists_following(root / name)) retire(root / name, name);
    for (const auto& pattern : globs) {
        // Names are gathered before anything moves, because changing a directory while iterating
        // over it leaves open which entries the iterator still reports.
        std::vector<std::string> matches;
        std::error_code ec;
        for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) matches.push_back(name);
        }
        // An error also ends the loop above, so it is checked here, before a partial list of
        // matches is acted on.
        if (ec) throw FileError(root.string(), "无法读取工程目录（" + app::system_error_text(ec) + "）", ec.value());
        // Directory order is unspecified; sorting makes the returned list repeatable.
        std::sort(matches.begin(), matches.end());
        for (const auto& name : matches) retire(root / name, name);
    }
    for (const auto& name : folders)
        if (is_dir(root / name)) retire(root / name, name + "/");
    return retired;
}

std::vector<std::string> Pipeline::reset_text_layer(const stdfs::path& folder, bool archive) {
    return _retire_artifacts(folder, TEXT_LAYER_ARTIFACTS, TEXT_LAYER_FOLDERS, "_text_layer_backup",
                             {OUTLINE_BATCH_GLOB}, archive);
}

std::vector<std::string> Pipeline::reset_storyboards(const stdfs::path& folder, bool archive) {
    return _retire_artifacts(folder, STORYBOARD_ARTIFACTS, STORYBOARD_FOLDERS, "_storyboard_backup", {}, archive);
}

// Passes no pattern: the outline and its batch files stay, since scripts are rewritten from them.
std::vector<std::string> Pipeline::reset_script_layer(const stdfs::path& folder, bool archive) {
    return _retire_artifacts(folder, SCRIPT_LAYER_ARTIFACTS, SCRIPT_LAYER_FOLDERS, "_script_layer_backup", {},
                             archive);
}

std::vector<std::string> Pipeline::reset_outline_layer(const stdfs::path& folder, bool archive) {
    return _retire_artifacts(folder, OUTLINE_LAYER_ARTIFACTS, OUTLINE_LAYER_FOLDERS, "_outline_layer_backup",
                             {OUTLINE_BATCH_GLOB}, archive);
}

std::vector<std::string> Pipeline::reset_bible_layer(const stdfs::path& folder, bool archive) {
    return _retire_artifacts(folder, BIBLE_LAYER_ARTIFACTS, BIBLE_LAYER_FOLDERS, "_bible_layer_backup",
                             {OUTLINE_BATCH_GLOB}, archive);
}

std::vector<std::string> Pipeline::reset_asset_layer(const stdfs::path& folder, bool archive) {
    return _retire_artifacts(folder, ASSET_LAYER_ARTIFACTS, ASSET_LAYER_FOLDERS, "_asset_layer_backup", {}, archive);
}

namespace {

// Whether a path resolves (links followed) inside one of the project's image folders.
bool inside_image_folders(const stdfs::path& root, const stdfs::path& path) {
    for (const char* folder : {"04_character_images", "04_asset_images"})
        if (fs::lies_inside(root / folder, path)) return true;
    return false;
}

}  // namespace

// Reads pictures into memory while they are still in place, so it must run before the asset layer
// is retired. Records that are malformed, not marked "upload", without a path or without a
// readable picture are skipped one by one and do not stop the reset.
std::vector<CollectedUpload> Pipeline::_collect_uploaded_images(const stdfs::path& root) {
    std::vector<CollectedUpload> uploads;
    for (const auto& index_name : UPLOAD_IMAGE_INDEXES) {
        // A missing index reads as an empty list, so a project without pictures yields no uploads.
        const Json records = storage::read_json(root / index_name, Json::array());
        if (!records.is_array()) continue;
        for (const auto& record : records) {
            if (!record.is_object()) continue;
            if (value::text_or_empty(record.value("source", Json())) != "upload") continue;
            const std::string raw = value::text_or_empty(record.value("path", Json()));
            if (raw.empty()) continue;
            const stdfs::path path(project_paths::current_path(root, raw));
            // Only pictures inside the project's image folders are put back;
            // a record naming any other place stays in the archive.
            if (!inside_image_folders(root, path)) continue;
            if (!fs::is_regular_file(path)) continue;
            try {
                uploads.push_back({index_name, record, path, fs::read_bytes(path)});
            } catch (const FileError&) {
                continue;
            }
        }
    }
    return uploads;
}

// Retires scripts, storyboards, assets and videos, leaving the bible and outline, then puts
// uploaded pictures back at their old paths. Uploads are collected only when archiving; with
// archive false they are deleted with the rest.
std::vector<std::string> Pipeline::reset_sample_rebuild_layer(const stdfs::path& folder, bool archive) {
    const stdfs::path root = folder;
    std::vector<CollectedUpload> uploads;
    if (archive) uploads = _collect_uploaded_images(root);
    const auto retired = _retire_artifacts(
        root, concat({&SCRIPT_LAYER_ARTIFACTS, &ASSET_LAYER_ARTIFACTS, &VIDEO_LAYER_ARTIFACTS}),
        concat({&SCRIPT_LAYER_FOLDERS, &ASSET_LAYER_FOLDERS, &VIDEO_LAYER_FOLDERS}), "_sample_rebuild_backup", {},
        archive);
    if (uploads.empty()) return retired;
    // Groups records by index file. Of three records in an index with one restorable upload, the
    // new index holds that one; the other two remain in the archived index.
    std::vector<std::pair<std::string, Json>> groups;
    for (const auto& upload : uploads) {
        // The image folders were just moved away, so the parent folder has to be made again.
        fs::make_dirs(upload.path.parent_path());
        std::ofstream out(upload.path, std::ios::binary | std::ios::trunc);
        out.write(upload.content.data(), static_cast<std::streamsize>(upload.content.size()));
        // Closing flushes the buffer, so a full disk may show only now; the stream is therefore
        // tested after close, not after write.
        out.close();
        if (!out) throw FileError(upload.path.string(), "无法恢复上传的图片", errno);
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == upload.index_name; });
        if (it == groups.end()) {
            groups.emplace_back(upload.index_name, Json::array());
            // emplace_back may reallocate the vector and invalidates the old end iterator, so the
            // position is taken anew.
            it = groups.end() - 1;
        }
        it->second.push_back(upload.record);
    }
    // Indexes are written after all pictures, so a failed restore leaves no new index naming
    // pictures that are not there.
    for (const auto& [name, records] : groups) storage::write_json(root / name, records);
    return retired;
}

}  // namespace app::pipeline
