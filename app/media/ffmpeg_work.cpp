#include "app/media/ffmpeg_work.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <tuple>
#include <mutex>
#include <thread>
#include <utility>

#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/media_core.h"

namespace app::media {

namespace {

constexpr double COVER_TIMEOUT = 60;
constexpr double BOUNDARY_TIMEOUT = 45;
constexpr double JOIN_COPY_TIMEOUT = 600;
constexpr double JOIN_ENCODE_TIMEOUT = 1200;
constexpr double SPEECH_TIMEOUT = 90;
constexpr double MOTION_TIMEOUT = 180;
constexpr double PICTURE_CHECK_TIMEOUT = 30;
constexpr double CLIP_CHECK_TIMEOUT = 300;
constexpr std::size_t BOUNDARY_BYTES = 64 * 114 * 3;

// A regular file (links followed) of more than 0 bytes.
bool usable(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool regular(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The looped render of a picture ffmpeg cannot decode retries the frame
// until its time-out, so one decoded frame is asked for first.
void check_picture(const stdfs::path& image) {
    if (!regular(image)) return;  // not a picture file at all: the render names the fault
    const auto r = run_ffmpeg({"-v", "error", "-xerror", "-i", image.string(), "-frames:v", "1", "-f", "null", "-"},
                              PICTURE_CHECK_TIMEOUT, FfmpegWork::one_frame);
    if (r.exit_code != 0)
        throw MediaError("无法读取图片：" + image.filename().string() + "，请重新生成或上传该图片。");
}

void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

// A sibling only this run writes, keeping the extension (ffmpeg picks the
// format by it), so two runs for the same cover never write one file.
stdfs::path private_sibling(const stdfs::path& p) {
    static std::atomic<unsigned> counter{0};
    const stdfs::path parent = p.has_parent_path() ? p.parent_path() : stdfs::path(".");
    return parent / ("." + p.stem().string() + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + p.extension().string());
}

enum class Cover { made, unreadable, failed };

Cover make_cover(const std::vector<std::string>& args_before_output, const stdfs::path& thumb) {
    const stdfs::path pending = private_sibling(thumb);
    std::vector<std::string> args = args_before_output;
    args.push_back(pending.string());
    struct Drop {
        const stdfs::path& p;
        ~Drop() { remove_quietly(p); }
    } drop{pending};
    const auto r = run_ffmpeg(args, COVER_TIMEOUT, FfmpegWork::one_frame);
    // ffmpeg ended by itself without a frame: the input is what it cannot
    // read. Ended by a signal, it may do better another time.
    if (r.exit_code != 0 || !usable(pending))
        return r.exit_code >= 0 && r.exit_code < 128 ? Cover::unreadable : Cover::failed;
    fs::make_dirs(thumb.has_parent_path() ? thumb.parent_path() : stdfs::path("."));
    std::error_code ec;
    stdfs::rename(pending, thumb, ec);
    return !ec && usable(thumb) ? Cover::made : Cover::failed;
}

// (device, inode, size, modification time in nanoseconds) of a file, links followed.
using VideoVersion = std::tuple<dev_t, ino_t, off_t, long long>;

std::optional<VideoVersion> video_version(const stdfs::path& video) {
    struct stat st {};
    if (::stat(video.c_str(), &st) != 0) return std::nullopt;
    return VideoVersion{st.st_dev, st.st_ino, st.st_size,
                        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Videos ffmpeg could not read, by path, with the version it was given.
struct Unreadable {
    std::mutex lock;
    std::map<std::string, VideoVersion> videos;
};

Unreadable& unreadable() {
    static Unreadable* known = new Unreadable;  // used by workers until the process ends
    return *known;
}

void remember_unreadable(const stdfs::path& video, const VideoVersion& version) {
    constexpr std::size_t MOST = 4096;
    Unreadable& known = unreadable();
    std::lock_guard guard(known.lock);
    if (known.videos.size() >= MOST) known.videos.clear();
    known.videos[video.string()] = version;
}

std::string boundary_frame(const std::vector<std::string>& args) {
    const auto r = run_ffmpeg(args, BOUNDARY_TIMEOUT, FfmpegWork::one_frame);
    if (r.exit_code != 0 || r.out.size() != BOUNDARY_BYTES) {
        throw MediaError("无法读取片段边界画面，已停止后续视频提交");
    }
    return r.out;
}

std::string tail(const std::string& s, std::size_t count) { return text::right(s, count); }

// The clip's absolute path with links resolved, as the concat list writes it:
// every single quote closed, escaped and opened again.
std::string concat_line(const stdfs::path& resolved) {
    return "file '" + text::replace_all(resolved.generic_string(), "'", "'\\''") + "'";
}

bool inside(const stdfs::path& child, const stdfs::path& folder) {
    const std::string c = child.generic_string();
    std::string f = folder.generic_string();
    if (!f.empty() && f.back() != '/') f.push_back('/');
    return c.size() > f.size() && c.compare(0, f.size(), f) == 0;
}

struct TempFolder {
    stdfs::path path;
    int held = -1;  // a lock on the folder while the join lives
    ~TempFolder() {
        if (!path.empty()) {
            std::error_code ec;
            stdfs::remove_all(path, ec);
        }
        if (held >= 0) ::close(held);
    }
};

// The processors this process may use, each lent to one ffmpeg run at a time.
// Runs that are first in line are served before the others, and while any
// thread is first in line the others take at most half of the processors: a
// run is mostly ffmpeg's start-up, kernel work that stops scaling at about
// that many runs at once, so the other half lets a first-in-line run go at
// nearly its speed alone.
class Processors {
public:
    Processors() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &set)) free_.push_back(cpu);
        if (free_.empty())  // unknown: as many runs as threads, none pinned
            free_.assign(std::max(1u, std::thread::hardware_concurrency()), -1);
        kept_back_ = free_.size() / 2;
    }

    int take(bool first) {
        std::unique_lock lock(mutex_);
        if (first) {
            ++first_waiting_;
            freed_.wait(lock, [&] { return !free_.empty(); });
            --first_waiting_;
        } else {
            freed_.wait(lock, [&] {
                return first_waiting_ == 0 && free_.size() > (first_threads_ > 0 ? kept_back_ : 0);
            });
        }
        const int cpu = free_.front();
        free_.pop_front();
        return cpu;
    }

    void give_back(int cpu) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(cpu);
        }
        freed_.notify_all();  // the two kinds of waiter wait for different things
    }

    void first_thread(int change) {
        {
            std::lock_guard lock(mutex_);
            first_threads_ += change;
        }
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::deque<int> free_;
    std::size_t kept_back_ = 0;
    int first_waiting_ = 0;
    int first_threads_ = 0;
};

// Never destroyed: a pool or detached thread may still be inside an ffmpeg
// run while the program exits, after function statics are torn down.
Processors& processors() {
    static Processors* const shared = new Processors;
    return *shared;
}

thread_local int first_in_line = 0;

// One processor lent to the run (or the runs that work as one) of this thread.
struct Lent {
    int cpu = processors().take(first_in_line > 0);
    Lent() = default;
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { processors().give_back(cpu); }
};

std::vector<std::string> ffmpeg_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back("ffmpeg");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

process::Result run_ffmpeg(const std::vector<std::string>& args, double timeout_seconds, FfmpegWork work) {
    process::Options options;
    options.timeout = timeout_seconds;
    const Lent lent;
    if (work == FfmpegWork::one_frame && lent.cpu >= 0) options.cpu = lent.cpu;
    return process::run(ffmpeg_argv(args), options);
}

FfmpegFirstInLine::FfmpegFirstInLine() {
    if (first_in_line++ == 0) processors().first_thread(+1);
}
FfmpegFirstInLine::~FfmpegFirstInLine() {
    if (--first_in_line == 0) processors().first_thread(-1);
}

bool ensure_video_thumbnail(const stdfs::path& video, const stdfs::path& thumb, int width, double seconds,
                            bool force) {
    if (!usable(video)) return false;
    if (!force && usable(thumb)) return true;
    if (!process::which("ffmpeg")) return false;
    const std::optional<VideoVersion> version = video_version(video);
    if (known_unreadable_video(video)) return false;
    try {
        fs::make_dirs(thumb.has_parent_path() ? thumb.parent_path() : stdfs::path("."));
        const Cover first = make_cover({"-y", "-v", "error", "-ss", json::format_double(seconds), "-i", video.string(),
                                        "-frames:v", "1", "-vf", "scale=" + std::to_string(width) + ":-2", "-q:v", "3"},
                                       thumb);
        if (first == Cover::made) return true;
        std::error_code ec;
        if (stdfs::exists(stdfs::symlink_status(thumb, ec))) stdfs::remove(thumb);
        const Cover second = make_cover({"-y", "-v", "error", "-i", video.string(), "-frames:v", "1", "-q:v", "3"}, thumb);
        if (second == Cover::made) return true;
        // Refused twice, and the file is still the one ffmpeg read.
        if (first == Cover::unreadable && second == Cover::unreadable && version && video_version(video) == version)
            remember_unreadable(video, *version);
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool known_unreadable_video(const stdfs::path& video) {
    const std::optional<VideoVersion> version = video_version(video);
    if (!version) return false;
    Unreadable& known = unreadable();
    std::lock_guard guard(known.lock);
    const auto it = known.videos.find(video.string());
    return it != known.videos.end() && it->second == *version;
}

stdfs::path clip_thumbnail_path(const stdfs::path& project, const stdfs::path& video, const std::string& ext) {
    return project / "06_video_clips" / "thumbnails" / (video.filename().stem().string() + ext);
}

stdfs::path ensure_clip_thumbnail(const stdfs::path& project, const stdfs::path& video) {
    const stdfs::path thumb = clip_thumbnail_path(project, video);
    ensure_video_thumbnail(video, thumb, 360, 0.0, false);
    return thumb;
}

double video_join_difference(const stdfs::path& previous, const stdfs::path& current) {
    const std::string a = boundary_frame({"-v", "error", "-sseof", "-0.08", "-i", previous.string(), "-frames:v", "1",
                                          "-vf", "scale=64:114", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    const std::string b = boundary_frame({"-v", "error", "-ss", "0", "-i", current.string(), "-frames:v", "1", "-vf",
                                          "scale=64:114", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < BOUNDARY_BYTES; ++i) {
        const int d = static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]);
        sum += static_cast<std::uint64_t>(d < 0 ? -d : d);
    }
    return value::round_half_even(static_cast<double>(sum) / static_cast<double>(BOUNDARY_BYTES), 2);
}

namespace {

// The processors this process may use.
int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// `threads` decoder threads; 0: ffmpeg's own choice, one per processor.
std::optional<double> measured_seconds(const stdfs::path& clip, int threads) {
    if (!usable(clip)) return std::nullopt;
    std::vector<std::string> args = {"-v", "error", "-xerror", "-nostats"};
    if (threads > 0) args.insert(args.end(), {"-threads", std::to_string(threads)});
    // "-progress" reports the decoded position; its last out_time_us is how
    // far the decode got.
    args.insert(args.end(), {"-i", clip.string(), "-map", "0:v:0", "-map", "0:a:0?", "-f", "null", "-progress",
                             "pipe:1", "-"});
    const auto r = run_ffmpeg(args, CLIP_CHECK_TIMEOUT, FfmpegWork::video);
    if (r.exit_code != 0) return std::nullopt;
    double decoded = 0;
    for (const auto& line : text::split(r.out, "\n")) {
        if (!text::starts_with(line, "out_time_us=")) continue;
        if (const auto us = value::to_int(Json(text::strip(line.substr(12))))) decoded = static_cast<double>(*us) / 1e6;
    }
    return decoded;
}

// Threads that keep their starter's place in line for ffmpeg's processors.
// All are joined before the owner goes on, and the first failure among them
// passes on from finish().
class Beside {
public:
    Beside() = default;
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() { join(); }

    void start(std::function<void()> work) {
        threads_.emplace_back([this, first = first_in_line > 0, work = std::move(work)] {
            std::optional<FfmpegFirstInLine> line;
            if (first) line.emplace();
            try {
                work();
            } catch (...) {
                std::lock_guard guard(lock_);
                if (!failure_) failure_ = std::current_exception();
            }
        });
    }

    void finish() {
        join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    std::mutex lock_;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::optional<double> decoded_seconds(const stdfs::path& clip) { return measured_seconds(clip, 0); }

std::vector<std::optional<double>> decoded_seconds(const std::vector<stdfs::path>& clips) {
    // A few decodes at a time share the processors out, rather than each
    // starting a decoder thread per processor: the memory stays that of
    // about one decode whatever the number of clips.
    constexpr std::size_t AT_ONCE = 4;
    const std::size_t runs = std::min(AT_ONCE, clips.size());
    std::vector<std::optional<double>> lengths(clips.size());
    if (runs == 0) return lengths;
    const int threads = std::max(1, processor_count() / static_cast<int>(runs));
    std::atomic<std::size_t> next{0};
    Beside measures;
    for (std::size_t k = 0; k < runs; ++k)
        measures.start([&] {
            for (std::size_t i = next++; i < clips.size(); i = next++) lengths[i] = measured_seconds(clips[i], threads);
        });
    measures.finish();
    return lengths;
}

namespace {

// What decoding found of each version of a video, by path: its decoded
// seconds, or nothing when it did not decode to its end.
struct Decoded {
    std::mutex lock;
    std::map<std::string, std::pair<VideoVersion, std::optional<double>>> known;
};

Decoded& decoded_versions() {
    static auto* held = new Decoded;  // used by workers until the process ends
    return *held;
}

}  // namespace

std::optional<std::optional<double>> known_decoded_seconds(const stdfs::path& video) {
    const std::optional<VideoVersion> version = video_version(video);
    if (!version) return std::nullopt;
    Decoded& held = decoded_versions();
    std::lock_guard guard(held.lock);
    const auto it = held.known.find(video.string());
    if (it == held.known.end() || it->second.first != *version) return std::nullopt;
    return it->second.second;
}

std::optional<double> version_decoded_seconds(const stdfs::path& video) {
    const std::optional<VideoVersion> version = video_version(video);
    if (!version) return std::nullopt;
    if (const auto known = known_decoded_seconds(video)) return *known;
    const std::optional<double> seconds = decoded_seconds(video);
    // Kept only when the file did not change while ffmpeg read it.
    if (video_version(video) == version) {
        constexpr std::size_t MOST = 8192;  // the versions of a few long series
        Decoded& held = decoded_versions();
        std::lock_guard guard(held.lock);
        if (held.known.size() >= MOST) held.known.clear();
        held.known[video.string()] = {*version, seconds};
    }
    return seconds;
}

void decode_versions(const std::vector<stdfs::path>& videos) {
    std::vector<stdfs::path> unknown;
    std::vector<VideoVersion> versions;
    for (const auto& video : videos) {
        const std::optional<VideoVersion> version = video_version(video);
        if (version && !known_decoded_seconds(video)) {
            unknown.push_back(video);
            versions.push_back(*version);
        }
    }
    const std::vector<std::optional<double>> seconds = decoded_seconds(unknown);
    Decoded& held = decoded_versions();
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        if (video_version(unknown[i]) != versions[i]) continue;  // changed while ffmpeg read it
        constexpr std::size_t MOST = 8192;
        std::lock_guard guard(held.lock);
        if (held.known.size() >= MOST) held.known.clear();
        held.known[unknown[i].string()] = {versions[i], seconds[i]};
    }
}

bool video_decodes(const stdfs::path& video) { return version_decoded_seconds(video).has_value(); }

std::string clip_defect_of(const std::optional<double>& decoded, double asked_seconds) {
    if (!decoded) return "视频文件不完整或已损坏，无法解码";
    if (asked_seconds > 0 && *decoded < CLIP_LENGTH_SHARE * asked_seconds)
        return "视频只有 " + value::fixed(*decoded, 1) + " 秒，应约 " + value::fixed(asked_seconds, 0) +
               " 秒，文件不完整";
    return "";
}

std::string clip_defect(const stdfs::path& clip, double asked_seconds) {
    if (!usable(clip)) return "视频文件为空或不存在";
    return clip_defect_of(version_decoded_seconds(clip), asked_seconds);
}

Json file_signature(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path, errno);
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return Json::array({path, static_cast<long long>(st.st_size), ns});
}

bool same_file_version(const Json& recorded, const stdfs::path& path) {
    struct stat st {};
    if (!recorded.is_array() || recorded.size() != 3 || ::stat(path.c_str(), &st) != 0) return false;
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return recorded[1] == Json(static_cast<long long>(st.st_size)) && recorded[2] == Json(ns);
}

namespace {

constexpr double PROBE_TIMEOUT = 60;
// The sound of an episode whose clips are re-encoded.
constexpr int JOIN_SAMPLE_RATE = 48000;

// What a video stream states of its colours that the episode's picture
// depends on, in ffprobe's names (which zscale takes too); empty where it
// states nothing of them.
struct Colours {
    std::string matrix;
    std::string primaries;  // only those wider than BT.709's
    std::string hdr;        // the transfer of an HDR picture: PQ or HLG
    bool full_range = false;
    int lines = 0;  // the coded picture's height
};

// What ffprobe says of a clip's first video and first audio stream.
struct ClipForm {
    std::string video;  // every property a stream copy needs equal, in one text
    std::string audio;  // the same of the sound; empty when the clip has none
    int width = 0, height = 0;  // as shown, rotation applied
    std::string rate;   // the frame rate when it is constant, else empty
    int sample_rate = 0;  // of the sound, 0 when none is stated
    Colours colours;
};

std::string text_or_empty(const Json& record, const char* key) {
    const Json& v = fields::_get(record, key);
    return v.is_null() ? std::string() : value::text_form(v);
}

// "30000/1001" as a number; 0 for "0/0" or anything unreadable.
double rational(const std::string& r) {
    const auto slash = r.find('/');
    const auto num = value::to_float(Json(r.substr(0, slash)));
    const auto den = slash == std::string::npos ? std::optional<double>(1.0) : value::to_float(Json(r.substr(slash + 1)));
    return num && den && *den > 0 ? *num / *den : 0.0;
}

Colours stated_colours(const Json& stream) {
    const auto known = [&](const char* key, const std::vector<std::string>& names) {
        const std::string stated = text_or_empty(stream, key);
        return std::find(names.begin(), names.end(), stated) != names.end() ? stated : std::string();
    };
    Colours c;
    c.matrix = known("color_space", {"bt709", "smpte170m", "bt470bg", "bt2020nc", "bt2020c", "fcc"});
    // SD's primaries (BT.601's, SMPTE 240M's) are near BT.709's and are shown
    // as them, as players and HD up-conversion show them.
    c.primaries = known("color_primaries", {"bt2020", "smpte431", "smpte432"});
    c.hdr = known("color_transfer", {"smpte2084", "arib-std-b67"});
    const std::string range = text_or_empty(stream, "color_range");
    c.full_range = range == "pc" || (range != "tv" && text::starts_with(text_or_empty(stream, "pix_fmt"), "yuvj"));
    c.lines = static_cast<int>(value::to_int(fields::_get(stream, "height")).value_or(0));
    return c;
}

// HDR's reference white (BT.2408), in cd/m2: it becomes the episode's white.
constexpr const char* HDR_REFERENCE_WHITE = "203";
// The brightest an HDR clip is taken to hold (a 1000 cd/m2 display), in
// reference whites; the tone curve rolls everything up to it into SDR.
constexpr const char* HDR_PEAK = "4.926";

// The filters that bring a clip's picture into the episode's colours, BT.709
// at limited range, from what the clip states; empty when it is in them
// already or differs only in range (the scaler makes a full range limited).
// An unstated matrix is read as players read it: BT.601 below 720 lines,
// BT.709 from there up. Wider primaries (BT.2020) are mapped into BT.709's.
// HDR (PQ, HLG) is tone-mapped: its reference white becomes the episode's
// white, tones below keep their SDR place and highlights roll off.
std::string colour_filters(const Colours& c) {
    const std::string matrix = !c.matrix.empty() ? c.matrix : c.lines > 0 && c.lines < 720 ? "smpte170m" : "bt709";
    const std::string primaries = c.primaries.empty() ? "bt709" : c.primaries;
    if (c.hdr.empty() && matrix == "bt709" && primaries == "bt709") return "";
    const std::string from = "zscale=min=" + matrix + ":pin=" + primaries + ":tin=" +
                             (c.hdr.empty() ? "bt709" : c.hdr) + ":rin=" + (c.full_range ? "full" : "limited");
    // Through RGB held within its range, as a player shows a picture: a
    // colour outside BT.709's gamut is clipped there, not in Y'CbCr.
    const std::string into_episode = ",format=gbrp16le,zscale=min=gbr:pin=bt709:tin=bt709:rin=full:m=bt709:p=bt709:"
                                     "t=bt709:r=limited,format=yuv420p";
    if (c.hdr.empty()) return from + ":p=bt709:t=bt709" + into_episode;
    return from + ":t=linear:npl=" + HDR_REFERENCE_WHITE +
           ":p=bt709,format=gbrpf32le,tonemap=tonemap=mobius:param=0.6:desat=0:peak=" + HDR_PEAK +
           ",zscale=min=gbr:pin=bt709:tin=linear:rin=full:p=bt709:t=bt709" + into_episode;
}

// ffprobe's JSON answer for `file` with `asked` before it; nothing when it
// fails or answers no JSON.
std::optional<Json> probed_json(std::vector<std::string> asked, const stdfs::path& file) {
    process::Options options;
    options.timeout = PROBE_TIMEOUT;
    asked.insert(asked.begin(), {"ffprobe", "-v", "error"});
    asked.insert(asked.end(), {"-of", "json", file.string()});
    const auto r = process::run(asked, options);
    if (r.exit_code != 0) return std::nullopt;
    try {
        return json::parse(r.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ClipForm> clip_form(const stdfs::path& clip) {
    const std::optional<Json> answer = probed_json({"-show_data_hash", "sha256", "-show_streams"}, clip);
    if (!answer) return std::nullopt;
    const Json& probed = *answer;
    const Json& streams = fields::_get(probed, "streams");
    if (!streams.is_array()) return std::nullopt;
    ClipForm form;
    bool video = false, audio = false;
    for (const auto& stream : streams) {
        const std::string type = text_or_empty(stream, "codec_type");
        const std::string index = text_or_empty(stream, "index");
        if (type == "video" && !video && fields::_get(fields::_get(stream, "disposition"), "attached_pic") != Json(1)) {
            video = true;
            int rotation = 0;
            for (const auto& side : fields::_get(stream, "side_data_list"))
                if (const auto turn = value::to_int(fields::_get(side, "rotation"))) rotation = static_cast<int>(*turn);
            rotation = ((rotation % 360) + 360) % 360;
            const int w = static_cast<int>(value::to_int(fields::_get(stream, "width")).value_or(0));
            const int h = static_cast<int>(value::to_int(fields::_get(stream, "height")).value_or(0));
            // Pixels that are not square are shown wider or narrower than coded.
            const double sar = rational(text::replace_all(text_or_empty(stream, "sample_aspect_ratio"), ":", "/"));
            const int shown_w = sar > 0 ? static_cast<int>(std::lround(w * sar)) : w;
            const bool turned = rotation == 90 || rotation == 270;
            form.width = turned ? h : shown_w;
            form.height = turned ? shown_w : h;
            const std::string r_rate = text_or_empty(stream, "r_frame_rate");
            const double nominal = rational(r_rate), average = rational(text_or_empty(stream, "avg_frame_rate"));
            // A rate counts as constant when the frames' mean rate keeps to it.
            // The mean is read from the stated length, which a fragmented file
            // or a frame lost at the end moves a little; gaps move it a lot.
            if (nominal > 0 && average > 0 && std::abs(average - nominal) <= nominal * 0.02) form.rate = r_rate;
            form.colours = stated_colours(stream);
            // Clips copied one after another keep one description of their colours.
            form.video = text::join({index, text_or_empty(stream, "codec_name"), text_or_empty(stream, "profile"),
                                     text_or_empty(stream, "extradata_hash"), std::to_string(w) + "x" + std::to_string(h),
                                     std::to_string(rotation), text_or_empty(stream, "pix_fmt"),
                                     text_or_empty(stream, "sample_aspect_ratio"), text_or_empty(stream, "time_base"),
                                     form.rate, text_or_empty(stream, "color_space"),
                                     text_or_empty(stream, "color_primaries"), text_or_empty(stream, "color_transfer"),
                                     text_or_empty(stream, "color_range")},
                                    "|");
        } else if (type == "audio" && !audio) {
            audio = true;
            form.sample_rate = static_cast<int>(value::to_int(fields::_get(stream, "sample_rate")).value_or(0));
            form.audio = text::join({index, text_or_empty(stream, "codec_name"), text_or_empty(stream, "profile"),
                                     text_or_empty(stream, "extradata_hash"), text_or_empty(stream, "sample_rate"),
                                     text_or_empty(stream, "channels"), text_or_empty(stream, "channel_layout"),
                                     text_or_empty(stream, "time_base")},
                                    "|");
        }
    }
    if (!video) return std::nullopt;
    return form;
}

// All at once: a probe is mostly ffprobe's start-up.
std::vector<std::optional<ClipForm>> clip_forms(const std::vector<stdfs::path>& clips) {
    std::vector<std::future<std::optional<ClipForm>>> probes;
    probes.reserve(clips.size());
    for (const auto& clip : clips) probes.push_back(std::async(std::launch::async, [&clip] { return clip_form(clip); }));
    std::vector<std::optional<ClipForm>> forms;
    forms.reserve(clips.size());
    for (auto& probe : probes) forms.push_back(probe.get());
    return forms;
}

bool copy_keeps(const std::vector<std::optional<ClipForm>>& forms) {
    if (forms.empty() || !forms.front() || forms.front()->rate.empty()) return false;
    return std::all_of(forms.begin(), forms.end(), [&](const auto& f) {
        return f && f->video == forms.front()->video && f->audio == forms.front()->audio;
    });
}

// The displayed size most clips have (of equal counts the larger), even.
std::pair<int, int> common_frame(const std::vector<std::optional<ClipForm>>& forms) {
    std::map<std::pair<int, int>, int> counts;
    for (const auto& f : forms)
        if (f && f->width > 0 && f->height > 0) ++counts[{f->width, f->height}];
    std::pair<int, int> best{720, 1280};
    int most = 0;
    for (const auto& [size, count] : counts)
        if (count > most || (count == most && 1LL * size.first * size.second > 1LL * best.first * best.second)) {
            best = size;
            most = count;
        }
    return best;
}

// The constant rate most clips have (of equal counts the higher), else 30.
std::string common_rate(const std::vector<std::optional<ClipForm>>& forms) {
    std::map<std::string, int> counts;
    for (const auto& f : forms)
        if (f && !f->rate.empty()) ++counts[f->rate];
    std::string best = "30/1";
    int most = 0;
    for (const auto& [rate, count] : counts)
        if (count > most || (count == most && rational(rate) > rational(best))) {
            best = rate;
            most = count;
        }
    return best;
}

// Each clip's share of the episode, exactly its length counted in whole
// frames and the sound's samples for them. The ends are rounded on the
// episode's running time, so picture and sound never drift apart over it.
struct Segment {
    long long frames = 0, samples = 0;
};

std::vector<Segment> segments(const std::vector<double>& seconds, double fps) {
    std::vector<Segment> out;
    long long frames_before = 0, samples_before = 0;
    double running = 0;
    for (const double s : seconds) {
        running += std::max(s, 1.0 / fps);
        const long long frames_after = std::max(frames_before + 1, std::llround(running * fps));
        const long long samples_after = std::llround(static_cast<double>(frames_after) / fps * JOIN_SAMPLE_RATE);
        out.push_back({frames_after - frames_before, samples_after - samples_before});
        frames_before = frames_after;
        samples_before = samples_after;
    }
    return out;
}

// Decoder threads of each clip's picture run (two runs live at a time: the
// next starts while one streams, so the encoder never waits on a start).
// One decoder thread decodes about as fast as the encoder encodes the same
// frames on eight processors.
int picture_decoder_threads() { return std::max(2, (processor_count() + 7) / 8); }

// One clip's picture in the episode's form, as raw yuv420p frames on
// standard output: in the episode's colours (`colours`, colour_filters),
// fitted into the frame with bars, at the one rate, exactly `frames`
// frames (the last one held when the picture ends early).
std::vector<std::string> picture_args(const stdfs::path& clip, long long frames, std::pair<int, int> frame,
                                      const std::string& rate, const std::string& colours) {
    const std::string w = std::to_string(frame.first), h = std::to_string(frame.second);
    const std::string hold = json::format_double(static_cast<double>(frames) / rational(rate) + 1.0);
    // The picture keeps its place in the clip: the first frame is held from
    // the clip's start when its picture starts after its sound. Fitted by its
    // shape as shown (its pixels' aspect applied) and, as one graph for the
    // whole clip, a frame whose size changes part-way is fitted the same way:
    // the scaler follows the size, and the frame count runs on.
    const std::string shown_w = "iw*sar", fit_w = "min(" + w + "," + h + "*" + shown_w + "/ih)",
                      fit_h = "min(" + h + "," + w + "*ih/(" + shown_w + "))";
    return {"-v", "error", "-threads", std::to_string(picture_decoder_threads()), "-reinit_filter", "0", "-i",
            clip.generic_string(), "-map", "0:v:0", "-vf",
            "fps=" + rate + ":start_time=0" + (colours.empty() ? "" : "," + colours) + ",scale=w='2*trunc(" + fit_w +
                "/2)':h='2*trunc(" + fit_h + "/2)',pad=" + w + ":" + h +
                ":(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p,tpad=stop_mode=clone:stop_duration=" + hold +
                ",trim=end_frame=" + std::to_string(frames) + ",setpts=PTS-STARTPTS",
            "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"};
}

// A clip's sound where its file places it: silence from the clip's start
// until its sound starts, so a sound that starts late keeps its offset to
// the picture. Gaps and overlaps of more than 5 ms are filled or cut; smaller
// ones, a container's rounding of times, are left alone rather than clicked.
constexpr const char* SOUND_IN_PLACE = "async=1:min_hard_comp=0.005:first_pts=0";

// The one encoder: the episode's picture from standard input, each clip's
// sound from the clip (its picture left undecoded) at 48 kHz stereo, a
// clip without sound silent for its length; H.264 yuv420p and AAC.
// More channels are mixed down as ffmpeg mixes them into 16-bit stereo:
// scaled so that their sum stays within full scale. Mixed in floating
// point ffmpeg leaves the sum as it is, and a 5.1 clip would play some
// 8 dB louder than its neighbours.
std::vector<std::string> encoder_args(const std::vector<stdfs::path>& clips,
                                      const std::vector<std::optional<ClipForm>>& forms,
                                      const std::vector<Segment>& parts, std::pair<int, int> frame,
                                      const std::string& rate, const stdfs::path& pending) {
    std::vector<std::string> args = {"-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size",
                                     std::to_string(frame.first) + "x" + std::to_string(frame.second), "-framerate",
                                     rate, "-i", "pipe:0"};
    const std::string sound_form = "aformat=sample_fmts=fltp:sample_rates=" + std::to_string(JOIN_SAMPLE_RATE) +
                                   ":channel_layouts=stereo";
    std::string graph, joined;
    int input = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const std::string n = std::to_string(i), samples = std::to_string(parts[i].samples);
        if (forms[i] && !forms[i]->audio.empty()) {
            args.insert(args.end(), {"-vn", "-sn", "-dn", "-i", clips[i].generic_string()});
            graph += "[" + std::to_string(++input) + ":a:0]aresample=" + std::to_string(JOIN_SAMPLE_RATE) + ":" +
                     SOUND_IN_PLACE + ":ochl=stereo:rematrix_maxval=1," + sound_form +
                     ",apad,atrim=end_sample=" + samples + ",asetpts=PTS-STARTPTS[a" + n + "];";
        } else {
            graph += "anullsrc=r=" + std::to_string(JOIN_SAMPLE_RATE) + ":cl=stereo," + sound_form +
                     ",atrim=end_sample=" + samples + "[a" + n + "];";
        }
        joined += "[a" + n + "]";
    }
    graph += joined + "concat=n=" + std::to_string(clips.size()) + ":v=0:a=1[a]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-pix_fmt",
                             "yuv420p", "-c:a", "aac", "-ar", std::to_string(JOIN_SAMPLE_RATE), "-ac", "2"});
    // Raw frames carry no colour description: the episode states the one
    // every clip's picture was brought into.
    args.insert(args.end(),
                {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"});
    args.push_back(pending.string());
    return args;
}

// Moves what `from` (a pipe) has into `into` (a pipe) without copying it
// through our memory: the bytes moved, 0 once `from` has ended, -1 once the
// reader of `into` is gone. SIGPIPE is held back meanwhile, so a reader that
// ended is an answer here, not our end.
ssize_t move_some(int from, int into) {
    sigset_t pipe_signal, before;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    ssize_t moved;
    do {
        moved = ::splice(from, nullptr, into, nullptr, 1 << 20, SPLICE_F_MOVE);
    } while (moved < 0 && errno == EINTR);
    if (moved < 0) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &now);  // the one this move raised, if it did
        moved = -1;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return moved;
}

struct Encoded {
    process::Result run;  // the encoder's
    bool whole = false;   // every clip's picture reached it
};

// Each clip's picture run, from its start to its end, as the relay that
// hands the pictures to the encoder in turn sees it.
class Pictures {
public:
    explicit Pictures(std::size_t count) : runs_(count) {}
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;
    ~Pictures() {
        for (const Run& run : runs_)
            if (run.output >= 0) ::close(run.output);
    }

    // The run of `clip` writes into a pipe whose reading end is `output`.
    void started(std::size_t clip, int output) {
        std::lock_guard guard(lock_);
        runs_[clip].output = output;
        changed_.notify_all();
    }
    void ended(std::size_t clip, process::Result result, std::exception_ptr failure) {
        std::lock_guard guard(lock_);
        runs_[clip].ended = true;
        runs_[clip].result = std::move(result);
        runs_[clip].failure = failure;
        changed_.notify_all();
    }

    // The reading end of `clip`'s run, now the caller's; -1 once abandoned.
    int take_output(std::size_t clip) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return runs_[clip].output >= 0 || abandoned_; });
        if (abandoned_) return -1;
        return std::exchange(runs_[clip].output, -1);
    }
    // How `clip`'s run ended; nothing once abandoned.
    std::optional<std::pair<process::Result, std::exception_ptr>> wait_end(std::size_t clip) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return runs_[clip].ended || abandoned_; });
        if (!runs_[clip].ended) return std::nullopt;
        return std::pair{runs_[clip].result, runs_[clip].failure};
    }

    // Every run ends: the first cause of it is kept (what follows from it is no cause).
    void abandon(std::exception_ptr why = nullptr) {
        std::lock_guard guard(lock_);
        if (!abandoned_) cause_ = why;
        abandoned_ = true;
        stop_ = true;
        changed_.notify_all();
    }
    bool abandoned() const { return stop_; }
    std::exception_ptr cause() {
        std::lock_guard guard(lock_);
        return cause_;
    }

private:
    struct Run {
        int output = -1;
        bool ended = false;
        process::Result result;
        std::exception_ptr failure;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Run> runs_;
    bool abandoned_ = false;
    std::atomic<bool> stop_{false};
    std::exception_ptr cause_;
};

// One encode of every clip, each decoded by a short run of its own whose
// frames reach the encoder through a pipe, one clip after another: one
// clip's decoder works at a time (the next one's waits with its first
// frames, so the encoder never waits for a start), and the memory stays that
// of one re-encode whatever the number of clips. The runs count as one for
// the processors and share the encoder's time-out.
Encoded encode_join(const std::vector<stdfs::path>& clips, const std::vector<std::optional<ClipForm>>& forms,
                    const std::vector<double>& seconds, std::pair<int, int> frame, const std::string& rate,
                    const stdfs::path& pending, double timeout) {
    frame = {std::max(2, frame.first / 2 * 2), std::max(2, frame.second / 2 * 2)};
    const std::vector<Segment> parts = segments(seconds, rational(rate));
    const std::size_t frame_bytes =
        static_cast<std::size_t>(frame.first) * static_cast<std::size_t>(frame.second) * 3 / 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    const auto left = [&] {
        return std::max(0.001, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };

    process::Descriptor to_encoder, from_relay;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe", errno);
    to_encoder.fd = ends[1];
    from_relay.fd = ends[0];  // closed here should the encoder never start
    ::fcntl(to_encoder.fd, F_SETPIPE_SZ, 1 << 20);  // fewer, larger moves

    // Made before any run starts: a run takes its pipe's end over only once begun.
    const std::vector<std::string> encoder = ffmpeg_argv(encoder_args(clips, forms, parts, frame, rate, pending));
    std::vector<std::vector<std::string>> decoders;
    for (std::size_t i = 0; i < clips.size(); ++i)
        decoders.push_back(ffmpeg_argv(
            picture_args(clips[i], parts[i].frames, frame, rate, forms[i] ? colour_filters(forms[i]->colours) : "")));

    Pictures pictures(clips.size());
    const Lent lent;
    Encoded encoded;
    std::exception_ptr encoder_failure;
    Beside runs;
    // However this ends, no run is left waiting on another.
    const struct Abandoning {
        Pictures& pictures;
        ~Abandoning() { pictures.abandon(); }
    } abandoning{pictures};
    runs.start([&] {
        process::Options options;
        options.timeout = timeout;
        options.input = std::exchange(from_relay.fd, -1);
        options.stop = [&] { return pictures.abandoned(); };
        try {
            encoded.run = process::run(encoder, options);
        } catch (...) {
            encoder_failure = std::current_exception();
        }
        pictures.abandon();  // pictures still to come have nobody to go to
    });
    for (std::size_t lane = 0; lane < std::min<std::size_t>(2, clips.size()); ++lane)
        runs.start([&, lane] {
            for (std::size_t i = lane; i < clips.size() && !pictures.abandoned(); i += 2) {
                int picture[2];
                if (::pipe2(picture, O_CLOEXEC) != 0) {
                    try {
                        throw_errno("pipe", errno);
                    } catch (...) {
                        pictures.abandon(std::current_exception());
                    }
                    return;
                }
                ::fcntl(picture[1], F_SETPIPE_SZ, 1 << 20);
                pictures.started(i, picture[0]);
                process::Options options;
                options.timeout = left();
                options.output = picture[1];
                options.stop = [&] { return pictures.abandoned(); };
                try {
                    pictures.ended(i, process::run(decoders[i], options), nullptr);
                } catch (...) {
                    pictures.ended(i, {}, std::current_exception());
                }
            }
        });

    // The relay: each clip's frames in turn, whole, into the encoder.
    bool whole = false;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        process::Descriptor from_clip;
        from_clip.fd = pictures.take_output(i);
        if (from_clip.fd < 0) break;
        std::size_t sent = 0;
        ssize_t moved;
        while ((moved = move_some(from_clip.fd, to_encoder.fd)) > 0) sent += static_cast<std::size_t>(moved);
        if (moved < 0) {  // the encoder ended: its own outcome tells why
            pictures.abandon();
            break;
        }
        const auto end = pictures.wait_end(i);
        if (!end) break;
        const auto& [result, failure] = *end;
        if (failure) {
            pictures.abandon(failure);
            break;
        }
        if (result.exit_code != 0 || sent != static_cast<std::size_t>(parts[i].frames) * frame_bytes) {
            const std::string name = clips[i].filename().string();
            std::string cause;
            if (result.exit_code != 0) {
                const std::string said = tail(result.err_text(), 500);
                cause = "片段 " + name + " 的画面无法解码" + (said.empty() ? "" : "：" + said);
            } else if (sent < frame_bytes) {
                cause = "片段没有可解码的画面：" + name;
            } else {
                cause = "片段 " + name + " 的画面给出 " + std::to_string(sent / frame_bytes) + " 帧，按其长度应为 " +
                        std::to_string(parts[i].frames) + " 帧";
            }
            pictures.abandon(std::make_exception_ptr(MediaError("FFmpeg 合成失败：" + cause)));
            break;
        }
        whole = i + 1 == clips.size();
    }
    to_encoder.reset();  // the encoder's input ends here
    if (!whole) pictures.abandon();
    runs.finish();
    if (const std::exception_ptr cause = pictures.cause()) std::rethrow_exception(cause);
    if (encoder_failure) std::rethrow_exception(encoder_failure);
    encoded.whole = whole;
    return encoded;
}

// Where a copied clip's picture lies in its own file, as ffmpeg reads the
// file from its start: the concat list offsets each clip by its length.
struct CopiedClip {
    long long packets = 0;        // of its first video stream
    double picture_start = 0;     // the picture's first time after the file's start
    double seconds = 0;           // the file's length
    long long sound_bit_rate = 0; // of its first sound, 0 when not stated
};

std::optional<CopiedClip> copied_clip(const stdfs::path& clip) {
    const std::optional<Json> answer = probed_json(
        {"-count_packets", "-show_entries",
         "stream=codec_type,nb_read_packets,start_time,bit_rate:format=start_time,duration"},
        clip);
    if (!answer) return std::nullopt;
    try {
        const Json& probed = *answer;
        const Json& format = fields::_get(probed, "format");
        const auto file_start = value::to_float(fields::_get(format, "start_time"));
        const auto seconds = value::to_float(fields::_get(format, "duration"));
        if (!file_start || !seconds) return std::nullopt;
        CopiedClip found;
        found.seconds = *seconds;
        bool video = false, sound = false;
        for (const auto& stream : fields::_get(probed, "streams")) {
            const std::string type = text_or_empty(stream, "codec_type");
            if (type == "video" && !video) {
                video = true;
                const auto packets = value::to_int(fields::_get(stream, "nb_read_packets"));
                const auto start = value::to_float(fields::_get(stream, "start_time"));
                if (!packets || *packets <= 0 || !start) return std::nullopt;
                found.packets = *packets;
                found.picture_start = *start - *file_start;
            } else if (type == "audio" && !sound) {
                sound = true;
                found.sound_bit_rate = value::to_int(fields::_get(stream, "bit_rate")).value_or(0);
            }
        }
        if (!video) return std::nullopt;
        return found;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The presentation times of the first video stream's packets in file
// order, from the file's start as ffmpeg reads it.
std::optional<std::vector<double>> picture_packet_times(const stdfs::path& video) {
    const std::optional<Json> answer =
        probed_json({"-select_streams", "v:0", "-show_entries", "packet=pts_time:format=start_time"}, video);
    if (!answer) return std::nullopt;
    try {
        const Json& probed = *answer;
        const auto file_start = value::to_float(fields::_get(fields::_get(probed, "format"), "start_time"));
        if (!file_start) return std::nullopt;
        std::vector<double> times;
        for (const auto& packet : fields::_get(probed, "packets")) {
            const auto t = value::to_float(fields::_get(packet, "pts_time"));
            if (!t) return std::nullopt;
            times.push_back(*t - *file_start);
        }
        return times;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The run that gives copied pictures (`picture`, the clips' pictures joined
// packet for packet) one sound encoded over the whole episode: each clip's
// own sound decoded from the clip, set where the clip starts on the episode's
// timeline (its picture's place less the picture's own start in the clip),
// filled or cut to the clip's span. Copied sound would keep every clip's
// encoder start-up samples and its last packet's padding, and a reading of
// the sound as one run of samples would fall later at every join. Nothing
// when the clips' places cannot be read.
std::optional<std::vector<std::string>> copied_sound_args(const std::vector<stdfs::path>& clips,
                                                          const stdfs::path& picture, const stdfs::path& pending,
                                                          int sample_rate) {
    std::vector<std::future<std::optional<CopiedClip>>> probes;
    for (const auto& clip : clips)
        probes.push_back(std::async(std::launch::async, [&clip] { return copied_clip(clip); }));
    const std::optional<std::vector<double>> times = picture_packet_times(picture);
    std::vector<CopiedClip> copied;
    for (auto& probe : probes)
        if (auto c = probe.get()) copied.push_back(*c);
    if (!times || copied.size() != clips.size()) return std::nullopt;
    // Each clip's start on the joined pictures' timeline.
    std::vector<double> starts;
    std::size_t first = 0;
    for (const CopiedClip& c : copied) {
        const std::size_t end = first + static_cast<std::size_t>(c.packets);
        if (end > times->size()) return std::nullopt;
        const auto from = times->begin() + static_cast<long>(first), to = times->begin() + static_cast<long>(end);
        starts.push_back(*std::min_element(from, to) - c.picture_start);
        first = end;
    }
    if (first != times->size()) return std::nullopt;
    starts.push_back(starts.back() + copied.back().seconds);
    // The episode's sound starts with the first clip; its picture is moved
    // by what it starts after it.
    const double lead = -starts.front();
    std::vector<std::string> args = {"-y", "-v", "error", "-itsoffset", value::fixed(lead, 6), "-i", picture.string()};
    std::string graph, joined;
    const auto sample_at = [&](double t) { return std::llround((t + lead) * sample_rate); };
    for (std::size_t i = 0; i < clips.size(); ++i) {
        args.insert(args.end(), {"-vn", "-sn", "-dn", "-i", clips[i].generic_string()});
        const std::string n = std::to_string(i);
        graph += "[" + std::to_string(i + 1) + ":a:0]aresample=" + std::to_string(sample_rate) + ":" +
                 SOUND_IN_PLACE + ",apad,atrim=end_sample=" +
                 std::to_string(std::max(1LL, sample_at(starts[i + 1]) - sample_at(starts[i]))) +
                 ",asetpts=PTS-STARTPTS[a" + n + "];";
        joined += "[a" + n + "]";
    }
    graph += joined + "concat=n=" + std::to_string(clips.size()) + ":v=0:a=1[a]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "0:v:0", "-map", "[a]", "-c:v", "copy", "-c:a", "aac",
                             "-ar", std::to_string(sample_rate)});
    long long bit_rate = 0;
    for (const CopiedClip& c : copied) bit_rate = std::max(bit_rate, c.sound_bit_rate);
    if (bit_rate > 0) args.insert(args.end(), {"-b:a", std::to_string(bit_rate)});
    args.push_back(pending.string());
    return args;
}

}  // namespace

bool clips_join_by_copy(const std::vector<stdfs::path>& clips) { return copy_keeps(clip_forms(clips)); }

std::string episode_join_defect(const stdfs::path& joined, const std::vector<double>& clip_seconds, bool sound) {
    if (!usable(joined)) return "视频文件为空或不存在";
    const std::optional<double> decoded = decoded_seconds(joined);
    if (!decoded) return "视频文件不完整或已损坏，无法解码";
    double total = 0;
    for (double s : clip_seconds) total += s;
    if (*decoded < CLIP_LENGTH_SHARE * total)
        return "视频只有 " + value::fixed(*decoded, 1) + " 秒，应约 " + value::fixed(total, 0) + " 秒，文件不完整";
    if (*decoded > total + JOIN_SLACK_SECONDS * static_cast<double>(clip_seconds.size()))
        return "合成的视频长 " + value::fixed(*decoded, 1) + " 秒，片段共 " + value::fixed(total, 1) +
               " 秒，画面与时间轴错位";
    if (sound) {
        const auto form = clip_form(joined);
        if (!form || form->audio.empty()) return "合成的视频没有声音，片段却有声音";
    }
    return "";
}

std::string concat_episode(const std::vector<stdfs::path>& clips, const stdfs::path& target, const EpisodeJoin& how) {
    if (clips.empty()) throw MediaError("集成片缺少视频片段");
    for (const auto& clip : clips) {
        if (!regular(clip)) throw MediaError("集成片缺少视频片段");
    }
    const stdfs::path parent = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
    // The list is ffmpeg's own line format, so a line break would start a
    // directive of its own; and an episode is made only of the project's clips.
    stdfs::path folder = how.project.empty() ? stdfs::absolute(parent).parent_path() : how.project;
    folder = stdfs::weakly_canonical(stdfs::absolute(folder));
    std::vector<std::string> lines;
    std::vector<stdfs::path> resolved_clips;
    for (const auto& clip : clips) {
        const stdfs::path resolved = stdfs::canonical(clip);
        if (resolved.string().find_first_of("\r\n") != std::string::npos) {
            throw MediaError("片段路径含有换行，无法合成：" + text::replace_all(clip.string(), "\n", "\\n"));
        }
        if (!inside(resolved, folder)) throw MediaError("片段不在工程目录内，拒绝合成：" + clip.string());
        lines.push_back(concat_line(resolved));
        resolved_clips.push_back(resolved);
    }
    std::vector<double> seconds = how.clip_seconds;
    std::vector<std::optional<ClipForm>> forms;
    {
        Beside probes;  // while the clips are measured
        probes.start([&] { forms = clip_forms(resolved_clips); });
        if (seconds.size() != clips.size()) {
            seconds.clear();
            for (const auto& decoded : decoded_seconds(clips)) seconds.push_back(decoded.value_or(0));
        }
        probes.finish();
    }
    const bool sound = std::any_of(forms.begin(), forms.end(), [](const auto& f) { return f && !f->audio.empty(); });

    fs::make_dirs(parent);
    TempFolder temporary;
    std::string templ = (parent / ".concat-XXXXXX").string();
    // Failures name the episode being joined, not the work folder beside it.
    if (!::mkdtemp(templ.data())) throw_errno(target.string(), errno);
    temporary.path = templ;
    // Locked, so the sweep of a job starting on the project leaves a live
    // join alone and removes only the folders of joins that died.
    temporary.held = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (temporary.held < 0 || ::flock(temporary.held, LOCK_EX | LOCK_NB) != 0) throw_errno(target.string(), errno);
    const stdfs::path pending = temporary.path / target.filename();
    // A full disk is named as the system names it, not in ffmpeg's English.
    const auto failed = [](const process::Result& run, const std::string& cause) {
        if (text::contains(run.err_text(), "No space left on device"))
            throw MediaError("FFmpeg 合成失败：" + app::system_error_text(ENOSPC));
        throw MediaError("FFmpeg 合成失败：" + cause);
    };
    std::string method = "copy";
    bool joined = false;
    if (copy_keeps(forms)) {
        const stdfs::path list = temporary.path / "clips.txt";
        {
            const std::string body = text::join(lines, "\n");
            FILE* f = std::fopen(list.c_str(), "wb");
            if (!f) throw_errno(target.string(), errno);
            const bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
            const int e = errno;
            if (std::fclose(f) != 0 || !ok) throw_errno(target.string(), ok ? errno : e);
        }
        // With sound, the pictures are copied first and the sound made whole after.
        const stdfs::path picture = sound ? temporary.path / ("picture" + target.extension().string()) : pending;
        // The packets as the clips hold them: alike clips share their
        // parameter sets, so none are written into the pictures.
        std::vector<std::string> copy_args = {"-y", "-f", "concat", "-safe", "0", "-auto_convert", "0",
                                              "-i", list.string(), "-map", "0:v:0"};
        if (!sound) copy_args.insert(copy_args.end(), {"-map", "0:a:0?"});
        copy_args.insert(copy_args.end(), {"-sn", "-c", "copy", picture.string()});
        // ffmpeg may end with status 0 after a failed write (a full disk cuts
        // the trailer): a copy counts only once the check finds it whole.
        const auto copied = [&](const std::vector<std::string>& args) {
            process::Result run = run_ffmpeg(args, JOIN_COPY_TIMEOUT);
            if (text::contains(run.err_text(), "No space left on device")) failed(run, "");
            return run;
        };
        process::Result copy = copied(copy_args);
        if (sound && copy.exit_code == 0) {
            const int sample_rate = forms.front()->sample_rate > 0 ? forms.front()->sample_rate : JOIN_SAMPLE_RATE;
            const auto sound_args = copied_sound_args(resolved_clips, picture, pending, sample_rate);
            copy = sound_args ? copied(*sound_args) : process::Result{.exit_code = 1};
            remove_quietly(picture);
        }
        joined = copy.exit_code == 0 && episode_join_defect(pending, seconds, sound).empty();
    }
    if (!joined) {
        method = "encode";
        remove_quietly(pending);
        const Encoded encode =
            encode_join(resolved_clips, forms, seconds,
                        how.frame.first > 0 && how.frame.second > 0 ? how.frame : common_frame(forms),
                        common_rate(forms), pending, JOIN_ENCODE_TIMEOUT);
        if (encode.run.exit_code != 0 || !encode.whole || !usable(pending))
            failed(encode.run, tail(encode.run.err_text(), 500));
        if (const std::string defect = episode_join_defect(pending, seconds, sound); !defect.empty())
            failed(encode.run, defect);
    }
    if (::rename(pending.c_str(), target.c_str()) != 0) throw_errno(target.string(), errno);
    if (how.method) *how.method = method;
    return target.string();
}

const stdfs::path& speech_program() {
    // Only the system's own folders: PATH may name folders a project can write.
    static const stdfs::path program = [] {
        for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
            const stdfs::path p = stdfs::path(dir) / "espeak-ng";
            if (::access(p.c_str(), X_OK) == 0 && regular(p)) return p;
        }
        return stdfs::path();
    }();
    return program;
}

Json _local_motion_clip(const std::string& prompt, long long duration, const stdfs::path& target,
                        const std::vector<std::string>& reference_paths, const Json& dialogue,
                        std::pair<int, int> frame_size) {
    (void)prompt;  // the panel comes from the references; the prompt does not shape it
    if (!process::which("ffmpeg")) throw MediaError("本地动态剧需要 FFmpeg");
    std::string image;
    for (const auto& p : reference_paths) {
        std::error_code ec;
        if (!p.empty() && stdfs::exists(p, ec)) {
            image = p;
            break;
        }
    }
    if (!image.empty()) check_picture(image);
    fs::make_dirs(target.has_parent_path() ? target.parent_path() : stdfs::path("."));

    std::vector<std::string> pieces;
    if (dialogue.is_array()) {
        for (const auto& entry : dialogue) {
            if (!entry.is_object() || !entry.contains("line") || !value::truthy(entry["line"])) continue;
            pieces.push_back(text::strip(value::text_form(entry["line"])));
        }
    }
    const std::string narration = text::join(pieces, " ");
    const stdfs::path text_file = sibling_with_suffix(target, ".speech.txt");
    const stdfs::path wave_file = sibling_with_suffix(target, ".wav");

    std::vector<std::string> audio_input = {"-f", "lavfi", "-i", "anullsrc=r=24000:cl=mono"};
    if (!narration.empty()) {
        fs::make_dirs(text_file.parent_path());
        {
            FILE* f = std::fopen(text_file.c_str(), "wb");
            if (!f) throw_errno(text_file.string(), errno);
            const bool ok = std::fwrite(narration.data(), 1, narration.size(), f) == narration.size();
            if (std::fclose(f) != 0 || !ok) throw_errno(text_file.string(), errno);
        }
        const stdfs::path& program = speech_program();
        if (program.empty()) throw_errno("espeak-ng", ENOENT);
        process::Options options;
        options.timeout = SPEECH_TIMEOUT;
        const auto speech =
            process::run({program.string(), "-v", "cmn", "-f", stdfs::canonical(text_file).string(), "-w",
                          stdfs::weakly_canonical(stdfs::absolute(wave_file)).string()},
                         options);
        if (speech.exit_code != 0 || !stdfs::exists(wave_file)) {
            throw MediaError("本地配音失败：" + tail(speech.err_text(), 300));
        }
        audio_input = {"-i", wave_file.string()};
    }

    const std::string W = std::to_string(frame_size.first), H = std::to_string(frame_size.second);
    const std::string D = std::to_string(duration);
    std::vector<std::string> input_args;
    std::string visual;
    if (!image.empty()) {
        input_args = {"-loop", "1", "-i", image};
        visual = "scale=" + W + ":" + H + ":force_original_aspect_ratio=increase,crop=" + W + ":" + H +
                 ",zoompan=z='min(zoom+0.0006,1.10)':d=1:s=" + W + "x" + H + ":fps=15";
    } else {
        input_args = {"-f", "lavfi", "-i", "color=c=0x1c2524:s=" + W + "x" + H + ":r=15"};
        visual = "null";
    }
    std::vector<std::string> args = {"-y"};
    args.insert(args.end(), input_args.begin(), input_args.end());
    args.insert(args.end(), audio_input.begin(), audio_input.end());
    const std::vector<std::string> rest = {"-filter_complex",
                                           "[0:v]" + visual + "[v];[1:a]apad,atrim=0:" + D + "[a]",
                                           "-map", "[v]", "-map", "[a]", "-t", D, "-c:v", "libx264", "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p", "-r", "15", "-c:a", "aac",
                                           "-shortest", target.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    const auto render = run_ffmpeg(args, MOTION_TIMEOUT);
    remove_quietly(text_file);
    remove_quietly(wave_file);
    if (render.exit_code != 0 || !usable(target)) {
        throw MediaError("本地动态剧渲染失败：" + tail(render.err_text(), 500));
    }
    return Json{{"path", target.string()}, {"provider", "local_motion_comic"}};
}

}  // namespace app::media
