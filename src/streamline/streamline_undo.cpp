#include "streamline/streamline_undo.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "streamline/move_journal.h"
#include "streamline/move_targets.h"
#include "streamline/relocation.h"
#include "toolkit/forced_removal.h"

#include <QHash>
#include <QSet>

#include <sys/stat.h>

#include <algorithm>

namespace tw {

namespace fs = tw::platform;

namespace {

QString ParentOf(const QString& relative) {
    const qsizetype at = relative.lastIndexOf(u'\\');
    return at < 0 ? QString() : relative.left(at);
}

class Undo {
  public:
    Undo(const QString& root, ProgressListener& progress, UndoResult& result)
        : root_(root),
          backup_(root + StreamlineBackupFolderName()),
          progress_(progress),
          result_(result) {}

    const QString& backupFolder() const { return backup_; }

    // The inode of what stands at the backup path of relative, or nothing.
    std::optional<uint64_t> backupInode(const QString& relative) const {
        fs::BeneathPath at;
        if (!fs::ResolveBeneath(backup_ + u'\\' + relative, &at) || !at.stat.exists())
            return std::nullopt;
        return uint64_t(at.stat.st.st_ino);
    }

    // Puts back one entry the journal names. True when nothing of it is left in the backup.
    bool restore(const QString& relative) {
        const bool free = isFree(relative);
        if (!free && fs::IsDirectory(backup_ + u'\\' + relative) &&
            fs::IsDirectory(root_ + relative)) {
            const bool all = restoreContents(relative);
            if (all) removeEmptied(relative);
            return all;
        }
        if (free && moveBack(relative)) {
            result_.restored << relative;
            removeEmptied(ParentOf(relative));
            return true;
        }
        result_.left << relative;
        return false;
    }

  private:
    // Nothing has the name at the place of relative below root, in any spelling.
    bool isFree(const QString& relative) {
        const QString place = root_ + relative;
        const qsizetype cut = place.lastIndexOf(u'\\');
        if (const auto folder = targets_.folder(place.left(cut), false))
            return !folder->contains(place.mid(cut + 1));
        return !fs::PathExists(place) && (fs::LastError() == fs::Error::FileNotFound ||
                                          fs::LastError() == fs::Error::PathNotFound);
    }

    // Moves the backup's name of relative to its place, making the folders on the way.
    bool moveBack(const QString& relative) {
        const QString from = backup_ + u'\\' + relative;
        const QString place = root_ + relative;
        const qsizetype out = from.lastIndexOf(u'\\');
        const qsizetype in = place.lastIndexOf(u'\\');
        const auto into = targets_.folder(place.left(in), true);
        if (!into) return EnsureParentFolders(place) && fs::MoveFile(from, place, 0);
        if (const auto source = targets_.folder(from.left(out), false))
            return into->moveIn(*source, from.mid(out + 1), place.mid(in + 1));
        return into->moveIn(from, place.mid(in + 1));
    }

    // The entries of a moved folder whose place holds a folder, each where its place is free.
    bool restoreContents(const QString& relative) {
        std::vector<fs::FindEntry> entries;
        const QString folder = backup_ + u'\\' + relative;
        if (!fs::FindFiles(folder + QStringLiteral("\\*"), &entries)) {
            result_.left << relative;
            return false;
        }
        bool all = true;
        for (const fs::FindEntry& entry : entries) {
            if (!IsSafePathComponent(entry.name)) {
                const QString text =
                    QStringLiteral("跳过不安全的名称：") + folder + u'\\' + entry.name;
                result_.skipped << text;
                progress_.onProgress(ProgressEvent::status(text));
                all = false;
                continue;
            }
            const QString name = relative + u'\\' + entry.name;
            const bool free = isFree(name);
            if (entry.isFolder() && !free) {
                if (fs::IsDirectory(root_ + name)) {
                    if (restoreContents(name))
                        fs::RemoveDirectory(backup_ + u'\\' + name);
                    else
                        all = false;
                } else {
                    result_.left << name;
                    all = false;
                }
                continue;
            }
            if (free && moveBack(name)) {
                result_.restored << name;
            } else {
                result_.left << name;
                all = false;
            }
        }
        return all;
    }

    // Removes the backup folder's folder relative and the folders above it while they are
    // empty (never a link standing for one).
    void removeEmptied(QString relative) {
        for (; !relative.isEmpty(); relative = ParentOf(relative)) {
            const QString folder = backup_ + u'\\' + relative;
            if (!fs::IsDirectory(folder) || !fs::RemoveDirectory(folder)) return;
        }
    }

    const QString root_;
    const QString backup_;
    ProgressListener& progress_;
    UndoResult& result_;
    MoveTargets targets_;
};

void Report(UndoResult& result, ProgressListener& progress, const QString& text) {
    result.skipped << text;
    progress.onProgress(ProgressEvent::status(text));
}

}  // namespace

UndoResult UndoStreamline(const QString& root, ProgressListener& progress) {
    UndoResult result;
    Undo undo(root, progress, result);
    if (!fs::IsDirectory(undo.backupFolder())) {
        // A link (or a file) in the backup folder's place is never undone through: left.
        if (fs::PathExists(undo.backupFolder())) result.left << StreamlineBackupFolderName();
        return result;
    }
    std::vector<JournalMove> moves;
    if (!ReadMoveJournal(root, &moves)) {
        // Without its journal nothing in the backup folder is known to be ours: all is left.
        Report(result, progress, QStringLiteral("无法读取移动记录：") + MoveJournalPath(root));
        result.left << StreamlineBackupFolderName();
        return result;
    }
    if (moves.empty()) return result;

    // Each path once, in the order the runs first moved it; its records newest first.
    QStringList paths;
    QHash<QString, std::vector<size_t>> records;
    for (size_t i = 0; i < moves.size(); ++i) {
        const QString key = moves[i].relative.toLower();
        auto it = records.find(key);
        if (it == records.end()) {
            paths.append(key);
            it = records.insert(key, {});
        }
        it->insert(it->begin(), i);
    }
    // Moves waiting for the restart: their records stay until they are made.
    QSet<QString> pending;
    for (const auto& operation : fs::PendingRestartOperations())
        pending.insert(operation.second.toLower());

    std::vector<size_t> kept;
    bool cancelled =
        progress.onProgress(ProgressEvent::begin(ProgressStage::Streamline,
                                                 uint64_t(paths.size()))) == ProgressAnswer::Cancel;
    uint64_t done = 0;
    for (const QString& key : paths) {
        const std::vector<size_t>& candidates = records[key];
        cancelled = cancelled || progress.onProgress(ProgressEvent::item(
                                     ProgressStage::Streamline, ++done, uint64_t(paths.size()))) ==
                                     ProgressAnswer::Cancel;
        if (cancelled) {
            kept.insert(kept.end(), candidates.begin(), candidates.end());
            continue;
        }
        const QString& relative = moves[candidates.front()].relative;
        const std::optional<uint64_t> inode = undo.backupInode(relative);
        if (!inode) {
            if (pending.contains((undo.backupFolder() + u'\\' + relative).toLower()))
                kept.push_back(candidates.front());
            continue;
        }
        // Only what a run moved there is ours.
        const auto ours = std::find_if(candidates.begin(), candidates.end(),
                                       [&](size_t i) { return moves[i].inode == *inode; });
        if (ours == candidates.end()) continue;
        if (!undo.restore(moves[*ours].relative)) kept.push_back(*ours);
    }

    std::sort(kept.begin(), kept.end());
    std::vector<JournalMove> left;
    for (size_t i : kept) left.push_back(moves[i]);
    if (!RewriteMoveJournal(root, left))
        Report(result, progress, QStringLiteral("无法更新移动记录：") + MoveJournalPath(root));
    // The backup folder goes only when the undo left it empty.
    if (fs::IsDirectory(undo.backupFolder())) fs::RemoveDirectory(undo.backupFolder());
    return result;
}

}  // namespace tw
