/*
 * Forks a child that tries for the file lock and reports 'y' or 'n' through the ready_ pipe, then
 * blocks reading hold_ until end() kills it. The constructor returns only after that report, so
 * held() is settled by then.
 */
#include "tests/support/lock_holder.h"

#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "app/pipeline/job_lock.h"
#include "app/project/storage.h"
#include "tests/support/child_process.h"

namespace test_support {

LockHeldElsewhere::LockHeldElsewhere(const std::filesystem::path& file, const std::string& work) {
    if (::pipe(ready_) != 0 || ::pipe(hold_) != 0) throw std::runtime_error("pipe failed");
    child_ = start_child([&] {
        auto lock = app::storage::FileLock::try_acquire(file);
        if (lock && !work.empty()) app::pipeline::describe_images_work(*lock, work);
        const char c = lock ? 'y' : 'n';
        if (::write(ready_[1], &c, 1) != 1) return 2;
        char wait = 0;  // nothing is ever written: the child waits to be killed
        return ::read(hold_[0], &wait, 1) < 0 ? 3 : 0;
    });
    char c = 0;
    held_ = ::read(ready_[0], &c, 1) == 1 && c == 'y';
}

int LockHeldElsewhere::end() {
    // A second call finds child_ at -1 and stops here, so the destructor can follow an explicit
    // end().
    if (child_ < 0) return -1;
    ::kill(child_, SIGKILL);
    const int code = wait_child(child_);
    child_ = -1;
    return code;
}

LockHeldElsewhere::~LockHeldElsewhere() {
    end();
    for (int fd : {ready_[0], ready_[1], hold_[0], hold_[1]})
        if (fd >= 0) ::close(fd);
}

}  // namespace test_support
