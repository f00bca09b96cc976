#pragma once
// Everything the engine does with ffmpeg locally: covers, the difference
// across a clip boundary, joining an episode and the offline motion-comic
// clip. ffmpeg is found on PATH and run through app/base/process: argument
// vectors, captured output, a time-out whose error (process::TimeoutExpired)
// passes through unchanged.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/base/process.h"

namespace app::media {

namespace stdfs = std::filesystem;

// How much of a video one run decodes. ffmpeg starts a thread per processor;
// for a single frame those threads cost more to start than the frame costs to
// decode, so such a run is kept to one processor.
enum class FfmpegWork { one_frame, video };

// One ffmpeg run: "ffmpeg" followed by `args`. At most one run per processor
// goes at a time (a run is mostly ffmpeg's own start-up, and more runs than
// processors only slow every one of them down); a run waits for a free one.
// Runs of a thread holding an FfmpegFirstInLine are served first, and while
// such a thread exists the others use at most half of the processors, rounded up.
// A missing ffmpeg is the operating system's start error (FileError).
process::Result run_ffmpeg(const std::vector<std::string>& args, double timeout_seconds,
                           FfmpegWork work = FfmpegWork::video);

// While one lives, the ffmpeg runs its thread starts go ahead of all others:
// they take the next free processor before any waiting run, and half of the
// processors (rounded down) are kept back from the other runs for them.
// Its thread must not change while it lives.
// The episode joins use it: each later episode waits on the one before, while
// clip covers can wait without holding anything up.
class FfmpegFirstInLine {
public:
    FfmpegFirstInLine();
    ~FfmpegFirstInLine();
    FfmpegFirstInLine(const FfmpegFirstInLine&) = delete;
    FfmpegFirstInLine& operator=(const FfmpegFirstInLine&) = delete;
};

// The JPEG cover of a video's first frame at `thumb`, made once and reused.
// True when a usable cover (a non-empty regular file) is there at the end;
// never raises. A video that ffmpeg could not read is remembered for this
// process by its version (file identity, size and modification time), and
// is not given to ffmpeg again until it changes.
bool ensure_video_thumbnail(const stdfs::path& video, const stdfs::path& thumb, int width = 360,
                            double seconds = 0.0, bool force = false);
// Whether ffmpeg has already refused this version of the video.
bool known_unreadable_video(const stdfs::path& video);
// <project>/06_video_clips/thumbnails/<clip stem><ext>
stdfs::path clip_thumbnail_path(const stdfs::path& project, const stdfs::path& video, const std::string& ext = ".jpg");
// The clip's cover path, after trying to make the cover.
stdfs::path ensure_clip_thumbnail(const stdfs::path& project, const stdfs::path& video);

// Mean absolute difference (0-255, two decimals) between the last frame of
// `previous` and the first frame of `current`, both scaled to 64x114 RGB.
double video_join_difference(const stdfs::path& previous, const stdfs::path& current);

// A rendered clip counts as whole when ffmpeg decodes every frame of its
// first video stream (and of its first audio stream, when there is one)
// without an error, and the decoded length reaches CLIP_LENGTH_SHARE of
// `asked_seconds` (no length rule for 0 or less). The header alone proves
// nothing: a cut mp4 whose index comes first still states its full length.
// Services round a length to one they offer (whole seconds, 5 s steps, a cap
// of 15 s), so a shorter clip within that share is a real one; a cut
// download keeps a fraction of its length or does not decode at all.
// Longer clips pass. Empty when whole, else the plain Chinese cause. A
// missing ffmpeg (FileError) and its time-out pass through unchanged.
inline constexpr double CLIP_LENGTH_SHARE = 0.6;
std::string clip_defect(const stdfs::path& clip, double asked_seconds);
// How many seconds of the clip ffmpeg decoded, or nothing when the clip is
// missing, empty or does not decode to its end (the reading clip_defect uses).
std::optional<double> decoded_seconds(const stdfs::path& clip);
// Whether ffmpeg decodes this version of the video (file identity, size and
// modification time) to its end; each version is decoded once per process.
bool video_decodes(const stdfs::path& video);

// A file as episode records name it: [path as given, size in bytes,
// modification time in nanoseconds]. A file that cannot be read throws FileError.
Json file_signature(const std::string& path);
// Whether the file at `path` is still the one `recorded` (a file_signature)
// describes: same size and time; the path may differ when the project moved.
bool same_file_version(const Json& recorded, const stdfs::path& path);

// Joins the clips in order into `target` (stream copy, then re-encode when
// the copy fails) and returns `target` as given. Clips must lie inside
// `project` (default: the folder above the target's folder) and their paths
// may not hold line breaks. The joined file replaces the target only when it
// counts as a whole clip of `clips_seconds` (clip_defect); a negative value
// means the clips' decoded lengths, measured here. On any failure the target
// is left as it was.
std::string concat_episode(const std::vector<stdfs::path>& clips, const stdfs::path& target,
                           const stdfs::path& project = {}, double clips_seconds = -1);

// The offline motion-comic clip: the first existing reference image slowly
// zoomed (or a dark background) with the dialogue read aloud (or silence),
// exactly `duration` seconds long. Returns {"path", "provider"}.
Json _local_motion_clip(const std::string& prompt, long long duration, const stdfs::path& target,
                        const std::vector<std::string>& reference_paths, const Json& dialogue,
                        std::pair<int, int> frame_size = {540, 960});

// The narration program for this system: on Linux espeak-ng (Mandarin voice)
// from the system folders, resolved once; empty when it is not installed.
const stdfs::path& speech_program();

}  // namespace app::media
