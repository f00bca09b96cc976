#include "app/media/qt_pool.h"

#include <QThreadPool>
#include <cstdlib>
#include <mutex>

namespace app::media {

void join_qt_pool_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The pool is made first, so this handler runs before its teardown.
        QThreadPool::globalInstance();
        std::atexit([] {
            // Null once an application object has ended: it joined and
            // deleted the pool itself, and no new one is made after it.
            if (QThreadPool* pool = QThreadPool::globalInstance()) pool->waitForDone();
        });
    });
}

}  // namespace app::media
