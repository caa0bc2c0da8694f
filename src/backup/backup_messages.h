// The message boxes of the backup dialog, the restore, the exclusion list and the format step.
#pragma once

#include "toolkit/messages.h"

namespace tw {

enum class BackupMessage : int {
    NoBackupSet = kBackupMessages,  // opening: no stored backup file
    WimNotOpened,                   // the WIM file opens neither read-write nor read-only
    TemporaryPathFailed,            // the dialog closes
    AttributesFailed,               // the dialog closes
    InformationFailed,              // an image's information cannot be read; the dialog closes
    NoBackupPath,                   // backup with no file open
    CallbackFailed,                 // the capture's callback registration failed
    CaptureFailed,                  // %1: the error code
    InformationUnreadable,          // the new image's information cannot be read
    InformationNotWritten,          // the new image's information cannot be written
    CloseHandleFailed,
    UnregisterFailed,
    ImagingError,           // %1: path, %2: the error's text; OK
    ImagingRetry,           // Abort/Retry/Ignore
    ImagingInfo,            // Abort/Retry/Ignore
    ImagingWarning,         // Abort/Retry/Ignore
    CloseWhileBusy,         // OK/Cancel
    NameMismatch,           // %1: target compared name, %2: the image's name; OK/Cancel
    ArchitectureMismatch,   // OK/Cancel
    FormatQuestion,         // OK/Cancel
    RestoreCallbackFailed,  // the restore's callback registration failed (default caption)
    ApplyFailed,
    ListNotSaved,       // List.bin cannot be written
    PathNotSaved,       // BackUp.bin cannot be written
    EmptyEntry,         // "添加路径" with an empty edit box
    EntryExists,        // "添加路径" with an entry already listed
    HotBackup,          // the running system's root as the target
    FormatFolderDrive,  // %1: the root; a drive that is only a folder
    FormatRefused,      // %1: the root, %2: why
    FormatFailed,       // %1: the root, %2: why
    ListTooLarge,       // %1: List.bin's path, %2: the limit; the built-in list is used
    PathFileTooLarge,   // %1: BackUp.bin's path, %2: the limit; no stored path
    MovedAside,         // %1: the folder the restore moved conflicting entries into
    FormatNotBootable,  // %1: the root, %2: why; formatted, but no boot code kept
    VolumeRemounted,    // %1: the device, %2: the mount point; left down by a killed run
    RemountFailed,      // %1: the device, %2: the mount point, %3: why
    ImageDetached,      // %1: the disk image a killed run left attached
    ImageDetachFailed,  // %1: the disk image, %2: why
};

Message MessageOf(BackupMessage id, const QStringList& args = {});

// Abort / Retry / Ignore with a warning icon, and their answers.
inline constexpr unsigned kMbAbortRetryIgnore = 0x2;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;

// The system's message text for a Windows error code, as the Chinese system words it (the
// platform's one table; "未知错误 (n)。" for a code it has no text for).
QString SystemErrorText(uint32_t code);

}  // namespace tw
