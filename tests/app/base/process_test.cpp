#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/base/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace process = app::process;
using Clock = std::chrono::steady_clock;

namespace {
process::Options limit(double seconds) {
    process::Options o;
    o.timeout = seconds;
    return o;
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

TEST(Process, ArgumentsReachTheProgramWordForWordWithoutAShell) {
    // Shell syntax in an argument stays text: no expansion, no second command.
    const auto r = process::run({"printf", "%s|%s", "$HOME; echo hacked", "a b'\"c"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "$HOME; echo hacked|a b'\"c");
    EXPECT_EQ(r.err, "");
}

TEST(Process, APinnedChildRunsOnItsOneProcessorOnly) {
    cpu_set_t ours;
    CPU_ZERO(&ours);
    ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &ours)) last = cpu;
    auto allowed = [](const process::Options& o) {
        return process::run({"grep", "Cpus_allowed_list", "/proc/self/status"}, o).out;
    };
    const std::string free = allowed({});
    process::Options pinned;
    pinned.cpu = last;
    EXPECT_EQ(allowed(pinned), "Cpus_allowed_list:\t" + std::to_string(last) + "\n");
    EXPECT_EQ(allowed({}), free);  // nothing of the pin stays with us
}

TEST(Process, CapturesBothStreamsLargeOutputAndTheExitStatus) {
    // More than a pipe holds on both streams at once: no dead-lock.
    const auto r = process::run({"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 200000u);
}

// A pipe handed to a child as its input and one as its output: the child
// alone holds their far ends, so the output ends when the child does, and
// a pipe handed to a child that cannot start is closed all the same.
TEST(Process, HandedPipesBelongToTheChildAlone) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::write(in[1], "hello", 5), 5);
    ::close(in[1]);
    process::Options o;
    o.input = in[0];
    o.output = out[1];
    const auto r = process::run({"tr", "a-z", "A-Z"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    std::string got;
    char buf[64];
    pollfd ready{out[0], POLLIN, 0};
    while (::poll(&ready, 1, 5000) == 1) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;  // its end: nobody else holds the writing end
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "HELLO");
    ::close(out[0]);

    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    o = {};
    o.output = out[1];
    EXPECT_THROW(process::run({"no-such-program-vnt"}, o), app::FileError);
    ready = {out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    EXPECT_EQ(::read(out[0], buf, sizeof buf), 0);
    ::close(out[0]);
}

TEST(Process, StandardErrorDecodesWithReplacement) {
    const auto r = process::run({"sh", "-c", "printf 'ok \\377 end' >&2"});
    EXPECT_EQ(r.err_text(), "ok \xEF\xBF\xBD end");
}

TEST(Process, MissingProgramIsAFileErrorNamingIt) {
    try {
        process::run({"vnt-no-such-program-xyz", "-v"});
        FAIL() << "expected FileError";
    } catch (const app::FileError& e) {
        EXPECT_EQ(e.path(), "vnt-no-such-program-xyz");
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_FALSE(process::which("vnt-no-such-program-xyz"));
    EXPECT_TRUE(process::which("sh"));

    // Found and executable, but the system cannot start it: the child's reason.
    test_support::TempDir dir;
    const auto script = dir / "broken";
    test_support::write_file(script, "#!/vnt/no/such/interpreter\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    try {
        process::run({script.string()});
        FAIL() << "expected FileError";
    } catch (const app::FileError& e) {
        EXPECT_EQ(e.path(), script.string());
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// A child started on a thread must leave the thread's join ordering intact:
// under ThreadSanitizer a child sharing our memory once rewrote the runtime's
// record of the running threads, and the free after the join read as a race.
TEST(Process, AThreadThatStartedAChildIsJoinedInOrder) {
    auto shared = std::make_unique<std::string>(64, 'x');
    std::string seen;
    std::thread worker([&] {
        seen = *shared;
        EXPECT_EQ(process::run({"true"}).exit_code, 0);
    });
    worker.join();
    shared.reset();
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Process, TimeOutKillsTheChildAndItsChildren) {
    test_support::TempDir dir;
    const auto marker = dir / "late";
    const auto t = Clock::now();
    // The grandchild would write the marker after 2 s unless the whole group dies.
    EXPECT_THROW(process::run({"sh", "-c", "(sleep 2; touch '" + marker.string() + "') & sleep 30"}, limit(0.3)),
                 process::TimeoutExpired);
    EXPECT_LT(seconds_since(t), 1.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, TimeOutHoldsForAChildThatClosedItsOutput) {
    // Nothing left to read: only the child's end or the limit can wake the wait.
    const auto t = Clock::now();
    EXPECT_THROW(process::run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, limit(0.3)), process::TimeoutExpired);
    EXPECT_LT(seconds_since(t), 1.5);
}

TEST(Process, StopCallableEndsTheRunQuickly) {
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    process::Options o;
    o.stop = [&] { return stop.load(); };
    const auto t = Clock::now();
    EXPECT_THROW(process::run({"sleep", "30"}, o), process::Stopped);
    stopper.join();
    EXPECT_LT(seconds_since(t), 0.2 + 0.2);
}

TEST(Process, AGrandchildHoldingThePipesDoesNotKeepTheCallerWaiting) {
    const auto t = Clock::now();
    const auto r = process::run({"sh", "-c", "sleep 3 & echo done"}, limit(10));
    EXPECT_EQ(r.out, "done\n");
    EXPECT_LT(seconds_since(t), 2.0);
}

namespace {
// Gone, or a zombie waiting for its new parent to collect it.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() || all[close + 2] == 'Z' || all[close + 2] == 'X';
}
}  // namespace

TEST(Process, ChildrenDieWithAKilledCaller) {
    test_support::TempDir dir;
    const auto pid_file = dir / "pid";
    // The helper stands for an engine that is killed while ffmpeg runs.
    const pid_t engine = test_support::start_child([&] {
        process::run({"sh", "-c", "echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() +
                                      ".part' '" + pid_file.string() + "'; exec sleep 30"});
        return 0;
    });
    pid_t child = 0;
    for (int i = 0; i < 500 && child == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> child)) child = 0;
        if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0);
    ::kill(engine, SIGKILL);
    EXPECT_EQ(test_support::wait_child(engine), 128 + SIGKILL);
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = process_ended(child);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the child outlived its killed parent";
    if (!ended) ::kill(child, SIGKILL);
}
