/*
 * Finds programs by Windows or host name, splits Windows command lines into arguments, and runs a
 * program while handing its output to a sink. FindProgram looks in the running system's System32
 * before PATH, whereas FindHostProgram uses PATH alone. RunProcess blocks its caller: it spawns
 * the child with stdout and stderr on one pipe, reads that pipe to its end and only then collects
 * the exit status.
 */
#include "platform/process.h"

#include "platform/paths.h"
#include "platform/system.h"
#include "platform/trace.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

extern char** environ;

namespace tw::platform {

namespace {

bool IsBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry the execute permission too.
bool IsExecutableFile(const QString& hostPath) {
    if (hostPath.isEmpty()) return false;
    const QByteArray native = QFile::encodeName(hostPath);
    struct stat st;
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(native.constData(), X_OK) == 0;
}

bool EndsWithExe(const QString& name) {
    return name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
}

// The names a command may mean, in the order Windows tries them: a name without an
// extension gets ".exe" first.
QStringList CandidateNames(const QString& name) {
    // "tool.exe" gives "tool.exe" then "tool", so a Windows name can also find a host program that
    // has no extension.
    if (EndsWithExe(name)) return {name, name.left(name.size() - 4)};
    return {name + QStringLiteral(".exe"), name};
}

// A descriptor number above the standard ones, so that dup2 onto 1 and 2 always makes a
// fresh, inheritable copy.
int AboveStandard(int fd) {
    // Takes over fd: when it is moved, the old number is closed even if the copy failed, so after
    // -1 the caller has nothing left to close. Low numbers turn up when this process itself runs
    // with a standard descriptor closed.
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Owns the two spawn objects for the length of one RunProcess call. It cannot be copied, since
// each object must be destroyed exactly once.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // stdin from /dev/null, stdout and stderr onto the pipe, nothing else open; signals
    // back to their defaults and unblocked.
    bool prepare(int writeEnd) {
        // The child performs the file actions in the order they are added. The pipe is copied to 1
        // and 2 before everything from 3 up is closed, and writeEnd must lie above 2, or opening
        // /dev/null as 0 could replace it. The signal sets take effect only through the flags set
        // at the end.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, writeEnd, 1) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, writeEnd, 2) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// The first of names found in a folder of PATH, folder by folder.
QString SearchPath(const QStringList& names) {
    const QStringList path =
        qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // The folder order outranks the name order: with {"x.exe", "x"}, a "x" in the first folder is
    // taken before an "x.exe" in the second. An unset PATH finds nothing.
    for (const QString& dir : path) {
        if (!dir.startsWith(QLatin1Char('/'))) continue;  // never relative to the current folder
        for (const QString& name : names) {
            const QString full = dir + QLatin1Char('/') + name;
            if (IsExecutableFile(full)) return full;
        }
    }
    return {};
}

// Follows the shell's convention for a child ended by a signal: signal 9 gives 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// The first word follows simpler rules than the rest. A blank line gives an empty list, and a
// quote left open runs to the end of the line without an error.
QStringList SplitCommandLine(QStringView line) {
    QStringList argv;
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) return argv;

    // The program name: no escapes.
    QString program;
    if (line[i] == QLatin1Char('"')) {
        ++i;
        while (i < n && line[i] != QLatin1Char('"')) program += line[i++];
        // Steps over the closing quote. Text directly behind it starts the next argument, so "a"b
        // gives the program a and the argument b.
        if (i < n) ++i;
    } else {
        while (i < n && !IsBlank(line[i])) program += line[i++];
    }
    argv << program;

    QString current;
    // Tells an empty argument from none: a bare "" sets inToken while current stays empty, and so
    // still yields an argument.
    bool inToken = false;
    bool quoted = false;
    while (i < n) {
        const QChar c = line[i];
        if (IsBlank(c) && !quoted) {
            if (inToken) argv << current;
            current.clear();
            inToken = false;
            ++i;
            continue;
        }
        inToken = true;
        if (c == QLatin1Char('\\')) {
            qsizetype count = 0;
            while (i < n && line[i] == QLatin1Char('\\')) {
                ++count;
                ++i;
            }
            // Backslashes are special only in front of a quote. Three and a quote give one
            // backslash and a literal quote; four and a quote give two backslashes, and the quote
            // then opens or closes quoting. Elsewhere, as in C:\dir, they are kept as they are.
            if (i < n && line[i] == QLatin1Char('"')) {
                current += QString(count / 2, QLatin1Char('\\'));
                if (count % 2 == 1) {
                    current += QLatin1Char('"');
                    ++i;
                }
                // With an even count the quote is handled below on the next round.
            } else {
                current += QString(count, QLatin1Char('\\'));
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            // A doubled quote inside quotes yields one quote and also ends the quoting, so a blank
            // after it separates arguments: "a""b c" gives a"b and then c.
            if (quoted && i + 1 < n && line[i + 1] == QLatin1Char('"')) {
                current += QLatin1Char('"');
                quoted = false;
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        current += c;
        ++i;
    }
    if (inToken) argv << current;
    return argv;
}

QString FindProgram(const QString& name) {
    // A '/' would let the name lead out of the folder it is appended to in the searches below.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QChar(0))) return {};

    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':'))) {
        // A name with a path in it is not looked for in PATH. It must be absolute: "bin\tool" and
        // "C:tool" are both refused by ResolvePath and give an empty result.
        for (const QString& candidate : CandidateNames(name)) {
            const ResolvedPath resolved = ResolvePath(candidate);
            if (resolved && IsExecutableFile(resolved.host)) return resolved.host;
        }
        return {};
    }

    // The running system's tools, matched as Windows matches names.
    const QString system32 = RunningSystemRoot() + QStringLiteral("Windows\\System32\\");
    // This asks whether the path can be resolved at all, not whether the folder exists. When it is
    // refused, for instance because the drive is unmapped, the host tree is searched directly, and
    // there the case of the name must match.
    if (ResolvePath(system32)) {
        for (const QString& candidate : CandidateNames(name)) {
            const ResolvedPath resolved = ResolvePath(system32 + candidate);
            if (resolved && IsExecutableFile(resolved.host)) return resolved.host;
        }
    } else {
        const QString dir = RunningSystemTree() + QStringLiteral("/Windows/System32/");
        for (const QString& candidate : CandidateNames(name))
            if (IsExecutableFile(dir + candidate)) return dir + candidate;
    }

    return SearchPath(CandidateNames(name));
}

QString FindHostProgram(const QString& name) {
    // The name is taken exactly as given, with no ".exe" tried and the case respected.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QChar(0))) return {};
    return SearchPath({name});
}

ProcessResult RunProcess(const QString& program, const QStringList& argv, const OutputSink& sink,
                         size_t readSize) {
    ProcessResult result;
    // A read of 0 bytes returns 0, which the loop below would take for the end of the output.
    if (readSize == 0) readSize = 1;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    const int readEnd = AboveStandard(fds[0]);
    const int writeEnd = AboveStandard(fds[1]);
    if (readEnd < 0 || writeEnd < 0) {
        result.error = errno;
        if (readEnd >= 0) ::close(readEnd);
        if (writeEnd >= 0) ::close(writeEnd);
        return result;
    }

    const QByteArray nativeProgram = QFile::encodeName(program);
    std::vector<QByteArray> nativeArgs;
    // args points into the buffers of nativeArgs, so that vector must be complete before the
    // pointers are taken and must outlive the spawn.
    nativeArgs.reserve(size_t(argv.size()));
    for (const QString& arg : argv) nativeArgs.push_back(arg.toUtf8());
    std::vector<char*> args;
    args.reserve(nativeArgs.size() + 2);
    for (QByteArray& arg : nativeArgs) args.push_back(arg.data());
    // With an empty argv the program's own path serves as argv[0]. The closing null pointer marks
    // the end of the list for posix_spawn.
    if (args.empty()) args.push_back(const_cast<char*>(nativeProgram.constData()));
    args.push_back(nullptr);

    SpawnSetup setup;
    pid_t pid = -1;
    int spawnError = setup.prepare(writeEnd) ? 0 : EINVAL;
    // posix_spawn returns the error number instead of setting errno. It does not search PATH, so
    // program must already be a host path such as FindProgram returns.
    if (spawnError == 0)
        spawnError = ::posix_spawn(&pid, nativeProgram.constData(), setup.actions(),
                                   setup.attributes(), args.data(), environ);
    ::close(writeEnd);
    if (spawnError != 0) {
        ::close(readEnd);
        result.error = spawnError;
        if (TraceEnabled(TraceChannel::Commands))
            TraceLine(TraceChannel::Commands, "RunProcess", program, qt_error_string(spawnError));
        return result;
    }
    result.started = true;

    std::unique_ptr<char[]> buffer(new char[readSize]);
    // The output is drained before waitpid, because a child blocked on a full pipe would never
    // exit. The end comes only once no process holds the write end, which is why the parent closed
    // its own copy above; a grandchild that inherited it also keeps the loop going.
    for (;;) {
        const ssize_t got = ::read(readEnd, buffer.get(), readSize);
        if (got > 0) {
            // Runs on the calling thread, and the view is valid only during the call because the
            // next read overwrites the buffer. Without a sink the output is still read and
            // dropped.
            if (sink) sink(QByteArrayView(buffer.get(), got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(readEnd);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // If waitpid fails, exitCode keeps its initial value although started is true.
    if (waited == pid) result.exitCode = ExitCodeOf(status);
    return result;
}

ProcessResult RunProcess(const QString& program, const QStringList& argv, QByteArray* output) {
    return RunProcess(program, argv, [output](QByteArrayView chunk) {
        // Appends, so text already in *output stays in front. A null output discards everything.
        if (output) output->append(chunk);
    });
}

}  // namespace tw::platform
