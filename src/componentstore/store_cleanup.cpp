#include "componentstore/store_cleanup.h"

#include "componentstore/relink.h"
#include "platform/files.h"
#include "toolkit/folder_size.h"

#include <QtGlobal>

#include <cmath>
#include <vector>

namespace tw {

namespace fs = tw::platform;
namespace reg = tw::platform;

namespace {

constexpr double kBytesPerFamily = 14450.5;

const QLatin1String kDriverStorePrefix("\\windows\\system32\\driverstore\\filerepository");
constexpr qsizetype kDriverStorePrefixLength = 44;
constexpr qsizetype kMinimumLinkLine = 76;

QString WinSxSFolder(const QString& root) {
    return root + QStringLiteral("Windows\\WinSxS\\");
}

// The package folders of a driver in the driver store, lower case.
QStringList DriverPackages(const StoreCleanupContext& context, const ComponentFamily& family) {
    QStringList packages;
    std::vector<fs::FindEntry> entries;
    if (!fs::FindFiles(context.driverStore + family.DriverPackagePattern(), &entries))
        return packages;
    for (const fs::FindEntry& entry : entries) {
        if (!entry.isFolder()) continue;
        if (!IsSafePathComponent(entry.name)) {
            qWarning("driver store: unusable package name %s", qUtf8Printable(entry.name));
            continue;
        }
        packages.append(entry.name.toLower());
    }
    return packages;
}

// Relinks the driver's other packages to the one its kept version uses. False when the
// family must be left alone.
bool CleanDriverPackages(StoreCleanupContext& context, const ComponentFamily& family) {
    QStringList packages = DriverPackages(context, family);
    const QString kept = context.winsxs + family.FolderName(family.keepIndex);
    const QStringList linked = FindLinkedDriverPackages(kept);
    if (linked.size() != 1) return false;
    packages.removeAll(linked[0]);
    const QString reference = context.driverStore + linked[0];
    for (const QString& package : packages)
        if (!RelinkFolder(context.root, context.driverStore + package, reference,
                          family.hashes.value(0)))
            return false;
    return true;
}

void MarkRemoved(const StoreCleanupContext& context, const QString& subkeyName) {
    reg::UniqueKey subkey;
    if (reg::RegOpenKey(context.components, subkeyName, subkey.put()) != reg::ERROR_SUCCESS) return;
    reg::RegSetValueEx(subkey.get(), QStringLiteral("Removed"), reg::REG_SZ, QByteArray());
}

}  // namespace

uint64_t EstimateStoreCapacity(const ComponentStoreState& state, StoreReporter& reporter,
                               ScanLog& log) {
    LogLine(log, QStringLiteral("开始识别Manifests 容量。\r\n"));
    const qsizetype count = state.families.size();
    uint64_t total = uint64_t(std::floor(double(count) * kBytesPerFamily));
    const QString winsxs = WinSxSFolder(state.root);
    for (qsizetype i = count - 1; i >= 0; --i) {
        const ComponentFamily& family = state.families[i];
        total += FolderSize(winsxs + family.FolderName(0), &reporter) *
                 uint64_t(int64_t(family.activeCount) - 1);
    }
    LogLine(log, QStringLiteral("Manifests 容量识别成功！。\r\n"));
    return total;
}

QStringList FindLinkedDriverPackages(const QString& keptFolder) {
    QStringList packages;
    QString inf;
    fs::ForEachEntry(keptFolder, QStringLiteral("*.inf"), [&](const fs::FindEntry& entry) {
        if (entry.isFolder()) return true;
        inf = entry.name;
        return false;
    });
    if (inf.isEmpty()) return packages;
    QStringList links;
    if (!ListHardLinks(keptFolder + QLatin1Char('\\') + inf, &links)) return packages;
    for (const QString& line : links) {
        if (line.size() < kMinimumLinkLine || line[kDriverStorePrefixLength] != QLatin1Char('\\'))
            continue;
        const QString lower = line.toLower();
        if (!lower.startsWith(kDriverStorePrefix)) continue;
        const qsizetype start = kDriverStorePrefixLength + 1;
        const qsizetype end = lower.indexOf(QLatin1Char('\\'), start);
        const QString package = lower.mid(start, end < 0 ? -1 : end - start);
        // Names come from the target's file system: only a plain folder name is used.
        if (!IsSafePathComponent(package)) {
            qWarning("driver store: unusable package name %s", qUtf8Printable(package));
            continue;
        }
        packages.append(package);
    }
    return packages;
}

void CleanFamily(StoreCleanupContext& context, int64_t index) {
    // No file-system redirection to switch off on this platform.
    context.reporter->stepIt();
    ComponentFamily& family = context.families[index];
    if (family.keepIndex < 0 || family.keepIndex >= family.versionCount()) return;
    if (family.name.endsWith(QLatin1String(".inf")) && !CleanDriverPackages(context, family)) {
        context.driverSkipped.set();
        return;
    }
    const QString kept = context.winsxs + family.FolderName(family.keepIndex);
    family.RemoveVersion(family.keepIndex);
    for (qsizetype n = family.versionCount() - 1; n >= 0; --n) {
        const QString folderName = family.FolderName(n);
        if (RelinkFolder(context.root, context.winsxs + folderName, kept, family.hashes.value(0)))
            MarkRemoved(context, folderName);
    }
}

int CleanComponentStore(ComponentStoreState& state, StoreReporter& reporter, ScanLog&) {
    // The log is not written here: it is open only while a scan runs.
    StoreCleanupContext context;
    if (reg::RegOpenKey(state.hiveKey, QStringLiteral("DerivedData\\Components"),
                        &context.components) != reg::ERROR_SUCCESS) {
        reporter.messageBox(QStringLiteral("无法读取注册表！"), QStringLiteral("错误提示"), kMbOk);
        return 1;
    }
    const reg::UniqueKey components(context.components);
    context.families = state.families.data();  // detaches here, not in the workers
    context.familyCount = state.families.size();
    context.reporter = &reporter;
    context.root = state.root;
    context.winsxs = WinSxSFolder(state.root);
    context.driverStore =
        state.root + QStringLiteral("Windows\\System32\\DriverStore\\FileRepository\\");

    ParallelFor(context.familyCount, [&context](int64_t i) { CleanFamily(context, i); });

    if (context.driverSkipped.isSet())
        reporter.messageBox(QStringLiteral("部分驱动文件无法直接，自动跳过了对他们的处理！"),
                            QString(), kMbOk);
    return 0;
}

}  // namespace tw
