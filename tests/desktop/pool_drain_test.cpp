// Workers of Qt's global pool (project reads, cover decodes) may still be
// running when the last test ends; the process must not tear down the
// engine's statics under them, so the pool is drained before exit.
#include <QCoreApplication>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

class DrainGlobalPool : public ::testing::Environment {
public:
    void TearDown() override {
        if (QCoreApplication::instance()) QThreadPool::globalInstance()->waitForDone();
    }
};

[[maybe_unused]] ::testing::Environment* const drain = ::testing::AddGlobalTestEnvironment(new DrainGlobalPool);

}  // namespace
