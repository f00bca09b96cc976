#pragma once
// How the input files of a clip (reference pictures, voices, the previous
// clip) enter the resume fingerprint of a workflow client. A file inside the
// clip's project counts by its place in the project and its content, so a
// project folder that was renamed, moved or restored from a copy still
// matches the task its clip was already paid for; a file elsewhere counts by
// its path and modification time, as files always did.
//
// Resume files and submit markers written before files counted that way hold
// a fingerprint over each file's path as it was given then (under the folder
// the project was in) and its modification time. The earlier forms rebuild
// that fingerprint for the folder the project is in now and for each earlier
// folder its records name, so such a file keeps matching unchanged inputs.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace app::media::input_files {

namespace stdfs = std::filesystem;

class FileForms {
public:
    // No project: every file counts by path and time; there is one form.
    FileForms() = default;
    // `target`: the clip file, inside one of its project's own folders.
    // `earlier`: folders the project was in before, as its records name them.
    FileForms(const stdfs::path& target, const std::vector<std::string>& earlier);

    // Forms of a fingerprint: 0 is today's, every other one an earlier form.
    std::size_t count() const { return project_.empty() ? 1 : 2 + earlier_.size(); }

    // How form `form` names the file at `path`: by `text`, and by content
    // (true) or by modification time (false).
    struct Name {
        std::string text;
        bool by_content = false;
    };
    Name name(std::size_t form, const std::string& path) const;

    // Whether `stored` is not `current` but the fingerprint of the same inputs
    // in an earlier form; `fingerprint_in` gives the fingerprint in a form.
    bool earlier_form(const std::string& stored, const std::string& current,
                      const std::function<std::string(std::size_t form)>& fingerprint_in) const;

private:
    stdfs::path project_;
    std::vector<std::string> earlier_;
};

// What stands for the file's state under `name`: its content hash or its
// modification time in nanoseconds; null when there is no such file.
Json version(const FileForms::Name& name, const std::string& path);

// The fingerprint a submit marker holds ("" when it holds none), when it is
// an earlier form of `current`; else `current`. A marker of an unconfirmed
// submission made before files counted by content is checked under its own
// form, so it still blocks a second payment for the same inputs.
std::string marker_fingerprint(const stdfs::path& marker, const std::string& current, const FileForms& forms,
                               const std::function<std::string(std::size_t form)>& fingerprint_in);

// The record of a workflow client's task file that answers for these
// inputs: the parsed file when its `fingerprint` is `current`, or an earlier
// form of it (then `*earlier` is set, and the caller stores it under
// `current`); an empty object for any other file or none. Read and parse
// errors pass through.
Json task_state(const stdfs::path& task_file, const std::string& current, const FileForms& forms,
                const std::function<std::string(std::size_t form)>& fingerprint_in, bool* earlier = nullptr);

}  // namespace app::media::input_files
