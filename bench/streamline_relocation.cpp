// The streamline relocation of 2,000 store files with two names each (the store name and one
// in System32): the time per file, and how much of it the console tools' process starts
// take, measured apart in the same run: the same number of fsutil hard-link listings, and as
// many starts of fsutil without work and of a program that does nothing. The floor is the two
// renames per file that the moves need.
#include "bench_support.h"

#include "componentstore/component_family.h"
#include "platform/process.h"
#include "streamline/relocation.h"
#include "toolkit/command_runner.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

using tw::bench::Clock;
using tw::bench::SecondsSince;

constexpr int kFamilies = 200;
constexpr int kFilesPerFamily = 10;

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString FolderOf(int f) {
    return QStringLiteral(
               "amd64_microsoft-windows-speech-part%1_31bf3856ad364e35_6.1.7601.17514_none_"
               "%2")
        .arg(f)
        .arg(uint64_t(f) * 0x9E3779B97F4A7C15ULL % 0xFFFFFFFFFFFFULL, 16, 16, QLatin1Char('0'));
}

// The store folders, their manifests and every file's second name in System32.
bool MakeTree(const QString& root, QStringList* files) {
    const QString winsxs = root + QStringLiteral("/Windows/WinSxS");
    const QString system32 = root + QStringLiteral("/Windows/System32");
    if (!QDir().mkpath(winsxs + QStringLiteral("/Manifests")) || !QDir().mkpath(system32))
        return false;
    for (int f = 0; f < kFamilies; ++f) {
        const QString folder = winsxs + u'/' + FolderOf(f);
        if (!QDir().mkdir(folder) ||
            !WriteFile(winsxs + QStringLiteral("/Manifests/") + FolderOf(f) + ".manifest",
                       "<assembly/>"))
            return false;
        for (int i = 0; i < kFilesPerFamily; ++i) {
            const QString name = QStringLiteral("sp%1_%2.dll").arg(f).arg(i);
            if (!WriteFile(folder + u'/' + name, QByteArray(4096, 'x'))) return false;
            if (::link(QFile::encodeName(folder + u'/' + name).constData(),
                       QFile::encodeName(system32 + u'/' + name).constData()) != 0)
                return false;
            *files << QStringLiteral("Windows\\WinSxS\\") + FolderOf(f) + u'\\' + name;
        }
    }
    return true;
}

class Quiet final : public tw::ProgressListener {
  public:
    tw::ProgressAnswer onProgress(const tw::ProgressEvent&) override {
        return tw::ProgressAnswer::Continue;
    }
};

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    if (tw::platform::FindProgram(QStringLiteral("fsutil")).isEmpty()) {
        std::fprintf(stderr, "the console tools (tarnwick-tools) are not built\n");
        return 1;
    }
    const QString d = env->addDrive(QLatin1Char('D'));
    const QString e = env->addDrive(QLatin1Char('E'));
    const QString f = env->addDrive(QLatin1Char('F'));
    QStringList files, listed, renamed;
    if (!MakeTree(d, &files) || !MakeTree(e, &listed) || !MakeTree(f, &renamed)) {
        std::fprintf(stderr, "cannot create the trees\n");
        return 1;
    }
    const int count = int(files.size());

    // The relocation itself on D:.
    tw::StreamlineState state;
    state.root = QStringLiteral("D:\\");
    for (int i = 0; i < kFamilies; ++i) {
        auto family = tw::ParseComponentName(FolderOf(i) + QStringLiteral(".manifest"), {});
        if (family) tw::InsertOrMerge(state.chosen, *family);
    }
    Quiet quiet;
    Clock::time_point start = Clock::now();
    const tw::RelocationOutcome outcome = tw::RelocateChosen(state, quiet);
    const double relocation = SecondsSince(start);
    const bool moved =
        outcome == tw::RelocationOutcome::AllDone &&
        QFileInfo(d + QStringLiteral("/精简备份文件/Windows/System32/sp0_0.dll")).isFile() &&
        !QFileInfo::exists(d + QStringLiteral("/Windows/System32/sp0_0.dll"));

    // The fsutil listings alone, one per file, on E:.
    start = Clock::now();
    for (const QString& file : listed)
        tw::RunCommand(*tw::ListHardLinksCommandLine(QStringLiteral("E:\\") + file));
    const double fsutil = SecondsSince(start);

    // As many starts of fsutil that list nothing (its usage text), and of a program that does
    // nothing: what a start costs without the walk of the drive.
    start = Clock::now();
    for (int i = 0; i < count; ++i) tw::RunCommand(QStringLiteral("fsutil"));
    const double fsutilStarts = SecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < count; ++i) tw::RunCommand(QStringLiteral("true"));
    const double starts = SecondsSince(start);

    // The floor: the two renames per file on F: (the System32 name, then the store name).
    const QString backup = f + QStringLiteral("/精简备份文件");
    QDir().mkpath(backup + QStringLiteral("/Windows/System32"));
    start = Clock::now();
    for (int i = 0; i < kFamilies; ++i) {
        for (int j = 0; j < kFilesPerFamily; ++j) {
            const QString name = QStringLiteral("/Windows/System32/sp%1_%2.dll").arg(i).arg(j);
            ::rename(QFile::encodeName(f + name).constData(),
                     QFile::encodeName(backup + name).constData());
        }
    }
    QDir().mkpath(backup + QStringLiteral("/Windows/WinSxS/Manifests"));
    for (int i = 0; i < kFamilies; ++i) {
        for (const QString& part : {QStringLiteral("/Windows/WinSxS/") + FolderOf(i),
                                    QStringLiteral("/Windows/WinSxS/Manifests/") + FolderOf(i) +
                                        QStringLiteral(".manifest")})
            ::rename(QFile::encodeName(f + part).constData(),
                     QFile::encodeName(backup + part).constData());
    }
    const double floor = SecondsSince(start);

    std::printf("%d store files with two names each in %d families%s\n", count, kFamilies,
                moved ? "" : "  (THE RELOCATION DID NOT MOVE EVERYTHING)");
    std::printf("relocation        %8.1f ms   %6.3f ms per file\n", relocation * 1000,
                relocation * 1000 / count);
    std::printf("fsutil listings   %8.1f ms   %6.3f ms per file   %5.1f%% of the relocation\n",
                fsutil * 1000, fsutil * 1000 / count, 100 * fsutil / relocation);
    std::printf("fsutil starts     %8.1f ms   %6.3f ms per start  %5.1f%% of the relocation\n",
                fsutilStarts * 1000, fsutilStarts * 1000 / count, 100 * fsutilStarts / relocation);
    std::printf("bare starts       %8.1f ms   %6.3f ms per start  %5.1f%% of the relocation\n",
                starts * 1000, starts * 1000 / count, 100 * starts / relocation);
    std::printf("renames (floor)   %8.1f ms   ratio %.1f\n", floor * 1000, relocation / floor);
    return moved ? 0 : 1;
}
