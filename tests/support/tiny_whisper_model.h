#pragma once
// A tiny but complete whisper.cpp model file, so the real engine loads and
// transcribes in a test: the multilingual vocabulary (Chinese characters as
// text tokens), one encoder and one decoder layer of width 32, and
// deterministic pseudo-random weights. What it hears is nonsense; a short text
// context keeps every decode to a few tokens. About 4 MB.
#include <cstdint>
#include <filesystem>

namespace test_support {

void write_tiny_whisper_model(const std::filesystem::path& file, std::uint64_t seed = 1);

}  // namespace test_support
