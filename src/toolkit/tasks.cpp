#include "toolkit/tasks.h"

#include <QtGlobal>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <atomic>
#include <exception>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TW_THREAD_SANITIZER 1
#endif
#ifdef TW_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace tw {

void SanitizerRelease([[maybe_unused]] void* address) {
#ifdef TW_THREAD_SANITIZER
    __tsan_release(address);
#endif
}

void SanitizerAcquire([[maybe_unused]] void* address) {
#ifdef TW_THREAD_SANITIZER
    __tsan_acquire(address);
#endif
}

namespace {

// False when body ended by an exception.
bool RunGuarded(const char* what, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        qWarning("%s ended by an exception: %s", what, e.what());
    } catch (...) {
        qWarning("%s ended by an exception", what);
    }
    return false;
}

}  // namespace

void TaskOwner::started() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void TaskOwner::finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
}

void TaskOwner::waitForTasks() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

int TaskOwner::runningTasks() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void RunInBackground(TaskOwner& owner, std::function<void()> body) {
    owner.started();
    std::thread([&owner, body = std::move(body)] {
        RunGuarded("a background task", body);
        owner.finished();
    }).detach();
}

int64_t ParallelFor(int64_t count, const std::function<void(int64_t)>& body) {
    if (count <= 0) return 0;
    if (count == 1) return RunGuarded("a loop iteration", [&] { body(0); }) ? 0 : 1;
    std::atomic<int64_t> failed{0};
    // oneTBB hands the ranges to its threads and waits for them inside its library, where
    // ThreadSanitizer sees no synchronisation: the loop's start and end are told to it here.
    char started = 0, finished = 0;
    SanitizerRelease(&started);
    tbb::parallel_for(
        tbb::blocked_range<int64_t>(0, count),
        [&](const tbb::blocked_range<int64_t>& range) {
            SanitizerAcquire(&started);
            for (int64_t i = range.begin(); i != range.end(); ++i)
                if (!RunGuarded("a loop iteration", [&] { body(i); }))
                    failed.fetch_add(1, std::memory_order_relaxed);
            SanitizerRelease(&finished);
        },
        tbb::auto_partitioner());
    SanitizerAcquire(&finished);
    return failed.load();
}

}  // namespace tw
