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
    QByteArray host;
    HostStat stat;
    if (Resolve(path, &host, &stat) && (stat.exists() ? Succeed() : Fail(stat.error))) return true;
    TracePathFailure("PathExists", path);
    return false;
}

bool SameFile(const QString& a, const QString& b) {
    QByteArray hostA, hostB;
    HostStat statA, statB;
    if (!Resolve(a, &hostA, &statA) || !Resolve(b, &hostB, &statB)) return false;
    if (!statA.exists()) return Fail(statA.error);
    if (!statB.exists()) return Fail(statB.error);
    return statA.st.st_ino == statB.st.st_ino && statA.st.st_dev == statB.st.st_dev ? Succeed()
                                                                                    : false;
}

bool IsDirectory(const QString& path) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat) || (!stat.exists() && !Fail(stat.error))) {
        TracePathFailure("IsDirectory", path);
        return false;
    }
    return S_ISDIR(stat.st.st_mode);
}

uint32_t GetFileAttributes(const QString& path) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat) || (!stat.exists() && !Fail(stat.error))) {
        TracePathFailure("GetFileAttributes", path);
        return kInvalidAttributes;
    }
    SetLastError(Error::None);
    return FullAttributes(host.constData(), stat.st,
                          NtfsAttributesPossible(host.constData(), stat));
}

bool HasProtectionFlags(const QString& path) {
    QByteArray host;
    return Resolve(path, &host) && HostHasProtection(host.constData());
}

namespace {

bool SetFileAttributesUntraced(const QString& path, uint32_t attributes) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat)) return false;
    if (Injected(FileOperation::SetAttributes, path)) return false;
    if (!stat.exists()) return Fail(stat.error);
    const struct stat& st = stat.st;
    if (S_ISLNK(st.st_mode)) return Succeed();  // a link has no attributes of its own here

    if (auto ntfs = ReadNtfsAttributes(host.constData(), stat)) {
        const uint32_t keep = *ntfs & (kAttrDirectory | kAttrReparsePoint);
        const uint32_t value = keep | (attributes & (kAttrReadOnly | kStoredBits));
        if (::lsetxattr(host.constData(), kNtfsAttribute, &value, sizeof value, 0) != 0)
            return Fail(errno);
        return Succeed();
    }

    if (S_ISREG(st.st_mode)) {
        mode_t mode = st.st_mode & 07777;
        if (attributes & kAttrReadOnly)
            mode &= ~mode_t(0222);
        else if ((mode & 0222) == 0)
            mode |= S_IWUSR;
        if (mode != (st.st_mode & 07777) && ::chmod(host.constData(), mode) != 0)
            return Fail(errno);
    }
    const uint32_t stored = attributes & kStoredBits;
    if (stored) {
        char text[16];
        const int n = std::snprintf(text, sizeof text, "0x%x", stored);
        if (::lsetxattr(host.constData(), kDosAttribute, text, size_t(n), 0) != 0)
            return Fail(errno);
    } else if (::lremovexattr(host.constData(), kDosAttribute) != 0 && errno != ENODATA &&
               errno != ENOTSUP) {
        return Fail(errno);
    }
    return Succeed();
}

bool SetProtectionFlagsUntraced(const QString& path, bool immutable, bool appendOnly) {
    QByteArray host;
    if (!Resolve(path, &host)) return false;
    const int fd = OpenForFlags(host.constData());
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
    QByteArray host;
    if (!Resolve(path, &host)) return false;
    if (!HostHasProtection(host.constData())) return Succeed();
    return SetProtectionFlags(path, false, false);
}

bool TakeOwnershipUntraced(const QString& path) {
    QByteArray host;
    if (!Resolve(path, &host)) return false;
    return ::lchown(host.constData(), ::geteuid(), ::getegid()) == 0 ? Succeed() : Fail(errno);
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
