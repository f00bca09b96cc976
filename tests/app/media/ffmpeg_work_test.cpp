/*
 * Exercises the media functions by running real ffmpeg and ffprobe processes on small generated
 * clips, then checking the files, messages and child processes that result. The fixture encodes
 * two single-colour clips once for the whole suite, and each test works in a temporary folder of
 * its own. Failure tests look at the folder as well as the error: an earlier episode must survive
 * and no scratch files may stay. Two tests read /proc while runs are in progress to see how many
 * ffmpeg processes exist and which processors they may use. PATH and the current folder belong to
 * the whole process, so a test that changes one puts it back before the next test starts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/base/process.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/media_core.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace media = app::media;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// A short real clip from ffmpeg's own test sources.
void make_clip(const fs::path& out, const std::string& color, double seconds = 1.0, bool audio = true,
               const std::string& size = "128x228", const std::string& audio_codec = "aac") {
    // The lavfi inputs generate picture and sound, so no media files need to be stored with the
    // tests. Both inputs get the same duration, and at 15 frames a second a 1.0 s clip has 15
    // frames.
    std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                     "color=c=" + color + ":s=" + size + ":r=15:d=" + std::to_string(seconds)};
    if (audio) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=24000:duration=" +
                                                          std::to_string(seconds)});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    // Output options must follow every input, which is why audio is tested a second time here
    // instead of being handled in one block above.
    if (audio) args.insert(args.end(), {"-c:a", audio_codec, "-shortest"});
    args.push_back(out.string());
    const auto r = app::process::run(args);
    // A fatal assertion leaves only this helper, not the test that called it. The test is marked
    // failed and carries on, with ffmpeg's error text in the report.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The zeros and false stay in place for whatever ffprobe does not report, so an unreadable file
// shows up as a mismatch in the caller's expectations.
struct Probe {
    double duration = 0;
    int width = 0, height = 0;
    bool audio = false;
};

// Asks ffprobe for plain key=value lines without section headers and folds all streams and the
// container into one Probe. Keys of different streams are not told apart: the last width and
// height win, and a single audio stream is enough to set audio. The exit code is not looked at.
Probe probe(const fs::path& file) {
    const auto r = app::process::run({"ffprobe", "-v", "error", "-show_entries",
                                      "format=duration:stream=codec_type,width,height", "-of", "default=nw=1",
                                      file.string()});
    Probe p;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // ffprobe prints N/A for a value it does not know, and std::stod or std::stoi would throw
        // on that.
        if (k == "duration" && v != "N/A") p.duration = std::stod(v);
        if (k == "width" && v != "N/A") p.width = std::stoi(v);
        if (k == "height" && v != "N/A") p.height = std::stoi(v);
        if (k == "codec_type" && v == "audio") p.audio = true;
    }
    return p;
}

// PATH pointing at an empty folder for the life of the object.
struct NoFfmpegOnPath {
    // Copied into a string before the constructor body runs, because setenv may invalidate the
    // pointer getenv returned. The destructor restores this copy on each way out of the test,
    // early returns and exceptions included.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit NoFfmpegOnPath(const fs::path& empty) { ::setenv("PATH", empty.c_str(), 1); }
    ~NoFfmpegOnPath() { ::setenv("PATH", old.c_str(), 1); }
};

// The two shared clips live in the static folder and must not be changed by a test, since later
// tests read them too. GoogleTest builds a new fixture object for each test, so tmp starts afresh
// each time.
class FfmpegWork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held by pointer so that the folder is created and removed at the suite's set-up and
        // tear-down, not during static initialisation and program exit.
        dir_ = new TempDir;
        make_clip(*dir_ / "black.mp4", "black");
        make_clip(*dir_ / "white.mp4", "white");
    }
    static void TearDownTestSuite() { delete dir_; }
    static fs::path clip(const std::string& name) { return *dir_ / name; }
    TempDir tmp;
    static TempDir* dir_;
};
TempDir* FfmpegWork::dir_ = nullptr;

}  // namespace

TEST_F(FfmpegWork, CoverIsMadeOnceAndReused) {
    const auto thumb = tmp / "covers" / "black.jpg";
    ASSERT_TRUE(media::ensure_video_thumbnail(clip("black.mp4"), thumb));
    const std::string bytes = read_file(thumb);
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");  // a JPEG
    const auto before = fs::last_write_time(thumb);
    // The pause makes a rewrite visible: without it a second cover could be written so soon that
    // its modification time equals the first, and the comparison below would pass wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(media::ensure_video_thumbnail(clip("black.mp4"), thumb));
    EXPECT_EQ(fs::last_write_time(thumb), before);

    // A zero-byte cover counts as none and is made again.
    write_file(thumb, "");
    EXPECT_TRUE(media::ensure_video_thumbnail(clip("black.mp4"), thumb));
    EXPECT_GT(fs::file_size(thumb), 0u);
}

// A video ffmpeg cannot read is given to it once per version: a page listed
// again does not run it again on the same unchanged file, a changed file is
// tried again.
TEST_F(FfmpegWork, AnUnreadableVideoIsNotTriedAgainUntilItChanges) {
    // Must be looked up before PATH is changed. Afterwards the lookup would find the wrapper,
    // which would then start itself over and over.
    const auto real = app::process::which("ffmpeg");
    ASSERT_TRUE(real);
    // The real ffmpeg behind a wrapper that counts its runs.
    const fs::path bin = tmp / "bin", runs = tmp / "runs.log";
    fs::create_directories(bin);
    // The quoted "$@" passes arguments on unsplit, and exec hands ffmpeg's exit status straight
    // back to the caller. Both the shell and ffmpeg are named by absolute path, so the wrapper
    // works although PATH holds nothing but its own folder.
    write_file(bin / "ffmpeg", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec '" + real->string() + "' \"$@\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    NoFfmpegOnPath path(bin);
    // Reads the log afresh on each call. Before the first run the file does not exist, the stream
    // fails to open and the count is 0.
    const auto count = [&] {
        std::ifstream in(runs);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    const auto video = tmp / "07_final_episodes" / "episode_001.mp4";
    const auto thumb = tmp / "07_final_episodes" / "thumbnails" / "episode_001.jpg";
    write_file(video, "v");
    EXPECT_FALSE(media::ensure_video_thumbnail(video, thumb));
    // One request may start ffmpeg more than once, so this number serves as the baseline and no
    // exact count is assumed.
    const int first = count();
    EXPECT_GT(first, 0);
    EXPECT_TRUE(media::known_unreadable_video(video));
    EXPECT_FALSE(media::ensure_video_thumbnail(video, thumb));
    // The last argument forces a new cover, yet even that must not start ffmpeg on a version
    // already known to be unreadable.
    EXPECT_FALSE(media::ensure_video_thumbnail(video, thumb, 360, 0.0, true));
    EXPECT_EQ(count(), first);
    // The finished episode lands on the same path: made at once.
    fs::copy_file(clip("black.mp4"), tmp / "landing.mp4");
    // Copying first and renaming afterwards swaps the bad file for the finished one in a single
    // step, and leaves the suite's shared clip where it is.
    fs::rename(tmp / "landing.mp4", video);
    EXPECT_FALSE(media::known_unreadable_video(video));
    EXPECT_TRUE(media::ensure_video_thumbnail(video, thumb));
    EXPECT_GT(count(), first);
    EXPECT_GT(fs::file_size(thumb), 0u);
}

// The ffmpeg children of this process, by pid, with the processors each may use.
static std::map<int, std::string> ffmpeg_children() {
    // Takes one snapshot by reading the status file of each process in /proc. Only direct children
    // named exactly ffmpeg are kept. The value is the kernel's processor list as text, such as "3"
    // for one processor or "0-7" for eight.
    std::map<int, std::string> out;
    const std::string parent = std::to_string(::getpid());
    // With an error code the iterator does not throw when /proc cannot be opened; it equals the
    // end iterator and the result is an empty map.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Processes are the entries whose names are all digits. Skipping the others also keeps
        // std::stoi below from throwing.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end between the listing and this open. Nothing is read then, name stays
        // empty and the entry is left out.
        std::ifstream status(entry.path() / "status");
        std::string line, name, ppid, cpus;
        while (std::getline(status, line)) {
            // The numbers passed to substr are the lengths of the labels with their tab: 6 for
            // "Name:" and "PPid:", 19 for "Cpus_allowed_list:".
            if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
            if (line.rfind("PPid:\t", 0) == 0) ppid = line.substr(6);
            if (line.rfind("Cpus_allowed_list:\t", 0) == 0) cpus = line.substr(19);
        }
        if (name == "ffmpeg" && ppid == parent) out[std::stoi(pid)] = cpus;
    }
    return out;
}

TEST_F(FfmpegWork, AtMostOneRunPerProcessorAndOneFrameRunsKeepToOne) {
    cpu_set_t ours;
    CPU_ZERO(&ours);
    // Counts the processors this process may run on, which can be fewer than the machine has, for
    // example inside a container limited to some of them.
    ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
    const int processors = CPU_COUNT(&ours);
    std::atomic<bool> running{true};
    // peak and pins need no lock: only the watching thread touches them while it runs, and the
    // test reads them after joining it.
    std::size_t peak = 0;
    std::set<std::string> pins;
    std::thread watch([&] {
        while (running) {
            const auto now = ffmpeg_children();
            peak = std::max(peak, now.size());
            for (const auto& [pid, cpus] : now) pins.insert(cpus);
        }
    });
    std::vector<std::thread> covers;
    std::atomic<int> made{0};
    // Asks for more covers than can run together, so some must wait: with 4 processors, 9 threads
    // compete for 4 places.
    for (int k = 0; k < 2 * processors + 1; ++k)
        covers.emplace_back([&, k] {
            if (media::ensure_video_thumbnail(clip("black.mp4"), tmp / ("c" + std::to_string(k) + ".jpg"))) ++made;
        });
    for (auto& t : covers) t.join();
    // Cleared only after all cover threads have ended, so the sampling spans the whole burst. The
    // join that follows makes the last writes to peak and pins visible here.
    running = false;
    watch.join();
    EXPECT_EQ(made.load(), 2 * processors + 1);
    // Shows that the sampler caught at least one run. Without this the upper bound below would
    // also hold if nothing had been seen.
    EXPECT_GE(peak, 1u);
    EXPECT_LE(peak, static_cast<std::size_t>(processors));
    // A list with neither a comma nor a dash names a single processor. Each sighting was recorded,
    // so one sample of a child already named ffmpeg but not yet pinned would fail this.
    for (const auto& cpus : pins) EXPECT_EQ(cpus.find_first_of(",-"), std::string::npos) << cpus;
}

// While a thread is first in line, ordinary runs held open on named pipes
// fill their half of the processors and one more waits; a first-in-line
// cover still starts and ends at once.
TEST_F(FfmpegWork, FirstInLineRunsGoAheadOfWaitingOnes) {
    cpu_set_t ours;
    CPU_ZERO(&ours);
    ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
    const int processors = CPU_COUNT(&ours);
    // With one processor, ordinary would be 1 and the later wait for ordinary + 1 runs could not
    // be met. From two upwards that sum fits: 2 gives 1 + 1, and 3 gives 2 + 1.
    if (processors < 2) GTEST_SKIP() << "one processor: nothing is kept back";
    // Subtracting the rounded-down half rounds the ordinary share up: 8 processors give 4, 5 give
    // 3.
    const int ordinary = processors - processors / 2;
    std::vector<fs::path> pipes;
    // The <= makes one pipe more than there are ordinary places; the run on the extra pipe is the
    // one that has to wait.
    for (int k = 0; k <= ordinary; ++k) {
        pipes.push_back(tmp / ("held" + std::to_string(k)));
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
    }
    // Kept in an optional so that the first-in-line state can end in the middle of the test,
    // through reset, and not at the end of the scope.
    std::optional<media::FfmpegFirstInLine> first;
    first.emplace();
    std::vector<std::thread> held;
    for (const auto& pipe : pipes)
        held.emplace_back([pipe] {
            // Opening a named pipe for reading blocks until something opens it for writing, so
            // each of these runs stays alive and keeps its place until the loop at the end
            // releases it.
            media::run_ffmpeg({"-v", "error", "-i", pipe.string(), "-f", "null", "-"}, 60,
                              media::FfmpegWork::one_frame);
        });
    // One deadline serves both polling loops, so the two waits together last no longer than about
    // 60 seconds. The checks after each loop turn a time-out into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ffmpeg_children().size() < static_cast<std::size_t>(ordinary) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ffmpeg_children().size(), static_cast<std::size_t>(ordinary));
    // Runs on this thread, the one that is first in line. All ordinary places are taken at this
    // point, so it can succeed only through a processor that was kept back.
    EXPECT_TRUE(media::ensure_video_thumbnail(clip("black.mp4"), tmp / "first.jpg"));
    // The waiting run never took a kept-back processor, not even the one just
    // freed; once no thread is first in line it may.
    EXPECT_EQ(ffmpeg_children().size(), static_cast<std::size_t>(ordinary));
    first.reset();
    while (ffmpeg_children().size() < static_cast<std::size_t>(ordinary + 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ffmpeg_children().size(), static_cast<std::size_t>(ordinary + 1));
    // Let every held run read an empty input and end, the waiting one included.
    std::atomic<bool> all_done{false};
    // Joining happens on a separate thread because the held runs end only while this thread goes
    // on opening their pipes; joining them here first would block.
    std::thread joiner([&] {
        for (auto& t : held) t.join();
        all_done = true;
    });
    while (!all_done) {
        for (const auto& pipe : pipes) {
            // Without a reader, a non-blocking open for writing fails at once instead of hanging.
            // With a reader, opening and closing gives it end of file. The outer loop repeats this
            // because a run may reach its pipe later than the others.
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    joiner.join();
}

TEST_F(FfmpegWork, CoverEdgeCases) {
    // Missing or empty video: false, nothing run, nothing created, an old cover left alone.
    write_file(tmp / "empty.mp4", "");
    write_file(tmp / "old.jpg", "old");
    // Forcing a new cover does not cost the old one here, because the empty video is refused
    // before the cover is touched. The garbage video further down, forced onto the same old.jpg,
    // does remove it.
    EXPECT_FALSE(media::ensure_video_thumbnail(tmp / "empty.mp4", tmp / "old.jpg", 360, 0.0, true));
    EXPECT_EQ(read_file(tmp / "old.jpg"), "old");
    EXPECT_FALSE(media::ensure_video_thumbnail(tmp / "none.mp4", tmp / "new" / "c.jpg"));
    EXPECT_FALSE(fs::exists(tmp / "new"));

    // A position past the end: the second attempt takes the first frame.
    EXPECT_TRUE(media::ensure_video_thumbnail(clip("white.mp4"), tmp / "late.jpg", 360, 99.0));

    // Forced over a video ffmpeg cannot read: the old cover is gone, false.
    write_file(tmp / "garbage.mp4", "not a video at all");
    EXPECT_FALSE(media::ensure_video_thumbnail(tmp / "garbage.mp4", tmp / "old.jpg", 360, 0.0, true));
    EXPECT_FALSE(fs::exists(tmp / "old.jpg"));
    // No private pending files are left beside the covers.
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().filename().string()[0], '.');
}

TEST_F(FfmpegWork, WithoutFfmpegCoversAreFalseAndBoundaryIsTheStartError) {
    // This folder is never created. A PATH entry that does not exist finds no programs, just as an
    // empty folder would.
    NoFfmpegOnPath guard(tmp / "empty-bin");
    EXPECT_FALSE(media::ensure_video_thumbnail(clip("black.mp4"), tmp / "t" / "c.jpg"));
    EXPECT_FALSE(fs::exists(tmp / "t"));
    // A program that cannot be started is reported as app::FileError, apart from the MediaError
    // that BoundaryDifference expects for a video that cannot be read.
    EXPECT_THROW(media::video_join_difference(clip("black.mp4"), clip("white.mp4")), app::FileError);
}

TEST_F(FfmpegWork, ClipThumbnailPathDependsOnProjectAndFileNameOnly) {
    // Nothing exists under this path, so the expectations that use it cover the computation of the
    // name alone.
    const fs::path project = "/p/proj";
    EXPECT_EQ(media::clip_thumbnail_path(project, "/anywhere/x/E01_C01.mp4"),
              fs::path("/p/proj/06_video_clips/thumbnails/E01_C01.jpg"));
    EXPECT_EQ(media::clip_thumbnail_path(project, "/else/E01_C01.mp4"),
              media::clip_thumbnail_path(project, "/anywhere/x/E01_C01.mp4"));
    // Only the last extension is replaced, so the inner dot in a.b.mp4 survives.
    EXPECT_EQ(media::clip_thumbnail_path(project, "a.b.mp4", ".png"), fs::path("/p/proj/06_video_clips/thumbnails/a.b.png"));
    // Returned even when nothing could be made.
    EXPECT_EQ(media::ensure_clip_thumbnail(tmp.path(), tmp / "missing.mp4"),
              tmp.path() / "06_video_clips" / "thumbnails" / "missing.jpg");
}

TEST_F(FfmpegWork, BoundaryDifference) {
    // Each clip is one flat colour throughout, so the expected values do not depend on exactly
    // which frames are compared.
    EXPECT_DOUBLE_EQ(media::video_join_difference(clip("black.mp4"), clip("black.mp4")), 0.0);
    const double d = media::video_join_difference(clip("black.mp4"), clip("white.mp4"));
    EXPECT_GT(d, 250.0);  // limited-range video: full black and white decode to 16/235 at most
    EXPECT_LE(d, 255.0);

    write_file(tmp / "broken.mp4", "not a video");
    try {
        media::video_join_difference(tmp / "broken.mp4", clip("white.mp4"));
        FAIL();
    } catch (const media::MediaError& e) {
        EXPECT_STREQ(e.what(), "无法读取片段边界画面，已停止后续视频提交");
    }
    // The broken file is now on the other side of the join: each of the two clips has to be
    // readable, not just the first.
    EXPECT_THROW(media::video_join_difference(clip("white.mp4"), tmp / "broken.mp4"), media::MediaError);
}

TEST_F(FfmpegWork, AClipCountsOnlyWhenItDecodesWholeAndLongEnough) {
    const fs::path whole = tmp / "whole.mp4", front = tmp / "front.mp4";
    make_clip(whole, "red", 4.0);
    // The same clip with its index first: a cut copy still states 4 s in its header.
    ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-i", whole.string(), "-c", "copy", "-movflags",
                                 "+faststart", front.string()})
                  .exit_code,
              0);
    const std::string bytes = read_file(whole), front_bytes = read_file(front);
    // ffmpeg writes an MP4's index at the end by default, so the first third of the file has lost
    // it and cannot be opened as a video.
    write_file(tmp / "third.mp4", bytes.substr(0, bytes.size() / 3));
    // Here the index survives at the front and the header still promises 4 s. Only decoding the
    // frames shows that the last third of the data is missing.
    write_file(tmp / "front_cut.mp4", front_bytes.substr(0, front_bytes.size() * 2 / 3));
    write_file(tmp / "empty.mp4", "");
    write_file(tmp / "page.mp4", "<html>502 Bad Gateway</html>");
    const std::string broken = "视频文件不完整或已损坏，无法解码";
    // The rows for the 4 s clip bracket the allowed shortfall: asked for 6 it has two thirds of
    // the length and passes, asked for 8 it has half and is refused. The refusal also fixes the
    // number format, 4.0 for the measured length and 8 for the one asked.
    const struct {
        const char* file;
        double asked;
        std::string defect;
    } cases[] = {
        {"whole.mp4", 4, ""},
        {"whole.mp4", 0, ""},   // no length asked: decoding alone decides
        {"whole.mp4", 6, ""},   // a service that rounds 6 s down to 4 s still made a real clip
        {"whole.mp4", 3, ""},   // longer than asked passes
        {"whole.mp4", 8, "视频只有 4.0 秒，应约 8 秒，文件不完整"},
        {"third.mp4", 4, broken},
        {"front_cut.mp4", 4, broken},
        {"front_cut.mp4", 0, broken},
        {"page.mp4", 4, broken},
        {"empty.mp4", 4, "视频文件为空或不存在"},
        {"missing.mp4", 4, "视频文件为空或不存在"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media::clip_defect(tmp / c.file, c.asked), c.defect) << c.file << " asked " << c.asked;
}

TEST_F(FfmpegWork, JoinsClipsByStreamCopyWithAwkwardPaths) {
    const fs::path project = tmp / "proj";
    fs::create_directories(project / "06_video_clips" / "it's here");
    // The apostrophe in the folder name checks quoting, since a quote left as it is would end a
    // quoted path early.
    const fs::path a = project / "06_video_clips" / "it's here" / "a.mp4";
    const fs::path b = project / "06_video_clips" / "b.mp4";
    make_clip(a, "red");
    // This clip has no sound while the other one has, so the join must also cope with clips whose
    // streams differ.
    make_clip(b, "blue", 1.0, /*audio=*/false);
    const fs::path target = project / "07_final_episodes" / "episode_001.mp4";
    write_file(target.parent_path() / "placeholder", "");

    // A relative clip path is listed by its resolved absolute path.
    const fs::path cwd = fs::current_path();
    fs::current_path(project);
    // The clips go in as b, then a, one relative and one absolute. The relative one resolves only
    // while the project is the current folder, so the old folder is put back after the call and
    // not before.
    const std::string out = media::concat_episode({fs::path("06_video_clips/b.mp4"), a}, target);
    fs::current_path(cwd);
    EXPECT_EQ(out, target.string());
    const Probe p = probe(target);
    EXPECT_NEAR(p.duration, 2.0, 0.3);
    EXPECT_EQ(p.width, 128);
    // rfind with position 0 tests the start of the name only: it gives 0 for a leftover scratch
    // entry and npos for other names.
    for (const auto& e : fs::directory_iterator(target.parent_path()))
        EXPECT_EQ(e.path().filename().string().rfind(".concat-", 0), std::string::npos);

    // One clip is a valid episode too.
    EXPECT_NO_THROW(media::concat_episode({b}, project / "07_final_episodes" / "episode_002.mp4"));
}

TEST_F(FfmpegWork, StreamCopyFailureFallsBackToReEncoding) {
    // PCM audio cannot be copied into MP4: the copy fails, the re-encode succeeds.
    const fs::path project = tmp / "proj";
    fs::create_directories(project / "clips");
    // Both clips share size, frame rate and codecs, so the audio format is the only thing that
    // stands in the way of a copy.
    make_clip(project / "clips" / "a.mov", "green", 1.0, true, "128x228", "pcm_s16le");
    make_clip(project / "clips" / "b.mov", "gray", 1.0, true, "128x228", "pcm_s16le");
    const fs::path target = project / "out" / "ep.mp4";
    media::concat_episode({project / "clips" / "a.mov", project / "clips" / "b.mov"}, target);
    const Probe p = probe(target);
    EXPECT_NEAR(p.duration, 2.0, 0.3);
    EXPECT_TRUE(p.audio);
}

TEST_F(FfmpegWork, JoinFailuresLeaveTheTargetAndNoTemporaryFolder) {
    const fs::path project = tmp / "proj";
    fs::create_directories(project / "clips");
    write_file(project / "clips" / "bad.mp4", "not a video");
    const fs::path target = project / "out" / "ep.mp4";
    write_file(target, "previous episode");
    try {
        media::concat_episode({project / "clips" / "bad.mp4"}, target);
        FAIL();
    } catch (const media::MediaError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("FFmpeg 合成失败：", 0), 0u) << e.what();
    }
    EXPECT_EQ(read_file(target), "previous episode");
    // Exactly one entry, the earlier episode, may be in the folder: a leftover temporary file or
    // folder would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

    struct Case {
        std::vector<fs::path> clips;
        const char* message_start;
    };
    fs::create_directories(project / "clips" / "line\nbreak");
    make_clip(project / "clips" / "line\nbreak" / "c.mp4", "red");
    make_clip(tmp / "outside.mp4", "red");
    // The last two clips are real and playable, so only their path can be the reason for refusing
    // them. The third case passes a folder, which counts as a missing clip.
    const Case cases[] = {
        {{}, "集成片缺少视频片段"},
        {{project / "clips" / "missing.mp4"}, "集成片缺少视频片段"},
        {{project / "clips"}, "集成片缺少视频片段"},
        {{project / "clips" / "line\nbreak" / "c.mp4"}, "片段路径含有换行"},
        {{tmp / "outside.mp4"}, "片段不在工程目录内"},
    };
    for (const auto& c : cases) {
        try {
            media::concat_episode(c.clips, project / "fresh" / "ep.mp4");
            ADD_FAILURE() << c.message_start;
        } catch (const media::MediaError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
        // The output folder must not even have been created, so the clips have to be checked
        // before anything is written.
        EXPECT_FALSE(fs::exists(project / "fresh"));
    }
}

// Clips that differ are encoded one after another: a clip in the middle
// that does not decode ends the whole join, the clips after it unread, with
// ffmpeg's words about that clip; the earlier episode stays.
TEST_F(FfmpegWork, AnUndecodableClipAmidAnEncodedJoinFailsItWhole) {
    const fs::path project = tmp / "proj";
    const fs::path a = project / "clips" / "a.mp4", b = project / "clips" / "b.mp4", c = project / "clips" / "c.mp4";
    fs::create_directories(a.parent_path());
    make_clip(a, "red", 2.0);
    write_file(b, "not a video");
    // Width and height are swapped against the first clip. The streams do not match, which leads
    // to the encoded join this test is about.
    make_clip(c, "blue", 2.0, true, "228x128");
    const fs::path target = project / "out" / "ep.mp4";
    write_file(target, "previous episode");
    try {
        media::concat_episode({a, b, c}, target);
        FAIL();
    } catch (const media::MediaError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("FFmpeg 合成失败：", 0), 0u) << what;
        // The error has to name the clip at fault, so a message about the join in general is not
        // enough.
        EXPECT_NE(what.find("b.mp4"), std::string::npos) << what;
    }
    EXPECT_EQ(read_file(target), "previous episode");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// The encoder is handed raw frames, which tell nothing of their colours:
// the episode still states those its clips' pictures were brought into.
TEST_F(FfmpegWork, AnEncodedJoinStatesTheColoursItsPicturesWereBroughtInto) {
    const fs::path project = tmp / "proj";
    const fs::path tagged = project / "clips" / "a.mp4", untagged = project / "clips" / "b.mp4";
    fs::create_directories(tagged.parent_path());
    ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=128x228:r=15:d=1",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-colorspace",
                                 "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
                                 tagged.string()})
                  .exit_code,
              0);
    // Differs from the tagged clip in size, sound and colour tags, so the join cannot be a plain
    // copy.
    make_clip(untagged, "blue", 1.0, false, "228x128");
    const fs::path target = project / "out" / "ep.mp4";
    std::string method;
    media::concat_episode({tagged, untagged}, target, {.method = &method});
    // Checked first because a stream copy could carry the first clip's tags along, and the colour
    // check below would then say nothing about encoding.
    EXPECT_EQ(method, "encode");
    const auto r = app::process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=color_space,color_primaries,color_transfer,color_range", "-of", "json",
                                      target.string()});
    EXPECT_EQ(app::Json::parse(r.out)["streams"][0],
              app::Json::parse(R"({"color_range": "tv", "color_space": "bt709", "color_transfer": "bt709",
                                   "color_primaries": "bt709"})"));
}

// ffmpeg ends with status 0 when a full disk cuts the episode's trailer: the
// file it left does not decode and must not take the episode's place.
TEST_F(FfmpegWork, AJoinCutByAFullDiskLeavesTheEarlierEpisodeByteForByte) {
    test_support::FullDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    const fs::path project = disk.path() / "proj";
    std::vector<fs::path> clips;
    fs::create_directories(project / "06_video_clips");
    for (const char* color : {"red", "blue", "green"}) {
        clips.push_back(project / "06_video_clips" / (std::string(color) + ".mp4"));
        make_clip(clips.back(), color, 3.0);
    }
    const fs::path finals = project / "07_final_episodes";
    const fs::path target = finals / "episode_003.mp4";
    media::concat_episode(clips, target);
    const std::string earlier = read_file(target);
    // The check on size gives the later step its meaning: an episode above 60000 bytes cannot fit
    // into the 40960 bytes that will be free.
    ASSERT_GT(earlier.size(), 60000u);
    // Room for part of a join only, as when clips download while episodes are joined.
    write_file(disk.path() / "room", std::string(40960, 'r'));
    // The order matters. The room file reserves its space, the rest of the disk is filled, and
    // removing the file then frees about 40960 bytes, enough to begin a join but not to finish it.
    disk.fill();
    fs::remove(disk.path() / "room");

    // Tries both an existing episode, which must keep its bytes, and a new name, which must not
    // appear at all.
    for (const fs::path& into : {target, finals / "episode_004.mp4"}) {
        try {
            media::concat_episode(clips, into);
            ADD_FAILURE() << into;
        } catch (const media::MediaError& e) {
            EXPECT_STREQ(e.what(), "FFmpeg 合成失败：磁盘空间不足");
        }
    }
    EXPECT_EQ(read_file(target), earlier);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(finals)) left.push_back(e.path().filename().string());
    // Comparing the whole listing rules out a partial episode_004.mp4 and scratch entries at the
    // same time.
    EXPECT_EQ(left, (std::vector<std::string>{"episode_003.mp4"}));
}

// A join is measured against its clips' lengths, given or measured here
// (the refusals themselves are EpisodeJoinCheck's).
TEST_F(FfmpegWork, AJoinIsMeasuredAgainstItsClips) {
    const fs::path project = tmp / "proj";
    const fs::path a = project / "clips" / "a.mp4";
    fs::create_directories(a.parent_path());
    make_clip(a, "red", 3.0);
    const fs::path target = project / "out" / "ep.mp4";
    write_file(target, "previous episode");
    // Within the share a clip may fall short by, and by default measured from the clips.
    std::string method;
    // The clip is said to last 4.5 s but has 3.0, two thirds of that, and the join is still
    // accepted without falling back to encoding.
    media::concat_episode({a}, target, {.clip_seconds = {4.5}, .method = &method});
    EXPECT_EQ(method, "copy");
    EXPECT_NEAR(probe(target).duration, 3.0, 0.3);
    // Measures by decoding, where probe reads what the file states. An empty result becomes 0 and
    // fails the comparison.
    EXPECT_NEAR(media::decoded_seconds(target).value_or(0), 3.0, 0.3);
    write_file(target, "previous episode");
    // No lengths are given this time, so they are measured from the clips. The same clip may be
    // listed twice and counts twice: 3 + 3 = 6 s.
    media::concat_episode({a, a}, target);
    EXPECT_NEAR(probe(target).duration, 6.0, 0.3);
}

TEST_F(FfmpegWork, MotionComicSilentOnColourWithoutDialogueOrPicture) {
    const fs::path target = tmp / "clips" / "E01_C01.mp4";
    // None of these entries holds words to speak: a bare number, an object without a line, and
    // lines that are null, empty or false. Each must be passed over without an exception.
    const app::Json dialogue = app::Json::parse(R"([3, {"speaker": "a"}, {"line": null}, {"line": ""}, {"line": false}])");
    const auto result = media::_local_motion_clip("ignored", 2, target, {(tmp / "none.png").string()}, dialogue);
    EXPECT_EQ(result, (app::Json{{"path", target.string()}, {"provider", "local_motion_comic"}}));
    const Probe p = probe(target);
    EXPECT_NEAR(p.duration, 2.0, 0.15);
    EXPECT_EQ(p.width, 540);
    EXPECT_EQ(p.height, 960);
    // A clip with nothing to say still gets an audio track, so the file has the same kinds of
    // streams as a spoken one.
    EXPECT_TRUE(p.audio);
    EXPECT_FALSE(fs::exists(tmp / "clips" / "E01_C01.speech.txt"));
}

TEST_F(FfmpegWork, MotionComicSpeaksDialogueOverTheFirstExistingPicture) {
    // Fatal because without a speech program the rest of the test could not exercise spoken
    // dialogue.
    ASSERT_FALSE(media::speech_program().empty()) << "espeak-ng is installed by scripts/deps";
    const fs::path picture = tmp / "portrait.png";
    ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=300x600", "-frames:v",
                                 "1", picture.string()})
                  .exit_code,
              0);
    const fs::path target = tmp / "E01_C02.mp4";
    const app::Json dialogue = app::Json::parse(R"([{"line": "你好，今天天气很好。"}, {"line": 42}])");
    // The first path does not exist and must be skipped for the second. The picture is 300x600 and
    // the clip 960x540, so an upright picture has to be fitted into a wide frame.
    media::_local_motion_clip("", 3, target, {(tmp / "missing.png").string(), picture.string()}, dialogue, {960, 540});
    const Probe p = probe(target);
    EXPECT_EQ(p.width, 960);
    EXPECT_EQ(p.height, 540);
    EXPECT_NEAR(p.duration, 3.0, 0.15);
    EXPECT_FALSE(fs::exists(tmp / "E01_C02.speech.txt"));
    EXPECT_FALSE(fs::exists(tmp / "E01_C02.wav"));

    // A folder chosen as the picture makes the render fail with its message.
    fs::create_directories(tmp / "folder.png");
    try {
        media::_local_motion_clip("", 1, tmp / "bad.mp4", {(tmp / "folder.png").string()}, app::Json::array());
        FAIL();
    } catch (const media::MediaError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("本地动态剧渲染失败：", 0), 0u) << e.what();
    }
}

TEST_F(FfmpegWork, MotionComicNeedsFfmpeg) {
    NoFfmpegOnPath guard(tmp / "empty-bin");
    try {
        media::_local_motion_clip("", 1, tmp / "x" / "c.mp4", {}, app::Json());
        FAIL();
    } catch (const media::MediaError& e) {
        EXPECT_STREQ(e.what(), "本地动态剧需要 FFmpeg");
    }
    // ffmpeg is looked for before the target's folder is made, so the refusal leaves no trace on
    // disk.
    EXPECT_FALSE(fs::exists(tmp / "x"));
}

// A picture ffmpeg cannot decode would hold the looped render until its
// time-out; the clip fails at once with the file named, leaving nothing behind.
TEST_F(FfmpegWork, MotionComicRefusesAnUndecodablePicture) {
    const std::string random_bytes(4096, '\x5a');
    // The explicit length takes exactly the eight signature bytes. This file therefore begins like
    // a PNG and breaks off into filler, while garbled.png lacks even the signature.
    const std::string cut_png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, '\x7f');
    for (const auto& [name, bytes] : {std::pair{"garbled.png", random_bytes}, std::pair{"cut.png", cut_png}}) {
        SCOPED_TRACE(name);
        write_file(tmp / "04_character_images" / name, bytes);
        // Each case gets its own output folder, so the check that nothing was left cannot be
        // affected by the case before it.
        const fs::path folder = tmp / (std::string("clips_") + name);
        try {
            // The dialogue can be spoken, so files from a speech step would also be noticed if
            // that step ran before the picture was checked.
            media::_local_motion_clip("", 2, folder / "E01_C01.mp4", {(tmp / "04_character_images" / name).string()},
                                      app::Json::parse(R"([{"line": "你来了"}])"));
            FAIL();
        } catch (const media::MediaError& e) {
            // The message gives the bare file name and not the full path that was passed in.
            EXPECT_EQ(std::string(e.what()), std::string("无法读取图片：") + name + "，请重新生成或上传该图片。");
        }
        EXPECT_FALSE(fs::exists(folder));
    }
}
