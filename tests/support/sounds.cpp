/*
 * Makes audio inputs for tests in two ways: one runs the ffmpeg program to write a file, the other
 * assembles a 44-byte WAV header in memory.
 */
#include "tests/support/sounds.h"

#include <stdexcept>

#include "app/base/process.h"

namespace test_support {

void write_sound(const std::filesystem::path& out, const std::string& format, double seconds) {
    if (seconds <= 0) throw std::invalid_argument("a tone needs a length");  // lavfi would run forever
    const auto r = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=300:sample_rate=44100:duration=" + std::to_string(seconds),
                                      "-ac", "2", "-f", format, out.string()});
    if (r.exit_code != 0) throw std::runtime_error("test sound not made: " + r.err);
}

std::string silent_wav() {
    const auto le = [](unsigned v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    // The RIFF size 36 counts what follows it: 4 for WAVE, 24 for the fmt chunk and 8 for the
    // header of the empty data chunk. 32000 is 16000 samples times 2 bytes.
    return "RIFF" + le(36, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
           le(2, 2) + le(16, 2) + "data" + le(0, 4);
}

}  // namespace test_support
