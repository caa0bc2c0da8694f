// Mounted NTFS volumes of the host, as /proc/self/mountinfo lists them: finding the volume
// whose root a folder is, taking it down while a library reads or writes its device, and
// putting the mount back exactly as it was.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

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

// Unmounts the volume, to be mounted back with MountNtfsVolume: it is recorded in the mount
// journal first (no journal, no unmount). A busy volume is tried again while retry() returns
// true (it is called after each failed try). For ntfs-3g it waits until the daemon process
// has exited, so that nothing writes the device any more.
bool UnmountNtfsVolume(const NtfsMount& volume, const std::function<bool(int)>& retry,
                       QString* error);

// Mounts the volume again with the same source, mount point and options, and removes it from
// the mount journal. Nothing is mounted over another mount: a mount point where the same
// device is mounted already counts as mounted back, one where something else is mounted, or
// that is no longer a folder, is an error.
bool MountNtfsVolume(const NtfsMount& volume, QString* error);

// Mounts back every volume this process has taken down and not yet mounted back.
void RemountOwnVolumes();

// What the start of the program did with a volume that a run which has died left unmounted.
enum class RemountOutcome {
    Remounted,
    OtherMounted,   // something else is mounted at the point: left alone, forgotten
    PointMissing,   // the mount point is no folder any more: forgotten
    DeviceMissing,  // the device is not there (now): kept for the next start
    OtherVolume,    // another device, or another volume on it: forgotten
    NotNtfs,        // the device holds no NTFS volume (a format that was cut short): forgotten
    DeviceInUse,    // another process has the device open: kept
    Failed,         // the mount failed: kept
};
struct RemountReport {
    NtfsMount volume;
    RemountOutcome outcome = RemountOutcome::Failed;
    QString error;  // Failed: why
};
// Goes through the mount journal: each entry whose process is gone is mounted back after the
// checks above (a volume found mounted again already is forgotten without a report). What the
// killed run left at work on the device (an ntfs-3g daemon finishing its unmount, a format in
// its own session) is waited for first, up to half a minute.
std::vector<RemountReport> RemountLeftVolumes();

// The ntfs-3g processes that hold the device open (the daemons of its mounts).
std::vector<int> Ntfs3gDaemonsOf(const QString& device);

// True when the file (device or image) starts with an NTFS boot sector.
bool HasNtfsBootSector(const QString& device);
// The device's identity: "block:MAJOR:MINOR" for a block device, "file:DEV:INODE" for an image
// file; empty when it is neither.
QString DeviceIdentity(const QString& device);
// The NTFS volume serial number of the boot sector (16 hex digits); empty without an NTFS boot
// sector.
QString VolumeSerial(const QString& device);

}  // namespace tw::imaging
