#include "imaging/disk_image.h"

#include "imaging/interruption.h"
#include "imaging/mount_journal.h"
#include "imaging/volume_mounts.h"
#include "platform/drives.h"
#include "platform/mount_info.h"
#include "platform/process.h"
#include "platform/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace tw::imaging {

namespace {

using Clock = std::chrono::steady_clock;

const QString kExportName = QStringLiteral("disk");
const QString kPidFileName = QStringLiteral("daemon.pid");
const QString kDaemonName = QStringLiteral("qemu-storage-daemon");

// The options every mount of an attached partition gets: nothing on the guest's volume can
// act as a device or a set-user-id program on the host, no access times are written, and no
// name Windows could not open is created.
const QString kMountOptions = QStringLiteral("nodev,nosuid,noatime,windows_names");

// Undoing and attaching take turns within the process (a signal's detach and a dialog's).
std::mutex& AttachMutex() {
    static std::mutex mutex;
    return mutex;
}

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Programs are taken from the system folders only: the program runs as root.
QString SystemProgram(const QString& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const QString path = QLatin1String(dir) + name;
        if (QFileInfo(path).isExecutable()) return path;
    }
    return {};
}

QString Canonical(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

QString AttachArea() {
    return platform::StateDirectory() + QStringLiteral("/imaging/attached");
}

std::optional<ImageFormat> FormatOfName(const QString& file) {
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == u"img" || suffix == u"raw") return ImageFormat::Raw;
    if (suffix == u"qcow2" || suffix == u"qcow") return ImageFormat::Qcow2;
    if (suffix == u"vhd" || suffix == u"vpc") return ImageFormat::Vpc;
    if (suffix == u"vhdx") return ImageFormat::Vhdx;
    if (suffix == u"vmdk") return ImageFormat::Vmdk;
    return std::nullopt;
}

// A name of no known kind: the format its first bytes (and a VHD's footer) name; a disk
// with a partition table or an NTFS volume at its start is raw.
std::optional<ImageFormat> FormatOfContents(const QString& file) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    char head[512] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    struct stat st {};
    char foot[8] = {};
    const bool footer = ::fstat(fd, &st) == 0 && st.st_size >= 512 &&
                        ::pread(fd, foot, sizeof foot, st.st_size - 512) == ssize_t(sizeof foot);
    ::close(fd);
    if (n < 8) return std::nullopt;
    if (std::memcmp(head, "QFI\xfb", 4) == 0) return ImageFormat::Qcow2;
    if (std::memcmp(head, "vhdxfile", 8) == 0) return ImageFormat::Vhdx;
    if (std::memcmp(head, "KDMV", 4) == 0 ||
        (n >= 21 && std::memcmp(head, "# Disk DescriptorFile", 21) == 0))
        return ImageFormat::Vmdk;
    if (std::memcmp(head, "conectix", 8) == 0 || (footer && std::memcmp(foot, "conectix", 8) == 0))
        return ImageFormat::Vpc;
    if (n == 512 && uint8_t(head[510]) == 0x55 && uint8_t(head[511]) == 0xAA)
        return ImageFormat::Raw;
    return std::nullopt;
}

AttachError Fail(AttachFailure kind, const QString& detail) {
    return AttachError{kind, detail};
}

// What qemu said, made one line.
QString QemuText(const QByteArray& output) {
    QString text = QString::fromLocal8Bit(output).trimmed();
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

bool SaysLocked(const QByteArray& output) {
    return output.contains("lock") && output.contains("another process");
}

// Whether the file may be written: it has write bits, and it opens for writing (a read-only
// file system or an immutable flag refuses that even to root).
bool Writable(const QString& file, QString* why) {
    struct stat st {};
    const QByteArray path = QFile::encodeName(file);
    if (::stat(path.constData(), &st) != 0) {
        *why = ErrnoText(errno);
        return false;
    }
    if ((st.st_mode & 0222) == 0) {
        *why = QStringLiteral("it has no write permission");
        return false;
    }
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = ErrnoText(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// Reads what qemu-img says of the image and refuses what it must not open: a backing file
// or an external data file (other files the image would make the program read or write),
// VMDK extents in another folder, a corrupt image. The lock check comes with it: qemu-img
// takes the image's shared lock, which a running virtual machine's writer refuses.
AttachError CheckImage(const QString& file, ImageFormat format) {
    const QString qemuImg = SystemProgram(QStringLiteral("qemu-img"));
    if (qemuImg.isEmpty())
        return Fail(AttachFailure::ToolMissing, QStringLiteral("qemu-img is not installed"));
    QByteArray output;
    const platform::ProcessResult result =
        platform::RunProcess(qemuImg,
                             {qemuImg, QStringLiteral("info"), QStringLiteral("-f"),
                              FormatDriver(format), QStringLiteral("--output=json"), file},
                             &output);
    if (!result.started)
        return Fail(AttachFailure::ToolMissing, QStringLiteral("cannot start qemu-img"));
    if (result.exitCode != 0) {
        if (SaysLocked(output)) return Fail(AttachFailure::InUse, QemuText(output));
        return Fail(AttachFailure::Damaged, QemuText(output));
    }
    const QJsonObject info = QJsonDocument::fromJson(output).object();
    if (info.isEmpty()) return Fail(AttachFailure::Damaged, QemuText(output));
    if (info.contains(u"backing-filename") || info.contains(u"full-backing-filename"))
        return Fail(AttachFailure::Refused,
                    QStringLiteral("it is an overlay on the backing file %1")
                        .arg(info.value(u"backing-filename").toString()));
    const QJsonObject data = info.value(u"format-specific").toObject().value(u"data").toObject();
    if (data.value(u"corrupt").toBool())
        return Fail(AttachFailure::Damaged, QStringLiteral("qemu marks the image corrupt"));
    if (data.contains(u"data-file"))
        return Fail(AttachFailure::Refused, QStringLiteral("its data lie in the external file %1")
                                                .arg(data.value(u"data-file").toString()));
    const QString folder = QFileInfo(file).absolutePath();
    for (const QJsonValue& extent : data.value(u"extents").toArray()) {
        const QString name = extent.toObject().value(u"filename").toString();
        if (!name.isEmpty() && QFileInfo(Canonical(name)).absolutePath() != folder)
            return Fail(AttachFailure::Refused,
                        QStringLiteral("its extent %1 lies outside the image's folder").arg(name));
    }
    if (info.value(u"virtual-size").toDouble() <= 0)
        return Fail(AttachFailure::Damaged, QStringLiteral("the image has no size"));
    return {};
}

QJsonObject WithReadOnly(QJsonObject node, bool readOnly) {
    node[QStringLiteral("read-only")] = readOnly;
    return node;
}

QString Json(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// qemu-storage-daemon's command line: the file, its format (no backing file is ever opened),
// and the FUSE export of the whole disk on the export file. Options are given as JSON, so no
// character of a file name can add one.
QStringList DaemonArguments(const QString& program, const QString& file, ImageFormat format,
                            bool readOnly, const QString& folder) {
    const QJsonObject fileNode =
        WithReadOnly({{QStringLiteral("driver"), QStringLiteral("file")},
                      {QStringLiteral("node-name"), QStringLiteral("file")},
                      {QStringLiteral("filename"), file},
                      {QStringLiteral("locking"), QStringLiteral("on")},
                      {QStringLiteral("discard"), QStringLiteral("unmap")}},
                     readOnly);
    QJsonObject formatNode = WithReadOnly({{QStringLiteral("driver"), FormatDriver(format)},
                                           {QStringLiteral("node-name"), QStringLiteral("disk")},
                                           {QStringLiteral("file"), QStringLiteral("file")},
                                           {QStringLiteral("discard"), QStringLiteral("unmap")}},
                                          readOnly);
    if (format == ImageFormat::Qcow2 || format == ImageFormat::Vmdk)
        formatNode[QStringLiteral("backing")] = QJsonValue(QJsonValue::Null);
    const QJsonObject exportNode{{QStringLiteral("type"), QStringLiteral("fuse")},
                                 {QStringLiteral("id"), QStringLiteral("export")},
                                 {QStringLiteral("node-name"), QStringLiteral("disk")},
                                 {QStringLiteral("mountpoint"), folder + u'/' + kExportName},
                                 {QStringLiteral("writable"), !readOnly},
                                 {QStringLiteral("allow-other"), QStringLiteral("off")}};
    return {program,
            QStringLiteral("--blockdev"),
            Json(fileNode),
            QStringLiteral("--blockdev"),
            Json(formatNode),
            QStringLiteral("--export"),
            Json(exportNode),
            QStringLiteral("--pidfile"),
            folder + u'/' + kPidFileName,
            QStringLiteral("--daemonize")};
}

QByteArray ReadSmall(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(4096).trimmed();
}

QString ExeName(qint64 pid) {
    return QFileInfo(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget()).fileName();
}

// The export's daemon of an attachment, when it still runs: the pid the journal or the pid
// file names, if that process is qemu-storage-daemon started for this folder.
qint64 RunningDaemon(const AttachEntry& entry) {
    qint64 pid = entry.daemonPid;
    quint64 start = entry.daemonStart;
    if (pid <= 0) {
        pid = ReadSmall(entry.folder + u'/' + kPidFileName).toLongLong();
        start = 0;
    }
    if (pid <= 0) return 0;
    const quint64 now = ProcessStartTime(pid);
    if (now == 0 || (start != 0 && now != start)) return 0;
    if (!ExeName(pid).startsWith(kDaemonName)) return 0;
    const QByteArray cmdline = [&] {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return cmdline.contains(QFile::encodeName(entry.folder + u'/')) ? pid : 0;
}

bool ProcessGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

bool WaitGone(qint64 pid, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ProcessGone(pid)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The mount at a point (the last one, which is in view).
std::optional<platform::MountInfoLine> MountAt(const QString& point) {
    const QString canonical = Canonical(point);
    std::optional<platform::MountInfoLine> found;
    for (const platform::MountInfoLine& m : platform::ReadMountInfo())
        if (m.mountPoint == canonical || m.mountPoint == point) found = m;
    return found;
}

// The loop devices whose backing file is the export file.
QStringList LoopsBackedBy(const QString& exportFile) {
    QStringList loops;
    const QDir block(QStringLiteral("/sys/block"));
    for (const QString& name :
         block.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::System)) {
        const QByteArray backing =
            ReadSmall(QStringLiteral("/sys/block/") + name + QStringLiteral("/loop/backing_file"));
        if (!backing.isEmpty() && QFile::decodeName(backing) == exportFile)
            loops << QStringLiteral("/dev/") + name;
    }
    return loops;
}

bool FlushFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Sets up a loop device on the export file for one partition.
std::optional<QString> SetUpLoop(const QString& exportFile, uint64_t offset, uint64_t size,
                                 bool readOnly, QString* error) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *error = QStringLiteral("/dev/loop-control: %1").arg(ErrnoText(errno));
        return std::nullopt;
    }
    const int backing = ::open(QFile::encodeName(exportFile).constData(),
                               (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY);
    if (backing < 0) {
        *error = QStringLiteral("%1: %2").arg(exportFile, ErrnoText(errno));
        ::close(control);
        return std::nullopt;
    }
    std::optional<QString> device;
    for (int attempt = 0; attempt < 64 && !device; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            *error = QStringLiteral("no free loop device: %1").arg(ErrnoText(errno));
            break;
        }
        const QString path = QStringLiteral("/dev/loop%1").arg(number);
        const int fd =
            ::open(QFile::encodeName(path).constData(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0) {
            *error = QStringLiteral("%1: %2").arg(path, ErrnoText(errno));
            if (errno == ENOENT) continue;
            break;
        }
        loop_config config{};
        config.fd = uint32_t(backing);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = size;
        config.info.lo_flags = readOnly ? LO_FLAGS_READ_ONLY : 0;
        const QByteArray name = QFile::encodeName(exportFile).left(LO_NAME_SIZE - 1);
        std::memcpy(config.info.lo_file_name, name.constData(), size_t(name.size()));
        const int rc = ::ioctl(fd, LOOP_CONFIGURE, &config);
        const int err = errno;
        ::close(fd);
        if (rc == 0) {
            device = path;
        } else if (err != EBUSY) {  // another process took it first: the next free one
            *error = QStringLiteral("%1: %2").arg(path, ErrnoText(err));
            break;
        }
    }
    ::close(backing);
    ::close(control);
    return device;
}

bool ClearLoop(const QString& device, QString* error) {
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENXIO) return true;
        *error = QStringLiteral("%1: %2").arg(device, ErrnoText(errno));
        return false;
    }
    ::fsync(fd);
    const int rc = ::ioctl(fd, LOOP_CLR_FD, 0);
    const int err = errno;
    ::close(fd);
    if (rc == 0 || err == ENXIO) return true;
    *error = QStringLiteral("cannot free %1: %2").arg(device, ErrnoText(err));
    return false;
}

// Whether anything mounted has the device as its source.
bool MountedAnywhere(const QString& device) {
    for (const platform::MountInfoLine& m : platform::ReadMountInfo())
        if (m.source == device) return true;
    return false;
}

// Takes the mount of an attached partition down (if it is one of the attachment's own loop
// devices, or a FUSE mount whose daemon has died) and waits until ntfs-3g has written the
// volume back and exited. Nothing else mounted there is touched.
bool UnmountPoint(const QString& point, const QStringList& ownLoops, QString* error) {
    // A volume a capture took down while attached is not to be mounted back.
    ForgetUnmount(point);
    for (;;) {
        const std::optional<platform::MountInfoLine> mount = MountAt(point);
        if (!mount) return true;
        const bool own = ownLoops.contains(mount->source);
        const bool fuse = mount->fileSystem.startsWith(QLatin1String("fuse"));
        if (!own && !fuse) {
            *error = QStringLiteral("%1 is mounted on %2, which is no attached partition")
                         .arg(mount->source, point);
            return false;
        }
        const std::vector<int> daemons = own ? Ntfs3gDaemonsOf(mount->source) : std::vector<int>{};
        const QByteArray path = QFile::encodeName(point);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (::umount2(path.constData(), 0) != 0) {
            const int err = errno;
            if (err == EINVAL || err == ENOENT) break;  // gone meanwhile
            if (err == ENOTCONN && ::umount2(path.constData(), MNT_DETACH) == 0) break;
            if (err != EBUSY || Clock::now() > deadline) {
                *error = QStringLiteral("cannot unmount %1: %2").arg(point, ErrnoText(err));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int pid : daemons) {
            if (!WaitGone(pid, std::chrono::seconds(120))) {
                *error = QStringLiteral("ntfs-3g did not exit after unmounting %1").arg(point);
                return false;
            }
        }
    }
}

// Stops the export: its data flushed, the daemon asked to end (it closes the image cleanly)
// and waited for; a FUSE mount a killed daemon left is taken away.
bool StopExport(const AttachEntry& entry, QString* error) {
    const QString exportFile = entry.folder + u'/' + kExportName;
    const qint64 pid = RunningDaemon(entry);
    if (pid > 0) {
        FlushFile(exportFile);
        ::kill(pid_t(pid), SIGTERM);
        if (!WaitGone(pid, std::chrono::seconds(120))) {
            *error = QStringLiteral("qemu-storage-daemon (%1) did not end").arg(pid);
            return false;
        }
    }
    if (MountAt(exportFile)) ::umount2(QFile::encodeName(exportFile).constData(), MNT_DETACH);
    return true;
}

void RemoveFolder(const AttachEntry& entry) {
    QDir folder(entry.folder);
    for (const QString& point : entry.mountPoints)
        if (!MountAt(point)) folder.rmdir(point);
    if (!MountAt(entry.folder + u'/' + kExportName)) folder.remove(kExportName);
    folder.remove(kPidFileName);
    QDir().rmdir(entry.folder);
}

// Undoes an attachment in the reverse order of its steps; stops at the first step that
// cannot be undone, so that nothing below a mount still in use goes away.
bool UndoAttachment(const AttachEntry& entry, QString* error) {
    const QString exportFile = entry.folder + u'/' + kExportName;
    const QStringList loops = LoopsBackedBy(exportFile);
    for (qsizetype i = entry.mountPoints.size() - 1; i >= 0; --i)
        if (!UnmountPoint(entry.mountPoints[i], loops, error)) return false;
    for (const QString& loop : loops) {
        if (MountedAnywhere(loop)) {
            *error = QStringLiteral("%1 is still mounted").arg(loop);
            return false;
        }
        if (!ClearLoop(loop, error)) return false;
    }
    if (!StopExport(entry, error)) return false;
    RemoveFolder(entry);
    ForgetAttachment(entry.folder);
    return true;
}

}  // namespace

QString FormatDriver(ImageFormat format) {
    switch (format) {
        case ImageFormat::Raw:
            return QStringLiteral("raw");
        case ImageFormat::Qcow2:
            return QStringLiteral("qcow2");
        case ImageFormat::Vpc:
            return QStringLiteral("vpc");
        case ImageFormat::Vhdx:
            return QStringLiteral("vhdx");
        case ImageFormat::Vmdk:
            return QStringLiteral("vmdk");
    }
    return {};
}

QString AttachErrorText(const AttachError& error) {
    QString text;
    switch (error.kind) {
        case AttachFailure::None:
            return {};
        case AttachFailure::NotAFile:
            text = QStringLiteral("is not a disk image file");
            break;
        case AttachFailure::UnknownFormat:
            text = QStringLiteral(
                "is of no known disk image format (raw .img/.raw, .qcow2, .vhd, .vhdx, .vmdk)");
            break;
        case AttachFailure::InUse:
            text = QStringLiteral(
                "is in use by another program (a running virtual machine holds its lock); shut "
                "the virtual machine down first");
            break;
        case AttachFailure::ReadOnly:
            text = QStringLiteral("is read-only, and this command changes the target");
            break;
        case AttachFailure::Refused:
            text = QStringLiteral("is not opened");
            break;
        case AttachFailure::Damaged:
            text = QStringLiteral("cannot be opened");
            break;
        case AttachFailure::NoPartition:
            text = QStringLiteral("has no such partition");
            break;
        case AttachFailure::NotNtfs:
            text = QStringLiteral("holds no NTFS volume there");
            break;
        case AttachFailure::Unclean:
            text = QStringLiteral(
                "holds a Windows that is hibernated or was not shut down cleanly; start it and "
                "shut it down fully first");
            break;
        case AttachFailure::ToolMissing:
            text = QStringLiteral("cannot be attached");
            break;
        case AttachFailure::Failed:
            text = QStringLiteral("cannot be attached");
            break;
    }
    return error.detail.isEmpty() ? text : text + QStringLiteral(": ") + error.detail;
}

std::optional<ImageTarget> ParseImageTarget(const QString& argument) {
    const QFileInfo whole(argument);
    if (whole.isFile()) return ImageTarget{whole.absoluteFilePath(), -1};
    const qsizetype hash = argument.lastIndexOf(QLatin1Char('#'));
    if (hash <= 0 || hash + 1 >= argument.size()) return std::nullopt;
    bool ok = false;
    const int number = argument.mid(hash + 1).toInt(&ok);
    if (!ok || number < 0 || argument.mid(hash + 1) != QString::number(number)) return std::nullopt;
    const QFileInfo file(argument.left(hash));
    if (!file.isFile()) return std::nullopt;
    return ImageTarget{file.absoluteFilePath(), number};
}

QString ImageVolumeIdentity(const QString& imageFile, int partition, const QString& serial) {
    return QStringLiteral("image:%1:%2:%3")
        .arg(serial.toLower())
        .arg(partition)
        .arg(Canonical(imageFile));
}

ImageFileSize ImageFileSizeOf(const QString& file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) return {};
    return {uint64_t(st.st_size), uint64_t(st.st_blocks) * 512};
}

struct DiskImage::Work {
    std::optional<ImagingWork> work;
};

std::unique_ptr<DiskImage> DiskImage::attach(const QString& file, ImageAccess access,
                                             AttachError* error, bool holdsWork) {
    *error = {};
    const QString canonical = QFileInfo(file).canonicalFilePath();
    struct stat st {};
    if (canonical.isEmpty() || ::stat(QFile::encodeName(canonical).constData(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        *error = Fail(AttachFailure::NotAFile, {});
        return nullptr;
    }
    std::optional<ImageFormat> format = FormatOfName(canonical);
    if (!format) format = FormatOfContents(canonical);
    if (!format) {
        *error = Fail(AttachFailure::UnknownFormat, {});
        return nullptr;
    }
    if (InterruptRequested()) {
        *error = Fail(AttachFailure::Failed, QStringLiteral("the program was asked to stop"));
        return nullptr;
    }
    QString why;
    if (access == ImageAccess::ReadWrite && !Writable(canonical, &why)) {
        *error = Fail(AttachFailure::ReadOnly, why);
        return nullptr;
    }
    if ((*error = CheckImage(canonical, *format))) return nullptr;
    const QString daemon = SystemProgram(kDaemonName);
    if (daemon.isEmpty()) {
        *error = Fail(AttachFailure::ToolMissing,
                      QStringLiteral("qemu-storage-daemon is not installed (package "
                                     "qemu-system-common)"));
        return nullptr;
    }
    if (!QFile::exists(QStringLiteral("/dev/fuse")) ||
        !QFile::exists(QStringLiteral("/dev/loop-control"))) {
        *error = Fail(AttachFailure::ToolMissing,
                      QStringLiteral("the kernel offers no FUSE (/dev/fuse) or loop devices "
                                     "(/dev/loop-control)"));
        return nullptr;
    }

    std::unique_ptr<DiskImage> image(new DiskImage);
    image->file_ = canonical;
    image->format_ = *format;
    image->access_ = access;
    image->work_ = std::make_unique<Work>();
    if (holdsWork) image->work_->work.emplace();

    std::lock_guard lock(AttachMutex());
    QDir().mkpath(AttachArea());
    QByteArray folderTemplate = QFile::encodeName(AttachArea() + QStringLiteral("/XXXXXX"));
    if (!::mkdtemp(folderTemplate.data())) {
        *error = Fail(
            AttachFailure::Failed,
            QStringLiteral("cannot make a folder in %1: %2").arg(AttachArea(), ErrnoText(errno)));
        return nullptr;
    }
    image->folder_ = QFile::decodeName(folderTemplate);
    const QString exportFile = image->folder_ + u'/' + kExportName;
    {
        QFile placeholder(exportFile);
        if (!placeholder.open(QIODevice::WriteOnly)) {
            QDir().rmdir(image->folder_);
            *error =
                Fail(AttachFailure::Failed, QStringLiteral("cannot create %1").arg(exportFile));
            return nullptr;
        }
    }
    // Written down before the export starts: a dead run's daemon is found by its pid file.
    QString journalError;
    if (!image->journal(&journalError)) {
        QDir(image->folder_).remove(kExportName);
        QDir().rmdir(image->folder_);
        *error = Fail(AttachFailure::Failed, journalError);
        return nullptr;
    }
    image->attached_ = true;
    NoteImagesAttached(1);

    QByteArray output;
    const platform::ProcessResult started =
        platform::RunProcess(daemon,
                             DaemonArguments(daemon, canonical, *format,
                                             access == ImageAccess::ReadOnly, image->folder_),
                             &output);
    if (!started.started || started.exitCode != 0) {
        *error = SaysLocked(output) ? Fail(AttachFailure::InUse, QemuText(output))
                                    : Fail(AttachFailure::Damaged, QemuText(output));
        QString ignored;
        image->detachLocked(&ignored);
        return nullptr;
    }
    image->daemonPid_ = ReadSmall(image->folder_ + u'/' + kPidFileName).toLongLong();
    image->daemonStart_ = image->daemonPid_ > 0 ? ProcessStartTime(image->daemonPid_) : 0;
    image->journal(nullptr);

    QString tableError;
    if (!ReadPartitionTable(exportFile, &image->table_, &tableError)) {
        *error = Fail(AttachFailure::Damaged, tableError);
        QString ignored;
        image->detachLocked(&ignored);
        return nullptr;
    }
    return image;
}

DiskImage::~DiskImage() {
    QString error;
    if (attached_) detach(&error);
}

bool DiskImage::journal(QString* error) {
    AttachEntry entry;
    entry.folder = folder_;
    entry.image = file_;
    entry.format = FormatDriver(format_);
    entry.readOnly = readOnly();
    entry.daemonPid = daemonPid_;
    entry.daemonStart = daemonStart_;
    entry.mountPoints = mountPoints_;
    return RecordAttachment(entry, error);
}

QString DiskImage::partitionLabel(int number) const {
    return QFileInfo(file_).fileName() + u'#' + QString::number(number);
}

std::optional<MountedPartition> DiskImage::mountPartition(int number, AttachError* error,
                                                          bool readOnly) {
    *error = {};
    const DiskPartition* part = FindPartition(table_, number);
    if (!part) {
        *error = Fail(AttachFailure::NoPartition,
                      QStringLiteral("%1 has no partition %2").arg(file_).arg(number));
        return std::nullopt;
    }
    if (!part->ntfs) {
        *error = Fail(AttachFailure::NotNtfs, partitionLabel(number));
        return std::nullopt;
    }
    for (const MountedPartition& m : mounted_)
        if (m.partition.number == number) return m;
    const QString ntfs3g = SystemProgram(QStringLiteral("ntfs-3g"));
    if (ntfs3g.isEmpty()) {
        *error = Fail(AttachFailure::ToolMissing, QStringLiteral("ntfs-3g is not installed"));
        return std::nullopt;
    }
    if (InterruptRequested()) {
        *error = Fail(AttachFailure::Failed, QStringLiteral("the program was asked to stop"));
        return std::nullopt;
    }
    readOnly = readOnly || this->readOnly();
    std::lock_guard lock(AttachMutex());
    const QString point = folder_ + QStringLiteral("/p%1").arg(number);
    if (!QDir().mkpath(point)) {
        *error = Fail(AttachFailure::Failed, QStringLiteral("cannot make %1").arg(point));
        return std::nullopt;
    }
    // The mount point is journaled before the loop device and the mount are made; the loop
    // device is found by its backing file.
    if (!mountPoints_.contains(point)) {
        mountPoints_ << point;
        QString journalError;
        if (!journal(&journalError)) {
            mountPoints_.removeAll(point);
            *error = Fail(AttachFailure::Failed, journalError);
            return std::nullopt;
        }
    }
    QString loopError;
    const std::optional<QString> loop =
        SetUpLoop(folder_ + u'/' + kExportName, part->offset, part->size, readOnly, &loopError);
    if (!loop) {
        *error = Fail(AttachFailure::Failed, loopError);
        return std::nullopt;
    }
    const auto freeLoop = [&] {
        QString ignored;
        ClearLoop(*loop, &ignored);
    };
    if (!HasNtfsBootSector(*loop)) {
        freeLoop();
        *error = Fail(AttachFailure::NotNtfs, partitionLabel(number));
        return std::nullopt;
    }
    QString options = kMountOptions;
    if (readOnly) options += QStringLiteral(",ro");
    QByteArray output;
    const platform::ProcessResult result = platform::RunProcess(
        ntfs3g, {ntfs3g, QStringLiteral("-o"), options, *loop, point}, &output);
    if (!result.started || result.exitCode != 0) {
        freeLoop();
        // ntfs-3g's codes: 14 hibernated, 15 not unmounted cleanly.
        const AttachFailure kind = result.exitCode == 14 || result.exitCode == 15
                                       ? AttachFailure::Unclean
                                       : AttachFailure::Failed;
        *error = Fail(kind, partitionLabel(number) + QStringLiteral(": ") + QemuText(output));
        return std::nullopt;
    }
    MountedPartition mounted;
    mounted.partition = *part;
    mounted.loopDevice = *loop;
    mounted.mountPoint = Canonical(point);
    mounted.readOnly = readOnly;
    // The drive keeps its letter by the image and the volume's serial number.
    QChar letter;
    QString mapError;
    const QString identity = ImageVolumeIdentity(file_, number, VolumeSerial(*loop));
    if (!platform::DriveMap::instance().mapRememberedVolume(mounted.mountPoint, identity, &letter,
                                                            &mapError)) {
        QString ignored;
        if (UnmountPoint(point, {*loop}, &ignored)) freeLoop();
        *error = Fail(AttachFailure::Failed, mapError);
        return std::nullopt;
    }
    mounted.root = QString(letter) + QStringLiteral(":\\");
    mounted_.push_back(mounted);
    return mounted;
}

bool DiskImage::unmountPartition(int number, QString* error) {
    std::lock_guard lock(AttachMutex());
    for (auto it = mounted_.begin(); it != mounted_.end(); ++it) {
        if (it->partition.number != number) continue;
        if (!UnmountPoint(it->mountPoint, {it->loopDevice}, error)) return false;
        if (!ClearLoop(it->loopDevice, error)) return false;
        if (!it->root.isEmpty()) {
            platform::DriveMap::instance().removeDrive(it->root.at(0));
            platform::DriveMap::instance().exportToEnvironment();
        }
        const QString point = folder_ + QStringLiteral("/p%1").arg(number);
        QDir().rmdir(point);
        mountPoints_.removeAll(point);
        journal(nullptr);
        mounted_.erase(it);
        return true;
    }
    return true;
}

bool DiskImage::reclaimFreeSpace(int number, uint64_t* discarded, QString* error) {
    *discarded = 0;
    for (const MountedPartition& m : mounted_) {
        if (m.partition.number != number) continue;
        if (m.readOnly) {
            *error = QStringLiteral("%1 is mounted read-only").arg(partitionLabel(number));
            return false;
        }
        const int fd =
            ::open(QFile::encodeName(m.mountPoint).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            *error = QStringLiteral("%1: %2").arg(m.mountPoint, ErrnoText(errno));
            return false;
        }
        fstrim_range range{};
        range.len = UINT64_MAX;
        const int rc = ::ioctl(fd, FITRIM, &range);
        const int err = errno;
        ::close(fd);
        if (rc != 0) {
            *error = QStringLiteral("the free space of %1 cannot be discarded: %2")
                         .arg(partitionLabel(number), ErrnoText(err));
            return false;
        }
        *discarded = range.len;
        FlushFile(folder_ + u'/' + kExportName);
        return true;
    }
    *error = QStringLiteral("%1 is not mounted").arg(partitionLabel(number));
    return false;
}

bool DiskImage::detach(QString* error) {
    if (!attached_) return true;
    std::lock_guard lock(AttachMutex());
    return detachLocked(error);
}

bool DiskImage::detachLocked(QString* error) {
    for (const MountedPartition& m : mounted_)
        if (!m.root.isEmpty()) platform::DriveMap::instance().removeDrive(m.root.at(0));
    platform::DriveMap::instance().exportToEnvironment();
    AttachEntry entry;
    entry.folder = folder_;
    entry.daemonPid = daemonPid_;
    entry.daemonStart = daemonStart_;
    entry.mountPoints = mountPoints_;
    if (!UndoAttachment(entry, error)) return false;
    mounted_.clear();
    attached_ = false;
    NoteImagesAttached(-1);
    work_.reset();
    return true;
}

std::vector<DetachReport> DetachLeftImages() {
    std::vector<DetachReport> reports;
    std::lock_guard lock(AttachMutex());
    for (const AttachEntry& entry : ReadAttachments()) {
        if (!AttachOwnerIsGone(entry)) continue;
        DetachReport report;
        report.image = entry.image;
        report.detached = UndoAttachment(entry, &report.error);
        reports.push_back(report);
    }
    return reports;
}

void DetachOwnImages() {
    std::lock_guard lock(AttachMutex());
    for (const AttachEntry& entry : ReadAttachments()) {
        if (!IsOwnAttachment(entry)) continue;
        QString error;
        UndoAttachment(entry, &error);
    }
}

}  // namespace tw::imaging
