// The backup commands use the WIM file they are given: on a source that is mounted read-only,
// onto a blank volume, and a file that cannot be opened is never stored.
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using tw::testing::ImageVolume;

// Both runs of the first test search stderr for this warning, so it has to match the program's
// text character for character.
const QString kPathNotSaved = QStringLiteral("无法保存路径！");

// Tarnwick fills this by position. The two strings have the same type, so swapping them would
// still compile and silently mix up the streams.
struct CliRun {
    int exitCode = -1;
    QString out, err;
};

// Returns the mount options plus what follows the lone dash, or an empty string if nothing is
// mounted at point. A line "40 29 7:1 / /tmp/v ro,relatime shared:5 - fuseblk /dev/loop1 rw" gives
// "ro,relatime fuseblk /dev/loop1 rw".
QString MountLine(const QString& point) {
    QFile file("/proc/self/mountinfo");
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString found;
    // The kernel lists resolved paths, so a point reached through a symbolic link would not match
    // without this.
    const QByteArray canonical = QFile::encodeName(QFileInfo(point).canonicalFilePath());
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // A variable number of optional fields stands before the dash, so it has to be searched
        // for. The check below also drops lines without one (-1), such as the empty piece after
        // the last newline, before fields 4 and 5 are read.
        const int dash = int(fields.indexOf("-"));
        if (dash < 6 || fields[4] != canonical) continue;
        found = QString::fromUtf8(fields[5] + ' ' + fields.mid(dash + 1).join(' '));
    }
    return found;
}

QByteArray Utf16(const QString& text) {
    // Two bytes per code unit in the host's byte order, with no byte order mark or terminator:
    // "E:\old.wim" has 10 characters and gives 20 bytes.
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

class BackupFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        backups = dir.path() + "/backups";
        ASSERT_TRUE(QDir().mkpath(backups));
    }
    CliRun Tarnwick(const QStringList& drives, const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Runs within one test share this state directory; the user's own state stays out of it.
        env.insert("TARNWICK_STATE_DIR", dir.path() + "/state");
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.remove("TARNWICK_DRIVES");
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                      drives + QStringList{"--drive", "E:=" + backups} + args);
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    QTemporaryDir dir;
    QString backups;
};

// A capture writes nothing to its source: a volume mounted read-only is backed up, and the
// warning that the path could not be kept is all that differs.
TEST_F(BackupFileTest, AReadOnlySourceIsBackedUpAndARestoreOntoABlankVolumeWorks) {
    ImageVolume source(ImageVolume::Kind::Ntfs, 32, QStringLiteral("SOURCE"));
    if (!source.mounted()) GTEST_SKIP() << source.reason().toStdString();
    const QString point = source.mountPoint();
    ASSERT_TRUE(tw::testing::WriteHostFile(point + "/Windows/System32/kernel32.dll", "kernel"));
    ASSERT_TRUE(tw::testing::WriteHostFile(point + "/Windows/win.ini", "[fonts]\r\n"));
    // The files had to be written while the volume was still writable; now it is mounted again at
    // the same point, read-only.
    ASSERT_TRUE(source.unmount());
    QProcess ro;
    ro.start("ntfs-3g", {"-o", "ro", source.image(), point});
    ASSERT_TRUE(ro.waitForFinished(60000));
    ASSERT_EQ(ro.exitCode(), 0) << ro.readAll().toStdString();
    // Proves that the read-only mount took effect, and is compared again after the backup to catch
    // a remount.
    const QString before = MountLine(point);
    ASSERT_TRUE(before.startsWith("ro")) << before.toStdString();

    const CliRun backup =
        Tarnwick({"--drive", "K:=" + point}, {"backup", "K:\\", "--wim", "E:\\k.wim", "--json"});
    ASSERT_EQ(backup.exitCode, 0) << backup.out.toStdString() << backup.err.toStdString();
    const QJsonObject result = QJsonDocument::fromJson(backup.out.toUtf8()).object();
    EXPECT_EQ(result["image"]["index"].toInt(), 1);
    EXPECT_EQ(result["wim"].toString(), "E:\\k.wim");
    EXPECT_TRUE(backup.err.contains(kPathNotSaved)) << backup.err.toStdString();
    EXPECT_FALSE(QFile::exists(point + "/Windows/BackUp.bin"));
    EXPECT_EQ(MountLine(point), before);

    // A blank volume, just formatted: no Windows folder to keep BackUp.bin in.
    ImageVolume blank(ImageVolume::Kind::Ntfs, 32, QStringLiteral("BLANK"));
    // No skip here: the source volume could be mounted, so a failure now is a real one.
    ASSERT_TRUE(blank.mounted()) << blank.reason().toStdString();
    const CliRun restore =
        Tarnwick({"--drive", "K:=" + blank.mountPoint()},
                 {"restore", "K:\\", "--wim", "E:\\k.wim", "--image", "1", "--yes", "--json"});
    ASSERT_EQ(restore.exitCode, 0) << restore.out.toStdString() << restore.err.toStdString();
    EXPECT_TRUE(restore.err.contains(kPathNotSaved)) << restore.err.toStdString();
    QFile kernel(blank.mountPoint() + "/Windows/System32/kernel32.dll");
    ASSERT_TRUE(kernel.open(QIODevice::ReadOnly));
    EXPECT_EQ(kernel.readAll(), "kernel");
    // The restore has created the Windows folder by now, yet the path must not have been written
    // there afterwards.
    EXPECT_FALSE(QFile::exists(blank.mountPoint() + "/Windows/BackUp.bin"));
}

TEST_F(BackupFileTest, AFileThatCannotBeOpenedIsNotStored) {
    const QString target = dir.path() + "/target";
    ASSERT_TRUE(QDir().mkpath(target + "/Windows"));
    const QString stored = target + "/Windows/BackUp.bin";
    ASSERT_TRUE(tw::testing::WriteHostFile(stored, Utf16("E:\\old.wim")));
    ASSERT_TRUE(tw::testing::WriteHostFile(backups + "/garbage.wim", "not a WIM file"));
    const QStringList drive = {"--drive", "D:=" + target};
    // Two ways to fail: a path whose parent folders do not exist, and an existing file with the
    // wrong contents. Both must leave the old path in BackUp.bin byte for byte.
    for (const char* wim : {"E:\\missing\\folder\\x.wim", "E:\\garbage.wim"}) {
        SCOPED_TRACE(wim);
        const CliRun images = Tarnwick(drive, {"images", "D:\\", "--wim", wim});
        EXPECT_EQ(images.exitCode, 1);
        EXPECT_TRUE((images.out + images.err).contains(QStringLiteral("无法打开Wim文件！")))
            << images.out.toStdString();
        QFile file(stored);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), Utf16("E:\\old.wim"));
    }
    // A file that opens (here: a new one) is the one stored.
    const CliRun images = Tarnwick(drive, {"images", "D:\\", "--wim", "E:\\new.wim"});
    EXPECT_EQ(images.exitCode, 0) << images.err.toStdString();
    QFile file(stored);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Utf16("E:\\new.wim"));
}

}  // namespace
