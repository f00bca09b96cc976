/*
 * Forks a process, runs a function in it and turns however it ends into one integer. Output is
 * flushed on both sides because _exit skips the stdio buffers.
 */
#include "tests/support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace test_support {

pid_t start_child(const std::function<int()>& body) {
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    int code = 99;
    try {
        // Only the low eight bits reach the parent, so 256 reads as 0.
        code = body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        code = 98;
    } catch (...) {
        code = 97;
    }
    std::fflush(nullptr);
    ::_exit(code);
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    // SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int run_in_child(const std::function<int()>& body) { return wait_child(start_child(body)); }

}  // namespace test_support
