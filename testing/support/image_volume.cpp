#include "support/image_volume.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

namespace tw::testing {

namespace {

bool Run(const QString& program, const QStringList& args, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        *output = program + QStringLiteral(": timed out");
        return false;
    }
    *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString Find(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

}  // namespace

ImageVolume::ImageVolume(Kind kind, int megabytes, const QString& label,
                         const QStringList& mountOptions)
    : ntfs_(kind == Kind::Ntfs), mountOptions_(mountOptions) {
    if (!QFile::exists(QStringLiteral("/dev/fuse"))) {
        reason_ = QStringLiteral("FUSE is missing (/dev/fuse)");
        return;
    }
    const bool ntfs = kind == Kind::Ntfs;
    const QString format = Find(ntfs ? QStringLiteral("mkntfs") : QStringLiteral("mkfs.vfat"));
    const QString mounter = Find(ntfs ? QStringLiteral("ntfs-3g") : QStringLiteral("fusefat"));
    if (format.isEmpty() || mounter.isEmpty()) {
        reason_ = ntfs ? QStringLiteral("mkntfs or ntfs-3g is not installed")
                       : QStringLiteral("mkfs.vfat or fusefat is not installed");
        return;
    }
    QFile image(this->image());
    if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(megabytes) << 20)) {
        reason_ = QStringLiteral("cannot create the image");
        return;
    }
    image.close();
    QString output;
    const QStringList formatArgs =
        ntfs ? QStringList{QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-L"), label,
                           this->image()}
             : QStringList{QStringLiteral("-n"), label.left(11), this->image()};
    if (!Run(format, formatArgs, &output)) {
        reason_ = format + QStringLiteral(" failed: ") + output;
        return;
    }
    QDir().mkpath(mountPoint());
    if (!this->mount(&output)) {
        reason_ = mounter + QStringLiteral(" could not mount (FUSE unavailable?): ") + output;
        return;
    }
    mounted_ = true;
}

ImageVolume::~ImageVolume() {
    if (mounted_) unmount();
}

bool ImageVolume::mount(QString* output) {
    QString text;
    const QString mounter = Find(ntfs_ ? QStringLiteral("ntfs-3g") : QStringLiteral("fusefat"));
    QStringList args;
    QStringList options = mountOptions_;
    if (!ntfs_ && !options.contains(QStringLiteral("ro"))) options << QStringLiteral("rw+");
    if (!options.isEmpty()) args << QStringLiteral("-o") << options.join(QLatin1Char(','));
    args << image() << mountPoint();
    const bool ok = !mounter.isEmpty() && Run(mounter, args, &text);
    if (output) *output = text;
    return ok;
}

bool ImageVolume::unmount(QString* output) {
    QString text;
    bool ok = true;
    if (IsMountPoint(mountPoint())) {
        ok = Run(QStringLiteral("fusermount"), {QStringLiteral("-u"), mountPoint()}, &text) ||
             Run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mountPoint()}, &text) ||
             Run(QStringLiteral("umount"), {mountPoint()}, &text);
    }
    // The daemon writes the image until it has exited: wait for every process that holds it.
    const QString target = QFileInfo(image()).canonicalFilePath();
    for (int round = 0; ok && round < 12000; ++round) {
        bool held = false;
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (pid.toInt() <= 0 || pid.toInt() == QCoreApplication::applicationPid()) continue;
            const QString fds = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
            for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::AllEntries))
                if (QFileInfo(fds + QLatin1Char('/') + fd).symLinkTarget() == target) held = true;
            if (held) break;
        }
        if (!held) break;
        QThread::msleep(10);
    }
    if (output) *output = text;
    return ok;
}

bool IsMountPoint(const QString& hostDir) {
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray point = QFile::encodeName(QFileInfo(hostDir).canonicalFilePath());
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == point) return true;
    }
    return false;
}

}  // namespace tw::testing
