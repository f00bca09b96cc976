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
        std::atexit([] { QThreadPool::globalInstance()->waitForDone(); });
    });
}

}  // namespace app::media
