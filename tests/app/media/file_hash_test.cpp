#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "app/base/errors.h"
#include "app/media/file_hash.h"
#include "tests/support/temp_dir.h"

using app::hashing::_digest;
using app::hashing::file_sha256;
using test_support::TempDir;
using test_support::write_file;

namespace {

void set_mtime(const std::filesystem::path& p, const timespec& when) {
    timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

timespec mtime_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
}

}  // namespace

TEST(FileHash, StandardDigestsIncludingEmptyFile) {
    TempDir dir;
    write_file(dir / "abc.bin", "abc");
    write_file(dir / "empty.bin", "");
    EXPECT_EQ(file_sha256(dir / "abc.bin"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(file_sha256((dir / "empty.bin").string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileHash, NewVersionReadAgainSameSizeAndTimeKeepsCachedDigest) {
    TempDir dir;
    const auto p = dir / "ref.png";
    write_file(p, "first");
    const std::string first = file_sha256(p);
    const timespec t = mtime_of(p);

    // Same size, same modification time to the nanosecond: the cache answers
    // without reading the new bytes.
    write_file(p, "FIRST");
    set_mtime(p, t);
    EXPECT_EQ(file_sha256(p), first);

    // A different time or a different size gives the new digest.
    timespec later = t;
    later.tv_nsec = (later.tv_nsec + 1) % 1000000000;
    set_mtime(p, later);
    const std::string upper = file_sha256(p);
    EXPECT_NE(upper, first);
    write_file(p, "first-longer");
    set_mtime(p, later);
    EXPECT_NE(file_sha256(p), upper);
}

TEST(FileHash, FailuresAreNotCached) {
    TempDir dir;
    const auto p = dir / "gone.png";
    write_file(p, "bytes");
    file_sha256(p);
    std::filesystem::remove(p);
    EXPECT_THROW(file_sha256(p), app::FileError);
    EXPECT_THROW(file_sha256(dir.path()), app::FileError);  // a folder cannot be read
}

TEST(FileHash, RelativeAndAbsolutePathsAreTwoKeysWithOneDigest) {
    TempDir dir;
    write_file(dir / "r.png", "same");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string relative = file_sha256("r.png");
    std::filesystem::current_path(old);
    EXPECT_EQ(relative, file_sha256(dir / "r.png"));
}

TEST(FileHash, LeastRecentlyUsedEntryDroppedPastCapacity) {
    TempDir dir;
    const std::string p = (dir / "lru.bin").string();
    write_file(p, "v1");
    const std::string v1 = _digest(p, 0, 0);
    const std::string kept = _digest(p, 1, 0);
    for (std::int64_t i = 2; i <= static_cast<std::int64_t>(app::hashing::CACHE_CAPACITY); ++i) {
        _digest(p, i, 0);
        if (i == 1000) _digest(p, 1, 0);  // refreshed: stays
    }
    write_file(p, "v2");
    EXPECT_EQ(_digest(p, 1, 0), kept);   // still cached
    EXPECT_NE(_digest(p, 0, 0), v1);     // dropped, read again
}

// Two files exchanged by hand (renamed through a third name) while they are
// hashed: whatever a hash read at the moment of each rename, the digest the
// cache then gives for each file as it is is that of its own bytes. Each round
// writes new files, so every version is one the cache has not seen.
TEST(FileHash, FilesExchangedWhileHashedKeepTheDigestOfTheirOwnBytes) {
    TempDir dir;
    const auto a = dir / "a.mp4", b = dir / "b.mp4", aside = dir / "aside.mp4";
    std::mt19937 random(102);
    std::int64_t fresh_key = -1;  // a key no file has: the bytes read now
    const auto exchange = [&] {
        std::filesystem::rename(a, aside);
        std::filesystem::rename(b, a);
        std::filesystem::rename(aside, b);
    };
    // Bytes of a length no other file of the test has: a version of its own
    // however coarse the file times.
    const auto bytes = [&](int length) {
        std::string out(static_cast<std::size_t>(length), ' ');
        for (char& c : out) c = static_cast<char>('a' + random() % 26);
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(a, bytes(100 + round * 2));
        write_file(b, bytes(101 + round * 2));
        std::atomic<bool> done{false};
        std::thread hand([&] {
            for (int i = 0, n = 1 + static_cast<int>(random() % 8); i < n; ++i) exchange();
            done = true;
        });
        while (!done)
            for (const auto& path : {a, b}) {
                try {
                    file_sha256(path);
                } catch (const app::FileError&) {
                    // caught between two renames: not there
                }
            }
        hand.join();
        for (int side = 0; side < 2; ++side, exchange())
            for (const auto& path : {a, b}) EXPECT_EQ(file_sha256(path), _digest(path.string(), fresh_key--, 0)) << path;
    }
}
