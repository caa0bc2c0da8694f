// The headless front end's commands; each returns the process exit code.
#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tw::cli {

// 0: done; 1: the system reported a failure (an error box) or did not do the work; 2: the
// command line (or an item it names) is wrong; 3: a question was answered no, or not asked
// because there is no terminal and no --yes.
enum ExitCode { kExitDone = 0, kExitFailure = 1, kExitUsage = 2, kExitDeclined = 3 };

struct Invocation {
    QString command;
    QStringList arguments;  // what follows the command, options included
    bool json = false;
};

struct Output {
    QTextStream& out;
    QTextStream& err;
};

// A Windows root ("D:\", "D:", "E:\Mount\Win7") made to end with "\", or a host folder mapped
// as a drive of its own (the letter the store keeps for it, the same on every run). Empty, with
// a message on err, when neither, when the letter belongs to a volume that is not mounted, and
// for what is never a target: the running system tree, a folder that holds it or lies in it,
// the host's "/".
QString ResolveTargetRoot(const QString& argument, QTextStream& err);
// Whether the argument names the running system tree (C:, a folder inside it or one that
// holds it), which no command takes as a target.
bool NamesRunningSystemTree(const QString& argument);

int RunTargets(const Invocation& invocation, Output& output);
int RunCheck(const Invocation& invocation, Output& output);
int RunScan(const Invocation& invocation, Output& output);
int RunClean(const Invocation& invocation, Output& output);
int RunComponents(const Invocation& invocation, Output& output);
int RunDrives(const Invocation& invocation, Output& output);
int RunStreamline(const Invocation& invocation, Output& output);
int RunRepair(const Invocation& invocation, Output& output);
int RunImages(const Invocation& invocation, Output& output);
int RunBackup(const Invocation& invocation, Output& output);
int RunRestore(const Invocation& invocation, Output& output);
int RunExclusions(const Invocation& invocation, Output& output);
// One line per image number of a WIM file, for the shell completion.
int PrintImageNumbers(const QString& wimFile, Output& output);

}  // namespace tw::cli
