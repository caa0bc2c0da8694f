// Image volumes mounted and unmounted by hand (ntfs-3g, fusermount), for tests in which the
// same volume comes and goes or another one takes its place.
#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tw::testing {

inline QString RunProgram(const QString& program, const QStringList& args, bool* ok = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    const bool finished = process.waitForFinished(60000);
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromLocal8Bit(process.readAll()).trimmed();
}

inline bool MountImage(const QString& image, const QString& point, QString* said) {
    bool ok = false;
    *said = RunProgram(QStringLiteral("ntfs-3g"), {image, point}, &ok);
    return ok;
}

inline void UnmountImage(const QString& point) {
    RunProgram(QStringLiteral("fusermount"), {QStringLiteral("-u"), point});
}

// mkntfs draws the volume serial from the clock: images made in one second share it. This
// gives an unmounted image a serial of its own (the boot sector's, at 0x48).
inline bool SetNtfsSerial(const QString& image, char byte) {
    QFile file(image);
    return file.open(QIODevice::ReadWrite) && file.seek(0x48) &&
           file.write(QByteArray(8, byte)) == 8;
}

// The UUID blkid reads, for a check by a tool no one here wrote.
inline QString BlkidUuid(const QString& image) {
    bool ok = false;
    const QString uuid =
        RunProgram(QStringLiteral("blkid"),
                   {QStringLiteral("-p"), QStringLiteral("-o"), QStringLiteral("value"),
                    QStringLiteral("-s"), QStringLiteral("UUID"), image},
                   &ok);
    return ok ? uuid : QString();
}

}  // namespace tw::testing
