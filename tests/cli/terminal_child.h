// The real program as a child on a terminal of its own (a pseudo-terminal): its progress
// lines as a user sees them, Ctrl-C typed at that terminal, and how it ended.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

namespace tw::cli::test {

class TerminalChild {
  public:
    TerminalChild(const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& environment);
    ~TerminalChild();
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reads the terminal and checks the condition (on what it showed, and on anything else)
    // until it holds, the child has ended, or a generous deadline has passed.
    bool waitFor(const std::function<bool(const QByteArray& shown)>& condition);
    // Types Ctrl-C: the terminal sends SIGINT to its foreground process group.
    void typeInterrupt();
    // Waits for the end; the wait status.
    int wait();
    bool ended() const { return ended_; }
    QByteArray shown() const { return shown_; }

  private:
    void read(int timeoutMs);
    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    int status_ = 0;
    QByteArray shown_;
};

// The last percentage a progress line showed ("\r\033[K42%"), or -1.
int LastPercent(const QByteArray& shown);

}  // namespace tw::cli::test
