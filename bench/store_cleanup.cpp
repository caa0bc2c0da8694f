// CleanComponentStore over 5,000 families of 3 versions of 7 files (105,000 files, 70,000 of
// them relinked, 10,000 versions marked) against a minimal single-threaded loop that links
// and renames the same files of a fresh copy of the same tree. Prints the ratio (goal: at
// most 0.5 on 4 or more cores, 0.6 on ntfs-3g) and the core count. An optional argument names
// the folder to build the trees in (default: the temporary folder), e.g. a tmpfs to leave the
// journal out or an ntfs-3g mount; a second one the number of families (default 5,000); a
// third one the number of threads (default: all).
#include "bench_support.h"
#include "quiet_reporter.h"

#include "componentstore/hive_scan.h"
#include "componentstore/store_cleanup.h"
#include "platform/drives.h"
#include "platform/hive_writer.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using tw::bench::Clock;
using tw::bench::SecondsSince;
namespace reg = tw::platform;

// Not a constant, because main may replace it from the second argument. BuildTree, LinkAndRename
// and Relinked all loop up to it, so it has to be final before the first tree is built.
int familyCount = 5000;
constexpr int kVersions = 3;  // the last is kept
constexpr int kFiles = 7;
// Indexed by version, so it needs kVersions entries. They ascend, which makes the last index the
// newest build, the one LinkAndRename and Relinked take as the kept version.
const char* const kBuilds[] = {"7601.17514", "7601.17592", "7601.18000"};

// Computes the folder name from the two numbers alone, so the tree, the hive, the floor loop and
// the check agree without a stored list. Key(7, 1) starts with amd64_microsoft-windows-part00007
// and carries 6.1.7601.17592. The index family * 3 + version is unique only while kVersions is 3,
// and the odd multiplier keeps different indexes apart in 32 bits.
QString Key(int family, int version) {
    return QStringLiteral("amd64_microsoft-windows-part%1_31bf3856ad364e35_6.1.%2_none_%3")
        .arg(family, 5, 10, QLatin1Char('0'))
        .arg(QLatin1String(kBuilds[version]))
        .arg(uint(family * 3 + version) * 2654435761u, 16, 16, QLatin1Char('0'));
}

// Files 0 and 1 lie in a subfolder and 2 to 6 directly in the version's folder, so relinking has
// to handle nested paths too.
QString FileName(int file) {
    return file < 2 ? QStringLiteral("sub/file%1.dll").arg(file)
                    : QStringLiteral("file%1.dll").arg(file);
}

// Creates or empties the file, but not its folder, which must exist. A short write counts as a
// failure, and the descriptor is closed in either case.
bool WriteFile(const QByteArray& path, const QByteArray& content) {
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    return ok;
}

// The WinSxS folders below hostRoot, and the COMPONENTS hive when withHive.
bool BuildTree(const QString& hostRoot, bool withHive) {
    const QString winsxs = hostRoot + QStringLiteral("/Windows/WinSxS/");
    for (int f = 0; f < familyCount; ++f)
        for (int v = 0; v < kVersions; ++v) {
            const QString folder = winsxs + Key(f, v);
            // Creating the subfolder creates the version's folder on the way, so one call prepares
            // both places FileName can point to.
            if (!QDir().mkpath(folder + QStringLiteral("/sub"))) return false;
            for (int i = 0; i < kFiles; ++i) {
                // The size runs from 512 to 2047 bytes and depends on the indexes alone, so both
                // trees get identical files. Family 1, file 2 has 512 + 7 + 26 = 545 bytes of 'a'
                // in version 0 and 547 bytes of 'c' in version 2, so versions of a file differ
                // before the relinking.
                const QByteArray content(512 + (f * 7 + i * 13 + v) % 1536, char('a' + v));
                if (!WriteFile(QFile::encodeName(folder + QLatin1Char('/') + FileName(i)), content))
                    return false;
            }
        }
    // LinkAndRename stages its links here. The folder sits inside the tree because neither link
    // nor rename can cross file systems.
    QDir().mkpath(hostRoot + QStringLiteral("/temp147"));
    QDir().mkpath(hostRoot + QStringLiteral("/Windows/System32/DriverStore/FileRepository"));
    // The floor tree stops here, since LinkAndRename derives its names from Key and needs no hive.
    if (!withHive) return true;
    reg::HiveKeySpec root{QStringLiteral("COMPONENTS"), {}, {}};
    root.subkeys.push_back({QStringLiteral("ServicingStackVersions"), {}, {}});
    reg::HiveKeySpec components{QStringLiteral("Components"), {}, {}};
    // One key per version folder, named by the same Key, 15,000 with the default count. The S256
    // value is 32 filler bytes and not a digest of the files.
    for (int f = 0; f < familyCount; ++f)
        for (int v = 0; v < kVersions; ++v)
            components.subkeys.push_back(
                {Key(f, v), {{QStringLiteral("S256"), reg::REG_BINARY, QByteArray(32, 'x')}}, {}});
    reg::HiveKeySpec derived{QStringLiteral("DerivedData"), {}, {}};
    // The specs are filled from the innermost key outwards, because each is moved into its parent.
    // A subkey added to components after this line would not reach the hive.
    derived.subkeys.push_back(std::move(components));
    root.subkeys.push_back(std::move(derived));
    const QString hive = hostRoot + QStringLiteral("/Windows/System32/config/COMPONENTS");
    QDir().mkpath(QFileInfo(hive).absolutePath());
    QString error;
    if (!reg::WriteHive(hive, root, &error)) {
        std::fprintf(stderr, "hive: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

// The floor: for every superseded file, a link of the kept file in the scratch folder,
// renamed over it.
bool LinkAndRename(const QString& hostRoot, long* operations) {
    const QString winsxs = hostRoot + QStringLiteral("/Windows/WinSxS/");
    const QByteArray scratch = QFile::encodeName(hostRoot + QStringLiteral("/temp147/"));
    for (int f = 0; f < familyCount; ++f) {
        const QString kept = winsxs + Key(f, kVersions - 1) + QLatin1Char('/');
        // Runs over the superseded versions, index 1 and then 0. The kept version is only a link
        // source and is not written to.
        for (int v = kVersions - 2; v >= 0; --v) {
            const QString old = winsxs + Key(f, v) + QLatin1Char('/');
            for (int i = 0; i < kFiles; ++i) {
                // The name leaves out the version, so family 12, file 3 is staged as "12x3" both
                // times. That works because the rename uses the name up before the next version
                // needs it. It also means the loop needs a fresh tree: renaming between two links
                // of one file does nothing, so the staged name would stay and the next link would
                // fail.
                const QByteArray staged =
                    scratch + QByteArray::number(f) + "x" + QByteArray::number(i);
                // link cannot replace an existing name, hence the detour through the staged one,
                // which rename then puts over the old file in one step. The rename is not tried
                // when the link failed.
                if (::link(QFile::encodeName(kept + FileName(i)).constData(), staged.constData()) !=
                        0 ||
                    ::rename(staged.constData(),
                             QFile::encodeName(old + FileName(i)).constData()) != 0)
                    return false;
                // Counts finished pairs: 5,000 families x 2 old versions x 7 files give 70,000.
                ++*operations;
            }
        }
    }
    return true;
}

using tw::bench::QuietReporter;

// Verifies the result on disk instead of relying on the return code. BuildTree writes separate
// files, so an old name shares its inode with the kept one only after a link. A name that cannot
// be read counts as not relinked.
bool Relinked(const QString& hostRoot) {
    const QString winsxs = hostRoot + QStringLiteral("/Windows/WinSxS/");
    for (int f = 0; f < familyCount; ++f)
        for (int v = 0; v < kVersions - 1; ++v)
            for (int i = 0; i < kFiles; ++i) {
                struct stat a, b;
                if (::stat(QFile::encodeName(winsxs + Key(f, v) + QLatin1Char('/') + FileName(i))
                               .constData(),
                           &a) != 0 ||
                    ::stat(QFile::encodeName(winsxs + Key(f, kVersions - 1) + QLatin1Char('/') +
                                             FileName(i))
                               .constData(),
                           &b) != 0 ||
                    a.st_ino != b.st_ino)
                    return false;
            }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, and the lower bound turns this or a negative
    // count into one family.
    if (argc > 2) familyCount = std::max(1, std::atoi(argv[2]));
    // A third argument limits the worker threads.
    std::optional<tbb::global_control> threads;
    // The limit holds as long as the control object lives, so the optional is declared outside
    // this block and lasts until main returns.
    if (argc > 3)
        threads.emplace(tbb::global_control::max_allowed_parallelism,
                        size_t(std::max(1, std::atoi(argv[3]))));
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    // Both copies on one file system, written just before, so neither has a cache advantage.
    QTemporaryDir data((argc > 1 ? QFile::decodeName(argv[1]) : QDir::tempPath()) +
                       QStringLiteral("/tw-bench-XXXXXX"));
    const QString ours = data.path() + QStringLiteral("/target");
    const QString floor = data.path() + QStringLiteral("/floor");
    // The folder's validity is tested first, so nothing is created below an invalid path. Drive D
    // is mapped to the tree being cleaned, while the floor tree is reached by its host path alone.
    if (!data.isValid() || !QDir().mkpath(ours) || !QDir().mkpath(floor) ||
        !reg::DriveMap::instance().setDrive(QLatin1Char('D'), ours)) {
        std::fprintf(stderr, "cannot set up the data folder\n");
        return 1;
    }
    if (!BuildTree(floor, false) || !BuildTree(ours, true)) {
        std::fprintf(stderr, "cannot build the trees\n");
        return 1;
    }
    ::sync();

    long operations = 0;
    Clock::time_point start = Clock::now();
    const bool floorOk = LinkAndRename(floor, &operations);
    const double floorSeconds = SecondsSince(start);

    tw::ComponentStoreState state;
    state.root = QStringLiteral("D:\\");
    state.version = QStringLiteral("6.1");
    QuietReporter reporter;
    tw::ScanLog log;
    tw::ScanComponentsHive(state, reporter, log);
    // The scan must find one family for each one built. Otherwise the cleaning would be timed on a
    // different amount of work than the floor.
    if (!floorOk || state.families.size() != familyCount) {
        std::fprintf(stderr, "setup failed: floor %d, %lld families\n", floorOk,
                     static_cast<long long>(state.families.size()));
        return 1;
    }
    // The clock restarts here, which leaves the hive scan out of the measured time.
    start = Clock::now();
    const int result = tw::CleanComponentStore(state, reporter, log);
    const double oursSeconds = SecondsSince(start);
    // The commit is timed apart and does not enter the ratio, because the floor loop has no
    // counterpart to it.
    start = Clock::now();
    tw::CloseComponentsHive(state);  // commits the marks
    const double commitSeconds = SecondsSince(start);
    if (result != 0 || !Relinked(ours)) {
        std::fprintf(stderr, "the store was not relinked\n");
        return 1;
    }

    std::printf("store cleanup: %d families x %d versions x %d files, %ld files relinked\n",
                familyCount, kVersions, kFiles, operations);
    std::printf("  cores %d (hardware threads %u), threads used %zu\n",
                tbb::info::default_concurrency(), std::thread::hardware_concurrency(),
                tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    std::printf("  CleanComponentStore          %.3f s (hive commit afterwards %.3f s)\n",
                oursSeconds, commitSeconds);
    std::printf("  link + rename loop, 1 thread %.3f s\n", floorSeconds);
    // Below 1 the cleaning beats the single-threaded loop; 0.5 means half its time.
    std::printf("  ratio %.2f (goal <= 0.5 on 4+ cores, 0.6 on ntfs-3g)\n",
                oursSeconds / floorSeconds);
    return 0;
}
