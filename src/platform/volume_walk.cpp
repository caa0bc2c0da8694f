#include "platform/volume_walk.h"

// Qt's "emit" keyword would clash with the task runtime's headers.
#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#pragma pop_macro("emit")

#include "platform/code_page.h"
#include "platform/paths.h"

#include <QList>
#include <QtGlobal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <exception>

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

namespace tw::platform {

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// The task runtime hands the subfolders to its threads and waits for them inside its library,
// where ThreadSanitizer sees no synchronisation: the loop's start and end are told to it.
void StartOrEndRelease([[maybe_unused]] void* address) {
#ifdef TW_THREAD_SANITIZER
    __tsan_release(address);
#endif
}

void StartOrEndAcquire([[maybe_unused]] void* address) {
#ifdef TW_THREAD_SANITIZER
    __tsan_acquire(address);
#endif
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The file system and mount a folder lies on.
struct Volume {
    uint64_t device = 0;
    uint64_t mount = 0;  // 0 when the kernel does not tell
    bool operator==(const Volume&) const = default;
};

bool VolumeOf(int fd, Volume* volume) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) == 0) {
        volume->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        volume->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
        return true;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    volume->device = st.st_dev;
    volume->mount = 0;
    return true;
}

// The entries of an open folder: its subfolders and everything else.
bool ReadFolder(int fd, std::vector<QByteArray>* folders, std::vector<VolumeWalkEntry>* others) {
    const int own = ::dup(fd);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return false;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (IsDotOrDotDot(name)) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                type = DT_DIR;
        }
        if (type == DT_DIR)
            folders->emplace_back(name);
        else
            others->push_back({QByteArray(name), uint64_t(entry->d_ino), entry->d_type});
    }
    ::closedir(dir);
    return true;
}

class Walk {
  public:
    Walk(const Volume& volume, const std::function<bool(const VolumeWalkFolder&)>& onFolder)
        : volume_(volume), onFolder_(onFolder) {}

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    // Visits the open folder fd at path and everything below it on the same mount.
    void folder(int fd, const QByteArray& path) {
        if (stopped()) return;
        std::vector<QByteArray> folders;
        std::vector<VolumeWalkEntry> others;
        if (!ReadFolder(fd, &folders, &others)) return;
        if (!onFolder_(VolumeWalkFolder{fd, path, others})) {
            stop_.store(true, std::memory_order_relaxed);
            return;
        }
        others = {};
        auto child = [&](size_t i) {
            if (stopped()) return;
            const int fdChild = ::openat(fd, folders[i].constData(), kOpenFolder);
            if (fdChild < 0) return;
            Volume volume;
            if (VolumeOf(fdChild, &volume) && volume == volume_)
                folder(fdChild, path + folders[i] + '/');
            ::close(fdChild);
        };
        if (folders.size() == 1) {
            child(0);
            return;
        }
        // One task per subfolder, isolated: a thread that waits here runs only this walk.
        char started = 0, finished = 0;
        StartOrEndRelease(&started);
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(
                tbb::blocked_range<size_t>(0, folders.size(), 1),
                [&](const tbb::blocked_range<size_t>& range) {
                    StartOrEndAcquire(&started);
                    for (size_t i = range.begin(); i != range.end(); ++i) guarded(child, i);
                    StartOrEndRelease(&finished);
                },
                tbb::simple_partitioner());
        });
        StartOrEndAcquire(&finished);
    }

  private:
    // A callback that throws ends the walk, never the process.
    template <typename Body>
    void guarded(const Body& body, size_t i) {
        try {
            body(i);
        } catch (const std::exception& e) {
            qWarning("a volume walk ended by an exception: %s", e.what());
            stop_.store(true, std::memory_order_relaxed);
        } catch (...) {
            qWarning("a volume walk ended by an exception");
            stop_.store(true, std::memory_order_relaxed);
        }
    }

    const Volume volume_;
    const std::function<bool(const VolumeWalkFolder&)>& onFolder_;
    std::atomic<bool> stop_{false};
};

}  // namespace

bool WalkVolumeFolders(const QByteArray& root, const QByteArray& below, dev_t device,
                       const std::function<bool(const VolumeWalkFolder&)>& onFolder) {
    QByteArray top = root;
    while (top.size() > 1 && top.endsWith('/')) top.chop(1);
    const QByteArray head = top == "/" ? top : top + '/';
    QByteArray relative;
    if (below != top) {
        if (!below.startsWith(head)) return false;
        relative = below.mid(head.size());
    }
    // Down from the root, one component at a time and never through a link, to the first
    // folder on the device.
    int fd = ::open(top.constData(), kOpenFolder);
    if (fd < 0) return false;
    QByteArray prefix;
    const QList<QByteArray> components = relative.split('/');
    for (qsizetype i = 0;; ++i) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_dev == device) break;
        while (i < components.size() && components[i].isEmpty()) ++i;
        const int next =
            i < components.size() ? ::openat(fd, components[i].constData(), kOpenFolder) : -1;
        ::close(fd);
        if (next < 0) return false;
        fd = next;
        prefix += components[i] + '/';
    }
    Volume volume;
    bool complete = false;
    if (VolumeOf(fd, &volume)) {
        Walk walk(volume, onFolder);
        try {
            walk.folder(fd, prefix);
            complete = !walk.stopped();
        } catch (const std::exception& e) {
            qWarning("a volume walk ended by an exception: %s", e.what());
        }
    }
    ::close(fd);
    return complete;
}

QString VolumeWindowsName(const QByteArray& relative) {
    QString windows;
    for (const QByteArray& part : relative.split('/')) {
        const std::optional<QString> name = WindowsNameOf(part);
        if (!name) return {};
        windows += QLatin1Char('\\') + *name;
    }
    // Valid UTF-16 passes through UTF-8 unchanged; another code page may lack characters.
    if (AnsiCodePage() != QLatin1String("UTF-8") && DecodeAnsi(EncodeAnsi(windows)) != windows)
        return {};
    return windows;
}

}  // namespace tw::platform
