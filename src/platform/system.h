// The running system: its tree in the state directory, start-up of the platform, and the
// operations recorded for the next restart.
#pragma once

#include <QString>
#include <QStringList>

namespace tw::platform {

// TARNWICK_STATE_DIR, else $XDG_STATE_HOME/tarnwick, else ~/.local/state/tarnwick.
QString StateDirectory();
// Host directory of the running system tree (drive C:).
QString RunningSystemTree();

// The file the platform writes at the top of every running system tree it creates.
QString RunningSystemMarkerName();
// Whether a host directory is a running system tree made by the platform (it holds the
// marker as a plain file). Only such a tree may be drive C:.
bool IsRunningSystemTree(const QString& hostDir);
// Whether a host path is the running system tree in force (drive C:) or lies inside it.
bool IsInsideRunningSystemTree(const QString& hostPath);

// Why a host folder can never be a target's root: it is the running system tree, holds it or
// lies inside it (the tree in force and the state directory's own; compared by device and
// inode along both paths and by the place in the file system the mount table gives, so links
// and bind mounts count too), or it is the host's "/".
enum class ReservedRoot { None, RunningSystem, HostRoot };
ReservedRoot ReservedTargetRoot(const QString& hostPath);

// Creates the state directory and the running system tree, fills the drive map, and carries
// out the operations recorded for the restart. Called once at process start, before
// anything else touches files.
bool InitialisePlatform(const QStringList& driveOptions, QString* error);

// Records a move (or with an empty destination, a deletion) for the next restart, bound to
// the identity of the volume its drive is now.
bool ScheduleRestartOperation(const QString& from, const QString& to);
// The recorded operations as (from, to) pairs, oldest first.
QList<QPair<QString, QString>> PendingRestartOperations();
struct PendingRestartOperation {
    QString from;
    QString to;      // empty: delete; "!" first: replace
    QString volume;  // identity of from's drive when it was recorded; empty when not known
    bool operator==(const PendingRestartOperation&) const = default;
};
QList<PendingRestartOperation> PendingRestartOperationsWithVolumes();
// Carries out each recorded operation whose drive is the volume it was recorded on; those
// that wait for their volume, and those that failed while their source is still there, stay
// recorded. Returns how many succeeded.
int RunPendingRestartOperations();
// Forgets the operations recorded on a volume; returns how many.
int DropPendingRestartOperations(const QString& volume);

// Root of the running system, "C:\".
QString RunningSystemRoot();
bool IsRunningAsAdministrator();

}  // namespace tw::platform
