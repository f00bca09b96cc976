#pragma once
// The signals that end the program from outside (SIGTERM, SIGINT, and SIGHUP,
// which a desktop session sends when it ends), turned into a call on the GUI
// thread: the handler only writes the signal's number into a socket pair, and
// a socket notifier reads it there, where the windows may be closed.
#include <functional>

namespace desktop::quit_signals {

// Installs the handlers; `on_signal` runs on the GUI thread with the signal's
// number, once per signal received. Installing again replaces the callback.
void install(std::function<void(int)> on_signal);
// Puts back what the signals did before `install`: once the windows are gone,
// a signal ends the program at once.
void release();

}  // namespace desktop::quit_signals
