// Threads kept for background pieces: a piece that waits holds up no other.
// A handed call run on one thread and destroyed on another. A guarded
// pointer let go on the GUI thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QSemaphore>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/thread_handoff.h"
#include "desktop_fixtures.h"

using namespace std::chrono_literals;

TEST(KeptThreads, APieceRunsBesideOneThatWaitsAndIdleThreadsTakeTheNext) {
    // Kept for the program's life, as the window keeps its own.
    auto* threads = new desktop::handoff::KeptThreads;
    // Shared with the pieces: a failed check must not leave a piece a promise already gone.
    auto release_first = std::make_shared<std::promise<void>>();
    auto second_ran = std::make_shared<std::promise<void>>(), third_ran = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release_first->get_future().share();
    threads->add([released] { released.wait_for(60s); });
    threads->add([second_ran] { second_ran->set_value(); });
    // The second piece is not queued behind the first, which still waits.
    EXPECT_EQ(second_ran->get_future().wait_for(20s), std::future_status::ready);
    release_first->set_value();
    threads->add([third_ran] { third_ran->set_value(); });
    EXPECT_EQ(third_ran->get_future().wait_for(20s), std::future_status::ready);
}

// Qt may destroy a queued call on the thread that posted it, once that
// thread drops its last reference after the GUI thread ran the call. The two
// are ordered only by Qt's own reference count, which ThreadSanitizer cannot
// see; a QSemaphore from the same uninstrumented library stands for it here.
// What the call wrote while it ran (the rows it moved out) must be ordered
// before the destructor, or the sanitizer reports a race.
TEST(Handed, ACallRunOnOneThreadAndDestroyedOnAnotherIsOrdered) {
    std::vector<std::string> taken;
    auto* handed = new desktop::handoff::Handed(
        [rows = std::vector<std::string>{"第1集", "第2集"}, &taken]() mutable { taken = std::move(rows); });
    QSemaphore ran;
    std::thread poster([&] {
        ran.acquire();
        delete handed;
    });
    (*handed)();
    ran.release();
    poster.join();
    EXPECT_EQ(taken, (std::vector<std::string>{"第1集", "第2集"}));
}

// Work on another thread that carried a guarded pointer to a window lets it
// go just before the GUI thread deletes the window: Qt frees the pointer's
// count then, ordered only by Qt's own atomics (a QSemaphore from the same
// library stands for that order here). Let go on the worker, the count's
// last write and its freeing race for the sanitizer; the copy must be let go
// on the GUI thread instead, whether the work posted it back or dropped it.
TEST(Guarded, AWorkersCopyIsLetGoOnTheGuiThread) {
    desktop_fixtures::app();
    for (const bool posted : {true, false}) {
        auto* window = new QObject;
        bool ran = false, alive = false;
        QSemaphore done;
        std::thread worker([guard = desktop::handoff::Guarded<QObject>(window), posted, &ran, &alive, &done]() mutable {
            if (posted)
                desktop::handoff::post_to_gui([guard = std::move(guard), &ran, &alive] {
                    ran = true;
                    alive = static_cast<bool>(guard);
                });
            else
                desktop::handoff::Guarded<QObject> dropped(std::move(guard));
            done.release();
        });
        done.acquire();
        delete window;
        QCoreApplication::processEvents();
        worker.join();
        // The posted call still came, and saw the window gone.
        EXPECT_EQ(ran, posted) << posted;
        EXPECT_FALSE(alive);
    }
}
