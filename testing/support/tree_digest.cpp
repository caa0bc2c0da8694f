#include "support/tree_digest.h"

#include <QCryptographicHash>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tw::testing {

namespace {

QByteArray ContentHash(int dirfd, const char* name) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "unreadable";
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        hash.addData(QByteArrayView(buffer, n));
    }
    ::close(fd);
    return hash.result().toHex().left(16);
}

void Walk(int dirfd, const QByteArray& prefix, QStringList* lines) {
    const int listFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    std::vector<QByteArray> names;
    while (dirent* d = ::readdir(dir)) {
        const char* raw = d->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        names.emplace_back(raw);
    }
    std::sort(names.begin(), names.end());
    for (const QByteArray& name : names) {
        struct stat st;
        if (::fstatat(::dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const QByteArray path = prefix + name;
        QByteArray line = path + " ino=" + QByteArray::number(quint64(st.st_ino)) +
                          " links=" + QByteArray::number(quint64(st.st_nlink)) +
                          " mode=" + QByteArray::number(st.st_mode, 8);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlinkat(::dirfd(dir), name.constData(), target, sizeof target);
            line += " link=" + QByteArray(target, n > 0 ? n : 0);
        } else if (S_ISREG(st.st_mode)) {
            line += " size=" + QByteArray::number(qint64(st.st_size)) +
                    " data=" + ContentHash(::dirfd(dir), name.constData());
        }
        lines->append(QString::fromUtf8(line));
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(::dirfd(dir), name.constData(),
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                Walk(child, path + '/', lines);
                ::close(child);
            }
        }
    }
    ::closedir(dir);
}

}  // namespace

TreeDigest DigestTree(const QString& hostFolder) {
    TreeDigest digest;
    const int fd =
        ::open(QFile::encodeName(hostFolder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        digest.lines << QStringLiteral("(missing)");
    } else {
        Walk(fd, QByteArray(), &digest.lines);
        ::close(fd);
    }
    digest.hash = QCryptographicHash::hash(digest.lines.join(QLatin1Char('\n')).toUtf8(),
                                           QCryptographicHash::Sha256);
    return digest;
}

QString DigestDifference(const TreeDigest& before, const TreeDigest& after) {
    QString text;
    for (const QString& line : before.lines)
        if (!after.lines.contains(line)) text += QStringLiteral("- ") + line + QLatin1Char('\n');
    for (const QString& line : after.lines)
        if (!before.lines.contains(line)) text += QStringLiteral("+ ") + line + QLatin1Char('\n');
    return text;
}

}  // namespace tw::testing
