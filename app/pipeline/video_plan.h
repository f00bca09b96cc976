#pragma once
// Which finished clips the next video run would make again, and why: the
// clip records a run would build from the project's files, set against the
// finished renders the jobs file holds. It reads files only; it writes
// nothing, asks no service and pays nothing, so the desktop can ask it before
// a launch.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/project/models.h"

namespace app::pipeline {

// The kinds of change that make a finished clip be rendered again.
namespace clip_change {
inline constexpr const char* MODEL = "model";            // video service or its model
inline constexpr const char* RESOLUTION = "resolution";  // resolution or aspect ratio
inline constexpr const char* PORTRAIT = "portrait";      // a character portrait sent with the clip
inline constexpr const char* STILL = "still";            // a location or prop still sent with the clip
inline constexpr const char* VOICE = "voice";            // a character voice sent with the clip
inline constexpr const char* STORYBOARD = "storyboard";  // the clip's board text or length
inline constexpr const char* UNKNOWN = "unknown";        // a render made before its inputs were recorded
inline constexpr const char* FILE_GONE = "file_gone";    // the clip was made, and its file is no longer there
inline constexpr const char* FILE_SPOILED = "file_spoiled";  // the clip was made, and its file no longer plays
inline constexpr const char* NO_RECORD = "no_record";    // the clip's file is there, its record is not
inline constexpr const char* NEW = "new";                // a clip not made yet in an episode already joined
inline constexpr const char* FILE_REPLACED = "file_replaced";  // another whole clip put in the made clip's file
inline constexpr const char* SPEECH = "speech";          // the speech review sent its render back
}  // namespace clip_change

struct ClipRenderedAgain {
    Json episode;
    std::string clip_id;
    std::vector<std::string> changes;  // clip_change kinds, in the order above
};

// The finished clips in the scope of a video run with `cfg` (the pilot
// episodes unless `cfg.pilot_approved`) whose inputs changed since they were
// rendered, or whose file is gone since it was made (FILE_GONE, the only
// kind such a clip gets) or no longer plays as far as the decodes made so far
// in this process tell (FILE_SPOILED, likewise alone; nothing is decoded
// here), and whose new render the run pays for, in board
// order. A clip whose task for its current inputs is already created (a
// stopped run sent it) is resumed unpaid, as the video service's own client
// decides it (media::created_task), and is not listed. Empty when no video
// service is configured (the run would render nothing). Throws what reading
// the boards throws.
// The clips of video_plan() of a full run.
std::vector<ClipRenderedAgain> finished_clips_rendered_again(const std::filesystem::path& project_dir,
                                                             const models::ProjectConfig& cfg);

// What keeps the storyboard stage from taking up a writer's board (one
// saved from the step-6 editor, `user_edited`), so that it plans the
// episode anew and the writer's edits are replaced.
namespace board_fault {
inline constexpr const char* OTHER_EPISODE = "other_episode";  // the board names another episode
inline constexpr const char* NO_CLIPS = "no_clips";            // no clip at all
inline constexpr const char* NOT_A_CLIP = "not_a_clip";        // a clip that is no record
inline constexpr const char* NO_CLIP_ID = "no_clip_id";        // a clip without its id
inline constexpr const char* NO_SHOTS = "no_shots";            // a clip without a shot list (no 镜头 line)
}  // namespace board_fault
struct WriterBoardFault {
    std::optional<std::size_t> clip;  // the clip's position, from 0; none for the board as a whole
    std::string kind;                 // board_fault
};
// Every such fault of `board` read for `episode`, in the order of its clips;
// none when the stage takes it up as it is, or when it is not a writer's
// board (a generated one is judged by its checks and script instead). The
// one rule reusable_storyboard applies to a writer's board.
std::vector<WriterBoardFault> writer_board_faults(const Json& board, std::int64_t episode);

// What a run in `mode` (Pipeline::MODE_FULL or MODE_SAMPLE_ONLY) with `cfg`
// would do to the finished work before it pays for anything: the finished
// clips it makes again (as finished_clips_rendered_again), the saved boards
// it plans anew and the reference pictures it makes anew. A clip whose board
// or picture is made anew is listed (STORYBOARD, PORTRAIT or STILL): the new
// one may differ, and the run then pays for it. A clip whose file is there
// but whose record is not is listed as NO_RECORD: the run makes it again.
// A clip not made yet in an episode the episode manifest records as joined,
// or never made nor planned in an episode with clips made before whatever
// became of its join record (a block added, split off or pasted into a
// finished board), is listed as NEW: the run makes it for the first time
// and pays for it (video_jobs::NOT_NAMED holds it until a question names it).
// A clip the run would make but refuses before paying, because a picture
// it would send is no usable picture (refused_reference), is not in `again`
// but in `refused`, under that picture's fault; one it refuses because it has
// no length to ask for (video_jobs::has_length) is in `without_length`.
// A finished clip whose file is another whole clip than the one found whole
// (two files exchanged, an earlier render copied back) is in `replaced`: the
// run keeps the file as it is and joins its episode from it, unpaid.
struct VideoPlan {
    struct Refusal {
        std::string fault;  // as refused_reference words it
        std::vector<ClipRenderedAgain> clips;
    };
    std::vector<ClipRenderedAgain> again;
    std::vector<long long> boards_anew;        // episodes, ascending
    std::vector<std::string> pictures_anew;    // file names, in the order the asset step makes them
    // The record files the run sets aside as it starts because they no longer
    // read as JSON (video_jobs::read_record_files), by name: the lists above
    // count their records as gone.
    std::vector<std::string> records_damaged;
    std::vector<ClipRenderedAgain> replaced;   // FILE_REPLACED, in board order
    std::vector<Refusal> refused;              // in the order their first clip comes
    std::vector<ClipRenderedAgain> without_length;  // in board order
    // Clips an earlier run planned and did not make (stopped, failed before
    // it paid) in episodes with clips made before that no record shows as
    // joined: the run makes them and pays. In board order, no change kinds.
    std::vector<ClipRenderedAgain> unfinished;
    // Episodes whose joined file is there but not joined from their boards'
    // clips as they are now (clips_as_boarded), in which the run makes no clip:
    // the run joins them again from the clips there, unpaid. Ascending.
    std::vector<long long> joined_again;
    // The writer's boards of the run's scope (saved from the step-6 editor)
    // that the storyboard stage cannot take up, with why: it plans each such
    // episode anew and the writer's edits on it are replaced. Ascending; a
    // full run only (a re-render of the pilot plans no board).
    struct WriterBoard {
        long long episode = 0;
        std::vector<WriterBoardFault> faults;
    };
    std::vector<WriterBoard> writer_boards_anew;
};
VideoPlan video_plan(const std::filesystem::path& project_dir, const models::ProjectConfig& cfg,
                     const std::string& mode = "full");

// The saved board of an episode (`board` as read from its file) as the
// storyboard stage takes it up again, or null when the stage plans the
// episode anew. `script` is the episode's script, null when there is none.
Json reusable_storyboard(Json board, std::int64_t episode, const Json& script, const models::ProjectConfig& cfg);

// The folders the project was in before, as its earlier clip records
// (`previous_by_clip`) and its image indexes name them: a clip whose remote
// task was recorded there is still recognised by its service's client.
std::vector<std::string> earlier_project_dirs(const std::filesystem::path& project_dir, const Json& previous_by_clip);

// The kinds over all clips, each once, in the order of clip_change.
// FILE_GONE, FILE_SPOILED, NO_RECORD, NEW and SPEECH are left to the counts of such clips.
std::vector<std::string> change_kinds(const std::vector<ClipRenderedAgain>& clips);
// How many of the clips are made again because their file is gone.
std::size_t files_gone(const std::vector<ClipRenderedAgain>& clips);
// How many because their file no longer plays.
std::size_t files_spoiled(const std::vector<ClipRenderedAgain>& clips);
// How many of the clips are made again because their record is gone.
std::size_t records_gone(const std::vector<ClipRenderedAgain>& clips);
// How many are made for the first time in an episode already joined.
std::size_t new_clips(const std::vector<ClipRenderedAgain>& clips);
// How many are made again because the speech review sent their render back.
std::size_t sent_back_by_review(const std::vector<ClipRenderedAgain>& clips);

// Why a clip sending these pictures (paths, as a record's
// `reference_images`) is refused before it is paid for: the first that is
// there but is no usable picture (media::picture_problem), named as the
// character's, location's or prop's picture its index says it is
// ("角色「林晚」的参考图（C_LW.png）无法使用：…"); nothing when none is. A
// picture not there is passed over: no service is sent a missing file. Each
// version of a file is read once per process. Safe on any thread.
std::optional<std::string> refused_reference(const std::filesystem::path& project_dir, const Json& references);

// The clip ids of each episode's saved board as reusable_storyboard takes it
// up, kept by the versions of the board's and the script's files and the
// settings that weigh them: a board whose files did not change is not read
// and weighed again. Shared by threads.
class TakenUpBoards {
public:
    // The clip ids of the episode's board in board order; nothing when there
    // is no board to judge by (missing, unreadable, planned anew).
    std::optional<std::vector<Json>> clip_ids(const std::filesystem::path& project_dir, const models::ProjectConfig& cfg,
                                              long long episode);

private:
    struct Version {
        std::int64_t mtime_ns = 0, size = -1, inode = 0;
        auto operator<=>(const Version&) const = default;
    };
    struct Taken {
        Version board, script;
        std::int64_t clip_seconds = 0;
        double speech_rate = 0;
        std::optional<std::vector<Json>> ids;
    };
    static Version version_of(const std::filesystem::path& path);
    std::mutex lock_;
    std::map<std::string, Taken> taken_;  // by board path
};

// The clip records each episode of the series is joined from as its saved
// board stands now, in board order: for each clip of the board, its record
// in `records` (the clip records as the jobs file holds them) when that is a
// finished clip the run keeps (completed, a file, no speech verdict sending
// it back), at its file's current path, else a record not made yet. An
// episode whose board the storyboard stage would plan anew (or has none)
// keeps its records of `records` as they are. The one input by which the
// video stage's judgement of an episode record (episode_record::clips_standing)
// is made before a run. Reads the boards and scripts; no clip file.
// `taken`: boards taken up before, kept across calls (nothing: each is read now).
Json clips_as_boarded(const std::filesystem::path& project_dir, const models::ProjectConfig& cfg, const Json& records,
                      TakenUpBoards* taken = nullptr);

// The episodes the episode manifest of `mode` records as joined; none when it
// cannot be read.
std::set<long long> joined_episodes(const std::filesystem::path& project_dir, const std::string& mode);

}  // namespace app::pipeline
