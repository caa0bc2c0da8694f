// The streamline scan (ScanManifests with the classification and the tree's sizes) over a
// store of 30,000 manifests (a tenth abbreviated, 500 driver families with INF files) against
// its floor on the same tree in the same run: a plain walk that lists the manifests folder
// and reads the abbreviated manifests and the INF files. Prints the ratio of the medians
// (goal: at most 1.5).
//
//   bench_streamline_scan [DIR]   DIR keeps the store between runs (made when it is empty)
#include "bench_support.h"

#include "platform/drives.h"
#include "streamline/manifest_scan.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

using tw::bench::Clock;
using tw::bench::Median;
using tw::bench::SecondsSince;

// The total includes the drivers' manifests, so 29,500 remain for the component families.
constexpr int kManifests = 30000;
constexpr int kDrivers = 500;
constexpr int kVersions = 3;
constexpr int kRounds = 5;

// Stands in for a user: progress goes on, messages are answered with OK and notices are just
// counted, so no question holds up the timed scan. The counter is atomic, so notices from several
// threads would not be lost.
class QuietView final : public tw::StreamlineScanView {
  public:
    tw::ProgressAnswer onProgress(const tw::ProgressEvent&) override {
        return tw::ProgressAnswer::Continue;
    }
    int showMessage(const tw::Message&) override { return tw::kIdOk; }
    void showNoticeLater(const tw::Message&) override { ++notices; }
    std::atomic<int> notices{0};
};

// Replaces an existing file and fails when its folder is missing or fewer bytes than given are
// accepted.
bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The product wraps in 64 bits and the remainder stays below 2^48, so at most 12 hex digits carry
// a value and the padding to 16 leaves four leading zeros. Hash(0) is all zeros.
QString Hash(int n) {
    return QStringLiteral("%1").arg(uint64_t(n) * 0x9E3779B97F4A7C15ULL % 0xFFFFFFFFFFFFULL, 16, 16,
                                    QLatin1Char('0'));
}

// The store: families of three versions; every tenth family abbreviated, some of them
// optional kinds (speech, input methods, fonts, languages); the drivers with a vendor's INF.
bool MakeStore(const QString& root, QStringList* abbreviated, QStringList* infs) {
    const QString winsxs = root + QStringLiteral("/Windows/WinSxS");
    const QString manifests = winsxs + QStringLiteral("/Manifests");
    if (!QDir().mkpath(manifests)) return false;
    // One family in twenty is of a kind streamlining offers.
    const char* const kKinds[] = {"speech-engine", "ime-korean-tip", "tabletpc-inputpanel",
                                  "defender-core"};
    // Counts manifests across both loops. It ends the second loop and also seeds the hash, so the
    // component folders start at Hash(500), after the drivers' 0 to 499.
    int written = 0;
    for (int d = 0; d < kDrivers; ++d) {
        const QString name = QStringLiteral("vendor%1.inf").arg(d);
        // The component name keeps the ".inf" ending, as in amd64_vendor7.inf_31bf3856ad364e35.
        // ListStore finds the drivers again by that ".inf_".
        const QString folder =
            QStringLiteral("amd64_%1_31bf3856ad364e35_6.1.7601.17514_none_%2").arg(name, Hash(d));
        if (!QDir().mkpath(winsxs + u'/' + folder)) return false;
        const QString inf = winsxs + u'/' + folder + u'/' + name;
        // Driver 3 becomes class Display with the line Provider=%Contoso3%: the outer percent
        // signs stay and only %2 is replaced. %Mfg% is untouched because no digit follows its
        // percent signs.
        const QByteArray text = QStringLiteral(
                                    "; vendor driver\r\n\r\n[Version]\r\nSignature=\"$Windows "
                                    "NT$\"\r\nClass=%1\r\nClassGuid={4d36e972-e325-11ce-bfc1-"
                                    "08002be10318}\r\nProvider=%%2%\r\nDriverVer=06/21/2006,6.1."
                                    "7601.17514\r\n\r\n[Manufacturer]\r\n%Mfg%=Models\r\n")
                                    .arg(d % 3 ? QStringLiteral("Net") : QStringLiteral("Display"),
                                         QStringLiteral("Contoso%1").arg(d % 7))
                                    .toUtf8();
        // The semicolons form one long INF comment, which adds 2 KB to read without adding
        // entries.
        if (!WriteFile(inf, text + QByteArray(2048, ';'))) return false;
        if (!WriteFile(manifests + u'/' + folder + QStringLiteral(".manifest"), "<assembly/>"))
            return false;
        *infs << inf;
        ++written;
    }
    for (int f = 0; written < kManifests; ++f) {
        const bool abbrev = f % 10 == 0;
        // Families 0, 20, 40 and 60 take the four kinds in turn, and 80 starts over. They are all
        // multiples of ten, so each of these kinds appears in an abbreviated name.
        const QString full = QStringLiteral("microsoft-windows-%1-%2-component")
                                 .arg(f % 20 ? QStringLiteral("base-component")
                                             : QLatin1String(kKinds[(f / 20) % 4]))
                                 .arg(f);
        // Family 20 becomes "microsoft-windows-i..an-tip-20-component". The kind is cut away in
        // the middle, and the full name is left only in the manifest's text, which is why such
        // manifests have to be read.
        const QString name = abbrev ? full.left(19) + QStringLiteral("..") + full.right(19) : full;
        // Families 1, 51, 101 and so on are German. None is a multiple of ten, so these names stay
        // in full.
        const QString culture = f % 50 == 1 ? QStringLiteral("de-de") : QStringLiteral("none");
        // The limit is tested per version too, because 29,500 is not a multiple of three: the last
        // family gets a single version.
        for (int v = 0; v < kVersions && written < kManifests; ++v, ++written) {
            // Family 20 gets builds 17534, 18534 and 19534. The family's share stays below 1,000,
            // so a later version has the higher build.
            const QString folder = QStringLiteral("amd64_%1_31bf3856ad364e35_6.1.7601.%2_%3_%4")
                                       .arg(name)
                                       .arg(17514 + v * 1000 + f % 997)
                                       .arg(culture, Hash(written));
            const QString file = folder + QStringLiteral(".manifest");
            // Each version's folder with one file, as the store has them.
            if (!QDir().mkdir(winsxs + u'/' + folder) ||
                !WriteFile(winsxs + u'/' + folder + QStringLiteral("/a.dll"),
                           QByteArray(1024, 'x')))
                return false;
            const QByteArray text =
                QStringLiteral(
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<assembly "
                    "xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n  <assemblyIdentity "
                    "name=\"%1\" version=\"6.1.7601.17514\" processorArchitecture=\"amd64\" "
                    "/>\r\n  <file name=\"a.dll\" />\r\n</assembly>\r\n")
                    .arg(full)
                    .toUtf8();
            if (!WriteFile(manifests + u'/' + file, text)) return false;
            // Full names are left out of the list, so the floor does not open their manifests and
            // meets them just in the folder listing.
            if (abbrev) *abbreviated << manifests + u'/' + file;
        }
    }
    return true;
}

// A store an earlier run made in root: its abbreviated manifests and INF files.
bool ListStore(const QString& root, QStringList* abbreviated, QStringList* infs) {
    const QString winsxs = root + QStringLiteral("/Windows/WinSxS");
    const QDir manifests(winsxs + QStringLiteral("/Manifests"));
    const QStringList names = manifests.entryList(QDir::Files);
    // Any other count means the store is absent or incomplete. Returning before the lists are
    // touched lets MakeStore fill them from empty.
    if (names.size() != kManifests) return false;
    for (const QString& name : names) {
        // Two dots in a row occur in these names only where MakeStore shortened them.
        if (name.contains(QLatin1String(".."))) *abbreviated << manifests.filePath(name);
        const qsizetype inf = name.indexOf(QLatin1String(".inf_"));
        // Reverses MakeStore's naming: dropping the 9 characters of ".manifest" gives the folder,
        // and the part between the 6 characters of "amd64_" and the end of ".inf" gives the file,
        // such as vendor7.inf.
        if (inf >= 0) *infs << winsxs + u'/' + name.chopped(9) + u'/' + name.left(inf + 4).mid(6);
    }
    return true;
}

// The floor: list the folder, read every abbreviated manifest and every INF file.
size_t PlainWalk(const QString& manifests, const QStringList& abbreviated,
                 const QStringList& infs) {
    // Adds one per listed name that does not begin with a dot, then the bytes of the files read.
    size_t total = 0;
    DIR* dir = ::opendir(QFile::encodeName(manifests).constData());
    if (!dir) return 0;
    while (dirent* d = ::readdir(dir)) total += d->d_name[0] != '.';
    ::closedir(dir);
    char buffer[65536];
    for (const QStringList* list : {&abbreviated, &infs}) {
        for (const QString& path : *list) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            // A file that cannot be opened is skipped and merely lowers the total.
            if (fd < 0) continue;
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += size_t(n);
            ::close(fd);
        }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    QString root;
    if (argc > 1) {
        // A given folder outlives the run and serves the next one. The path is made absolute
        // before drive D is mapped to it.
        root = QDir(QFile::decodeName(argv[1])).absolutePath();
        tw::platform::DriveMap::instance().setDrive(QLatin1Char('D'), root);
        tw::platform::DriveMap::instance().exportToEnvironment();
    } else {
        root = env->addDrive(QLatin1Char('D'));
    }
    QStringList abbreviated, infs;
    // An existing store is tried first. MakeStore runs in the same folder when that fails, and
    // gives up if it meets a component folder that already exists, so a store cut off in that
    // stage has to be removed first.
    if (!ListStore(root, &abbreviated, &infs) && !MakeStore(root, &abbreviated, &infs)) {
        std::fprintf(stderr, "cannot create the store\n");
        return 1;
    }
    const QString manifests = root + QStringLiteral("/Windows/WinSxS/Manifests");

    std::vector<double> scanTimes, floorTimes;
    int categories = 0, families = 0;
    size_t floorBytes = 0;
    // Scan and walk take turns, so a slow spell of the machine tends to touch both series. State,
    // view and tree are new each round, so no results carry over.
    for (int round = 0; round < kRounds; ++round) {
        tw::StreamlineState state;
        state.root = QStringLiteral("D:\\");
        QuietView view;
        QList<tw::StreamlineTreeCategory> tree;
        tw::StreamlineTimings timings;
        timings.progressPause = 0;
        Clock::time_point start = Clock::now();
        tw::ScanManifests(state, view, &tree, timings);
        scanTimes.push_back(SecondsSince(start));
        categories = int(state.categories.size());
        // Reset because the sum below would otherwise grow with each round. The counts printed are
        // those of the last round.
        families = 0;
        for (const auto& c : state.categories)
            for (const auto& g : c.groups) families += int(g.members.size());

        start = Clock::now();
        floorBytes = PlainWalk(manifests, abbreviated, infs);
        floorTimes.push_back(SecondsSince(start));
    }
    // The medians are taken separately, so the ratio may combine a scan and a walk from different
    // rounds.
    const double scan = Median(scanTimes), floor = Median(floorTimes);
    std::printf("%d manifests (%lld abbreviated), %d drivers with INF files; median of %d runs\n",
                kManifests, qlonglong(abbreviated.size()), kDrivers, kRounds);
    std::printf("scan: %d categories, %d families offered\n", categories, families);
    std::printf(
        "ScanManifests + classification %8.1f ms   plain walk %8.1f ms (%zu bytes)   "
        "ratio %.2f (goal <= 1.5)\n",
        scan * 1000, floor * 1000, floorBytes, scan / floor);
    return 0;
}
