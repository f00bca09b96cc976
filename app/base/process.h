#pragma once
// The one child-process runner: an argument vector started without a shell,
// standard output and standard error captured, a time-out after which the
// child (and anything it started) is killed, and a stop callable looked at
// while the child runs. A child is killed when the process that started it
// dies, so nothing it writes outlives a killed engine.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"

namespace app::process {

// The child outlived its time-out and was killed. A kind of its own: callers
// let it through where they turn ordinary failures into their own errors.
class TimeoutExpired : public Error {
public:
    TimeoutExpired(std::string program, double seconds);
    const std::string& program() const { return program_; }
    double seconds() const { return seconds_; }

private:
    std::string program_;
    double seconds_;
};

// The stop callable answered true while the child ran; the child was killed.
class Stopped : public Error {
public:
    using Error::Error;
};

// A descriptor of ours, closed when its holder ends.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset();
};

struct Options {
    double timeout = 0;               // seconds; 0 means no limit
    std::function<bool()> stop;       // polled about every 50 ms; true kills the child
    std::filesystem::path cwd;        // working folder; empty keeps ours
    std::optional<int> cpu;           // the one processor the child may run on; none leaves ours
    // Descriptors the child gets as its standard input (instead of an empty
    // one) and its standard output (instead of one gathered into
    // Result::out). run() takes them over and closes them once the child
    // holds its copies, so the child alone then keeps a pipe's end open.
    int input = -1;
    int output = -1;
};

struct Result {
    int exit_code = 0;                // the child's exit status; 128 + signal when a signal ended it
    std::string out;                  // standard output, bytes as written
    std::string err;                  // standard error, bytes as written

    // Standard error as UTF-8 text, undecodable bytes replaced by U+FFFD.
    std::string err_text() const;
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the rest as its
// arguments, standard input empty. A program that cannot be started raises
// FileError with the program name and the system's reason; the time-out raises
// TimeoutExpired and the stop callable Stopped, both after killing the child.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// The executable that PATH gives for a name, or nothing.
std::optional<std::filesystem::path> which(const std::string& name);

// Bytes as UTF-8 text with every undecodable byte replaced by U+FFFD.
std::string decode_replace(std::string_view bytes);

}  // namespace app::process
