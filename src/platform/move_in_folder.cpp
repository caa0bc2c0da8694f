#include "platform/move_in_folder.h"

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

MoveInFolder::~MoveInFolder() {
    close();
}

void MoveInFolder::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    byLowerName_.clear();
}

bool MoveInFolder::open(const QString& windowsPath) {
    close();
    path_ = windowsPath;
    BeneathPath at;
    if (!internal::Resolve(windowsPath, &at)) return false;
    fd_ = internal::OpenFolderAt(at, windowsPath);
    if (fd_ < 0) return false;
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t n = ::getdents64(fd_, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            const int err = errno;
            close();
            return internal::Fail(err);
        }
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += d->d_reclen;
            const char* raw = d->d_name;
            if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
            // A host name without a Windows name is never the entry a Windows path means.
            if (const std::optional<QString> name = WindowsNameOf(raw))
                byLowerName_.insert(name->toLower(), QByteArray(raw));
        }
    }
    return internal::Succeed();
}

bool MoveInFolder::contains(const QString& name) const {
    return byLowerName_.contains(name.toLower());
}

namespace {

// One component: a name the folder's descriptor can take as it is.
bool IsPlainName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QChar(0));
}

}  // namespace

std::optional<QByteArray> MoveInFolder::listedAs(const QString& name) const {
    const auto it = byLowerName_.constFind(name.toLower());
    if (it == byLowerName_.constEnd() || *it != QFile::encodeName(name)) return std::nullopt;
    return *it;
}

bool MoveInFolder::moveIn(MoveInFolder& from, const QString& fromName, const QString& name) {
    const QString source = from.pathOf(fromName);
    if (!isOpen() || !from.isOpen() || !IsPlainName(name) || !IsPlainName(fromName) ||
        contains(name) || DriveLetterOf(source) != DriveLetterOf(path_))
        return MoveFile(source, pathOf(name), 0);
    const std::optional<QByteArray> fromHost = from.listedAs(fromName);
    if (!fromHost) return MoveFile(source, pathOf(name), 0);
    if (internal::FaultHookInstalled() && internal::Injected(FileOperation::Move, source))
        return false;
    const QByteArray host = QFile::encodeName(name);
    if (::renameat2(from.fd_, fromHost->constData(), fd_, host.constData(), RENAME_NOREPLACE) != 0)
        return MoveFile(source, pathOf(name), 0);
    from.byLowerName_.remove(fromName.toLower());
    byLowerName_.insert(name.toLower(), host);
    return internal::Succeed();
}

bool MoveInFolder::moveIn(const QString& source, const QString& name) {
    if (!isOpen() || !IsPlainName(name) || contains(name) ||
        DriveLetterOf(source) != DriveLetterOf(path_))
        return MoveFile(source, pathOf(name), 0);
    BeneathPath from;
    if (!internal::Resolve(source, &from)) return false;
    if (!from.reachable() || !from.stat.exists() || from.isDriveRoot())
        return MoveFile(source, pathOf(name), 0);
    if (internal::FaultHookInstalled() && internal::Injected(FileOperation::Move, source))
        return false;
    const QByteArray host = QFile::encodeName(name);
    if (::renameat2(from.parentFd, from.leaf.constData(), fd_, host.constData(),
                    RENAME_NOREPLACE) != 0)
        // The path function tells why, as it would have (it asks the fault hook again).
        return MoveFile(source, pathOf(name), 0);
    byLowerName_.insert(name.toLower(), host);
    return internal::Succeed();
}

}  // namespace tw::platform
