/*
 * Turns the ROOT argument of a command into a root path the command can work on, and gives free
 * space back to disk images. OpenTargetRoot sorts the argument: a drive goes to ResolveTargetRoot,
 * an image target is attached and mounted by OpenImageTarget, and what remains is taken as a host
 * folder and given a drive letter. A failure writes its reason to err and leaves the root empty,
 * which is what callers test. For an image, the returned TargetRoot shares ownership of an
 * AttachedTarget, whose destructor detaches the image, so the TargetRoot must live as long as the
 * root is in use.
 */
#include "cli/cli.h"

#include "app/target_system.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "toolkit/sizes.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

namespace tw::cli {

namespace {

// Takes "D:" and "D:\Data" but not "D:Data". The size is tested before the third character is
// read, so a bare "D:" never reaches at(2).
bool IsDriveArgument(const QString& argument) {
    return !platform::DriveLetterOf(argument).isNull() &&
           (argument.size() == 2 || argument.at(2) == QLatin1Char('\\'));
}

// The host folder a ROOT argument names now, empty when none.
QString HostFolderOf(const QString& argument) {
    if (IsDriveArgument(argument)) {
        // A bare "D:" becomes "D:\", so that the root of the drive is resolved.
        QString root = argument;
        if (!root.endsWith(QLatin1Char('\\'))) root += QLatin1Char('\\');
        const platform::ResolvedPath resolved = platform::ResolvePath(root);
        return resolved ? resolved.host : QString();
    }
    // The canonical path has symbolic links resolved, so a link to a reserved folder is judged by
    // the folder it leads to.
    const QFileInfo info(argument);
    return info.isDir() ? info.canonicalFilePath() : QString();
}

// Refuses what no command may take as its target, with the reason on err.
bool Refused(const QString& argument, bool runningSystemDrive, const QString& host,
             QTextStream& err) {
    // For drive C: the answer is fixed without looking at host, so C: is refused whatever folder
    // it leads to.
    const platform::ReservedRoot reserved = runningSystemDrive
                                                ? platform::ReservedRoot::RunningSystem
                                                : platform::ReservedTargetRoot(host);
    if (reserved == platform::ReservedRoot::None) return false;
    if (reserved == platform::ReservedRoot::HostRoot)
        err << "tarnwick: " << argument << ": the host's root folder / is not a target\n";
    else if (runningSystemDrive || platform::IsInsideRunningSystemTree(host))
        err << "tarnwick: " << argument << ": the running system tree (drive C:) is not a target\n";
    else
        err << "tarnwick: " << argument
            << ": it holds the running system tree (drive C:, in the state directory), so it is "
               "not a target\n";
    return true;
}

// The NTFS partition of an image that holds Windows, when there is exactly one; each is
// looked at read-only. Otherwise -1, with the reason on err.
int WindowsPartition(imaging::DiskImage& image, const QString& argument, QTextStream& err) {
    std::vector<int> ntfs;
    for (const imaging::DiskPartition& part : image.table().partitions)
        if (part.ntfs) ntfs.push_back(part.number);
    if (ntfs.empty()) {
        err << "tarnwick: " << argument << ": the disk holds no NTFS partition\n";
        return -1;
    }
    QStringList windows;
    int found = -1;
    // Each candidate is mounted, tested and unmounted before the next. One that does not mount is
    // reported and passed over, so the others can still give an answer, while a failed unmount
    // ends the search.
    for (int number : ntfs) {
        imaging::AttachError error;
        const std::optional<imaging::MountedPartition> mounted =
            image.mountPartition(number, &error, true);
        if (!mounted) {
            err << "tarnwick: " << image.partitionLabel(number) << ": "
                << imaging::AttachErrorText(error) << '\n';
            continue;
        }
        if (IsSystemRoot(mounted->root)) {
            found = number;
            windows << image.partitionLabel(number);
        }
        QString unmountError;
        if (!image.unmountPartition(number, &unmountError)) {
            err << "tarnwick: " << unmountError << '\n';
            return -1;
        }
    }
    // found holds the last match, so it counts only when the list has one entry. With NTFS
    // partitions 1, 2 and 4, Windows on 2 alone returns 2; Windows on 2 and 4 returns -1 and names
    // both labels.
    if (windows.size() == 1) return found;
    if (windows.isEmpty()) {
        err << "tarnwick: " << argument << ": no NTFS partition of the disk holds Windows\n";
        return -1;
    }
    err << "tarnwick: " << argument << ": Windows is on several partitions; name one as "
        << windows.join(QStringLiteral(" or ")) << '\n';
    return -1;
}

// Attaches the image, settles on a partition and mounts it, read-only for TargetUse::Reading. On
// success the caller's TargetRoot becomes the owner of the attachment.
TargetRoot OpenImageTarget(const QString& argument, const imaging::ImageTarget& target,
                           TargetUse use, QTextStream& err) {
    imaging::AttachError error;
    const imaging::ImageAccess access = use == TargetUse::Writing ? imaging::ImageAccess::ReadWrite
                                                                  : imaging::ImageAccess::ReadOnly;
    // Made before the attach, so that each early return below drops the last reference and the
    // destructor detaches the image.
    auto attached = std::make_shared<AttachedTarget>();
    // The destructor writes to this stream, so the stream must outlive the last copy of the
    // returned TargetRoot.
    attached->err = &err;
    attached->image = imaging::DiskImage::attach(target.file, access, &error);
    if (!attached->image) {
        err << "tarnwick: " << argument << ": " << imaging::AttachErrorText(error) << '\n';
        return {};
    }
    int number = target.partition;
    // A negative partition means the argument named none. The search unmounts what it looked at,
    // so the chosen partition is mounted anew below with the access this use needs.
    if (number < 0) number = WindowsPartition(*attached->image, argument, err);
    if (number < 0) return {};
    const std::optional<imaging::MountedPartition> mounted =
        attached->image->mountPartition(number, &error, use == TargetUse::Reading);
    if (!mounted) {
        err << "tarnwick: " << argument << ": " << imaging::AttachErrorText(error) << '\n';
        return {};
    }
    // ReclaimImageSpace passes this number on later to say which partition to work on.
    attached->partition = number;
    // Operations recorded on this volume in an earlier run wait for its letter.
    if (use == TargetUse::Writing) platform::RunPendingRestartOperations();
    return TargetRoot{mounted->root, attached};
}

}  // namespace

// Runs when the last TargetRoot sharing the attachment goes. A destructor has no result to return,
// so a failed detach can only be told on err, and a target whose attach failed has nothing to
// detach.
AttachedTarget::~AttachedTarget() {
    QString error;
    if (image && !image->detach(&error) && err)
        *err << "tarnwick: " << image->file() << " could not be detached (" << error
             << "); the next start detaches it\n";
}

// Drives are sorted out first, so a path such as "D:\disk.img" is never parsed as an image target.
// The use matters for images only; drives and folders are resolved the same way for both.
TargetRoot OpenTargetRoot(const QString& argument, TargetUse use, QTextStream& err) {
    if (!IsDriveArgument(argument)) {
        if (const std::optional<imaging::ImageTarget> image = imaging::ParseImageTarget(argument))
            return OpenImageTarget(argument, *image, use, err);
    }
    return TargetRoot{ResolveTargetRoot(argument, err), nullptr};
}

// Works on the image while it is still attached through target. The file is measured before and
// after the call, and the second size is taken even when reclaiming fails, so a report with done
// false can still carry both.
ReclaimReport ReclaimImageSpace(const TargetRoot& target) {
    ReclaimReport report;
    if (!target.attached || !target.attached->image) {
        report.error = QStringLiteral("the target is no disk image");
        return report;
    }
    imaging::DiskImage& image = *target.attached->image;
    report.before = imaging::ImageFileSizeOf(image.file());
    report.done =
        image.reclaimFreeSpace(target.attached->partition, &report.discarded, &report.error);
    report.after = imaging::ImageFileSizeOf(image.file());
    return report;
}

// The byte counts become JSON numbers through double, which holds whole numbers exactly up to
// 2^53. The length is that of the file after the run.
QJsonObject ReclaimJson(const ReclaimReport& report) {
    return QJsonObject{{"done", report.done},
                       {"discardedBytes", double(report.discarded)},
                       {"imageBytesBefore", double(report.before.allocated)},
                       {"imageBytesAfter", double(report.after.allocated)},
                       {"imageLength", double(report.after.length)},
                       {"error", report.error}};
}

QString ReclaimLine(const ReclaimReport& report) {
    if (!report.done) return QStringLiteral("reclaim: ") + report.error;
    return QStringLiteral(
               "reclaim: %1 of free space discarded; the image file takes %2 "
               "before, %3 after (length %4)")
        .arg(FormatSize(report.discarded), FormatSize(report.before.allocated),
             FormatSize(report.after.allocated), FormatSize(report.after.length));
}

// To be asked once the target is open, since only then is it known whether an image is attached.
// True means the command must stop, and the reason is already on err.
bool ReclaimRefused(bool reclaim, const TargetRoot& target, QTextStream& err) {
    if (!reclaim || target.attached) return false;
    err << "tarnwick: --reclaim gives space back to a disk image; " << target.root << " is none\n";
    return true;
}

// C: counts in either case without being resolved, so the answer holds even when the path leads
// nowhere. Another argument is judged by the host folder behind it, which also catches a second
// drive letter for the same tree. The host's root folder and a missing folder give false.
bool NamesRunningSystemTree(const QString& argument) {
    if (IsDriveArgument(argument) && argument.at(0).toUpper() == QLatin1Char('C')) return true;
    const QString host = HostFolderOf(argument);
    return !host.isEmpty() &&
           platform::ReservedTargetRoot(host) == platform::ReservedRoot::RunningSystem;
}

// Returns the root in drive form, or an empty string once the reason is on err. Refused is asked
// before a host folder is mapped, so a reserved folder gets no letter here.
QString ResolveTargetRoot(const QString& argument, QTextStream& err) {
    platform::DriveMap& map = platform::DriveMap::instance();
    if (IsDriveArgument(argument)) {
        QString root = argument;
        // The letter is made upper case first, because the comparison with 'C' below depends on
        // it: "c:" becomes "C:\".
        root[0] = root[0].toUpper();
        if (!root.endsWith(QLatin1Char('\\'))) root += QLatin1Char('\\');
        // A letter kept for a volume that is not mounted names nothing, never another volume.
        if (const auto absent = map.absentVolume(root.at(0))) {
            err << "tarnwick: " << argument << ": drive " << root.left(2)
                << " belongs to the volume " << absent->identity << " (last seen at "
                << absent->path << "), which is not mounted\n";
            return {};
        }
        const platform::ResolvedPath resolved = platform::ResolvePath(root);
        if (!resolved) {
            err << "tarnwick: " << argument << ": " << platform::PathErrorText(resolved.error)
                << '\n';
            return {};
        }
        if (!platform::IsDirectory(root)) {
            err << "tarnwick: " << argument << ": not a folder\n";
            return {};
        }
        if (Refused(argument, root.at(0) == QLatin1Char('C'), resolved.host, err)) return {};
        return root;
    }
    const QFileInfo info(argument);
    if (!info.isDir()) {
        err << "tarnwick: " << argument << ": neither a Windows root nor a host folder\n";
        return {};
    }
    // The comparison with hostDir below is by text, so the folder has to be in canonical form.
    const QString host = info.canonicalFilePath();
    if (Refused(argument, false, host, err)) return {};
    // A folder that already has a letter keeps it instead of getting a second one. Z is passed
    // over, so a folder reached only through Z goes on to be mapped.
    for (const QString& drive : map.logicalDriveStrings())
        if (drive.at(0) != QLatin1Char('Z') && map.hostDir(drive.at(0)) == host) return drive;
    QChar letter;
    QString error;
    if (!map.mapRememberedFolder(host, &letter, &error)) {
        err << "tarnwick: " << argument << ": " << error << '\n';
        return {};
    }
    // Operations recorded on this folder in an earlier run wait for its letter.
    platform::RunPendingRestartOperations();
    return QString(letter) + QStringLiteral(":\\");
}

}  // namespace tw::cli
