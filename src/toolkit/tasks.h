// Background tasks and parallel loops on the task runtime.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class QString;

namespace tw {

// A flag that only ever goes one way, shared by the iterations of a parallel loop.
class SuccessFlag {
  public:
    void fail() { ok_.store(false, std::memory_order_relaxed); }
    bool ok() const { return ok_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> ok_{true};
};

class OneWayFlag {
  public:
    void set() { set_.store(true, std::memory_order_relaxed); }
    bool isSet() const { return set_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> set_{false};
};

// What a dialog holds so that it is never destroyed while a task that captured it runs:
// its destructor (or the derived dialog's, first thing) calls waitForTasks().
class TaskOwner {
  public:
    TaskOwner() = default;
    TaskOwner(const TaskOwner&) = delete;
    TaskOwner& operator=(const TaskOwner&) = delete;
    ~TaskOwner() { waitForTasks(); }

    void waitForTasks();
    int runningTasks() const;

  private:
    friend void RunInBackground(TaskOwner& owner, std::function<void()> body,
                                std::function<void(const QString&)> failed);
    void started();
    void finished();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// Starts body on a thread of its own and returns at once. A body that sleeps or waits for
// a message box never holds up a parallel loop. An exception leaving the body (bad_alloc
// too) is caught and logged and never ends the process; then failed, when given, is called
// on the same thread with the exception's text, after the body's own objects have been
// destroyed (so a guard in the body has already ended its busy state).
void RunInBackground(TaskOwner& owner, std::function<void()> body,
                     std::function<void(const QString& what)> failed = {});

// body(i) for every i in 0 .. count-1 and returns when all have finished: nothing for
// count <= 0, directly on the calling thread for count 1, otherwise the runtime's parallel
// loop with automatic partitioning, in which the calling thread takes part. An iteration
// that throws is logged and the loop goes on; it failed. Returns how many iterations failed
// that way: a caller that counts successes must count those as failures of their items.
int64_t ParallelFor(int64_t count, const std::function<void(int64_t)>& body);

// A happens-before edge for ThreadSanitizer from a release to the acquires of the same
// address, for work the task runtime hands to its threads inside its uninstrumented library;
// nothing in other builds.
void SanitizerRelease(void* address);
void SanitizerAcquire(void* address);

}  // namespace tw
