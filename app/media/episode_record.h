#pragma once
// Whether an episode's joined file, as its episode record names it, was made
// from the episode's current clips: the one comparison by which the video
// stage decides to keep an episode or join it again, and by which the
// window tells a current episode from an older one.
#include <filesystem>
#include <optional>
#include <vector>

#include "app/base/json.h"

namespace app::episode_record {

namespace stdfs = std::filesystem;

// The manifest's records that name an integer episode, in file order; an
// object's "episodes" array is read as the array itself, and a missing or
// empty file as an empty one. Throws ValueError when the file is not JSON,
// or holds no such list (a text, an object without "episodes").
Json read_manifest(const stdfs::path& manifest);
// The same of a manifest's content already read (`name`, its file name, for the fault).
Json manifest_records(const Json& loaded, const std::string& name);
// What keeps `loaded` (the content of the manifest named `name`) from being
// the list of episode records the video stage writes, in words
// ("07_final_episodes.json 第 2 条记录的 episode 不是整数"): another kind of
// value, an entry that is no record, or a record whose `episode` is no whole
// number or whose `status` is other than text. Nothing when it is such a list.
std::optional<std::string> manifest_fault(const Json& loaded, const std::string& name);
// The joined file of an episode beside `manifest`: in the folder named like
// its stem, "episode_" + the number in three digits + ".mp4".
stdfs::path episode_file(const stdfs::path& manifest, long long episode);

// The episode's clip records in join order: by clip_index as a whole number
// (0 when missing or empty), then by clip_id as text.
void sort_for_join(std::vector<Json>& records);
// The files the episode is joined from: the paths of its sorted records.
// Nothing when a record is not completed or names no file: such an episode
// is not joined, whatever its record says.
std::optional<std::vector<stdfs::path>> join_clips(std::vector<Json> records);
// The join signature of the clips: their file signatures in order. Throws
// FileError when a clip cannot be read.
Json join_signature(const std::vector<stdfs::path>& clips);

enum class Standing {
    stands,  // made from these clips, and the file is the one its join checked
    stale,   // another version: joined again
    probe,   // written before joins were checked: only decoding the file and
             // probing the clips' forms settles it (join_stands does)
};
// What the record's stamps alone say of `record` (the manifest's record of
// the episode, or null) for clips of this signature and the episode file `target`.
Standing standing(const Json& record, const Json& signature, const stdfs::path& target);
// Whether the record stands, settling a record written before joins were
// checked as the video stage does: its file counts once it decodes whole,
// and a join method not recorded counts only for clips whose streams may be
// copied. Such a record gets the stamps it lacked, so it is not probed again.
bool join_stands(Json& record, const std::vector<stdfs::path>& clips, const Json& signature, const stdfs::path& target);

// The episode's record judged against its clip records as they are now
// (`clips`, in any order): stale when one is not made or names no file, or
// when a file cannot be read, else standing() of their signature. What was
// judged is left in `joined` for join_stands to settle a probe.
struct Judged {
    std::vector<stdfs::path> clips;
    Json signature;
};
Standing clips_standing(const Json& record, std::vector<Json> clips, const stdfs::path& target, Judged* joined = nullptr);

}  // namespace app::episode_record
