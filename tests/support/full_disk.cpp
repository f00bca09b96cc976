/*
 * Builds folders in which writes fail, through mounts that each object undoes in its destructor.
 * One kind mounts a small tmpfs and stuffs it with a filler file; the other binds a folder onto
 * itself and remounts that bind read-only. A refused mount leaves mounted_ false instead of
 * throwing, so a test checks mounted() before it fills or seals.
 */
#include "tests/support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace test_support {

FullDisk::FullDisk(std::size_t kilobytes) {
    std::string templ = (std::filesystem::temp_directory_path() / "vnt-full-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    // One inode a kilobyte: a project's many small files run out of room, not of names.
    const std::size_t inodes = kilobytes < 256 ? 256 : kilobytes;
    // The default 256 gives size=256k,nr_inodes=256; with 64 the size is 64k and the inodes stay
    // at 256.
    const std::string options = "size=" + std::to_string(kilobytes) + "k,nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
}

void FullDisk::fill() {
    const int fd = ::open((path_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'x');
    // Blocks of 4096 bytes run until a write fails, then single bytes take any remainder.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

void FullDisk::free_space() {
    std::error_code ec;
    std::filesystem::remove(path_ / ".filler", ec);
}

FullDisk::~FullDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ReadOnlyFolder::ReadOnlyFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "vnt-readonly-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    owned_ = true;
    bind();
}

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path existing) : path_(std::move(existing)) { bind(); }

void ReadOnlyFolder::bind() {
    mounted_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

void ReadOnlyFolder::seal() {
    if (!mounted_) return;
    // Changes the flags of this bind alone; the file system beneath stays writable, which release
    // relies on.
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error("read-only remount failed: " + std::to_string(errno));
}

void ReadOnlyFolder::release() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    mounted_ = false;
}

ReadOnlyFolder::~ReadOnlyFolder() {
    // Unmount first: remove_all cannot delete through a sealed mount.
    release();
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
