// Attributes, the host's protection flags and ownership.
#include "platform/files.h"

#include "platform/files_internal.h"
#include "platform/trace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tw::platform {

using namespace internal;

bool PathExists(const QString& path) {
    BeneathPath at;
    if (Resolve(path, &at) && (at.stat.exists() ? Succeed() : Fail(at.stat.error))) return true;
    TracePathFailure("PathExists", path);
    return false;
}

bool SameFile(const QString& a, const QString& b) {
    BeneathPath atA, atB;
    if (!Resolve(a, &atA) || !Resolve(b, &atB)) return false;
    if (!atA.stat.exists()) return Fail(atA.stat.error);
    if (!atB.stat.exists()) return Fail(atB.stat.error);
    return atA.stat.st.st_ino == atB.stat.st.st_ino && atA.stat.st.st_dev == atB.stat.st.st_dev
               ? Succeed()
               : false;
}

bool IsDirectory(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at) || (!at.stat.exists() && !Fail(at.stat.error))) {
        TracePathFailure("IsDirectory", path);
        return false;
    }
    // A link where a folder may be looked for is never followed: said, since callers then
    // leave the place alone.
    if (S_ISLNK(at.stat.st.st_mode) && TraceEnabled(TraceChannel::Paths) && !writingTrace)
        TraceLine(TraceChannel::Paths, "IsDirectory", path,
                  QStringLiteral("a link, which is never followed: ") + at.host);
    return S_ISDIR(at.stat.st.st_mode);
}

uint32_t GetFileAttributes(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at) || (!at.stat.exists() && !Fail(at.stat.error))) {
        TracePathFailure("GetFileAttributes", path);
        return kInvalidAttributes;
    }
    SetLastError(Error::None);
    return FullAttributes(at.entryPath().constData(), at.stat.st, NtfsAttributesPossible(at));
}

bool HasProtectionFlags(const QString& path) {
    BeneathPath at;
    return Resolve(path, &at) && at.reachable() &&
           HostHasProtection(at.parentFd, at.leaf.constData());
}

namespace {

bool SetFileAttributesUntraced(const QString& path, uint32_t attributes) {
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (Injected(FileOperation::SetAttributes, path)) return false;
    const HostStat& stat = at.stat;
    if (!stat.exists()) return Fail(stat.error);
    const struct stat& st = stat.st;
    if (S_ISLNK(st.st_mode)) return Succeed();  // a link has no attributes of its own here
    const QByteArray entry = at.entryPath();

    if (auto ntfs = ReadNtfsAttributes(at)) {
        const uint32_t keep = *ntfs & (kAttrDirectory | kAttrReparsePoint);
        const uint32_t value = keep | (attributes & (kAttrReadOnly | kStoredBits));
        if (::lsetxattr(entry.constData(), kNtfsAttribute, &value, sizeof value, 0) != 0)
            return Fail(errno);
        return Succeed();
    }

    if (S_ISREG(st.st_mode)) {
        mode_t mode = st.st_mode & 07777;
        if (attributes & kAttrReadOnly)
            mode &= ~mode_t(0222);
        else if ((mode & 0222) == 0)
            mode |= S_IWUSR;
        // The entry was no link when it was looked at; fchmodat follows none on the way.
        if (mode != (st.st_mode & 07777) &&
            ::fchmodat(at.parentFd, at.leaf.constData(), mode, 0) != 0)
            return Fail(errno);
    }
    const uint32_t stored = attributes & kStoredBits;
    if (stored) {
        char text[16];
        const int n = std::snprintf(text, sizeof text, "0x%x", stored);
        if (::lsetxattr(entry.constData(), kDosAttribute, text, size_t(n), 0) != 0)
            return Fail(errno);
    } else if (::lremovexattr(entry.constData(), kDosAttribute) != 0 && errno != ENODATA &&
               errno != ENOTSUP) {
        return Fail(errno);
    }
    return Succeed();
}

bool SetProtectionFlagsUntraced(const QString& path, bool immutable, bool appendOnly) {
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (!at.reachable()) return Fail(at.parentError);
    const int fd = OpenForFlags(at.parentFd, at.leaf.constData());
    if (fd < 0) return Fail(errno);
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        if (immutable) flags |= FS_IMMUTABLE_FL;
        if (appendOnly) flags |= FS_APPEND_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int err = errno;
    ::close(fd);
    return ok ? Succeed() : Fail(err);
}

bool ClearProtectionFlagsUntraced(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (!at.reachable()) return Fail(at.parentError);
    if (!HostHasProtection(at.parentFd, at.leaf.constData())) return Succeed();
    return SetProtectionFlags(path, false, false);
}

bool TakeOwnershipUntraced(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (!at.reachable()) return Fail(at.parentError);
    return ::fchownat(at.parentFd, at.leaf.constData(), ::geteuid(), ::getegid(),
                      AT_SYMLINK_NOFOLLOW) == 0
               ? Succeed()
               : Fail(errno);
}

}  // namespace

bool SetFileAttributes(const QString& path, uint32_t attributes) {
    if (SetFileAttributesUntraced(path, attributes)) return true;
    TracePathFailure("SetFileAttributes", path);
    return false;
}

bool SetProtectionFlags(const QString& path, bool immutable, bool appendOnly) {
    if (SetProtectionFlagsUntraced(path, immutable, appendOnly)) return true;
    TracePathFailure("SetProtectionFlags", path);
    return false;
}

bool ClearProtectionFlags(const QString& path) {
    if (ClearProtectionFlagsUntraced(path)) return true;
    TracePathFailure("ClearProtectionFlags", path);
    return false;
}

bool TakeOwnership(const QString& path) {
    if (TakeOwnershipUntraced(path)) return true;
    TracePathFailure("TakeOwnership", path);
    return false;
}

}  // namespace tw::platform
