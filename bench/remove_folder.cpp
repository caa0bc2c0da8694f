// Removing a 100,000-file catalogue folder through the cleanup's item cleaning against
// `rm -rf` of an identical copy in the same run; prints the ratio of the best times (goal on
// 4 or more cores: at most 0.5 for the whole folder) and the threads the removal may use. Two
// forms: the download-cache item, whose whole folder goes in one call, and a pre-listed item
// whose subfolders are removed in a parallel loop.
#include "bench_support.h"

#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/task_arena.h>
#pragma pop_macro("emit")

#include "cleanup/catalogue.h"
#include "cleanup/cleanup_executor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using tw::bench::Clock;
using tw::bench::CpuSeconds;
using tw::bench::SecondsSince;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kRounds = 5;

// kFolders folders of kFilesPerFolder files of assorted lengths below hostTree.
bool BuildTree(const QString& hostTree) {
    for (int a = 0; a < kFolders; ++a) {
        const QString folder = hostTree + QStringLiteral("/pkg%1").arg(a);
        if (!QDir().mkpath(folder)) return false;
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const QByteArray path = QFile::encodeName(folder + QStringLiteral("/f%1.cab").arg(f));
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            const bool ok = ::ftruncate(fd, off_t((a * 7919 + f * 104729) % 8192)) == 0;
            ::close(fd);
            if (!ok) return false;
        }
    }
    return true;
}

bool RemoveWithRm(const QString& hostTree) {
    QProcess rm;
    rm.start(QStringLiteral("rm"), {QStringLiteral("-rf"), hostTree});
    return rm.waitForFinished(-1) && rm.exitCode() == 0;
}

struct Result {
    double ours = 1e9;
    double rm = 1e9;
    // CPU seconds of the fastest round of each.
    double oursUser = 0, oursSystem = 0, rmUser = 0, rmSystem = 0;
    bool ok = true;
};

// One form: build both copies, time the item's cleaning and rm -rf, alternating the order.
Result Measure(const QString& root, const QString& hostRoot, bool prelisted) {
    Result result;
    const QString relative = QStringLiteral("Windows/SoftwareDistribution/Download");
    const QString ourTree = hostRoot + QLatin1Char('/') + relative;
    const QString rmTree = hostRoot + QStringLiteral("/rm-copy");
    for (int round = 0; round < kRounds; ++round) {
        if (!BuildTree(ourTree) || !BuildTree(rmTree)) {
            result.ok = false;
            return result;
        }
        tw::Catalogue catalogue = tw::BuildCatalogue(root);
        std::unique_ptr<tw::CleanupItem> item = std::move(catalogue[12]);  // 0x07
        if (prelisted) {
            item->flags = 0x0F;
            for (int a = 0; a < kFolders; ++a) item->AddEntry(QStringLiteral("pkg%1").arg(a));
        }
        item->Measure();

        auto timeOurs = [&] {
            double user0, system0, user1, system1;
            CpuSeconds(RUSAGE_SELF, &user0, &system0);
            const auto start = Clock::now();
            if (!tw::CleanItem(*item)) result.ok = false;
            const double seconds = SecondsSince(start);
            CpuSeconds(RUSAGE_SELF, &user1, &system1);
            if (seconds < result.ours) {
                result.ours = seconds;
                result.oursUser = user1 - user0;
                result.oursSystem = system1 - system0;
            }
        };
        auto timeRm = [&] {
            double user0, system0, user1, system1;
            CpuSeconds(RUSAGE_CHILDREN, &user0, &system0);
            const auto start = Clock::now();
            if (!RemoveWithRm(rmTree)) result.ok = false;
            const double seconds = SecondsSince(start);
            CpuSeconds(RUSAGE_CHILDREN, &user1, &system1);
            if (seconds < result.rm) {
                result.rm = seconds;
                result.rmUser = user1 - user0;
                result.rmSystem = system1 - system0;
            }
        };
        ::sync();
        if (round % 2 == 0) {
            timeOurs();
            timeRm();
        } else {
            timeRm();
            timeOurs();
        }
        const bool gone = prelisted ? QDir(ourTree).isEmpty() : !QFileInfo::exists(ourTree);
        if (!gone || QFileInfo::exists(rmTree)) result.ok = false;
        QDir(ourTree).removeRecursively();
    }
    return result;
}

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    const QString hostRoot = env->addDrive(QLatin1Char('D'));
    const QString root = QStringLiteral("D:\\");
    const int files = kFolders * kFilesPerFolder;

    const Result whole = Measure(root, hostRoot, false);
    std::printf(
        "files: %d, whole-folder item (RemoveFolderTree) %.3f s on up to %d threads, rm -rf "
        "%.3f s, ratio %.2f (goal <= 0.50)%s\n",
        files, whole.ours, tbb::this_task_arena::max_concurrency(), whole.rm, whole.ours / whole.rm,
        whole.ok ? "" : " FAILED");
    std::printf("  CPU: ours user %.3f s system %.3f s, rm user %.3f s system %.3f s\n",
                whole.oursUser, whole.oursSystem, whole.rmUser, whole.rmSystem);
    const Result listed = Measure(root, hostRoot, true);
    std::printf(
        "files: %d, pre-listed item (%d folders in parallel) %.3f s, rm -rf %.3f s, "
        "ratio %.2f (goal <= 1.20)%s\n",
        files, kFolders, listed.ours, listed.rm, listed.ours / listed.rm,
        listed.ok ? "" : " FAILED");
    std::printf("  CPU: ours user %.3f s system %.3f s, rm user %.3f s system %.3f s\n",
                listed.oursUser, listed.oursSystem, listed.rmUser, listed.rmSystem);
    return whole.ok && listed.ok ? 0 : 1;
}
