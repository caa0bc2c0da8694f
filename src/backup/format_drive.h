// The format step of a restore: an NTFS volume whose root is the target drive is unmounted
// and made empty with a quick mkntfs on its device (label and geometry kept, and the volume's
// own boot code written back), and left unmounted for the apply. A drive that is only a
// folder is not formatted.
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
    // Formatted: the old boot code is back in $Boot. Otherwise notice says why the volume
    // cannot start a system (BackupMessage::FormatNotBootable).
    bool bootCodeKept = false;
    Message notice;
};

// Formats the volume whose root is the drive root. Refused for the running system's drive,
// the host's root volume, the volume holding the running system tree, and the volume that
// holds the WIM file wimPath (a Windows path; it would destroy the backup being restored).
// Every check, the reading of the old $Boot included, comes before the volume goes down.
FormatResult FormatDrive(const QString& root, const QString& wimPath);

// $Boot: the first 8192 bytes of an NTFS volume, the boot sector and the boot code after it.
inline constexpr int kBootFileSize = 8192;
// Whether a volume's $Boot holds boot code of its own: the boot sector's 55 AA signature and
// code (0x54-0x1FD) that is neither empty nor the code the new format wrote (mkntfs's "This
// is not a bootable disk").
bool HasOwnBootCode(const QByteArray& oldBoot, const QByteArray& newBoot);
// The new $Boot with the old boot code: the jump and everything from 0x54 on (the boot
// sector's code and signature, the boot code sectors after it) from oldBoot; the OEM id and
// the parameter block 0x0B-0x53 (geometry, MFT location, serial number) from newBoot.
QByteArray MergedBootFile(const QByteArray& oldBoot, const QByteArray& newBoot);
// After the format: writes the merged $Boot onto the device, and its first sector to the
// backup boot sector at the end of the volume where the format put it. *hadCode tells whether
// there was boot code to keep (nothing is written without). False when writing failed.
bool WriteBackBootCode(const QString& device, const QByteArray& oldBoot, bool* hadCode,
                       QString* error);

// Mounts a volume left unmounted by FormatDrive back (when the apply does not run).
bool MountFormattedVolume(const imaging::NtfsMount& volume, QString* error);

// mkntfs's arguments for a device: quick, label, and the geometry its old boot sector gives
// (sector size, hidden sectors, heads, sectors per track); --force for an image file.
QStringList MkntfsArguments(const QString& device, const QString& label);

// The program in /usr/sbin, /sbin, /usr/bin or /bin; empty when there is none.
QString SystemProgram(const QString& name);

}  // namespace tw
