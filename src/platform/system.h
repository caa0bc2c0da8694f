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

// Creates the state directory and the running system tree, fills the drive map, and carries
// out the operations recorded for the restart. Called once at process start, before
// anything else touches files.
bool InitialisePlatform(const QStringList& driveOptions, QString* error);

// Records a move (or with an empty destination, a deletion) for the next restart.
bool ScheduleRestartOperation(const QString& from, const QString& to);
// The recorded operations as (from, to) pairs, oldest first.
QList<QPair<QString, QString>> PendingRestartOperations();
// Carries out and forgets every recorded operation; returns how many succeeded.
int RunPendingRestartOperations();

// Root of the running system, "C:\".
QString RunningSystemRoot();
bool IsRunningAsAdministrator();

}  // namespace tw::platform
