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
// Each version of a clip (file identity, size and modification time) is
// decoded once per process.
inline constexpr double CLIP_LENGTH_SHARE = 0.6;
std::string clip_defect(const stdfs::path& clip, double asked_seconds);
// clip_defect's verdict on a reading of decoded seconds (nothing: the clip
// did not decode), for a file known to be there and not empty.
std::string clip_defect_of(const std::optional<double>& decoded, double asked_seconds);
// How many seconds of the clip ffmpeg decoded, or nothing when the clip is
// missing, empty or does not decode to its end (the reading clip_defect uses).
std::optional<double> decoded_seconds(const stdfs::path& clip);
// The same of each clip, in order; a few clips are decoded at a time.
std::vector<std::optional<double>> decoded_seconds(const std::vector<stdfs::path>& clips);
// Whether ffmpeg decodes this version of the video (file identity, size and
// modification time) to its end; each version is decoded once per process.
bool video_decodes(const stdfs::path& video);
// decoded_seconds of this version of the video, decoded once per process
// (the reading video_decodes and clip_defect share).
std::optional<double> version_decoded_seconds(const stdfs::path& video);
// What an earlier decode of this version found (its decoded seconds, or
// nothing inside when it did not decode); nothing when none was made.
// Never decodes: fit for the GUI thread.
std::optional<std::optional<double>> known_decoded_seconds(const stdfs::path& video);
// Decodes the versions of the videos not decoded before, a few at a time,
// so that version_decoded_seconds and known_decoded_seconds know them.
void decode_versions(const std::vector<stdfs::path>& videos);

// A file as episode records name it: [path as given, size in bytes,
// modification time in nanoseconds]. A file that cannot be read throws FileError.
Json file_signature(const std::string& path);
// Whether the file at `path` is still the one `recorded` (a file_signature)
// describes: same size and time; the path may differ when the project moved.
bool same_file_version(const Json& recorded, const stdfs::path& path);

// Whether the clips may be joined by copying their streams: every clip's
// first video stream has the same codec with the same parameters, frame
// size, rotation, pixel format, time base, stated colours and one constant
// frame rate, and every clip has the same sound (none, or the same codec,
// rate and channel layout), each at the same stream position. Clips that differ in any of
// these play garbled when their streams are copied one after another.
bool clips_join_by_copy(const std::vector<stdfs::path>& clips);

// Why a joined episode may not take the episode's place, or empty: it must
// decode whole, be at least CLIP_LENGTH_SHARE of its clips' length and at
// most JOIN_SLACK_SECONDS per clip longer, and have sound when a clip had.
inline constexpr double JOIN_SLACK_SECONDS = 0.5;
std::string episode_join_defect(const stdfs::path& joined, const std::vector<double>& clip_seconds, bool sound);

struct EpisodeJoin {
    // Clips must lie inside it; empty: the folder above the target's folder.
    stdfs::path project;
    // The clips' decoded lengths (decoded_seconds), in clip order; measured
    // here when empty.
    std::vector<double> clip_seconds;
    // The frame of an episode its clips' forms make re-encoded; {0, 0}: the
    // displayed size most clips have (of equal counts the larger).
    std::pair<int, int> frame{0, 0};
    // Set to how the episode was made: "copy" or "encode".
    std::string* method = nullptr;
};

// Joins the clips in order into `target` and returns `target` as given.
// Clips that may be joined by copy are (clips_join_by_copy): their pictures
// packet for packet, their sound encoded once over the episode (AAC at their
// rate), each clip's sound where the clip places it against its picture and
// cut or filled to the clip's span. Any others, and clips whose copy fails
// or whose joined file episode_join_defect refuses, are decoded each on its
// own, one after another, fitted upright at their display shape (a size
// change part-way fitted frame by frame) into one frame at one constant
// rate (the rate most constant-rate clips have, of equal counts the higher;
// 30 when none has one), each keeping the offset its file states between
// picture and sound, their pictures brought into BT.709 at limited range
// from the colours each states (HDR tone-mapped), their sound resampled to
// 48 kHz stereo (more channels mixed down at the level of ffmpeg's 16-bit
// downmix; a clip without sound silent for its length), and encoded once as
// H.264 yuv420p and AAC stating BT.709 at limited range: the memory is about
// that of one re-encode however many clips there are. Clip paths may not
// hold line breaks. The joined file
// replaces the target only once episode_join_defect finds nothing; on any
// failure the target is left as it was.
std::string concat_episode(const std::vector<stdfs::path>& clips, const stdfs::path& target,
                           const EpisodeJoin& how = {});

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
