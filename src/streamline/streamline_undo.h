// Putting back what streamlining moved into "精简备份文件": exactly what its move journal
// lists, and only where it still is what was moved there.
#pragma once

#include "toolkit/progress.h"

#include <QString>
#include <QStringList>

namespace tw {

struct UndoResult {
    QStringList restored;  // relative to root
    QStringList left;      // relative to root: their place is taken, or the move failed
    QStringList skipped;   // names that could not be put back safely; a journal not read
};

// Every name the move journal of root lists whose backup path still holds the same file (or
// folder, or link) goes back to its path below root where that path is free; a folder whose
// place holds a folder goes back entry by entry, each where its place is free. The rest of
// what it lists stays and is kept in the journal; anything the journal does not name stays
// where it is. Folders of the backup folder that the undo emptied are removed, and the backup
// folder too when it is left empty. One progress item per path of the journal; a Cancel
// answer stops with the rest still listed.
UndoResult UndoStreamline(const QString& root, ProgressListener& progress);

}  // namespace tw
