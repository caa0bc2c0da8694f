#include "tools/tool_support.h"

#include "platform/code_page.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/system.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tw::tools {

namespace {

void WriteAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= written;
    }
}

struct DirEntry {
    QByteArray name;
    unsigned char type;
};

// Every entry of an open directory but "." and "..".
bool ReadEntries(int fd, std::vector<DirEntry>* entries) {
    const int own = ::dup(fd);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return false;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        entries->push_back({QByteArray(name), entry->d_type});
    }
    ::closedir(dir);
    return true;
}

class Walker {
  public:
    Walker(bool recursive, const std::function<void(const WalkItem&)>& visit,
           const std::function<bool(const WalkItem&, int)>& onUnreadable)
        : recursive_(recursive), visit_(visit), onUnreadable_(onUnreadable) {}

    bool run(const ArgumentPath& root) {
        if (!root.at || !root.at->reachable()) {
            errno = root.at ? root.at->parentError : ENOENT;
            return false;
        }
        const int dirfd = root.at->parentFd;
        const char* name = root.at->leaf.constData();
        const QString& windowsRoot = root.windows;
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        rootDevice_ = st.st_dev;
        const WalkItem item{dirfd, name, windowsRoot, st};
        visit_(item);
        if (!recursive_ || !S_ISDIR(st.st_mode)) return true;
        const int fd = openFolder(item);
        if (fd < 0) return true;
        if (VolumeOfDescriptor(fd, &volume_)) walk(fd, windowsRoot);
        ::close(fd);
        return true;
    }

  private:
    int openFolder(const WalkItem& item) {
        int fd = ::openat(item.dirfd, item.name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && onUnreadable_ && onUnreadable_(item, errno))
            fd = ::openat(item.dirfd, item.name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        return fd;
    }

    void walk(int fd, const QString& windowsPath) {
        std::vector<DirEntry> entries;
        if (!ReadEntries(fd, &entries)) return;
        QString prefix = windowsPath;
        if (!prefix.endsWith(QLatin1Char('\\'))) prefix += QLatin1Char('\\');
        for (const DirEntry& entry : entries) {
            struct stat st;
            if (::fstatat(fd, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const QString childPath = prefix + QFile::decodeName(entry.name);
            const WalkItem item{fd, entry.name.constData(), childPath, st};
            if (!S_ISDIR(st.st_mode)) {
                visit_(item);
                continue;
            }
            if (st.st_dev != rootDevice_) continue;  // a mount point: another volume's root
            int child = ::openat(fd, entry.name.constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            const int openError = errno;
            if (child >= 0) {
                VolumeId volume;
                if (!VolumeOfDescriptor(child, &volume) || !(volume == volume_)) {
                    ::close(child);  // a bind mount of the same device
                    continue;
                }
            }
            visit_(item);
            if (child < 0 && onUnreadable_ && onUnreadable_(item, openError))
                child = ::openat(fd, entry.name.constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            if (child < 0) continue;
            walk(child, childPath);
            ::close(child);
        }
    }

    const bool recursive_;
    const std::function<void(const WalkItem&)>& visit_;
    const std::function<bool(const WalkItem&, int)>& onUnreadable_;
    VolumeId volume_;
    dev_t rootDevice_ = 0;
};

}  // namespace

void LoadInheritedDriveMap() {
    platform::DriveMap& map = platform::DriveMap::instance();
    const QStringList entries =
        QString::fromUtf8(qgetenv("TARNWICK_DRIVES")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (entries.isEmpty()) {
        QString error;
        map.initialise(platform::RunningSystemTree(), {}, &error);
        return;
    }
    map.clear();
    for (const QString& entry : entries) {
        QChar letter;
        QString dir;
        if (!platform::ParseDriveOption(entry, &letter, &dir, nullptr)) continue;
        // C: only for a running system tree the platform made.
        if (letter == QLatin1Char('C') && !platform::AcceptRunningSystemDrive(dir, nullptr))
            continue;
        map.setDrive(letter, dir);
    }
}

void Print(const QString& text) {
    WriteAll(STDOUT_FILENO, platform::EncodeAnsi(text));
}

void PrintLine(const QString& text) {
    WriteAll(STDOUT_FILENO, platform::EncodeAnsi(text + QStringLiteral("\r\n")));
}

void PrintErrorLine(const QString& text) {
    WriteAll(STDERR_FILENO, platform::EncodeAnsi(text + QStringLiteral("\r\n")));
}

QString SwitchName(const QString& arg) {
    if (arg.size() < 2 || (arg.at(0) != QLatin1Char('/') && arg.at(0) != QLatin1Char('-')))
        return {};
    return arg.mid(1).toLower();
}

ArgumentPath ResolveArgument(const QString& windowsPath) {
    ArgumentPath path;
    path.windows = windowsPath;
    auto at = std::make_shared<platform::BeneathPath>();
    if (platform::ResolveBeneath(windowsPath, at.get())) {
        path.host = at->host;
        path.drive = at->drive;
        path.at = std::move(at);
    } else {
        path.refused = true;
        path.notFound = at->error == platform::PathError::UnmappedDrive ||
                        at->error == platform::PathError::LinkInPath;
    }
    return path;
}

QString WindowsErrorText(int err) {
    switch (err) {
        case ENOENT:
            return QStringLiteral("The system cannot find the file specified.");
        case ENOTDIR:
            return QStringLiteral("The system cannot find the path specified.");
        case EACCES:
        case EPERM:
        case EROFS:
            return QStringLiteral("Access is denied.");
        case ENAMETOOLONG:
            return QStringLiteral("The filename or extension is too long.");
        case EINVAL:
            return QStringLiteral(
                "The filename, directory name, or volume label syntax is "
                "incorrect.");
        case ENOSPC:
            return QStringLiteral("There is not enough space on the disk.");
        case EXDEV:
            return QStringLiteral("The system cannot move the file to a different disk drive.");
        case EEXIST:
            return QStringLiteral("Cannot create a file when that file already exists.");
        case EOPNOTSUPP:
        case ENOTTY:
            return QStringLiteral("The request is not supported.");
        case EMLINK:
            return QStringLiteral(
                "An attempt was made to create more links on a file than the "
                "file system supports.");
        default:
            return QString::fromLocal8Bit(std::strerror(err));
    }
}

bool VolumeOfDescriptor(int fd, VolumeId* id) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return false;
        id->device = st.st_dev;
        id->mount = 0;
        return true;
    }
    id->device = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return true;
}

bool WalkTree(const ArgumentPath& root, bool recursive,
              const std::function<void(const WalkItem&)>& visit,
              const std::function<bool(const WalkItem&, int)>& onUnreadable) {
    Walker walker(recursive, visit, onUnreadable);
    return walker.run(root);
}

bool ReadInodeFlags(int fd, int* flags) {
    return ::ioctl(fd, FS_IOC_GETFLAGS, flags) == 0;
}

bool WriteInodeFlags(int fd, int flags) {
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

int OpenForFlags(int dirfd, const char* name) {
    return ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

}  // namespace tw::tools
