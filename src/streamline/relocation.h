// Moving chosen component families into the streamline backup folder "精简备份文件" at the
// target's root, every name of every file included: a name at root + p goes to
// root + "精简备份文件\" + p. Nothing is deleted; every move is one rename, so a run stopped
// at any moment leaves each name either at its place or in the backup folder.
#pragma once

#include "streamline/classification.h"
#include "toolkit/progress.h"

#include <QString>
#include <QStringList>

namespace tw {

// "精简备份文件"
QString StreamlineBackupFolderName();

// The driver files and the families of a choice. checked(c, g, f) tells whether member f of
// group g of category c is checked. Driver families also bring their INF, PNF and SYS files
// and the pool families whose names begin with theirs (which leave the pool).
void CollectChoice(StreamlineState& state,
                   const std::function<bool(qsizetype, qsizetype, qsizetype)>& checked);

// The moves of one target. Names that would lead outside the root (a separator, "." or
// "..") and links listed outside the root are skipped; each skip is reported as a status
// text to progress and kept in skipped().
class Relocation {
  public:
    Relocation(const QString& root, ProgressListener& progress);

    // Moves root + relative (a file or a whole folder) into the backup folder. A missing
    // source counts as moved. A name already in the backup folder is replaced only when it
    // is the same file. When every attempt fails the move is scheduled for the next restart
    // and the result is false.
    bool MoveToBackup(const QString& relative);
    // For every file below folder (a full path), moves each of its other names into the
    // backup folder; names in the component store or already in the backup stay.
    bool MoveLinksOut(const QString& folder);

    const QStringList& skipped() const { return skipped_; }

  private:
    void skip(const QString& text);
    // The link's path below the root, or nothing when it lies outside.
    std::optional<QString> belowRoot(const QString& link) const;

    const QString root_;
    ProgressListener& progress_;
    QStringList skipped_;
};

// True when every component of a relative path may be one component of a path.
bool IsSafeRelativePath(const QString& relative);

enum class RelocationOutcome {
    AllDone,          // chosen is empty
    FamiliesLeft,     // the pass stopped; chosen holds what is left
    DriverFileFailed  // a driver file could not be moved; no family was moved
};

// The relocation pass over state.driverFiles and state.chosen (from its last family to its
// first); a family leaves chosen once every version of it has moved. A Cancel answer stops
// the pass as a failure does.
RelocationOutcome RelocateChosen(StreamlineState& state, ProgressListener& progress,
                                 QStringList* skipped = nullptr);

// Puts back what streamlining moved: every name below the backup folder goes to the same
// path below root where that path is free (a folder whose path is free goes back whole),
// the others stay; empty folders of the backup folder are removed.
struct UndoResult {
    QStringList restored;  // relative to root
    QStringList left;      // relative to root: their place is taken, or the move failed
    QStringList skipped;   // names that could not be put back safely
};
UndoResult UndoStreamline(const QString& root, ProgressListener& progress);

}  // namespace tw
