#pragma once
// SHA-256 of a file's bytes, cached for the life of the process by path, size
// and modification time, so each version of a reference image is read once
// however many clips and services ask for it. Safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace app::hashing {

// 64 lower-case hexadecimal characters. FileError when the path cannot be
// queried, opened or read (nothing is cached then).
std::string file_sha256(const std::filesystem::path& path);

// The cached computation; `size` and `mtime_ns` only make the key distinct
// for each version of the file.
std::string _digest(const std::string& path, std::int64_t size, std::int64_t mtime_ns);

// Room for every clip of a long series (100 episodes of 24 and more) with its
// pictures: a pass over more files than it holds would find none of them.
inline constexpr std::size_t CACHE_CAPACITY = 8192;

// Lower-case hexadecimal form of raw bytes.
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace app::hashing
