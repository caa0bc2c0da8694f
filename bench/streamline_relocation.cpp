// The streamline relocation of store files with two names each (the store name and one in
// System32), in families of ten files: 2,000, 8,000 and 32,000 files moved. The floor is the
// two renames per file (and one per store folder and manifest) that the moves need, made on a
// copy of the same tree in the same run. The growth line shows the time per file at each
// size; the relocation should stay within 3 times the floor and grow linearly. Each size is
// measured three times on fresh trees and the run of the median ratio is shown (a flush to
// disk on a shared machine now and then takes far longer than usual). A sample of fsutil
// listings shows what one process per file cost.
#include "bench_support.h"

#include "componentstore/component_family.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "streamline/relocation.h"
#include "toolkit/command_runner.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace {

using tw::bench::Clock;
using tw::bench::SecondsSince;

constexpr int kFilesPerFamily = 10;
constexpr int kToolSample = 200;
constexpr int kRepeats = 3;
constexpr double kGoal = 3.0;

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
bool MakeTree(const QString& root, int families, QStringList* files) {
    const QString winsxs = root + QStringLiteral("/Windows/WinSxS");
    const QString system32 = root + QStringLiteral("/Windows/System32");
    if (!QDir().mkpath(winsxs + QStringLiteral("/Manifests")) || !QDir().mkpath(system32))
        return false;
    for (int f = 0; f < families; ++f) {
        const QString folder = winsxs + u'/' + FolderOf(f);
        if (!QDir().mkdir(folder) ||
            !WriteFile(winsxs + QStringLiteral("/Manifests/") + FolderOf(f) + ".manifest",
                       "<assembly/>"))
            return false;
        for (int i = 0; i < kFilesPerFamily; ++i) {
            const QString name = QStringLiteral("sp%1_%2.dll").arg(f).arg(i);
            if (!WriteFile(folder + u'/' + name, QByteArray(512, 'x'))) return false;
            if (::link(QFile::encodeName(folder + u'/' + name).constData(),
                       QFile::encodeName(system32 + u'/' + name).constData()) != 0)
                return false;
            if (files) *files << QStringLiteral("Windows\\WinSxS\\") + FolderOf(f) + u'\\' + name;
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

// The two renames per file and one per folder and manifest, on the tree at host.
double Floor(const QString& host, int families) {
    const QString backup = host + QStringLiteral("/精简备份文件");
    QDir().mkpath(backup + QStringLiteral("/Windows/System32"));
    QDir().mkpath(backup + QStringLiteral("/Windows/WinSxS/Manifests"));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < families; ++i) {
        for (int j = 0; j < kFilesPerFamily; ++j) {
            const QString name = QStringLiteral("/Windows/System32/sp%1_%2.dll").arg(i).arg(j);
            ::rename(QFile::encodeName(host + name).constData(),
                     QFile::encodeName(backup + name).constData());
        }
        for (const QString& part : {QStringLiteral("/Windows/WinSxS/") + FolderOf(i),
                                    QStringLiteral("/Windows/WinSxS/Manifests/") + FolderOf(i) +
                                        QStringLiteral(".manifest")})
            ::rename(QFile::encodeName(host + part).constData(),
                     QFile::encodeName(backup + part).constData());
    }
    return SecondsSince(start);
}

struct Run {
    int files = 0;
    double relocation = 0;
    double floor = 0;
    int toolListings = 0;
    bool moved = false;
};

Run Measure(tw::testing::TestEnvironment& env, QChar relocated, QChar renamed, int files) {
    Run run;
    run.files = files;
    const int families = files / kFilesPerFamily;
    const QString d = env.addDrive(relocated);
    const QString f = env.addDrive(renamed);
    if (!MakeTree(d, families, nullptr) || !MakeTree(f, families, nullptr)) {
        std::fprintf(stderr, "cannot create the trees\n");
        return run;
    }
    tw::StreamlineState state;
    state.root = QString(relocated) + QStringLiteral(":\\");
    for (int i = 0; i < families; ++i) {
        auto family = tw::ParseComponentName(FolderOf(i) + QStringLiteral(".manifest"), {});
        if (family) state.chosen.append(*family);
    }
    Quiet quiet;
    tw::RelocationReport report;
    ::sync();
    Clock::time_point start = Clock::now();
    const tw::RelocationOutcome outcome = tw::RelocateChosen(state, quiet, &report);
    run.relocation = SecondsSince(start);
    run.toolListings = report.toolListings;
    run.moved =
        outcome == tw::RelocationOutcome::AllDone &&
        QFileInfo(d + QStringLiteral("/精简备份文件/Windows/System32/sp0_0.dll")).isFile() &&
        !QFileInfo::exists(d + QStringLiteral("/Windows/System32/sp0_0.dll")) &&
        QDir(d + QStringLiteral("/Windows/System32")).isEmpty();
    ::sync();
    run.floor = Floor(f, families);
    QDir(d).removeRecursively();
    QDir(f).removeRecursively();
    tw::platform::ClearPathCache();
    return run;
}

}  // namespace

// Arguments: the sizes to measure (files moved), 2000 8000 32000 without.
int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        if (const int files = std::atoi(argv[i]); files >= kFilesPerFamily) sizes.push_back(files);
    if (sizes.empty()) sizes = {2000, 8000, 32000};
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    if (tw::platform::FindProgram(QStringLiteral("fsutil")).isEmpty()) {
        std::fprintf(stderr, "the console tools (tarnwick-tools) are not built\n");
        return 1;
    }
    std::vector<Run> runs;
    bool ok = true;
    for (const int files : sizes) {
        std::vector<Run> repeats;
        for (int i = 0; i < kRepeats; ++i) {
            repeats.push_back(Measure(*env, QLatin1Char('D'), QLatin1Char('F'), files));
            ok = ok && repeats.back().moved;
        }
        std::sort(repeats.begin(), repeats.end(), [](const Run& a, const Run& b) {
            return a.relocation / a.floor < b.relocation / b.floor;
        });
        runs.push_back(repeats[repeats.size() / 2]);
    }

    // What the Part's listing cost: fsutil once per file, on a sample of the smallest tree.
    QStringList listed;
    const QString e = env->addDrive(QLatin1Char('E'));
    double perListing = 0;
    if (MakeTree(e, 200, &listed)) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kToolSample && i < listed.size(); ++i)
            tw::RunCommand(*tw::ListHardLinksCommandLine(QStringLiteral("E:\\") + listed[i]));
        perListing = SecondsSince(start) / kToolSample;
    }

    std::printf("store files with two names each, %d to a family\n", kFilesPerFamily);
    std::printf("%8s %12s %14s %12s %8s %10s\n", "files", "relocation", "per file", "renames",
                "ratio", "fsutil ran");
    for (const Run& run : runs)
        std::printf("%8d %9.1f ms %11.2f us %9.1f ms %8.2f %10d%s\n", run.files,
                    run.relocation * 1000, run.relocation * 1e6 / run.files, run.floor * 1000,
                    run.relocation / run.floor, run.toolListings,
                    run.moved ? "" : "  (THE RELOCATION DID NOT MOVE EVERYTHING)");
    const Run& small = runs.front();
    const Run& large = runs.back();
    std::printf("growth: %.2f times the time per file at %d files as at %d\n",
                (large.relocation / large.files) / (small.relocation / small.files), large.files,
                small.files);
    std::printf(
        "fsutil listing (a process per file, the old path): %.2f ms per file, "
        "%.0f times the relocation's time per file at %d files\n",
        perListing * 1000, perListing / (small.relocation / small.files), small.files);
    double worst = 0;
    for (const Run& run : runs) worst = std::max(worst, run.relocation / run.floor);
    std::printf("ratio %.2f (goal %.1f)\n", worst, kGoal);
    return ok ? 0 : 1;
}
