/*
 * Keeps the table from drive letters to host folders and fills it from the host's mounts, the
 * store of remembered drives, the environment and the caller's options. DriveMap::initialise runs
 * the whole path: it checks the given entries, sets C: and Z:, lets assignRemembered place
 * remembered and detected volumes, then lays the given entries on top and exports the result.
 * Three arrays indexed by letter (A is 0) hold folder, identity and absent volume, and mutex_
 * guards them. The lock is not recursive, so methods release it before they call another that
 * takes it.
 */
#include "platform/drives.h"

#include "platform/mount_info.h"
#include "platform/system.h"
#include "platform/trace.h"
#include "platform/volume_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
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
    // The prefix catches FUSE types with a subtype, such as fuse.sshfs; plain fuse and fuseblk
    // pass and are judged by the caller.
    return pseudo.count(type) > 0 || type.startsWith(QLatin1String("fuse."));
}

// ntfs-3g on an image file shows as plain "fuse"; its root answers ntfs-3g's attribute.
bool IsNtfs3gMount(const QString& type, const QString& mountPoint) {
    if (type != QLatin1String("fuse")) return false;
    uint32_t value = 0;
    // Only an answer of exactly four bytes counts; an error gives -1 and so means no.
    return ::getxattr(QFile::encodeName(mountPoint).constData(), "system.ntfs_attrib", &value,
                      sizeof value) == ssize_t(sizeof value);
}

// Compares whole path parts: /mnt/a holds /mnt/a/b but not /mnt/ab. Apart from "/", dir must have
// no trailing slash, or the separator is looked for one character too late. The equality test
// comes first, so at() is reached only with a path longer than dir.
bool IsUnder(const QString& path, const QString& dir) {
    if (dir == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
    return path == dir || (path.startsWith(dir) && path.at(dir.size()) == QLatin1Char('/'));
}

QString CleanDir(const QString& dir) {
    // cleanPath drops a trailing slash, which IsUnder and the offsets in windowsPathFor rely on.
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
        // A root other than "/" marks a mount that shows only part of its file system, such as a
        // bind mount of a folder.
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
        // The longest mount point wins: for /mnt/a/x, /mnt/a (6) beats / (1). With >= the later of
        // two mounts on the same point is taken, which is the one that is visible.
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
    // Four characters is the shortest entry, as in D:=/, and testing the size first keeps the at()
    // calls in range.
    if (text.size() < 4 || DriveIndex(text.at(0)) < 0 || text.at(1) != QLatin1Char(':') ||
        text.at(2) != QLatin1Char('=')) {
        if (error) *error = QStringLiteral("drive option must be X:=DIR: %1").arg(text);
        return false;
    }
    const QString path = text.mid(3);
    // The path is used as written: a relative one would mean different folders to processes with
    // different working directories.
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

namespace {

// A volume seen on the host this run, with its identity.
struct SeenVolume {
    QString mountPoint;
    QString identity;
};

std::vector<SeenVolume> SeenVolumes() {
    // TARNWICK_DETECT_VOLUMES=0 leaves the host's volumes out (tests, scripted runs); host
    // folders (':' between them) take only the volumes mounted beneath them.
    const QString detect = QString::fromLocal8Bit(qgetenv("TARNWICK_DETECT_VOLUMES"));
    if (detect == QLatin1String("0")) return {};
    QStringList beneath;
    // Only a value that starts with a slash is read as a folder list. Anything else, an unset
    // variable included, leaves the list empty, and then no volume is filtered by place.
    if (detect.startsWith(QLatin1Char('/')))
        for (const QString& folder : detect.split(QLatin1Char(':'), Qt::SkipEmptyParts))
            beneath << CleanDir(folder);
    std::vector<SeenVolume> seen;
    // What the program mounts in its own state directory (attached disk images) gets its
    // letter by the image's identity when it is attached, never as a host volume.
    const QString own = CleanDir(StateDirectory());
    for (const HostVolume& volume : DetectHostVolumes()) {
        if (IsUnder(volume.mountPoint, own)) continue;
        if (!beneath.isEmpty() &&
            std::none_of(beneath.begin(), beneath.end(), [&](const QString& folder) {
                // A listed folder is not beneath itself: with /mnt listed, a volume at /mnt/usb is
                // taken and one at /mnt is not.
                return volume.mountPoint != folder && IsUnder(volume.mountPoint, folder);
            }))
            continue;
        const QString identity = VolumeIdentityOf(volume.mountPoint);
        // A volume without an identity could not be matched with the store, so it gets no letter.
        if (!identity.isEmpty()) seen.push_back({volume.mountPoint, identity});
    }
    return seen;
}

// Where a remembered volume is this run: the detected volume of its identity, else its last
// host path when that still is it. Empty when it is not there.
QString WhereIs(const RememberedDrive& drive, const std::vector<SeenVolume>& seen) {
    if (IsFolderIdentity(drive.identity)) {
        FolderIdentityParts parts;
        if (!ParseFolderIdentity(drive.identity, &parts)) return {};
        // The folder itself, not a link put in its place.
        struct stat st;
        // Path, device and inode must all match, so another folder now standing at the same path
        // does not inherit the letter.
        if (::lstat(QFile::encodeName(parts.path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
            quint64(st.st_dev) == parts.device && quint64(st.st_ino) == parts.inode)
            return parts.path;
        return {};
    }
    // A copy of a volume (the same UUID) never takes the letter from the one at its last path.
    for (const SeenVolume& volume : seen)
        if (volume.identity == drive.identity && volume.mountPoint == drive.path)
            return volume.mountPoint;
    // No match sits at the last path, so the volume has moved; if several carry the identity, the
    // first in mount order is taken.
    for (const SeenVolume& volume : seen)
        if (volume.identity == drive.identity) return volume.mountPoint;
    // Covers volumes that SeenVolumes left out, as when detection is off or limited to some
    // folders: the stored path is asked directly.
    return VolumeIdentityOf(drive.path) == drive.identity ? CleanDir(drive.path) : QString();
}

}  // namespace

// Places remembered drives first, so each keeps its letter, then gives letters to detected volumes
// that are new. Both passes run inside the store update and collect into local arrays; the map is
// written only after the update succeeds, so a failed one leaves the map as it was.
bool DriveMap::assignRemembered(const std::array<bool, 26>& explicitLetters, QString* error) {
    const std::vector<SeenVolume> seen = SeenVolumes();
    // With no volume seen and no store file there is nothing to place, so the store is not opened
    // for an update.
    if (seen.empty() && !QFile::exists(RememberedDrivesFile())) return true;
    std::array<QString, 26> dirs, identities;
    std::array<std::optional<RememberedDrive>, 26> absent;
    const bool stored = UpdateRememberedDrives(
        [&](RememberedDrives& drives) {
            std::set<QString> placed;
            for (RememberedDrive& drive : drives) {
                const size_t i = size_t(DriveIndex(drive.letter));
                const QString where = WhereIs(drive, seen);
                if (where.isEmpty()) {
                    absent[i] = drive;
                    continue;
                }
                // The current place goes back into the store, so the next run's WhereIs prefers it
                // when copies of the volume are mounted.
                drive.path = where;
                placed.insert(drive.identity);
                dirs[i] = where;
                identities[i] = drive.identity;
            }
            for (const SeenVolume& volume : seen) {
                // One copy of a volume (its identity twice) gets its letter once.
                if (!placed.insert(volume.identity).second) continue;
                // Letters given for this run are passed over as well, so a new volume is not
                // recorded under a letter that is already taken now.
                const auto letter = FirstUnheldLetter(
                    drives, [&](QChar c) { return explicitLetters[size_t(DriveIndex(c))]; });
                if (!letter) {
                    if (TraceEnabled(TraceChannel::Drives))
                        TraceLine(TraceChannel::Drives, "DriveMap::initialise", volume.mountPoint,
                                  QStringLiteral("no drive letter left"));
                    continue;
                }
                // Added at once, so the next FirstUnheldLetter call counts this letter as held.
                drives.push_back({*letter, volume.identity, volume.mountPoint});
                dirs[size_t(DriveIndex(*letter))] = volume.mountPoint;
                identities[size_t(DriveIndex(*letter))] = volume.identity;
            }
            return true;
        },
        error);
    if (!stored) return false;
    std::unique_lock lock(mutex_);
    for (size_t i = 0; i < 26; ++i) {
        // A given letter belongs to its entry for this run; the volume remembered for it keeps its
        // place in the store but is not mapped or noted as absent.
        if (explicitLetters[i]) continue;
        // Letters without a volume are skipped, which leaves C: and Z: as initialise has just set
        // them.
        if (!dirs[i].isEmpty()) {
            dirs_[i] = dirs[i];
            identities_[i] = identities[i];
        }
        absent_[i] = absent[i];
    }
    return true;
}

// Parses every entry before it sets a drive, so a bad entry ends with an empty map and not a
// half-filled one. The steps after that rely on order: a later setDrive replaces an earlier one,
// which is how given entries win over Z: and remembered volumes.
bool DriveMap::initialise(const QString& runningSystemTree, const QStringList& driveOptions,
                          QString* error) {
    clear();
    QStringList entries =
        QString::fromUtf8(qgetenv("TARNWICK_DRIVES")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Options follow the environment, so an option wins when both name the same letter. A child
    // that inherits the exported variable finds its parent's letters here as given ones, and they
    // win over its own detection.
    entries += driveOptions;
    std::vector<std::pair<QChar, QString>> given;
    std::array<bool, 26> explicitLetters{};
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
        given.emplace_back(letter, dir);
        // parseDriveOption has accepted the letter, so the index is within 0 to 25.
        explicitLetters[size_t(DriveIndex(letter))] = true;
    }
    setDrive(QLatin1Char('C'), runningSystemTree);
    setDrive(QLatin1Char('Z'), QStringLiteral("/"));
    if (!assignRemembered(explicitLetters, error)) return false;
    for (const auto& [letter, dir] : given) setDrive(letter, dir);
    exportToEnvironment();
    return true;
}

bool DriveMap::mapRememberedFolder(const QString& canonicalDir, QChar* letter, QString* error) {
    return mapRememberedVolume(canonicalDir, VolumeIdentityOf(canonicalDir), letter, error);
}

// Looks the identity up in the store before it picks a letter, so a volume that comes back at
// another path keeps its old letter and only its stored path changes. The map and the environment
// are written last, after the checks that can refuse the letter.
bool DriveMap::mapRememberedVolume(const QString& canonicalDir, const QString& identity,
                                   QChar* letter, QString* error) {
    if (identity.isEmpty()) {
        if (error) *error = QStringLiteral("cannot read %1").arg(canonicalDir);
        return false;
    }
    std::optional<QChar> chosen;
    const bool stored = UpdateRememberedDrives(
        [&](RememberedDrives& drives) {
            for (RememberedDrive& drive : drives) {
                if (drive.identity != identity) continue;
                chosen = drive.letter;
                drive.path = canonicalDir;
                return true;
            }
            // hostDir takes mutex_ for each letter it is asked about, so this method must not hold
            // the lock around the store update.
            chosen = FirstUnheldLetter(drives, [&](QChar c) { return !hostDir(c).isEmpty(); });
            if (!chosen) return false;
            drives.push_back({*chosen, identity, canonicalDir});
            return true;
        },
        error);
    if (!stored) return false;
    // A missing letter is told apart from a failed store update, because the callback also ends
    // without one when FirstUnheldLetter finds nothing.
    if (!chosen) {
        if (error)
            *error =
                QStringLiteral(
                    "no drive letter left for %1: every letter from D: to Y: is remembered for a "
                    "volume (see 'tarnwick drives'; --forget frees one)")
                    .arg(canonicalDir);
        return false;
    }
    const QString mapped = hostDir(*chosen);
    // A letter already mapped to this same folder passes, so mapping it twice succeeds.
    if (!mapped.isEmpty() && mapped != canonicalDir) {
        if (error)
            *error = QStringLiteral("%1 keeps drive %2:, which this run maps to %3")
                         .arg(canonicalDir, QString(*chosen), mapped);
        return false;
    }
    setDrive(*chosen, canonicalDir);
    {
        // setDrive clears the identity when the folder changes, so the known one goes in after it.
        // The block ends the lock before exportToEnvironment, which takes it again.
        std::unique_lock lock(mutex_);
        identities_[size_t(DriveIndex(*chosen))] = identity;
    }
    exportToEnvironment();
    *letter = *chosen;
    return true;
}

std::optional<RememberedDrive> DriveMap::absentVolume(QChar letter) const {
    const int index = DriveIndex(letter);
    if (index < 0) return std::nullopt;
    std::shared_lock lock(mutex_);
    // A mapping made for this run hides the absent volume, since the letter then does name
    // something.
    return dirs_[size_t(index)].isEmpty() ? absent_[size_t(index)] : std::nullopt;
}

QString DriveMap::identityOf(QChar letter) const {
    const int index = DriveIndex(letter);
    if (index < 0) return {};
    QString dir;
    {
        std::shared_lock lock(mutex_);
        // Empty means not worked out yet, so a folder that yielded no identity is asked again on
        // the next call.
        if (!identities_[size_t(index)].isEmpty()) return identities_[size_t(index)];
        dir = dirs_[size_t(index)];
    }
    if (dir.isEmpty()) return {};
    // Runs without the lock, so other threads can use the map, or change this letter, in the
    // meantime.
    const QString identity = VolumeIdentityOf(dir);
    std::unique_lock lock(mutex_);
    // Kept only if the letter still maps to the folder just asked about; otherwise a new mapping
    // would carry the old folder's identity.
    if (dirs_[size_t(index)] == dir) identities_[size_t(index)] = identity;
    return identity;
}

bool DriveMap::setDrive(QChar letter, const QString& hostDir, QString* error) {
    const int index = DriveIndex(letter);
    // Tests only the form of the path; whether the folder exists is checked by ParseDriveOption
    // for given entries.
    if (index < 0 || !QDir::isAbsolutePath(hostDir)) {
        if (error) *error = QStringLiteral("bad drive %1:=%2").arg(letter).arg(hostDir);
        return false;
    }
    const QString clean = CleanDir(hostDir);
    std::unique_lock lock(mutex_);
    // Setting the same folder again keeps the identity already worked out.
    if (dirs_[size_t(index)] != clean) identities_[size_t(index)].clear();
    dirs_[size_t(index)] = clean;
    absent_[size_t(index)].reset();
    return true;
}

void DriveMap::removeDrive(QChar letter) {
    const int index = DriveIndex(letter);
    if (index < 0) return;
    std::unique_lock lock(mutex_);
    dirs_[size_t(index)].clear();
    identities_[size_t(index)].clear();
}

void DriveMap::clear() {
    std::unique_lock lock(mutex_);
    for (QString& dir : dirs_) dir.clear();
    for (QString& identity : identities_) identity.clear();
    for (auto& drive : absent_) drive.reset();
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
    // Starts at 3, which is D:, so A:, B: and C: are not offered even when free. Only this run's
    // map counts: the letter of an absent remembered volume is free here.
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
        // The longest folder wins: with Z: at / and D: at /mnt/a, /mnt/a/x/y becomes D:\x\y.
        // Between equal folders the lower letter stays, as only a longer one replaces it.
        if (best < 0 || dir.size() > dirs_[size_t(best)].size()) best = i;
    }
    if (best < 0) return std::nullopt;
    const QString& dir = dirs_[size_t(best)];
    // The root's own slash is the separator, so one character is cut there; other folders lose
    // their length plus one. For the drive folder itself mid() starts past the end and gives an
    // empty rest, so the result is D:\.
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
    // Written as UTF-8 because initialise reads it back with fromUtf8.
    qputenv("TARNWICK_DRIVES", environmentValue().toUtf8());
}

}  // namespace tw::platform
