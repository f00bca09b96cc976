#pragma once
// The clip job records of the video stage and their file 06_video_jobs.json:
// the carry-over of finished clips from an earlier run, the locked
// read-change-write every writer of the file goes through, and the one
// message that sums up the failed clips of a run.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/project/models.h"

namespace app::video_jobs {

namespace stdfs = std::filesystem;

inline constexpr const char* JOBS_FILE = "06_video_jobs.json";

stdfs::path jobs_path(const stdfs::path& project_dir);
// The record file of the joined episodes in a video mode:
// "07_motion_previews.json" for the motion comic, else
// "07_final_episodes.json"; the episode files lie in the folder of its stem.
std::string episode_manifest_name(const std::string& mode);

// The records of the file: an empty array when it is missing or empty;
// entries that are not records are dropped.
Json read_jobs(const stdfs::path& project_dir);
// Writes the whole array (atomic replace) under the file's lock.
void write_jobs(const stdfs::path& project_dir, const Json& jobs);
// Read, change and write the file with its lock held across all three, so
// concurrent writers (render workers, stops, the desktop's refresh) never lose
// each other's changes. `change` gets the current array (missing file: empty).
void update_jobs(const stdfs::path& project_dir, const std::function<void(Json&)>& change);

// The record files a video run in `mode` reads for what earlier runs made:
// the clip records, 07_final_episodes.json and the episode manifest of the
// mode, each once, in that order.
std::vector<std::string> record_file_names(const std::string& mode);
// What keeps `loaded` (the content of the clip records file) from being the
// list of clip records the video stage writes, in words ("06_video_jobs.json
// 第 3 条记录的 clip_id 不是文本"): another kind of value than a list (a text,
// the list wrapped in an object), or a record whose key fields are of another
// type: `episode` other than a whole number, `clip_id`, `status`, `path` or
// `prompt_hash` other than text, where present. Entries that are no records
// are dropped, as read_jobs drops them. Nothing when it is such a list.
std::optional<std::string> jobs_fault(const Json& loaded);
// The clip records (read_jobs) and the names of the record files whose
// content no longer reads as JSON (cut short, not UTF-8) or reads as another
// shape than the stage writes (jobs_fault, episode_record::manifest_fault):
// a run sets those aside as it starts and goes on as if they were not there,
// so their records count as gone (the clip records are then empty). A file
// that cannot be read at all (no permission) is not among them: its error stands.
struct RecordFiles {
    Json jobs = Json::array();
    std::vector<std::string> damaged;
};
RecordFiles read_record_files(const stdfs::path& project_dir, const std::string& mode);
// The name a damaged record file is kept under beside itself:
// "<stem>.corrupt-<stamp>.json".
std::string set_aside_name(const std::string& name, const std::string& stamp);
// Moves each damaged record file aside under set_aside_name (a name not taken
// yet) and answers where each went; FileError when one cannot be moved.
std::vector<stdfs::path> set_aside_damaged_records(const stdfs::path& project_dir, const std::string& mode);
// Why the record file `name` of the project counts as damaged when it reads
// as JSON: its shape fault; nothing when it has none (or is no JSON).
std::optional<std::string> record_file_shape_fault(const stdfs::path& project_dir, const std::string& name);

// Whether a record's speech-review verdict sends its render back to be made
// again ("mismatch"): such a render is no finished clip for any later run.
bool sent_back_by_review(const Json& record);

// The key of a record's (episode, clip id) pair in `previous_by_clip`.
std::string clip_key(const Json& record);
// The earlier records keyed by clip_key; of two with one pair the later wins.
Json previous_by_clip(const Json& previous);

// The field of a record that keeps the clip's earlier finished render while a
// run makes the clip anew (its inputs changed): {prompt_hash, path, task_id,
// provider, subtitle_check, input_digests, reference_images, audio_slots,
// prompt (each when known), file_sha256}. A run that does
// not finish the clip (refused, failed, stopped) leaves it in place, so a
// later run with the earlier inputs still finds that render and pays nothing;
// a render that completes drops it.
inline constexpr const char* FINISHED_RENDER = "finished_render";

// The field of a finished clip record that names the version of its file
// (media::file_signature) the run that made it found whole.
inline constexpr const char* CHECKED_FILE = "checked_file";
// Beside it, the SHA-256 of that version's bytes: a file changed since holds
// the same clip only while its bytes are these.
inline constexpr const char* CHECKED_SHA256 = "checked_sha256";

// How a finished clip's file is judged.
enum class ClipCheck {
    decode,      // a version not known to be whole is decoded, once per process
    known_only,  // nothing is decoded: a version no decode has read yet counts as whole
};
// The versions of clip files known to be whole because an episode was
// joined from them: the inputs of the completed records of the episode
// manifest of `mode`, by the path each file has under `project_dir` now.
// Empty when the manifest cannot be read.
using JoinedVersions = std::map<std::string, Json>;
JoinedVersions joined_clip_versions(const stdfs::path& project_dir, const std::string& mode);
// The version of the clip file at `path` that `joined` knows whole; null when none.
const Json& joined_version(const JoinedVersions& joined, const std::string& path);
// Whether the file at `path` of a finished clip record still plays as that
// clip. A file still at a version known to be whole (the record's
// CHECKED_FILE, or `joined`, its version in joined_clip_versions) plays, and
// so does one of which nothing is known (nothing says which version was
// whole). A version changed since it was known whole plays only when
// media::clip_defect finds nothing in it against the record's
// `duration_seconds`: truncated, emptied or replaced by another kind of file
// it does not.
bool clip_file_plays(const Json& record, const std::string& path, const Json& joined, ClipCheck how);
// Whether the file at `path` is known to have been whole at another version
// than the one there now: the versions clip_file_plays decodes.
bool clip_file_changed(const Json& record, const std::string& path, const Json& joined);
// Whether the file at `path` of a finished clip record holds other bytes
// than the version found whole (CHECKED_SHA256): another clip put in its
// place, an earlier render copied back. False when it did not change
// (clip_file_changed), when no digest was recorded, or when it cannot be read.
// Reads the file once per version (hashing::file_sha256).
bool clip_file_replaced(const Json& record, const std::string& path, const Json& joined);

// The finished render each clip of the earlier records can still answer
// with, keyed by clip_key: the record itself when it is a usable finished
// clip, else the render it keeps under FINISHED_RENDER while that file is
// unchanged. Each holds `prompt_hash`, "completed" `status`, the carried
// keys (`path`, `task_id`, `provider`, `subtitle_check`) and what it was made
// from (`input_digests`, `reference_images`, `audio_slots`, `prompt`), each as known.
// `previous` may be changed: subtitle-kept clips are restored in it first.
// Paths are given as they are under `project_dir` now.
// A finished clip whose file no longer plays (clip_file_plays, judged `how`)
// answers with nothing. `joined`: joined_clip_versions as the caller has
// read them already; null, read here when needed.
Json finished_renders(Json& previous, const std::string& mode, const stdfs::path& project_dir,
                      ClipCheck how = ClipCheck::decode, const JoinedVersions* joined = nullptr);

// As finished_renders, with the renders of every service, also those an H3
// gateway does not reuse: what a run keeps aside, and what it makes again.
Json finished_renders_of_any_service(Json& previous, const std::string& mode, const stdfs::path& project_dir,
                                     ClipCheck how = ClipCheck::decode, const JoinedVersions* joined = nullptr);
// Whether finished_renders of `mode` takes only the renders its own service
// made; else they are finished_renders_of_any_service.
bool reuses_own_renders_only(const std::string& mode);

// Takes over from the earlier records what is still valid: subtitle-kept
// clips are restored, and finished clips with an unchanged prompt hash keep
// their file; a finished clip whose prompt hash changed keeps its render
// under FINISHED_RENDER. `previous` may be changed (as finished_renders).
// Stored clip paths are read against `project_dir` as it is now, so a moved
// or renamed project keeps its finished clips (under their current path).
// A finished clip whose file no longer plays is made again.
Json carry_over(Json& previous, const Json& jobs, const std::string& mode, const stdfs::path& project_dir,
                ClipCheck how = ClipCheck::decode);
// The same from the renders a caller has in hand: `renders` and `any` as
// finished_renders and finished_renders_of_any_service gave them. With
// `keep_aside` false no render is kept under FINISHED_RENDER (nor its file
// read for its digest): the records as far as the requests they send.
Json carry_over(const Json& renders, const Json& any, const Json& jobs, bool keep_aside = true);

// Marks a finished clip's record that a run kept at its earlier render though
// the clip's inputs had changed, because its launch did not name the clip to
// be made again: the clip, and so its episode, is an older version of the
// boards until a run that names it makes it anew.
inline constexpr const char* STALE_INPUTS = "stale_inputs";

// Marks the record of a clip not made yet in an episode already joined (a
// block added after the join) that the run's launch did not name: the run
// leaves it unmade and unpaid, and its episode as joined, until a launch
// that names it. The gates before paying pass it over.
inline constexpr const char* NOT_NAMED = "not_named";
// Whether a record is one the run makes: not finished, not held as NOT_NAMED,
// and with a length to ask for (has_length).
bool still_to_render(const Json& job);
// Whether a record's `duration_seconds` is a positive number of seconds
// (numeric text too). A clip without one is never sent: a service would make
// it at its shortest.
bool has_length(const Json& job);
// Why such a clip is not made, naming it and what the user does about it.
std::string no_length_message(const Json& job);

// Of the records carry_over gave (`previous` as carry_over left it), each clip
// with a finished render that the run would make again for changed inputs,
// but that `may_remake` (given the record and its index) refuses, keeps that
// render and its earlier record, marked STALE_INPUTS, under its current place
// in the board. Answers how many.
std::size_t keep_earlier_renders(Json& jobs, Json& previous, const std::string& mode, const stdfs::path& project_dir,
                                 const std::function<bool(const Json& job, std::size_t index)>& may_remake);

// ---- gates before any paid request -----------------------------------------

// The video modes whose prompts carry numbered picture and voice slots.
bool is_h3_mode(const std::string& mode);
// Whether the configured video service has the settings its mode needs.
bool video_provider_configured(const models::VideoConfig& video);
// "" when every clip still to render has a usable reference image (or the
// mode does not need one); else the message that stops the stage unpaid.
std::string missing_reference_message(const Json& jobs, const std::string& mode);
// Credits the clips still to render need on the MiniMax H3 gateway.
long long h3_required_credits(const Json& jobs);

// The gateway's credit balance (GET <base>/api/v3/balance; an empty base is
// the gateway's public endpoint). The key only
// travels over https, or plain http to this machine. MediaError
// "无法核对 H3 积分余额：..." on any failure.
double h3_balance(const std::string& base_url, const std::string& api_key);

// "episode_NNN_<clip id><suffix>", the clip id neutralised to a file-name part.
std::string clip_stem(const Json& episode, const Json& clip_id, const std::string& frame_suffix);
// Whether a file name is a task sidecar (resume file) of the clip stem:
// <stem>.<anything>task.json, the stem taken literally.
bool is_task_sidecar(const std::string& name, const std::string& stem);
// Whether the clip folder holds a resume file of a service for the stem
// (<stem>.<anything>task.json).
bool has_resume_file(const stdfs::path& video_folder, const std::string& stem);
// "_16x9" for landscape clips, "" otherwise: the end of a clip stem.
std::string frame_suffix(const std::string& aspect_ratio);
// The video settings of one clip's request: the project's `video`, with the
// clip record's own voice references (its `audio_slots`) when it has some.
models::VideoConfig clip_video_config(const models::VideoConfig& video, const Json& job);
// The reference pictures one clip's request carries: the record's
// `reference_images`, as [slot, path] pairs of its `reference_slots` for the
// hosted workflow.
Json clip_references(const std::string& mode, const Json& job);
// A clip still to render whose remote task can be resumed (its earlier record
// has the same prompt hash and a resume file of a non-H3 service lies in
// `video_folder`) keeps the prompt that task was paid for.
void keep_paid_prompts(Json& jobs, const Json& previous_by_clip, const std::string& mode,
                       const stdfs::path& video_folder, const std::string& frame_suffix);
// The task each clip of `stems` has recorded in a task sidecar beside its
// video in `video_folder`, by stem: {"task_id", "remote_status"}, the status
// being the sidecar's `last_status` in upper case ("" when it keeps none).
// Sidecars that name no task or cannot be read are passed over. One listing
// of the folder.
std::map<std::string, Json> recorded_tasks(const stdfs::path& video_folder, const std::set<std::string>& stems);
// Deletes those files (one that cannot be deleted stays). The video stage
// calls it once the clip's finished record is saved: from then on the record
// answers for the clip and the remote task is done with.
void remove_resume_files(const stdfs::path& video_folder, const std::string& stem);

// ---- submissions the service never confirmed -------------------------------

// A submit marker left in the clip folder: a paid create whose outcome the
// service never confirmed, which no run sends again for the same inputs.
struct UnconfirmedSubmission {
    stdfs::path marker;
    std::string clip_id;  // of the clip job owning it; the file's stem when none does
    long long episode = 0;  // of that job; 0 when none does
};
// The project's unconfirmed submissions, in file-name order.
std::vector<UnconfirmedSubmission> unconfirmed_submissions(const stdfs::path& project_dir);
// The user has checked the service and decided to submit these clips again:
// their markers are retired as a changed payload retires them (kept in the
// folder `_unconfirmed_submits`), so the next run submits each clip once.
// Answers how many were retired; one that cannot be moved keeps guarding.
std::size_t retire_unconfirmed_submissions(const std::vector<UnconfirmedSubmission>& submissions);

// One text that names the real cause of the failed clips of a run. The
// duplicate-charge guard names the platform of the first record's
// `provider_label`.
std::string video_failure_message(const Json& failed);

// "第 02 集合成失败：" and the cause of a failed record of the episode
// manifest: how the window and the run's end name an episode not joined.
std::string episode_join_failure(const Json& record);
// The text a run ends with when its clips were made but episodes could not
// be joined (`failed`: their failed manifest records, in episode order).
std::string join_failure_message(const Json& failed);

}  // namespace app::video_jobs
