/*
 * Forks an Xvfb child and reads back, through a pipe, the display number it picks. The constructor
 * blocks until a full line arrives, the pipe closes or the deadline passes; a failure leaves a
 * text in error_ and name_ empty. The child runs until the destructor stops and reaps it, so the
 * object must outlive its X clients.
 */
#include "tests/support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace test_support {

XvfbDisplay::XvfbDisplay(const std::string& screen, double deadline_seconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid_ == 0) {
        // The server must not outlive a test process that dies.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Covers a parent that died before prctl took effect, when no signal would come.
        if (::getppid() != parent) ::_exit(127);
        ::close(fds[0]);
        // -displayfd makes Xvfb choose a free display and write its number
        // there, so tests running side by side never fight over one.
        const int out = ::dup(fds[1]);
        // The duplicate lacks close-on-exec, so it stays open in Xvfb while fds[1] closes at exec.
        const std::string fd = std::to_string(out);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_seconds);
    while (got.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // With the parent's write end closed, an Xvfb that exits early ends the wait here, before
        // the deadline.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto end = got.find('\n');
    if (end == std::string::npos || end == 0) {
        error_ = "Xvfb gave no display (is it installed?)";
        return;
    }
    // "99\n" gives end 2 and the name ":99".
    name_ = ":" + got.substr(0, end);
}

XvfbDisplay::~XvfbDisplay() {
    // A start that timed out also left pid_ set, so its child is stopped here too.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace test_support
