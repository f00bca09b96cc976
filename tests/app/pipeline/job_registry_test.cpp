/*
 * Drives a JobRegistry through create, get, update, add_error and cancel and checks what each call
 * leaves in a job's record. create returns a handle to the record the registry itself keeps, while
 * get returns a detached copy, so the tests write through the handle to set up a state and read it
 * back with get. The stamp in updated_at shows whether a call ran to its end, because update
 * refreshes it last. The remaining tests cover ids across a fork, the format of now() and
 * concurrent callers.
 */
#include "app/pipeline/job_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

using namespace app::pipeline;

TEST(JobRegistry, NewRecordHasDefaultsAndHexId) {
    JobRegistry reg;
    auto job = reg.create();
    EXPECT_TRUE(std::regex_match(job->id, std::regex("[0-9a-f]{32}")));
    const auto copy = reg.get(job->id);
    EXPECT_EQ(copy.state, "queued");
    EXPECT_EQ(copy.stage, "等待");
    EXPECT_EQ(copy.step, 1);
    EXPECT_EQ(copy.progress, 0);
    EXPECT_EQ(copy.step_progress, 0);
    EXPECT_TRUE(copy.message.empty() && copy.project_dir.empty() && copy.errors.empty() && copy.metrics.empty());
    EXPECT_FALSE(copy.created_at.empty());
    EXPECT_NE(reg.create()->id, job->id);
}

// The child sends the id of its first job back through a pipe. Generator state copied by the fork
// would make the child's first id equal the parent's next one, which is what the last line
// compares.
TEST(JobRegistry, AForkedProcessHandsOutOtherIds) {
    JobRegistry reg;
    reg.create();  // the generator, if any, has its state by now
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int code = test_support::run_in_child([&] {
        const std::string id = JobRegistry().create()->id;
        return ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1;
    });
    ::close(fds[1]);
    // An id is 32 characters with no terminator, so the buffer holds exactly one and the string is
    // built from its length. The parent's write end is closed first, so a child that wrote nothing
    // gives end of file instead of a blocked read.
    char buf[32];
    const bool got = ::read(fds[0], buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
    ::close(fds[0]);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(got);
    EXPECT_NE(reg.create()->id, std::string(buf, sizeof buf));
}

TEST(JobRegistry, NowHasOffsetAndWholeSeconds) {
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether TZ was set at all.
    const std::string saved = old ? old : "";
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_TRUE(std::regex_match(now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)"))) << now();
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_TRUE(std::regex_match(now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << now();
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(JobRegistry, GetReturnsIndependentCopy) {
    JobRegistry reg;
    auto job = reg.create();
    auto copy = reg.get(job->id);
    copy.errors.push_back("x");
    copy.metrics["episodes"] = 3;
    EXPECT_TRUE(reg.get(job->id).errors.empty());
    EXPECT_TRUE(reg.get(job->id).metrics.empty());
}

TEST(JobRegistry, UpdateAssignsInOrderAndRefreshesStamp) {
    JobRegistry reg;
    auto job = reg.create();
    reg.update(job->id, {{"updated_at", "old"}});
    EXPECT_NE(reg.get(job->id).updated_at, "old");  // refreshed after the pairs
    reg.update(job->id, {{"stage", "全剧大纲"}, {"progress", 21.3}});
    auto r = reg.get(job->id);
    EXPECT_EQ(r.stage, "全剧大纲");
    EXPECT_EQ(r.progress, 21.3);
    // The shared record sees registry updates.
    reg.update(job->id, {{"project_dir", "/tmp/x"}});
    EXPECT_EQ(job->project_dir, "/tmp/x");
}

TEST(JobRegistry, AddErrorLeavesStampAlone) {
    JobRegistry reg;
    auto job = reg.create();
    job->updated_at = "fixed";  // the shared record is the registry's own
    reg.add_error(job->id, "坏了");
    auto r = reg.get(job->id);
    EXPECT_EQ(r.errors, std::vector<std::string>{"坏了"});
    EXPECT_EQ(r.updated_at, "fixed");
}

TEST(JobRegistry, UnknownNameFailsAfterEarlierPairsApplied) {
    JobRegistry reg;
    auto job = reg.create();
    reg.update(job->id, {{"updated_at", "mark"}});
    // Written through the handle because update replaces the stamp after applying its pairs, so
    // the "mark" passed to it does not last.
    job->updated_at = "mark";
    // Pairs apply in order: stage is stored before "bogus" throws, and the stamp refresh is never
    // reached.
    EXPECT_THROW(reg.update(job->id, {{"stage", "a"}, {"bogus", 1}}), app::ValueError);
    auto r = reg.get(job->id);
    EXPECT_EQ(r.stage, "a");
    EXPECT_EQ(r.updated_at, "mark");
}

TEST(JobRegistry, UnknownIdLookups) {
    JobRegistry reg;
    EXPECT_THROW(reg.get("nope"), KeyError);
    EXPECT_THROW(reg.update("nope", {}), KeyError);
    EXPECT_THROW(reg.add_error("nope", "x"), KeyError);
    EXPECT_NO_THROW(reg.cancel("nope"));
    EXPECT_TRUE(reg.is_cancelled("nope"));
}

TEST(JobRegistry, CancelMarksStoppingAndStaysCancelled) {
    JobRegistry reg;
    auto job = reg.create();
    // A finished state does not shield the job: cancel still turns it into "stopping".
    reg.update(job->id, {{"state", "completed"}});
    EXPECT_FALSE(reg.is_cancelled(job->id));
    reg.cancel(job->id);
    auto r = reg.get(job->id);
    EXPECT_EQ(r.state, "stopping");
    EXPECT_EQ(r.message, "正在安全停止并保存检查点");
    // Cancellation is kept apart from the state text, so writing "running" over it does not revive
    // the job.
    reg.update(job->id, {{"state", "running"}});
    EXPECT_TRUE(reg.is_cancelled(job->id));
}

TEST(JobRegistry, ParallelUpdatesAndReadsStayConsistent) {
    JobRegistry reg;
    auto job = reg.create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                reg.add_error(job->id, std::to_string(t));
                reg.update(job->id, {{"stage", "s" + std::to_string(t)}, {"progress", i}});
                (void)reg.get(job->id);
            }
        });
    for (auto& th : threads) th.join();
    // 8 threads times 200 rounds gives 1600 errors; a lost append would lower the count.
    EXPECT_EQ(reg.get(job->id).errors.size(), 1600u);
}
