// Drive letters of the Windows world, each mapped to a host directory.
#pragma once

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

    // Fills the map: C: = running system tree, D: on = detected volumes (unless
    // TARNWICK_DETECT_VOLUMES is "0"), Z: = host "/",
    // then TARNWICK_DRIVES, then the options ("X:=DIR"). C: from either must be a running
    // system tree made by the platform. Exports the result to TARNWICK_DRIVES so child
    // processes see the same map.
    bool initialise(const QString& runningSystemTree, const QStringList& driveOptions,
                    QString* error);

    bool setDrive(QChar letter, const QString& hostDir, QString* error = nullptr);
    void removeDrive(QChar letter);
    void clear();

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
    mutable std::shared_mutex mutex_;
    std::array<QString, 26> dirs_;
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
