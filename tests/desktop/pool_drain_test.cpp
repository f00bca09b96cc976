// Workers of Qt's global pool (project reads, cover decodes) may still be
// running when the last test ends; the process must not tear down the
// engine's statics under them, so the pool is drained before exit.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "desktop/thread_handoff.h"

namespace {

class DrainGlobalPool : public ::testing::Environment {
public:
    void TearDown() override {
        if (QCoreApplication::instance()) desktop::handoff::wait_for_pool();
    }
};

[[maybe_unused]] ::testing::Environment* const drain = ::testing::AddGlobalTestEnvironment(new DrainGlobalPool);

}  // namespace
