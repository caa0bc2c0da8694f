// Things that are not plain files, put where a target keeps a file, and programs run with
// their peak memory: for the tests that no read of a target blocks or takes memory by the
// size of what it finds.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tw::testing {

enum class SpecialFile {
    Fifo,
    Socket,
    CharacterDevice,  // the null device's numbers
    Link,             // a symbolic link to a plain file beside it
    DanglingLink,     // a symbolic link to nothing
    Sparse,           // kSparseFileBytes of holes
};

inline constexpr uint64_t kSparseFileBytes = uint64_t(1536) << 20;

const char* SpecialFileName(SpecialFile kind);

// Creates the thing at hostPath (its folder too; whatever was there is replaced). False with
// *why when the host does not allow it (a device node without the right to make one).
bool MakeSpecialFile(const QString& hostPath, SpecialFile kind, QString* why);

struct ChildRun {
    bool started = false;
    bool timedOut = false;  // killed at the deadline
    int exitCode = -1;      // -1 when it did not exit by itself
    QByteArray out, err;
    uint64_t peakKiB = 0;  // the child's own peak resident set (wait4's ru_maxrss)
};

// Runs program with args and the environment changed by set (NAME=VALUE) and unset (NAME),
// its standard input closed, and waits for it until timeoutSeconds have passed.
ChildRun RunChild(const QString& program, const QStringList& args, const QStringList& set,
                  const QStringList& unset, int timeoutSeconds);

}  // namespace tw::testing
