#include "toolkit/tasks.h"

#include <QtGlobal>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

// After oneTBB, whose headers use a name Qt's object headers define.
#include <QString>

#include <atomic>
#include <exception>
#include <memory>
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

// False when body ended by an exception; *text then says which.
bool RunGuarded(const char* what, const std::function<void()>& body, QString* text = nullptr) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        qWarning("%s ended by an exception: %s", what, e.what());
        if (text) *text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        qWarning("%s ended by an exception", what);
        if (text) *text = QStringLiteral("unknown exception");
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

void RunInBackground(TaskOwner& owner, std::function<void()> body,
                     std::function<void(const QString&)> failed) {
    owner.started();
    // What the body captured goes with it, before the failure is reported and before the
    // owner may be destroyed.
    auto run = std::make_shared<std::function<void()>>(std::move(body));
    auto report = [failed](const QString& text) {
        if (failed) RunGuarded("a failed task's report", [&] { failed(text); });
    };
    try {
        std::thread([&owner, run, report] {
            QString text;
            const bool ok = RunGuarded("a background task", *run, &text);
            *run = nullptr;
            if (!ok) report(text);
            owner.finished();
        }).detach();
    } catch (const std::exception& e) {
        // No thread: the body never runs, and is given up here.
        qWarning("a background task could not start: %s", e.what());
        *run = nullptr;
        report(QString::fromLocal8Bit(e.what()));
        owner.finished();
    }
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
