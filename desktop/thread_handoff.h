#pragma once
// Work and results cross threads through Qt here: tasks on QThreadPool,
// calls posted to the GUI thread, QThread::wait. Qt orders each handoff with
// its own futex locks, which ThreadSanitizer cannot see in a Qt built
// without it, so these helpers state that order to it.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "app/base/thread_sanitizer.h"

namespace desktop::handoff {

using app::thread_sanitizer::acquire;
using app::thread_sanitizer::release;

// Every handed call releases this once it has run, so that a thread that
// waited for Qt's global pool to drain acquires all that its tasks did.
inline char ran_tag;

// A callable that Qt carries to another thread. Each copy releases itself
// once it is made, after the slot object or task around it is built, and
// again once it has run: Qt may destroy it on the thread that posted it (the
// queued slot object's last reference dropped there), after the call moved
// out what it carried. The thread that runs or destroys it acquires it first.
template <class F>
class Handed {
public:
    explicit Handed(F call) : call_(std::move(call)) { release(this); }
    Handed(Handed&& other) : call_(std::move(other.call_)) { release(this); }
    Handed(const Handed& other) : call_(other.call_) { release(this); }
    Handed& operator=(const Handed&) = delete;
    Handed& operator=(Handed&&) = delete;
    ~Handed() { acquire(this); }

    void operator()() {
        acquire(this);
        call_();
        release(this);
        release(&ran_tag);
    }

private:
    F call_;
};

// Runs `call` on the GUI thread's event loop, posted from any thread; the
// application object outlives every page and window.
template <class F>
void post_to_gui(F&& call) {
    QMetaObject::invokeMethod(qApp, Handed<std::decay_t<F>>(std::forward<F>(call)), Qt::QueuedConnection);
}

// Runs `work` on Qt's global thread pool.
template <class F>
void start_on_pool(F&& work) {
    QThreadPool::globalInstance()->start(Handed<std::decay_t<F>>(std::forward<F>(work)));
}

// A guarded pointer to a GUI object, carried by work that runs on another
// thread. A QPointer counts its references with atomics inside Qt, where
// ThreadSanitizer cannot see them, and the GUI thread frees that count when
// it deletes the object: a worker dropping its copy just before reads there
// as a race. So a copy is let go only on the GUI thread: the work moves its
// copy into the call it posts back, and a copy dropped anywhere else (work
// that posts nothing, a posted call Qt destroys on the posting thread) is
// sent back to be let go there. Copied and read on the GUI thread only.
template <class T>
class Guarded {
public:
    Guarded(T* object) : pointer_(object), held_(object != nullptr) {}
    Guarded(const Guarded&) = default;
    Guarded(Guarded&& other) noexcept : pointer_(std::move(other.pointer_)), held_(std::exchange(other.held_, false)) {}
    Guarded& operator=(const Guarded&) = delete;
    Guarded& operator=(Guarded&&) = delete;
    ~Guarded() {
        if (!held_) return;
        QCoreApplication* gui = QCoreApplication::instance();
        if (!gui || QThread::currentThread() == gui->thread()) return;
        post_to_gui([pointer = std::move(pointer_)]() mutable { pointer.clear(); });
    }

    T* get() const { return pointer_.data(); }
    T* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

private:
    QPointer<T> pointer_;
    bool held_;
};

// Work run on the pool one piece at a time, in the order added: one task drains
// the queue while it holds work, so a grid of pictures never takes every core
// from the GUI thread. Made with `new` and kept for the program's life, as a
// task may still be draining it at exit.
class InOrder {
public:
    void add(std::function<void()> job) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            jobs_.push_back(std::move(job));
            if (draining_) return;
            draining_ = true;
        }
        start_on_pool([this] {
            for (;;) {
                std::function<void()> next;
                {
                    const std::lock_guard<std::mutex> hold(lock_);
                    if (jobs_.empty()) {
                        draining_ = false;
                        return;
                    }
                    next = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                next();
            }
        });
    }

private:
    std::mutex lock_;
    std::deque<std::function<void()>> jobs_;
    bool draining_ = false;
};

// Work run on threads kept for the program's life: a piece goes to a thread
// that is idle, else to a new one. Starting a thread for every piece costs
// more than a short piece itself; a piece that waits on a child process holds
// up no other piece, no thread of the pool and not the exit (the threads are
// never joined). Made with `new` and never deleted.
class KeptThreads {
public:
    // Throws std::system_error, the piece not kept, when a thread is needed and cannot be started.
    void add(std::function<void()> job) {
        const std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= idle_) {
            wake_.notify_one();
            return;
        }
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            jobs_.pop_back();
            throw;
        }
    }

private:
    void run() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ++idle_;
                wake_.wait(hold, [this] { return !jobs_.empty(); });
                --idle_;
                next = std::move(jobs_.front());
                jobs_.pop_front();
            }
            next();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;  // threads waiting for a piece
};

// Waits (at most `ms`, -1 without bound) until Qt's global pool has run
// every task; whether it has.
inline bool wait_for_pool(int ms = -1) {
    const bool drained = QThreadPool::globalInstance()->waitForDone(ms);
    if (drained) acquire(&ran_tag);
    return drained;
}

}  // namespace desktop::handoff
