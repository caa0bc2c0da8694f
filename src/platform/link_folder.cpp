#include "platform/link_folder.h"

#include "platform/files_internal.h"
#include "platform/paths.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tw::platform {

using internal::Fail;
using internal::Injected;
using internal::IsReadOnlyFile;
using internal::Succeed;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool StatAt(int fd, const QByteArray& name, struct stat* st) {
    return ::fstatat(fd, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

LinkFolder::~LinkFolder() {
    close();
}

void LinkFolder::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    entries_.clear();
    byLowerName_.clear();
}

bool LinkFolder::open(const QString& windowsPath) {
    close();
    path_ = windowsPath;
    BeneathPath at;
    if (!internal::Resolve(windowsPath, &at)) return false;
    fd_ = internal::OpenFolderAt(at, windowsPath);
    if (fd_ < 0) return false;
    return list();
}

bool LinkFolder::open(const LinkFolder& parent, const QString& name) {
    close();
    path_ = parent.pathOf(name);
    if (!parent.isOpen()) return false;
    // The name as given first, then its spelling on disk, as a Windows path resolves.
    fd_ = ::openat(parent.fd_, QFile::encodeName(name).constData(), kFolderFlags);
    if (fd_ < 0 && errno == ENOENT) {
        const auto it = parent.byLowerName_.constFind(name.toLower());
        if (it != parent.byLowerName_.constEnd())
            fd_ = ::openat(parent.fd_, it->constData(), kFolderFlags);
    }
    if (fd_ < 0) return Fail(errno);
    return list();
}

bool LinkFolder::list() {
    // Read straight from the folder's descriptor: no second descriptor for a directory stream.
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t n = ::getdents64(fd_, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            const int err = errno;
            close();
            return Fail(err);
        }
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += d->d_reclen;
            const char* raw = d->d_name;
            if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
            Entry entry;
            entry.hostName = QByteArray(raw);
            entry.name = QFile::decodeName(entry.hostName);
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (!StatAt(fd_, entry.hostName, &st)) continue;  // vanished while listing
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            entry.kind = type == DT_DIR   ? EntryKind::Folder
                         : type == DT_LNK ? EntryKind::Link
                                          : EntryKind::File;
            byLowerName_.insert(entry.name.toLower(), entry.hostName);
            entries_.push_back(std::move(entry));
        }
    }
    return Succeed();
}

bool LinkFolder::spelledAsListed(const QString& name) const {
    const auto it = byLowerName_.constFind(name.toLower());
    return it == byLowerName_.constEnd() || *it == QFile::encodeName(name);
}

bool LinkFolder::createHardLink(const QString& name, const LinkFolder& from,
                                const QString& existing) {
    if (!isOpen() || !from.isOpen() || DriveLetterOf(path_) != DriveLetterOf(from.path_) ||
        !spelledAsListed(name) || !from.spelledAsListed(existing))
        return CreateHardLink(pathOf(name), from.pathOf(existing));
    if (internal::FaultHookInstalled() &&
        Injected(FileOperation::CreateLink, from.pathOf(existing)))
        return false;
    const QByteArray host = QFile::encodeName(name);
    if (::linkat(from.fd_, QFile::encodeName(existing).constData(), fd_, host.constData(), 0) != 0)
        // The path function tells why, as it would have (it asks the fault hook again).
        return CreateHardLink(pathOf(name), from.pathOf(existing));
    byLowerName_.insert(name.toLower(), host);
    return Succeed();
}

std::optional<LinkFolder::Identity> LinkFolder::identity(const QString& name) const {
    struct stat st;
    if (!isOpen() || !spelledAsListed(name) || !StatAt(fd_, QFile::encodeName(name), &st))
        return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

bool LinkFolder::replace(const QString& source, const QString& destination,
                         std::optional<Identity> sourceIdentity) {
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    struct stat destinationStat;
    if (!isOpen() || !spelledAsListed(source) || !spelledAsListed(destination))
        return MoveFile(pathOf(source), pathOf(destination), kMoveReplaceExisting);
    if (!sourceIdentity) {
        struct stat sourceStat;
        if (!StatAt(fd_, from, &sourceStat))
            return MoveFile(pathOf(source), pathOf(destination), kMoveReplaceExisting);
        sourceIdentity = Identity{sourceStat.st_dev, sourceStat.st_ino};
    }
    if (StatAt(fd_, to, &destinationStat)) {
        // Refusals and two names of one file are the path function's.
        if (S_ISDIR(destinationStat.st_mode) || IsReadOnlyFile(destinationStat) ||
            (destinationStat.st_ino == sourceIdentity->ino &&
             destinationStat.st_dev == sourceIdentity->dev))
            return MoveFile(pathOf(source), pathOf(destination), kMoveReplaceExisting);
    } else if (errno != ENOENT) {
        return MoveFile(pathOf(source), pathOf(destination), kMoveReplaceExisting);
    }
    if (internal::FaultHookInstalled() && Injected(FileOperation::Move, pathOf(source)))
        return false;
    if (::renameat(fd_, from.constData(), fd_, to.constData()) != 0) return Fail(errno);
    byLowerName_.remove(source.toLower());
    byLowerName_.insert(destination.toLower(), to);
    return Succeed();
}

void LinkFolder::forget(const QString& name) {
    const auto it = byLowerName_.constFind(name.toLower());
    if (it != byLowerName_.constEnd() && *it == QFile::encodeName(name)) byLowerName_.erase(it);
}

}  // namespace tw::platform
