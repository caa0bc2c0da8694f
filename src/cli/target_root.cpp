#include "cli/cli.h"

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

#include <QDir>
#include <QFileInfo>

namespace tw::cli {

namespace {

bool IsDriveArgument(const QString& argument) {
    return !platform::DriveLetterOf(argument).isNull() &&
           (argument.size() == 2 || argument.at(2) == QLatin1Char('\\'));
}

// The host folder a ROOT argument names now, empty when none.
QString HostFolderOf(const QString& argument) {
    if (IsDriveArgument(argument)) {
        QString root = argument;
        if (!root.endsWith(QLatin1Char('\\'))) root += QLatin1Char('\\');
        const platform::ResolvedPath resolved = platform::ResolvePath(root);
        return resolved ? resolved.host : QString();
    }
    const QFileInfo info(argument);
    return info.isDir() ? info.canonicalFilePath() : QString();
}

// Refuses what no command may take as its target, with the reason on err.
bool Refused(const QString& argument, bool runningSystemDrive, const QString& host,
             QTextStream& err) {
    const platform::ReservedRoot reserved = runningSystemDrive
                                                ? platform::ReservedRoot::RunningSystem
                                                : platform::ReservedTargetRoot(host);
    if (reserved == platform::ReservedRoot::None) return false;
    if (reserved == platform::ReservedRoot::HostRoot)
        err << "tarnwick: " << argument << ": the host's root folder / is not a target\n";
    else if (runningSystemDrive || platform::IsInsideRunningSystemTree(host))
        err << "tarnwick: " << argument << ": the running system tree (drive C:) is not a target\n";
    else
        err << "tarnwick: " << argument
            << ": it holds the running system tree (drive C:, in the state directory), so it is "
               "not a target\n";
    return true;
}

}  // namespace

bool NamesRunningSystemTree(const QString& argument) {
    if (IsDriveArgument(argument) && argument.at(0).toUpper() == QLatin1Char('C')) return true;
    const QString host = HostFolderOf(argument);
    return !host.isEmpty() &&
           platform::ReservedTargetRoot(host) == platform::ReservedRoot::RunningSystem;
}

QString ResolveTargetRoot(const QString& argument, QTextStream& err) {
    platform::DriveMap& map = platform::DriveMap::instance();
    if (IsDriveArgument(argument)) {
        QString root = argument;
        root[0] = root[0].toUpper();
        if (!root.endsWith(QLatin1Char('\\'))) root += QLatin1Char('\\');
        // A letter kept for a volume that is not mounted names nothing, never another volume.
        if (const auto absent = map.absentVolume(root.at(0))) {
            err << "tarnwick: " << argument << ": drive " << root.left(2)
                << " belongs to the volume " << absent->identity << " (last seen at "
                << absent->path << "), which is not mounted\n";
            return {};
        }
        const platform::ResolvedPath resolved = platform::ResolvePath(root);
        if (!resolved) {
            err << "tarnwick: " << argument << ": " << platform::PathErrorText(resolved.error)
                << '\n';
            return {};
        }
        if (!platform::IsDirectory(root)) {
            err << "tarnwick: " << argument << ": not a folder\n";
            return {};
        }
        if (Refused(argument, root.at(0) == QLatin1Char('C'), resolved.host, err)) return {};
        return root;
    }
    const QFileInfo info(argument);
    if (!info.isDir()) {
        err << "tarnwick: " << argument << ": neither a Windows root nor a host folder\n";
        return {};
    }
    const QString host = info.canonicalFilePath();
    if (Refused(argument, false, host, err)) return {};
    for (const QString& drive : map.logicalDriveStrings())
        if (drive.at(0) != QLatin1Char('Z') && map.hostDir(drive.at(0)) == host) return drive;
    QChar letter;
    QString error;
    if (!map.mapRememberedFolder(host, &letter, &error)) {
        err << "tarnwick: " << argument << ": " << error << '\n';
        return {};
    }
    // Operations recorded on this folder in an earlier run wait for its letter.
    platform::RunPendingRestartOperations();
    return QString(letter) + QStringLiteral(":\\");
}

}  // namespace tw::cli
