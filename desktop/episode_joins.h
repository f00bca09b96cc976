#pragma once
// Episodes whose join failed, as the engine's episode manifest records them,
// and which of those the window tells beside the clips: an episode with a
// clip not made (failed, stopped, still to make) is told through that clip.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/pipeline/video_plan.h"

namespace desktop::episode_joins {

// The failed records of the project's episode manifest (the one of the video
// mode in `config`, the parsed config.json), one per episode in ascending
// order; where the manifest holds more than one record of an episode, the
// last one stands, as it does for the engine. A missing manifest has none;
// nothing when it cannot be read or parsed (caught mid-write, damaged).
std::optional<app::Json> failed(const std::filesystem::path& project, const app::Json& config);
// The same, config.json read here.
std::optional<app::Json> failed(const std::filesystem::path& project);
// What failed() reads: the versions of config.json and of both manifests.
// Equal stamps read equal failures.
using Stamp = std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>>;
Stamp stamp(const std::filesystem::path& project);
// What currency() reads besides the clip records: stamp(), the versions
// of the folders the clip, episode and board files sit in and of the boards. A file deleted, added
// or renamed there changes its folder's time.
Stamp files_stamp(const std::filesystem::path& project);
// Of the project's files, what currency() reads of each episode (its board
// and script, its manifest record and joined files, the files of its clips
// in `places` (place_fields), or those its record was joined from when it has
// none) and of all of them (config.json; a manifest that is no list of
// records), folded by episode: equal prints are judged the same. A stat a
// file and the manifest read: not on the GUI thread.
struct FilesPrint {
    std::uint64_t shared = 0;
    std::map<std::int64_t, std::uint64_t> by_episode;
    bool operator==(const FilesPrint&) const = default;
};
FilesPrint files_print(const std::filesystem::path& project, const app::Json& places);
// Of clip records, a print of what currency() reads of each episode's
// records, by episode; records of no episode number share one print. Equal
// prints are judged the same.
struct RecordPrints {
    std::map<std::int64_t, std::uint64_t> by_episode;
    std::uint64_t loose = 0;
    bool operator==(const RecordPrints&) const = default;
};
RecordPrints record_prints(const app::Json& tasks);
// True when a version of `stamp` (of stamp() or files_stamp()) was modified at
// or after `wall_ns`, less the file clock's lag: such a file may be newer than
// a reading that began then.
bool changed_since(const Stamp& stamp, std::int64_t wall_ns);
// The versions (size, modification time, file identity) of the clip files
// `tasks` name and of their episodes' joined files (of either video mode),
// folded into one stamp: a file replaced, truncated or touched in place
// changes it, though its folder's time stays. One stat a file; reads nothing.
std::pair<std::int64_t, std::int64_t> files_in_place(const std::filesystem::path& project, const app::Json& tasks);
// Of clip records, the fields files_in_place() reads.
app::Json place_fields(const app::Json& tasks);

// Of the failed records, those whose episode has no clip task in `tasks`
// other than completed ones, in their order: all its clips were made, so
// the join itself failed.
app::Json unexplained(const app::Json& failed, const app::Json& tasks);
// The episode numbers of the failed records.
std::set<std::int64_t> episodes_of(const app::Json& failed);

// A completed record that only decoding its file and probing its clips
// settles (written before joins were checked), with what settles it.
struct Probe {
    std::int64_t episode = 0;
    app::Json record;
    std::vector<std::filesystem::path> clips;
    app::Json signature;
    std::filesystem::path target;
};
struct Currency {
    // Episodes whose joined file is not the one of their current clips.
    std::set<std::int64_t> stale;
    // Records the stamps leave open; they count as current until settled.
    std::vector<Probe> probes;
};
// The records of the manifest (of the video mode in `config`) judged
// against the episodes' clips as their boards hold them now, each with its
// record in `tasks` (app::pipeline::clips_as_boarded), as the video stage
// judges them before it joins an episode again: one with a clip not made,
// or whose clips were deleted, moved or added since, is stale, and so is the
// file a failed join left. Reads the manifest, the boards and the stamps of
// the clip and episode files; decodes nothing. Nothing when the
// manifest cannot be read. A manifest that no longer parses (cut short, not
// UTF-8) is set aside by the next run, which joins every episode again:
// every episode of `tasks` and of the joined files is stale.
// Boards taken up before are taken from `taken` while their files stay as they were.
std::optional<Currency> currency(const std::filesystem::path& project, const app::Json& config, const app::Json& tasks,
                                 app::pipeline::TakenUpBoards* taken = nullptr);
// The same, config.json read here.
std::optional<Currency> currency(const std::filesystem::path& project, const app::Json& tasks,
                                 app::pipeline::TakenUpBoards* taken = nullptr);
// The boards the windows of this process have taken up, for currency().
app::pipeline::TakenUpBoards& taken_up_boards();
// Of clip records, the fields currency() reads (a record carries its prompt
// too): what to hand to a judgement on another thread.
app::Json join_fields(const app::Json& tasks);
// What a probe's outcome stands for: the episode, its file's version, the
// record and the clips' signature.
std::string probe_key(const Probe& probe);
// How a probe was settled by settle(), or nothing while it is not.
std::optional<bool> settled(const Probe& probe);
// Decodes and probes as the video stage does, and keeps the outcome for
// settled(). Slow (ffmpeg): never on the GUI thread.
void settle(const Probe& probe);

// The clip file versions the project's episodes were joined from
// (video_jobs::joined_clip_versions for the video mode config.json names).
std::map<std::string, app::Json> joined_clip_versions(const std::filesystem::path& project);
// Whether the project's clip records file is damaged as a run finds it
// (video_jobs::read_record_files): the run sets it aside, its records gone.
bool jobs_file_damaged(const std::filesystem::path& project);
// Of clip records, the fields check_clip_files() reads.
app::Json clip_check_fields(const app::Json& tasks);
// Decodes the files of the finished clips among `fields` (clip_check_fields)
// that changed since they were known whole, as the video stage would before
// it reuses them, so that what decodes nothing (the run's question, the
// overview's play buttons) knows them; their digests are read too, for the
// question to tell a file replaced by another clip. Slow (ffmpeg): never on
// the GUI thread.
void check_clip_files(const std::filesystem::path& project, const app::Json& fields);

}  // namespace desktop::episode_joins
