#pragma once
// Work run in a forked child process, for behaviour that only shows between
// processes (file locks, two writers of one project). The child runs the body
// and leaves with its result through _exit, never returning into the test.
#include <sys/types.h>

#include <functional>

namespace test_support {

// Starts the body in a child; its return value becomes the exit code.
pid_t start_child(const std::function<int()>& body);
// Waits for the child: its exit code, or 128 + signal when a signal ended it.
int wait_child(pid_t pid);
// start_child then wait_child.
int run_in_child(const std::function<int()>& body);

}  // namespace test_support
