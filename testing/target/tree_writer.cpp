#include "target/tree_writer.h"

#include "target/target_random.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tw::testing {

namespace {

constexpr uint64_t kDenseLimit = 1 << 20;
constexpr uint64_t kSparseHead = 4096;
constexpr size_t kChunk = 64 * 1024;

}  // namespace

void FillGenerated(uint64_t seed, uint64_t offset, char* data, size_t size) {
    // Eight bytes per step of the stream; the step of an offset is offset / 8.
    TargetRandom r(seed + (offset / 8) * 0x9E3779B97F4A7C15ULL);
    uint64_t word = r.next();
    size_t skip = size_t(offset % 8);
    for (size_t i = 0; i < size; ++i) {
        if (skip == 8) {
            word = r.next();
            skip = 0;
        }
        data[i] = char((word >> (8 * skip)) & 0xFF);
        ++skip;
    }
}

TreeWriter::TreeWriter(const QString& hostRoot, int64_t mtime)
    : root_(QFile::encodeName(hostRoot)), mtime_(mtime) {}

QByteArray TreeWriter::hostPath(const QString& relative) const {
    QString p = relative;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return root_ + '/' + QFile::encodeName(p);
}

bool TreeWriter::fail(const char* what, const QByteArray& path) {
    if (error_.isEmpty())
        error_ = QStringLiteral("%1 %2: %3")
                     .arg(QLatin1String(what), QFile::decodeName(path),
                          QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool TreeWriter::makeDir(const QString& relative) {
    if (relative.isEmpty() || dirs_.contains(relative)) return true;
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('\\'));
    if (slash > 0 && !makeDir(relative.left(slash))) return false;
    const QByteArray path = hostPath(relative);
    if (::mkdir(path.constData(), 0755) != 0 && errno != EEXIST) return fail("mkdir", path);
    dirs_.insert(relative);
    return true;
}

bool TreeWriter::makeParent(const QString& relative) {
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('\\'));
    return slash <= 0 || makeDir(relative.left(slash));
}

bool TreeWriter::writeBytes(const QString& relative, uint64_t size,
                            const std::function<void(char*, size_t, uint64_t)>& fill,
                            uint64_t dense) {
    if (!makeParent(relative)) return false;
    const QByteArray path = hostPath(relative);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("create", path);
    std::vector<char> buffer(size_t(std::min<uint64_t>(dense, kChunk)));
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < dense) {
        const size_t n = size_t(std::min<uint64_t>(dense - done, kChunk));
        fill(buffer.data(), n, done);
        const char* p = buffer.data();
        size_t left = n;
        while (left > 0) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            left -= size_t(w);
        }
        done += n;
    }
    if (ok && size > dense) ok = ::ftruncate(fd, off_t(size)) == 0;
    const struct timespec times[2] = {{time_t(mtime_), 0}, {time_t(mtime_), 0}};
    if (ok) ok = ::futimens(fd, times) == 0;
    if (!ok) {
        fail("write", path);
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) return fail("close", path);
    ++files_;
    return true;
}

bool TreeWriter::writeFile(const QString& relative, const QByteArray& content) {
    return writeBytes(
        relative, uint64_t(content.size()),
        [&](char* data, size_t n, uint64_t offset) {
            std::memcpy(data, content.constData() + offset, n);
        },
        uint64_t(content.size()));
}

bool TreeWriter::writeGenerated(const QString& relative, uint64_t size, uint64_t contentSeed) {
    const uint64_t dense = size > kDenseLimit ? kSparseHead : size;
    return writeBytes(
        relative, size,
        [&](char* data, size_t n, uint64_t offset) { FillGenerated(contentSeed, offset, data, n); },
        dense);
}

bool TreeWriter::stamp(const QString& relative) {
    const QByteArray path = hostPath(relative);
    const struct timespec times[2] = {{time_t(mtime_), 0}, {time_t(mtime_), 0}};
    if (::utimensat(AT_FDCWD, path.constData(), times, 0) != 0) return fail("utimensat", path);
    return true;
}

bool TreeWriter::makeSocket(const QString& relative) {
    if (!makeParent(relative)) return false;
    const QByteArray path = hostPath(relative);
    const qsizetype slash = path.lastIndexOf('/');
    // Bound through the folder's descriptor, so that a long path fits into sun_path.
    const int dir = ::open(path.left(slash).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("open", path.left(slash));
    const QByteArray bound = "/proc/self/fd/" + QByteArray::number(dir) + path.mid(slash);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = s >= 0 && size_t(bound.size()) < sizeof address.sun_path;
    if (ok) {
        std::memcpy(address.sun_path, bound.constData(), size_t(bound.size()));
        ok = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    if (!ok) fail("bind", path);
    if (s >= 0) ::close(s);
    ::close(dir);
    if (!ok) return false;
    const struct timespec times[2] = {{time_t(mtime_), 0}, {time_t(mtime_), 0}};
    if (::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("utimensat", path);
    ++files_;
    return true;
}

bool TreeWriter::link(const QString& existing, const QString& relative) {
    if (!makeParent(relative)) return false;
    const QByteArray from = hostPath(existing);
    const QByteArray to = hostPath(relative);
    if (::link(from.constData(), to.constData()) != 0) return fail("link", to);
    ++links_;
    return true;
}

}  // namespace tw::testing
