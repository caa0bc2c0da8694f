#include "backup/format_drive.h"

#include "backup/backup_messages.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace tw {

namespace {

bool DeviceOf(const QString& hostPath, dev_t* device) {
    struct stat st;
    if (::stat(QFile::encodeName(hostPath).constData(), &st) != 0) return false;
    *device = st.st_dev;
    return true;
}

// The nearest existing folder of a host path (the WIM file may not exist yet).
QString ExistingAncestor(QString hostPath) {
    while (!hostPath.isEmpty() && !QFileInfo::exists(hostPath)) {
        const qsizetype slash = hostPath.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) return QStringLiteral("/");
        hostPath.truncate(slash);
    }
    return hostPath;
}

uint32_t LittleEndian(const QByteArray& bytes, int at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}

QString ReadLabel(const QString& device) {
    const QString program = SystemProgram(QStringLiteral("ntfslabel"));
    if (program.isEmpty()) return {};
    QByteArray output;
    const platform::ProcessResult result =
        platform::RunProcess(program, {QStringLiteral("ntfslabel"), device}, &output);
    if (!result.started || result.exitCode != 0) return {};
    return QString::fromUtf8(output).trimmed();
}

FormatResult Refused(const QString& root, const QString& why) {
    FormatResult result;
    result.message = MessageOf(BackupMessage::FormatRefused, {root, why});
    return result;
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
            if (sectorSize >= 256 && sectorSize <= 4096)
                argv << QStringLiteral("--sector-size") << QString::number(sectorSize);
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

FormatResult FormatDrive(const QString& root, const QString& wimPath) {
    if (root.size() >= 2 &&
        root.left(2).compare(platform::RunningSystemRoot().left(2), Qt::CaseInsensitive) == 0)
        return Refused(root, QStringLiteral("这是正在运行的系统。"));
    QString host = platform::HostPath(root);
    while (host.size() > 1 && host.endsWith(QLatin1Char('/'))) host.chop(1);
    if (host.isEmpty()) {
        FormatResult result;
        result.message = MessageOf(BackupMessage::FormatFolderDrive, {root});
        return result;
    }
    if (host == QStringLiteral("/")) return Refused(root, QStringLiteral("这是主机的根分区。"));

    const std::optional<imaging::NtfsMount> volume = imaging::FindNtfsMount(host);
    if (!volume || root.size() != 3) {
        FormatResult result;
        result.message = MessageOf(BackupMessage::FormatFolderDrive, {root});
        return result;
    }

    dev_t target = 0, other = 0;
    if (!DeviceOf(host, &target)) return Refused(root, QStringLiteral("无法读取分区。"));
    if (DeviceOf(QStringLiteral("/"), &other) && other == target)
        return Refused(root, QStringLiteral("这是主机的根分区。"));
    if (DeviceOf(platform::RunningSystemTree(), &other) && other == target)
        return Refused(root, QStringLiteral("这个分区存放着正在运行的系统。"));
    if (!wimPath.isEmpty()) {
        const QString wimHost = platform::HostPath(wimPath);
        if (wimHost.isEmpty() || wimHost.startsWith(host + QLatin1Char('/')) ||
            (DeviceOf(ExistingAncestor(wimHost), &other) && other == target))
            return Refused(
                root, QStringLiteral("备份文件 %1 就在这个分区上，格式化会毁掉它。").arg(wimPath));
    }

    const QString mkntfs = SystemProgram(QStringLiteral("mkntfs"));
    if (mkntfs.isEmpty()) {
        FormatResult result;
        result.message =
            MessageOf(BackupMessage::FormatFailed, {root, QStringLiteral("没有 mkntfs。")});
        return result;
    }

    QString label = ReadLabel(volume->device);
    QString error;
    // A volume still busy for a moment (a file just closed) is tried again for a while.
    int tries = 0;
    const auto retry = [&tries](int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ++tries < 30;
    };
    if (!imaging::UnmountNtfsVolume(*volume, retry, &error)) {
        FormatResult result;
        result.message = MessageOf(BackupMessage::FormatFailed, {root, error});
        return result;
    }
    if (label.isEmpty()) label = ReadLabel(volume->device);

    QByteArray output;
    const platform::ProcessResult run =
        platform::RunProcess(mkntfs, MkntfsArguments(volume->device, label), &output);
    if (!run.started || run.exitCode != 0) {
        QString mountError;
        MountFormattedVolume(*volume, &mountError);
        FormatResult result;
        result.message =
            MessageOf(BackupMessage::FormatFailed, {root, QString::fromUtf8(output).trimmed()});
        return result;
    }
    FormatResult result;
    result.formatted = true;
    result.volume = volume;
    return result;
}

}  // namespace tw
