#include "app/target_system.h"

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "toolkit/sizes.h"
#include "toolkit/tasks.h"

#include <vector>

namespace tw {

QStringList ListLogicalDrives() {
    return platform::DriveMap::instance().logicalDriveStrings();
}

bool IsSystemRoot(const QString& root) {
    // The running system tree, a folder holding it or inside it, and the host's "/" are never
    // targets, whatever they hold.
    const QString host = platform::HostPath(root);
    if (host.isEmpty() || platform::ReservedTargetRoot(host) != platform::ReservedRoot::None)
        return false;
    if (platform::GetFileAttributes(root + QStringLiteral("Windows\\System32\\taskmgr.exe")) ==
        platform::kInvalidAttributes)
        return false;
    if (platform::IsDirectory(root + QStringLiteral("sources"))) return false;
    return platform::IsDirectory(root + QStringLiteral("Windows\\WinSxS"));
}

QStringList FindTargetRoots(QStringList* addedPaths) {
    const QStringList drives = ListLogicalDrives();
    // One slot per drive keeps the drive order whatever order the tests finish in.
    std::vector<char> passed(size_t(drives.size()), 0);
    ParallelFor(drives.size(), [&](int64_t i) { passed[size_t(i)] = IsSystemRoot(drives[i]); });
    QStringList roots;
    for (qsizetype i = 0; i < drives.size(); ++i)
        if (passed[size_t(i)]) roots << drives[i];
    QStringList kept;
    for (const QString& path : *addedPaths)
        if (IsSystemRoot(path)) kept << path;
    *addedPaths = kept;
    return roots + kept;
}

TargetSystem DescribeTarget(const QString& root) {
    TargetSystem target;
    target.root = root;
    target.mounted = root.size() != 3;
    target.architecture = platform::IsDirectory(root + QStringLiteral("Windows\\SysWOW64"))
                              ? QStringLiteral("x64")
                              : QStringLiteral("x86");
    if (!target.mounted) {
        platform::VolumeInformation volume;
        if (platform::GetVolumeInformation(root, &volume))
            target.volumeLabel = volume.label.left(49);
        target.totalBytes = DiskTotalBytes(root);
        target.usedBytes = DiskUsedBytes(root);
    }
    return target;
}

QStringList TargetRowTexts(const TargetSystem& target, bool identified) {
    const QString unknown = QStringLiteral("无法统计");
    return {target.root,
            target.mounted ? QStringLiteral("挂载路径") : target.volumeLabel,
            identified ? target.productName : QStringLiteral("正在检查……"),
            target.architecture,
            target.mounted ? unknown : FormatSize(target.totalBytes),
            target.mounted ? unknown : FormatSize(target.usedBytes)};
}

}  // namespace tw
