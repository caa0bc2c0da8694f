// Mounted NTFS volumes of the host, as /proc/self/mountinfo lists them: finding the volume
// whose root a folder is, taking it down while a library reads or writes its device, and
// putting the mount back exactly as it was.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tw::imaging {

struct NtfsMount {
    QString source;        // device or image file, as the mount table gives it
    QString device;        // what the library opens: the source, or a loop device's backing file
    QString mountPoint;    // host folder
    QString fileSystem;    // "fuse"/"fuseblk" (ntfs-3g), "ntfs3" or "ntfs" (kernel)
    QString mountOptions;  // per-mount options (ro, nosuid, relatime, ...)
    QString superOptions;  // the file system's own options
    // ntfs-3g only: the "-o" options its process was started with, and where its binary is.
    QStringList daemonOptions;
    QString daemonProgram;
    bool isFuse() const { return fileSystem.startsWith(QLatin1String("fuse")); }
};

// The NTFS volume whose mount point is exactly this host folder; none when the folder is
// not a mount point or the volume is not NTFS (its boot sector says which).
std::optional<NtfsMount> FindNtfsMount(const QString& hostDir);

// Unmounts the volume. A busy volume is tried again while retry() returns true (it is
// called after each failed try). For ntfs-3g it waits until the daemon process has exited,
// so that nothing writes the device any more.
bool UnmountNtfsVolume(const NtfsMount& volume, const std::function<bool(int)>& retry,
                       QString* error);

// Mounts the volume again with the same source, mount point and options.
bool MountNtfsVolume(const NtfsMount& volume, QString* error);

// True when the file (device or image) starts with an NTFS boot sector.
bool HasNtfsBootSector(const QString& device);

}  // namespace tw::imaging
