/*
 * Turns Windows paths into host paths and host names back into Windows names, and matches
 * wildcards. ResolvePath and HostPath go through ResolveBeneath, which checks the text, maps the
 * drive letter, opens the folders below the drive's directory and stats the last component
 * relative to the folder it reached. The exact spelling is tried first; only a name reported
 * missing leads to a directory scan that ignores case. The spellings found that way are shared by
 * all threads in one cache behind a shared mutex. Two process-wide flags remember system calls the
 * kernel does not have.
 */
#include "platform/paths.h"

#include "platform/drives.h"
#include "platform/trace.h"

#include <QFile>
#include <QHash>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

#ifndef STATX_MNT_ID_UNIQUE
// Defined here for headers older than the flag. It is only a request: a kernel that does not know
// the bit leaves it out of stx_mask, which StatAt checks before it uses the mount id.
#define STATX_MNT_ID_UNIQUE 0x4000U  // Linux 6.8
#endif

namespace tw::platform {

namespace {

// (device, inode of a folder, lower-case name) -> the name as it is on disk.
struct CaseCache {
    // Shared for lookups, exclusive for inserting and clearing.
    std::shared_mutex mutex;
    QHash<QString, QByteArray> names;
};

CaseCache& Cache() {
    static CaseCache cache;
    return cache;
}

// Set once a call has failed with ENOSYS, and not reset afterwards. Relaxed order is enough
// because the flags guard no other data; at worst another thread makes one more call that fails
// the same way.
std::atomic<bool> statxMissing{false};
std::atomic<bool> openat2Missing{false};

struct timespec TimeOf(const struct statx_timestamp& t) {
    struct timespec time;
    time.tv_sec = t.tv_sec;
    time.tv_nsec = t.tv_nsec;
    return time;
}

// Gives callers one struct stat whichever call answered, so the statx and fstatat branches of
// StatAt look alike from outside.
void FillStat(const struct statx& sx, struct stat* st) {
    *st = {};
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = off_t(sx.stx_size);
    st->st_blksize = blksize_t(sx.stx_blksize);
    st->st_blocks = blkcnt_t(sx.stx_blocks);
    st->st_atim = TimeOf(sx.stx_atime);
    st->st_mtim = TimeOf(sx.stx_mtime);
    st->st_ctim = TimeOf(sx.stx_ctime);
}

// lstat of dirfd + name (an empty name: dirfd itself).
HostStat StatAt(int dirfd, const char* name) {
    HostStat result;
    result.known = true;
    // Both calls reject an empty name with ENOENT unless AT_EMPTY_PATH is given, so the flag is
    // added just for that case.
    const int emptyPath = *name ? 0 : AT_EMPTY_PATH;
    if (!statxMissing.load(std::memory_order_relaxed)) {
        struct statx sx;
        if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | emptyPath,
                    STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE, &sx) == 0) {
            FillStat(sx, &result.st);
            // Without the bit in the answer the field could hold an id of the other, reusable
            // kind, so mountId stays 0.
            if (sx.stx_mask & STATX_MNT_ID_UNIQUE) result.mountId = sx.stx_mnt_id;
            return result;
        }
        // Any other errno is the real answer about the file, such as ENOENT, and is reported as it
        // is. Only a missing system call leads on to fstatat.
        if (errno != ENOSYS) {
            result.error = errno;
            return result;
        }
        statxMissing.store(true, std::memory_order_relaxed);
    }
    if (::fstatat(dirfd, name, &result.st, AT_SYMLINK_NOFOLLOW | emptyPath) != 0)
        result.error = errno;
    return result;
}

// Asked once per process and then remembered, so mounting /proc later changes nothing.
bool ProcFdAvailable() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

// Resets the descriptor to -1, so that a second call on the same variable does nothing and cannot
// close a number that has been reused since.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Builds a key such as "2049:77/readme.txt" from device, inode and lower-case name. Keying on the
// inode rather than the path keeps an entry usable when the folder itself is renamed. An empty key
// (fstat failed) means that the caller goes without the cache.
QString CacheKey(int folderFd, QStringView name) {
    struct stat st;
    if (::fstat(folderFd, &st) != 0) return {};
    return QString::number(quint64(st.st_dev)) + QLatin1Char(':') +
           QString::number(quint64(st.st_ino)) + QLatin1Char('/') + name.toString().toLower();
}

// The on-disk spelling of a name in an open folder, matched case-insensitively.
std::optional<QByteArray> FindCaseInsensitive(int folderFd, QStringView name) {
    const QString key = CacheKey(folderFd, name);
    CaseCache& cache = Cache();
    if (!key.isEmpty()) {
        // The lock is held through the fstatat and the copy of the name, because an insert by
        // another thread could move the hash entry that the iterator points to.
        std::shared_lock lock(cache.mutex);
        auto it = cache.names.constFind(key);
        struct stat st;
        // A cached spelling counts only while it still exists in the folder. If it was renamed or
        // deleted, the scan below runs and overwrites the entry with what it finds.
        if (it != cache.names.constEnd() &&
            ::fstatat(folderFd, it->constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return *it;
    }
    // The folder descriptor may be an O_PATH one, which cannot be read, so "." is opened anew for
    // reading. The new descriptor also has its own read position, so threads sharing folderFd do
    // not disturb each other.
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return std::nullopt;
    }
    // From fdopendir on, the descriptor belongs to dir and closedir closes it. When several names
    // differ only in case, the first one readdir returns wins.
    std::optional<QByteArray> found;
    while (dirent* entry = ::readdir(dir)) {
        // A host name without a Windows name is never the entry a Windows path means.
        const std::optional<QString> candidate = WindowsNameOf(entry->d_name);
        if (candidate && candidate->compare(name, Qt::CaseInsensitive) == 0) {
            found = QByteArray(entry->d_name);
            break;
        }
    }
    ::closedir(dir);
    // Only hits are remembered. A name that is not there is scanned for each time, so a file
    // created later is found.
    if (found && !key.isEmpty()) {
        std::unique_lock lock(cache.mutex);
        cache.names.insert(key, *found);
    }
    return found;
}

// Half a UTF-16 pair would become the same host bytes as U+FFFD.
bool HasLoneSurrogate(QStringView text) {
    // A high surrogate directly followed by a low one is skipped as a pair; any other surrogate is
    // alone. D83D DE00 passes, while DE00 by itself or D83D at the end of the text is reported.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate()) return true;
    }
    return false;
}

// Returns false in every case, so that ResolveBeneath can set the error, trace it and leave in one
// statement.
bool Refused(BeneathPath* out, PathError error, QStringView windowsPath,
             const QString& detail = {}) {
    out->error = error;
    if (TraceEnabled(TraceChannel::Paths) && !internal::writingTrace)
        TraceLine(TraceChannel::Paths, "ResolvePath", windowsPath.toString(),
                  detail.isEmpty() ? PathErrorText(error)
                                   : PathErrorText(error) + QStringLiteral(": ") + detail);
    return false;
}

// The folders of a path, opened one by one from the root without following a link. Each
// step is one component; a name missing in its spelling is looked up case-insensitively.
struct Walk {
    // Becomes -1 when the walk failed and its folder was closed; otherwise it ends up as
    // BeneathPath::parentFd.
    int fd = -1;         // the folder reached so far (owned)
    int error = 0;       // why the walk stopped, when it did
    qsizetype done = 0;  // components walked
    bool link = false;   // it stopped at a link
    bool followLinks = false;
};

// O_PATH asks for no read permission on the folder itself, so folders that may be passed through
// but not listed still resolve. O_NOFOLLOW concerns the last component only, which is enough
// because Step opens one component at a time.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Moves the walk one folder down. On success the old descriptor is closed and replaced; on failure
// it stays open, so the caller can still search that folder for another spelling.
void Step(Walk* walk, const QByteArray& name) {
    const int next = ::openat(walk->fd, name.constData(),
                              walk->followLinks ? kFolderFlags & ~O_NOFOLLOW : kFolderFlags);
    if (next >= 0) {
        ::close(walk->fd);
        walk->fd = next;
        return;
    }
    walk->error = errno;
    // With these flags a link and a plain file can fail with the same errno, so an lstat tells
    // them apart. The error is then made uniform: ELOOP for a link, ENOTDIR for anything else that
    // is no folder.
    if (!walk->followLinks && (walk->error == ENOTDIR || walk->error == ELOOP)) {
        struct stat st;
        if (::fstatat(walk->fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            walk->link = true;
        walk->error = walk->link ? ELOOP : ENOTDIR;
    }
}

// The folder at rel (components joined by '/') beneath rootFd in one call, or -1 (errno).
int OpenBeneath(int rootFd, const QByteArray& rel, bool followLinks) {
    // The "/" drive follows links as the host does, so a plain openat will do.
    if (followLinks) return ::openat(rootFd, rel.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!openat2Missing.load(std::memory_order_relaxed)) {
        struct open_how how = {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        // The kernel itself refuses to leave rootFd or to pass a link, for the whole path and not
        // just its last component.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const long fd = ::syscall(SYS_openat2, rootFd, rel.constData(), &how, sizeof how);
            if (fd >= 0) return int(fd);
            if (errno != EAGAIN) break;  // a rename raced the lookup
        }
        // A link, a missing name or a lasting EAGAIN ends here. The caller then walks step by
        // step, which finds out which component was at fault.
        if (errno != ENOSYS) return -1;
        openat2Missing.store(true, std::memory_order_relaxed);
    }
    // Sets errno for calls that skipped the system call because the flag was already set.
    errno = ENOSYS;
    return -1;
}

}  // namespace

BeneathPath::~BeneathPath() {
    CloseFd(parentFd);
}

BeneathPath::BeneathPath(BeneathPath&& other) noexcept
    : error(other.error),
      drive(other.drive),
      host(std::move(other.host)),
      parentFd(other.parentFd),
      parentError(other.parentError),
      leaf(std::move(other.leaf)),
      stat(other.stat) {
    // The descriptor has one owner; left in place, both destructors would close it.
    other.parentFd = -1;
}

BeneathPath& BeneathPath::operator=(BeneathPath&& other) noexcept {
    if (this != &other) {
        // The folder held so far must be closed before its number is overwritten. The self-check
        // above keeps an object from closing its own folder here.
        CloseFd(parentFd);
        error = other.error;
        drive = other.drive;
        host = std::move(other.host);
        parentFd = other.parentFd;
        parentError = other.parentError;
        leaf = std::move(other.leaf);
        stat = other.stat;
        other.parentFd = -1;
    }
    return *this;
}

// The /proc form names the open folder itself, so it still reaches the entry after a folder above
// has been renamed. It holds only as long as folderFd stays open in this process.
QByteArray EntryPathAt(int folderFd, const QByteArray& name, const QByteArray& hostFolder) {
    if (folderFd >= 0 && ProcFdAvailable())
        return "/proc/self/fd/" + QByteArray::number(folderFd) + '/' + name;
    return hostFolder + '/' + name;
}

QByteArray BeneathPath::entryPath() const {
    if (parentFd >= 0 && ProcFdAvailable())
        return "/proc/self/fd/" + QByteArray::number(parentFd) + '/' + leaf;
    return QFile::encodeName(host);
}

HostStat StatHost(const QByteArray& hostPath) {
    return StatAt(AT_FDCWD, hostPath.constData());
}

// Expects a path without a "\\?\" prefix; ResolveBeneath cuts that off first. The size is tested
// before either character is read, so empty and one-character texts give a null QChar.
QChar DriveLetterOf(QStringView windowsPath) {
    if (windowsPath.size() >= 2 && windowsPath[1] == QLatin1Char(':') &&
        DriveIndex(windowsPath[0]) >= 0)
        return windowsPath[0].toUpper();
    return {};
}

// Example: for "D:\Docs\a.txt" with "docs/A.txt" on disk, the one-call open of "Docs" fails, Step
// reports ENOENT, the scan finds "docs" and names[0] is replaced. The leaf is missing as given too
// and becomes "A.txt", so host ends in "/docs/A.txt" and parentFd is the open folder "docs".
bool ResolveBeneath(QStringView windowsPath, BeneathPath* out) {
    *out = BeneathPath{};
    QStringView path = windowsPath;
    if (path.startsWith(u"\\\\?\\") || path.startsWith(u"\\??\\")) path = path.mid(4);
    out->drive = DriveLetterOf(path);
    // "D:" alone passes and means the drive's root, while "D:x", relative to a current folder on
    // Windows, is refused.
    if (out->drive.isNull() || (path.size() > 2 && path[2] != QLatin1Char('\\')))
        return Refused(out, PathError::NotAbsolute, windowsPath);
    const QString driveDir = DriveMap::instance().hostDir(out->drive);
    if (driveDir.isEmpty()) return Refused(out, PathError::UnmappedDrive, windowsPath);

    // Split and check every component before touching the disk.
    std::vector<QStringView> components;
    // Skipping empty parts makes doubled and trailing backslashes harmless: "D:\\a\" gives the
    // single component "a". A '/' must be refused because on the host it would split one component
    // into two.
    for (QStringView part : path.mid(2).split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (part == u"." || part == u".." || part.contains(QLatin1Char('/')) ||
            part.contains(QChar(0)) || HasLoneSurrogate(part))
            return Refused(out, PathError::BadComponent, windowsPath);
        components.push_back(part);
    }
    // names holds the host spelling and is corrected in place during the walk; components keeps
    // the spelling asked for, which the case-insensitive search needs. Both have the same indexes.
    std::vector<QByteArray> names;
    names.reserve(components.size());
    for (QStringView part : components) names.push_back(QFile::encodeName(part.toString()));

    const bool followLinks = driveDir == QLatin1String("/");
    Walk walk;
    walk.followLinks = followLinks;
    walk.fd = ::open(QFile::encodeName(driveDir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (walk.fd < 0) walk.error = errno;

    // The last component is not opened as a folder, so it may be a file, a link or absent.
    // "D:\a\b\c" has two folders; a drive root has none.
    const qsizetype folders = qsizetype(names.size()) - (names.empty() ? 0 : 1);
    if (walk.fd >= 0 && folders > 0) {
        // Every folder in one call where the spelling is exact; step by step otherwise.
        QByteArray rel;
        for (qsizetype i = 0; i < folders; ++i) {
            if (i) rel += '/';
            rel += names[size_t(i)];
        }
        // Any failure here, or a longer path, leaves walk.fd at the drive's directory and
        // walk.done at 0, so the loop below starts again from the top.
        const int fd = rel.size() < 4000 ? OpenBeneath(walk.fd, rel, followLinks) : -1;
        if (fd >= 0) {
            ::close(walk.fd);
            walk.fd = fd;
            walk.done = folders;
        }
    }
    while (walk.fd >= 0 && walk.error == 0 && walk.done < folders) {
        QByteArray& name = names[size_t(walk.done)];
        Step(&walk, name);
        if (walk.error == ENOENT) {
            // The error is cleared only when another spelling exists. Otherwise ENOENT stays, ends
            // the loop and later becomes parentError.
            if (auto actual = FindCaseInsensitive(walk.fd, components[size_t(walk.done)])) {
                walk.error = 0;
                name = *actual;
                Step(&walk, name);
            }
        }
        if (walk.error == 0) ++walk.done;
    }

    // The host path, built once.
    QString host = driveDir;
    const auto append = [&host](const QString& part) {
        if (!host.endsWith(QLatin1Char('/'))) host += QLatin1Char('/');
        host += part;
    };
    // The trace names the link itself: walk.done counts the folders passed, so names[walk.done] is
    // the component that stopped the walk. out keeps its parentFd of -1.
    if (walk.link) {
        for (qsizetype i = 0; i <= walk.done; ++i) append(QFile::decodeName(names[size_t(i)]));
        const QString link = host;
        CloseFd(walk.fd);
        out->host.clear();
        return Refused(out, PathError::LinkInPath, windowsPath, link);
    }
    if (walk.error != 0) CloseFd(walk.fd);

    if (names.empty()) {
        out->leaf = ".";
    } else {
        QByteArray& leaf = names.back();
        if (walk.fd >= 0) {
            out->stat = StatAt(walk.fd, leaf.constData());
            // An exact match wins even if other spellings exist. The new spelling is taken only if
            // its own lstat succeeds, so a name that vanishes in between leaves the leaf as it was
            // given.
            if (out->stat.error == ENOENT) {
                if (auto actual = FindCaseInsensitive(walk.fd, components.back())) {
                    const HostStat found = StatAt(walk.fd, actual->constData());
                    if (found.exists()) {
                        leaf = *actual;
                        out->stat = found;
                    }
                }
            }
        }
        out->leaf = leaf;
    }
    for (const QByteArray& name : names) append(QFile::decodeName(name));
    out->host = host;
    // Ownership passes to out here, and BeneathPath's destructor closes the descriptor.
    out->parentFd = walk.fd;
    out->parentError = walk.fd >= 0 ? 0 : (walk.error ? walk.error : ENOENT);
    // An unreachable path still counts as resolved. Its stat is marked known with the folder's
    // error, so callers see why the entry cannot exist without asking the disk again.
    if (walk.fd < 0) {
        out->stat = HostStat{};
        out->stat.known = true;
        out->stat.error = out->parentError;
    } else if (names.empty()) {
        out->stat = StatAt(walk.fd, "");
    }
    return true;
}

ResolvedPath ResolvePath(QStringView windowsPath) {
    return ResolvePath(windowsPath, nullptr);
}

// The folder descriptor is closed when at goes out of scope, so the result is text and a snapshot
// that nothing keeps up to date. After a refusal hostStat stays at known == false.
ResolvedPath ResolvePath(QStringView windowsPath, HostStat* hostStat) {
    if (hostStat) *hostStat = HostStat{};
    BeneathPath at;
    ResolvedPath result;
    const bool ok = ResolveBeneath(windowsPath, &at);
    result.drive = at.drive;
    result.error = at.error;
    if (!ok) return result;
    result.host = at.host;
    if (hostStat) *hostStat = at.stat;
    return result;
}

namespace {

constexpr bool CannotStandInWindowsName(char16_t c) {
    if (c < 0x20) return true;
    switch (c) {
        case u'\\':
        case u'/':
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'<':
        case u'>':
        case u'|':
            return true;
        default:
            return false;
    }
}

// What a byte of a host name tells: kNotInName (CannotStandInWindowsName of an ASCII
// character) or kBeyondAscii.
constexpr uint8_t kNotInName = 1, kBeyondAscii = 2;
// Filled at compile time. The values are separate bits, so the kinds of all the bytes of a name
// can be ORed together and tested once.
struct ByteKinds {
    uint8_t kind[256] = {};
    constexpr ByteKinds() {
        for (int b = 0; b < 256; ++b)
            kind[b] = b >= 0x80                               ? kBeyondAscii
                      : CannotStandInWindowsName(char16_t(b)) ? kNotInName
                                                              : 0;
    }
};
constexpr ByteKinds kByteKinds;

}  // namespace

bool AppendWindowsNameOf(QByteArrayView hostName, QString* names) {
    // Host names are listed by the ten thousand: one table lookup a byte for the usual ASCII
    // name.
    uint8_t kinds = 0;
    // "a:b" yields kNotInName and is rejected, "a.txt" yields 0 and is appended directly, and a
    // name with an accented letter in UTF-8 yields kBeyondAscii and takes the slower way below.
    for (char c : hostName) kinds |= kByteKinds.kind[static_cast<unsigned char>(c)];
    if (kinds & kNotInName) return false;
    if (!(kinds & kBeyondAscii)) {
        names->append(QLatin1StringView(hostName));
        return true;
    }
    const QString name = QString::fromUtf8(hostName);
    // fromUtf8 replaces invalid bytes with U+FFFD, so converting back gives different bytes and
    // exposes them.
    if (name.toUtf8() != hostName) return false;  // bytes that are not UTF-8
    for (QChar c : name)
        if (CannotStandInWindowsName(c.unicode())) return false;
    names->append(name);
    return true;
}

std::optional<QString> WindowsNameOf(QByteArrayView hostName) {
    QString name;
    if (!AppendWindowsNameOf(hostName, &name)) return std::nullopt;
    return name;
}

// A path that does not exist still gives a host path; only a refusal gives the empty string.
QString HostPath(QStringView windowsPath) {
    ResolvedPath resolved = ResolvePath(windowsPath);
    return resolved ? resolved.host : QString();
}

QString PathErrorText(PathError error) {
    switch (error) {
        case PathError::None:
            return {};
        case PathError::NotAbsolute:
            return QStringLiteral("not an absolute Windows path");
        case PathError::UnmappedDrive:
            return QStringLiteral("the drive letter is not mapped");
        case PathError::BadComponent:
            return QStringLiteral(
                "a path component is \".\" or \"..\" or holds '/', NUL or half a UTF-16 pair");
        case PathError::LinkInPath:
            return QStringLiteral("a folder on the way is a link, which is never followed");
    }
    return {};
}

bool WildcardMatch(QStringView pattern, QStringView name) {
    if (pattern == u"*" || pattern == u"*.*") return true;
    // Iterative matcher with backtracking to the last '*'.
    qsizetype p = 0, n = 0, star = -1, mark = 0;
    // Each '*' first matches nothing; on a later mismatch it takes one character more and matching
    // resumes behind it. For "a*b" against "acab", 'c' and then 'a' fail against 'b', mark moves
    // from 1 to 2 to 3, and the last 'b' matches. Going back to the latest '*' is enough, since an
    // earlier one could gain nothing by taking more.
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && (pattern[p] == QLatin1Char('?') ||
                                          pattern[p].toCaseFolded() == name[n].toCaseFolded())) {
            ++p;
            ++n;
        } else if (star >= 0) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == QLatin1Char('*')) ++p;
    // "name." matches "name" as on Windows, where a trailing dot means no extension.
    if (p == pattern.size() - 1 && pattern[p] == QLatin1Char('.')) ++p;
    return p == pattern.size();
}

void ClearPathCache() {
    CaseCache& cache = Cache();
    std::unique_lock lock(cache.mutex);
    cache.names.clear();
}

}  // namespace tw::platform
