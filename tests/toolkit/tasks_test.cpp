#include "toolkit/tasks.h"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ParallelFor, ZeroAndNegativeCountsCallNothing) {
    for (int64_t count : {int64_t(0), int64_t(-1), int64_t(-100)}) {
        std::atomic<int> calls{0};
        tw::SuccessFlag flag;
        tw::ParallelFor(count, [&](int64_t) {
            ++calls;
            flag.fail();
        });
        EXPECT_EQ(calls.load(), 0);
        EXPECT_TRUE(flag.ok());
    }
}

TEST(ParallelFor, OneIndexRunsOnTheCallingThread) {
    std::thread::id seen;
    int64_t index = -1;
    tw::ParallelFor(1, [&](int64_t i) {
        seen = std::this_thread::get_id();
        index = i;
    });
    EXPECT_EQ(seen, std::this_thread::get_id());
    EXPECT_EQ(index, 0);
}

TEST(ParallelFor, EveryIterationFailingStillVisitsEveryIndex) {
    constexpr int64_t count = 10000;
    std::vector<std::atomic<int>> visits(count);
    tw::SuccessFlag flag;
    tw::ParallelFor(count, [&](int64_t i) {
        ++visits[size_t(i)];
        flag.fail();
        if (i % 7 == 0) throw std::runtime_error("iteration failed");
    });
    for (int64_t i = 0; i < count; ++i) ASSERT_EQ(visits[size_t(i)].load(), 1) << i;
    EXPECT_FALSE(flag.ok());
}

TEST(ParallelFor, AnIterationThatThrowsCountsAsAFailure) {
    const struct {
        int64_t count;
        int64_t every;  // iterations i with i % every == 0 throw; 0: none
        int64_t failed;
    } cases[] = {{0, 1, 0},    {1, 0, 0},      {1, 1, 1},      {2, 2, 1},
                 {1000, 0, 0}, {1000, 7, 143}, {1000, 1, 1000}};
    for (const auto& c : cases) {
        std::atomic<int64_t> ran{0};
        const int64_t failed = tw::ParallelFor(c.count, [&](int64_t i) {
            ++ran;
            if (c.every != 0 && i % c.every == 0) throw std::runtime_error("iteration failed");
        });
        EXPECT_EQ(failed, c.failed) << c.count << " " << c.every;
        EXPECT_EQ(ran.load(), std::max<int64_t>(c.count, 0));
    }
    // Something that is not an exception class counts too.
    EXPECT_EQ(tw::ParallelFor(3,
                              [](int64_t i) {
                                  if (i == 1) throw 42;
                              }),
              1);
}

TEST(ParallelFor, ThreeNestedLevelsOnTwoThreadsFinish) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    std::atomic<int> leaves{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    tw::ParallelFor(8, [&](int64_t) {
        tw::ParallelFor(8, [&](int64_t) {
            tw::ParallelFor(8, [&](int64_t) {
                ++leaves;
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            });
        });
    });
    EXPECT_EQ(leaves.load(), 512);
    EXPECT_LE(threads.size(), 2u);
}

TEST(RunInBackground, ReturnsAtOnceAndOwnerWaitsForTheTask) {
    tw::TaskOwner owner;
    std::atomic<bool> release{false}, done{false};
    const auto start = std::chrono::steady_clock::now();
    tw::RunInBackground(owner, [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        done = true;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(owner.runningTasks(), 1);
    EXPECT_FALSE(done.load());
    release = true;
    owner.waitForTasks();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(owner.runningTasks(), 0);
}

TEST(RunInBackground, SleepingTasksDoNotStarveAParallelLoop) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    tw::TaskOwner owner;
    std::atomic<bool> release{false};
    // More waiting tasks than the loop has threads.
    for (int i = 0; i < 8; ++i)
        tw::RunInBackground(owner, [&] {
            while (!release) std::this_thread::sleep_for(1ms);
        });
    std::atomic<int> iterations{0};
    tw::TaskOwner loopOwner;
    std::atomic<bool> loopDone{false};
    tw::RunInBackground(loopOwner, [&] {
        tw::ParallelFor(1000, [&](int64_t) { ++iterations; });
        loopDone = true;
    });
    loopOwner.waitForTasks();
    EXPECT_TRUE(loopDone.load());
    EXPECT_EQ(iterations.load(), 1000);
    release = true;
    owner.waitForTasks();  // the tasks read release, which ends with this scope
}

TEST(RunInBackground, AnExceptionDoesNotEscapeTheTask) {
    tw::TaskOwner owner;
    tw::RunInBackground(owner, [] { throw std::runtime_error("boom"); });
    owner.waitForTasks();
    EXPECT_EQ(owner.runningTasks(), 0);
}

TEST(RunInBackground, AFailedTaskIsReportedAfterWhatItHeldIsGone) {
    // What a task captured (a session's busy hold) is released before the failure is
    // reported, and both before the owner stops waiting.
    struct Hold {
        explicit Hold(std::vector<std::string>& e) : events(e) {}
        ~Hold() { events.push_back("released"); }
        std::vector<std::string>& events;
    };
    const struct {
        const char* name;
        std::function<void()> fail;
        const char* text;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
        {"not an exception class", [] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        {
            tw::TaskOwner owner;
            tw::RunInBackground(
                owner, [hold = std::make_shared<Hold>(events), &c] { c.fail(); },
                [&events](const QString& what) { events.push_back(what.toStdString()); });
            owner.waitForTasks();
        }
        EXPECT_EQ(events, (std::vector<std::string>{"released", c.text}));
    }
    // A task that ends normally reports nothing.
    std::atomic<int> reports{0};
    tw::TaskOwner owner;
    tw::RunInBackground(
        owner, [] {}, [&reports](const QString&) { ++reports; });
    owner.waitForTasks();
    EXPECT_EQ(reports.load(), 0);
}

}  // namespace
