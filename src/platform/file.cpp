// The plain file handle and the whole-file helpers.
#include "platform/files.h"

#include "platform/files_internal.h"
#include "platform/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw::platform {

using namespace internal;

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
    if (openUntraced(path, mode, write)) return true;
    TracePathFailure(write ? "File::open(write)" : "File::open(read)", path);
    return false;
}

bool File::openUntraced(const QString& path, OpenMode mode, bool write) {
    close();
    BeneathPath at;
    if (!Resolve(path, &at)) return false;
    if (Injected(FileOperation::Open, path)) return false;
    const HostStat& stat = at.stat;
    const struct stat& st = stat.st;
    const bool exists = stat.exists();
    // Only a regular file is ever opened: never through a link, and never a FIFO, socket or
    // device, which could block a read for ever or act on being opened.
    if (exists && !S_ISREG(st.st_mode)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    if (exists && write && IsReadOnlyFile(st)) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (write ? O_RDWR : O_RDONLY);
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
    if (!at.reachable()) {
        if (at.parentError == ENOENT && mode != OpenMode::OpenExisting &&
            mode != OpenMode::TruncateExisting) {
            SetLastError(Error::PathNotFound);
            return false;
        }
        return Fail(at.parentError);
    }
    if (at.isDriveRoot()) {
        SetLastError(Error::AccessDenied);
        return false;
    }
    fd_ = ::openat(at.parentFd, at.leaf.constData(), flags, 0666);
    if (fd_ < 0) {
        if (errno == ENOENT && mode != OpenMode::OpenExisting &&
            mode != OpenMode::TruncateExisting) {
            SetLastError(Error::PathNotFound);
            return false;
        }
        return Fail(errno);
    }
    return finishOpen();
}

bool File::openForReadingAt(int folderFd, const char* name) {
    close();
    fd_ = ::openat(folderFd, name, O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_RDONLY);
    if (fd_ < 0) return Fail(errno == ELOOP ? EACCES : errno);
    return finishOpen();
}

bool File::finishOpen() {
    // What was opened may have been swapped for something else since it was looked at.
    struct stat opened;
    if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close();
        SetLastError(Error::AccessDenied);
        return false;
    }
    const int status = ::fcntl(fd_, F_GETFL);
    if (status < 0 || ::fcntl(fd_, F_SETFL, status & ~O_NONBLOCK) < 0) {
        const int err = errno;
        close();
        return Fail(err);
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
    readAll(&bytes, kNoReadLimit);
    return bytes;
}

bool File::readAll(QByteArray* bytes, uint64_t maxBytes) {
    bytes->clear();
    const int64_t length = size();
    if (length >= 0 && uint64_t(length) > maxBytes) {
        SetLastError(Error::FileTooLarge);
        return false;
    }
    // The length is a hint only: the file may grow while it is read.
    if (length > 0) bytes->reserve(qsizetype(length));
    char buffer[65536];
    for (;;) {
        const int64_t n = read(buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) break;
        if (uint64_t(bytes->size()) + uint64_t(n) > maxBytes) {
            bytes->clear();
            SetLastError(Error::FileTooLarge);
            return false;
        }
        bytes->append(buffer, qsizetype(n));
    }
    return Succeed();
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

bool ReadWholeFile(const QString& path, QByteArray* bytes, uint64_t maxBytes) {
    File file;
    if (!file.open(path, OpenMode::OpenExisting, false)) return false;
    if (file.readAll(bytes, maxBytes)) return true;
    TracePathFailure("ReadWholeFile", path);
    return false;
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes) {
    File file;
    return file.open(path, OpenMode::CreateAlways, true) && file.write(bytes);
}

uint64_t FileLength(const QString& path) {
    BeneathPath at;
    if (!Resolve(path, &at)) return 0;
    if (!at.stat.exists() || !S_ISREG(at.stat.st.st_mode)) return 0;
    return uint64_t(at.stat.st.st_size);
}

}  // namespace tw::platform
