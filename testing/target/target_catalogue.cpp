// The cleanable locations of a target and what measuring each of them yields.
#include "target/target_plan.h"
#include "target/target_random.h"

#include "cleanup/catalogue_file.h"
#include "cleanup/cleanup_item.h"

#include <algorithm>
#include <functional>

namespace tw::testing {

namespace {

enum class Kind { Plain, Empty, Config, Nvcpl, Apps };

// What a target holds in a catalogue location: its share of the catalogue bytes and the kind
// of its files. The locations themselves and their order come from the catalogue file.
struct LocationContent {
    const char* id;
    int weight;
    Kind kind;
};

const LocationContent kContents[] = {
    {"cleaned-file-backup", 0, Kind::Empty},
    {"streamline-backup", 2, Kind::Plain},
    {"update-backup", 8, Kind::Plain},
    {"office-source", 10, Kind::Plain},
    {"visual-studio-source", 6, Kind::Plain},
    {"update-repair-backup", 4, Kind::Plain},
    {"update-temp", 5, Kind::Plain},
    {"system-logs", 8, Kind::Plain},
    {"update-install-temp", 3, Kind::Plain},
    {"installer-patch-cache", 7, Kind::Plain},
    {"manifest-cache", 4, Kind::Plain},
    {"update-download", 27, Kind::Plain},
    {"kernel-transaction-logs", 2, Kind::Config},
    {"nvidia-driver-source", 6, Kind::Plain},
    {"adobe-source", 4, Kind::Plain},
    {"nvidia-help-languages", 1, Kind::Nvcpl},
    {"old-app-versions", 3, Kind::Apps},
};

struct Location {
    const CatalogueRow* row;
    int weight;
    Kind kind;
};

// The catalogue's locations a target fills, in catalogue order: every fixed row but the
// component store (its own plan fills WinSxS), then the old app versions row. A row without
// content of its own gets plain files, or stays empty when patterns pick what counts.
QList<Location> Locations() {
    const CatalogueRows& rows = BuiltInCatalogue();
    auto locate = [](const CatalogueRow& row) {
        for (const LocationContent& c : kContents)
            if (row.id == QLatin1String(c.id)) return Location{&row, c.weight, c.kind};
        const bool patterned = !row.includePatterns.isEmpty() || !row.excludePatterns.isEmpty();
        return patterned ? Location{&row, 0, Kind::Empty} : Location{&row, 4, Kind::Plain};
    };
    QList<Location> locations;
    for (const CatalogueRow& row : rows.fixed)
        if (!(row.flags & ITEM_PRELISTED)) locations << locate(row);
    Location apps = locate(rows.oldAppVersions);
    apps.kind = Kind::Apps;
    locations << apps;
    return locations;
}

QString Guid(TargetRandom& r) {
    const QString h = r.hex(32);
    return h.mid(0, 8) + u'-' + h.mid(8, 4) + u'-' + h.mid(12, 4) + u'-' + h.mid(16, 4) + u'-' +
           h.mid(20);
}

QString Stamp(TargetRandom& r) {
    return QStringLiteral("2013%1%2%3%4%5")
        .arg(r.range(1, 12), 2, 10, QLatin1Char('0'))
        .arg(r.range(1, 28), 2, 10, QLatin1Char('0'))
        .arg(r.range(0, 23), 2, 10, QLatin1Char('0'))
        .arg(r.range(0, 59), 2, 10, QLatin1Char('0'))
        .arg(r.range(0, 59), 2, 10, QLatin1Char('0'));
}

// The i-th file name of a plain location, unique within it.
QString PlainName(const QString& id, int i, TargetRandom& r, const TargetOptions& o) {
    const QString n = QString::number(i);
    const QString arch =
        o.arch == QLatin1String("amd64") ? QStringLiteral("x64") : QStringLiteral("x86");
    if (id == QLatin1String("streamline-backup"))
        return QStringLiteral("Windows\\Fonts\\font%1.ttf").arg(n);
    if (id == QLatin1String("update-backup"))
        return QStringLiteral(
                   "%1_microsoft-windows-backup%2_31bf3856ad364e35_%3.%4_none_%5.manifest")
            .arg(o.arch, n, ProfileFor(o.version).majorMinor, ProfileFor(o.version).rtm, r.hex(16));
    if (id == QLatin1String("office-source"))
        return QStringLiteral(
                   "All Users\\{90140000-00%1-0000-0000-0000000FF1CE}-C\\ProPlusWW%2.cab")
            .arg(10 + i % 80, 2, 10, QLatin1Char('0'))
            .arg(n);
    if (id == QLatin1String("visual-studio-source"))
        return QStringLiteral("{%1}\\packages\\vs_setup%2.msi").arg(Guid(r).toUpper(), n);
    if (id == QLatin1String("update-repair-backup"))
        return i % 3 == 2 ? QStringLiteral("DataStore\\Logs\\edb%1.log").arg(r.hex(5).toUpper())
                          : QStringLiteral("Download\\%1\\windows%2-kb%3-%4.cab")
                                .arg(r.hex(32), o.version)
                                .arg(2500000 + i)
                                .arg(arch);
    if (id == QLatin1String("update-temp"))
        return i % 2 ? QStringLiteral("PendingRenames\\%1.mui%2").arg(r.hex(16), n)
                     : QStringLiteral("PendingDeletes\\$$DeleteMe.file%1.dll.%2").arg(n, r.hex(16));
    if (id == QLatin1String("system-logs"))
        return i % 2 ? QStringLiteral("DISM\\dism%1.log").arg(n)
                     : QStringLiteral("CBS\\CbsPersist_%1.cab").arg(Stamp(r));
    if (id == QLatin1String("update-install-temp"))
        return QStringLiteral("%1\\%2.tmp").arg(Stamp(r), r.hex(8));
    if (id == QLatin1String("installer-patch-cache"))
        return QStringLiteral("Managed\\%1\\14.0.%2\\file%3.dll")
            .arg(r.hex(32).toUpper())
            .arg(4763 + i)
            .arg(n);
    if (id == QLatin1String("manifest-cache")) return QStringLiteral("%1_blobs.bin").arg(r.hex(16));
    if (id == QLatin1String("update-download"))
        return QStringLiteral("%1\\windows%2-kb%3-%4.cab")
            .arg(r.hex(32), o.version)
            .arg(2800000 + i)
            .arg(arch);
    if (id == QLatin1String("nvidia-driver-source"))
        return QStringLiteral("Display.Driver.{%1}\\nvlddmkm%2.sys").arg(Guid(r).toUpper(), n);
    return QStringLiteral("Data%1.cab").arg(n);  // Adobe's setup files, and any other
}

// share bytes over count files of random proportions; the sizes add up exactly.
QList<uint64_t> Split(uint64_t share, int count, TargetRandom& r) {
    QList<uint64_t> sizes;
    if (count <= 0) return sizes;
    QList<uint64_t> weights;
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) total += weights.emplaceBack(uint64_t(r.range(1, 100)));
    uint64_t given = 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t s =
            i + 1 == count ? share - given : uint64_t((long double)share * weights[i] / total);
        sizes << s;
        given += s;
    }
    return sizes;
}

int FileCount(uint64_t share, TargetRandom& r) {
    if (share == 0) return 0;
    return int(std::clamp<uint64_t>(share / (256 * 1024) + uint64_t(r.range(1, 4)), 1, 24));
}

}  // namespace

void PlanCatalogue(const TargetOptions& o, TargetManifest* m) {
    TargetRandom r(StreamSeed(o.seed, 5));
    m->historyFiles = {QStringLiteral("Windows\\SoftwareDistribution\\ReportingEvents.log"),
                       QStringLiteral("Windows\\SoftwareDistribution\\DataStore\\DataStore.edb")};
    if (o.catalogueBytes == 0) return;
    const bool apps = o.withAppPackages &&
                      (o.version == QLatin1String("6.2") || o.version == QLatin1String("6.3"));
    const QList<Location> locations = Locations();
    int totalWeight = 0;
    for (const Location& location : locations)
        if (location.kind != Kind::Apps || apps) totalWeight += location.weight;

    uint64_t given = 0;
    int weightSoFar = 0;
    for (const Location& location : locations) {
        if (location.kind == Kind::Apps && !apps) continue;
        weightSoFar += location.weight;
        // Cumulative rounding, so that the shares add up to the total exactly.
        const uint64_t upTo = uint64_t((long double)o.catalogueBytes * weightSoFar / totalWeight);
        const uint64_t share = upTo - given;
        given = upTo;

        CatalogueLocation loc;
        loc.path = location.row->relativePath;
        switch (location.kind) {
            case Kind::Empty:
                break;
            case Kind::Plain: {
                const QList<uint64_t> sizes = Split(share, FileCount(share, r), r);
                for (int i = 0; i < sizes.size(); ++i)
                    loc.files << CatalogueFile{PlainName(location.row->id, i, r, o), sizes[i],
                                               true};
                break;
            }
            case Kind::Config: {
                const QString components = QStringLiteral("COMPONENTS{%1}").arg(Guid(r));
                const QList<uint64_t> sizes = Split(share, 3, r);
                loc.files
                    << CatalogueFile{components + QStringLiteral(".TM.blf"), sizes[0], true}
                    << CatalogueFile{components +
                                         QStringLiteral(
                                             ".TMContainer00000000000000000001.regtrans-ms"),
                                     sizes[1], true}
                    << CatalogueFile{components +
                                         QStringLiteral(
                                             ".TMContainer00000000000000000002.regtrans-ms"),
                                     sizes[2], true}
                    << CatalogueFile{QStringLiteral("SOFTWARE{%1}.TM.blf").arg(Guid(r)), 0, true}
                    << CatalogueFile{QStringLiteral("SOFTWARE.LOG1"), 8192, false}
                    << CatalogueFile{QStringLiteral("COMPONENTS.LOG1"), 4096, false}
                    << CatalogueFile{QStringLiteral("TxR\\{%1}.TxR.0.regtrans-ms").arg(Guid(r)),
                                     4096, false}
                    << CatalogueFile{QStringLiteral("TxR\\{%1}.TxR.blf").arg(Guid(r)), 2048, false};
                break;
            }
            case Kind::Nvcpl: {
                const QList<uint64_t> sizes = Split(share, 3, r);
                loc.files << CatalogueFile{QStringLiteral("nvcpl_deu.chm"), sizes[0], true}
                          << CatalogueFile{QStringLiteral("NVCPL_JPN.CHM"), sizes[1], true}
                          << CatalogueFile{QStringLiteral("nvcpl_fra.chm"), sizes[2], true}
                          << CatalogueFile{QStringLiteral("nvcpl_chs.chm"), 2048, false}
                          << CatalogueFile{QStringLiteral("nvcpl.css"), 512, false};
                break;
            }
            case Kind::Apps: {
                const QString a = o.arch == QLatin1String("amd64") ? QStringLiteral("x64")
                                                                   : QStringLiteral("x86");
                const QString publisher = QStringLiteral("8wekyb3d8bbwe");
                auto full = [&](const char* name, const char* version) {
                    return QStringLiteral("%1_%2_%3__%4")
                        .arg(QLatin1String(name), QLatin1String(version), a, publisher);
                };
                // Registered at the newest version: the older folder is old. Registered at the
                // older of two: nothing. Not registered at all: every folder is old.
                m->appPackages = {
                    {full("Microsoft.BingWeather", "1.2.0.135"), false, true, 0},
                    {full("Microsoft.BingWeather", "1.5.0.220"), true, false, 0},
                    {full("Microsoft.Reader", "1.0.0.20"), false, true, 0},
                    {full("Microsoft.ZuneMusic", "1.0.927.0"), true, false, 0},
                    {full("Microsoft.ZuneMusic", "2.0.132.0"), false, false, 0},
                };
                const QList<uint64_t> sizes = Split(share, 4, r);
                int next = 0;
                for (AppPackage& p : m->appPackages) {
                    const QStringList names = {QStringLiteral("AppxManifest.xml"),
                                               QStringLiteral("resources.pri")};
                    for (qsizetype k = 0; k < names.size(); ++k) {
                        const uint64_t bytes = p.old ? sizes[next++] : 4096;
                        loc.files << CatalogueFile{p.fullName + u'\\' + names[k], bytes, p.old};
                        p.bytes += bytes;
                    }
                    if (p.old) loc.entries << p.fullName;
                }
                loc.files << CatalogueFile{QStringLiteral("Deleted\\AppxManifest.xml"), 1024,
                                           false};
                break;
            }
        }
        for (const CatalogueFile& f : std::as_const(loc.files)) {
            if (!f.counted) continue;
            loc.bytes += f.bytes;
            if (location.kind == Kind::Config || location.kind == Kind::Nvcpl)
                loc.entries << f.path.toLower();
        }
        std::sort(loc.entries.begin(), loc.entries.end());
        m->catalogueBytes += loc.bytes;
        m->catalogue << loc;
    }
}

}  // namespace tw::testing
