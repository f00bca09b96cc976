#pragma once
// An X server of the test's own (Xvfb on a display it picks itself), for the
// desktop tests that must run under X11: the offscreen platform has no
// clipboard, no primary selection and no window stacking, so a paste, a middle
// click or a dialog over windows behaves there as it never does on a desktop.
#include <sys/types.h>

#include <string>

namespace test_support {

class XvfbDisplay {
public:
    // Starts Xvfb with one screen of the given size; `ok()` says whether it
    // answered with its display within the deadline.
    explicit XvfbDisplay(const std::string& screen = "1920x1080x24", double deadline_seconds = 30);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return !name_.empty(); }
    // ":N", as DISPLAY takes it.
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace test_support
