#include "imaging/interruption.h"

#include "imaging/disk_image.h"
#include "imaging/volume_mounts.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tw::imaging {

namespace {

static_assert(std::atomic<int>::is_always_lock_free);

// What the signal handler reads: work under way, volumes down, the signal that asked to stop.
std::atomic<int> gWork{0};
std::atomic<int> gDown{0};
std::atomic<int> gAttached{0};
std::atomic<int> gPending{0};
// The handler wakes the stopping thread through this pipe.
int gWake[2] = {-1, -1};

std::mutex& WorkMutex() {
    static std::mutex mutex;
    return mutex;
}
std::condition_variable& WorkEnded() {
    static std::condition_variable ended;
    return ended;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void EndBySignal(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
}

void OnSignal(int sig) {
    const int saved = errno;
    int none = 0;
    if (gWork.load() + gDown.load() + gAttached.load() == 0 ||
        !gPending.compare_exchange_strong(none, sig)) {
        // Nothing to put back, or asked a second time: the signal's own action, once this
        // handler has returned.
        EndBySignal(sig);
    } else {
        const char byte = char(sig);
        [[maybe_unused]] const ssize_t n = ::write(gWake[1], &byte, 1);
    }
    errno = saved;
}

// Lets the work under way abort and finish, mounts back what this process still has down,
// and ends the process by the signal that asked it to stop.
void Stop() {
    const int sig = gPending.load();
    {
        std::unique_lock lock(WorkMutex());
        WorkEnded().wait(lock, [] { return gWork.load() == 0; });
    }
    RemountOwnVolumes();
    DetachOwnImages();
    EndBySignal(sig);
}

// Waits for a signal.
void StopOnSignal() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(gWake[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Stop();
    }
}

// A program whose work ended early because it was asked to stop still ends by the signal,
// not as if it had finished.
void StopAtExit() {
    if (gPending.load() != 0) Stop();
}

}  // namespace

void InstallInterruptHandling() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) return;
        // The reading end blocks; only the handler's end must never wait.
        ::fcntl(gWake[0], F_SETFL, ::fcntl(gWake[0], F_GETFL) & ~O_NONBLOCK);
        // What the handler at exit uses is made first, so that it outlives that handler.
        WorkMutex();
        WorkEnded();
        std::thread(StopOnSignal).detach();
        std::atexit(StopAtExit);
        for (int sig : kSignals) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = OnSignal;
            sigemptyset(&action.sa_mask);
            for (int other : kSignals) sigaddset(&action.sa_mask, other);
            action.sa_flags = SA_RESTART;
            ::sigaction(sig, &action, nullptr);
        }
    });
}

bool InterruptRequested() {
    return gPending.load() != 0;
}

ImagingWork::ImagingWork() {
    gWork.fetch_add(1);
}

ImagingWork::~ImagingWork() {
    std::lock_guard lock(WorkMutex());
    if (gWork.fetch_sub(1) == 1) WorkEnded().notify_all();
}

void NoteVolumesDown(int change) {
    gDown.fetch_add(change);
}

void NoteImagesAttached(int change) {
    gAttached.fetch_add(change);
}

}  // namespace tw::imaging
