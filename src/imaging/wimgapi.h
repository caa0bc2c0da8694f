// The imaging API (WIM files) on wimlib, with the calls, values and messages of the Windows
// imaging library.
//
// Handles: WIMCreateFile gives a file handle; WIMLoadImage and WIMCaptureImage give image
// handles. Every handle is closed with WIMCloseHandle; an image handle keeps its file open
// until it is closed too. A failed call returns null or false and leaves a Windows error
// code for WIMGetLastError (per thread).
//
// Paths are Windows paths resolved through the drive map ("D:", "D:\", "E:\Backup\sys.wim").
//
// Two modes, chosen by the drive of the source or target:
//   - The drive's folder is the root of a mounted NTFS volume (ntfs-3g, or the kernel's
//     ntfs3/ntfs, on a block device, loop device or image file): capture and apply go through
//     wimlib's NTFS-volume mode, which keeps security descriptors, named streams, attributes,
//     short names, reparse points, hard links and 100-ns times. A capture unmounts the volume
//     while wimlib reads it and mounts it back exactly as it was, also after a failure. An
//     apply onto the mounted volume writes over the existing files (files of the image replace
//     files of the same path, other files stay) and then writes the NTFS data of the image
//     through ntfs-3g's extended attributes; what cannot be written is a WIM_MSG_WARNING.
//     An apply onto a volume just formatted and left unmounted is WIMApplyImageToVolume.
//   - Any other drive is a folder: captured and applied as a directory tree (hard links,
//     symbolic links as links, owner, mode and extended attributes, which hold the hidden and
//     system attributes).
//
// No file is left out of a capture except those a message callback excludes.
#pragma once

#include "imaging/volume_mounts.h"

#include <QString>

#include <cstdint>

namespace tw::imaging {

struct WimObject;
using WimHandle = WimObject*;

// Access, disposition, compression and flags of WIMCreateFile / WIMApplyImage.
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;

inline constexpr uint32_t WIM_CREATE_NEW = 1;
inline constexpr uint32_t WIM_CREATE_ALWAYS = 2;
inline constexpr uint32_t WIM_OPEN_EXISTING = 3;
inline constexpr uint32_t WIM_OPEN_ALWAYS = 4;

inline constexpr uint32_t WIM_COMPRESS_NONE = 0;
inline constexpr uint32_t WIM_COMPRESS_XPRESS = 1;
inline constexpr uint32_t WIM_COMPRESS_LZX = 2;

inline constexpr uint32_t WIM_CREATED_NEW = 0;
inline constexpr uint32_t WIM_OPENED_EXISTING = 1;

inline constexpr uint32_t WIM_FLAG_VERIFY = 0x2;  // data is always checked against its hash
inline constexpr uint32_t WIM_FLAG_INDEX = 0x4;
inline constexpr uint32_t WIM_FLAG_SHARE_WRITE = 0x40;

// Message numbers, as the callback receives them.
inline constexpr uint32_t WIM_MSG = 0x9476;                // WM_APP + 0x1476
inline constexpr uint32_t WIM_MSG_PROGRESS = WIM_MSG + 2;  // 0x9478
inline constexpr uint32_t WIM_MSG_PROCESS = WIM_MSG + 3;   // 0x9479
inline constexpr uint32_t WIM_MSG_ERROR = WIM_MSG + 9;     // 0x947F
inline constexpr uint32_t WIM_MSG_RETRY = WIM_MSG + 11;    // 0x9481
inline constexpr uint32_t WIM_MSG_INFO = WIM_MSG + 14;     // 0x9484
inline constexpr uint32_t WIM_MSG_WARNING = WIM_MSG + 15;  // 0x9485

// Callback return values.
inline constexpr uint32_t WIM_MSG_SUCCESS = 0;
inline constexpr uint32_t WIM_MSG_ABORT_IMAGE = 0xFFFFFFFF;

inline constexpr uint32_t INVALID_CALLBACK_VALUE = 0xFFFFFFFF;

// Windows error codes left by failed calls and carried by ERROR/RETRY/INFO/WARNING messages.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_READ_FAULT = 30;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_REQUEST_ABORTED = 1235;

// The record WIMGetAttributes fills (560 bytes).
struct WIM_INFO {
    char16_t WimPath[260];
    uint8_t Guid[16];
    uint32_t ImageCount;
    uint32_t CompressionType;
    uint16_t PartNumber;
    uint16_t TotalParts;
    uint32_t BootIndex;
    uint32_t WimAttributes;
    uint32_t WimFlagsAndAttr;
};
static_assert(sizeof(WIM_INFO) == 560);

// A message callback. wParam and lParam by message:
//   WIM_MSG_PROGRESS  percent of the bytes done (0-100)          | 0
//   WIM_MSG_PROCESS   const char16_t* full Windows path           | int32_t* BOOL, TRUE on entry;
//                     ("D:\Windows\System32\x.dll"; a folder      |   setting it to 0 during a
//                     without a final '\')                        |   capture leaves the file or
//                                                                 |   folder (and all below) out;
//                                                                 |   ignored during an apply
//   WIM_MSG_ERROR     const char16_t* path                        | Windows error code: the
//                                                                 |   operation fails
//   WIM_MSG_RETRY     const char16_t* path                        | error code: a step is tried
//                                                                 |   again (a busy volume)
//   WIM_MSG_INFO      const char16_t* path                        | error code: a file the
//                                                                 |   library leaves out
//                                                                 |   (unsupported type)
//   WIM_MSG_WARNING   const char16_t* path                        | error code: a file that
//                                                                 |   could not be read, or a
//                                                                 |   datum that could not be
//                                                                 |   written; the operation
//                                                                 |   goes on without it
// Returning WIM_MSG_ABORT_IMAGE stops the running capture or apply, which then fails with
// ERROR_REQUEST_ABORTED; a program asked to stop by a signal (interruption.h) aborts the same
// way, without sending further messages. Callbacks are called on the thread of the running
// call.
using WimMessageCallback = uint32_t (*)(uint32_t messageId, uintptr_t wParam, intptr_t lParam,
                                        void* userData);

// A message in typed form, for callers that turn messages into events of their own.
struct WimMessage {
    enum class Kind { Progress, Process, Error, Retry, Info, Warning, Other };
    Kind kind = Kind::Other;
    unsigned percent = 0;        // Progress
    QString path;                // Process and the four error kinds
    uint32_t errorCode = 0;      // Error, Retry, Info, Warning
    int32_t* include = nullptr;  // Process: *include = 0 leaves the path out of a capture
};
WimMessage DecodeMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam);

// Opens a WIM file; with WIM_OPEN_ALWAYS / WIM_CREATE_NEW / WIM_CREATE_ALWAYS a missing file
// is created as a new file without images (compression as given; an existing file keeps its
// own). GENERIC_WRITE needs a writable file: it fails with ERROR_ACCESS_DENIED otherwise, so
// that the caller can try again with GENERIC_READ alone.
WimHandle WIMCreateFile(const QString& path, uint32_t desiredAccess, uint32_t disposition,
                        uint32_t flags, uint32_t compression, uint32_t* creationResult);

// Records a folder for temporary files (it must exist).
bool WIMSetTemporaryPath(WimHandle wim, const QString& path);

// Fills a WIM_INFO (size at least sizeof(WIM_INFO)): path, GUID, image count, compression.
bool WIMGetAttributes(WimHandle wim, WIM_INFO* info, uint32_t size);
uint32_t WIMGetImageCount(WimHandle wim);

// Image number from 1.
WimHandle WIMLoadImage(WimHandle wim, uint32_t imageIndex);

// The IMAGE element of the file's information text for the image, as the library records it
// (UTF-16, no byte-order mark, no terminator in the size): DIRCOUNT, FILECOUNT, TOTALBYTES,
// HARDLINKBYTES, CREATIONTIME and LASTMODIFICATIONTIME (HIGHPART/LOWPART as "0x" and eight
// upper-case hex digits), WINDOWS, NAME, DESCRIPTION, FLAGS, DISPLAYNAME,
// DISPLAYDESCRIPTION when set. The buffer is freed with WIMFreeMemory (LocalFree).
bool WIMGetImageInformation(WimHandle image, void** info, uint32_t* byteSize);
void WIMFreeMemory(void* info);
inline void LocalFree(void* info) {
    WIMFreeMemory(info);
}
// The same text as a string.
bool WIMGetImageInformationText(WimHandle image, QString* text);

// Takes an IMAGE element text back (byteSize = characters x 2) and stores its NAME,
// DESCRIPTION, FLAGS, DISPLAYNAME and DISPLAYDESCRIPTION in the file; an element missing
// from the text is removed. Each element's text ends at the next '<' and its entities are
// decoded. Several images may carry the same NAME. Needs a file opened for writing.
bool WIMSetImageInformation(WimHandle image, const void* info, uint32_t byteSize);

// Process-wide message callbacks (the handle must be null). Registering gives the
// callback's index; INVALID_CALLBACK_VALUE on failure. Unregistering a null callback removes
// them all.
uint32_t WIMRegisterMessageCallback(WimHandle wim, WimMessageCallback callback, void* userData);
bool WIMUnregisterMessageCallback(WimHandle wim, WimMessageCallback callback);

// Captures a drive ("D:") or a folder ("D:\Data") as a new image appended to the file and
// returns its image handle. The file changes only when the capture has succeeded: a failed
// or aborted capture (or a killed process) leaves it with exactly the images it had.
WimHandle WIMCaptureImage(WimHandle wim, const QString& path, uint32_t captureFlags);

// Writes an image to a drive root ("D:\") or folder, over what is there. What has the path of
// an image entry but another kind (a file or link where the image has a folder, a folder
// where it has a file or reparse point) is first moved aside, never deleted, into one folder
// at the target's root ("还原前的文件 2026-12-21 17.05.33"), whose Windows path goes to
// *movedAside (empty when nothing was moved). When anything cannot be moved aside, nothing is
// written and the target is as it was.
bool WIMApplyImage(WimHandle image, const QString& path, uint32_t applyFlags,
                   QString* movedAside = nullptr);

// Writes an image onto a volume that has just been formatted and is not mounted (the one that
// UnmountNtfsVolume took down), in NTFS-volume mode, and then mounts it back as it was, also
// when the apply fails or is not begun (a bad handle, a program asked to stop).
bool WIMApplyImageToVolume(WimHandle image, const NtfsMount& volume, uint32_t applyFlags);

// Reads the image as a restore will, before anything is changed for it: the file afresh, its
// integrity table checked when it has one, and the image's metadata with every file datum it
// names present in the file. False with ERROR_INVALID_DATA for a damaged file or image.
bool WIMCheckImage(WimHandle image);

bool WIMCloseHandle(WimHandle handle);

// The Windows error code of the last failed call on this thread.
uint32_t WIMGetLastError();

}  // namespace tw::imaging
