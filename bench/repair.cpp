// The update repair's two quadratic suspects and the whole repair.
//
// Growth lines for 10k, 20k and 40k: InsertOrMerge walking back over the list against the
// indexed merge (FamilyIndex) on the versions of a store in listing order, where a few names
// hold hundreds of families (cultures and version lines of language resources); and the
// search of DifferingFamilies against the target's families from the last down against the
// indexed one, on as many families. Time per item stays flat for a linear step.
//
// The repair (RunRepair) of a 40k-manifest source against a 40k-manifest target that differ in
// one family (each of its versions costs two console-tool starts): against its own reading of
// the two trees (ReadManifestFamilies twice; goal: at most 2, the comparison and the moves
// adding less than the reading), and against a plain walk of the same trees in the same run
// that lists both manifest folders and reads every abbreviated manifest.
//
//   bench_repair [DIR]   DIR keeps the two trees between runs (made when it is empty)
#include "bench_support.h"

#include "componentstore/component_family.h"
#include "platform/drives.h"
#include "viewer/repair.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using tw::ComponentFamily;
using tw::bench::Clock;
using tw::bench::Median;
using tw::bench::SecondsSince;

constexpr int kRepairManifests = 40000;
constexpr int kRounds = 5;
constexpr int kWideNames = 4;  // names that hold half of the versions

QString Hash(uint64_t n) {
    return QStringLiteral("%1").arg(n * 0x9E3779B97F4A7C15ULL % 0xFFFFFFFFFFFFULL, 16, 16,
                                    QLatin1Char('0'));
}

// The manifest names of a store of n versions, in listing order: half in ordinary families of
// three versions (every tenth abbreviated), half spread over a few names with a family per
// culture and version line. tag changes the hashes (the tree), moreVersions gives the first
// ordinary families a version more.
QStringList StoreNames(int n, int tag, int moreVersions, QList<bool>* abbreviated = nullptr) {
    QStringList names;
    const int wideVersions = n / 2;
    const int perName = wideVersions / kWideNames;
    for (int w = 0; w < kWideNames; ++w) {
        for (int v = 0; v < perName; ++v) {
            // Three versions of each culture and version line: cultures in their order.
            const int family = v / 3;
            names << QStringLiteral(
                         "amd64_microsoft-windows-lp%1-resources_31bf3856ad364e35_6.%2."
                         "7601.%3_c%4-%5_%6.manifest")
                         .arg(w)
                         .arg(family % 4)
                         .arg(17514 + v % 3)
                         .arg(family / 4, 4, 10, QLatin1Char('0'))
                         .arg(w)
                         .arg(Hash(uint64_t(tag) << 32 | uint64_t(names.size())));
            if (abbreviated) abbreviated->append(false);
        }
    }
    for (int f = 0; names.size() < n; ++f) {
        const bool abbrev = f % 10 == 0;
        const QString name =
            abbrev ? QStringLiteral("microsoft-windows-b..part%1").arg(f, 6, 10, QLatin1Char('0'))
                   : QStringLiteral("microsoft-windows-part%1").arg(f, 6, 10, QLatin1Char('0'));
        const int versions = 3 + (f < moreVersions ? 1 : 0);
        for (int v = 0; v < versions && names.size() < n; ++v) {
            names << QStringLiteral("x86_%1_31bf3856ad364e35_6.1.7601.%2_none_%3.manifest")
                         .arg(name)
                         .arg(17514 + v)
                         .arg(Hash(uint64_t(tag) << 32 | uint64_t(names.size())));
            if (abbreviated) abbreviated->append(abbrev);
        }
    }
    return names;
}

std::vector<tw::ComponentNameFields> Split(const QStringList& names) {
    std::vector<tw::ComponentNameFields> fields;
    for (const QString& name : names)
        if (const auto f = tw::SplitComponentName(name)) fields.push_back(*f);
    return fields;
}

double TimeMerge(const std::vector<tw::ComponentNameFields>& versions, bool indexed,
                 qsizetype* families) {
    std::vector<double> times;
    for (int round = 0; round < 3; ++round) {
        QList<ComponentFamily> list;
        const Clock::time_point start = Clock::now();
        if (indexed) {
            tw::FamilyIndex index(list);
            for (const auto& v : versions) index.insertOrMerge(v, {}, 0);
        } else {
            for (const auto& v : versions) tw::InsertOrMerge(list, v, {}, 0);
        }
        times.push_back(SecondsSince(start));
        *families = list.size();
    }
    return Median(times);
}

// DifferingFamilies as the plain search: the target from its last family down.
QList<ComponentFamily> PlainDiffering(QList<ComponentFamily> source,
                                      const QList<ComponentFamily>& target) {
    const auto sameKey = [](const ComponentFamily& a, const ComponentFamily& b) {
        return a.culture == b.culture && a.arch == b.arch && a.majorMinor == b.majorMinor &&
               a.identityName == b.identityName && a.name == b.name;
    };
    for (qsizetype s = source.size() - 1; s >= 0; --s) {
        const ComponentFamily* match = nullptr;
        for (qsizetype t = target.size() - 1; t >= 0 && !match; --t)
            if (sameKey(source[s], target[t])) match = &target[t];
        if (!match || tw::SameFamilyVersions(source[s], *match)) tw::RemoveFamilyAt(source, s);
    }
    return source;
}

QList<ComponentFamily> Families(const QStringList& names) {
    QList<ComponentFamily> list;
    tw::FamilyIndex index(list);
    for (const auto& v : Split(names)) index.insertOrMerge(v, {}, 0);
    return list;
}

class QuietView final : public tw::RepairView {
  public:
    tw::ProgressAnswer onProgress(const tw::ProgressEvent&) override {
        return tw::ProgressAnswer::Continue;
    }
    int showMessage(const tw::Message&) override { return tw::kIdOk; }
};

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A tree of the store names: the manifests (the abbreviated ones with their identity line),
// the version folders of the families that differ. Kept when an earlier run made it.
bool MakeTree(const QString& root, const QStringList& names, const QList<bool>& abbreviated,
              int differing) {
    const QString winsxs = root + QStringLiteral("/Windows/WinSxS");
    const QString manifests = winsxs + QStringLiteral("/Manifests");
    if (QDir(manifests).entryList(QDir::Files).size() == names.size()) return true;
    if (!QDir().mkpath(manifests)) return false;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        QByteArray text = "<assembly/>";
        if (abbreviated[i]) {
            const QString full = name.section(u'_', 1, 1).replace(QStringLiteral(".."), "-full-");
            text = QStringLiteral(
                       "<?xml version=\"1.0\"?>\r\n<assembly>\r\n  <assemblyIdentity "
                       "name=\"%1\" version=\"6.1.7601.17514\" />\r\n</assembly>\r\n")
                       .arg(full)
                       .toUtf8();
        }
        if (!WriteFile(manifests + u'/' + name, text)) return false;
    }
    // The folders of the first families' versions, which the repair moves.
    for (qsizetype i = names.size() - 1, made = 0; i >= 0 && made < differing * 4; --i, ++made)
        if (!QDir().mkpath(winsxs + u'/' + names[i].chopped(9))) return false;
    return true;
}

// The floor: both manifest folders listed, every abbreviated manifest read.
size_t PlainWalk(const QStringList& roots) {
    size_t total = 0;
    char buffer[65536];
    for (const QString& root : roots) {
        const QByteArray folder =
            QFile::encodeName(root + QStringLiteral("/Windows/WinSxS/Manifests"));
        DIR* dir = ::opendir(folder.constData());
        if (!dir) return 0;
        std::vector<QByteArray> abbreviated;
        while (dirent* d = ::readdir(dir)) {
            if (d->d_name[0] == '.') continue;
            ++total;
            if (std::strstr(d->d_name, "..")) abbreviated.push_back(folder + '/' + d->d_name);
        }
        ::closedir(dir);
        for (const QByteArray& path : abbreviated) {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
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

    std::printf("merge of a store's versions in listing order (%d names hold half of them)\n",
                kWideNames);
    for (int n : {10000, 20000, 40000}) {
        const QStringList names = StoreNames(n, 1, 0);
        const std::vector<tw::ComponentNameFields> versions = Split(names);
        qsizetype plainFamilies = 0, indexedFamilies = 0;
        const double plain = TimeMerge(versions, false, &plainFamilies);
        const double indexed = TimeMerge(versions, true, &indexedFamilies);
        std::printf(
            "  %5dk versions %6lld families   InsertOrMerge %8.1f ms (%5.2f us each)   "
            "indexed %6.1f ms (%4.2f us each)%s\n",
            n / 1000, qlonglong(indexedFamilies), plain * 1000, plain * 1e6 / n, indexed * 1000,
            indexed * 1e6 / n, plainFamilies == indexedFamilies ? "" : "   DIFFERENT RESULTS");
    }

    std::printf("DifferingFamilies on as many families in each list\n");
    for (int n : {10000, 20000, 40000}) {
        // Stores of about n families: three versions each.
        const QList<ComponentFamily> target = Families(StoreNames(3 * n, 1, 0));
        const QList<ComponentFamily> source = Families(StoreNames(3 * n, 2, 20));
        std::vector<double> plainTimes, indexedTimes;
        qsizetype plainKept = 0, indexedKept = 0;
        for (int round = 0; round < 3; ++round) {
            Clock::time_point start = Clock::now();
            plainKept = PlainDiffering(source, target).size();
            plainTimes.push_back(SecondsSince(start));
            start = Clock::now();
            indexedKept = tw::DifferingFamilies(source, target).size();
            indexedTimes.push_back(SecondsSince(start));
        }
        const double plain = Median(plainTimes), indexed = Median(indexedTimes);
        std::printf(
            "  %5lldk families   plain search %8.1f ms (%6.2f us each)   indexed %6.1f ms "
            "(%4.2f us each)   %lld differ%s\n",
            qlonglong(target.size() / 1000), plain * 1000, plain * 1e6 / target.size(),
            indexed * 1000, indexed * 1e6 / target.size(), qlonglong(indexedKept),
            plainKept == indexedKept ? "" : "   DIFFERENT RESULTS");
    }

    // The whole repair on two trees.
    const QString base = argc > 1 ? QDir(QFile::decodeName(argv[1])).absolutePath()
                                  : env->makeFolder(QStringLiteral("trees"));
    const QString targetRoot = base + QStringLiteral("/target");
    const QString sourceRoot = base + QStringLiteral("/source");
    QList<bool> abbreviated;
    const QStringList targetNames = StoreNames(kRepairManifests, 1, 0, &abbreviated);
    QList<bool> sourceAbbreviated;
    QStringList sourceNames = StoreNames(kRepairManifests, 1, 0, &sourceAbbreviated);
    // The source's last family has other versions (another build).
    const QString lastName = sourceNames.last().section(u'_', 1, 1);
    for (QString& name : sourceNames)
        if (name.section(u'_', 1, 1) == lastName)
            name.replace(QStringLiteral("_6.1.7601.1"), QStringLiteral("_6.1.7601.2"));
    if (!MakeTree(targetRoot, targetNames, abbreviated, 0) ||
        !MakeTree(sourceRoot, sourceNames, sourceAbbreviated, 1)) {
        std::fprintf(stderr, "cannot create the trees\n");
        return 1;
    }
    tw::platform::DriveMap::instance().setDrive(QLatin1Char('D'), targetRoot);
    tw::platform::DriveMap::instance().setDrive(QLatin1Char('E'), sourceRoot);
    tw::platform::DriveMap::instance().exportToEnvironment();

    std::vector<double> repairTimes, floorTimes;
    qsizetype moved = 0, differing = 0;
    for (int round = 0; round < kRounds; ++round) {
        QuietView view;
        Clock::time_point start = Clock::now();
        // Each round a backup folder of its own, so that every round moves the same versions.
        const tw::RepairResult result =
            tw::RunRepair(QStringLiteral("D:\\"), QStringLiteral("E:\\"), view,
                          QDateTime(QDate(2014, 1, 1 + round), QTime(9, 5)));
        repairTimes.push_back(SecondsSince(start));
        moved = result.moved.size();
        QSet<QString> families;
        for (const tw::RepairMove& m : result.moved) families.insert(m.family);
        differing = families.size();
        // Back into the source for the next round.
        for (const tw::RepairMove& m : result.moved) {
            const QString backup = QString(result.backupFolder).replace(u'\\', u'/').mid(3);
            if (!m.folder.isEmpty())
                QDir().rename(
                    sourceRoot + u'/' + backup + QStringLiteral("Windows/WinSxS/") + m.folder,
                    sourceRoot + QStringLiteral("/Windows/WinSxS/") + m.folder);
            if (!m.manifest.isEmpty())
                QDir().rename(
                    sourceRoot + u'/' + backup + QStringLiteral("Windows/WinSxS/Manifests/") +
                        m.manifest,
                    sourceRoot + QStringLiteral("/Windows/WinSxS/Manifests/") + m.manifest);
        }
        start = Clock::now();
        PlainWalk({targetRoot, sourceRoot});
        floorTimes.push_back(SecondsSince(start));
    }
    // Where the repair's time goes: reading the two lists, and the rest (comparing, moving).
    std::vector<double> readTimes;
    for (int round = 0; round < kRounds; ++round) {
        QuietView view;
        const Clock::time_point start = Clock::now();
        tw::ReadManifestFamilies(QStringLiteral("D:\\"), view);
        tw::ReadManifestFamilies(QStringLiteral("E:\\"), view);
        readTimes.push_back(SecondsSince(start));
    }
    const double repair = Median(repairTimes), floor = Median(floorTimes);
    std::printf(
        "repair of %dk manifests against %dk (%lld families differ, %lld versions moved); "
        "median of %d runs\n",
        kRepairManifests / 1000, kRepairManifests / 1000, qlonglong(differing), qlonglong(moved),
        kRounds);
    const double read = Median(readTimes);
    std::printf(
        "RunRepair %8.1f ms   its two ReadManifestFamilies %8.1f ms   ratio %.2f (goal <= "
        "2)\n",
        repair * 1000, read * 1000, repair / read);
    std::printf("          plain walk of both trees' manifests %8.1f ms   ratio %.2f\n",
                floor * 1000, repair / floor);
    return 0;
}
