// Capture and apply of a tree of more than 1 GB shaped like a Windows folder (many small
// files, some large ones, hard links into WinSxS) through the imaging API, with a message
// callback that makes the exclusion decision and follows the progress, against
// `wimlib-imagex capture` / `apply` of the same tree with the same compression (LZX) and
// thread count. Directory mode (a folder drive) and NTFS mode (an NTFS image file mounted
// with ntfs-3g). Prints the ratio of the best times of each pair (goal: at most 1.05).
#include "imaging/volume_mounts.h"
#include "imaging/wimgapi.h"
#include "platform/drives.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

using namespace tw::imaging;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2;
constexpr int kSmallFiles = 24000;
constexpr int kLargeFiles = 5;
// The five large files make up about 0.58 GB and the small ones, at about 21 KB on average, about
// 0.52 GB, which puts the tree just over 1 GB.
constexpr qint64 kLargeSize = qint64(110) << 20;

// hardware_concurrency returns 0 when the count is unknown, and wimlib-imagex must still get a
// usable --threads value, hence the lower bound of 1.
const unsigned kThreads = std::max(1u, std::thread::hardware_concurrency());

// Half-compressible content, as program files are: runs of noise and of repeated text.
QByteArray Content(qint64 size, uint32_t seed) {
    QByteArray data(size, '\0');
    // The + 1 gives seed 0, which the first small file uses, a start of 1. A xorshift generator
    // that starts at zero stays at zero and would yield no noise.
    uint32_t x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size;) {
        const qint64 run = std::min<qint64>(size - i, 512);
        // Even 512-byte blocks are noise and odd ones text, and the last block may be short. A
        // size of 1300 gives noise in bytes 0 to 511, text in 512 to 1023 and noise in 1024 to
        // 1299.
        if ((i / 512) % 2 == 0) {
            for (qint64 j = 0; j < run; ++j) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                data[i + j] = char(x);
            }
        } else {
            // The index j restarts with each block, so all full text blocks are identical and
            // compress well.
            for (qint64 j = 0; j < run; ++j) data[i + j] = "MZ\x90 kernel32 ntdll "[j % 18];
        }
        i += run;
    }
    return data;
}

// Replaces an existing file. Returns false when the file cannot be opened or when fewer bytes are
// accepted than were given.
bool WriteFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Builds the tree below root and stops at the first failure, leaving what is already there. *bytes
// counts the contents of the small and large files once: hard links add nothing to it, and the two
// files meant for exclusion are left out. The NTFS image size is derived from this sum.
bool BuildTree(const QString& root, qint64* bytes) {
    *bytes = 0;
    const QString system32 = root + "/Windows/System32";
    const QString winsxs = root + "/Windows/WinSxS";
    for (int d = 0; d < 40; ++d)
        if (!QDir().mkpath(system32 + QStringLiteral("/sub%1").arg(d)) ||
            !QDir().mkpath(winsxs + QStringLiteral("/amd64_component%1_31bf3856ad364e35").arg(d)))
            return false;
    for (int i = 0; i < kSmallFiles; ++i) {
        // Spreads the sizes between 1024 and 41983 bytes without a random source, so each run
        // builds the same tree. For i = 6, 47514 % 40960 is 6554, and the file gets 7578 bytes.
        const qint64 size = 1024 + (qint64(i) * 7919 % 40960);
        const QString name = system32 + QStringLiteral("/sub%1/file%2.dll").arg(i % 40).arg(i);
        if (!WriteFile(name, Content(size, uint32_t(i)))) return false;
        *bytes += size;
        // A third of the files also live in the component store.
        if (i % 3 == 0) {
            // The link keeps the file's name and folder number: file 42 is in sub2 and again in
            // the component2 folder. Its data is on disk once, and a capture meets it under two
            // names.
            const QString link =
                winsxs +
                QStringLiteral("/amd64_component%1_31bf3856ad364e35/file%2.dll").arg(i % 40).arg(i);
            if (::link(QFile::encodeName(name).constData(), QFile::encodeName(link).constData()))
                return false;
        }
    }
    for (int i = 0; i < kLargeFiles; ++i) {
        // Seeds 1000 to 1004 make the large files differ from each other. A WIM stores equal
        // contents once, so identical files would shrink the work being measured.
        if (!WriteFile(root + QStringLiteral("/Windows/large%1.cab").arg(i),
                       Content(kLargeSize, uint32_t(1000 + i))))
            return false;
        *bytes += kLargeSize;
    }
    // Both files match the exclusion list, pagefile.sys as a file entry and x.tmp through the
    // windows\temp folder entry, so a capture also goes through the excluding branch of Callback.
    return QDir().mkpath(root + "/Windows/Temp") &&
           WriteFile(root + "/pagefile.sys", Content(1 << 20, 7)) &&
           WriteFile(root + "/Windows/Temp/x.tmp", Content(4096, 8));
}

// The engine's work on every message: the exclusion decision on the built-in list, and the
// progress position.
const QStringList kExcluded = {"\\$recycle.bin\\",
                               "\\hiberfil.sys",
                               "\\pagefile.sys",
                               "\\swapfile.sys",
                               "\\windows\\logs\\",
                               "\\windows\\csc\\",
                               "\\windows\\temp\\",
                               "\\system volume information\\",
                               "\\windows\\winsxs\\backup\\",
                               "\\windows\\installer\\$patchcache$\\",
                               "\\windows\\winsxs\\manifestcache\\",
                               "\\windows\\winsxs\\temp\\inflight\\",
                               "\\windows\\winsxs\\temp\\pendingdeletes\\",
                               "\\windows\\winsxs\\temp\\pendingrenames\\"};
// Last position reported by WIM_MSG_PROGRESS. Callback writes it, and CaptureOurs expects to find
// 100 there after a capture.
int progressSeen = 0;

// The meaning of wParam and lParam depends on the message: a percentage for progress, but a
// pointer to the path and a pointer to the include flag for WIM_MSG_PROCESS. That is why other
// messages return before either is used as a pointer. An exclusion is reported by writing 0
// through lParam, while the return value stays WIM_MSG_SUCCESS.
uint32_t Callback(uint32_t id, uintptr_t wParam, intptr_t lParam, void*) {
    if (id == WIM_MSG_PROGRESS) progressSeen = int(wParam);
    if (id != WIM_MSG_PROCESS) return WIM_MSG_SUCCESS;
    const QString path = QString::fromUtf16(reinterpret_cast<const char16_t*>(wParam));
    // Drops the drive letter and colon and lowers the case to suit the list: D:\Windows\Temp\x.tmp
    // becomes \windows\temp\x.tmp.
    const QString below = path.mid(2).toLower();
    for (const QString& entry : kExcluded) {
        const bool folder = entry.endsWith('\\');
        // A folder entry covers what lies below the folder but not the folder itself. For
        // \windows\temp the path with its added backslash is 14 characters, as long as the entry,
        // so the size test fails and the empty folder is kept. The closing backslash also keeps
        // \windows\temporary from matching. A file entry has to equal the whole path, so
        // pagefile.sys is excluded in the root alone.
        if ((folder && (below + '\\').startsWith(entry) && below.size() + 1 > entry.size()) ||
            (!folder && below == entry)) {
            *reinterpret_cast<int32_t*>(lParam) = 0;
            break;
        }
    }
    return WIM_MSG_SUCCESS;
}

bool Tool(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("wimlib-imagex", args);
    // The timeout of -1 waits without limit, since a capture can outlast the default 30 seconds. A
    // program that cannot be started also ends up here, because waitForFinished then returns
    // false.
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        std::fprintf(stderr, "wimlib-imagex %s: %s\n", qPrintable(args.join(' ')),
                     process.readAll().constData());
        return false;
    }
    return true;
}

bool RunProgram(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s %s: %s\n", qPrintable(program), qPrintable(args.join(' ')),
                     process.readAll().constData());
        return false;
    }
    return true;
}

// The PATH of an ordinary user often lacks the sbin folders, where mkntfs and ntfs-3g may be
// installed. The result is empty when neither search finds the program, and RunProgram then fails
// to start it.
QString Sbin(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    return path.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"}) : path;
}

// Runs step once and returns its wall time in seconds, also when it fails. The sync before the
// clock starts writes out what earlier steps left in the page cache, so that it is not charged to
// this one. *ok is cleared on failure but never set, so one flag can gather the outcome of many
// steps.
double Time(const std::function<bool()>& step, bool* ok) {
    ::sync();
    const auto start = Clock::now();
    if (!step()) *ok = false;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Pair {
    double ours = 1e9, floor = 1e9;
    // Each side keeps its own minimum, possibly from different rounds: (10, 9) followed by (8,
    // 9.5) leaves 8 and 9, a ratio of 0.889. The starting value of 1e9 loses to any real time.
    void Take(double o, double f) {
        ours = std::min(ours, o);
        floor = std::min(floor, f);
    }
};

void Print(const char* what, const Pair& p, bool ok) {
    std::printf("%-26s ours %7.2f s, wimlib-imagex %7.2f s, ratio %.3f (goal <= 1.05)%s\n", what,
                p.ours, p.floor, p.ours / p.floor, ok ? "" : " FAILED");
}

// WIM_CREATE_ALWAYS replaces the file of the round before, and LZX matches the --compress=LZX
// given to wimlib-imagex.
WimHandle NewWim(const QString& windowsPath) {
    return WIMCreateFile(windowsPath, GENERIC_READ | GENERIC_WRITE, WIM_CREATE_ALWAYS,
                         WIM_FLAG_SHARE_WRITE, WIM_COMPRESS_LZX, nullptr);
}

bool CaptureOurs(const QString& wimPath, const QString& drive) {
    WimHandle wim = NewWim(wimPath);
    if (!wim) return false;
    WimHandle image = WIMCaptureImage(wim, drive, 0);
    // An image handle alone is not enough: the progress must also have reached 100, which shows
    // that the callback was in use. Both handles are closed before returning, so the time taken
    // around this function includes finishing the file.
    const bool ok = image != nullptr && progressSeen == 100;
    if (image) WIMCloseHandle(image);
    WIMCloseHandle(wim);
    return ok;
}

// Opens the WIM, loads its image and leaves the actual apply to the caller, since directory mode
// and NTFS mode call different functions. Images count from 1, and CaptureOurs puts a single one
// into a new file. apply is not called when the image cannot be loaded.
bool ApplyOurs(const QString& wimPath, const std::function<bool(WimHandle)>& apply) {
    WimHandle wim = WIMCreateFile(wimPath, GENERIC_READ, WIM_OPEN_EXISTING, 0, 0, nullptr);
    if (!wim) return false;
    WimHandle image = WIMLoadImage(wim, 1);
    const bool ok = image && apply(image);
    if (image) WIMCloseHandle(image);
    WIMCloseHandle(wim);
    return ok;
}

bool MakeNtfs(const QString& image, qint64 bytes) {
    QFile::remove(image);
    QFile file(image);
    // resize sets the length without writing data, so the image file starts out sparse where the
    // file system supports it. mkntfs needs -F because the target is a regular file and not a
    // block device.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes)) return false;
    file.close();
    return RunProgram(Sbin("mkntfs"), {"-F", "-f", "-q", "-L", "BENCH", image});
}

bool MountNtfs(const QString& image, const QString& point) {
    QDir().mkpath(point);
    return RunProgram(Sbin("ntfs-3g"), {image, point});
}

// Does nothing when no volume is mounted at point, so cleanup and error paths can call it without
// knowing how far the setup came.
void Unmount(const QString& point) {
    if (auto mount = FindNtfsMount(point)) {
        QString error;
        UnmountNtfsVolume(*mount, {}, &error);
    }
}

}  // namespace

int main() {
    tw::testing::TestEnvironment env;
    if (!env.ok()) {
        std::fprintf(stderr, "platform: %s\n", qPrintable(env.error()));
        return 1;
    }
    // Registered with no WIM handle, so the one callback serves each WIM that is opened later.
    WIMRegisterMessageCallback(nullptr, Callback, nullptr);
    const QString source = env.addDrive('D');
    const QString wims = env.addDrive('E');
    const QString target = env.addDrive('F');
    const QString floorTarget = env.makeFolder("floor-target");
    qint64 bytes = 0;
    if (!BuildTree(source, &bytes)) {
        std::fprintf(stderr, "cannot build the tree\n");
        return 1;
    }
    std::printf("tree: %d small files, %d large, %d hard links, %.2f GB; LZX, %u threads\n",
                kSmallFiles, kLargeFiles, kSmallFiles / 3, double(bytes) / 1e9, kThreads);
    const QString threads = QStringLiteral("--threads=%1").arg(kThreads);
    bool allOk = true;

    // Directory mode.
    {
        Pair capture, apply;
        bool ok = true;
        for (int round = 0; round < kRounds; ++round) {
            QFile::remove(wims + "/floor.wim");
            auto ours = [&] {
                return Time([&] { return CaptureOurs("E:\\ours.wim", "D:"); }, &ok);
            };
            auto floor = [&] {
                return Time(
                    [&] {
                        return Tool({"capture", source, wims + "/floor.wim", "--compress=LZX",
                                     threads, "--unix-data", "--norpfix"});
                    },
                    &ok);
            };
            double o, f;
            // The side that runs first changes with the round, so that neither one gains each time
            // from the files the other has just read into the cache. With two rounds each side
            // goes first once.
            if (round % 2 == 0)
                o = ours(), f = floor();
            else
                f = floor(), o = ours();
            capture.Take(o, f);

            // Both targets are emptied before the clocks start, so deleting old files is not
            // timed. target is made again because it backs drive F.
            QDir(target).removeRecursively();
            QDir().mkpath(target);
            QDir(floorTarget).removeRecursively();
            auto oursApply = [&] {
                return Time(
                    [&] {
                        return ApplyOurs("E:\\ours.wim", [](WimHandle image) {
                            return WIMApplyImage(image, "F:\\", WIM_FLAG_VERIFY | WIM_FLAG_INDEX);
                        });
                    },
                    &ok);
            };
            auto floorApply = [&] {
                return Time(
                    [&] {
                        return Tool({"apply", wims + "/floor.wim", "1", floorTarget, "--unix-data",
                                     "--norpfix"});
                    },
                    &ok);
            };
            if (round % 2 == 0)
                o = oursApply(), f = floorApply();
            else
                f = floorApply(), o = oursApply();
            apply.Take(o, f);
        }
        Print("directory capture:", capture, ok);
        Print("directory apply:", apply, ok);
        allOk = allOk && ok;
        QDir(target).removeRecursively();
        QDir(floorTarget).removeRecursively();
    }

    // NTFS mode, on image files.
    const QString volumes = env.makeFolder("volumes");
    const QString sourceImage = volumes + "/source.img";
    const QString sourcePoint = volumes + "/source";
    const QString targetImage = volumes + "/target.img";
    const QString targetPoint = volumes + "/target";
    // Twice the counted bytes plus 512 MiB leaves room for NTFS metadata and cluster rounding:
    // about 1.1 GB of files gives an image of about 2.7 GB.
    const qint64 imageSize = bytes * 2 + (qint64(512) << 20);
    // The order matters: format, mount, then copy. cp -a keeps the hard links as links, and the
    // trailing /. copies the contents of source and not the folder itself.
    if (!MakeNtfs(sourceImage, imageSize) || !MountNtfs(sourceImage, sourcePoint) ||
        !RunProgram("cp", {"-a", source + "/.", sourcePoint + "/"})) {
        std::fprintf(stderr, "cannot prepare the NTFS volume\n");
        Unmount(sourcePoint);
        return 1;
    }
    QDir(source).removeRecursively();
    tw::platform::DriveMap::instance().setDrive('N', sourcePoint);
    {
        Pair capture, apply;
        bool ok = true;
        for (int round = 0; round < kRounds; ++round) {
            QFile::remove(wims + "/floor.wim");
            auto ours = [&] {
                return Time([&] { return CaptureOurs("E:\\ours.wim", "N:"); }, &ok);
            };
            // wimlib-imagex reads the image file directly, so the volume must not be mounted
            // meanwhile. It is mounted again afterwards, because our capture reads it through
            // drive N, whichever side comes next. Neither step is inside the timed part.
            auto floor = [&] {
                Unmount(sourcePoint);
                const double t = Time(
                    [&] {
                        return Tool({"capture", sourceImage, wims + "/floor.wim", "--compress=LZX",
                                     threads, "--norpfix"});
                    },
                    &ok);
                if (!MountNtfs(sourceImage, sourcePoint)) ok = false;
                return t;
            };
            double o, f;
            if (round % 2 == 0)
                o = ours(), f = floor();
            else
                f = floor(), o = ours();
            capture.Take(o, f);

            // Both onto a freshly formatted volume; ours mounts it afterwards.
            auto oursApply = [&] {
                if (!MakeNtfs(targetImage, imageSize) || !MountNtfs(targetImage, targetPoint))
                    ok = false;
                // The volume is mounted just long enough to obtain its NtfsMount record, which
                // FindNtfsMount gives for a mounted folder. It is unmounted before the clock
                // starts, and the record kept in mount then tells WIMApplyImageToVolume which
                // volume to write.
                const std::optional<NtfsMount> mount = FindNtfsMount(targetPoint);
                QString error;
                if (!mount || !UnmountNtfsVolume(*mount, {}, &error)) {
                    ok = false;
                    return 0.0;
                }
                const double t = Time(
                    [&] {
                        return ApplyOurs("E:\\ours.wim", [&](WimHandle image) {
                            return WIMApplyImageToVolume(image, *mount,
                                                         WIM_FLAG_VERIFY | WIM_FLAG_INDEX);
                        });
                    },
                    &ok);
                // Releases the target image, which the next apply formats again.
                Unmount(targetPoint);
                return t;
            };
            auto floorApply = [&] {
                if (!MakeNtfs(targetImage, imageSize)) ok = false;
                return Time(
                    [&] {
                        return Tool({"apply", wims + "/floor.wim", "1", targetImage, "--norpfix"});
                    },
                    &ok);
            };
            if (round % 2 == 0)
                o = oursApply(), f = floorApply();
            else
                f = floorApply(), o = oursApply();
            apply.Take(o, f);
        }
        Print("NTFS capture:", capture, ok);
        Print("NTFS apply (formatted):", apply, ok);
        allOk = allOk && ok;
    }
    Unmount(sourcePoint);
    Unmount(targetPoint);
    // The exit code reflects failed steps; a ratio above the goal does not change it.
    return allOk ? 0 : 1;
}
