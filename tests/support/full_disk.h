#pragma once
// A disk with no room left, for tests of failed writes: a tmpfs of a few
// hundred kilobytes (or as many as a test's project needs) mounted for one
// test, which `fill` takes to the last block and `free_space` gives back.
// Mounting needs root; without it `mounted()` is false and the test says so
// and skips.
#include <cstddef>
#include <filesystem>

namespace test_support {

class FullDisk {
public:
    explicit FullDisk(std::size_t kilobytes = 256);
    ~FullDisk();  // unmounts and removes the mount point
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    bool mounted() const { return mounted_; }
    // The mounted folder; folders can still be made in it, files get no data.
    const std::filesystem::path& path() const { return path_; }
    // Takes every free block: from now on writes of data fail with ENOSPC.
    void fill();
    // Gives back what `fill` took: writes succeed again.
    void free_space();

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// A folder on a read-only file system, for tests of refused writes: the
// folder bound onto itself, filled while the bind is writable, then mounted
// again read-only by `seal`. Permissions refuse nothing to root, a read-only
// mount refuses everyone. Mounting needs root; without it `mounted()` is
// false and the test skips.
class ReadOnlyFolder {
public:
    ReadOnlyFolder();  // a new folder of its own, removed at the end
    explicit ReadOnlyFolder(std::filesystem::path existing);  // a folder the test made, kept
    ~ReadOnlyFolder();  // unmounts
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }
    // From now on nothing in the folder can be made, changed or removed.
    void seal();
    // Writable again, as it was before `seal`.
    void release();

private:
    void bind();
    std::filesystem::path path_;
    bool owned_ = false;
    bool mounted_ = false;
};

}  // namespace test_support
