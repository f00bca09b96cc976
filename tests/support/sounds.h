#pragma once
// Sound files for tests, made by the real ffmpeg.
#include <filesystem>
#include <string>

namespace test_support {

// A short sine tone in the given ffmpeg output format ("wav", "mp3", …).
// `seconds` must be above zero.
void write_sound(const std::filesystem::path& out, const std::string& format, double seconds = 0.3);
// A well-formed 16 kHz mono PCM WAV holding no samples at all.
std::string silent_wav();

}  // namespace test_support
