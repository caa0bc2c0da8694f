// Before an image is applied over existing files: what has the path of an image entry but is
// of another kind (a file or link where the image has a folder, a folder where it has a file
// or reparse point) is moved aside on the same volume, into one dated folder at the target's
// root, keeping its path below it. Nothing is deleted; when anything cannot be moved aside,
// the target is left exactly as it was.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

struct WIMStruct;

namespace tw::imaging {

struct ConflictTarget {
    QString hostRoot;       // the target's host folder (canonical)
    QString windowsPrefix;  // "D:" or "D:\Data"
    QString wimHostPath;    // the WIM file being applied, which is never moved
};

struct KindConflicts {
    std::vector<QByteArray> paths;  // below the target, '/'-separated, in the image's order
    QStringList rootNames;          // the names the image holds at its root
    QByteArray unreadable;          // where the walk failed, when it did ("" for the root)
};

// Every conflict, found by a walk of the image against the target that changes nothing and
// never passes a link. 0, or a wimlib code (errno set) when the image or the target cannot be
// read.
int FindKindConflicts(WIMStruct* wim, int image, const QString& hostRoot, KindConflicts* found);

// The folder name for entries moved aside at a moment: "还原前的文件 2026-12-21 17.05.33".
QString AsideFolderName(const QDateTime& when);

// Finds the conflicts and moves them aside. ERROR_SUCCESS with *asideFolder the Windows path
// of the folder that holds them (empty when there was none); or a Windows error code after an
// ERROR message naming the path, with everything moved back (*asideFolder then names the
// folder only when something could not be moved back, and so stays there).
uint32_t SetKindConflictsAside(WIMStruct* wim, int image, const ConflictTarget& target,
                               QString* asideFolder);

}  // namespace tw::imaging
