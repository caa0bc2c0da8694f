// The last error of a failed platform call, per thread, as Windows keeps it.
#pragma once

#include <QString>

#include <cstdint>

namespace tw::platform {

enum class Error {
    None = 0,
    FileNotFound,
    PathNotFound,
    AccessDenied,      // read-only attribute, immutable/append-only flag, permission
    SharingViolation,  // a file in use (fault injection only on this host)
    AlreadyExists,
    NotSameDevice,  // hard link across volumes
    NotSupported,   // e.g. hard links on a file system without them
    DirectoryNotEmpty,
    InvalidName,  // a path the stand-in refuses
    DiskFull,
    FileTooLarge,  // more than a read allows
    NotEnoughMemory,
    Busy,      // a mount point or a volume in use
    IoDevice,  // the device failed
    Other,
};

Error LastError();
void SetLastError(Error error);
// The nearest Windows error of an errno value: the one errno map of the program.
Error ErrorFromErrno(int err);
// The same, recorded as the last error.
Error SetLastErrorFromErrno(int err);
// The Windows error code of an error (ERROR_ACCESS_DENIED = 5 for AccessDenied, ...).
uint32_t WindowsErrorCode(Error error);
// The Windows error code of an errno value (145 for ENOTEMPTY, 31 for one without a nearer).
uint32_t WindowsErrorFromErrno(int err);
// The system's text of a Windows error code, from the one table every caller uses
// ("拒绝访问。" for 5); "未知错误 (n)。" for a code the table does not hold.
QString SystemErrorText(int64_t code);
QString ErrorText(Error error);

}  // namespace tw::platform
