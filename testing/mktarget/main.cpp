// tarnwick-mktarget: builds a synthetic offline Windows target in a folder, or in the Windows
// partition of a virtual machine's disk image.
#include "target/target_builder.h"
#include "target/target_image.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>
#include <limits>

namespace {

constexpr const char* kUsage =
    "usage: tarnwick-mktarget DIR [--seed N] [--version 6.1] [--families N] [--versions N]\n"
    "                         [--files N] [--drivers N] [--deployments N] [--removed-every N]\n"
    "                         [--catalogue-bytes N[K|M|G]] [--product TEXT] [--no-csd]\n"
    "                         [--marker TEXT] [--arch amd64|x86] [--optional]\n"
    "                         [--source DIR] [--table mbr|gpt] [--file-bytes N[K|M]]\n"
    "  DIR           a folder, or a disk image file to create (.img, .raw, .qcow2, .vhd,\n"
    "                .vhdx, .vmdk): the target in an NTFS partition of it\n"
    "  --table       the image's partition table (default mbr)\n"
    "  --optional    the optional components streamlining offers: drivers of other providers\n"
    "                with INF files of every form, languages, fonts, input methods, programs,\n"
    "                tablet components\n"
    "  --source DIR  also a second tree in DIR for the repair, from the same seed: some\n"
    "                families with other versions, one only in each tree\n";

int Usage(const QString& problem) {
    if (!problem.isEmpty()) std::fprintf(stderr, "tarnwick-mktarget: %s\n", qPrintable(problem));
    std::fputs(kUsage, stderr);
    return 2;
}

// A count or byte size; K, M and G multiply by 1024, 1024², 1024³.
bool ParseNumber(const QString& text, uint64_t max, uint64_t* value) {
    QString digits = text;
    uint64_t unit = 1;
    if (!digits.isEmpty()) {
        const QChar last = digits.back().toUpper();
        if (last == u'K' || last == u'M' || last == u'G') {
            unit = last == u'K' ? 1ULL << 10 : last == u'M' ? 1ULL << 20 : 1ULL << 30;
            digits.chop(1);
        }
    }
    bool ok = false;
    const qulonglong n = digits.toULongLong(&ok);
    if (!ok || digits.startsWith(u'+') || (n != 0 && unit > max / n) || n * unit > max)
        return false;
    *value = n * unit;
    return true;
}

bool Build(const QString& dir, const tw::testing::TargetOptions& o,
           const tw::testing::TargetImageOptions* imageOptions = nullptr) {
    QElapsedTimer timer;
    timer.start();
    tw::testing::TargetManifest m;
    QString error;
    tw::testing::TargetImage image;
    const bool built =
        imageOptions ? tw::testing::BuildTargetImage(dir, o, *imageOptions, &m, &image, &error)
                     : tw::testing::BuildTarget(dir, o, &m, &error);
    if (!built) {
        std::fprintf(stderr, "tarnwick-mktarget: %s\n", qPrintable(error));
        return false;
    }
    if (imageOptions) {
        std::printf("%s: %s image, the target in partition %d (%s#%d, %llu bytes at %llu)\n",
                    qPrintable(dir), qPrintable(image.format), image.partition, qPrintable(dir),
                    image.partition, static_cast<unsigned long long>(image.bytes),
                    static_cast<unsigned long long>(image.offset));
        m.hostDir = dir;
    }
    int drivers = 0, excluded = 0, removed = 0;
    for (const auto& f : m.families) {
        drivers += f.kind == tw::testing::FamilyKind::Driver ? 1 : 0;
        excluded += f.kind == tw::testing::FamilyKind::Excluded ? 1 : 0;
        for (const auto& v : f.versions) removed += v.removed ? 1 : 0;
    }
    QString product;
    for (const auto& [name, value] : m.softwareValues)
        if (name == QLatin1String("ProductName")) product = value;
    for (const auto& [name, value] : m.softwareValues)
        if (name == QLatin1String("CSDVersion")) product += u' ' + value;
    std::printf("%s: %s (%s, %s), built in %.1f s\n", qPrintable(m.hostDir), qPrintable(product),
                qPrintable(o.version), qPrintable(o.arch), double(timer.elapsed()) / 1000.0);
    std::printf("  families:       %lld (%lld ordinary, %d drivers, %d excluded)\n",
                qlonglong(m.families.size()), qlonglong(m.families.size()) - drivers - excluded,
                drivers, excluded);
    std::printf("  superseded:     %d versions in %d families, %d already marked Removed\n",
                m.supersededVersions(), m.cleanableFamilies(), removed);
    std::printf("  component keys: %d (%lld deployments)\n", m.componentKeys,
                qlonglong(m.deploymentKeys.size()));
    std::printf("  files:          %llu written, %llu hard links\n",
                static_cast<unsigned long long>(m.filesWritten),
                static_cast<unsigned long long>(m.linksMade));
    std::printf("  catalogue:      %llu bytes in %lld locations\n",
                static_cast<unsigned long long>(m.catalogueBytes), qlonglong(m.catalogue.size()));
    std::printf("  engine marker:  %s\n", m.marker ? qPrintable(m.markerText) : "none");
    for (const QString& hive :
         imageOptions ? QStringList{} : QStringList{m.softwareHive, m.componentsHive})
        std::printf("  %-15s %lld bytes\n", qPrintable(hive.section(u'\\', -1) + u':'),
                    QFileInfo(m.hostPath(hive)).size());
    if (o.withOptionalFamilies) {
        int offered = 0;
        for (const auto& f : m.families) offered += f.offeredCategory.isEmpty() ? 0 : 1;
        std::printf("  optional:       %d families offered for streamlining\n", offered);
    }
    if (o.repairSource)
        std::printf(
            "  repair source:  more versions %s; fewer %s; only here %s; only in the "
            "first tree %s\n",
            qPrintable(m.sourceMoreVersions.join(u' ')),
            qPrintable(m.sourceFewerVersions.join(u' ')), qPrintable(m.sourceOnly.join(u' ')),
            qPrintable(m.targetOnly.join(u' ')));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    tw::testing::TargetOptions o;
    tw::testing::TargetImageOptions imageOptions;
    QString dir, source;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == QLatin1String("--no-csd")) {
            o.withCsdVersion = false;
            continue;
        }
        if (a == QLatin1String("--optional")) {
            o.withOptionalFamilies = true;
            continue;
        }
        if (!a.startsWith(QLatin1String("--"))) {
            if (!dir.isEmpty()) return Usage(QStringLiteral("more than one folder given"));
            dir = a;
            continue;
        }
        if (i + 1 >= args.size()) return Usage(QStringLiteral("%1 needs a value").arg(a));
        const QString v = args[++i];
        uint64_t n = 0;
        auto count = [&](int* field) {
            if (!ParseNumber(v, uint64_t(std::numeric_limits<int>::max()), &n)) return false;
            *field = int(n);
            return true;
        };
        bool ok = true;
        if (a == QLatin1String("--seed")) {
            ok = ParseNumber(v, std::numeric_limits<uint32_t>::max(), &n);
            o.seed = uint32_t(n);
        } else if (a == QLatin1String("--version")) {
            o.version = v;
            ok = !v.isEmpty();
        } else if (a == QLatin1String("--families")) {
            ok = count(&o.families);
        } else if (a == QLatin1String("--versions")) {
            ok = count(&o.versionsPerFamily) && o.versionsPerFamily >= 1;
        } else if (a == QLatin1String("--files")) {
            ok = count(&o.filesPerVersion);
        } else if (a == QLatin1String("--drivers")) {
            ok = count(&o.driverFamilies);
        } else if (a == QLatin1String("--deployments")) {
            ok = count(&o.deployments);
        } else if (a == QLatin1String("--removed-every")) {
            ok = count(&o.removedEvery);
        } else if (a == QLatin1String("--catalogue-bytes")) {
            ok = ParseNumber(v, std::numeric_limits<uint64_t>::max(), &o.catalogueBytes);
        } else if (a == QLatin1String("--product")) {
            o.productName = v;
        } else if (a == QLatin1String("--marker")) {
            o.withMarker = true;
            o.markerText = v;
        } else if (a == QLatin1String("--source")) {
            source = v;
            ok = !v.isEmpty();
        } else if (a == QLatin1String("--file-bytes")) {
            ok = ParseNumber(v, uint64_t(std::numeric_limits<int>::max()), &n) && n > 0;
            o.fileBytesMin = o.fileBytesMax = int(n);
        } else if (a == QLatin1String("--table")) {
            ok = v == QLatin1String("mbr") || v == QLatin1String("gpt");
            imageOptions.table = v == QLatin1String("gpt") ? tw::testing::PartitionTableKind::Gpt
                                                           : tw::testing::PartitionTableKind::Mbr;
        } else if (a == QLatin1String("--arch")) {
            o.arch = v;
            ok = v == QLatin1String("amd64") || v == QLatin1String("x86");
        } else {
            return Usage(QStringLiteral("unknown option %1").arg(a));
        }
        if (!ok) return Usage(QStringLiteral("bad value \"%1\" for %2").arg(v, a));
    }
    if (dir.isEmpty()) return Usage(QStringLiteral("no folder given"));

    if (!source.isEmpty() &&
        QFileInfo(source).absoluteFilePath() == QFileInfo(dir).absoluteFilePath())
        return Usage(QStringLiteral("the source must be another folder"));
    imageOptions.format = tw::testing::ImageFormatOfName(dir);
    if (!Build(dir, o, imageOptions.format.isEmpty() ? nullptr : &imageOptions)) return 1;
    if (!source.isEmpty()) {
        o.repairSource = true;
        if (!Build(source, o)) return 1;
    }
    return 0;
}
