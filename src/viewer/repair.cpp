#include "viewer/repair.h"

#include "platform/files.h"
#include "streamline/manifest_scan.h"
#include "toolkit/command_runner.h"
#include "toolkit/forced_removal.h"
#include "viewer/repair_messages.h"

#include <algorithm>

namespace tw {

namespace {

bool SameKey(const ComponentFamily& a, const ComponentFamily& b) {
    return a.culture == b.culture && a.arch == b.arch && a.majorMinor == b.majorMinor &&
           a.identityName == b.identityName && a.name == b.name;
}

// A destination that holds another file is left alone.
bool FreeOrSame(const QString& source, const QString& destination) {
    return !platform::PathExists(destination) || platform::SameFile(source, destination);
}

void Skip(ProgressListener& progress, QStringList* skipped, const QString& text) {
    if (skipped) skipped->append(text);
    progress.onProgress(ProgressEvent::status(text));
}

// The box for a destination in the backup that another entry already has.
void Blocked(RepairView& view, QStringList* skipped, const QString& destination) {
    Skip(view, skipped, QStringLiteral("备份文件夹中已有同名的另一项：") + destination);
    view.showMessage(MessageOf(RepairMessage::BlockedInBackup, {destination}));
}

}  // namespace

bool IsRepairSource(const QString& targetRoot, const QString& source) {
    return platform::IsDirectory(source + QStringLiteral("Windows")) && source != targetRoot;
}

QList<ComponentFamily> ReadManifestFamilies(const QString& root, ProgressListener& progress,
                                            QStringList* skipped) {
    const QString manifests = root + QStringLiteral("Windows\\WinSxS\\Manifests");
    StoreManifests read = ReadStoreManifests(manifests, [&progress](int step) {
        progress.onProgress(ProgressEvent::item(ProgressStage::Repair, uint64_t(step), 100));
        return true;
    });
    // A manifest that cannot be read or gives no whole name is skipped and said; a name no
    // folder can be made of is left out.
    for (const StoreManifests::Skipped& s : read.skipped)
        if (!s.unsafeName)
            Skip(progress, skipped,
                 QStringLiteral("无法读取或识别的manifest：") + manifests + u'\\' + s.name);
    return std::move(read.families);
}

bool SameFamilyVersions(const ComponentFamily& a, const ComponentFamily& b) {
    return SameKey(a, b) && a.buildRevisions == b.buildRevisions;
}

QList<ComponentFamily> DifferingFamilies(QList<ComponentFamily> source,
                                         const QList<ComponentFamily>& target) {
    // The target's last family of each key, as a search from its last family down finds it.
    const FamilyKeyLookup targetFamilies(target);
    for (qsizetype s = source.size() - 1; s >= 0; --s) {
        const ComponentFamily* match = targetFamilies.last(source[s]);
        if (!match || SameFamilyVersions(source[s], *match)) RemoveFamilyAt(source, s);
    }
    return source;
}

QString RepairBackupFolder(const QString& source, const QDateTime& time) {
    const QDate d = time.date();
    const QTime t = time.time();
    return source + QStringLiteral("LDR_File_BackUp\\") +
           QStringLiteral("%1年-%2月-%3日 %4点 %5分\\")
               .arg(d.year())
               .arg(d.month())
               .arg(d.day())
               .arg(t.hour())
               .arg(t.minute());
}

bool MoveAsideFamilies(const QList<ComponentFamily>& families, const QString& source,
                       const QString& backupFolder, RepairView& view, QList<RepairMove>* moved,
                       QStringList* skipped) {
    const QStringList folders = {
        source + QStringLiteral("LDR_File_BackUp\\"),
        backupFolder,
        backupFolder + QStringLiteral("Windows\\"),
        backupFolder + QStringLiteral("Windows\\System32\\"),
        backupFolder + QStringLiteral("Windows\\System32\\DriverStore\\"),
        backupFolder + QStringLiteral("Windows\\System32\\DriverStore\\FileRepository\\"),
        backupFolder + QStringLiteral("Windows\\WinSxS\\"),
        backupFolder + QStringLiteral("Windows\\WinSxS\\Manifests\\"),
    };
    for (const QString& folder : folders) {
        const QString path = folder.chopped(1);
        if (platform::IsDirectory(path)) continue;
        if (!platform::CreateDirectory(path)) {
            view.showMessage(MessageOf(RepairMessage::FolderNotCreated, {folder}));
            return false;
        }
    }
    const QString store = source + QStringLiteral("Windows\\WinSxS\\");
    const QString storeBackup = backupFolder + QStringLiteral("Windows\\WinSxS\\");
    uint64_t done = 0;
    for (qsizetype f = families.size() - 1; f >= 0; --f) {
        const ComponentFamily& family = families[f];
        view.onProgress(ProgressEvent::item(ProgressStage::Repair, ++done, families.size()));
        for (qsizetype i = 0; i < family.versionCount(); ++i) {
            RepairMove move{family.name, family.buildRevisions[i], {}, {}};
            const QString name = family.FolderName(i);
            const QString folder = store + name;
            if (platform::IsDirectory(folder)) {
                const QString destination = storeBackup + name;
                if (!FreeOrSame(folder, destination)) {
                    Blocked(view, skipped, destination);
                    continue;
                }
                if (!ForceMove(folder, destination)) {
                    view.showMessage(MessageOf(RepairMessage::FolderNotMoved));
                    continue;
                }
                move.folder = name;
            }
            const QString manifestName = family.ManifestName(i);
            const QString manifest = store + QStringLiteral("Manifests\\") + manifestName;
            const QString destination = storeBackup + QStringLiteral("Manifests\\") + manifestName;
            TakeOwnBeforeList(manifest);
            GrantEveryone(manifest);
            if (!FreeOrSame(manifest, destination))
                Blocked(view, skipped, destination);
            else if (platform::MoveFile(manifest, destination, platform::kMoveReplaceExisting) ||
                     (platform::SetFileAttributes(manifest, 0),
                      platform::MoveFile(manifest, destination, platform::kMoveReplaceExisting)))
                move.manifest = manifestName;
            if (moved && (!move.folder.isEmpty() || !move.manifest.isEmpty())) moved->append(move);
        }
    }
    return true;
}

RepairResult RunRepair(const QString& targetRoot, const QString& source, RepairView& view,
                       const QDateTime& time) {
    RepairResult result;
    result.backupFolder = RepairBackupFolder(source, time);
    view.onProgress(ProgressEvent::begin(ProgressStage::Repair, 100));
    const QList<ComponentFamily> target = ReadManifestFamilies(targetRoot, view, &result.skipped);
    const QList<ComponentFamily> differing =
        DifferingFamilies(ReadManifestFamilies(source, view, &result.skipped), target);
    view.onProgress(ProgressEvent::begin(ProgressStage::Repair, uint64_t(differing.size())));
    MoveAsideFamilies(differing, source, result.backupFolder, view, &result.moved, &result.skipped);
    view.showMessage(MessageOf(RepairMessage::Done));
    return result;
}

}  // namespace tw
