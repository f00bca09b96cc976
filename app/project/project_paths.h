#pragma once
// Paths that project records store, read against where the project folder is
// now. Records name the project's own files by absolute paths (the folder in
// the form the writer was given), so a project folder that was renamed, moved
// to another disk or restored from a copy still holds the old place in its
// records; its files are found again by their place inside the project.
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace app::project_paths {

namespace stdfs = std::filesystem;

// The project's own folders whose files the records name.
const std::vector<std::string>& OWN_FOLDERS();

// Whether `path` lies at or below `project_dir`, compared by name only (both
// made absolute, "." and ".." folded; links are not followed).
bool within(const stdfs::path& project_dir, const stdfs::path& path);

// Where a stored path names a file now:
// - a path within the current project folder: unchanged;
// - a path through one of the project's own folders (an earlier place of this
//   project): its part from the last such folder on, below the current folder;
// - any other relative path: below the current folder;
// - anything else (empty, elsewhere on the machine): unchanged.
// A part holding ".." is never joined below the folder.
std::string current_path(const stdfs::path& project_dir, const std::string& stored);

// The file's place inside the project with "/" separators
// ("04_asset_images/locations_L01.png"), after `current_path`; "" when the
// path does not lie within the project.
std::string relative_path(const stdfs::path& project_dir, const std::string& stored);

// The project folder a path names a file of: the part before the last of the
// project's own folders on the path ("/a/demo" for
// "/a/demo/06_video_clips/x.mp4"), as written; "" when no own folder with a
// folder before it is on the path.
std::string project_of(const std::string& path);

// Earlier places of the project at `project_dir` named by the absolute paths
// held anywhere in `records` (texts at any depth): each `project_of` of such a
// path that is not the current folder, once, in the order found.
std::vector<std::string> earlier_folders(const stdfs::path& project_dir, const Json& records);

// The source novel's title a project folder's name gives: an imported
// project's folder is "<novel name>_YYYYMMDD_HHMMSS", so a name ending in
// that stamp gives the part before the whole stamp; any other name gives the
// part before its last "_" (the whole name without one).
std::string folder_title(const std::string& folder_name);

// The source title a project holds: `stored` (its configuration's
// `original_title`), or `folder_title` when that is empty or is what the
// earlier rule made of a stamped folder name (the name up to its last "_",
// date still attached), which was never the novel's title.
std::string source_title(const std::string& stored, const std::string& folder_name);

}  // namespace app::project_paths
