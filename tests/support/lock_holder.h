#pragma once
// Another process holding a project's file lock, as a job or picture work of
// another program does: the lock is the kernel's, so only a second process
// shows how the code meets it.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace test_support {

class LockHeldElsewhere {
public:
    // Forks a child that takes the lock of `file` and keeps it until it is
    // killed; a non-empty `work` is written as what the holder makes.
    explicit LockHeldElsewhere(const std::filesystem::path& file, const std::string& work = "");
    ~LockHeldElsewhere();
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

    // Whether the child got the lock.
    bool held() const { return held_; }
    // Kills the child now: the code wait_child gives (128 + SIGKILL).
    int end();

private:
    pid_t child_ = -1;
    int ready_[2] = {-1, -1};
    int hold_[2] = {-1, -1};
    bool held_ = false;
};

}  // namespace test_support
