// Names made, moved and removed: delete, folders, moves (now or at the restart), hard links.
#include "platform/files.h"

#include "platform/files_internal.h"
#include "platform/system.h"
#include "platform/trace.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw::platform {

using namespace internal;

namespace {

// Moving one name of a file over another name of the same file: the source name goes, unless
// both paths are the same directory entry (differing only in case on a file system that
// ignores it).
bool DropSecondName(const BeneathPath& source, const BeneathPath& target) {
    struct stat sourceParent, targetParent;
    if (::fstat(source.parentFd, &sourceParent) != 0 ||
        ::fstat(target.parentFd, &targetParent) != 0)
        return false;
    if (sourceParent.st_ino == targetParent.st_ino && sourceParent.st_dev == targetParent.st_dev &&
        QFile::decodeName(source.leaf)
                .compare(QFile::decodeName(target.leaf), Qt::CaseInsensitive) == 0)
        return true;
    return ::unlinkat(source.parentFd, source.leaf.constData(), 0) == 0;
}

bool DeleteFileUntraced(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (Injected(FileOperation::Delete, path)) return false;
    const HostStat& stat = at.stat;
    if (!stat.exists()) return Fail(stat.error);
    if (S_ISDIR(stat.st.st_mode) || IsReadOnlyFile(stat.st) || at.isDriveRoot()) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    if (auto ntfs = ReadNtfsAttributes(at); ntfs && (*ntfs & kAttrReadOnly)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    return ::unlinkat(at.parentFd, at.leaf.constData(), 0) == 0 ? Succeed() : Fail(errno);
}

bool CreateDirectoryUntraced(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (Injected(FileOperation::CreateDirectory, path)) return false;
    if (!at.reachable()) {
        if (at.parentError == ENOENT || at.parentError == ENOTDIR) {
            SetLastError(Error::PathNotFound);
            return false;
        }
        return Fail(at.parentError);
    }
    if (at.isDriveRoot()) return Fail(EEXIST);
    if (::mkdirat(at.parentFd, at.leaf.constData(), 0777) == 0) return Succeed();
    if (errno == ENOENT) {
        SetLastError(Error::PathNotFound);
        return false;
    }
    return Fail(errno);
}

bool RemoveDirectoryUntraced(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (Injected(FileOperation::RemoveDirectory, path)) return false;
    const HostStat& stat = at.stat;
    if (!stat.exists()) return Fail(stat.error);
    const struct stat& st = stat.st;
    // A link is removed as a link, never through it.
    if (S_ISLNK(st.st_mode))
        return ::unlinkat(at.parentFd, at.leaf.constData(), 0) == 0 ? Succeed() : Fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(Error::InvalidName);
        return false;
    }
    if (at.isDriveRoot()) return Fail(EBUSY);
    return ::unlinkat(at.parentFd, at.leaf.constData(), AT_REMOVEDIR) == 0 ? Succeed()
                                                                           : Fail(errno);
}

bool MoveFileUntraced(const QString& from, const QString& to, unsigned flags) {
    if (flags & kMoveDelayUntilReboot) {
        BeneathPath check;
        if (!Resolve(from, &check) || (!to.isEmpty() && !Resolve(to, &check))) return false;
        return ScheduleRestartOperation(from, to) ? Succeed() : Fail(EIO);
    }
    BeneathPath source, target;
    if (!Resolve(from, &source) || !Resolve(to, &target)) return false;
    if (Injected(FileOperation::Move, from)) return false;
    if (DriveLetterOf(from) != DriveLetterOf(to)) {
        SetLastError(Error::NotSameDevice);
        return false;
    }
    const HostStat& sourceStat = source.stat;
    const HostStat& targetStat = target.stat;
    if (!sourceStat.exists()) return Fail(sourceStat.error);
    if (!target.reachable()) {
        if (target.parentError == ENOENT || target.parentError == ENOTDIR) {
            SetLastError(Error::PathNotFound);
            return false;
        }
        return Fail(target.parentError);
    }
    if (source.isDriveRoot() || target.isDriveRoot()) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    const struct stat& st = sourceStat.st;
    const struct stat& existing = targetStat.st;
    const bool targetExists = targetStat.exists();
    if (targetExists && source.host != target.host) {
        if (!(flags & kMoveReplaceExisting)) {
            SetLastError(Error::AlreadyExists);
            return false;
        }
        if (S_ISDIR(existing.st_mode) || IsReadOnlyFile(existing)) {
            SetLastError(Error::AccessDenied);
            return false;
        }
        // Two names of one file: Windows drops the source name, rename(2) would keep both.
        if (existing.st_ino == st.st_ino && existing.st_dev == st.st_dev)
            return DropSecondName(source, target) ? Succeed() : Fail(errno);
    }
    if (!(flags & kMoveReplaceExisting)) {
        if (::renameat2(source.parentFd, source.leaf.constData(), target.parentFd,
                        target.leaf.constData(), RENAME_NOREPLACE) == 0)
            return Succeed();
        if (errno != EINVAL && errno != ENOSYS) return Fail(errno);
    }
    return ::renameat(source.parentFd, source.leaf.constData(), target.parentFd,
                      target.leaf.constData()) == 0
               ? Succeed()
               : Fail(errno);
}

bool CreateHardLinkUntraced(const QString& newName, const QString& existing) {
    BeneathPath link, target;
    if (!Resolve(newName, &link) || !Resolve(existing, &target)) return false;
    if (Injected(FileOperation::CreateLink, existing)) return false;
    if (DriveLetterOf(newName) != DriveLetterOf(existing)) {
        SetLastError(Error::NotSameDevice);
        return false;
    }
    const HostStat& targetStat = target.stat;
    if (!targetStat.exists()) return Fail(targetStat.error);
    if (S_ISDIR(targetStat.st.st_mode)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    if (!link.reachable()) return Fail(link.parentError);
    if (::linkat(target.parentFd, target.leaf.constData(), link.parentFd, link.leaf.constData(),
                 0) == 0)
        return Succeed();
    const int err = errno;
    if (err == EPERM && !HostHasProtection(target.parentFd, target.leaf.constData())) {
        SetLastError(Error::NotSupported);  // vfat, exfat and others without hard links
        return false;
    }
    if (err == EOPNOTSUPP || err == ENOSYS) {
        SetLastError(Error::NotSupported);
        return false;
    }
    return Fail(err);
}

}  // namespace

bool DeleteFile(const QString& path) {
    if (DeleteFileUntraced(path)) return true;
    TracePathFailure("DeleteFile", path);
    return false;
}

bool CreateDirectory(const QString& path) {
    if (CreateDirectoryUntraced(path)) return true;
    TracePathFailure("CreateDirectory", path);
    return false;
}

bool RemoveDirectory(const QString& path) {
    if (RemoveDirectoryUntraced(path)) return true;
    TracePathFailure("RemoveDirectory", path);
    return false;
}

bool MoveFile(const QString& from, const QString& to, unsigned flags) {
    if (MoveFileUntraced(from, to, flags)) return true;
    TracePathFailure("MoveFile", from, to);
    return false;
}

bool CreateHardLink(const QString& newName, const QString& existing) {
    if (CreateHardLinkUntraced(newName, existing)) return true;
    TracePathFailure("CreateHardLink", newName, existing);
    return false;
}

}  // namespace tw::platform
