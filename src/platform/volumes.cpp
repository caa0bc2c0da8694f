// Volume information and free space of a drive.
#include "platform/files.h"

#include "platform/drives.h"
#include "platform/files_internal.h"
#include "platform/process.h"
#include "platform/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tw::platform {

using namespace internal;

namespace {

QString WindowsFileSystemName(const QString& hostType) {
    if (hostType == QLatin1String("fuseblk") || hostType == QLatin1String("ntfs-3g") ||
        hostType == QLatin1String("ntfs") || hostType == QLatin1String("ntfs3"))
        return QStringLiteral("NTFS");
    if (hostType == QLatin1String("vfat") || hostType == QLatin1String("msdos"))
        return QStringLiteral("FAT32");
    if (hostType == QLatin1String("exfat")) return QStringLiteral("exFAT");
    return hostType;
}

// /dev/disk/by-label names a device's label, with blanks as \x20.
QString LabelOfDevice(const QString& device) {
    const QString canonical = QFileInfo(device).canonicalFilePath();
    if (canonical.isEmpty()) return {};
    QDir dir(QStringLiteral("/dev/disk/by-label"));
    for (const QFileInfo& link : dir.entryInfoList(QDir::System | QDir::Files)) {
        if (link.canonicalFilePath() != canonical) continue;
        QString label = link.fileName();
        for (qsizetype at = label.indexOf(QLatin1String("\\x"));
             at >= 0 && at + 3 < label.size() + 1;
             at = label.indexOf(QLatin1String("\\x"), at + 1)) {
            bool ok = false;
            const int code = label.mid(at + 2, 2).toInt(&ok, 16);
            if (ok) label.replace(at, 4, QChar(code));
        }
        return label;
    }
    // Image files and devices udev has not named: ask blkid.
    const QString blkid = FindHostProgram(QStringLiteral("blkid"));
    if (blkid.isEmpty()) return {};
    QByteArray output;
    const ProcessResult result =
        RunProcess(blkid,
                   {blkid, QStringLiteral("-o"), QStringLiteral("value"), QStringLiteral("-s"),
                    QStringLiteral("LABEL"), canonical},
                   &output);
    if (!result.started || result.exitCode != 0) return {};
    return QString::fromUtf8(output).section(QLatin1Char('\n'), 0, 0).trimmed();
}

QString DriveHostDir(const QString& root) {
    const QChar letter = DriveLetterOf(root);
    return letter.isNull() ? QString() : DriveMap::instance().hostDir(letter);
}

}  // namespace

namespace {

bool GetVolumeInformationUntraced(const QString& root, VolumeInformation* info) {
    const QString dir = DriveHostDir(root);
    struct stat st;
    if (dir.isEmpty() || ::stat(QFile::encodeName(dir).constData(), &st) != 0) {
        SetLastError(Error::PathNotFound);
        return false;
    }
    const auto volume = VolumeOf(dir);
    info->fileSystem = volume ? WindowsFileSystemName(volume->fileSystem) : QString();
    info->label = volume && volume->mountPoint == dir ? LabelOfDevice(volume->device) : QString();
    info->serial = uint32_t(st.st_dev);
    return Succeed();
}

bool GetDiskFreeSpaceUntraced(const QString& root, DiskSpace* space) {
    const QString dir = DriveHostDir(root);
    struct statvfs vfs;
    if (dir.isEmpty() || ::statvfs(QFile::encodeName(dir).constData(), &vfs) != 0 ||
        vfs.f_frsize == 0) {
        SetLastError(Error::PathNotFound);
        return false;
    }
    space->bytesPerSector = (vfs.f_frsize % 512 == 0) ? 512 : vfs.f_frsize;
    space->sectorsPerCluster = vfs.f_frsize / space->bytesPerSector;
    // Free space as the caller may use it: root may also fill the reserved blocks.
    space->freeClusters = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    space->totalClusters = vfs.f_blocks;
    return Succeed();
}

}  // namespace

bool GetVolumeInformation(const QString& root, VolumeInformation* info) {
    if (GetVolumeInformationUntraced(root, info)) return true;
    TracePathFailure("GetVolumeInformation", root);
    return false;
}

bool GetDiskFreeSpace(const QString& root, DiskSpace* space) {
    if (GetDiskFreeSpaceUntraced(root, space)) return true;
    TracePathFailure("GetDiskFreeSpace", root);
    return false;
}

}  // namespace tw::platform
