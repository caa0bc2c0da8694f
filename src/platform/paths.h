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
};

struct ResolvedPath {
    QString host;  // host path when error == None
    PathError error = PathError::None;
    QChar drive;
    explicit operator bool() const { return error == PathError::None; }
};

// Letter through the drive map, '\' to '/', each component matched exactly or else
// case-insensitively (cached). Components that do not exist are kept as given.
ResolvedPath ResolvePath(QStringView windowsPath);

// The answer of one lstat of a host path (made through statx), and the mount it lies on.
struct HostStat {
    bool known = false;  // an lstat of the path was made
    int error = 0;       // its errno; 0 when the path exists
    struct stat st = {};
    uint64_t mountId = 0;  // the mount's unique id (never reused while the system runs), or 0
    bool exists() const { return known && error == 0; }
};

// lstat of a host path: a final link is not followed.
HostStat StatHost(const QByteArray& hostPath);

// ResolvePath that also hands over the lstat that resolution made of exactly the resolved
// host path, when it made one (hostStat->known), so that callers need not ask again.
ResolvedPath ResolvePath(QStringView windowsPath, HostStat* hostStat);

// The Windows name of a host directory entry, when one names exactly this entry and nothing
// else: valid UTF-8 without any character a Windows name cannot hold (\ / : * ? " < > | and
// the control characters). Empty otherwise: such an entry has no Windows path.
std::optional<QString> WindowsNameOf(QByteArrayView hostName);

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
