// The mount journal (<state>/imaging/mounts.json): every volume the program takes down is
// recorded, durably, before it is unmounted (device, mount point, options, the device's
// identity and the volume's serial number, and the process that took it down), and forgotten
// once it is mounted back. A later start mounts back what a process that has died left
// unmounted (RemountLeftVolumes in volume_mounts.h).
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

}  // namespace tw::imaging
