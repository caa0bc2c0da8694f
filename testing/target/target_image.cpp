#include "target/target_image.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace tw::testing {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kMiB = uint64_t(1) << 20;

QString Find(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

bool Run(const QString& name, const QStringList& args, QString* error,
         const QByteArray& input = {}) {
    const QString program = Find(name);
    if (program.isEmpty()) {
        *error = name + QStringLiteral(" is not installed");
        return false;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(600000)) {
        process.kill();
        process.waitForFinished();
        *error = name + QStringLiteral(": timed out");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = name + u' ' + args.join(u' ') + QStringLiteral(": ") +
                 QString::fromLocal8Bit(process.readAll()).trimmed();
        return false;
    }
    return true;
}

bool MakeFile(const QString& path, uint64_t bytes, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(bytes))) {
        *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    return true;
}

bool Mkntfs(const QString& volume, uint64_t startSector, const QString& label, QString* error) {
    return Run(
        QStringLiteral("mkntfs"),
        {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"), QStringLiteral("-p"),
         QString::number(startSector), QStringLiteral("-H"), QStringLiteral("255"),
         QStringLiteral("-S"), QStringLiteral("63"), QStringLiteral("-L"), label, volume},
        error);
}

bool MountPointBusy(const QString& point) {
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray canonical = QFile::encodeName(QFileInfo(point).canonicalFilePath());
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.split(' ').value(4) == canonical) return true;
    return false;
}

// Whether a process other than this one holds the file open.
bool Held(const QString& file) {
    const QString target = QFileInfo(file).canonicalFilePath();
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0 || pid.toInt() == QCoreApplication::applicationPid()) continue;
        const QString fds = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
        for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::AllEntries))
            if (QFileInfo(fds + u'/' + fd).symLinkTarget() == target) return true;
    }
    return false;
}

// Unmounts the volume and waits until ntfs-3g has written it back and let go of it.
bool Unmount(const QString& point, const QString& volume, QString* error) {
    if (MountPointBusy(point) && !Run(QStringLiteral("fusermount"), {"-u", point}, error) &&
        !Run(QStringLiteral("umount"), {point}, error))
        return false;
    for (int round = 0; round < 60000 && Held(volume); ++round) QThread::msleep(2);
    if (Held(volume)) {
        *error = QStringLiteral("ntfs-3g still holds %1").arg(volume);
        return false;
    }
    return true;
}

// Copies a volume file into the disk at offset, leaving its holes unwritten.
bool Splice(const QString& volume, const QString& disk, uint64_t offset, QString* error) {
    const int in = ::open(QFile::encodeName(volume).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(disk).constData(), O_WRONLY | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0;
    const off_t end = ok ? ::lseek(in, 0, SEEK_END) : 0;
    std::vector<char> buffer(4 * kMiB);
    for (off_t pos = 0; ok && pos < end;) {
        const off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) break;  // only a hole is left
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t at = data; ok && at < hole;) {
            const size_t chunk = size_t(std::min<off_t>(hole - at, off_t(buffer.size())));
            const ssize_t n = ::pread(in, buffer.data(), chunk, at);
            ok = n > 0 && ::pwrite(out, buffer.data(), size_t(n), off_t(offset) + at) == n;
            at += n > 0 ? n : 0;
        }
        pos = hole;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) {
        ok = ::fsync(out) == 0 && ok;
        ::close(out);
    }
    if (!ok) *error = QStringLiteral("cannot copy %1 into %2").arg(volume, disk);
    return ok;
}

// mkntfs draws the serial number from the clock, so two volumes made within a second share
// one: each gets its own, from the seed, in the boot sector and its backup.
bool SetSerial(const QString& volume, uint64_t serial, QString* error) {
    const int fd = ::open(QFile::encodeName(volume).constData(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0;
    const off_t end = ok ? ::lseek(fd, 0, SEEK_END) : 0;
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = (unsigned char)(serial >> (8 * i));
    ok = ok && ::pwrite(fd, bytes, 8, 0x48) == 8 &&
         ::pwrite(fd, bytes, 8, end - off_t(kSector) + 0x48) == 8 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) *error = QStringLiteral("cannot write the serial number of %1").arg(volume);
    return ok;
}

uint64_t RoundUp(uint64_t bytes, uint64_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

// Enough for the target's files, their NTFS records and the log, with room to spare.
uint64_t VolumeBytesFor(const TargetOptions& o) {
    const uint64_t files =
        uint64_t(o.families + o.driverFamilies + 16) * uint64_t(std::max(1, o.versionsPerFamily)) *
        uint64_t(std::max(1, o.filesPerVersion)) * (uint64_t(o.fileBytesMax) + 2048);
    return RoundUp(files * 2 + o.catalogueBytes * 2 + 96 * kMiB, kMiB);
}

}  // namespace

QString ImageFormatOfName(const QString& file) {
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == u"img" || suffix == u"raw") return QStringLiteral("raw");
    if (suffix == u"qcow2") return QStringLiteral("qcow2");
    if (suffix == u"vhd") return QStringLiteral("vpc");
    if (suffix == u"vhdx") return QStringLiteral("vhdx");
    if (suffix == u"vmdk") return QStringLiteral("vmdk");
    return {};
}

bool ConvertImage(const QString& from, const QString& to, const QString& format, QString* error) {
    QStringList args{QStringLiteral("convert"), QStringLiteral("-q"), QStringLiteral("-f"),
                     QStringLiteral("raw"),     QStringLiteral("-O"), format};
    // A VHD keeps the exact size instead of one rounded to a disk geometry.
    if (format == QLatin1String("vpc"))
        args << QStringLiteral("-o") << QStringLiteral("subformat=dynamic,force_size=on");
    args << from << to;
    return Run(QStringLiteral("qemu-img"), args, error);
}

bool BuildTargetImage(const QString& file, const TargetOptions& options,
                      const TargetImageOptions& imageOptions, TargetManifest* out,
                      TargetImage* image, QString* error) {
    if (QFileInfo::exists(file)) {
        *error = QStringLiteral("%1 exists already").arg(file);
        return false;
    }
    const QString work = file + QStringLiteral(".build");
    if (!QDir().mkpath(work)) {
        *error = QStringLiteral("cannot make %1").arg(work);
        return false;
    }
    const auto cleanUp = [&] { QDir(work).removeRecursively(); };
    const bool mbr = imageOptions.table == PartitionTableKind::Mbr;
    const uint64_t volumeBytes = RoundUp(
        imageOptions.volumeBytes ? imageOptions.volumeBytes : VolumeBytesFor(options), kMiB);

    // The layout Windows setup makes, in sectors.
    struct Part {
        uint64_t start, sectors;
        QString type, name;
    };
    std::vector<Part> parts;
    if (mbr) {
        parts.push_back({2048, 16 * kMiB / kSector, QStringLiteral("7"), {}});
    } else {
        parts.push_back({2048, 8 * kMiB / kSector,
                         QStringLiteral("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
                         QStringLiteral("EFI system partition")});
        parts.push_back({2048 + 8 * kMiB / kSector, 4 * kMiB / kSector,
                         QStringLiteral("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"),
                         QStringLiteral("Microsoft reserved partition")});
    }
    const uint64_t windowsStart = parts.back().start + parts.back().sectors;
    parts.push_back(
        {windowsStart, volumeBytes / kSector,
         mbr ? QStringLiteral("7") : QStringLiteral("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
         mbr ? QString() : QStringLiteral("Basic data partition")});
    const uint64_t diskBytes = (windowsStart + volumeBytes / kSector) * kSector + 2 * kMiB;

    // The Windows volume, built through ntfs-3g.
    const QString volume = work + QStringLiteral("/windows.ntfs");
    const QString mount = work + QStringLiteral("/mnt");
    QDir().mkpath(mount);
    const uint64_t serial = 0x5A17000000000000ULL ^ (uint64_t(options.seed) << 16);
    if (!MakeFile(volume, volumeBytes, error) ||
        !Mkntfs(volume, windowsStart, imageOptions.label, error) ||
        !SetSerial(volume, serial | 2, error) ||
        !Run(QStringLiteral("ntfs-3g"), {volume, mount}, error)) {
        cleanUp();
        return false;
    }
    const bool built = BuildTarget(mount, options, out, error);
    QString unmountError;
    if (!Unmount(mount, volume, &unmountError) || !built) {
        if (built) *error = unmountError;
        cleanUp();
        return false;
    }

    // The disk: its table, the volumes in their partitions, then the format.
    const QString raw =
        imageOptions.format == QLatin1String("raw") ? file : work + QStringLiteral("/disk.raw");
    QByteArray script = mbr ? "label: dos\n" : "label: gpt\n";
    for (size_t i = 0; i < parts.size(); ++i) {
        script += QStringLiteral("start=%1, size=%2, type=%3")
                      .arg(parts[i].start)
                      .arg(parts[i].sectors)
                      .arg(parts[i].type)
                      .toUtf8();
        if (!parts[i].name.isEmpty()) script += ", name=\"" + parts[i].name.toUtf8() + '"';
        if (mbr && i + 1 == parts.size() - 1) script += ", bootable";
        script += '\n';
    }
    bool ok =
        MakeFile(raw, diskBytes, error) && Run(QStringLiteral("sfdisk"),
                                               {QStringLiteral("-q"), QStringLiteral("--no-reread"),
                                                QStringLiteral("--no-tell-kernel"), raw},
                                               error, script);
    if (ok && mbr) {
        const QString reserved = work + QStringLiteral("/reserved.ntfs");
        ok = MakeFile(reserved, parts[0].sectors * kSector, error) &&
             Mkntfs(reserved, parts[0].start, QStringLiteral("System Reserved"), error) &&
             SetSerial(reserved, serial | 1, error) &&
             Splice(reserved, raw, parts[0].start * kSector, error);
    }
    ok = ok && Splice(volume, raw, windowsStart * kSector, error);
    if (ok && raw != file) ok = ConvertImage(raw, file, imageOptions.format, error);
    cleanUp();
    if (!ok) {
        QFile::remove(file);
        return false;
    }
    image->file = file;
    image->partition = int(parts.size());
    image->offset = windowsStart * kSector;
    image->bytes = volumeBytes;
    image->format = imageOptions.format;
    return true;
}

}  // namespace tw::testing
