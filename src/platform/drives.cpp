#include "platform/drives.h"

#include "platform/mount_info.h"
#include "platform/system.h"
#include "platform/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/xattr.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace tw::platform {

namespace {

bool IsPseudoFileSystem(const QString& type) {
    static const std::set<QString> pseudo = {
        "proc",      "sysfs",    "devtmpfs",   "devpts",  "tmpfs",       "ramfs",    "cgroup",
        "cgroup2",   "mqueue",   "debugfs",    "tracefs", "securityfs",  "pstore",   "bpf",
        "hugetlbfs", "configfs", "fusectl",    "autofs",  "binfmt_misc", "efivarfs", "nsfs",
        "overlay",   "squashfs", "rpc_pipefs", "nfsd",    "selinuxfs",   "devfs",    "iso9660"};
    return pseudo.count(type) > 0 || type.startsWith(QLatin1String("fuse."));
}

// ntfs-3g on an image file shows as plain "fuse"; its root answers ntfs-3g's attribute.
bool IsNtfs3gMount(const QString& type, const QString& mountPoint) {
    if (type != QLatin1String("fuse")) return false;
    uint32_t value = 0;
    return ::getxattr(QFile::encodeName(mountPoint).constData(), "system.ntfs_attrib", &value,
                      sizeof value) == ssize_t(sizeof value);
}

bool IsUnder(const QString& path, const QString& dir) {
    if (dir == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
    return path == dir || (path.startsWith(dir) && path.at(dir.size()) == QLatin1Char('/'));
}

QString CleanDir(const QString& dir) {
    QString clean = QDir::cleanPath(dir);
    return clean.isEmpty() ? QStringLiteral("/") : clean;
}

}  // namespace

DriveMap& DriveMap::instance() {
    static DriveMap map;
    return map;
}

std::vector<HostVolume> DetectHostVolumes() {
    std::vector<HostVolume> volumes;
    for (const MountInfoLine& m : ReadMountInfo()) {
        if (m.mountPoint == QLatin1String("/") || m.root != QLatin1String("/")) continue;
        if (IsPseudoFileSystem(m.fileSystem)) continue;
        if (m.fileSystem != QLatin1String("fuseblk") &&
            !m.source.startsWith(QLatin1String("/dev/")) &&
            !IsNtfs3gMount(m.fileSystem, m.mountPoint))
            continue;
        if (!QFileInfo(m.mountPoint).isDir()) continue;
        // A later mount over the same point hides the earlier one.
        std::erase_if(volumes, [&](const HostVolume& v) { return v.mountPoint == m.mountPoint; });
        volumes.push_back({m.mountPoint, m.source, m.fileSystem});
    }
    return volumes;
}

std::optional<HostVolume> VolumeOf(const QString& hostPath) {
    std::optional<HostVolume> best;
    int bestLength = -1;
    for (const MountInfoLine& m : ReadMountInfo()) {
        if (IsUnder(hostPath, m.mountPoint) && int(m.mountPoint.size()) >= bestLength) {
            bestLength = int(m.mountPoint.size());
            best = HostVolume{m.mountPoint, m.source,
                              IsNtfs3gMount(m.fileSystem, m.mountPoint) ? QStringLiteral("ntfs-3g")
                                                                        : m.fileSystem};
        }
    }
    return best;
}

bool ParseDriveOption(const QString& text, QChar* letter, QString* dir, QString* error) {
    if (text.size() < 4 || DriveIndex(text.at(0)) < 0 || text.at(1) != QLatin1Char(':') ||
        text.at(2) != QLatin1Char('=')) {
        if (error) *error = QStringLiteral("drive option must be X:=DIR: %1").arg(text);
        return false;
    }
    const QString path = text.mid(3);
    if (!QDir::isAbsolutePath(path) || !QFileInfo(path).isDir()) {
        if (error) *error = QStringLiteral("not an existing absolute directory: %1").arg(path);
        return false;
    }
    *letter = text.at(0).toUpper();
    *dir = CleanDir(path);
    return true;
}

bool AcceptRunningSystemDrive(const QString& dir, QString* error) {
    if (IsRunningSystemTree(dir)) return true;
    if (error)
        *error = QStringLiteral(
                     "C: is kept for the running system tree: %1 is not a running system tree "
                     "made by tarnwick (it has no %2)")
                     .arg(dir, RunningSystemMarkerName());
    return false;
}

bool DriveMap::initialise(const QString& runningSystemTree, const QStringList& driveOptions,
                          QString* error) {
    clear();
    setDrive(QLatin1Char('C'), runningSystemTree);
    setDrive(QLatin1Char('Z'), QStringLiteral("/"));
    char16_t next = u'D';
    // TARNWICK_DETECT_VOLUMES=0 leaves the host's volumes out (tests, scripted runs).
    const bool detect = qgetenv("TARNWICK_DETECT_VOLUMES") != "0";
    for (const HostVolume& volume : detect ? DetectHostVolumes() : std::vector<HostVolume>{}) {
        if (next >= u'Z') break;
        setDrive(QChar(next++), volume.mountPoint);
    }
    QStringList entries =
        QString::fromUtf8(qgetenv("TARNWICK_DRIVES")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    entries += driveOptions;
    for (const QString& entry : entries) {
        QChar letter;
        QString dir;
        if (!ParseDriveOption(entry, &letter, &dir, error) ||
            (letter == QLatin1Char('C') && !AcceptRunningSystemDrive(dir, error))) {
            if (TraceEnabled(TraceChannel::Drives))
                TraceLine(TraceChannel::Drives, "DriveMap::initialise", entry,
                          error ? *error : QString());
            return false;
        }
        setDrive(letter, dir);
    }
    exportToEnvironment();
    return true;
}

bool DriveMap::setDrive(QChar letter, const QString& hostDir, QString* error) {
    const int index = DriveIndex(letter);
    if (index < 0 || !QDir::isAbsolutePath(hostDir)) {
        if (error) *error = QStringLiteral("bad drive %1:=%2").arg(letter).arg(hostDir);
        return false;
    }
    std::unique_lock lock(mutex_);
    dirs_[size_t(index)] = CleanDir(hostDir);
    return true;
}

void DriveMap::removeDrive(QChar letter) {
    const int index = DriveIndex(letter);
    if (index < 0) return;
    std::unique_lock lock(mutex_);
    dirs_[size_t(index)].clear();
}

void DriveMap::clear() {
    std::unique_lock lock(mutex_);
    for (QString& dir : dirs_) dir.clear();
}

QString DriveMap::hostDir(QChar letter) const {
    const int index = DriveIndex(letter);
    if (index < 0) return {};
    std::shared_lock lock(mutex_);
    return dirs_[size_t(index)];
}

QStringList DriveMap::logicalDriveStrings() const {
    QStringList roots;
    std::shared_lock lock(mutex_);
    for (int i = 0; i < 26; ++i)
        if (!dirs_[size_t(i)].isEmpty()) roots << QString(QChar(u'A' + i)) + QStringLiteral(":\\");
    return roots;
}

std::optional<QChar> DriveMap::firstFreeLetter() const {
    std::shared_lock lock(mutex_);
    for (int i = 3; i < 26; ++i)
        if (dirs_[size_t(i)].isEmpty()) return QChar(u'A' + i);
    return std::nullopt;
}

std::optional<QString> DriveMap::windowsPathFor(const QString& hostPath) const {
    const QString path = CleanDir(hostPath);
    std::shared_lock lock(mutex_);
    int best = -1;
    for (int i = 0; i < 26; ++i) {
        const QString& dir = dirs_[size_t(i)];
        if (dir.isEmpty() || !IsUnder(path, dir)) continue;
        if (best < 0 || dir.size() > dirs_[size_t(best)].size()) best = i;
    }
    if (best < 0) return std::nullopt;
    const QString& dir = dirs_[size_t(best)];
    QString rest = dir == QLatin1String("/") ? path.mid(1) : path.mid(dir.size() + 1);
    rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QString(QChar(u'A' + best)) + QStringLiteral(":\\") + rest;
}

QString DriveMap::environmentValue() const {
    QStringList lines;
    std::shared_lock lock(mutex_);
    for (int i = 0; i < 26; ++i)
        if (!dirs_[size_t(i)].isEmpty())
            lines << QString(QChar(u'A' + i)) + QStringLiteral(":=") + dirs_[size_t(i)];
    return lines.join(QLatin1Char('\n'));
}

void DriveMap::exportToEnvironment() const {
    qputenv("TARNWICK_DRIVES", environmentValue().toUtf8());
}

}  // namespace tw::platform
