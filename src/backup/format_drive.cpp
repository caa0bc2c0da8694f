/*
 * Formats the target's NTFS volume in place for a restore and carries its old boot code over to
 * the new file system. FormatDrive first turns down targets that must not be formatted, and
 * collects the tool and the old boot file while the volume is still mounted. It then unmounts,
 * sets the formatting mark, runs mkntfs, writes the boot code back and clears the mark, in that
 * order. When a step between the unmount and the end of mkntfs fails, it tries to mount the volume
 * again; after a successful format the volume stays unmounted and is handed back in the result.
 */
#include "backup/format_drive.h"

#include "backup/backup_messages.h"
#include "imaging/interruption.h"
#include "imaging/mount_journal.h"
#include "imaging/wimgapi.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tw {

namespace {

// Two paths with the same st_dev lie on the same file system, however differently they are spelled
// or mounted.
bool DeviceOf(const QString& hostPath, dev_t* device) {
    struct stat st;
    if (::stat(QFile::encodeName(hostPath).constData(), &st) != 0) return false;
    *device = st.st_dev;
    return true;
}

// The nearest existing folder of a host path (the WIM file may not exist yet).
QString ExistingAncestor(QString hostPath) {
    // Cuts one component at a time: "/mnt/d/new/b.wim" becomes "/mnt/d/new", then "/mnt/d". The
    // folder found is on the file system where the file would be created.
    while (!hostPath.isEmpty() && !QFileInfo::exists(hostPath)) {
        const qsizetype slash = hostPath.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) return QStringLiteral("/");
        hostPath.truncate(slash);
    }
    return hostPath;
}

// Starts at the highest byte: 00 02 with size 2 gives 0x0200, which is 512. The result holds at
// most four bytes.
uint32_t LittleEndian(const QByteArray& bytes, int at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}

// Empty means either no label or one that could not be read; FormatDrive therefore asks a second
// time after the unmount.
QString ReadLabel(const QString& device) {
    const QString program = SystemProgram(QStringLiteral("ntfslabel"));
    if (program.isEmpty()) return {};
    QByteArray output;
    const platform::ProcessResult result =
        platform::RunProcess(program, {QStringLiteral("ntfslabel"), device}, &output);
    if (!result.started || result.exitCode != 0) return {};
    return QString::fromUtf8(output).trimmed();
}

// For a target that must not be formatted; Failed below is for a step that did not work.
FormatResult Refused(const QString& root, const QString& why) {
    FormatResult result;
    result.message = MessageOf(BackupMessage::FormatRefused, {root, why});
    return result;
}

FormatResult Failed(const QString& root, const QString& why) {
    FormatResult result;
    result.message = MessageOf(BackupMessage::FormatFailed, {root, why});
    return result;
}

uint64_t LittleEndian64(const QByteArray& bytes, int at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}

// pread may return less than asked, so it is repeated from where it stopped. A return of 0 is the
// end of the device and counts as failure, so true means that all size bytes were filled.
bool ReadAt(int fd, qint64 offset, qsizetype size, QByteArray* bytes) {
    bytes->resize(size);
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes->data() + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool WriteAt(int fd, qint64 offset, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool ReadBootFile(const QString& device, QByteArray* boot) {
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = ReadAt(fd, 0, kBootFileSize, boot);
    ::close(fd);
    // The eight bytes at offset 3 name the file system; without them the sector holds no NTFS boot
    // code worth keeping.
    return read && boot->mid(3, 8) == QByteArrayLiteral("NTFS    ");
}

// mkntfs in a session of its own: a Ctrl-C at the terminal stops the restore, not the format
// half-way (the volume is then mounted back formatted).
platform::ProcessResult RunMkntfs(const QString& mkntfs, QStringList argv, QByteArray* output) {
    // setsid runs its first operand as the program, so the bare name in argv[0] is replaced by the
    // full path.
    argv[0] = mkntfs;
    const QString setsid = SystemProgram(QStringLiteral("setsid"));
    if (setsid.isEmpty()) return platform::RunProcess(mkntfs, argv, output);
    // With --wait, setsid returns only when mkntfs has ended and passes on its exit code. Without
    // it, setsid could return early and the boot code be written during the format.
    return platform::RunProcess(setsid, QStringList{setsid, QStringLiteral("--wait")} + argv,
                                output);
}

}  // namespace

QString SystemProgram(const QString& name) {
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const QString path = QString::fromLatin1(folder) + QLatin1Char('/') + name;
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable()) return path;
    }
    return {};
}

// Takes the geometry from the boot sector now on the device, so it must be called before the
// format overwrites it. If that sector is unreadable or not NTFS, mkntfs is left to find the
// values itself.
QStringList MkntfsArguments(const QString& device, const QString& label) {
    QStringList argv = {QStringLiteral("mkntfs"), QStringLiteral("--quick")};
    if (!label.isEmpty()) argv << QStringLiteral("--label") << label;
    QFile file(device);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray boot = file.read(512);
        if (boot.size() == 512 && boot.mid(3, 8) == QByteArrayLiteral("NTFS    ")) {
            const uint32_t sectorSize = LittleEndian(boot, 11, 2);
            const uint32_t sectorsPerTrack = LittleEndian(boot, 24, 2);
            const uint32_t heads = LittleEndian(boot, 26, 2);
            const uint32_t hidden = LittleEndian(boot, 28, 4);
            // A size outside this range is not passed on, since mkntfs would reject it and the
            // format would fail.
            if (sectorSize >= 256 && sectorSize <= 4096)
                argv << QStringLiteral("--sector-size") << QString::number(sectorSize);
            // The hidden sectors are the partition's start on the disk, which boot code uses to
            // find the volume: bytes 00 08 00 00 give 2048.
            argv << QStringLiteral("--partition-start") << QString::number(hidden);
            if (heads > 0) argv << QStringLiteral("--heads") << QString::number(heads);
            if (sectorsPerTrack > 0)
                argv << QStringLiteral("--sectors-per-track") << QString::number(sectorsPerTrack);
        }
    }
    // An image file is no block device: mkntfs wants to be told that this is meant.
    if (QFileInfo(device).isFile()) argv << QStringLiteral("--force");
    argv << device;
    return argv;
}

bool MountFormattedVolume(const imaging::NtfsMount& volume, QString* error) {
    return imaging::MountNtfsVolume(volume, error);
}

// True only when the old sector has the 55 AA signature and code that is neither all zero nor the
// same as what the format wrote. The compared range, 0x54 to 0x1FD, is the 426 bytes between the
// parameter block and the signature.
bool HasOwnBootCode(const QByteArray& oldBoot, const QByteArray& newBoot) {
    // Guards the fixed offsets below, and the full-length copy in MergedBootFile.
    if (oldBoot.size() < kBootFileSize || newBoot.size() < kBootFileSize) return false;
    if (uint8_t(oldBoot[0x1FE]) != 0x55 || uint8_t(oldBoot[0x1FF]) != 0xAA) return false;
    const QByteArray code = oldBoot.mid(0x54, 0x1FE - 0x54);
    if (std::all_of(code.begin(), code.end(), [](char c) { return c == 0; })) return false;
    return code != newBoot.mid(0x54, 0x1FE - 0x54);
}

// The jump instruction and everything from 0x54 on come from the old boot file, bytes 3 to 0x53
// from the new one. Those describe the new volume (cluster size, place of the MFT, serial number);
// the old values would make it unreadable. Each replacement has the length of what it replaces, so
// the size stays the same.
QByteArray MergedBootFile(const QByteArray& oldBoot, const QByteArray& newBoot) {
    QByteArray merged = newBoot.left(kBootFileSize);
    merged.replace(0, 3, oldBoot.left(3));
    merged.replace(0x54, kBootFileSize - 0x54, oldBoot.mid(0x54, kBootFileSize - 0x54));
    return merged;
}

// Returns true with hadCode false when there was nothing to keep. If code was there but could not
// be written, hadCode is true and the result false, so the caller has to look at both.
bool WriteBackBootCode(const QString& device, const QByteArray& oldBoot, bool* hadCode,
                       QString* error) {
    *hadCode = false;
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = QStringLiteral("cannot open %1").arg(device);
        return false;
    }
    QByteArray fresh;
    bool ok =
        ReadAt(fd, 0, kBootFileSize, &fresh) && fresh.mid(3, 8) == QByteArrayLiteral("NTFS    ");
    if (ok && HasOwnBootCode(oldBoot, fresh)) {
        *hadCode = true;
        const QByteArray merged = MergedBootFile(oldBoot, fresh);
        // The backup boot sector, as the format wrote it: the last sector of the partition,
        // one past the volume's sectors, at least 512 bytes.
        const uint32_t sectorSize = LittleEndian(fresh, 0x0B, 2);
        const uint64_t sectors = LittleEndian64(fresh, 0x28);
        const qsizetype backupSize = std::clamp<qsizetype>(sectorSize, 512, kBootFileSize);
        // With 512-byte sectors and a count of 2047, this is 2048 * 512 - 512 = 1048064, the start
        // of sector 2047.
        const qint64 backupAt = qint64((sectors + 1) * sectorSize) - backupSize;
        QByteArray backup;
        // The copy is replaced only where the bytes found equal the start of the new boot sector.
        // If the computed place is wrong, nothing there is overwritten and only the main boot file
        // changes.
        const bool backupFound = sectorSize >= 256 && backupAt >= kBootFileSize &&
                                 ReadAt(fd, backupAt, backupSize, &backup) &&
                                 backup == fresh.left(backupSize);
        // fsync makes the writes reach the device before success is reported, since the caller
        // clears the formatting mark next.
        ok = WriteAt(fd, 0, merged) &&
             (!backupFound || WriteAt(fd, backupAt, merged.left(backupSize))) && ::fsync(fd) == 0;
        if (!ok && error) *error = QStringLiteral("cannot write the boot code to %1").arg(device);
    } else if (!ok && error) {
        *error = QStringLiteral("cannot read the new boot sector of %1").arg(device);
    }
    ::close(fd);
    return ok;
}

FormatResult FormatDrive(const QString& root, const QString& wimPath) {
    // Compares only the drive letter and colon, so "c:\" and "C:\" count as the same drive.
    if (root.size() >= 2 &&
        root.left(2).compare(platform::RunningSystemRoot().left(2), Qt::CaseInsensitive) == 0)
        return Refused(root, QStringLiteral("这是正在运行的系统。"));
    // Final slashes are cut because the test of the WIM path below adds its own.
    QString host = platform::HostPath(root);
    while (host.size() > 1 && host.endsWith(QLatin1Char('/'))) host.chop(1);
    if (host.isEmpty()) {
        FormatResult result;
        result.message = MessageOf(BackupMessage::FormatFolderDrive, {root});
        return result;
    }
    if (host == QStringLiteral("/")) return Refused(root, QStringLiteral("这是主机的根分区。"));

    const std::optional<imaging::NtfsMount> volume = imaging::FindNtfsMount(host);
    // Only a bare drive root such as "D:\" has three characters. A longer root is a folder, and
    // formatting would wipe the whole volume around it.
    if (!volume || root.size() != 3) {
        FormatResult result;
        result.message = MessageOf(BackupMessage::FormatFolderDrive, {root});
        return result;
    }

    // Device numbers also catch a file system that is reached through another mount point, which
    // comparing paths would miss.
    dev_t target = 0, other = 0;
    if (!DeviceOf(host, &target)) return Refused(root, QStringLiteral("无法读取分区。"));
    if (DeviceOf(QStringLiteral("/"), &other) && other == target)
        return Refused(root, QStringLiteral("这是主机的根分区。"));
    if (DeviceOf(platform::RunningSystemTree(), &other) && other == target)
        return Refused(root, QStringLiteral("这个分区存放着正在运行的系统。"));
    if (!wimPath.isEmpty()) {
        const QString wimHost = platform::HostPath(wimPath);
        // The slash added to host keeps "/mnt/d2/b.wim" from counting as a file below "/mnt/d".
        // The device test covers other routes to the volume and a WIM file that does not exist
        // yet.
        if (wimHost.isEmpty() || wimHost.startsWith(host + QLatin1Char('/')) ||
            (DeviceOf(ExistingAncestor(wimHost), &other) && other == target))
            return Refused(
                root, QStringLiteral("备份文件 %1 就在这个分区上，格式化会毁掉它。").arg(wimPath));
    }

    // Looked up before the unmount, so a missing tool leaves the volume mounted and untouched.
    const QString mkntfs = SystemProgram(QStringLiteral("mkntfs"));
    if (mkntfs.isEmpty()) return Failed(root, QStringLiteral("没有 mkntfs。"));
    // The boot code to keep is read while nothing has changed yet.
    QByteArray oldBoot;
    if (!ReadBootFile(volume->device, &oldBoot))
        return Failed(root, QStringLiteral("无法读取分区的引导扇区。"));

    const imaging::ImagingWork work;
    if (imaging::InterruptRequested())
        return Failed(root, SystemErrorText(imaging::ERROR_REQUEST_ABORTED));
    QString label = ReadLabel(volume->device);
    QString error;
    // A volume still busy for a moment (a file just closed) is tried again for a while.
    int tries = 0;
    // Sleeps 100 ms on each call and agrees to 29 further tries, so a busy volume is given up
    // after about three seconds, or sooner on an interruption.
    const auto retry = [&tries](int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ++tries < 30 && !imaging::InterruptRequested();
    };
    if (!imaging::UnmountNtfsVolume(*volume, retry, &error)) return Failed(root, error);
    if (label.isEmpty()) label = ReadLabel(volume->device);
    // A format killed half-way leaves a volume with a new serial number, or none.
    if (!imaging::MarkFormatting(volume->mountPoint, true, &error)) {
        // A separate text, so that a failing mount does not replace the reason already in error.
        QString mountError;
        MountFormattedVolume(*volume, &mountError);
        return Failed(root, error);
    }

    QByteArray output;
    // The arguments are built here, after the unmount but before mkntfs starts, while the old boot
    // sector can still be read.
    const platform::ProcessResult run =
        RunMkntfs(mkntfs, MkntfsArguments(volume->device, label), &output);
    if (!run.started || run.exitCode != 0) {
        // The mark is cleared before the mount is tried, and the message shown is what mkntfs
        // printed.
        imaging::MarkFormatting(volume->mountPoint, false, nullptr);
        QString mountError;
        MountFormattedVolume(*volume, &mountError);
        return Failed(root, QString::fromUtf8(output).trimmed());
    }
    FormatResult result;
    // From here on the volume counts as formatted: trouble with the boot code adds a notice but
    // does not turn the result into a failure.
    result.formatted = true;
    result.volume = volume;
    bool hadCode = false;
    QString bootError;
    // The code counts as kept only when it existed and was written. Otherwise the notice says
    // either that there was none before the format or why writing failed.
    const bool written = WriteBackBootCode(volume->device, oldBoot, &hadCode, &bootError);
    result.bootCodeKept = written && hadCode;
    if (!result.bootCodeKept)
        result.notice =
            MessageOf(BackupMessage::FormatNotBootable,
                      {root, written ? QStringLiteral("格式化之前没有引导代码。") : bootError});
    // Cleared only after the boot code step, so a stop in between still leaves the mark set.
    imaging::MarkFormatting(volume->mountPoint, false, nullptr);
    return result;
}

}  // namespace tw
