#pragma once
// Real tiny clips made by ffmpeg, in the forms video services hand back,
// and what a test reads out of a joined episode.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Each frame shows the clip's colour over its top half, and below white in
// the clip's first half and gray in its second: a clip played sideways,
// stretched, too fast or frozen is told from one played upright at its time.
struct ClipSpec {
    std::string color = "red";
    int tone = 300;             // Hz of its sine; the sound tells the clip
    double seconds = 2.0;
    std::string size = "72x128";  // as shown
    std::string rate = "30";
    bool variable_rate = false;  // frames 10 to 30 left out, the rest keep their times
    bool rotated = false;        // stored landscape with a rotation tag that shows it upright
    std::string sound = "aac";   // "aac" (48 kHz stereo), "aac44mono", "opus" or "none"
    std::string codec = "h264";  // or "hevc"
    std::string layout = "faststart";  // index first; "end" index last; "fragmented"
};

void make_clip(const std::filesystem::path& out, const ClipSpec& spec);

// The frame shown at `seconds`, as RGB bytes, with its size.
struct Frame {
    int width = 0, height = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const;
};
Frame frame_at(const std::filesystem::path& video, double seconds);

// The RGB value of an ffmpeg colour name the fixtures use.
std::array<int, 3> color_rgb(const std::string& name);
// Whether two colours are alike after lossy coding.
bool near_color(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 60);

// The first video stream's packets in file order, each as its flags and the
// SHA-256 of its data: a copy keeps them all as they are.
std::vector<std::string> video_packets(const std::filesystem::path& video);

// The sound of [from, to) as mono samples at 8 kHz; empty when there is none.
std::string sound_between(const std::filesystem::path& video, double from, double to);
// The power of `hz` in 16-bit mono samples at 8 kHz (Goertzel), per sample.
double tone_power(const std::string& samples, double hz);
// Mean square of the samples, in units of full scale squared.
double loudness(const std::string& samples);

}  // namespace test_support
