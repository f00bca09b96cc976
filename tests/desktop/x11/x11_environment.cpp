// The desktop tests of this program run under X11 on an Xvfb of their own:
// the offscreen platform has no clipboard, no primary selection and no window
// stacking, and paste, middle click and dialogs over windows behave there as
// they never do on a user's desktop. The server starts before the first test
// (listing the tests starts none) and ends with the process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "tests/support/xvfb_display.h"

namespace {

class X11Environment : public ::testing::Environment {
public:
    void SetUp() override {
        display_ = std::make_unique<test_support::XvfbDisplay>();
        ASSERT_TRUE(display_->ok()) << display_->error();
        setenv("DISPLAY", display_->name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No desktop session here: keep Qt from looking for one.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XAUTHORITY");
    }
    // The server is left to end with the process (it is told to when its
    // parent dies): the application is never destroyed, and an X connection
    // cut under it would end the process with an error after the tests passed.
    // Held by a pointer that lives as long, it is not counted as leaked.
    void TearDown() override { left_running_ = display_.release(); }

private:
    std::unique_ptr<test_support::XvfbDisplay> display_;
    static inline test_support::XvfbDisplay* left_running_ = nullptr;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new X11Environment);

}  // namespace
