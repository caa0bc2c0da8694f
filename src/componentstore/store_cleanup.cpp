#include "componentstore/store_cleanup.h"

#include "componentstore/relink.h"
#include "componentstore/store_messages.h"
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
    QStringList linked = FindLinkedDriverPackages(kept);
    // A run that was killed after relinking a package to the one in use left the kept .inf
    // in both.
    if (linked.size() > 1 && context.journal) {
        QStringList inUse;
        for (const QString& package : linked)
            if (!context.journal->relinkedBefore(context.driverStore + package))
                inUse.append(package);
        if (inUse.size() == 1) linked = inUse;
    }
    if (linked.size() != 1) return false;
    packages.removeAll(linked[0]);
    RelinkReference reference(context.driverStore + linked[0]);
    QStringList folders;
    for (const QString& package : packages) folders.append(context.driverStore + package);
    // Recorded before anything is staged there, so that a rerun after a kill knows them.
    if (context.journal && !context.journal->begin(folders)) return false;
    QStringList finished;
    bool relinked = true;
    for (const QString& folder : folders) {
        bool stagedLeft = false;
        relinked = RelinkFolder(context.root, folder, reference, family.hashes.value(0), nullptr,
                                &stagedLeft);
        if (!stagedLeft) finished.append(folder);
        if (!relinked) break;
    }
    if (context.journal) context.journal->end(finished);
    return relinked;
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
    if (context.progress && !context.progress->step()) return;  // cancelled: left as it is
    ComponentFamily& family = context.families[index];
    if (family.keepIndex < 0 || family.keepIndex >= family.versionCount()) return;
    if (family.name.endsWith(QLatin1String(".inf")) && !CleanDriverPackages(context, family)) {
        context.driverSkipped.set();
        return;
    }
    RelinkReference kept(context.winsxs + family.FolderName(family.keepIndex));
    family.RemoveVersion(family.keepIndex);
    // The family's folders go into the journal at once before anything is staged in them,
    // and out of it once the family is done.
    QStringList folders;
    for (qsizetype n = family.versionCount() - 1; n >= 0; --n)
        folders.append(context.winsxs + family.FolderName(n));
    if (context.journal && !context.journal->begin(folders)) return;
    QStringList finished;
    for (qsizetype n = family.versionCount() - 1; n >= 0; --n) {
        const QString folderName = family.FolderName(n);
        bool stagedLeft = false;
        if (RelinkFolder(context.root, context.winsxs + folderName, kept, family.hashes.value(0),
                         nullptr, &stagedLeft))
            MarkRemoved(context, folderName);
        if (!stagedLeft) finished.append(context.winsxs + folderName);
    }
    if (context.journal) context.journal->end(finished);
}

int CleanComponentStore(ComponentStoreState& state, StoreReporter& reporter, ScanLog&) {
    // The log is not written here: it is open only while a scan runs.
    StoreCleanupContext context;
    if (reg::RegOpenKey(state.hiveKey, QStringLiteral("DerivedData\\Components"),
                        &context.components) != reg::ERROR_SUCCESS) {
        reporter.showMessage(MessageOf(StoreMessage::ComponentsNotWritable));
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

    ItemProgress progress(reporter, ProgressStage::Clean, uint64_t(context.familyCount));
    context.progress = &progress;
    RelinkJournal journal;
    if (journal.open(state.root)) context.journal = &journal;

    ParallelFor(context.familyCount, [&context](int64_t i) { CleanFamily(context, i); });

    // The journal goes once the marks cannot be lost any more.
    if (reg::RegFlushKey(context.components) == reg::ERROR_SUCCESS) journal.finish();

    if (context.driverSkipped.isSet())
        reporter.showMessage(MessageOf(StoreMessage::DriverFamiliesSkipped));
    return progress.cancelled() ? 2 : 0;
}

}  // namespace tw
