#include "platform/volume_identity.h"

#include "platform/mount_info.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::platform {

namespace {

const QString kUuidPrefix = QStringLiteral("uuid:");
const QString kFolderPrefix = QStringLiteral("folder:");

QString FolderIdentity(const QString& canonical) {
    struct stat st;
    if (::stat(QFile::encodeName(canonical).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return kFolderPrefix +
           QStringLiteral("%1:%2:").arg(quint64(st.st_dev)).arg(quint64(st.st_ino)) + canonical;
}

// A FUSE mount names its source as its daemon says; only one that root started is believed,
// else any user could mount something under the name of another volume's device.
bool SourceBelieved(const MountInfoLine& mount) {
    if (!mount.fileSystem.startsWith(QLatin1String("fuse"))) return true;
    for (const QString& option : mount.superOptions.split(QLatin1Char(',')))
        if (option == QLatin1String("user_id=0")) return true;
    return false;
}

// The UUID udev published for a device (readable without opening the device).
QString UuidFromUdev(const QString& device) {
    const QString canonical = QFileInfo(device).canonicalFilePath();
    if (canonical.isEmpty()) return {};
    const QDir dir(QStringLiteral("/dev/disk/by-uuid"));
    for (const QFileInfo& link : dir.entryInfoList(QDir::System | QDir::Files))
        if (link.canonicalFilePath() == canonical) return link.fileName();
    return {};
}

}  // namespace

QString FileSystemUuidOf(const QString& device) {
    // Never blocks on a FIFO or a terminal, and reads only devices and plain files.
    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return UuidFromUdev(device);
    struct stat st {};
    QString uuid;
    if (::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        if (blkid_probe probe = blkid_new_probe()) {
            if (blkid_probe_set_device(probe, fd, 0, 0) == 0 &&
                blkid_probe_enable_superblocks(probe, 1) == 0 &&
                blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE) ==
                    0 &&
                blkid_do_safeprobe(probe) == 0) {
                const char* value = nullptr;
                size_t length = 0;
                if (blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value)
                    uuid = QString::fromUtf8(value).trimmed();
            }
            blkid_free_probe(probe);
        }
    }
    ::close(fd);
    return uuid.isEmpty() && S_ISBLK(st.st_mode) ? UuidFromUdev(device) : uuid;
}

QString VolumeIdentityOf(const QString& hostDir) {
    const QString canonical = QFileInfo(hostDir).canonicalFilePath();
    if (canonical.isEmpty()) return {};
    // The last mount on the point is the one in sight.
    const MountInfoLine* top = nullptr;
    const std::vector<MountInfoLine> mounts = ReadMountInfo();
    for (const MountInfoLine& m : mounts)
        if (m.mountPoint == canonical) top = &m;
    if (top && top->root == QLatin1String("/") && top->source.startsWith(QLatin1Char('/')) &&
        canonical != QLatin1String("/") && SourceBelieved(*top)) {
        const QString uuid = FileSystemUuidOf(top->source);
        if (!uuid.isEmpty()) return kUuidPrefix + uuid;
    }
    return FolderIdentity(canonical);
}

bool IsFolderIdentity(const QString& identity) {
    return identity.startsWith(kFolderPrefix);
}

bool ParseFolderIdentity(const QString& identity, FolderIdentityParts* parts) {
    if (!IsFolderIdentity(identity)) return false;
    const QStringView rest = QStringView(identity).mid(kFolderPrefix.size());
    const qsizetype first = rest.indexOf(QLatin1Char(':'));
    const qsizetype second = first < 0 ? -1 : rest.indexOf(QLatin1Char(':'), first + 1);
    if (second < 0) return false;
    bool deviceOk = false, inodeOk = false;
    parts->device = rest.left(first).toULongLong(&deviceOk);
    parts->inode = rest.mid(first + 1, second - first - 1).toULongLong(&inodeOk);
    parts->path = rest.mid(second + 1).toString();
    return deviceOk && inodeOk && parts->path.startsWith(QLatin1Char('/'));
}

}  // namespace tw::platform
