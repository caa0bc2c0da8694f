// The file semantics every file operation shares: resolution, the last error, the test's fault
// hook, attributes from a stat and ntfs-3g's attribute, and the inode flags.
#include "platform/files_internal.h"

#include "platform/trace.h"

#include <QFile>
#include <QHash>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U  // Linux 6.8
#endif

namespace tw::platform {

namespace internal {

namespace {

std::atomic<bool> hookInstalled{false};
std::shared_mutex hookMutex;
FaultHook faultHook;

// File systems whose extended attributes can never include ntfs-3g's.
bool NeverHoldsNtfsAttributes(__fsword_t type) {
    switch (type) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3, ext4
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case MSDOS_SUPER_MAGIC:  // vfat
        case EXFAT_SUPER_MAGIC:
        case NFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Whether the file system of an open file or folder can keep ntfs-3g's attribute: never on
// the native Linux file systems; on FUSE when this file answers for it (ntfs-3g answers for
// every file, other FUSE file systems refuse); otherwise (ntfs3, unknown types) assumed.
// Empty when it cannot be told.
std::optional<bool> NtfsAttributesPossibleOn(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return std::nullopt;
    if (NeverHoldsNtfsAttributes(fs.f_type)) return false;
    if (fs.f_type != FUSE_SUPER_MAGIC) return true;
    uint32_t value = 0;
    if (::fgetxattr(fd, kNtfsAttribute, &value, sizeof value) >= 0) return true;
    if (errno == ENODATA || errno == EOPNOTSUPP) return false;
    return std::nullopt;
}

// numbers are handed out again after an unmount (a FAT image and then an NTFS image mounted
// through FUSE get the same one).
struct NtfsMounts {
    std::shared_mutex mutex;
    QHash<uint64_t, bool> possible;
};

NtfsMounts& KnownMounts() {
    static NtfsMounts mounts;
    return mounts;
}

// Whether ntfs-3g's attribute can exist for a host path, settled once per mount.
}  // namespace

int OpenForFlags(int folderFd, const char* name) {
    return ::openat(folderFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

bool NtfsAttributesPossible(const BeneathPath& at) {
    const HostStat& stat = at.stat;
    if (stat.mountId == 0) return true;  // mounts cannot be told apart: always read
    thread_local uint64_t lastMount = 0;
    thread_local bool lastPossible = true;
    if (stat.mountId == lastMount) return lastPossible;
    NtfsMounts& mounts = KnownMounts();
    {
        std::shared_lock lock(mounts.mutex);
        if (auto it = mounts.possible.constFind(stat.mountId); it != mounts.possible.constEnd()) {
            lastMount = stat.mountId;
            lastPossible = *it;
            return *it;
        }
    }
    // Settled on the file itself, opened without following a link, and only when it is still
    // on the same mount.
    if (!stat.exists() || !(S_ISREG(stat.st.st_mode) || S_ISDIR(stat.st.st_mode))) return true;
    if (!at.reachable()) return true;
    const int fd = OpenForFlags(at.parentFd, at.leaf.constData());
    if (fd < 0) return true;
    std::optional<bool> possible;
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID_UNIQUE) && sx.stx_mnt_id == stat.mountId)
        possible = NtfsAttributesPossibleOn(fd);
    ::close(fd);
    if (!possible) return true;
    {
        std::unique_lock lock(mounts.mutex);
        mounts.possible.insert(stat.mountId, *possible);
    }
    lastMount = stat.mountId;
    lastPossible = *possible;
    return *possible;
}

bool Succeed() {
    SetLastError(Error::None);
    return true;
}

bool Fail(int err) {
    SetLastErrorFromErrno(err);
    return false;
}

bool FaultHookInstalled() {
    return hookInstalled.load(std::memory_order_acquire);
}

bool Injected(FileOperation op, const QString& path) {
    if (!FaultHookInstalled()) return false;
    std::shared_lock lock(hookMutex);
    if (!faultHook) return false;
    const Error error = faultHook(op, path);
    if (error == Error::None) return false;
    SetLastError(error);
    return true;
}

bool IsReadOnlyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

uint32_t AttributesFromStat(const struct stat& st) {
    uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) attributes |= kAttrReparsePoint;
    if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
    if (IsReadOnlyFile(st)) attributes |= kAttrReadOnly;
    return attributes;
}

FindEntry MakeEntry(const QString& name, const struct stat& st) {
    FindEntry entry;
    entry.name = name;
    if (S_ISLNK(st.st_mode)) {
        entry.kind = EntryKind::Link;
    } else if (S_ISDIR(st.st_mode)) {
        entry.kind = EntryKind::Folder;
    } else {
        entry.kind = EntryKind::File;
        entry.length = uint64_t(st.st_size);
    }
    entry.attributes = AttributesFromStat(st);
    return entry;
}

bool NtfsAttributesPossibleAt(int folderFd) {
    return NtfsAttributesPossibleOn(folderFd).value_or(true);
}

std::optional<uint32_t> ReadNtfsAttributesOf(const char* entryPath) {
    uint32_t value = 0;
    if (::lgetxattr(entryPath, kNtfsAttribute, &value, sizeof value) == ssize_t(sizeof value))
        return value;
    return std::nullopt;
}

bool Resolve(const QString& path, BeneathPath* at) {
    if (ResolveBeneath(path, at)) return true;
    SetLastError(at->error == PathError::UnmappedDrive || at->error == PathError::LinkInPath
                     ? Error::PathNotFound
                     : Error::InvalidName);
    return false;
}

int OpenFolderAt(const BeneathPath& at, const QString& windowsPath, int extraFlags) {
    if (!at.reachable()) {
        SetLastError(Error::PathNotFound);
        return -1;
    }
    const int fd = ::openat(at.parentFd, at.leaf.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | extraFlags);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == ENOENT) {
        SetLastError(Error::PathNotFound);
    } else if ((err == ELOOP || err == ENOTDIR) && at.stat.exists() &&
               S_ISLNK(at.stat.st.st_mode)) {
        // A folder that is a link is never listed through.
        SetLastError(Error::PathNotFound);
        if (TraceEnabled(TraceChannel::Paths) && !writingTrace)
            TraceLine(TraceChannel::Paths, "ResolvePath", windowsPath,
                      PathErrorText(PathError::LinkInPath) + QStringLiteral(": ") + at.host);
    } else {
        SetLastErrorFromErrno(err);
    }
    errno = err;
    return -1;
}

// Hidden/system/archive bits (and on ntfs-3g every bit) stored with the file, where the file
// system can keep them.
std::optional<uint32_t> ReadNtfsAttributes(const BeneathPath& at) {
    if (!NtfsAttributesPossible(at)) return std::nullopt;
    return ReadNtfsAttributesOf(at.entryPath().constData());
}

namespace {

uint32_t ReadStoredBits(const char* entryPath) {
    char text[32];
    const ssize_t n = ::lgetxattr(entryPath, kDosAttribute, text, sizeof text - 1);
    if (n <= 0) return 0;
    text[n] = 0;
    return uint32_t(std::strtoul(text, nullptr, 0)) & kStoredBits;
}

std::optional<int> ReadLinuxFlags(int folderFd, const char* name) {
    const int fd = OpenForFlags(folderFd, name);
    if (fd < 0) return std::nullopt;
    int flags = 0;
    const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return flags;
}

}  // namespace

uint32_t FullAttributes(const char* entryPath, const struct stat& st, bool ntfsPossible) {
    if (ntfsPossible) {
        if (auto ntfs = ReadNtfsAttributesOf(entryPath)) return *ntfs == 0 ? kAttrNormal : *ntfs;
    }
    uint32_t attributes = AttributesFromStat(st);
    if (!S_ISLNK(st.st_mode)) attributes |= ReadStoredBits(entryPath);
    return attributes == 0 ? kAttrNormal : attributes;
}

bool HostHasProtection(int folderFd, const char* name) {
    const auto flags = ReadLinuxFlags(folderFd, name);
    return flags && (*flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
}

}  // namespace internal

void SetFaultHook(FaultHook hook) {
    using namespace internal;
    std::unique_lock lock(hookMutex);
    faultHook = std::move(hook);
    hookInstalled.store(bool(faultHook), std::memory_order_release);
}

}  // namespace tw::platform
