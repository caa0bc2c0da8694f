#include "backup/format_drive.h"

#include "backup/backup_messages.h"
#include "backup/backup_session.h"
#include "backup_fixture.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

using tw::BackupMessage;

QByteArray ReadHost(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

nlink_t Links(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_nlink : 0;
}

QByteArray Stream(const QString& path, const char* name) {
    char buffer[256];
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), name, buffer, sizeof buffer);
    return n < 0 ? QByteArray() : QByteArray(buffer, int(n));
}

TEST(FormatDrive, FolderDriveAndRunningSystemAreNotFormatted) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok());
    const QString folder = env.addDrive(u'D');
    ASSERT_TRUE(tw::testing::WriteHostFile(folder + "/keep.txt", "keep"));
    tw::FormatResult result = tw::FormatDrive(QStringLiteral("D:\\"), QString());
    EXPECT_FALSE(result.formatted);
    EXPECT_TRUE(result.message.is(BackupMessage::FormatFolderDrive));
    EXPECT_EQ(ReadHost(folder + "/keep.txt"), "keep");
    result = tw::FormatDrive(QStringLiteral("C:\\"), QString());
    EXPECT_TRUE(result.message.is(BackupMessage::FormatRefused));
    result = tw::FormatDrive(QStringLiteral("Z:\\"), QString());
    EXPECT_TRUE(result.message.is(BackupMessage::FormatRefused));
}

TEST(FormatDrive, ArgumentsKeepLabelAndGeometry) {
    tw::testing::NtfsVolume volume(tw::testing::ImageVolume::Kind::Ntfs, 16, QStringLiteral("LBL"));
    if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
    const QStringList argv = tw::MkntfsArguments(volume.image(), QStringLiteral("LBL"));
    EXPECT_EQ(argv.first(), QStringLiteral("mkntfs"));
    EXPECT_TRUE(argv.contains(QStringLiteral("--quick")));
    EXPECT_EQ(argv[argv.indexOf(QStringLiteral("--label")) + 1], QStringLiteral("LBL"));
    EXPECT_TRUE(argv.contains(QStringLiteral("--sector-size")));
    EXPECT_TRUE(argv.contains(QStringLiteral("--force")));
    EXPECT_EQ(argv.last(), volume.image());
}

class NtfsRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
        ASSERT_TRUE(env.ok());
        root = volume.mountPoint();
        ASSERT_TRUE(tw::platform::DriveMap::instance().setDrive(u'D', root));
        backups = env.addDrive(u'E');
        QDir().mkpath(root + "/Windows/System32");
        QDir().mkpath(root + "/Windows/Temp");
        ASSERT_TRUE(tw::testing::WriteHostFile(root + "/Windows/System32/a.dll", "dll"));
        ASSERT_EQ(::link(QFile::encodeName(root + "/Windows/System32/a.dll").constData(),
                         QFile::encodeName(root + "/Windows/b.dll").constData()),
                  0);
        ASSERT_TRUE(tw::testing::WriteHostFile(root + "/Windows/Temp/t.log", "t"));
        ASSERT_TRUE(tw::testing::WriteHostFile(root + "/pagefile.sys", "p"));
        ASSERT_TRUE(tw::testing::WriteHostFile(root + "/data.txt", "data"));
        ASSERT_EQ(
            ::setxattr(QFile::encodeName(root + "/data.txt").constData(), "user.zone", "3", 1, 0),
            0);
    }

    tw::testing::NtfsVolume volume{tw::testing::ImageVolume::Kind::Ntfs, 32,
                                   QStringLiteral("SYSVOL")};
    tw::testing::TestEnvironment env;
    QString root, backups;
    tw::test::RecordingPower power;
};

TEST_F(NtfsRestore, FormatThenApplyGivesBackTheVolumeAsCaptured) {
    tw::test::ScriptedBackupView view;
    view.chosenFile = QStringLiteral("E:\\sys.wim");
    tw::BackupTimings quick;
    quick.pause = [](int) {};
    tw::BackupSession session(view, power, QStringLiteral("D:\\"), QString(), quick);
    session.start();
    session.waitUntilIdle();
    ASSERT_TRUE(session.backupCommand());
    session.waitUntilIdle();
    ASSERT_EQ(session.images().size(), 1u) << view.messages().back().text.toStdString();

    // The volume changes after the backup.
    ASSERT_TRUE(tw::testing::WriteHostFile(root + "/data.txt", "changed"));
    ASSERT_TRUE(tw::testing::WriteHostFile(root + "/new.txt", "new"));
    ::unlink(QFile::encodeName(root + "/Windows/b.dll").constData());

    view.row = 0;
    view.format = [](const QString& r, const QString& w) { return tw::FormatDrive(r, w); };
    ASSERT_TRUE(session.restoreCommand());
    session.waitUntilIdle();
    EXPECT_EQ(view.formats(), 1);
    EXPECT_TRUE(session.formatted());
    EXPECT_FALSE(view.messages().back().is(BackupMessage::ApplyFailed))
        << view.messages().back().text.toStdString();
    ASSERT_TRUE(QFileInfo::exists(root + "/data.txt")) << "mounted back";
    EXPECT_EQ(ReadHost(root + "/data.txt"), "data");
    EXPECT_EQ(Stream(root + "/data.txt", "user.zone"), "3");
    EXPECT_FALSE(QFileInfo::exists(root + "/new.txt"));
    EXPECT_FALSE(QFileInfo::exists(root + "/pagefile.sys"));  // excluded from the backup
    EXPECT_TRUE(QFileInfo::exists(root + "/Windows/Temp"));
    EXPECT_FALSE(QFileInfo::exists(root + "/Windows/Temp/t.log"));
    EXPECT_EQ(Links(root + "/Windows/b.dll"), 2u);
    tw::platform::VolumeInformation info;
    ASSERT_TRUE(tw::platform::GetVolumeInformation(QStringLiteral("D:\\"), &info));
    EXPECT_EQ(info.label, QStringLiteral("SYSVOL"));
}

TEST_F(NtfsRestore, TheVolumeHoldingTheWimFileIsNeverFormatted) {
    const tw::FormatResult result =
        tw::FormatDrive(QStringLiteral("D:\\"), QStringLiteral("D:\\Backup\\sys.wim"));
    EXPECT_FALSE(result.formatted);
    EXPECT_TRUE(result.message.is(BackupMessage::FormatRefused));
    EXPECT_TRUE(result.message.text.contains(QStringLiteral("D:\\Backup\\sys.wim")));
    EXPECT_EQ(ReadHost(root + "/data.txt"), "data");
}

}  // namespace
