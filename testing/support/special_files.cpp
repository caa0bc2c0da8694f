#include "support/special_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace tw::testing {

const char* SpecialFileName(SpecialFile kind) {
    switch (kind) {
        case SpecialFile::Fifo:
            return "fifo";
        case SpecialFile::Socket:
            return "socket";
        case SpecialFile::CharacterDevice:
            return "character device";
        case SpecialFile::Link:
            return "link";
        case SpecialFile::DanglingLink:
            return "dangling link";
        case SpecialFile::Sparse:
            return "sparse file";
    }
    return "?";
}

bool MakeSpecialFile(const QString& hostPath, SpecialFile kind, QString* why) {
    QDir().mkpath(QFileInfo(hostPath).absolutePath());
    const QByteArray path = QFile::encodeName(hostPath);
    ::unlink(path.constData());
    int rc = 0;
    switch (kind) {
        case SpecialFile::Fifo:
            rc = ::mkfifo(path.constData(), 0644);
            break;
        case SpecialFile::Socket:
            rc = ::mknod(path.constData(), S_IFSOCK | 0644, 0);
            break;
        case SpecialFile::CharacterDevice:
            rc = ::mknod(path.constData(), S_IFCHR | 0644, makedev(1, 3));
            break;
        case SpecialFile::Link: {
            const QString target = hostPath + QStringLiteral(".target");
            QFile file(target);
            if (!file.open(QIODevice::WriteOnly) || file.write("[Version]\r\n") < 0) {
                *why = QStringLiteral("cannot write ") + target;
                return false;
            }
            file.close();
            rc = ::symlink(QFile::encodeName(QFileInfo(target).fileName()).constData(),
                           path.constData());
            break;
        }
        case SpecialFile::DanglingLink:
            rc = ::symlink("nothing-here", path.constData());
            break;
        case SpecialFile::Sparse: {
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            rc = fd < 0 ? -1 : ::ftruncate(fd, off_t(kSparseFileBytes));
            const int err = errno;
            if (fd >= 0) ::close(fd);
            errno = err;
            break;
        }
    }
    if (rc != 0) {
        *why = QStringLiteral("%1: %2").arg(SpecialFileName(kind),
                                            QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

ChildRun RunChild(const QString& program, const QStringList& args, const QStringList& set,
                  const QStringList& unset, int timeoutSeconds) {
    ChildRun run;
    std::vector<QByteArray> argBytes{QFile::encodeName(program)};
    for (const QString& a : args) argBytes.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envBytes;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('='));
        bool drop = false;
        for (const QString& n : unset) drop |= name == n.toUtf8();
        for (const QString& s : set) drop |= name == s.left(s.indexOf(u'=')).toUtf8();
        if (!drop) envBytes.push_back(entry);
    }
    for (const QString& s : set) envBytes.push_back(s.toUtf8());
    std::vector<char*> envp;
    for (QByteArray& e : envBytes) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    run.started = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    QByteArray* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, int(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, qsizetype(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    // A child that closed its output may still run: it gets the rest of the time.
    if (!run.timedOut) {
        const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd exited{pidfd, POLLIN, 0};
            if (::poll(&exited, 1, int(std::max<int64_t>(0, left.count()))) == 0) {
                run.timedOut = true;
                ::kill(pid, SIGKILL);
            }
            ::close(pidfd);
        }
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.peakKiB = uint64_t(usage.ru_maxrss);
    return run;
}

}  // namespace tw::testing
