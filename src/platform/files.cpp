#include "platform/files.h"

#include "platform/drives.h"
#include "platform/files_internal.h"
#include "platform/paths.h"
#include "platform/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U  // Linux 6.8
#endif

namespace tw::platform {

namespace internal {

namespace {

constexpr const char* kNtfsAttribute = "system.ntfs_attrib";  // ntfs-3g's (and ntfs3's) own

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

int OpenForFlags(const char* host) {
    return ::open(host, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

// The answers of NtfsAttributesPossibleOn per mount. Keyed by the mount's unique id, as device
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
bool NtfsAttributesPossible(const char* host, const HostStat& stat) {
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
    const int fd = OpenForFlags(host);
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

}  // namespace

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

namespace {

uint32_t AttributesFromStat(const struct stat& st) {
    uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) attributes |= kAttrReparsePoint;
    if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
    if (IsReadOnlyFile(st)) attributes |= kAttrReadOnly;
    return attributes;
}

}  // namespace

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

std::optional<uint32_t> ReadNtfsAttributesOf(const char* host) {
    uint32_t value = 0;
    if (::lgetxattr(host, kNtfsAttribute, &value, sizeof value) == ssize_t(sizeof value))
        return value;
    return std::nullopt;
}

}  // namespace internal

namespace {

using namespace internal;

constexpr const char* kDosAttribute = "user.DOSATTRIB";  // as Samba and Wine keep it
constexpr uint32_t kStoredBits = kAttrHidden | kAttrSystem | kAttrArchive;

// Resolves a Windows path; on refusal records InvalidName (or PathNotFound for an unmapped
// drive) and returns false. With stat, also the lstat of the host path (from resolution when
// it made one).
bool Resolve(const QString& path, QByteArray* host, HostStat* stat = nullptr) {
    const ResolvedPath resolved = ResolvePath(path, stat);
    if (!resolved) {
        SetLastError(resolved.error == PathError::UnmappedDrive ? Error::PathNotFound
                                                                : Error::InvalidName);
        return false;
    }
    *host = QFile::encodeName(resolved.host);
    if (stat && !stat->known) *stat = StatHost(*host);
    return true;
}

// Hidden/system/archive bits (and on ntfs-3g every bit) stored with the file, where the file
// system can keep them.
std::optional<uint32_t> ReadNtfsAttributes(const char* host, const HostStat& stat) {
    if (!NtfsAttributesPossible(host, stat)) return std::nullopt;
    return ReadNtfsAttributesOf(host);
}

uint32_t ReadStoredBits(const char* host) {
    char text[32];
    const ssize_t n = ::lgetxattr(host, kDosAttribute, text, sizeof text - 1);
    if (n <= 0) return 0;
    text[n] = 0;
    return uint32_t(std::strtoul(text, nullptr, 0)) & kStoredBits;
}

uint32_t FullAttributes(const char* host, const struct stat& st, bool ntfsPossible) {
    if (ntfsPossible) {
        if (auto ntfs = ReadNtfsAttributesOf(host)) return *ntfs == 0 ? kAttrNormal : *ntfs;
    }
    uint32_t attributes = AttributesFromStat(st);
    if (!S_ISLNK(st.st_mode)) attributes |= ReadStoredBits(host);
    return attributes == 0 ? kAttrNormal : attributes;
}

std::optional<int> ReadLinuxFlags(const char* host) {
    const int fd = OpenForFlags(host);
    if (fd < 0) return std::nullopt;
    int flags = 0;
    const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return flags;
}

bool HostHasProtection(const char* host) {
    const auto flags = ReadLinuxFlags(host);
    return flags && (*flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
}

bool HasWildcard(const QString& text) {
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?'));
}

}  // namespace

bool PathExists(const QString& path) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat)) return false;
    return stat.exists() ? Succeed() : Fail(stat.error);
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
    if (!Resolve(path, &host, &stat)) return false;
    if (!stat.exists()) return Fail(stat.error);
    return S_ISDIR(stat.st.st_mode);
}

uint32_t GetFileAttributes(const QString& path) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat)) return kInvalidAttributes;
    if (!stat.exists()) {
        SetLastErrorFromErrno(stat.error);
        return kInvalidAttributes;
    }
    SetLastError(Error::None);
    return FullAttributes(host.constData(), stat.st,
                          NtfsAttributesPossible(host.constData(), stat));
}

bool SetFileAttributes(const QString& path, uint32_t attributes) {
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

bool DeleteFile(const QString& path) {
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

bool CreateDirectory(const QString& path) {
    QByteArray host;
    if (!Resolve(path, &host)) return false;
    if (::mkdir(host.constData(), 0777) == 0) return Succeed();
    if (errno == ENOENT) {
        SetLastError(Error::PathNotFound);
        return false;
    }
    return Fail(errno);
}

bool RemoveDirectory(const QString& path) {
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

bool MoveFile(const QString& from, const QString& to, unsigned flags) {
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

bool CreateHardLink(const QString& newName, const QString& existing) {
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

bool ForEachEntry(const QString& folder, const QString& wildcard,
                  const std::function<bool(const FindEntry&)>& callback, unsigned flags) {
    QByteArray host;
    if (!Resolve(folder, &host)) return false;
    DIR* dir = ::opendir(host.constData());
    if (!dir) {
        if (errno == ENOENT) {
            SetLastError(Error::PathNotFound);
            return false;
        }
        return Fail(errno);
    }
    const int dfd = ::dirfd(dir);
    const bool readStored = flags & kFindHiddenSystem;
    const bool ntfsPossible = readStored && NtfsAttributesPossibleAt(dfd);
    const bool matchAll =
        wildcard.isEmpty() || wildcard == QLatin1String("*") || wildcard == QLatin1String("*.*");
    const bool exact = !matchAll && !HasWildcard(wildcard);
    while (dirent* d = ::readdir(dir)) {
        const char* raw = d->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        const QString name = QFile::decodeName(raw);
        if (!matchAll) {
            if (exact ? name.compare(wildcard, Qt::CaseInsensitive) != 0
                      : !WildcardMatch(wildcard, name))
                continue;
        }
        struct stat st;
        if (d->d_type == DT_DIR && !readStored) {
            st = {};
            st.st_mode = S_IFDIR | 0755;
        } else if (d->d_type == DT_LNK && !readStored) {
            st = {};
            st.st_mode = S_IFLNK | 0777;
        } else if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // vanished while listing
        }
        FindEntry entry = MakeEntry(name, st);
        if (readStored) {
            const QByteArray full = host + '/' + QByteArray(raw);
            entry.attributes = FullAttributes(full.constData(), st, ntfsPossible);
        }
        if (!callback(entry)) break;
    }
    ::closedir(dir);
    return Succeed();
}

bool FindFiles(const QString& pattern, std::vector<FindEntry>* entries, unsigned flags) {
    const qsizetype slash = pattern.lastIndexOf(QLatin1Char('\\'));
    if (slash < 0) {
        SetLastError(Error::InvalidName);
        return false;
    }
    const QString folder = pattern.left(slash + 1);
    const QString wildcard = pattern.mid(slash + 1);
    return ForEachEntry(
        folder, wildcard,
        [entries](const FindEntry& entry) {
            entries->push_back(entry);
            return true;
        },
        flags);
}

File::~File() {
    close();
}

File::File(File&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool File::open(const QString& path, OpenMode mode, bool write) {
    close();
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat)) return false;
    if (Injected(FileOperation::Open, path)) return false;
    const struct stat& st = stat.st;
    const bool exists = stat.exists();
    if (exists && S_ISLNK(st.st_mode)) {
        SetLastError(Error::AccessDenied);  // never opened through a link
        return false;
    }
    if (exists && write && IsReadOnlyFile(st)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    int flags = O_CLOEXEC | O_NOFOLLOW | (write ? O_RDWR : O_RDONLY);
    switch (mode) {
        case OpenMode::CreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OpenMode::CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        case OpenMode::OpenExisting:
            break;
        case OpenMode::OpenAlways:
            flags |= O_CREAT;
            break;
        case OpenMode::TruncateExisting:
            flags |= O_TRUNC;
            break;
    }
    if ((flags & O_TRUNC) && !write) flags = (flags & ~O_RDONLY) | O_RDWR;
    fd_ = ::open(host.constData(), flags, 0666);
    if (fd_ < 0) {
        if (errno == ENOENT && mode != OpenMode::OpenExisting &&
            mode != OpenMode::TruncateExisting) {
            SetLastError(Error::PathNotFound);
            return false;
        }
        return Fail(errno);
    }
    return Succeed();
}

bool File::write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        p += n;
        size -= size_t(n);
    }
    return Succeed();
}

int64_t File::read(void* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            SetLastErrorFromErrno(errno);
            return -1;
        }
    }
}

QByteArray File::readAll() {
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const int64_t n = read(buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, qsizetype(n));
    }
    return bytes;
}

bool File::seek(int64_t offset) {
    return ::lseek(fd_, offset, SEEK_SET) >= 0 ? Succeed() : Fail(errno);
}

bool File::resize(uint64_t size) {
    return ::ftruncate(fd_, off_t(size)) == 0 ? Succeed() : Fail(errno);
}

bool File::flush() {
    return ::fsync(fd_) == 0 ? Succeed() : Fail(errno);
}

int64_t File::size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
}

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ReadWholeFile(const QString& path, QByteArray* bytes) {
    File file;
    if (!file.open(path, OpenMode::OpenExisting, false)) return false;
    *bytes = file.readAll();
    return true;
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes) {
    File file;
    return file.open(path, OpenMode::CreateAlways, true) && file.write(bytes);
}

uint64_t FileLength(const QString& path) {
    QByteArray host;
    HostStat stat;
    if (!Resolve(path, &host, &stat)) return 0;
    if (!stat.exists() || !S_ISREG(stat.st.st_mode)) return 0;
    return uint64_t(stat.st.st_size);
}

namespace {

QString WindowsFileSystemName(const QString& hostType) {
    if (hostType == QLatin1String("fuseblk") || hostType == QLatin1String("ntfs-3g") ||
        hostType == QLatin1String("ntfs") || hostType == QLatin1String("ntfs3"))
        return QStringLiteral("NTFS");
    if (hostType == QLatin1String("vfat") || hostType == QLatin1String("msdos"))
        return QStringLiteral("FAT32");
    if (hostType == QLatin1String("exfat")) return QStringLiteral("exFAT");
    return hostType;
}

// /dev/disk/by-label names a device's label, with blanks as \x20.
QString LabelOfDevice(const QString& device) {
    const QString canonical = QFileInfo(device).canonicalFilePath();
    if (canonical.isEmpty()) return {};
    QDir dir(QStringLiteral("/dev/disk/by-label"));
    for (const QFileInfo& link : dir.entryInfoList(QDir::System | QDir::Files)) {
        if (link.canonicalFilePath() != canonical) continue;
        QString label = link.fileName();
        for (qsizetype at = label.indexOf(QLatin1String("\\x"));
             at >= 0 && at + 3 < label.size() + 1;
             at = label.indexOf(QLatin1String("\\x"), at + 1)) {
            bool ok = false;
            const int code = label.mid(at + 2, 2).toInt(&ok, 16);
            if (ok) label.replace(at, 4, QChar(code));
        }
        return label;
    }
    // Image files and devices udev has not named: ask blkid.
    QProcess blkid;
    blkid.start(QStringLiteral("blkid"),
                {QStringLiteral("-o"), QStringLiteral("value"), QStringLiteral("-s"),
                 QStringLiteral("LABEL"), canonical});
    if (!blkid.waitForFinished(3000)) {
        blkid.kill();
        blkid.waitForFinished(1000);
        return {};
    }
    return QString::fromUtf8(blkid.readAllStandardOutput()).trimmed();
}

QString DriveHostDir(const QString& root) {
    const QChar letter = DriveLetterOf(root);
    return letter.isNull() ? QString() : DriveMap::instance().hostDir(letter);
}

}  // namespace

bool GetVolumeInformation(const QString& root, VolumeInformation* info) {
    const QString dir = DriveHostDir(root);
    struct stat st;
    if (dir.isEmpty() || ::stat(QFile::encodeName(dir).constData(), &st) != 0) {
        SetLastError(Error::PathNotFound);
        return false;
    }
    const auto volume = VolumeOf(dir);
    info->fileSystem = volume ? WindowsFileSystemName(volume->fileSystem) : QString();
    info->label = volume && volume->mountPoint == dir ? LabelOfDevice(volume->device) : QString();
    info->serial = uint32_t(st.st_dev);
    return Succeed();
}

bool GetDiskFreeSpace(const QString& root, DiskSpace* space) {
    const QString dir = DriveHostDir(root);
    struct statvfs vfs;
    if (dir.isEmpty() || ::statvfs(QFile::encodeName(dir).constData(), &vfs) != 0 ||
        vfs.f_frsize == 0) {
        SetLastError(Error::PathNotFound);
        return false;
    }
    space->bytesPerSector = (vfs.f_frsize % 512 == 0) ? 512 : vfs.f_frsize;
    space->sectorsPerCluster = vfs.f_frsize / space->bytesPerSector;
    // Free space as the caller may use it: root may also fill the reserved blocks.
    space->freeClusters = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    space->totalClusters = vfs.f_blocks;
    return Succeed();
}

bool HasProtectionFlags(const QString& path) {
    QByteArray host;
    return Resolve(path, &host) && HostHasProtection(host.constData());
}

bool SetProtectionFlags(const QString& path, bool immutable, bool appendOnly) {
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

bool ClearProtectionFlags(const QString& path) {
    QByteArray host;
    if (!Resolve(path, &host)) return false;
    if (!HostHasProtection(host.constData())) return Succeed();
    return SetProtectionFlags(path, false, false);
}

bool TakeOwnership(const QString& path) {
    QByteArray host;
    if (!Resolve(path, &host)) return false;
    return ::lchown(host.constData(), ::geteuid(), ::getegid()) == 0 ? Succeed() : Fail(errno);
}

void SetFaultHook(FaultHook hook) {
    std::unique_lock lock(hookMutex);
    faultHook = std::move(hook);
    hookInstalled.store(bool(faultHook), std::memory_order_release);
}

}  // namespace tw::platform
