#pragma once
// Work and results cross threads through Qt here: tasks on QThreadPool,
// calls posted to the GUI thread, QThread::wait. Qt orders each handoff with
// its own futex locks, which ThreadSanitizer cannot see in a Qt built
// without it, so under it these helpers state that order: a release where
// the handoff is made, an acquire where it arrives. Elsewhere they are empty.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VNT_DESKTOP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VNT_DESKTOP_TSAN 1
#endif
#endif
#ifdef VNT_DESKTOP_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace desktop::handoff {

inline void release(const void* at) {
#ifdef VNT_DESKTOP_TSAN
    __tsan_release(const_cast<void*>(at));
#else
    (void)at;
#endif
}

inline void acquire(const void* at) {
#ifdef VNT_DESKTOP_TSAN
    __tsan_acquire(const_cast<void*>(at));
#else
    (void)at;
#endif
}

// A callable that Qt carries to another thread. Each copy releases itself
// once it is made, after the slot object or task around it is built; the
// thread that runs or destroys it acquires it first.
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

}  // namespace desktop::handoff
