#include "tools/fsutil_tool.h"

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/volume_walk.h"
#include "tools/hard_link_finder.h"
#include "tools/tool_support.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw::tools {

namespace {

void PrintError(int err) {
    PrintErrorLine(QStringLiteral("Error:  ") + WindowsErrorText(err));
}

void PrintCommands() {
    PrintLine(QStringLiteral("---- Commands Supported ----"));
    PrintLine(QString());
    PrintLine(QStringLiteral("hardlink          Hardlink management"));
}

void PrintHardlinkCommands() {
    PrintLine(QStringLiteral("---- HARDLINK Commands Supported ----"));
    PrintLine(QString());
    PrintLine(QStringLiteral("create       Create a hardlink"));
    PrintLine(QStringLiteral("list         Enumerate hardlinks on a file"));
}

// ENOENT for a missing file, ENOTDIR when a folder on the way is missing already.
int MissingError(const platform::BeneathPath& at) {
    return at.reachable() ? ENOENT : ENOTDIR;
}

// A file whose access this platform denies: a denial flag, or no read permission.
bool AccessDenied(const platform::BeneathPath& at, const struct stat& st) {
    if (!S_ISLNK(st.st_mode) &&
        ::faccessat(at.parentFd, at.leaf.constData(), R_OK, AT_EACCESS) != 0)
        return true;
    const int fd = OpenForFlags(at.parentFd, at.leaf.constData());
    if (fd < 0) return false;
    int flags = 0;
    const bool denied = ReadInodeFlags(fd, &flags) && (flags & kProtectionFlags);
    ::close(fd);
    return denied;
}

int ListLinks(const QString& file) {
    const ArgumentPath path = ResolveArgument(file);
    if (path.refused) {
        PrintError(path.notFound ? ENOTDIR : EINVAL);
        return 1;
    }
    const QString volumeRoot = platform::DriveMap::instance().hostDir(path.drive);
    const QByteArray host = QFile::encodeName(path.host);
    if (!path.at->stat.exists()) {
        const int err = path.at->stat.error;
        PrintError(err == ENOENT ? MissingError(*path.at) : err);
        return 1;
    }
    const struct stat& st = path.at->stat.st;
    if (AccessDenied(*path.at, st)) {
        PrintError(EACCES);
        return 1;
    }
    std::vector<QByteArray> names;
    if (const int err = FindAllNames(QFile::encodeName(volumeRoot), host, &names); err != 0) {
        PrintError(err);
        return 1;
    }
    QString output;
    for (const QByteArray& name : names) {
        const QString windows = platform::VolumeWindowsName(name);
        if (windows.isEmpty()) {
            PrintError(EINVAL);
            return 1;
        }
        output += windows + QStringLiteral("\r\n");
    }
    Print(output);
    return 0;
}

int CreateLink(const QString& newName, const QString& existing) {
    if (!platform::CreateHardLink(newName, existing)) {
        PrintErrorLine(QStringLiteral("Error:  ") + platform::ErrorText(platform::LastError()));
        return 1;
    }
    PrintLine(QStringLiteral("Hardlink created for %1 <<===>> %2").arg(newName, existing));
    return 0;
}

}  // namespace

int FsutilToolMain(const QStringList& args) {
    if (args.isEmpty() || args[0] == QLatin1String("/?")) {
        PrintCommands();
        return args.isEmpty() ? 1 : 0;
    }
    if (args[0].compare(QLatin1String("hardlink"), Qt::CaseInsensitive) != 0) {
        PrintErrorLine(QStringLiteral("Invalid command: %1").arg(args[0]));
        PrintCommands();
        return 1;
    }
    const QString command = args.size() > 1 ? args[1].toLower() : QString();
    if (command == QLatin1String("list")) {
        if (args.size() != 3) {
            PrintLine(QStringLiteral("Usage : fsutil hardlink list <filename>"));
            PrintLine(QStringLiteral("   Eg : fsutil hardlink list c:\\foo.txt"));
            return 1;
        }
        return ListLinks(args[2]);
    }
    if (command == QLatin1String("create")) {
        if (args.size() != 4) {
            PrintLine(
                QStringLiteral("Usage : fsutil hardlink create <new filename> "
                               "<existing filename>"));
            PrintLine(QStringLiteral("   Eg : fsutil hardlink create c:\\foo.txt c:\\bar.txt"));
            return 1;
        }
        return CreateLink(args[2], args[3]);
    }
    PrintHardlinkCommands();
    return 1;
}

}  // namespace tw::tools
