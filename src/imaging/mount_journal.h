// The mount journal (<state>/imaging/mounts.json): every volume the program takes down is
// recorded, durably, before it is unmounted (device, mount point, options, the device's
// identity and the volume's serial number, and the process that took it down), and forgotten
// once it is mounted back. A later start mounts back what a process that has died left
// unmounted (RemountLeftVolumes in volume_mounts.h).
//
// Beside the volumes it records the disk images attached (disk_image.h): each attachment's
// folder (export file, mount points) and steps, written before each step is done, so that a
// later start undoes what a dead run left attached (DetachLeftImages).
#pragma once

#include "imaging/volume_mounts.h"

#include <QString>

#include <vector>

namespace tw::imaging {

struct JournalEntry {
    NtfsMount volume;
    QString identity;         // DeviceIdentity of volume.device when it went down
    QString serial;           // VolumeSerial then; the new one once a format has finished
    bool formatting = false;  // a format runs on it: the serial is changing
    qint64 pid = 0;           // the process that took it down, and when that process started
    quint64 startTime = 0;
};

// An image attached by a process: its export, loop devices and mounts live in folder
// ("<folder>/disk" is the export file every loop device of the attachment reads).
struct AttachEntry {
    QString folder;
    QString image;  // the image file, canonical
    QString format;
    bool readOnly = true;
    qint64 pid = 0;  // the process that attached it, and when that process started
    quint64 startTime = 0;
    qint64 daemonPid = 0;  // the export's qemu-storage-daemon, once it runs
    quint64 daemonStart = 0;
    QStringList mountPoints;  // each written before its mount is made
};

QString MountJournalPath();

// Records the volume (one entry per mount point; an older one there is replaced). False when
// the journal cannot be written: the volume must then stay mounted.
bool RecordUnmount(const NtfsMount& volume, QString* error);
// Removes the entry of the mount point, after the volume is mounted there again.
void ForgetUnmount(const QString& mountPoint);
// A format starts (true) or has ended (false) on the volume of the mount point; at the end
// the volume's new serial number is recorded.
bool MarkFormatting(const QString& mountPoint, bool formatting, QString* error);

std::vector<JournalEntry> ReadMountJournal();
// The entries of this process.
std::vector<JournalEntry> OwnJournalEntries();
// Whether the process that made the entry is gone (its pid runs no longer, or another program
// has the pid now).
bool OwnerIsGone(const JournalEntry& entry);

// Adds the attachment, or replaces the one with its folder; it belongs to this process.
// False when the journal cannot be written: the step must then not be done.
bool RecordAttachment(AttachEntry entry, QString* error);
void ForgetAttachment(const QString& folder);
std::vector<AttachEntry> ReadAttachments();
// Whether the process that attached it is this one, or is gone.
bool IsOwnAttachment(const AttachEntry& entry);
bool AttachOwnerIsGone(const AttachEntry& entry);

// Holds the journal's lock (an flock, so other processes and other threads wait) while it
// lives; the functions above take it themselves and must not be called while one is held.
class JournalLock {
  public:
    JournalLock();
    ~JournalLock();
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

  private:
    int fd_ = -1;
};
// The same operations for a holder of the lock.
std::vector<JournalEntry> ReadMountJournalLocked();
bool WriteMountJournalLocked(const std::vector<JournalEntry>& entries, QString* error);
std::vector<AttachEntry> ReadAttachmentsLocked();
bool WriteAttachmentsLocked(const std::vector<AttachEntry>& entries, QString* error);

// A process's start time (field 22 of its stat line), 0 when it runs no longer.
quint64 ProcessStartTime(qint64 pid);

}  // namespace tw::imaging
