// Drive letters of the Windows world, each mapped to a host directory.
#pragma once

#include "platform/remembered_drives.h"

#include <QString>
#include <QStringList>

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tw::platform {

// A mounted real volume found on the host (pseudo file systems left out).
struct HostVolume {
    QString mountPoint;
    QString device;
    QString fileSystem;  // as the host names it: ext4, fuseblk, ntfs3, vfat, ...
};

class DriveMap {
  public:
    // The process-wide map.
    static DriveMap& instance();

    // Fills the map: C: = running system tree, Z: = host "/", every remembered volume that
    // is mounted (or folder that is there) at its own letter, detected volumes new to the
    // store at the first letter from D: that no remembered volume holds, then TARNWICK_DRIVES,
    // then the options ("X:=DIR"), which map a letter for this run whatever the store says.
    // Detection: unless TARNWICK_DETECT_VOLUMES is "0"; host folders as its value (':'
    // between them) detect only the volumes mounted beneath them. C: from either must be a
    // running system tree made by the platform. Exports the result to TARNWICK_DRIVES so
    // child processes see the same map.
    bool initialise(const QString& runningSystemTree, const QStringList& driveOptions,
                    QString* error);

    bool setDrive(QChar letter, const QString& hostDir, QString* error = nullptr);
    void removeDrive(QChar letter);
    void clear();

    // The letter a host folder (canonical path) keeps across runs: the one the store gives its
    // identity, else the first letter no remembered volume holds and this run has not mapped.
    // Maps it. False with a reason when the store has no letter left, or when the folder's
    // letter is mapped to another folder for this run.
    bool mapRememberedFolder(const QString& canonicalDir, QChar* letter, QString* error);
    // The same for a volume whose identity its caller knows (an attached disk image's).
    bool mapRememberedVolume(const QString& canonicalDir, const QString& identity, QChar* letter,
                             QString* error);

    // The remembered volume a letter belongs to when that volume is not mounted this run: the
    // letter then names nothing.
    std::optional<RememberedDrive> absentVolume(QChar letter) const;
    // The identity of the volume or folder a letter maps to now (VolumeIdentityOf, kept for
    // the run); empty when unmapped.
    QString identityOf(QChar letter) const;

    // Host directory of a letter (no trailing '/' except for "/"), empty when unmapped.
    QString hostDir(QChar letter) const;
    // "C:\", "D:\", ... in letter order, as GetLogicalDriveStrings lists them.
    QStringList logicalDriveStrings() const;
    std::optional<QChar> firstFreeLetter() const;
    // The drive whose directory most specifically holds a host path, with the Windows path.
    std::optional<QString> windowsPathFor(const QString& hostPath) const;

    // "X:=DIR" lines, one per drive, as TARNWICK_DRIVES carries them.
    QString environmentValue() const;
    void exportToEnvironment() const;

  private:
    // Remembered and detected volumes into the map (store read and written under its lock).
    bool assignRemembered(const std::array<bool, 26>& explicitLetters, QString* error);

    mutable std::shared_mutex mutex_;
    std::array<QString, 26> dirs_;
    mutable std::array<QString, 26> identities_;  // filled on demand, dropped with the entry
    std::array<std::optional<RememberedDrive>, 26> absent_;
};

// Whether DIR may be drive C:: only a running system tree made by the platform may.
bool AcceptRunningSystemDrive(const QString& dir, QString* error);

// Parses "X:=DIR" (letter case-insensitive). DIR must be an existing absolute directory.
bool ParseDriveOption(const QString& text, QChar* letter, QString* dir, QString* error);

// Real volumes mounted on the host, in mount order, without "/" itself.
std::vector<HostVolume> DetectHostVolumes();
// The volume (mount) that holds a host path; the root volume when nothing more specific.
std::optional<HostVolume> VolumeOf(const QString& hostPath);

inline int DriveIndex(QChar letter) {
    const char16_t c = letter.toUpper().unicode();
    return (c >= u'A' && c <= u'Z') ? int(c - u'A') : -1;
}

}  // namespace tw::platform
