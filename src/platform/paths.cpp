#include "platform/paths.h"

#include "platform/drives.h"
#include "platform/trace.h"

#include <QFile>
#include <QHash>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U  // Linux 6.8
#endif

namespace tw::platform {

namespace {

// (host parent + '/' + lower-case name) -> name as it is on disk.
struct CaseCache {
    std::shared_mutex mutex;
    QHash<QString, QString> names;
};

CaseCache& Cache() {
    static CaseCache cache;
    return cache;
}

std::atomic<bool> statxMissing{false};

struct timespec TimeOf(const struct statx_timestamp& t) {
    struct timespec time;
    time.tv_sec = t.tv_sec;
    time.tv_nsec = t.tv_nsec;
    return time;
}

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

bool HostExists(const QString& hostPath, HostStat* answer = nullptr) {
    const HostStat st = StatHost(QFile::encodeName(hostPath));
    if (answer) *answer = st;
    return st.exists();
}

QString JoinHost(const QString& parent, QStringView name) {
    QString path = parent;
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    path += name;
    return path;
}

// The on-disk spelling of a name in a host directory, matched case-insensitively.
std::optional<QString> FindCaseInsensitive(const QString& parent, QStringView name) {
    const QString key = JoinHost(parent, name.toString().toLower());
    CaseCache& cache = Cache();
    {
        std::shared_lock lock(cache.mutex);
        auto it = cache.names.constFind(key);
        if (it != cache.names.constEnd() && HostExists(JoinHost(parent, *it))) return *it;
    }
    DIR* dir = ::opendir(QFile::encodeName(parent).constData());
    if (!dir) return std::nullopt;
    std::optional<QString> found;
    while (dirent* entry = ::readdir(dir)) {
        // A host name without a Windows name is never the entry a Windows path means.
        const std::optional<QString> candidate = WindowsNameOf(entry->d_name);
        if (candidate && candidate->compare(name, Qt::CaseInsensitive) == 0) {
            found = candidate;
            break;
        }
    }
    ::closedir(dir);
    if (found) {
        std::unique_lock lock(cache.mutex);
        cache.names.insert(key, *found);
    }
    return found;
}

}  // namespace

HostStat StatHost(const QByteArray& hostPath) {
    HostStat result;
    result.known = true;
    if (!statxMissing.load(std::memory_order_relaxed)) {
        struct statx sx;
        if (::statx(AT_FDCWD, hostPath.constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE, &sx) == 0) {
            FillStat(sx, &result.st);
            if (sx.stx_mask & STATX_MNT_ID_UNIQUE) result.mountId = sx.stx_mnt_id;
            return result;
        }
        if (errno != ENOSYS) {
            result.error = errno;
            return result;
        }
        statxMissing.store(true, std::memory_order_relaxed);
    }
    if (::lstat(hostPath.constData(), &result.st) != 0) result.error = errno;
    return result;
}

QChar DriveLetterOf(QStringView windowsPath) {
    if (windowsPath.size() >= 2 && windowsPath[1] == QLatin1Char(':') &&
        DriveIndex(windowsPath[0]) >= 0)
        return windowsPath[0].toUpper();
    return {};
}

ResolvedPath ResolvePath(QStringView windowsPath) {
    return ResolvePath(windowsPath, nullptr);
}

namespace {

// Half a UTF-16 pair would become the same host bytes as U+FFFD.
bool HasLoneSurrogate(QStringView text) {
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

ResolvedPath Refused(ResolvedPath result, PathError error, QStringView windowsPath) {
    result.error = error;
    if (TraceEnabled(TraceChannel::Paths) && !internal::writingTrace)
        TraceLine(TraceChannel::Paths, "ResolvePath", windowsPath.toString(), PathErrorText(error));
    return result;
}

}  // namespace

ResolvedPath ResolvePath(QStringView windowsPath, HostStat* hostStat) {
    if (hostStat) *hostStat = HostStat{};
    ResolvedPath result;
    QStringView path = windowsPath;
    if (path.startsWith(u"\\\\?\\") || path.startsWith(u"\\??\\")) path = path.mid(4);
    result.drive = DriveLetterOf(path);
    if (result.drive.isNull() || (path.size() > 2 && path[2] != QLatin1Char('\\'))) {
        return Refused(result, PathError::NotAbsolute, windowsPath);
    }
    const QString driveDir = DriveMap::instance().hostDir(result.drive);
    if (driveDir.isEmpty()) {
        return Refused(result, PathError::UnmappedDrive, windowsPath);
    }

    // Split and check every component before touching the disk.
    QList<QStringView> components;
    for (QStringView part : path.mid(2).split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (part == u"." || part == u".." || part.contains(QLatin1Char('/')) ||
            part.contains(QChar(0)) || HasLoneSurrogate(part)) {
            return Refused(result, PathError::BadComponent, windowsPath);
        }
        components.append(part);
    }

    QString exact = driveDir;
    for (QStringView part : components) exact = JoinHost(exact, part);
    if (components.isEmpty() || HostExists(exact, hostStat)) {
        result.host = exact;
        return result;
    }
    if (hostStat) *hostStat = HostStat{};

    // Walk down, taking the on-disk spelling where only the case differs.
    QString host = driveDir;
    qsizetype i = 0;
    for (; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        const QString candidate = JoinHost(host, components[i]);
        HostStat answer;
        if (HostExists(candidate, &answer)) {
            host = candidate;
            if (last && hostStat) *hostStat = answer;
            continue;
        }
        if (auto actual = FindCaseInsensitive(host, components[i])) {
            host = JoinHost(host, *actual);
            continue;
        }
        // The last name is not there in any spelling: the answer stands for the path.
        if (last && hostStat) *hostStat = answer;
        break;
    }
    for (; i < components.size(); ++i) host = JoinHost(host, components[i]);
    result.host = host;
    return result;
}

namespace {

bool CannotStandInWindowsName(char16_t c) {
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

}  // namespace

std::optional<QString> WindowsNameOf(QByteArrayView hostName) {
    bool ascii = true;
    for (char c : hostName) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
        } else if (CannotStandInWindowsName(char16_t(c))) {
            return std::nullopt;
        }
    }
    if (ascii) return QString::fromLatin1(hostName);
    QString name = QString::fromUtf8(hostName);
    if (name.toUtf8() != hostName) return std::nullopt;  // bytes that are not UTF-8
    for (QChar c : name)
        if (CannotStandInWindowsName(c.unicode())) return std::nullopt;
    return name;
}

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
    }
    return {};
}

bool WildcardMatch(QStringView pattern, QStringView name) {
    if (pattern == u"*" || pattern == u"*.*") return true;
    // Iterative matcher with backtracking to the last '*'.
    qsizetype p = 0, n = 0, star = -1, mark = 0;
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
