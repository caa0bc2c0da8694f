/*
 * Finds the NTFS volume mounted on a folder, takes it down and mounts it again with the same
 * options, for both the kernel drivers and ntfs-3g. FindNtfsMount records what is needed for the
 * way back in an NtfsMount, which UnmountNtfsVolume enters in the mount journal before the
 * unmount. MountNtfsVolume removes that entry once the volume is back. RemountLeftVolumes works
 * through the entries of processes that have gone, checking that the mount point and device are
 * still the recorded ones. Much of the state is read from /proc and /sys, and a process-wide mutex
 * keeps mounts from overlapping.
 */
#include "imaging/volume_mounts.h"

#include "imaging/mount_journal.h"
#include "platform/mount_info.h"
#include "platform/process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw::imaging {

namespace {

// An unreadable file gives the same empty string as an empty one. Trimming removes the newline
// that sysfs puts after its values.
QString ReadSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// A loop device that goes away when unmounted is opened through its backing file.
QString LibraryDevice(const QString& source) {
    if (!source.startsWith(QLatin1String("/dev/loop"))) return source;
    const QString sys = QStringLiteral("/sys/block/") + QFileInfo(source).fileName();
    const QString backing = ReadSmallFile(sys + QStringLiteral("/loop/backing_file"));
    // With autoclear set, the kernel detaches the loop device at its last close, so after the
    // unmount its name no longer leads to the volume. The backing file still does.
    if (!backing.isEmpty() && ReadSmallFile(sys + QStringLiteral("/loop/autoclear")) == "1")
        return backing;
    return source;
}

// Searches fixed folders in this order and ignores PATH. The result is empty when no executable is
// found, which callers must check.
QString SystemProgram(const QString& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const QString path = QLatin1String(dir) + name;
        if (QFileInfo(path).isExecutable()) return path;
    }
    return {};
}

// Qt gives an empty canonical path for something that does not exist; the path then stays as it
// was given.
QString Canonical(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

bool IsNtfs3gName(const QString& name) {
    return name == QLatin1String("ntfs-3g") || name == QLatin1String("lowntfs-3g");
}

// Other processes that hold the device open; only those of an ntfs-3g binary when daemons.
std::vector<pid_t> HoldersOf(const QString& device, bool daemons) {
    std::vector<pid_t> pids;
    // The links in /proc show resolved paths, so the device name has to be resolved as well before
    // they can be compared.
    const QString target = Canonical(device);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric || pid == ::getpid()) continue;
        const QString proc = QStringLiteral("/proc/") + entry;
        if (daemons) {
            const QString exe = QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget();
            if (!IsNtfs3gName(QFileInfo(exe).fileName())) continue;
        }
        // Descriptors often point to devices, sockets or deleted files, which Qt lists only with
        // the System filter. A folder that this process may not read gives an empty list, so its
        // owner is not counted as a holder.
        const QStringList fds = QDir(proc + QStringLiteral("/fd"))
                                    .entryList(QDir::AllEntries | QDir::System | QDir::Hidden);
        for (const QString& fd : fds) {
            if (QFileInfo(proc + QStringLiteral("/fd/") + fd).symLinkTarget() == target) {
                pids.push_back(pid);
                break;
            }
        }
    }
    return pids;
}

std::vector<pid_t> DaemonsOf(const QString& device) {
    return HoldersOf(device, true);
}

bool ProcessExited(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself contain one, so the last one is
    // searched for. In "42 (a) b) S 1" the state letter is found two characters after it, as S.
    const qsizetype close = text.lastIndexOf(')');
    // A zombie has closed its files already.
    return close < 0 || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

// The "-o" options of an ntfs-3g command line.
QStringList DaemonOptions(pid_t pid, QString* program) {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly)) return {};
    // The arguments are separated by NUL bytes; index 0 is the program and is skipped below.
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    QStringList options;
    for (int i = 1; i < args.size(); ++i) {
        const QByteArray& arg = args[i];
        // Both spellings are accepted: "-o", "rw,big", "-oallow_other" gives the two texts
        // "rw,big" and "allow_other". A text with commas stays in one piece and is passed on like
        // that at the remount.
        if (arg == "-o" && i + 1 < args.size())
            options << QString::fromUtf8(args[++i]);
        else if (arg.startsWith("-o") && arg.size() > 2)
            options << QString::fromUtf8(arg.mid(2));
    }
    const QString name =
        QFileInfo(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget()).fileName();
    *program = SystemProgram(name.isEmpty() ? QStringLiteral("ntfs-3g") : name);
    return options;
}

// Mount flags and the data string for mount(2) from the table's option texts.
void KernelOptions(const QString& mountOptions, const QString& superOptions, unsigned long* flags,
                   QString* data) {
    struct Flag {
        const char* name;
        unsigned long bit;
    };
    // Options of the mount point become flag bits, so "rw,nosuid,relatime" gives MS_NOSUID and
    // MS_RELATIME; names not listed here are ignored. Options of the file system go to the driver
    // as text, without "rw" and "ro", which are not driver options.
    static const Flag known[] = {{"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},
                                 {"nodev", MS_NODEV},       {"noexec", MS_NOEXEC},
                                 {"sync", MS_SYNCHRONOUS},  {"dirsync", MS_DIRSYNC},
                                 {"noatime", MS_NOATIME},   {"nodiratime", MS_NODIRATIME},
                                 {"relatime", MS_RELATIME}, {"strictatime", MS_STRICTATIME},
                                 {"lazytime", MS_LAZYTIME}};
    *flags = 0;
    for (const QString& option : mountOptions.split(QLatin1Char(','), Qt::SkipEmptyParts))
        for (const Flag& f : known)
            if (option == QLatin1String(f.name)) *flags |= f.bit;
    QStringList rest;
    for (const QString& option : superOptions.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (option != QLatin1String("rw") && option != QLatin1String("ro")) rest << option;
    *data = rest.join(QLatin1Char(','));
}

// Guards the step from checking a mount point to mounting on it, between the threads of this
// process only. It is not recursive, so a function that holds it must not call MountNtfsVolume.
std::mutex& MountMutex() {
    static std::mutex mutex;
    return mutex;
}

enum class PointState { Free, Same, Other, NotFolder };

// What is at the mount point now: nothing, the volume's own device, or something else.
PointState StateOfPoint(const NtfsMount& volume) {
    struct stat st {};
    const QByteArray point = QFile::encodeName(volume.mountPoint);
    // lstat does not follow links, so a symbolic link at the mount point counts as NotFolder even
    // when it leads to a folder.
    if (::lstat(point.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return PointState::NotFolder;
    const QString dir = Canonical(volume.mountPoint);
    std::optional<platform::MountInfoLine> top;
    // Mounts can be stacked on one point, and the last matching line is the one on top.
    for (const platform::MountInfoLine& m : platform::ReadMountInfo())
        if (m.mountPoint == dir) top = m;
    if (!top) return PointState::Free;
    // Compares identities instead of names, as one device can have several names and a loop device
    // stands for its backing file. When no identity can be found, the answer is Other, so nothing
    // gets mounted over it.
    const QString identity = DeviceIdentity(volume.device);
    return !identity.isEmpty() && DeviceIdentity(LibraryDevice(top->source)) == identity
               ? PointState::Same
               : PointState::Other;
}

// Mounts without looking at the point or the journal.
bool MountAsBefore(const NtfsMount& volume, QString* error) {
    if (volume.isFuse()) {
        // The list starts with the program itself as argument 0, and every recorded option text
        // gets its own "-o".
        QStringList argv{volume.daemonProgram};
        for (const QString& option : volume.daemonOptions) argv << QStringLiteral("-o") << option;
        argv << volume.source << volume.mountPoint;
        QByteArray output;
        const platform::ProcessResult result =
            platform::RunProcess(volume.daemonProgram, argv, &output);
        if (!result.started || result.exitCode != 0) {
            if (error)
                *error = QStringLiteral("ntfs-3g could not mount %1: %2")
                             .arg(volume.source, QString::fromLocal8Bit(output).trimmed());
            return false;
        }
        return true;
    }
    unsigned long flags = 0;
    QString data;
    KernelOptions(volume.mountOptions, volume.superOptions, &flags, &data);
    const QByteArray source = QFile::encodeName(volume.source);
    const QByteArray point = QFile::encodeName(volume.mountPoint);
    const QByteArray type = volume.fileSystem.toUtf8();
    const QByteArray options = data.toUtf8();
    if (::mount(source.constData(), point.constData(), type.constData(), flags,
                options.constData()) == 0)
        return true;
    // Saved for the message at the end, which reports this first failure even when the second
    // attempt fails too.
    const int err = errno;
    // A loop device that went away with the unmount: mount(8) sets one up on the file.
    if (volume.device != volume.source) {
        const QString mountProgram = SystemProgram(QStringLiteral("mount"));
        // "rw,relatime" with the driver options "uid=0" becomes "rw,relatime,uid=0,loop". The last
        // option makes mount(8) attach a new loop device to the backing file in volume.device.
        QString all = volume.mountOptions + QLatin1Char(',') + data;
        QStringList argv{mountProgram,         QStringLiteral("-t"),          volume.fileSystem,
                         QStringLiteral("-o"), all + QStringLiteral(",loop"), volume.device,
                         volume.mountPoint};
        QByteArray output;
        const platform::ProcessResult result =
            mountProgram.isEmpty() ? platform::ProcessResult{}
                                   : platform::RunProcess(mountProgram, argv, &output);
        if (result.started && result.exitCode == 0) return true;
    }
    if (error)
        *error =
            QStringLiteral("cannot mount %1 on %2: %3")
                .arg(volume.source, volume.mountPoint, QString::fromLocal8Bit(std::strerror(err)));
    return false;
}

// The mount point checked, then mounted; the journal is the caller's.
bool MountChecked(const NtfsMount& volume, QString* error) {
    switch (StateOfPoint(volume)) {
        case PointState::Same:
            // A volume that is already back counts as mounted, so repeating the call does no harm
            // and the caller still clears the journal entry.
            return true;
        case PointState::Other:
            if (error)
                *error = QStringLiteral("something else is mounted on %1").arg(volume.mountPoint);
            return false;
        case PointState::NotFolder:
            if (error) *error = QStringLiteral("%1 is not a folder").arg(volume.mountPoint);
            return false;
        case PointState::Free:
            break;
    }
    return MountAsBefore(volume, error);
}

// Whether nothing holds the device any more. What a killed run leaves behind on it (an
// ntfs-3g daemon still writing back after its unmount, a format in a session of its own) is
// waited for a while; any other holder means the device is in use.
bool WaitForLeftovers(const QString& device) {
    // Polls every 20 ms for up to 30 seconds. A holder with any other program name ends the wait
    // at once, since there is no reason to expect it to finish.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const std::vector<pid_t> holders = HoldersOf(device, false);
        if (holders.empty()) return true;
        for (pid_t pid : holders) {
            const QString exe =
                QFileInfo(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget())
                    .fileName();
            // An empty name: it has gone meanwhile.
            if (!exe.isEmpty() && !IsNtfs3gName(exe) && exe != QLatin1String("mkntfs"))
                return false;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A journal entry's volume with its program taken from the system folders only, or nothing
// for an entry this system would not have written.
std::optional<NtfsMount> TrustedVolume(const NtfsMount& recorded) {
    NtfsMount volume = recorded;
    if (volume.isFuse()) {
        // The recorded path is reduced to its file name, which has to be one of the two known
        // ones, and looked up again. A recorded "/opt/x/ntfs-3g" thus becomes the copy in a system
        // folder, or the entry is refused.
        const QString name = QFileInfo(volume.daemonProgram).fileName();
        if (!IsNtfs3gName(name)) return std::nullopt;
        volume.daemonProgram = SystemProgram(name);
        if (volume.daemonProgram.isEmpty()) return std::nullopt;
        return volume;
    }
    if (volume.fileSystem != QLatin1String("ntfs3") && volume.fileSystem != QLatin1String("ntfs"))
        return std::nullopt;
    return volume;
}

}  // namespace

std::vector<int> Ntfs3gDaemonsOf(const QString& device) {
    const std::vector<pid_t> pids = DaemonsOf(device);
    return std::vector<int>(pids.begin(), pids.end());
}

bool HasNtfsBootSector(const QString& device) {
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The signature occupies bytes 3 to 10, so 16 bytes are enough here.
    char sector[16] = {};
    const ssize_t n = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    return n == ssize_t(sizeof sector) && std::memcmp(sector + 3, "NTFS    ", 8) == 0;
}

// A block device is known by its numbers, such as "block:8:17", and a regular file by its file
// system and inode, so different paths to the same thing give equal texts. Anything else gives an
// empty text, which callers must treat as unknown and not as a match.
QString DeviceIdentity(const QString& device) {
    struct stat st {};
    if (device.isEmpty() || ::stat(QFile::encodeName(device).constData(), &st) != 0) return {};
    if (S_ISBLK(st.st_mode))
        return QStringLiteral("block:%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
    if (S_ISREG(st.st_mode))
        return QStringLiteral("file:%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
    return {};
}

QString VolumeSerial(const QString& device) {
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    unsigned char sector[512] = {};
    const ssize_t n = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    if (n != ssize_t(sizeof sector) || std::memcmp(sector + 3, "NTFS    ", 8) != 0) return {};
    quint64 serial = 0;
    // The serial is stored as 8 bytes with the lowest first, so the loop starts at the highest.
    // The bytes 01 00 00 00 00 00 00 00 give "0000000000000001"; the fixed width lets serials be
    // compared as text.
    for (int i = 7; i >= 0; --i) serial = (serial << 8) | sector[0x48 + i];
    return QStringLiteral("%1").arg(serial, 16, 16, QLatin1Char('0'));
}

std::optional<NtfsMount> FindNtfsMount(const QString& hostDir) {
    const QString dir = Canonical(hostDir);
    std::optional<NtfsMount> found;
    // The last mount on a point is the one in view.
    for (const platform::MountInfoLine& m : platform::ReadMountInfo()) {
        if (m.mountPoint != dir) continue;
        // A later mount hides an earlier one on the same point, so the earlier result goes even
        // when the later one turns out not to be NTFS.
        found.reset();
        // Any other root is a bind mount of a folder inside the volume, not the volume itself.
        if (m.root != QLatin1String("/")) continue;
        const bool fuse =
            m.fileSystem == QLatin1String("fuse") || m.fileSystem == QLatin1String("fuseblk");
        const bool kernel =
            m.fileSystem == QLatin1String("ntfs3") || m.fileSystem == QLatin1String("ntfs");
        if (!fuse && !kernel) continue;
        NtfsMount mount;
        mount.source = m.source;
        mount.device = LibraryDevice(m.source);
        mount.mountPoint = m.mountPoint;
        mount.fileSystem = m.fileSystem;
        mount.mountOptions = m.mountOptions;
        mount.superOptions = m.superOptions;
        if (!HasNtfsBootSector(mount.device)) continue;
        if (fuse) {
            // The type "fuseblk" does not tell which program serves the mount. A running ntfs-3g
            // process that holds the device does, and its command line supplies the options for
            // the remount.
            const std::vector<pid_t> daemons = DaemonsOf(mount.device);
            if (daemons.empty()) continue;  // some other FUSE file system
            mount.daemonOptions = DaemonOptions(daemons.front(), &mount.daemonProgram);
            if (mount.daemonProgram.isEmpty()) continue;
        }
        found = mount;
    }
    return found;
}

bool UnmountNtfsVolume(const NtfsMount& volume, const std::function<bool(int)>& retry,
                       QString* error) {
    // Written down before it goes down, so that a killed run's volume is mounted back.
    if (!RecordUnmount(volume, error)) return false;
    // Looked up before the unmount, because afterwards a daemon may have closed the device already
    // and could no longer be found through it while it is still ending.
    const std::vector<pid_t> daemons =
        volume.isFuse() ? DaemonsOf(volume.device) : std::vector<pid_t>{};
    const QByteArray point = QFile::encodeName(volume.mountPoint);
    while (::umount2(point.constData(), 0) != 0) {
        const int err = errno;
        // Only EBUSY is worth another attempt. The loop itself does not pause, so any waiting is
        // up to the callback; without a callback the first failure is final.
        if (err != EBUSY || !retry || !retry(err)) {
            if (error)
                *error = QStringLiteral("cannot unmount %1: %2")
                             .arg(volume.mountPoint, QString::fromLocal8Bit(std::strerror(err)));
            // The volume is still mounted, so the entry written above must go, or a later run
            // would take it for one left behind.
            ForgetUnmount(volume.mountPoint);
            return false;
        }
    }
    // The daemon flushes and closes the device after the unmount; nothing may open the
    // device before it has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (pid_t pid : daemons) {
        while (!ProcessExited(pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                if (error) *error = QStringLiteral("ntfs-3g did not exit after the unmount");
                // The journal entry stays here, as the volume is already unmounted and still has
                // to be brought back.
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

bool MountNtfsVolume(const NtfsMount& volume, QString* error) {
    std::lock_guard lock(MountMutex());
    if (!MountChecked(volume, error)) return false;
    // Reached only when the volume is mounted; after a failure the entry remains for a later
    // attempt.
    ForgetUnmount(volume.mountPoint);
    return true;
}

void RemountOwnVolumes() {
    // Tries every volume and drops the error text. One that fails keeps its journal entry, because
    // only a successful mount removes it.
    for (const JournalEntry& entry : OwnJournalEntries()) {
        QString error;
        MountNtfsVolume(entry.volume, &error);
    }
}

std::vector<RemountReport> RemountLeftVolumes() {
    std::vector<RemountReport> reports;
    // The mount mutex is taken before the journal lock. As both are held to the end, the volumes
    // are mounted below with MountAsBefore, not with MountNtfsVolume, which would lock the same
    // mutex again.
    std::lock_guard mountLock(MountMutex());
    JournalLock lock;
    const std::vector<JournalEntry> entries = ReadMountJournalLocked();
    std::vector<JournalEntry> kept;
    for (const JournalEntry& entry : entries) {
        // The process that wrote this entry still exists and will mount the volume itself, so the
        // entry is passed through unchanged.
        if (!OwnerIsGone(entry)) {
            kept.push_back(entry);
            continue;
        }
        RemountReport report;
        report.volume = entry.volume;
        // Reports an outcome and decides about the entry. It is kept where a later attempt may
        // succeed, as with a missing or busy device or a failed mount, and dropped where the
        // recorded state no longer applies.
        const auto done = [&](RemountOutcome outcome, bool keep) {
            report.outcome = outcome;
            reports.push_back(report);
            if (keep) kept.push_back(entry);
        };
        const std::optional<NtfsMount> volume = TrustedVolume(entry.volume);
        if (!volume) {
            report.error = QStringLiteral("unknown file system %1").arg(entry.volume.fileSystem);
            done(RemountOutcome::Failed, false);
            continue;
        }
        const PointState point = StateOfPoint(*volume);
        if (point == PointState::Same) continue;  // mounted again already
        if (point == PointState::Other) {
            done(RemountOutcome::OtherMounted, false);
            continue;
        }
        if (point == PointState::NotFolder) {
            done(RemountOutcome::PointMissing, false);
            continue;
        }
        const QString identity = DeviceIdentity(volume->device);
        if (identity.isEmpty()) {
            done(RemountOutcome::DeviceMissing, true);
            continue;
        }
        // Device names can be given to other hardware in the meantime, so the name alone does not
        // show that this is the recorded device.
        if (identity != entry.identity) {
            done(RemountOutcome::OtherVolume, false);
            continue;
        }
        // Has to come before the serial is read: a format that is still running could be rewriting
        // the boot sector.
        if (!WaitForLeftovers(volume->device)) {
            done(RemountOutcome::DeviceInUse, true);
            continue;
        }
        const QString serial = VolumeSerial(volume->device);
        if (serial.isEmpty()) {
            done(RemountOutcome::NotNtfs, false);
            continue;
        }
        // A format gives the volume a new serial, so for an entry marked as formatting a different
        // one is expected, and a valid NTFS boot sector is enough.
        if (!entry.formatting && serial != entry.serial) {
            done(RemountOutcome::OtherVolume, false);
            continue;
        }
        if (!MountAsBefore(*volume, &report.error)) {
            done(RemountOutcome::Failed, true);
            continue;
        }
        done(RemountOutcome::Remounted, false);
    }
    // Entries are only ever left out, never added, so an equal count means that nothing changed
    // and the journal need not be written.
    if (kept.size() != entries.size()) WriteMountJournalLocked(kept, nullptr);
    return reports;
}

}  // namespace tw::imaging
