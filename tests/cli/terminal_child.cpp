/*
 * Runs a program on a pseudo-terminal so that a test can watch its output, type an interrupt and
 * collect its status. waitFor and wait both call read while polling waitpid, so output gathers in
 * shown_ as they wait. Whichever sees the child end sets ended_, after which status_ is final and
 * the process is not waited for again.
 */
#include "cli/terminal_child.h"

#include <QRegularExpression>

#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tw::cli::test {

TerminalChild::TerminalChild(const QString& program, const QStringList& arguments,
                             const QProcessEnvironment& environment) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const QByteArray slave = ::ptsname(master_);
    std::vector<QByteArray> words{program.toLocal8Bit()};
    for (const QString& a : arguments) words.push_back(a.toLocal8Bit());
    std::vector<QByteArray> variables;
    for (const QString& v : environment.toStringList()) variables.push_back(v.toLocal8Bit());
    // These hold pointers into the strings above, so words and variables must not change before
    // execve. Everything is built before the fork, leaving the child little but system calls.
    std::vector<char*> argv, envp;
    for (QByteArray& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (QByteArray& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // A session of its own whose controlling terminal is the pseudo-terminal.
        ::setsid();
        const int fd = ::open(slave.constData(), O_RDWR);
        if (fd < 0) ::_exit(127);
        ::ioctl(fd, TIOCSCTTY, 0);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // If the terminal was opened as 0, 1 or 2, closing it would take away a standard stream.
        if (fd > 2) ::close(fd);
        // Ignored signals stay ignored across execve, so an interrupt could otherwise be lost.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

TerminalChild::~TerminalChild() {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    // Closed last because wait still reads from it.
    if (master_ >= 0) ::close(master_);
}

// Takes at most one chunk of 4096 bytes; a timeout, an error or end of output leaves shown_ as it
// was.
void TerminalChild::read(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) shown_.append(buffer, n);
}

bool TerminalChild::waitFor(const std::function<bool(const QByteArray&)>& condition) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition(shown_)) return true;
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        if (ended_) {
            read(0);
            return condition(shown_);
        }
        read(1);
    }
    return false;
}

// Sends the terminal's own interrupt character, which the terminal turns into SIGINT while signal
// characters are enabled.
void TerminalChild::typeInterrupt() {
    struct termios modes {};
    ::tcgetattr(master_, &modes);
    const char interrupt = char(modes.c_cc[VINTR]);
    [[maybe_unused]] const ssize_t n = ::write(master_, &interrupt, 1);
}

// Returns the raw waitpid status, or -1 without a child. After 120 seconds the child is killed.
int TerminalChild::wait() {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended_) {
        // A child blocked on a full terminal would never exit, so its output is drained here.
        read(10);
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            ended_ = true;
        }
    }
    read(0);
    return status_;
}

// Later matches replace earlier ones: redraws of 10% and then 40% give 40, and no match gives -1.
int LastPercent(const QByteArray& shown) {
    static const QRegularExpression line(QStringLiteral("\\r\\x1b\\[K(\\d+)%"));
    int percent = -1;
    auto it = line.globalMatch(QString::fromUtf8(shown));
    while (it.hasNext()) percent = it.next().captured(1).toInt();
    return percent;
}

}  // namespace tw::cli::test
