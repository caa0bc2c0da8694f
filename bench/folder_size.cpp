// FolderSize of a 200,000-file tree against `du -sbl` of the same tree in the same run;
// prints the ratio of the best times (goal on 4 or more cores: at most 0.5) and the threads
// the walk may use.
#include "bench_support.h"

#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/task_arena.h>
#pragma pop_macro("emit")

#include "toolkit/folder_size.h"

#include <QDir>
#include <QFile>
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

// du's total, which also counts the folders' own sizes.
uint64_t RunDu(const QString& hostTree, bool* ok) {
    QProcess du;
    // With -b du adds up apparent lengths in bytes, the quantity main totals while making the
    // files. Disk usage would be of no use here, as the files are almost entirely holes.
    du.start(QStringLiteral("du"), {QStringLiteral("-sbl"), hostTree});
    *ok = du.waitForFinished(-1) && du.exitCode() == 0;
    // du prints the size, a tab and the path, so the first field is the total; with no output it
    // converts to 0.
    return du.readAllStandardOutput().split('\t').value(0).toULongLong();
}

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    const QString root = env->addDrive(QLatin1Char('D'));

    // 20 folders of 100 subfolders of 100 files: 200,000 files of assorted lengths.
    uint64_t expected = 0;
    for (int a = 0; a < 20; ++a) {
        for (int b = 0; b < 100; ++b) {
            const QString folder = root + QStringLiteral("/tree/a%1/b%2").arg(a).arg(b);
            QDir().mkpath(folder);
            for (int f = 0; f < 100; ++f) {
                const QByteArray path =
                    QFile::encodeName(folder + QStringLiteral("/file%1.dll").arg(f));
                const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) continue;
                // Spreads the lengths over 0 to 199,999. For a = 1, b = 2, f = 3 the sum is 7,919
                // + 209,458 + 46,457,589 = 46,674,966, which leaves 74,966. The largest sum, about
                // 1.54 billion, still fits an int.
                const off_t length = off_t((a * 7919 + b * 104729 + f * 15485863) % 200000);
                // Setting the length writes no data, so the tree takes little disk space. A file
                // counts towards the expected total only once its length is set.
                if (::ftruncate(fd, length) == 0) expected += uint64_t(length);
                ::close(fd);
            }
        }
    }
    const QString hostTree = root + QStringLiteral("/tree");

    bool duOk = false;
    RunDu(hostTree, &duOk);  // warms the caches for both
    if (!duOk) {
        std::fprintf(stderr, "du -sbl failed\n");
        return 1;
    }
    constexpr int kRounds = 7;
    double bestOurs = 1e9, bestDu = 1e9;
    double ourUser = 0, ourSystem = 0, duUser = 0, duSystem = 0;
    uint64_t ours = 0, theirs = 0;
    for (int round = 0; round < kRounds; ++round) {
        double u0, s0, u1, s1;
        // The counters run from the start of the process, so each round takes the difference of
        // two readings. RUSAGE_SELF covers all threads, so user time may exceed the elapsed time.
        CpuSeconds(RUSAGE_SELF, &u0, &s0);
        auto start = Clock::now();
        ours = tw::FolderSize(QStringLiteral("D:\\tree"));
        bestOurs = std::min(bestOurs, SecondsSince(start));
        CpuSeconds(RUSAGE_SELF, &u1, &s1);
        ourUser += u1 - u0;
        ourSystem += s1 - s0;

        // Children are counted once they have ended and been waited for, which RunDu does before
        // it returns, so the second reading includes this round's du.
        CpuSeconds(RUSAGE_CHILDREN, &u0, &s0);
        start = Clock::now();
        theirs = RunDu(hostTree, &duOk);
        bestDu = std::min(bestDu, SecondsSince(start));
        CpuSeconds(RUSAGE_CHILDREN, &u1, &s1);
        duUser += u1 - u0;
        duSystem += s1 - s0;
    }
    std::printf(
        "files: 200000, FolderSize: %llu bytes (expected %llu), du -sbl: %llu bytes "
        "(folders included)\n",
        static_cast<unsigned long long>(ours), static_cast<unsigned long long>(expected),
        static_cast<unsigned long long>(theirs));
    // CPU times are averages over all rounds, whereas the elapsed times printed below are the best
    // single rounds.
    std::printf(
        "CPU per round: FolderSize user %.3f s system %.3f s, du user %.3f s system %.3f s\n",
        ourUser / kRounds, ourSystem / kRounds, duUser / kRounds, duSystem / kRounds);
    std::printf(
        "FolderSize %.3f s on up to %d threads, du -sbl %.3f s, ratio %.2f (goal <= 0.50)\n",
        bestOurs, tbb::this_task_arena::max_concurrency(), bestDu, bestOurs / bestDu);
    // FolderSize alone is checked against the expected total, since du's figure also holds the
    // folders' own sizes.
    return ours == expected ? 0 : 1;
}
