/*
 * Makes test videos with ffmpeg and measures videos by running ffmpeg or ffprobe and parsing what
 * they print. make_clip turns a ClipSpec into a filter graph and an argument list, in which the
 * inputs must come before the output options. On the reading side, frame_at feeds Frame::at and
 * near_color, and sound_between yields raw sample bytes for tone_power and loudness. A failed make
 * throws, while a failed frame or sound read gives an empty result.
 */
#include "tests/support/clips.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/base/process.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

void run_or_throw(const std::vector<std::string>& argv, const std::string& what) {
    const auto r = app::process::run(argv);
    if (r.exit_code != 0) throw std::runtime_error(what + " not made: " + r.err);
}

}  // namespace

void make_clip(const fs::path& out, const ClipSpec& spec) {
    fs::create_directories(out.parent_path());
    const std::string length = std::to_string(spec.seconds);
    // The lower half starts white and is painted gray from half time on, at 1 s for a 2 s clip.
    // The backslash keeps the comma inside gte() from ending the filter.
    std::string picture = "color=c=white:s=" + spec.size + ":r=" + spec.rate + ":d=" + length +
                          ",drawbox=x=0:y=0:w=iw:h=ih/2:color=" + spec.color +
                          ":t=fill,drawbox=x=0:y=ih/2:w=iw:h=ih/2:color=gray:t=fill:enable='gte(t\\," +
                          std::to_string(spec.seconds / 2) + ")'";
    // A 72x128 picture is stored as 128x72; the rotation tag written at the end makes up for the
    // turn.
    if (spec.rotated) picture += ",transpose=2";  // stored turned a quarter to the left
    // Drops 21 frames, so at 30 fps frame 9 stays up from 0.3 s to about 1.03 s. The vfr mode set
    // below keeps that gap; a constant rate would fill it with repeats.
    if (spec.variable_rate) picture += ",select='not(between(n\\,10\\,30))'";
    std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", picture};
    if (spec.sound != "none") {
        const bool cd = spec.sound == "aac44mono";
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(spec.tone) + ":sample_rate=" +
                                     (cd ? "44100" : "48000") + ":duration=" + length,
                                 "-ac", cd ? "1" : "2", "-c:a", spec.sound == "opus" ? "libopus" : "aac"});
    }
    // Such clips come from devices and services that count time in 1/90000 s.
    if (spec.variable_rate) args.insert(args.end(), {"-fps_mode", "vfr", "-video_track_timescale", "90000"});
    if (spec.codec == "hevc")
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none"});
    else
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-t", length});
    if (spec.layout == "faststart") args.insert(args.end(), {"-movflags", "+faststart"});
    if (spec.layout == "fragmented") args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov+default_base_moof"});
    // The tagging pass reads one file and writes another, so a rotated clip is first encoded under
    // a side name.
    const fs::path stored = spec.rotated ? fs::path(out.string() + ".stored.mp4") : out;
    args.push_back(stored.string());
    run_or_throw(args, out.string());
    if (spec.rotated) {
        // Tagged, not re-encoded: players turn it back upright.
        run_or_throw({"ffmpeg", "-y", "-v", "error", "-i", stored.string(), "-c", "copy", "-map", "0",
                      "-metadata:s:v:0", "rotate=270", out.string()},
                     out.string());
        fs::remove(stored);
    }
}

std::array<int, 3> Frame::at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    // Channels run from 0 to 255, so -1 marks a point outside the picture or missing from the
    // data. The index above is used only after this check.
    if (x < 0 || y < 0 || x >= width || y >= height || i + 2 >= rgb.size()) return {-1, -1, -1};
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
}

Frame frame_at(const fs::path& video, double seconds) {
    const auto r = app::process::run({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", video.string(),
                                      "-frames:v", "1", "-f", "image2pipe", "-c:v", "ppm", "pipe:1"});
    Frame f;
    if (r.exit_code != 0) return f;
    std::istringstream in(r.out);
    std::string magic;
    int most = 0;
    in >> magic >> f.width >> f.height >> most;
    // Exactly one whitespace byte parts the PPM header from the pixels. Skipping more could eat
    // pixel bytes that look like spaces; after this, tellg() is the offset of the first pixel.
    in.get();
    // Also taken when ffmpeg succeeds but prints no frame.
    if (magic != "P6") return {};
    f.rgb = r.out.substr(static_cast<std::size_t>(in.tellg()));
    return f;
}

// A name not in the table throws std::out_of_range.
std::array<int, 3> color_rgb(const std::string& name) {
    static const std::map<std::string, std::array<int, 3>> known = {
        {"red", {255, 0, 0}},    {"blue", {0, 0, 255}},     {"lime", {0, 255, 0}},  {"yellow", {255, 255, 0}},
        {"magenta", {255, 0, 255}}, {"cyan", {0, 255, 255}}, {"white", {255, 255, 255}}, {"black", {0, 0, 0}}, {"gray", {128, 128, 128}},
        {"orange", {255, 165, 0}}};
    return known.at(name);
}

// Each channel must be within the tolerance by itself: {255, 0, 0} and {200, 30, 10} differ by 55,
// 30 and 10 and match at 60.
bool near_color(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

std::vector<std::string> video_packets(const fs::path& video) {
    const auto r = app::process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets",
                                      "-show_data_hash", "sha256", "-show_entries", "packet=flags,data_hash", "-of",
                                      "csv=p=0", video.string()});
    std::vector<std::string> packets;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) packets.push_back(line);
    return packets;
}

std::string sound_between(const fs::path& video, double from, double to) {
    const auto r = app::process::run({"ffmpeg", "-v", "error", "-ss", std::to_string(from), "-t",
                                      std::to_string(to - from), "-i", video.string(), "-vn", "-ac", "1", "-ar",
                                      "8000", "-f", "s16le", "pipe:1"});
    return r.exit_code == 0 ? r.out : std::string();
}

namespace {

std::vector<double> samples_of(const std::string& bytes) {
    std::vector<double> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        // Little-endian pairs become values from -1 up to just under 1: bytes FF FF make the short
        // -1, or -1/32768. An odd last byte is ignored.
        out[i] = static_cast<short>(lo | (hi << 8)) / 32768.0;
    }
    return out;
}

}  // namespace

double tone_power(const std::string& bytes, double hz) {
    const std::vector<double> x = samples_of(bytes);
    if (x.empty()) return 0;
    const double k = 2 * std::cos(2 * M_PI * hz / 8000.0);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        // The recurrence resonates at hz, and only its last two values are needed at the end.
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Dividing by the squared count makes the result independent of length: a steady sine of
    // amplitude 0.5 at hz gives about 0.0625, a quarter of its square, while loudness gives 0.125.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(x.size() * x.size());
}

double loudness(const std::string& bytes) {
    const std::vector<double> x = samples_of(bytes);
    double sum = 0;
    for (double v : x) sum += v * v;
    return x.empty() ? 0 : sum / static_cast<double>(x.size());
}

}  // namespace test_support
