// Windows paths to host paths, and FindFirstFile-style wildcards.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace tw::platform {

enum class PathError {
    None,
    NotAbsolute,    // no "X:" drive prefix
    UnmappedDrive,  // the letter has no host directory
    BadComponent,   // "." or "..", or a component holding '/', NUL or half a UTF-16 pair
    LinkInPath,     // a folder on the way is a link (symbolic link, junction)
};

struct ResolvedPath {
    QString host;  // host path when error == None
    PathError error = PathError::None;
    QChar drive;
    explicit operator bool() const { return error == PathError::None; }
};

// Letter through the drive map, '\' to '/', each component matched exactly or else
// case-insensitively (cached). Components that do not exist are kept as given. Every folder on
// the way lies beneath the drive's host directory and is no link (see BeneathPath).
ResolvedPath ResolvePath(QStringView windowsPath);

// The answer of one lstat of a host path (made through statx), and the mount it lies on.
struct HostStat {
    bool known = false;  // an lstat of the path was made
    int error = 0;       // its errno; 0 when the path exists
    struct stat st = {};
    uint64_t mountId = 0;  // the mount's unique id (never reused while the system runs), or 0
    bool exists() const { return known && error == 0; }
};

// A Windows path resolved beneath the host directory of its drive: the folder that holds the
// last component, opened from the drive's root without following any link on the way, and the
// last component's name as it is on disk. Operations on the path work relative to parentFd, so
// nothing reached through the path can lie outside the drive. A link in the middle of the path
// is refused (LinkInPath); a link as the last component is the entry itself, never followed.
//
// The drive whose host directory is "/" (the host's own tree, which holds no target) follows
// links on the way as the host does.
class BeneathPath {
  public:
    BeneathPath() = default;
    ~BeneathPath();
    BeneathPath(BeneathPath&& other) noexcept;
    BeneathPath& operator=(BeneathPath&& other) noexcept;
    BeneathPath(const BeneathPath&) = delete;
    BeneathPath& operator=(const BeneathPath&) = delete;

    explicit operator bool() const { return error == PathError::None; }
    // The folder holding the last component is open.
    bool reachable() const { return parentFd >= 0; }
    bool isDriveRoot() const { return leaf == "."; }
    // "/proc/self/fd/N/<leaf>": the same entry for calls that take only a path (extended
    // attributes); the host path where /proc is not there.
    QByteArray entryPath() const;

    PathError error = PathError::None;
    QChar drive;
    QString host;         // host path, for messages and for code that takes a path
    int parentFd = -1;    // O_PATH descriptor of the folder holding the last component
    int parentError = 0;  // why the folder cannot be reached (ENOENT, ENOTDIR, ...)
    QByteArray leaf;      // the last component on disk (as given when absent); "." for the root
    HostStat stat;        // lstat of the last component; error parentError when unreachable
};

// Resolves a Windows path beneath its drive. False (error set, traced on the paths channel)
// when the path is refused; a path whose folders do not all exist is resolved with
// reachable() false.
bool ResolveBeneath(QStringView windowsPath, BeneathPath* out);

// The path of an entry of an open folder for calls that take only a path: "/proc/self/fd/N/name"
// (never through a link on the way), or hostFolder + "/" + name where /proc is not there.
QByteArray EntryPathAt(int folderFd, const QByteArray& name, const QByteArray& hostFolder);

// lstat of a host path: a final link is not followed.
HostStat StatHost(const QByteArray& hostPath);

// ResolvePath that also hands over the lstat that resolution made of exactly the resolved
// host path, when it made one (hostStat->known), so that callers need not ask again.
ResolvedPath ResolvePath(QStringView windowsPath, HostStat* hostStat);

// The Windows name of a host directory entry, when one names exactly this entry and nothing
// else: valid UTF-8 without any character a Windows name cannot hold (\ / : * ? " < > | and
// the control characters). Empty otherwise: such an entry has no Windows path.
std::optional<QString> WindowsNameOf(QByteArrayView hostName);
// The same appended to *names (for listings that keep their names in one text); false, and
// *names as it was, when no Windows name stands for it.
bool AppendWindowsNameOf(QByteArrayView hostName, QString* names);

// Host path or empty string (when refused).
QString HostPath(QStringView windowsPath);

QString PathErrorText(PathError error);

// Matching as FindFirstFile does: case-insensitive, '*' any run, '?' one character.
// "*.*" matches every name.
bool WildcardMatch(QStringView pattern, QStringView name);

// The drive letter of a Windows path ("D:\x" -> 'D'), or a null QChar.
QChar DriveLetterOf(QStringView windowsPath);

// Drops cached case-insensitive resolutions (tests, or after a tree was replaced).
void ClearPathCache();

}  // namespace tw::platform
