// Each clip of a joined episode keeps its sound in step with its picture, at
// every join, for a reading by packet times and for one that takes the sound
// as one run of samples (a plain re-encode, an editor), and is shown at its
// own shape, whatever its pixels or a size change part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/process.h"
#include "app/media/ffmpeg_work.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace media = app::media;
using test_support::TempDir;

namespace {

void ffmpeg_or_fail(const std::vector<std::string>& argv) {
    const auto r = app::process::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A gray clip at 30 fps whose picture flashes white for one frame and whose
// sound beeps for 50 ms at each of `marks` (seconds, on the frame grid).
struct Marked {
    double seconds = 3.0;
    std::vector<double> marks = {1.0, 2.0};
    int sample_rate = 48000;
    std::string size = "64x64";
};

void make_marked(const fs::path& out, const Marked& m) {
    fs::create_directories(out.parent_path());
    // By frame number and by sample time: filters enable a whole frame at a time.
    std::string frames, beeps;
    for (const double t : m.marks) {
        frames += (frames.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(std::lround(t * 30)) + ")";
        beeps += (beeps.empty() ? "" : "+") + std::string("between(t\\,") + std::to_string(t) + "\\," +
                 std::to_string(t + 0.05) + ")";
    }
    const std::string d = std::to_string(m.seconds);
    ffmpeg_or_fail({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                    "color=c=gray:s=" + m.size + ":r=30:d=" + d + ",drawbox=c=white:t=fill:enable='" + frames + "'",
                    "-f", "lavfi", "-i",
                    "aevalsrc='0.5*sin(2*PI*1000*t)*(" + beeps + ")':s=" + std::to_string(m.sample_rate) + ":d=" + d,
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                    out.string()});
}

// The same clip with its picture (`picture`) or its sound moved `seconds`
// later, as its file's edit list states it; not re-encoded.
void offset_copy(const fs::path& clip, const fs::path& out, bool picture, double seconds) {
    const std::string by = std::to_string(seconds);
    std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error"};
    if (picture) args.insert(args.end(), {"-itsoffset", by});
    args.insert(args.end(), {"-i", clip.string()});
    if (!picture) args.insert(args.end(), {"-itsoffset", by});
    args.insert(args.end(), {"-i", clip.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", out.string()});
    ffmpeg_or_fail(args);
}

// The times of the white frames, by their presentation times.
std::vector<double> flashes(const fs::path& video) {
    const auto r = app::process::run({"ffmpeg", "-v", "error", "-i", video.string(), "-an", "-vf",
                                      "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null",
                                      "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> times;
    std::istringstream in(r.out);
    double pts = 0;
    for (std::string line; std::getline(in, line);) {
        if (const auto at = line.find("pts_time:"); at != std::string::npos) pts = std::stod(line.substr(at + 9));
        if (const auto at = line.find("YAVG="); at != std::string::npos && std::stod(line.substr(at + 5)) > 200)
            times.push_back(pts);
    }
    return times;
}

// The onsets of the beeps, the sound read as one run of samples from its first.
std::vector<double> beeps(const fs::path& video) {
    const auto r = app::process::run({"ffmpeg", "-v", "error", "-i", video.string(), "-vn", "-ac", "1", "-ar",
                                      "48000", "-f", "s16le", "pipe:1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> onsets;
    const std::size_t count = r.out.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        short v;
        std::memcpy(&v, r.out.data() + 2 * i, 2);
        if (std::abs(static_cast<int>(v)) > 8000) {
            onsets.push_back(static_cast<double>(i) / 48000.0);
            i += 48000 / 5;
        }
    }
    return onsets;
}

std::string times_text(const std::vector<double>& times) {
    std::string s;
    for (const double t : times) s += std::to_string(t) + " ";
    return s;
}

// Each beep against the flash of the same place: the sound's lead over the picture.
std::vector<double> sound_against_picture(const fs::path& video, std::size_t marks) {
    const auto f = flashes(video), b = beeps(video);
    EXPECT_EQ(f.size(), marks) << video << ": flashes " << times_text(f);
    EXPECT_EQ(b.size(), marks) << video << ": beeps " << times_text(b);
    std::vector<double> offsets;
    for (std::size_t i = 0; i < std::min(f.size(), b.size()); ++i) offsets.push_back(b[i] - f[i]);

    return offsets;
}

fs::path plain_reencode(const fs::path& episode) {
    const fs::path out = episode.parent_path() / ("reencoded_" + episode.filename().string());
    ffmpeg_or_fail({"ffmpeg", "-y", "-v", "error", "-i", episode.string(), "-c:v", "libx264", "-preset", "ultrafast",
                 out.string()});
    return out;
}

class AlikeClipsSound : public ::testing::TestWithParam<int> {
protected:
    TempDir tmp;
};

}  // namespace

// Eight alike clips are copied picture for picture, and each clip's sound,
// read as one run of samples, in the episode and after a plain re-encode,
// meets its picture within 10 ms at its start and at its end.
TEST_P(AlikeClipsSound, EveryClipsSoundMeetsItsPictureAtEveryJoin) {
    const fs::path project = tmp / "proj";
    std::vector<fs::path> clips;
    std::vector<std::string> packets;
    Marked marked;
    marked.seconds = 2.0;
    marked.marks = {0.1, 1.9};
    marked.sample_rate = GetParam();
    for (int i = 0; i < 8; ++i) {
        clips.push_back(project / "06_video_clips" / ("c" + std::to_string(i) + ".mp4"));
        make_marked(clips.back(), marked);
        const auto own = test_support::video_packets(clips.back());
        packets.insert(packets.end(), own.begin(), own.end());
    }
    const fs::path episode = project / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    media::concat_episode(clips, episode, {.method = &method});
    EXPECT_EQ(method, "copy");
    EXPECT_EQ(test_support::video_packets(episode), packets) << "the pictures are copied packet for packet";

    for (const fs::path& read : {episode, plain_reencode(episode)}) {
        const auto offsets = sound_against_picture(read, 16);
        for (std::size_t k = 0; k < offsets.size(); ++k)
            EXPECT_NEAR(offsets[k], 0.0, 0.010) << read.filename() << ": clip " << k / 2 << (k % 2 ? " end" : " start");
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AlikeClipsSound, ::testing::Values(48000, 44100),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Hz"; });

namespace {

struct OffsetRow {
    const char* name;
    bool encoded;  // a clip of another sound among them makes the join re-encode
};
void PrintTo(const OffsetRow& row, std::ostream* out) { *out << row.name; }

class ClipOffsets : public ::testing::TestWithParam<OffsetRow> {
protected:
    TempDir tmp;
};

}  // namespace

// A clip whose picture starts 0.5 s after its sound and one whose sound starts
// 0.5 s late keep that offset in the episode, between clips without one.
TEST_P(ClipOffsets, EachClipKeepsItsOwnOffsetBetweenPictureAndSound) {
    const OffsetRow& row = GetParam();
    const fs::path folder = tmp / "proj" / "06_video_clips";
    Marked marked;  // marks at 1 s and 2 s of 3 s
    const fs::path plain = folder / "plain.mp4", late_picture = folder / "late_picture.mp4",
                   late_sound = folder / "late_sound.mp4", other = folder / "other.mp4";
    make_marked(plain, marked);
    offset_copy(plain, late_picture, true, 0.5);
    offset_copy(plain, late_sound, false, 0.5);
    Marked cd = marked;
    cd.sample_rate = 44100;
    make_marked(other, row.encoded ? cd : marked);
    const std::vector<fs::path> clips = {plain, late_picture, other, late_sound, plain};
    // Each clip's sound against its picture, as the clip is made.
    const std::vector<double> own = {0, -0.5, 0, 0.5, 0};

    const fs::path episode = tmp / "proj" / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    media::concat_episode(clips, episode, {.method = &method});
    EXPECT_EQ(method, row.encoded ? "encode" : "copy");
    for (const fs::path& read : {episode, plain_reencode(episode)}) {
        const auto offsets = sound_against_picture(read, 2 * clips.size());
        for (std::size_t k = 0; k < offsets.size(); ++k)
            EXPECT_NEAR(offsets[k], own[k / 2], 0.010) << read.filename() << ": " << clips[k / 2].filename();
    }
}

INSTANTIATE_TEST_SUITE_P(Joins, ClipOffsets, ::testing::Values(OffsetRow{"copied", false}, OffsetRow{"encoded", true}),
                         [](const ::testing::TestParamInfo<OffsetRow>& info) { return std::string(info.param.name); });

namespace {

// The rectangle of the frame at `seconds` that is not black bars.
struct Box {
    int w = 0, h = 0;
};
Box picture_box(const fs::path& video, double seconds) {
    const test_support::Frame frame = test_support::frame_at(video, seconds);
    const auto lit = [&](int x, int y) {
        const auto c = frame.at(x, y);
        return c[0] + c[1] + c[2] > 120;
    };
    Box box;
    for (int x = 0; x < frame.width; ++x) box.w += lit(x, frame.height / 2);
    for (int y = 0; y < frame.height; ++y) box.h += lit(frame.width / 2, y);
    return box;
}

void make_coloured(const fs::path& out, const std::string& size, const std::string& sar, const std::string& color) {
    fs::create_directories(out.parent_path());
    ffmpeg_or_fail({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=" + color + ":s=" + size + ":r=10:d=1",
                 "-f", "lavfi", "-i", "sine=d=1", "-vf", "setsar=" + sar, "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
}

}  // namespace

// Clips coded with 4:3 pixels among square ones are shown in the episode at
// the shape they are shown alone, fitted as any clip.
TEST(EpisodeDisplayShape, ClipsWithNonSquarePixelsKeepTheirDisplayAspect) {
    TempDir tmp;
    const fs::path folder = tmp / "proj" / "06_video_clips";
    struct Clip {
        const char* name;
        const char* size;
        const char* sar;
        double shown_aspect;
    };
    const Clip specs[] = {{"square_a", "720x1280", "1", 720.0 / 1280},
                          {"tall_wide_pixels", "1440x1920", "4/3", 1.0},
                          {"square_b", "720x1280", "1", 720.0 / 1280},
                          {"hd_wide_pixels", "1440x1080", "4/3", 16.0 / 9}};
    std::vector<fs::path> clips;
    for (const Clip& c : specs) {
        clips.push_back(folder / (std::string(c.name) + ".mp4"));
        make_coloured(clips.back(), c.size, c.sar, "red");
    }
    const fs::path episode = tmp / "proj" / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    media::concat_episode(clips, episode, {.method = &method});
    EXPECT_EQ(method, "encode");
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const Box box = picture_box(episode, static_cast<double>(i) + 0.5);
        ASSERT_GT(box.h, 0) << specs[i].name;
        EXPECT_NEAR(static_cast<double>(box.w) / box.h / specs[i].shown_aspect, 1.0, 0.01)
            << specs[i].name << " shown " << box.w << "x" << box.h;
    }
}

// A clip whose picture changes from 1080x1920 to 720x1280 part-way is joined
// whole, every frame of both sizes filling the episode's frame.
TEST(EpisodeSizeChange, AClipWhosePictureSizeChangesIsJoinedWhole) {
    TempDir tmp;
    const fs::path folder = tmp / "proj" / "06_video_clips";
    fs::create_directories(folder);
    const fs::path first = tmp / "first.h264", second = tmp / "second.h264", both = tmp / "both.h264";
    ffmpeg_or_fail({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=1080x1920:r=30", "-frames:v",
                 "30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", first.string()});
    ffmpeg_or_fail({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=720x1280:r=30", "-frames:v",
                 "45", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", second.string()});
    {
        std::ofstream out(both, std::ios::binary);
        for (const fs::path& part : {first, second}) {
            std::ifstream in(part, std::ios::binary);
            out << in.rdbuf();
        }
    }
    const fs::path switching = folder / "switching.mp4";
    ffmpeg_or_fail({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=d=2.5", "-framerate", "30", "-i",
                 both.string(), "-map", "1:v", "-map", "0:a", "-c:v", "copy", "-c:a", "aac", switching.string()});
    const fs::path plain = folder / "plain.mp4";
    make_coloured(plain, "720x1280", "1", "lime");
    const std::vector<fs::path> clips = {plain, switching, plain};

    const fs::path episode = tmp / "proj" / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    ASSERT_NO_THROW(media::concat_episode(clips, episode, {.method = &method}));
    EXPECT_EQ(method, "encode");
    const auto decoded = media::decoded_seconds(episode);
    ASSERT_TRUE(decoded.has_value());
    double clips_seconds = 0;
    for (const auto& length : media::decoded_seconds(clips)) clips_seconds += length.value_or(0);
    EXPECT_NEAR(*decoded, clips_seconds, 0.1) << "as long as its clips";
    for (const auto& [at, color] : std::vector<std::pair<double, const char*>>{
             {0.5, "lime"}, {1.5, "red"}, {2.8, "blue"}, {4.0, "lime"}}) {
        const test_support::Frame frame = test_support::frame_at(episode, at);
        ASSERT_GT(frame.width, 0);
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{
                 {frame.width / 2, 2}, {frame.width / 2, frame.height - 3}, {2, frame.height / 2},
                 {frame.width - 3, frame.height / 2}})
            EXPECT_TRUE(test_support::near_color(frame.at(x, y), test_support::color_rgb(color)))
                << color << " fills the frame at " << at << " s, at " << x << "," << y;
    }
}
