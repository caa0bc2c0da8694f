/*
 * Cleans up after killed runs at program start and turns each outcome into a message for the user.
 * Interrupt handling is installed first, then left images are detached, then left volumes are
 * mounted back, and the messages keep that order. A failure becomes a message and does not stop
 * the remaining work.
 */
#include "backup/interrupted_runs.h"

#include "backup/backup_messages.h"
#include "imaging/disk_image.h"
#include "imaging/interruption.h"
#include "imaging/volume_mounts.h"

namespace tw {

namespace {

// The outcomes with a fixed sentence ignore report.error; Failed passes it on. Remounted is listed
// to complete the switch, since the caller asks for a reason only when a volume was not mounted
// back.
QString Reason(const imaging::RemountReport& report) {
    using imaging::RemountOutcome;
    switch (report.outcome) {
        case RemountOutcome::OtherMounted:
            return QStringLiteral("那里已经挂载了别的设备。");
        case RemountOutcome::PointMissing:
            return QStringLiteral("挂载点已不是文件夹。");
        case RemountOutcome::DeviceMissing:
            return QStringLiteral("找不到这个设备，下次启动时再试。");
        case RemountOutcome::OtherVolume:
            return QStringLiteral("设备上已经是另一个分区。");
        case RemountOutcome::NotNtfs:
            return QStringLiteral("设备上没有 NTFS 分区（格式化可能被中断）。");
        case RemountOutcome::DeviceInUse:
            return QStringLiteral("另一个程序正在使用这个设备，下次启动时再试。");
        case RemountOutcome::Failed:
        case RemountOutcome::Remounted:
            break;
    }
    return report.error;
}

}  // namespace

std::vector<Message> RecoverInterruptedRuns() {
    // Comes before the recovery, so that the handling is already in place while images are
    // detached and volumes mounted.
    imaging::InstallInterruptHandling();
    std::vector<Message> messages;
    // Images first: a volume of an attached image that a killed capture left down goes with
    // its image instead of being mounted back.
    for (const imaging::DetachReport& report : imaging::DetachLeftImages()) {
        if (report.detached)
            messages.push_back(MessageOf(BackupMessage::ImageDetached, {report.image}));
        else
            messages.push_back(
                MessageOf(BackupMessage::ImageDetachFailed, {report.image, report.error}));
    }
    for (const imaging::RemountReport& report : imaging::RemountLeftVolumes()) {
        const QString& device = report.volume.source;
        const QString& point = report.volume.mountPoint;
        if (report.outcome == imaging::RemountOutcome::Remounted)
            messages.push_back(MessageOf(BackupMessage::VolumeRemounted, {device, point}));
        else
            messages.push_back(
                MessageOf(BackupMessage::RemountFailed, {device, point, Reason(report)}));
    }
    return messages;
}

}  // namespace tw
