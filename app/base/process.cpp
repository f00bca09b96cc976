#include "app/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <cstdlib>

#include "app/base/text.h"
#include "app/base/thread_sanitizer.h"
#include "app/base/value.h"

extern char** environ;

namespace app::process {

void Descriptor::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

namespace {

struct Pipe {
    Descriptor read, write;
    void open() {
        int fds[2];
        // Close-on-exec, so children started at the same time on other
        // threads never inherit our ends and hold them open.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe", errno);
        read.fd = fds[0];
        write.fd = fds[1];
    }
};

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;  // nothing more for now, still open
    }
}

// What the child needs between its start and the program: made by the parent,
// read by the child in the memory both share.
struct ChildStart {
    const char* program = nullptr;
    char* const* argv = nullptr;
    const char* cwd = nullptr;
    int in = -1, out = -1, err = -1;
    pid_t parent = 0;
    bool pin = false;
    cpu_set_t only{};
    sigset_t mask{};                // the starting thread's mask, the program's too
    volatile int* error = nullptr;  // why the program could not be started
};

// The child's share of our memory: the one word it writes back. A shared
// mapping, so that it reaches us whether or not the child shares the rest.
struct SharedWord {
    volatile int* word = nullptr;
    SharedWord() {
        void* m = ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw_errno("mmap", errno);
        word = static_cast<volatile int*>(m);
        *word = 0;
    }
    ~SharedWord() { ::munmap(const_cast<int*>(word), sizeof(int)); }
    SharedWord(const SharedWord&) = delete;
    SharedWord& operator=(const SharedWord&) = delete;
};

// ThreadSanitizer takes every clone for a fork: inside the child it marks all
// other threads of the process as gone. A child sharing our memory would do
// that to our own bookkeeping, and every later join would look unordered.
// Under it the child gets a copy of our memory instead; the parent still
// waits until the program has started.
#ifdef VNT_THREAD_SANITIZER
constexpr int SHARE_MEMORY = 0;
#else
constexpr int SHARE_MEMORY = CLONE_VM;
#endif

int child_main(void* arg) {
    auto* start = static_cast<ChildStart*>(arg);
    // The parent's handlers would run here on shared memory: defaults for
    // every handled signal, and the default for SIGPIPE, which we may ignore.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    // Its own process group, so a kill reaches whatever the child started too.
    ::setpgid(0, 0);
    // Dies with us: a killed engine leaves no ffmpeg behind writing into the
    // project. The signal follows the starting thread, which waits for the
    // child until it ends. A parent gone before the call was made is caught
    // by the parent check.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != start->parent) ::_exit(127);
    // Programs size their thread pools by the processors they may use.
    if (start->pin) ::sched_setaffinity(0, sizeof start->only, &start->only);
    int e = 0;
    if (::dup2(start->in, 0) < 0 || ::dup2(start->out, 1) < 0 || ::dup2(start->err, 2) < 0) e = errno;
    if (!e && start->cwd && ::chdir(start->cwd) != 0) e = errno;
    if (!e) {
        ::sigprocmask(SIG_SETMASK, &start->mask, nullptr);
        ::execve(start->program, start->argv, environ);
        e = errno;
    }
    *start->error = e != 0 ? e : ENOEXEC;
    ::_exit(127);
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

TimeoutExpired::TimeoutExpired(std::string program, double seconds)
    : Error("外部程序运行超时（" + value::number_text(seconds) + " 秒），已终止：" + program),
      program_(std::move(program)),
      seconds_(seconds) {}

std::string Result::err_text() const { return decode_replace(err); }

std::string decode_replace(std::string_view bytes) {
    if (text::valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) text::append_cp(out, text::next_cp(bytes, i));
    return out;
}

std::optional<std::filesystem::path> which(const std::string& name) {
    auto runnable = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (runnable(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const auto candidate = std::filesystem::path(dir) / name;
        if (runnable(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    Descriptor given_in, given_out;  // ours from here, whatever happens
    given_in.fd = options.input;
    given_out.fd = options.output;
    if (argv.empty() || argv.front().empty()) throw ValueError("外部程序的命令为空");
    if (options.timeout < 0) throw ValueError("外部程序的时限不能为负数");

    Pipe out, err;
    if (given_out.fd < 0) out.open();
    err.open();
    Descriptor devnull;
    if (given_in.fd < 0) {
        devnull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull.fd < 0) throw_errno("/dev/null", errno);
    }

    // Everything the child needs is made before the start: the child shares
    // our memory until it runs the program and may only make plain system calls.
    const std::optional<std::filesystem::path> found = which(argv.front());
    if (!found) throw_errno(argv.front(), ENOENT);
    const std::string program = found->string();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string cwd = options.cwd.string();
    SharedWord error;
    ChildStart start;
    start.error = error.word;
    start.program = program.c_str();
    start.argv = args.data();
    start.cwd = cwd.empty() ? nullptr : cwd.c_str();
    start.in = given_in.fd >= 0 ? given_in.fd : devnull.fd;
    start.out = given_out.fd >= 0 ? given_out.fd : out.write.fd;
    start.err = err.write.fd;
    start.parent = ::getpid();
    CPU_ZERO(&start.only);
    if (options.cpu && *options.cpu >= 0 && *options.cpu < CPU_SETSIZE) CPU_SET(*options.cpu, &start.only);
    start.pin = CPU_COUNT(&start.only) == 1;
    std::vector<char> stack(64 * 1024);
    const auto top = reinterpret_cast<std::uintptr_t>(stack.data() + stack.size()) & ~std::uintptr_t{15};

    // No handler of ours may run in the child while it shares our memory.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &start.mask);
    // The child borrows our memory instead of copying its page tables (an
    // engine of a few hundred megabytes starts ffmpeg often); we go on when
    // it has started the program or given up.
    const pid_t pid = ::clone(child_main, reinterpret_cast<void*>(top), SHARE_MEMORY | CLONE_VFORK | SIGCHLD, &start);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    if (pid < 0) throw_errno(argv.front(), clone_error);
    if (*error.word != 0) {
        const int reason = *error.word;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw_errno(argv.front(), reason);
    }
    out.write.reset();
    err.write.reset();
    devnull.reset();
    given_in.reset();
    given_out.reset();
    if (out.read.fd >= 0) ::fcntl(out.read.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.fd, F_SETFL, O_NONBLOCK);
    // Readable when the child ends, so the wait wakes at its exit rather than
    // at the next slice; kernels without it fall back to the slices.
    Descriptor exited;
    exited.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    Result result;
    bool out_open = out.read.fd >= 0, err_open = true;
    int status = 0;
    bool reaped = false;
    auto kill_and_reap = [&] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    for (;;) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out.read.fd, POLLIN, 0};
        if (err_open) fds[n++] = {err.read.fd, POLLIN, 0};
        if (exited.fd >= 0) fds[n++] = {exited.fd, POLLIN, 0};
        if (n > 0) {
            // With nobody to ask for a stop, the wait sleeps until the child
            // writes or ends, or its time is up: a wakeup every slice cost a
            // caller that runs ffmpeg often more than the runs themselves.
            // Stops are asked every slice; without the child's descriptor
            // its end is seen at the next slice.
            int wait_ms = 50;
            if (!options.stop && exited.fd >= 0) {
                wait_ms = -1;
                if (options.timeout > 0) {
                    const double left = options.timeout - std::chrono::duration<double>(Clock::now() - started).count();
                    wait_ms = static_cast<int>(std::clamp(std::ceil(left * 1000), 0.0, 3600.0 * 1000));
                }
            }
            ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        } else {
            ::usleep(20 * 1000);
        }
        if (out_open) out_open = drain(out.read.fd, result.out);
        if (err_open) err_open = drain(err.read.fd, result.err);

        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            reaped = true;
            // Everything the child wrote is in the pipes by now; a grandchild
            // that kept them open must not keep us waiting.
            if (out_open) drain(out.read.fd, result.out);
            if (err_open) drain(err.read.fd, result.err);
            break;
        }
        if (options.stop && options.stop()) {
            kill_and_reap();
            throw Stopped("外部程序已按要求停止：" + argv.front());
        }
        if (options.timeout > 0 &&
            std::chrono::duration<double>(Clock::now() - started).count() >= options.timeout) {
            kill_and_reap();
            throw TimeoutExpired(argv.front(), options.timeout);
        }
    }
    if (!reaped) kill_and_reap();
    result.exit_code = exit_code_of(status);
    return result;
}

}  // namespace app::process
