// The headless front end's commands; each returns the process exit code.
#pragma once

#include "imaging/disk_image.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <memory>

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
// What a command does with its target: a disk image is attached read-only for reading.
enum class TargetUse { Reading, Writing };

// An image attached for a command: detached when the last holder lets go, a failure to
// detach said on err (the next start detaches what is left).
struct AttachedTarget {
    std::unique_ptr<imaging::DiskImage> image;
    int partition = -1;
    QTextStream* err = nullptr;
    ~AttachedTarget();
};

// ROOT as ResolveTargetRoot takes it, or a disk image file ("win7.qcow2", "win7.img#2"):
// the image is attached (read-only for reading) and the partition holding Windows is mounted
// at its drive letter; with several such partitions the user names one (FILE#N).
struct TargetRoot {
    QString root;  // empty when refused (the reason on err)
    std::shared_ptr<AttachedTarget> attached;
    explicit operator bool() const { return !root.isEmpty(); }
};
TargetRoot OpenTargetRoot(const QString& argument, TargetUse use, QTextStream& err);

// --reclaim: the free space of the target's partition discarded through the attach path and
// flushed, with the image file's size before and after.
struct ReclaimReport {
    bool done = false;
    uint64_t discarded = 0;
    imaging::ImageFileSize before, after;
    QString error;
};
ReclaimReport ReclaimImageSpace(const TargetRoot& target);
// Its JSON object and its text line.
QJsonObject ReclaimJson(const ReclaimReport& report);
QString ReclaimLine(const ReclaimReport& report);
// The usage error of --reclaim on a ROOT that is no disk image.
bool ReclaimRefused(bool reclaim, const TargetRoot& target, QTextStream& err);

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
