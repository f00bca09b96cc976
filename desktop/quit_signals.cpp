#include "desktop/quit_signals.h"

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace desktop::quit_signals {

namespace {

constexpr int NUMBERS[3] = {SIGTERM, SIGINT, SIGHUP};
// What each signal did before `install`, put back by `release`.
struct sigaction earlier[3];
bool installed = false;
// [0] written by the handler, [1] read on the GUI thread.
int pair_fds[2] = {-1, -1};

std::function<void(int)>& callback() {
    static std::function<void(int)> held;
    return held;
}

void on_quit_signal(int number) {
    // Only async-signal-safe calls here: one byte into the socket, errno kept.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(pair_fds[0], &byte, 1);
    errno = saved;
}

}  // namespace

void install(std::function<void(int)> on_signal) {
    static QSocketNotifier* notifier = nullptr;
    callback() = std::move(on_signal);
    if (!notifier) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_fds) != 0) return;
        // A handler never blocks on a full socket: a signal beyond what it holds is dropped.
        ::fcntl(pair_fds[0], F_SETFL, ::fcntl(pair_fds[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(pair_fds[1], F_SETFL, ::fcntl(pair_fds[1], F_GETFL) | O_NONBLOCK);
        notifier = new QSocketNotifier(pair_fds[1], QSocketNotifier::Read);  // lives as long as the program
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
            unsigned char byte = 0;
            while (::read(pair_fds[1], &byte, 1) == 1)
                if (callback()) callback()(byte);
        });
    }
    if (installed) return;
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(NUMBERS[i], &action, &earlier[i]);
    installed = true;
}

void release() {
    if (!installed) return;
    for (int i = 0; i < 3; ++i) ::sigaction(NUMBERS[i], &earlier[i], nullptr);
    installed = false;
    callback() = nullptr;
}

}  // namespace desktop::quit_signals
