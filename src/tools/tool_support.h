// What the console-tool stand-ins share: the drive map they inherit, output in the ANSI code
// page with CR LF line ends, argument paths, and a tree walk that never follows a link.
#pragma once

#include "platform/paths.h"

#include <QString>
#include <QStringList>

#include <linux/fs.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace tw::tools {

// Fills the drive map from TARNWICK_DRIVES as the calling program passed it down; without
// it, builds the map as the program itself would.
void LoadInheritedDriveMap();

// A line on standard output / standard error, in the ANSI code page, ended by CR LF.
void PrintLine(const QString& text);
void PrintErrorLine(const QString& text);
// Text on standard output as it is (no line end added).
void Print(const QString& text);

// A switch such as "/f" or "-F": its letters in lower case, or empty for a plain argument.
QString SwitchName(const QString& arg);

// A path argument: a Windows path resolved beneath its drive through the drive map.
struct ArgumentPath {
    QString windows;  // as given
    QString host;     // empty when refused
    // The folder holding it (-1 when unreachable) and its name there: every call on the
    // argument works relative to them, never through a link on the way.
    std::shared_ptr<const platform::BeneathPath> at;
    QChar drive;
    bool refused = false;
    bool notFound = false;  // refused as "path not found": an unmapped drive, a link on the way
};
ArgumentPath ResolveArgument(const QString& windowsPath);

// Windows' texts for the errno values the tools meet.
QString WindowsErrorText(int err);

// The file system a directory belongs to: its device and its mount.
struct VolumeId {
    uint64_t device = 0;
    uint64_t mount = 0;
    bool operator==(const VolumeId&) const = default;
};
bool VolumeOfDescriptor(int fd, VolumeId* id);

// One item of a walk. The item is dirfd + name (dirfd AT_FDCWD and an absolute name for the
// root); windowsPath is its path as the tool prints it.
struct WalkItem {
    int dirfd;
    const char* name;
    const QString& windowsPath;
    const struct stat& st;
};

// Visits the argument and, when recursive, everything below it, parents before their contents.
// Links are visited as links and never followed; a folder on another volume (a mount
// point) below root is neither visited nor entered. When a folder cannot be read,
// onUnreadable(item, errno) may repair it and return true to try once more. Returns false
// when the root itself cannot be examined (errno set).
bool WalkTree(const ArgumentPath& root, bool recursive,
              const std::function<void(const WalkItem&)>& visit,
              const std::function<bool(const WalkItem&, int)>& onUnreadable);

// Immutable/append-only flags of an open file: read, clear, set back.
bool ReadInodeFlags(int fd, int* flags);
bool WriteInodeFlags(int fd, int flags);
inline constexpr int kProtectionFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Opens an item for its flags (never following a link); -1 when it cannot be opened.
int OpenForFlags(int dirfd, const char* name);

}  // namespace tw::tools
