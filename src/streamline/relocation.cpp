#include "streamline/relocation.h"

#include "platform/files.h"
#include "toolkit/command_runner.h"
#include "toolkit/folder_size.h"
#include "toolkit/forced_removal.h"

#include <functional>

namespace tw {

namespace {

bool StartsWithInsensitive(const QString& text, const QString& prefix) {
    return text.startsWith(prefix, Qt::CaseInsensitive);
}

}  // namespace

QString StreamlineBackupFolderName() {
    return QStringLiteral("精简备份文件");
}

bool IsSafeRelativePath(const QString& relative) {
    if (relative.isEmpty()) return false;
    for (const QString& part : relative.split(u'\\'))
        if (!IsSafePathComponent(part)) return false;
    return true;
}

// ---- collecting the choice -----------------------------------------------------------------

void CollectChoice(StreamlineState& state,
                   const std::function<bool(qsizetype, qsizetype, qsizetype)>& checked) {
    state.chosen.clear();
    state.driverFiles.clear();
    qsizetype first = 0;
    if (!state.categories.isEmpty() &&
        state.categories[0].title.startsWith(QStringLiteral("驱动"))) {
        first = 1;
        const StreamlineCategory& drivers = state.categories[0];
        for (qsizetype g = 0; g < drivers.groups.size(); ++g) {
            const QList<ComponentFamily>& members = drivers.groups[g].members;
            for (qsizetype f = 0; f < members.size(); ++f) {
                if (!checked(0, g, f)) continue;
                state.chosen.append(members[f]);
                const QString stem = members[f].name.chopped(3);  // "netrtl."
                state.driverFiles << QStringLiteral("Windows\\Inf\\") + stem + QStringLiteral("inf")
                                  << QStringLiteral("Windows\\Inf\\") + stem + QStringLiteral("pnf")
                                  << QStringLiteral("Windows\\System32\\Drivers\\") + stem +
                                         QStringLiteral("sys");
            }
        }
        for (qsizetype d = state.chosen.size() - 1; d >= 0; --d) {
            const QString driver = state.chosen[d].name;
            for (qsizetype p = state.pool.size() - 1; p >= 0; --p) {
                if (!state.pool[p].name.startsWith(driver)) continue;
                state.chosen.append(state.pool[p]);
                RemoveFamilyAt(state.pool, p);
            }
        }
    }
    for (qsizetype c = first; c < state.categories.size(); ++c) {
        const StreamlineCategory& category = state.categories[c];
        for (qsizetype g = 0; g < category.groups.size(); ++g)
            for (qsizetype f = 0; f < category.groups[g].members.size(); ++f)
                if (checked(c, g, f)) state.chosen.append(category.groups[g].members[f]);
    }
}

// ---- the moves -----------------------------------------------------------------------------

Relocation::Relocation(const QString& root, ProgressListener& progress)
    : root_(root), progress_(progress) {}

void Relocation::skip(const QString& text) {
    skipped_ << text;
    progress_.onProgress(ProgressEvent::status(text));
}

std::optional<QString> Relocation::belowRoot(const QString& link) const {
    // fsutil lists names from the volume's root: "\Windows\..." for a drive root D:\, and
    // "\Mount\Win7\Windows\..." for a target in a folder E:\Mount\Win7\.
    const QString prefix = root_.mid(2);
    if (!StartsWithInsensitive(link, prefix)) return std::nullopt;
    return link.mid(prefix.size());
}

bool Relocation::MoveToBackup(const QString& relative) {
    if (!IsSafeRelativePath(relative)) {
        skip(QStringLiteral("跳过不安全的路径：") + relative);
        return false;
    }
    const QString source = root_ + relative;
    const QString destination = root_ + StreamlineBackupFolderName() + u'\\' + relative;
    if (!EnsureParentFolders(destination)) return false;
    if (platform::MoveFile(source, destination, 0)) return true;
    const platform::Error error = platform::LastError();
    if (error == platform::Error::FileNotFound || error == platform::Error::PathNotFound)
        return true;
    // A name an earlier run put into the backup folder is replaced only by itself.
    if (platform::PathExists(destination)) {
        if (platform::SameFile(source, destination))
            return platform::MoveFile(source, destination, platform::kMoveReplaceExisting);
        skip(QStringLiteral("备份文件夹中已有另一个同名文件：") + relative);
        return false;
    }
    TakeOwnBeforeList(source);
    GrantEveryone(source);
    if (platform::MoveFile(source, destination, platform::kMoveReplaceExisting)) return true;
    platform::SetFileAttributes(source, 0);
    if (platform::MoveFile(source, destination, platform::kMoveReplaceExisting)) return true;
    platform::MoveFile(source, destination, platform::kMoveDelayUntilReboot);
    return false;
}

bool Relocation::MoveLinksOut(const QString& folder) {
    std::vector<platform::FindEntry> entries;
    if (!platform::FindFiles(folder + QStringLiteral("\\*"), &entries)) return true;
    const QString store = QStringLiteral("windows\\winsxs\\");
    const QString backup = StreamlineBackupFolderName() + u'\\';
    for (const platform::FindEntry& entry : entries) {
        if (!IsSafePathComponent(entry.name)) {
            skip(QStringLiteral("跳过不安全的名称：") + folder + u'\\' + entry.name);
            continue;
        }
        const QString path = folder + u'\\' + entry.name;
        if (entry.kind == platform::EntryKind::Folder) {
            if (!MoveLinksOut(path)) return false;
            continue;
        }
        if (entry.kind != platform::EntryKind::File) continue;  // a link is no file's name
        QStringList links;
        if (!ListHardLinks(path, &links)) return false;
        for (const QString& link : links) {
            const std::optional<QString> relative = belowRoot(link);
            if (!relative) {
                skip(QStringLiteral("跳过目标系统以外的链接：") + link);
                continue;
            }
            const QString lower = relative->toLower();
            if (lower.startsWith(store) || lower.startsWith(backup)) continue;
            if (!IsSafeRelativePath(*relative)) {
                skip(QStringLiteral("跳过不安全的路径：") + *relative);
                continue;
            }
            if (!MoveToBackup(*relative)) return false;
        }
    }
    return true;
}

RelocationOutcome RelocateChosen(StreamlineState& state, ProgressListener& progress,
                                 QStringList* skipped) {
    Relocation relocation(state.root, progress);
    auto finish = [&](RelocationOutcome outcome) {
        if (skipped) *skipped = relocation.skipped();
        return outcome;
    };
    for (const QString& file : state.driverFiles)
        if (!relocation.MoveToBackup(file)) return finish(RelocationOutcome::DriverFileFailed);

    const QString store = QStringLiteral("Windows\\WinSxS\\");
    const uint64_t total = uint64_t(state.chosen.size());
    if (progress.onProgress(ProgressEvent::begin(ProgressStage::Streamline, total)) ==
        ProgressAnswer::Cancel)
        return finish(RelocationOutcome::FamiliesLeft);
    uint64_t done = 0;
    for (qsizetype i = state.chosen.size() - 1; i >= 0; --i) {
        if (progress.onProgress(ProgressEvent::item(ProgressStage::Streamline, ++done, total)) ==
            ProgressAnswer::Cancel)
            break;
        const ComponentFamily& family = state.chosen[i];
        bool moved = true;
        for (qsizetype v = 0; moved && v < family.versionCount(); ++v) {
            const QString folder = store + family.FolderName(v);
            moved =
                relocation.MoveLinksOut(state.root + folder) &&
                (!platform::IsDirectory(state.root + folder) || relocation.MoveToBackup(folder)) &&
                relocation.MoveToBackup(store + QStringLiteral("Manifests\\") +
                                        family.ManifestName(v));
        }
        if (!moved) break;
        RemoveFamilyAt(state.chosen, i);
    }
    return finish(state.chosen.isEmpty() ? RelocationOutcome::AllDone
                                         : RelocationOutcome::FamiliesLeft);
}

// ---- undo ----------------------------------------------------------------------------------

namespace {

class Undo {
  public:
    Undo(const QString& root, ProgressListener& progress, UndoResult& result)
        : root_(root),
          backup_(root + StreamlineBackupFolderName() + u'\\'),
          progress_(progress),
          result_(result) {}

    // Puts back the entries of the backup folder's relative folder (empty: the backup itself).
    void restore(const QString& relative) {
        std::vector<platform::FindEntry> entries;
        const QString folder = relative.isEmpty() ? backup_.chopped(1) : backup_ + relative;
        if (!platform::FindFiles(folder + QStringLiteral("\\*"), &entries)) return;
        for (const platform::FindEntry& entry : entries) {
            const QString name = relative.isEmpty() ? entry.name : relative + u'\\' + entry.name;
            if (!IsSafePathComponent(entry.name)) {
                const QString text =
                    QStringLiteral("跳过不安全的名称：") + folder + u'\\' + entry.name;
                result_.skipped << text;
                progress_.onProgress(ProgressEvent::status(text));
                continue;
            }
            const QString place = root_ + name;
            const bool free = !platform::PathExists(place) &&
                              (platform::LastError() == platform::Error::FileNotFound ||
                               platform::LastError() == platform::Error::PathNotFound);
            if (entry.isFolder() && !free) {
                if (platform::IsDirectory(place))
                    restore(name);
                else
                    result_.left << name;
                continue;
            }
            if (free && EnsureParentFolders(place) && platform::MoveFile(backup_ + name, place, 0))
                result_.restored << name;
            else
                result_.left << name;
        }
    }

    // Removes the empty folders below and including folder; true when folder is gone.
    bool prune(const QString& folder) {
        std::vector<platform::FindEntry> entries;
        if (!platform::FindFiles(folder + QStringLiteral("\\*"), &entries)) return false;
        bool empty = true;
        for (const platform::FindEntry& entry : entries) {
            if (entry.isFolder() && IsSafePathComponent(entry.name) &&
                prune(folder + u'\\' + entry.name))
                continue;
            empty = false;
        }
        return empty && platform::RemoveDirectory(folder);
    }

    QString backupFolder() const { return backup_.chopped(1); }

  private:
    const QString root_;
    const QString backup_;
    ProgressListener& progress_;
    UndoResult& result_;
};

}  // namespace

UndoResult UndoStreamline(const QString& root, ProgressListener& progress) {
    UndoResult result;
    Undo undo(root, progress, result);
    if (!platform::IsDirectory(undo.backupFolder())) {
        // A link (or a file) in the backup folder's place is never looked into: nothing of it
        // is put back, and the undo says so.
        if (platform::PathExists(undo.backupFolder())) result.left << StreamlineBackupFolderName();
        return result;
    }
    undo.restore(QString());
    undo.prune(undo.backupFolder());
    return result;
}

}  // namespace tw
