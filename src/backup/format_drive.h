// The format step of a restore: an NTFS volume whose root is the target drive is unmounted
// and made empty with a quick mkntfs on its device (label and geometry kept), and left
// unmounted for the apply. A drive that is only a folder is not formatted.
#pragma once

#include "imaging/volume_mounts.h"
#include "toolkit/messages.h"

#include <QString>

#include <optional>

namespace tw {

struct FormatResult {
    bool formatted = false;
    // The formatted volume, unmounted: the apply writes onto it and mounts it back.
    std::optional<imaging::NtfsMount> volume;
    // Why nothing was formatted (BackupMessage::FormatFolderDrive, FormatRefused,
    // FormatFailed); id 0 when formatted.
    Message message;
};

// Formats the volume whose root is the drive root. Refused for the running system's drive,
// the host's root volume, the volume holding the running system tree, and the volume that
// holds the WIM file wimPath (a Windows path; it would destroy the backup being restored).
FormatResult FormatDrive(const QString& root, const QString& wimPath);

// Mounts a volume left unmounted by FormatDrive back (when the apply does not run).
bool MountFormattedVolume(const imaging::NtfsMount& volume, QString* error);

// mkntfs's arguments for a device: quick, label, and the geometry its old boot sector gives
// (sector size, hidden sectors, heads, sectors per track); --force for an image file.
QStringList MkntfsArguments(const QString& device, const QString& label);

// The program in /usr/sbin, /sbin, /usr/bin or /bin; empty when there is none.
QString SystemProgram(const QString& name);

}  // namespace tw
