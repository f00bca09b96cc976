/*
 * Builds short synthetic clips, joins them into an episode with concat_episode, and checks the
 * result by decoding it. Colour tells which clip is on screen, the lower half of the picture tells
 * which second of that clip is playing, and the tone tells whose sound is heard. A table of rows
 * drives the main test, each row altering one clip and naming the join method expected. Two
 * further tests cover a requested frame size and the check that can turn a copy into a full
 * encode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/process.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/media_core.h"
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace media = app::media;
using test_support::ClipSpec;
using test_support::TempDir;

namespace {

// The clip at each place of a three-clip episode: its colour and tone.
ClipSpec at_place(int place) {
    // Each place has its own colour and tone, so a clip that is swapped, repeated or shifted in
    // the episode shows up in both picture and sound. There are three entries, so place must be 0,
    // 1 or 2.
    static const char* colors[] = {"red", "blue", "lime"};
    static const int tones[] = {300, 500, 700};
    ClipSpec spec;
    spec.color = colors[place];
    spec.tone = tones[place];
    return spec;
}

// One case of the table: a change made to a single clip, and the method the join must then report.
struct Row {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores, as gtest requires.
    const char* name;
    // What differs in the middle clip (or the first, where `first` is set).
    void (*change)(ClipSpec&);
    // Set to alter clip 0 instead of clip 1, for a difference that matters when the episode opens
    // with it.
    bool first = false;
    // Compared with the text concat_episode reports: "copy" or "encode".
    const char* method = "encode";
};
// gtest finds this by argument-dependent lookup, so it must stay in Row's namespace; without it a
// failure would print the raw bytes of the row.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row ROWS[] = {
    {"alike", [](ClipSpec&) {}, false, "copy"},
    {"frame_rate", [](ClipSpec& c) { c.rate = "25"; }},
    {"frame_size", [](ClipSpec& c) { c.size = "108x192"; c.rate = "24"; }},
    {"landscape", [](ClipSpec& c) { c.size = "128x72"; }},
    {"rotated", [](ClipSpec& c) { c.rotated = true; }},
    {"variable_rate", [](ClipSpec& c) { c.variable_rate = true; }},
    {"no_sound_first", [](ClipSpec& c) { c.sound = "none"; }, true},
    {"no_sound_middle", [](ClipSpec& c) { c.sound = "none"; }},
    {"sound_rate_and_layout", [](ClipSpec& c) { c.sound = "aac44mono"; }},
    {"opus", [](ClipSpec& c) { c.sound = "opus"; }},
    {"hevc", [](ClipSpec& c) { c.codec = "hevc"; }},
    // The layout of the file is no difference of its streams: these stay copies.
    {"index_at_end", [](ClipSpec& c) { c.layout = "end"; }, false, "copy"},
    {"fragmented", [](ClipSpec& c) { c.layout = "fragmented"; }, false, "copy"},
};

// The rectangle a clip shown at `w`x`h` takes in the episode's frame.
struct Fit {
    int x, y, w, h;
};
// Scales by the tighter side and centres the rest, cutting fractions off. A 128x72 clip in a
// 90x160 frame has scale min(0.703, 2.22), so it is 90x50 at x 0, y 55.
Fit fitted(int w, int h, int frame_w, int frame_h) {
    const double scale = std::min(static_cast<double>(frame_w) / w, static_cast<double>(frame_h) / h);
    const int fw = static_cast<int>(w * scale), fh = static_cast<int>(h * scale);
    return {(frame_w - fw) / 2, (frame_h - fh) / 2, fw, fh};
}

// Splits "128x72" into 128 and 72. Nothing is swapped for a rotated clip, so size is read as the
// upright picture a viewer should see.
std::pair<int, int> shown(const ClipSpec& c) {
    const auto x = c.size.find('x');
    return {std::stoi(c.size.substr(0, x)), std::stoi(c.size.substr(x + 1))};
}

class EpisodeJoin : public ::testing::TestWithParam<Row> {
protected:
    // gtest makes a new fixture for every row, so rows can reuse the same file names without
    // meeting each other's clips.
    TempDir tmp;
};

}  // namespace

// Every row is one way the clips of an episode differ as services hand them
// back: the episode must play each clip whole, at its own time and speed,
// upright, with its own sound, and be as long as its clips.
TEST_P(EpisodeJoin, PlaysEachClipAtItsTimeWithItsOwnSound) {
    const Row& row = GetParam();
    const fs::path project = tmp / "proj";
    std::vector<ClipSpec> specs = {at_place(0), at_place(1), at_place(2)};
    row.change(specs[row.first ? 0 : 1]);
    std::vector<fs::path> clips;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        clips.push_back(project / "06_video_clips" / ("c" + std::to_string(i) + ".mp4"));
        test_support::make_clip(clips.back(), specs[i]);
    }
    // The prediction made from the clips alone must agree with the method the join really takes,
    // checked below.
    EXPECT_EQ(media::clips_join_by_copy(clips), std::string(row.method) == "copy");

    const fs::path episode = project / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    ASSERT_EQ(media::concat_episode(clips, episode, {.method = &method}), episode.string());
    EXPECT_EQ(method, row.method);

    const std::optional<double> decoded = media::decoded_seconds(episode);
    ASSERT_TRUE(decoded.has_value()) << "the episode does not decode";
    // Three clips of two seconds each.
    EXPECT_NEAR(*decoded, 6.0, 0.15);
    const auto probed = app::json::parse(
        app::process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height,r_frame_rate,avg_frame_rate", "-of", "json", episode.string()})
            .out)["streams"][0];
    // A copy keeps each clip's own timestamps; an encode has one rate.
    if (method == "encode") EXPECT_EQ(probed["r_frame_rate"], probed["avg_frame_rate"]) << "one constant frame rate";

    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Clip i should fill the span from 2i to 2i + 2 seconds, whatever was changed in it or in
        // the clip before it.
        const double start = 2.0 * static_cast<double>(i);
        const auto [w, h] = shown(specs[i]);
        // Two moments on either side of the clip's change at 1.0 s, all at least 0.3 s from that
        // change and from the joins, so a small timing error doesn't pick the wrong picture.
        for (const double into : {0.3, 0.7, 1.3, 1.7}) {
            const test_support::Frame frame = test_support::frame_at(episode, start + into);
            // Stops the test here, because the pixel reads below need a decoded frame.
            ASSERT_GT(frame.width, 0);
            EXPECT_EQ(frame.width, probed["width"]) << "one frame size, at " << start + into << " s";
            EXPECT_EQ(frame.height, probed["height"]) << "one frame size, at " << start + into << " s";
            // Where the clip should lie inside the bars. The upper quarter point carries the
            // clip's colour; the lower one is white in its first second and gray in its second.
            const Fit fit = fitted(w, h, frame.width, frame.height);
            const int x = fit.x + fit.w / 2;
            EXPECT_TRUE(test_support::near_color(frame.at(x, fit.y + fit.h / 4), test_support::color_rgb(specs[i].color)))
                << "clip " << i << " at " << start + into << " s";
            EXPECT_TRUE(test_support::near_color(frame.at(x, fit.y + fit.h * 3 / 4),
                                                 test_support::color_rgb(into < 1.0 ? "white" : "gray")))
                << "clip " << i << " shows its own moment at " << start + into << " s";
        }

        // A quarter second is left off each end to keep the neighbours' tones out of the
        // measurement.
        const std::string sound = test_support::sound_between(episode, start + 0.25, start + 1.75);
        ASSERT_FALSE(sound.empty()) << "the episode has sound";
        // A clip without sound must still take up its span as silence, or the tones of later clips
        // would move earlier. It has no tone to measure, so the rest is skipped.
        if (specs[i].sound == "none") {
            EXPECT_LT(test_support::loudness(sound), 1e-5) << "clip " << i << " is silent";
            continue;
        }
        // Power at the clip's own tone, the yardstick for the comparisons below: 500 Hz for the
        // middle clip against 300 and 700.
        const double own = test_support::tone_power(sound, specs[i].tone);
        EXPECT_GT(test_support::loudness(sound), 1e-3) << "clip " << i << " keeps its sound";
        for (const auto& other : specs)
            if (other.tone != specs[i].tone)
                EXPECT_GT(own, 20 * test_support::tone_power(sound, other.tone))
                    << "clip " << i << " plays its own tone in its span, not " << other.tone << " Hz";
        // Played at the wrong rate a tone moves off its pitch.
        EXPECT_GT(own, 20 * test_support::tone_power(sound, specs[i].tone * 48000.0 / 44100.0))
            << "clip " << i << " at its pitch";
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, EpisodeJoin, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(EpisodeJoinFrame, ClipsAreFittedIntoTheFrameAskedForAndAStereoEpisodeOf48kHz) {
    TempDir tmp;
    std::vector<fs::path> clips;
    ClipSpec portrait = at_place(0), landscape = at_place(1);
    landscape.size = "128x72";
    landscape.sound = "aac44mono";
    for (const auto& [name, spec] : {std::pair{"a.mp4", portrait}, std::pair{"b.mp4", landscape}}) {
        clips.push_back(tmp / "proj" / "06_video_clips" / name);
        test_support::make_clip(clips.back(), spec);
    }
    const fs::path episode = tmp / "proj" / "07_final_episodes" / "episode_001.mp4";
    media::concat_episode(clips, episode, {.frame = {90, 160}});
    // Half a second into the second clip, while its lower half is still white.
    const test_support::Frame frame = test_support::frame_at(episode, 2.5);
    EXPECT_EQ(frame.width, 90);
    EXPECT_EQ(frame.height, 160);
    // The landscape clip keeps its shape between bars: never stretched.
    EXPECT_TRUE(test_support::near_color(frame.at(45, 10), test_support::color_rgb("black")));
    // The picture covers rows 55 to 104, so its halves meet near row 80; six rows either way lands
    // in the colour above and the white below.
    EXPECT_TRUE(test_support::near_color(frame.at(45, 80 - 6), test_support::color_rgb("blue")));
    EXPECT_TRUE(test_support::near_color(frame.at(45, 80 + 6), test_support::color_rgb("white")));
    const auto r = app::process::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "stream=sample_rate,channels,codec_name", "-of", "json", episode.string()});
    const auto audio = app::json::parse(r.out)["streams"][0];
    EXPECT_EQ(audio["codec_name"], "aac");
    // ffprobe writes the sample rate as a JSON string but the channel count as a number.
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);
}

// The check before a join takes the episode's place, and a copy it refuses
// goes on to the full join instead of failing the episode.
TEST(EpisodeJoinCheck, RefusesJoinsTooShortTooLongOrSilent) {
    TempDir tmp;
    const fs::path sounding = tmp / "sounding.mp4", silent = tmp / "silent.mp4", broken = tmp / "broken.mp4";
    ClipSpec spec;
    spec.seconds = 3.0;
    test_support::make_clip(sounding, spec);
    spec.sound = "none";
    test_support::make_clip(silent, spec);
    test_support::write_file(broken, "not a video");
    struct Case {
        fs::path joined;
        std::vector<double> clips;
        // Whether the clips are said to have sound. Silence is refused only when this is true;
        // sound in the join that the clips were not said to have is accepted.
        bool sound;
        std::string starts;  // empty: accepted
    } cases[] = {
        {sounding, {1.5, 1.5}, true, ""},
        {sounding, {1.2, 1.2, 1.2}, false, ""},  // within half a second per clip
        {silent, {3.0}, false, ""},
        {sounding, {9.0}, true, "视频只有 3."},
        {sounding, {1.0, 1.0}, true, "合成的视频长 3."},
        {silent, {1.5, 1.5}, true, "合成的视频没有声音，片段却有声音"},
        {broken, {1.0}, true, "视频文件不完整或已损坏，无法解码"},
        {tmp / "missing.mp4", {1.0}, true, "视频文件为空或不存在"},
    };
    for (const auto& c : cases) {
        const std::string defect = media::episode_join_defect(c.joined, c.clips, c.sound);
        // An empty prefix would match every message, so accepted cases are compared for equality
        // instead. Searching backwards from position 0 can match only at the very start of the
        // text.
        if (c.starts.empty())
            EXPECT_EQ(defect, "") << c.joined << " " << c.clips.size();
        else
            EXPECT_EQ(defect.rfind(c.starts, 0), 0u) << defect;
    }
    // The table pins only the beginnings; this pins one whole message, with both lengths given to
    // one decimal.
    EXPECT_EQ(media::episode_join_defect(sounding, {1.0, 1.0}, true), "合成的视频长 3.0 秒，片段共 2.0 秒，画面与时间轴错位");

    // Alike clips whose copy comes out longer than they are said to be: the
    // full join fits each to its length.
    const fs::path project = tmp / "proj";
    std::vector<fs::path> clips;
    for (int place : {0, 1}) {
        clips.push_back(project / "06_video_clips" / ("c" + std::to_string(place) + ".mp4"));
        test_support::make_clip(clips.back(), at_place(place));
    }
    const fs::path episode = project / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    // The clips really last two seconds each, so a plain copy would run four seconds against the
    // two stated here.
    media::concat_episode(clips, episode, {.clip_seconds = {1.0, 1.0}, .method = &method});
    EXPECT_EQ(method, "encode");
    // A file that doesn't decode counts as 0 seconds and fails the comparison.
    EXPECT_NEAR(media::decoded_seconds(episode).value_or(0), 2.0, 0.1);
    // With each clip cut to one second, 1.5 s falls in the second clip; uncut, the first clip's
    // red would still be showing.
    EXPECT_TRUE(test_support::near_color(test_support::frame_at(episode, 1.5).at(36, 32),
                                         test_support::color_rgb("blue")));
}
