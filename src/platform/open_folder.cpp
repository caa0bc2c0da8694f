#include "platform/open_folder.h"

#include "platform/files_internal.h"
#include "platform/paths.h"
#include "platform/trace.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tw::platform {

using namespace internal;

OpenFolder::~OpenFolder() {
    close();
}

void OpenFolder::close() {
    if (dir_) ::closedir(dir_);
    dir_ = nullptr;
    state_ = State::Closed;
}

QString OpenFolder::pathOf(const Entry& entry) const {
    return path_ + QLatin1Char('\\') + entry.info.name;
}

void OpenFolder::open(const QString& windowsPath) {
    close();
    path_ = windowsPath;
    depth_ = 0;
    BeneathPath at;
    if (!Resolve(windowsPath, &at)) {
        state_ = State::Unreadable;
        return;
    }
    host_ = QFile::encodeName(at.host);
    // Opened as the listings open a folder: never through a link, the last error set.
    const int fd = OpenFolderAt(at, windowsPath, O_NONBLOCK);
    if (fd < 0) {
        failed(errno);
        return;
    }
    adopt(fd);
}

void OpenFolder::open(const OpenFolder& parent, const Entry& entry) {
    close();
    path_ = parent.pathOf(entry);
    depth_ = parent.depth_ + 1;
    // Each open level holds a descriptor; below kHeldLevels the walk goes on by path.
    if (parent.state_ != State::Open || !entry.direct || depth_ >= kHeldLevels) {
        state_ = State::ByPath;
        return;
    }
    host_ = parent.host_ + '/' + entry.hostName;
    openHost(::dirfd(parent.dir_), entry.hostName);
}

void OpenFolder::openHost(int parentFd, const QByteArray& name) {
    const int fd = ::openat(parentFd, name.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        failed(errno);
        return;
    }
    adopt(fd);
}

void OpenFolder::failed(int err) {
    // Out of descriptors, the path functions still work; anything else (a link, gone) leaves
    // nothing to list.
    state_ = err == EMFILE || err == ENFILE || err == ENOMEM ? State::ByPath : State::Unreadable;
}

void OpenFolder::adopt(int fd) {
    dir_ = ::fdopendir(fd);
    if (!dir_) {
        const int err = errno;
        ::close(fd);
        failed(err);
        return;
    }
    ntfsPossible_ = NtfsAttributesPossibleAt(fd);
    state_ = State::Open;
}

namespace {

// The immutable and append-only flags of an entry as statx tells them (never where the file
// system does not report them).
bool Protected(const struct statx& stx) {
    const uint64_t flags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return (stx.stx_attributes & stx.stx_attributes_mask & flags) != 0;
}

void FromStatx(const struct statx& stx, struct stat* st) {
    *st = {};
    st->st_mode = stx.stx_mode;
    st->st_size = off_t(stx.stx_size);
    st->st_nlink = stx.stx_nlink;
}

bool SameDevice(const struct statx& a, const struct statx& b) {
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

// An entry as the listing gives it; nothing for a host name that no Windows path can carry
// (a backslash in it, bytes that are not text): any path made for it would name another
// entry, so it is left out (and traced), as ForEachEntry leaves it out.
std::optional<OpenFolder::Entry> ListedEntry(const QString& folder, const char* raw,
                                             const struct stat& st) {
    const qsizetype length = qsizetype(std::strlen(raw));
    std::optional<QString> name = WindowsNameOf(QByteArrayView(raw, length));
    if (!name) {
        TraceLeftOutName("OpenFolder::list", folder, QByteArrayView(raw, length));
        return std::nullopt;
    }
    OpenFolder::Entry entry;
    entry.hostName = QByteArray(raw, length);
    entry.info = MakeEntry(*name, st);
    entry.direct = true;
    return entry;
}

}  // namespace

bool OpenFolder::listFolders(std::vector<Entry>* folders, uint64_t* fileBytes) {
    folders->clear();
    *fileBytes = 0;
    if (state_ == State::ByPath) {
        return ForEachEntry(path_, QStringLiteral("*"), [&](const FindEntry& found) {
            if (found.kind == EntryKind::File) {
                *fileBytes += found.length;
            } else if (found.kind == EntryKind::Folder) {
                Entry entry;
                entry.info = found;
                folders->push_back(std::move(entry));
            }
            return true;
        });
    }
    if (state_ != State::Open) return false;
    const int dfd = ::dirfd(dir_);
    while (dirent* d = ::readdir(dir_)) {
        const char* raw = d->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        if (d->d_type == DT_LNK) continue;
        struct stat st = {};
        if (d->d_type == DT_DIR) {
            st.st_mode = S_IFDIR | 0755;
        } else if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // vanished while listing
        }
        if (S_ISLNK(st.st_mode)) continue;
        if (!S_ISDIR(st.st_mode)) {
            *fileBytes += uint64_t(st.st_size);
            continue;
        }
        if (auto entry = ListedEntry(path_, raw, st)) folders->push_back(std::move(*entry));
    }
    return Succeed();
}

bool OpenFolder::entriesRemovable(struct statx* own) const {
    if (state_ != State::Open || FaultHookInstalled()) return false;
    const int fd = ::dirfd(dir_);
    if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, own) != 0) return false;
    return !Protected(*own);
}

bool OpenFolder::list(std::vector<Entry>* entries, Detail detail) {
    entries->clear();
    if (state_ == State::ByPath) {
        return ForEachEntry(path_, QStringLiteral("*"), [entries](const FindEntry& found) {
            Entry entry;
            entry.info = found;
            entries->push_back(std::move(entry));
            return true;
        });
    }
    if (state_ != State::Open) return false;
    const int dfd = ::dirfd(dir_);
    struct statx own = {};
    const bool removable = detail == Detail::Removal && entriesRemovable(&own);
    while (dirent* d = ::readdir(dir_)) {
        const char* raw = d->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        struct stat st = {};
        bool isProtected = false;
        if (detail == Detail::Removal) {
            struct statx stx;
            if (::statx(dfd, raw, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_SIZE,
                        &stx) != 0)
                continue;  // vanished while listing
            FromStatx(stx, &st);
            // A folder on another device is a mount point, which no plain removal settles.
            isProtected = Protected(stx) || (S_ISDIR(st.st_mode) && !SameDevice(stx, own));
        } else if (d->d_type == DT_DIR) {
            st.st_mode = S_IFDIR | 0755;
        } else if (d->d_type == DT_LNK) {
            st.st_mode = S_IFLNK | 0777;
        } else if (d->d_type == DT_REG) {
            st.st_mode = S_IFREG;  // looked at when it is deleted
        } else if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // vanished while listing
        }
        std::optional<Entry> listed = ListedEntry(path_, raw, st);
        if (!listed) continue;
        Entry& entry = *listed;
        if (detail == Detail::Removal) {
            entry.plain = removable && entry.direct && !isProtected;
            entry.readOnly = IsReadOnlyFile(st);
            if (!entry.readOnly && entry.info.kind == EntryKind::File && ntfsPossible_) {
                const QByteArray host = EntryPathAt(dfd, entry.hostName, host_);
                const auto ntfs = ReadNtfsAttributesOf(host.constData());
                entry.readOnly = ntfs && (*ntfs & kAttrReadOnly);
            }
        }
        entries->push_back(std::move(entry));
    }
    return Succeed();
}

bool OpenFolder::openFile(const QString& name, File* file) const {
    const QString path = path_ + u'\\' + name;
    const QByteArray host = name.toUtf8();
    if (state_ != State::Open || FaultHookInstalled() || name == QLatin1String(".") ||
        name == QLatin1String("..") || WindowsNameOf(host) != name)
        return file->open(path, OpenMode::OpenExisting, false);
    file->close();
    const int dfd = ::dirfd(dir_);
    struct stat st;
    if (::fstatat(dfd, host.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Another case of the name may be there: the path function looks for it.
        if (errno == ENOENT) return file->open(path, OpenMode::OpenExisting, false);
        Fail(errno);
    } else if (!S_ISREG(st.st_mode)) {
        SetLastError(Error::AccessDenied);
    } else if (file->openForReadingAt(dfd, host.constData())) {
        return true;
    }
    TracePathFailure("File::open(read)", path);
    return false;
}

bool OpenFolder::deleteFile(const Entry& entry) const {
    if (state_ != State::Open || !entry.direct || FaultHookInstalled())
        return DeleteFile(pathOf(entry));
    const int dfd = ::dirfd(dir_);
    struct stat st;
    if (::fstatat(dfd, entry.hostName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DeleteFile(pathOf(entry));
    // Read-only (by its mode, or by ntfs-3g's attribute): DeleteFile refuses it.
    if (S_ISDIR(st.st_mode) || IsReadOnlyFile(st)) return DeleteFile(pathOf(entry));
    if (ntfsPossible_) {
        const QByteArray host = EntryPathAt(dfd, entry.hostName, host_);
        if (auto ntfs = ReadNtfsAttributesOf(host.constData()); ntfs && (*ntfs & kAttrReadOnly))
            return DeleteFile(pathOf(entry));
    }
    if (::unlinkat(dfd, entry.hostName.constData(), 0) == 0) return Succeed();
    return DeleteFile(pathOf(entry));
}

bool OpenFolder::unlinkPlain(const Entry& entry) const {
    if (state_ != State::Open || !entry.direct || FaultHookInstalled() || entry.readOnly ||
        entry.info.kind == EntryKind::Folder)
        return false;
    if (::unlinkat(::dirfd(dir_), entry.hostName.constData(), 0) == 0) return Succeed();
    return Fail(errno);
}

bool OpenFolder::removeDirectory(const Entry& entry) const {
    if (state_ != State::Open || !entry.direct || FaultHookInstalled() ||
        entry.info.kind == EntryKind::File)
        return RemoveDirectory(pathOf(entry));
    const int flags = entry.info.kind == EntryKind::Folder ? AT_REMOVEDIR : 0;
    if (::unlinkat(::dirfd(dir_), entry.hostName.constData(), flags) == 0) return Succeed();
    return RemoveDirectory(pathOf(entry));
}

}  // namespace tw::platform
