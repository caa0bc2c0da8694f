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
// both paths are the same directory entry (reached through a linked folder, or differing only
// in case on a file system that ignores it).
bool DropSecondName(const QByteArray& source, const QByteArray& target) {
    const qsizetype s = source.lastIndexOf('/');
    const qsizetype t = target.lastIndexOf('/');
    struct stat sourceParent, targetParent;
    if (s < 0 || t < 0 || ::stat(source.left(s).constData(), &sourceParent) != 0 ||
        ::stat(target.left(t).constData(), &targetParent) != 0)
        return false;
    if (sourceParent.st_ino == targetParent.st_ino && sourceParent.st_dev == targetParent.st_dev &&
        QFile::decodeName(source.mid(s + 1))
                .compare(QFile::decodeName(target.mid(t + 1)), Qt::CaseInsensitive) == 0)
        return true;
    return ::unlink(source.constData()) == 0;
}

}  // namespace

namespace {

bool DeleteFileUntraced(const QString& path) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat)) return false;
    if (Injected(FileOperation::Delete, path)) return false;
    if (!stat.exists()) return Fail(stat.error);
    if (S_ISDIR(stat.st.st_mode) || IsReadOnlyFile(stat.st)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    if (auto ntfs = ReadNtfsAttributes(host.constData(), stat); ntfs && (*ntfs & kAttrReadOnly)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    return ::unlink(host.constData()) == 0 ? Succeed() : Fail(errno);
}

bool CreateDirectoryUntraced(const QString& path) {
    QByteArray host;
    if (!Resolve(path, &host)) return false;
    if (::mkdir(host.constData(), 0777) == 0) return Succeed();
    if (errno == ENOENT) {
        SetLastError(Error::PathNotFound);
        return false;
    }
    return Fail(errno);
}

bool RemoveDirectoryUntraced(const QString& path) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat)) return false;
    if (Injected(FileOperation::RemoveDirectory, path)) return false;
    if (!stat.exists()) return Fail(stat.error);
    const struct stat& st = stat.st;
    if (S_ISLNK(st.st_mode)) return ::unlink(host.constData()) == 0 ? Succeed() : Fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(Error::InvalidName);
        return false;
    }
    return ::rmdir(host.constData()) == 0 ? Succeed() : Fail(errno);
}

bool MoveFileUntraced(const QString& from, const QString& to, unsigned flags) {
    if (flags & kMoveDelayUntilReboot) {
        QByteArray check;
        if (!Resolve(from, &check) || (!to.isEmpty() && !Resolve(to, &check))) return false;
        return ScheduleRestartOperation(from, to) ? Succeed() : Fail(EIO);
    }
    QByteArray source, target;
    HostStat sourceStat, targetStat;
    if (!Resolve(from, &source, &sourceStat) || !Resolve(to, &target, &targetStat)) return false;
    if (Injected(FileOperation::Move, from)) return false;
    if (DriveLetterOf(from) != DriveLetterOf(to)) {
        SetLastError(Error::NotSameDevice);
        return false;
    }
    if (!sourceStat.exists()) return Fail(sourceStat.error);
    const struct stat& st = sourceStat.st;
    const struct stat& existing = targetStat.st;
    const bool targetExists = targetStat.exists();
    if (targetExists && source != target) {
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
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(),
                        RENAME_NOREPLACE) == 0)
            return Succeed();
        if (errno != EINVAL && errno != ENOSYS) return Fail(errno);
    }
    return ::rename(source.constData(), target.constData()) == 0 ? Succeed() : Fail(errno);
}

bool CreateHardLinkUntraced(const QString& newName, const QString& existing) {
    QByteArray link, target;
    HostStat targetStat;
    if (!Resolve(newName, &link) || !Resolve(existing, &target, &targetStat)) return false;
    if (Injected(FileOperation::CreateLink, existing)) return false;
    if (DriveLetterOf(newName) != DriveLetterOf(existing)) {
        SetLastError(Error::NotSameDevice);
        return false;
    }
    if (!targetStat.exists()) return Fail(targetStat.error);
    if (S_ISDIR(targetStat.st.st_mode)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    if (::link(target.constData(), link.constData()) == 0) return Succeed();
    const int err = errno;
    if (err == EPERM && !HostHasProtection(target.constData())) {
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
