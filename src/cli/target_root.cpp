#include "cli/cli.h"

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

#include <QDir>
#include <QFileInfo>

namespace tw::cli {

namespace {

void RefuseRunningSystem(const QString& argument, QTextStream& err) {
    err << "tarnwick: " << argument << ": the running system tree (drive C:) is not a target\n";
}

}  // namespace

bool NamesRunningSystemTree(const QString& argument) {
    if (!platform::DriveLetterOf(argument).isNull() &&
        (argument.size() == 2 || argument.at(2) == QLatin1Char('\\'))) {
        if (argument.at(0).toUpper() == QLatin1Char('C')) return true;
        QString root = argument;
        if (!root.endsWith(QLatin1Char('\\'))) root += QLatin1Char('\\');
        const platform::ResolvedPath resolved = platform::ResolvePath(root);
        return resolved && platform::IsInsideRunningSystemTree(resolved.host);
    }
    const QFileInfo info(argument);
    return info.isDir() && platform::IsInsideRunningSystemTree(info.canonicalFilePath());
}

QString ResolveTargetRoot(const QString& argument, QTextStream& err) {
    if (!platform::DriveLetterOf(argument).isNull() &&
        (argument.size() == 2 || argument.at(2) == QLatin1Char('\\'))) {
        QString root = argument;
        root[0] = root[0].toUpper();
        if (!root.endsWith(QLatin1Char('\\'))) root += QLatin1Char('\\');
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
        if (root.at(0) == QLatin1Char('C') || platform::IsInsideRunningSystemTree(resolved.host)) {
            RefuseRunningSystem(argument, err);
            return {};
        }
        return root;
    }
    const QFileInfo info(argument);
    if (!info.isDir()) {
        err << "tarnwick: " << argument << ": neither a Windows root nor a host folder\n";
        return {};
    }
    const QString host = info.canonicalFilePath();
    if (platform::IsInsideRunningSystemTree(host)) {
        RefuseRunningSystem(argument, err);
        return {};
    }
    platform::DriveMap& map = platform::DriveMap::instance();
    for (const QString& drive : map.logicalDriveStrings())
        if (drive.at(0) != QLatin1Char('Z') && map.hostDir(drive.at(0)) == host) return drive;
    const auto letter = map.firstFreeLetter();
    if (!letter || *letter == QLatin1Char('Z')) {
        err << "tarnwick: no free drive letter for " << argument << '\n';
        return {};
    }
    map.setDrive(*letter, host);
    map.exportToEnvironment();
    return QString(*letter) + QStringLiteral(":\\");
}

}  // namespace tw::cli
