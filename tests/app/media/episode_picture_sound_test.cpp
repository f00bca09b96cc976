// A joined episode shows each clip in the colours the clip states and plays
// its sound at the level of ffmpeg's own stereo downmix, whatever the other
// clips are; alike clips are still copied untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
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

constexpr int BAR = 16;  // pixels per bar
// Six colour bars, then white and three greys, as RGB.
const std::array<std::array<int, 3>, 10> BARS = {{{255, 255, 0},
                                                  {0, 255, 255},
                                                  {0, 255, 0},
                                                  {255, 0, 255},
                                                  {255, 0, 0},
                                                  {0, 0, 255},
                                                  {255, 255, 255},
                                                  {192, 192, 192},
                                                  {128, 128, 128},
                                                  {64, 64, 64}}};

void run_or_fail(const std::vector<std::string>& argv) {
    const auto r = app::process::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The bars, `height` lines high, 10 frames a second for a second, as RGB.
std::string bars_graph(int height) {
    std::string graph, inputs;
    for (std::size_t k = 0; k < BARS.size(); ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X", BARS[k][0], BARS[k][1], BARS[k][2]);
        graph += "color=c=0x" + std::string(hex) + ":s=" + std::to_string(BAR) + "x" + std::to_string(height) +
                 ":r=10:d=1,format=rgb24[b" + std::to_string(k) + "];";
        inputs += "[b" + std::to_string(k) + "]";
    }
    return graph + inputs + "hstack=inputs=" + std::to_string(BARS.size());
}

// How a clip codes the bars and what it states of them.
struct Coding {
    const char* name;
    int height;
    const char* picture;  // the filter from the RGB bars to the coded frames
    std::vector<std::string> encoder;
    // How a player reads the clip's frames into zscale's input options; empty: as the clip states.
    const char* read_as;
    bool hdr;
};

const std::vector<std::string> X264 = {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "8"};
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}
std::vector<std::string> hevc_hdr(const char* transfer) {
    return {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none:crf=4", "-colorspace",
            "bt2020nc", "-color_primaries", "bt2020", "-color_trc", transfer, "-color_range", "tv"};
}

const Coding BT709 = {"bt709", 32, "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                      with(X264, {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                  "-color_range", "tv"}),
                      "", false};

const Coding CODINGS[] = {
    // SD's primaries are shown as BT.709's, as players and HD up-conversion show them: by its matrix.
    {"bt601", 32, "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p",
     with(X264, {"-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m",
                 "-color_range", "tv"}),
     "min=smpte170m:pin=bt709:tin=bt709:rin=limited", false},
    {"bt2020_sdr", 32, "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
     with(X264, {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "bt2020-10", "-color_range",
                 "tv"}),
     "", false},
    {"full_range", 32, "scale=out_color_matrix=bt709:out_range=pc,format=yuvj420p",
     with(X264, {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "pc"}),
     "", false},
    // Stating nothing, a picture below 720 lines is read as BT.601, from 720 up as BT.709.
    {"untagged_sd", 32, "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p", X264,
     "min=smpte170m:pin=bt709:tin=bt709:rin=limited", false},
    {"untagged_hd", 720, "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", X264,
     "min=bt709:pin=bt709:tin=bt709:rin=limited", false},
    // HDR made from the same bars with their white at HDR's reference white.
    {"hdr10_pq", 32,
     "zscale=tin=bt709:pin=bt709:min=gbr:rin=full:t=smpte2084:p=bt2020:m=bt2020nc:r=limited:npl=203,format=yuv420p10le",
     hevc_hdr("smpte2084"), "", true},
    {"hlg", 32,
     "zscale=tin=bt709:pin=bt709:min=gbr:rin=full:t=arib-std-b67:p=bt2020:m=bt2020nc:r=limited:npl=203,format="
     "yuv420p10le",
     hevc_hdr("arib-std-b67"), "", true},
};

void make_bars_clip(const fs::path& out, const Coding& coding) {
    fs::create_directories(out.parent_path());
    run_or_fail(with({"ffmpeg", "-y", "-v", "error", "-filter_complex",
                      bars_graph(coding.height) + "," + coding.picture},
                     with(coding.encoder, {out.string()})));
}

// The median of each channel inside each bar, of the frame at `seconds`
// decoded to BT.709 RGB by zscale reading it as `read_as` (its own tags when empty).
std::vector<std::array<int, 3>> bars_at(const fs::path& video, double seconds, const std::string& read_as) {
    std::string filter = "zscale=" + (read_as.empty() ? std::string() : read_as + ":") +
                         "p=bt709:t=bt709:npl=203,format=gbrp,format=rgb24";
    const auto r = app::process::run({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", video.string(),
                                      "-frames:v", "1", "-vf", filter, "-f", "image2pipe", "-c:v", "ppm", "pipe:1"});
    std::vector<std::array<int, 3>> bars;
    if (r.exit_code != 0) {
        ADD_FAILURE() << video << " at " << seconds << " s: " << r.err;
        return bars;
    }
    std::istringstream in(r.out);
    std::string magic;
    int w = 0, h = 0, most = 0;
    in >> magic >> w >> h >> most;
    in.get();
    const std::string rgb = r.out.substr(static_cast<std::size_t>(in.tellg()));
    for (std::size_t k = 0; k < BARS.size(); ++k) {
        std::array<int, 3> median{};
        for (int c = 0; c < 3; ++c) {
            std::vector<int> values;
            for (int y = h / 4; y < h * 3 / 4; ++y)
                for (int x = static_cast<int>(k) * BAR + 4; x < static_cast<int>(k + 1) * BAR - 4; ++x)
                    values.push_back(static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c]));
            std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
            median[c] = values[values.size() / 2];
        }
        bars.push_back(median);
    }
    return bars;
}

std::string text_of(const std::vector<std::array<int, 3>>& bars) {
    std::string s;
    for (const auto& b : bars)
        s += "(" + std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + ") ";
    return s;
}

app::Json stated_colours(const fs::path& video) {
    const auto r = app::process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=color_space,color_primaries,color_transfer,color_range", "-of", "json",
                                      video.string()});
    return app::json::parse(r.out)["streams"][0];
}

struct ColourRow {
    const Coding* coding;
    bool first;
};
void PrintTo(const ColourRow& row, std::ostream* out) { *out << row.coding->name << (row.first ? "_first" : ""); }

std::vector<ColourRow> colour_rows() {
    std::vector<ColourRow> rows;
    for (const Coding& c : CODINGS) {
        rows.push_back({&c, false});
        if (c.hdr) rows.push_back({&c, true});
    }
    return rows;
}

class EpisodeJoinColours : public ::testing::TestWithParam<ColourRow> {
protected:
    TempDir tmp;
};

}  // namespace

// Each clip after (or, for HDR, before) a BT.709 one shows its bars in the
// episode as it shows them alone; an HDR clip is brought down to SDR with its
// white white and its greys where the SDR bars it was made from have them.
TEST_P(EpisodeJoinColours, EachClipKeepsItsColoursInTheEpisode) {
    const ColourRow& row = GetParam();
    Coding plain = BT709;
    plain.height = row.coding->height;
    const fs::path project = tmp / "proj";
    const fs::path sdr = project / "06_video_clips" / "plain.mp4", other = project / "06_video_clips" / "other.mp4";
    make_bars_clip(sdr, plain);
    make_bars_clip(other, *row.coding);
    const std::vector<fs::path> clips = row.first ? std::vector{other, sdr} : std::vector{sdr, other};
    const fs::path episode = project / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    media::concat_episode(clips, episode, {.method = &method});
    EXPECT_EQ(method, "encode");
    EXPECT_EQ(stated_colours(episode), app::json::parse(R"({"color_range": "tv", "color_space": "bt709",
                                   "color_transfer": "bt709", "color_primaries": "bt709"})"));

    for (std::size_t place = 0; place < clips.size(); ++place) {
        const bool is_other = clips[place] == other;
        const Coding& coding = is_other ? *row.coding : plain;
        const auto shown = bars_at(episode, static_cast<double>(place) + 0.5, "");
        ASSERT_EQ(shown.size(), BARS.size());
        const std::string where = std::string(coding.name) + " at place " + std::to_string(place) + ": " +
                                  text_of(shown);
        if (coding.hdr) {
            for (int c = 0; c < 3; ++c) EXPECT_GE(shown[6][c], 200) << "white stays white; " << where;
            for (std::size_t k = 8; k < BARS.size(); ++k)
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(shown[k][c], BARS[k][c], 8) << "grey " << k << "; " << where;
            for (std::size_t k = 0; k < 6; ++k)
                for (int c = 0; c < 3; ++c) {
                    if (BARS[k][c] == 0) {
                        EXPECT_LE(shown[k][c], 40) << "bar " << k << "; " << where;
                    } else {
                        EXPECT_GE(shown[k][c], 200) << "bar " << k << "; " << where;
                    }
                }
            continue;
        }
        const auto alone = bars_at(clips[place], 0.5, coding.read_as);
        for (std::size_t k = 0; k < BARS.size(); ++k)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(shown[k][c], alone[k][c], 4)
                    << "bar " << k << " channel " << c << "; alone " << text_of(alone) << "; " << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, EpisodeJoinColours, ::testing::ValuesIn(colour_rows()),
                         [](const ::testing::TestParamInfo<ColourRow>& info) {
                             return std::string(info.param.coding->name) + (info.param.first ? "_first" : "");
                         });

namespace {

// Mean square of both channels of [from, to) of the first sound, as dB of full scale.
double level_db(const fs::path& media_file, double from, double to) {
    const auto r = app::process::run({"ffmpeg", "-v", "error", "-i", media_file.string(), "-vn", "-af",
                                      "atrim=start=" + std::to_string(from) + ":end=" + std::to_string(to),
                                      "-f", "f32le", "-ac", "2", "-c:a", "pcm_f32le", "pipe:1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::size_t count = r.out.size() / sizeof(float);
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, r.out.data() + i * sizeof v, sizeof v);
        sum += static_cast<double>(v) * v;
    }
    return count ? 10 * std::log10(sum / static_cast<double>(count)) : -200;
}

}  // namespace

// A 5.1 clip between stereo ones plays at the level of ffmpeg's standard
// downmix of it (into 16-bit stereo, where the sum of its channels is kept
// below full scale), and the mono and stereo clips at their own.
TEST(EpisodeJoinSound, EachClipPlaysAtTheLevelOfFfmpegsStereoDownmix) {
    TempDir tmp;
    const fs::path clips_folder = tmp / "proj" / "06_video_clips";
    fs::create_directories(clips_folder);
    struct Sound {
        const char* name;
        std::string graph;
    };
    const Sound sounds[] = {
        {"stereo_a", "sine=f=300:d=1,pan=stereo|c0=c0|c1=c0"},
        {"surround", "sine=f=300:d=1[a];sine=f=400:d=1[b];sine=f=500:d=1[c];sine=f=60:d=1[d];"
                     "sine=f=700:d=1[e];sine=f=800:d=1[f];[a][b][c][d][e][f]join=inputs=6:channel_layout=5.1"},
        {"mono", "sine=f=900:d=1"},
        {"stereo_b", "sine=f=600:d=1[l];sine=f=650:d=1[r];[l][r]join=inputs=2:channel_layout=stereo"},
    };
    std::vector<fs::path> clips;
    for (const Sound& s : sounds) {
        clips.push_back(clips_folder / (std::string(s.name) + ".mp4"));
        run_or_fail({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=gray:s=64x64:r=10:d=1",
                     "-filter_complex", s.graph + "[s]", "-map", "0:v", "-map", "[s]", "-c:v", "libx264", "-preset",
                     "ultrafast", "-c:a", "aac", "-b:a", "256k", "-t", "1", clips.back().string()});
    }
    const fs::path episode = tmp / "proj" / "07_final_episodes" / "episode_001.mp4";
    media::concat_episode(clips, episode);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const fs::path downmix = tmp / (std::string(sounds[i].name) + ".wav");
        run_or_fail({"ffmpeg", "-y", "-v", "error", "-i", clips[i].string(), "-vn", "-ac", "2", downmix.string()});
        const double start = static_cast<double>(i);
        EXPECT_NEAR(level_db(episode, start + 0.2, start + 0.8), level_db(downmix, 0.2, 0.8), 1.0) << sounds[i].name;
    }
}

// HDR clips that all state the same description need no join of their
// pictures: they are copied, their packets as they are and still stated HDR.
TEST(EpisodeJoinHdr, AlikeHdrClipsAreCopiedPacketForPacket) {
    TempDir tmp;
    const Coding& hdr = CODINGS[5];
    ASSERT_STREQ(hdr.name, "hdr10_pq");
    std::vector<fs::path> clips;
    std::vector<std::string> packets;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        clips.push_back(tmp / "proj" / "06_video_clips" / name);
        make_bars_clip(clips.back(), hdr);
        const auto own = test_support::video_packets(clips.back());
        ASSERT_FALSE(own.empty());
        packets.insert(packets.end(), own.begin(), own.end());
    }
    const fs::path episode = tmp / "proj" / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    media::concat_episode(clips, episode, {.method = &method});
    EXPECT_EQ(method, "copy");
    EXPECT_EQ(test_support::video_packets(episode), packets);
    EXPECT_EQ(stated_colours(episode)["color_transfer"], "smpte2084");
}
