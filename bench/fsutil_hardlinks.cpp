// `fsutil hardlink list` of the stand-in against `find DIR -xdev -samefile FILE` on the same
// 300,000-entry folder drive in the same run, both started as processes through RunCommand;
// prints the ratio of the median times per call (goal: at most 1.0).
#include "bench_support.h"

#include "platform/process.h"
#include "toolkit/command_runner.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using tw::bench::Clock;
using tw::bench::Median;

constexpr int kFolders = 300;
constexpr int kFilesPerFolder = 999;  // with the folders: 300,000 entries
constexpr int kRounds = 9;

bool MakeFile(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool Link(const QString& existing, const QString& newName) {
    return ::link(QFile::encodeName(existing).constData(),
                  QFile::encodeName(newName).constData()) == 0;
}

struct Case {
    const char* what;
    QString windowsPath;
    QString hostPath;
    int expectedNames;
};

// Milliseconds per call of each command, alternating so that both see the same caches.
void Measure(const Case& c, const QString& tree) {
    const QString ours = *tw::ListHardLinksCommandLine(c.windowsPath);
    const QString floor =
        QStringLiteral("find \"%1\" -xdev -samefile \"%2\"").arg(tree, c.hostPath);
    const QString ourOutput = tw::RunCommand(ours);
    const QString floorOutput = tw::RunCommand(floor);
    const int ourNames = int(ourOutput.count(QStringLiteral("\r\n")));
    const int floorNames = int(floorOutput.count(QLatin1Char('\n')));
    std::vector<double> ourTimes;
    std::vector<double> floorTimes;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        tw::RunCommand(ours);
        ourTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        tw::RunCommand(floor);
        floorTimes.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double ourMs = Median(ourTimes);
    const double floorMs = Median(floorTimes);
    std::printf("%-44s names %d/%d (find %d)  fsutil %8.2f ms  find %8.2f ms  ratio %.3f\n", c.what,
                ourNames, c.expectedNames, floorNames, ourMs, floorMs, ourMs / floorMs);
    if (ourNames != c.expectedNames || !ourOutput.startsWith(QLatin1Char('\\')))
        std::printf("  unexpected output: %s\n", qPrintable(ourOutput.left(200)));
}

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    if (tw::platform::FindProgram(QStringLiteral("fsutil")).isEmpty()) {
        std::fprintf(stderr, "the console tools (tarnwick-tools) are not built\n");
        return 1;
    }
    const QString root = env->addDrive(QLatin1Char('D'));
    const QString outside = env->makeFolder(QStringLiteral("outside"));

    const auto folder = [&](int i) { return root + QStringLiteral("/WinSxS/pkg%1").arg(i); };
    for (int i = 0; i < kFolders; ++i) {
        QDir().mkpath(folder(i));
        for (int f = 0; f < kFilesPerFolder; ++f) {
            if (!MakeFile(folder(i) + QStringLiteral("/file%1.dll").arg(f))) {
                std::fprintf(stderr, "cannot create the tree\n");
                return 1;
            }
        }
    }
    // Three names far apart; a file with a second name outside the drive, so that every
    // entry has to be looked at; a file with one name.
    const QString three = folder(7) + QStringLiteral("/file11.dll");
    bool ok = Link(three, folder(150) + QStringLiteral("/three-b.dll")) &&
              Link(three, folder(291) + QStringLiteral("/three-c.dll"));
    const QString twoOutside = folder(42) + QStringLiteral("/file500.dll");
    ok = ok && Link(twoOutside, outside + QStringLiteral("/twin.dll"));
    if (!ok) {
        std::fprintf(stderr, "cannot create the hard links\n");
        return 1;
    }
    const QString single = folder(200) + QStringLiteral("/file3.dll");

    const auto windows = [&](const QString& host) {
        QString rest = host.mid(root.size());
        rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
        return QStringLiteral("D:") + rest;
    };
    std::printf("folder drive of %d entries, median of %d calls each\n",
                kFolders * (kFilesPerFolder + 1), kRounds);
    const std::vector<Case> cases = {
        {"three names (stops at the third)", windows(three), three, 3},
        {"second name off the drive (whole walk)", windows(twoOutside), twoOutside, 1},
        {"one name", windows(single), single, 1},
    };
    for (const Case& c : cases) Measure(c, root);
    return 0;
}
