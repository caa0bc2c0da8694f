/*
 * Tests formatting a target drive and what a restore makes of it, on NTFS volumes kept in image
 * files and mounted for the test. The first tests cover the refusals, the mkntfs arguments and the
 * merging of boot files in memory. The NtfsRestore tests map D: to a mounted volume and format it
 * for real, either directly or through a BackupSession. Raw bytes of the image are changed only
 * while it is unmounted. Formatting leaves the volume unmounted, and MountFormattedVolume brings
 * it back. Where the volume cannot be mounted, the tests that need it are skipped.
 */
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
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

using tw::BackupMessage;

QByteArray ReadHost(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns 0 when the file does not exist, a count that no existing name can have.
nlink_t Links(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_nlink : 0;
}

// A missing attribute and one longer than the buffer both give an empty array, so this suits only
// short values.
QByteArray Stream(const QString& path, const char* name) {
    char buffer[256];
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), name, buffer, sizeof buffer);
    return n < 0 ? QByteArray() : QByteArray(buffer, int(n));
}

// Three refusals: D: is a plain host folder and has its own message, C: is the running system, and
// nothing was mapped to Z:. The file on D: shows that a refusal leaves the contents alone.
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

// The test builds the command line without running it. The geometry is read from a real volume,
// hence the mount.
TEST(FormatDrive, ArgumentsKeepLabelAndGeometry) {
    tw::testing::NtfsVolume volume(tw::testing::ImageVolume::Kind::Ntfs, 16, QStringLiteral("LBL"));
    if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
    const QStringList argv = tw::MkntfsArguments(volume.image(), QStringLiteral("LBL"));
    EXPECT_EQ(argv.first(), QStringLiteral("mkntfs"));
    EXPECT_TRUE(argv.contains(QStringLiteral("--quick")));
    // If the option were missing, indexOf would give -1 and the index 0 would name the program, so
    // the comparison would fail without reading outside the list.
    EXPECT_EQ(argv[argv.indexOf(QStringLiteral("--label")) + 1], QStringLiteral("LBL"));
    EXPECT_TRUE(argv.contains(QStringLiteral("--sector-size")));
    EXPECT_TRUE(argv.contains(QStringLiteral("--force")));
    EXPECT_EQ(argv.last(), volume.image());
}

// Gives fewer bytes than asked for when the file ends early, and none when it cannot be opened.
QByteArray ReadAt(const QString& path, qint64 offset, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) return {};
    return file.read(size);
}

bool WriteAt(const QString& path, qint64 offset, const QByteArray& bytes) {
    // Opened for reading and writing because QFile empties a file that is opened for writing
    // alone, and the rest of the volume has to stay.
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(offset) &&
           file.write(bytes) == bytes.size();
}

// Reads a little-endian number, starting at its highest byte: 00 02 gives 0x02, then 0x0200, which
// is 512. The cast to uint8_t keeps bytes from 0x80 up from being extended as negative numbers.
uint64_t Le(const QByteArray& bytes, int at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}

// Where NTFS keeps the copy of the boot sector: the last sector, one past the volume.
qint64 BackupBootSector(const QByteArray& boot) {
    // Offset 0x28 holds the number of sectors without the copy itself, and 0x0B the bytes per
    // sector. With 65535 sectors of 512 bytes this gives 65536 * 512 - 512 = 33553920, the last
    // sector of a 32 MiB image.
    return qint64((Le(boot, 0x28, 8) + 1) * Le(boot, 0x0B, 2)) - 512;
}

int RunTool(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // -1 stands for a program that did not start, crashed or ran longer than two minutes, so it
    // cannot be mistaken for an exit code. In the case of a start failure or a timeout, output is
    // left as it was.
    if (!process.waitForFinished(120000)) return -1;
    if (output) *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST(BootCode, OwnCodeIsWhatIsNeitherEmptyNorTheNewFormats) {
    QByteArray fresh(tw::kBootFileSize, '\0');
    // The length 11 is given so that the jump, the OEM id and its trailing spaces are taken as raw
    // bytes: three for the jump and eight for the id.
    fresh.replace(0, 11, QByteArray("\xEB\x52\x90NTFS    ", 11));
    fresh.replace(0x54, 5, "fresh");
    // 55 AA at the end of the first 512 bytes is the boot signature. Without it the code does not
    // count as bootable, which the "no signature" case checks by clearing one byte.
    fresh[0x1FE] = char(0x55);
    fresh[0x1FF] = char(0xAA);
    QByteArray own = fresh;
    own.replace(0x54, 5, "owncd");
    QByteArray unsigned_ = own;
    unsigned_[0x1FF] = 0;
    QByteArray empty = fresh;
    empty.replace(0x54, 5, QByteArray(5, '\0'));
    // Each case changes one thing against the volume that counts as having its own code. The last
    // one has a complete first sector but lacks the sectors after it, and that is too little.
    const struct {
        const char* name;
        QByteArray old;
        bool own;
    } cases[] = {{"code of its own", own, true},
                 {"the format's own code", fresh, false},
                 {"no code", empty, false},
                 {"no signature", unsigned_, false},
                 {"too short", own.left(512), false}};
    for (const auto& c : cases) EXPECT_EQ(tw::HasOwnBootCode(c.old, fresh), c.own) << c.name;

    // The merge: jump and code from the old volume, OEM id and parameter block from the new.
    QByteArray old = own;
    old.replace(0, 3, "\xEB\x58\x90");
    // The parameter block runs from 0x0B up to 0x54. Filling it with 'o' in the old file and 'n'
    // in the new one makes the origin of every merged byte visible.
    old.replace(0x0B, 0x54 - 0x0B, QByteArray(0x54 - 0x0B, 'o'));
    // Lies behind the first sector, so the merge has to carry over the old code from the following
    // sectors too.
    old.replace(0x200, 4, "more");
    QByteArray made = fresh;
    made.replace(0x0B, 0x54 - 0x0B, QByteArray(0x54 - 0x0B, 'n'));
    const QByteArray merged = tw::MergedBootFile(old, made);
    ASSERT_EQ(merged.size(), tw::kBootFileSize);
    EXPECT_EQ(merged.left(3), old.left(3));
    EXPECT_EQ(merged.mid(3, 8), QByteArray("NTFS    "));
    EXPECT_EQ(merged.mid(0x0B, 0x54 - 0x0B), made.mid(0x0B, 0x54 - 0x0B));
    EXPECT_EQ(merged.mid(0x54), old.mid(0x54));
}

// Holds D: as a mounted NTFS volume and E: as a host folder for the backup files, so that
// formatting D: cannot touch them. Members are destroyed in reverse order, so the drive
// environment goes before the volume it refers to.
class NtfsRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
        ASSERT_TRUE(env.ok());
        root = volume.mountPoint();
        // D: points to the mount point and not to a folder of the environment. A plain folder
        // would be refused by FormatDrive.
        ASSERT_TRUE(tw::platform::DriveMap::instance().setDrive(u'D', root));
        backups = env.addDrive(u'E');
        QDir().mkpath(root + "/Windows/System32");
        QDir().mkpath(root + "/Windows/Temp");
        ASSERT_TRUE(tw::testing::WriteHostFile(root + "/Windows/System32/a.dll", "dll"));
        // A second name for the same file. After the restore both names must share one file again,
        // which the link count of 2 shows.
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
    // This file is in no image, so its absence after the restore shows that the volume was really
    // emptied and not just written over.
    ASSERT_TRUE(tw::testing::WriteHostFile(root + "/new.txt", "new"));
    ::unlink(QFile::encodeName(root + "/Windows/b.dll").constData());

    view.row = 0;
    // Connects the view to the real formatting. No answer is set, so every question gets OK, the
    // format question included.
    view.format = [](const QString& r, const QString& w) { return tw::FormatDrive(r, w); };
    ASSERT_TRUE(session.restoreCommand());
    session.waitUntilIdle();
    EXPECT_EQ(view.formats(), 1);
    EXPECT_TRUE(session.formatted());
    EXPECT_FALSE(view.messages().back().is(BackupMessage::ApplyFailed))
        << view.messages().back().text.toStdString();
    // mkntfs made the volume: the restore's result says that it cannot start a system.
    const std::vector<int> ids = view.messageIds();
    // Counted rather than searched for, because the notice must come exactly once.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), int(BackupMessage::FormatNotBootable)), 1);
    ASSERT_TRUE(QFileInfo::exists(root + "/data.txt")) << "mounted back";
    EXPECT_EQ(ReadHost(root + "/data.txt"), "data");
    EXPECT_EQ(Stream(root + "/data.txt", "user.zone"), "3");
    EXPECT_FALSE(QFileInfo::exists(root + "/new.txt"));
    EXPECT_FALSE(QFileInfo::exists(root + "/pagefile.sys"));  // excluded from the backup
    // The folder is captured without its contents, so it comes back while t.log does not.
    EXPECT_TRUE(QFileInfo::exists(root + "/Windows/Temp"));
    EXPECT_FALSE(QFileInfo::exists(root + "/Windows/Temp/t.log"));
    EXPECT_EQ(Links(root + "/Windows/b.dll"), 2u);
    tw::platform::VolumeInformation info;
    ASSERT_TRUE(tw::platform::GetVolumeInformation(QStringLiteral("D:\\"), &info));
    // The label is not part of the files in the image; it survives because the formatting passes
    // the old one on to mkntfs.
    EXPECT_EQ(info.label, QStringLiteral("SYSVOL"));
}

// SetUp creates no such file on D:, so the refusal follows from the path alone and does not wait
// for the file to be found. Formatting here would destroy the image that is to be restored.
TEST_F(NtfsRestore, TheVolumeHoldingTheWimFileIsNeverFormatted) {
    const tw::FormatResult result =
        tw::FormatDrive(QStringLiteral("D:\\"), QStringLiteral("D:\\Backup\\sys.wim"));
    EXPECT_FALSE(result.formatted);
    EXPECT_TRUE(result.message.is(BackupMessage::FormatRefused));
    EXPECT_TRUE(result.message.text.contains(QStringLiteral("D:\\Backup\\sys.wim")));
    EXPECT_EQ(ReadHost(root + "/data.txt"), "data");
}

// A Windows system partition's $Boot: its own boot code in the boot sector and the sectors
// after it, and the same first sector at the end of the volume.
TEST_F(NtfsRestore, FormatKeepsTheVolumesBootCodeAndTakesTheNewParameterBlock) {
    // The next writes go to the image file behind the driver's back, so the volume must not be
    // mounted meanwhile.
    ASSERT_TRUE(volume.unmount());
    QByteArray code;
    // A pattern whose neighbouring bytes differ, so code that is shifted or cut would be noticed.
    // It starts with 0x54 * 7 + 3 = 591, which is 0x4F in the low byte, and runs to the end of the
    // boot file.
    for (int i = 0x54; i < tw::kBootFileSize; ++i) code.append(char((i * 7 + 3) & 0xFF));
    // The pattern has also covered the signature, which is put back. The array begins at 0x54 of
    // the sector, hence the subtraction.
    code[0x1FE - 0x54] = char(0x55);
    code[0x1FF - 0x54] = char(0xAA);
    ASSERT_TRUE(WriteAt(volume.image(), 0x54, code));
    // A serial number of its own (mkntfs draws its from the clock's second).
    ASSERT_TRUE(WriteAt(volume.image(), 0x48, QByteArray("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8)));
    // Read only after both changes, so that it holds the new code and the serial number for the
    // comparisons below.
    QByteArray old = ReadAt(volume.image(), 0, tw::kBootFileSize);
    // The copy at the end of the volume must equal the first sector, or the check that follows
    // would find the two in disagreement.
    ASSERT_TRUE(WriteAt(volume.image(), BackupBootSector(old), old.left(512)));
    QString out;
    // With -n ntfsfix only checks and writes nothing, so it confirms that the prepared volume is
    // sound before the format is tried.
    ASSERT_EQ(RunTool("ntfsfix", {"-n", volume.image()}, &out), 0) << out.toStdString();
    ASSERT_TRUE(volume.mount());

    const tw::FormatResult result = tw::FormatDrive(QStringLiteral("D:\\"), QString());
    ASSERT_TRUE(result.formatted) << result.message.text.toStdString();
    EXPECT_TRUE(result.bootCodeKept);
    EXPECT_EQ(result.notice.id, 0) << result.notice.text.toStdString();
    // The caller gets what it needs to mount the volume later. Until then the image can be read
    // and checked directly.
    ASSERT_TRUE(result.volume);
    const QByteArray now = ReadAt(volume.image(), 0, tw::kBootFileSize);
    EXPECT_EQ(now.left(3), old.left(3));
    EXPECT_EQ(now.mid(3, 8), QByteArray("NTFS    "));
    EXPECT_EQ(now.mid(0x54), old.mid(0x54));
    // The new volume's parameter block: a new serial number, its own MFT.
    EXPECT_NE(now.mid(0x48, 8), old.mid(0x48, 8));
    // The place of the copy is worked out from the new sector, since the formatting has written a
    // new parameter block. Merging the code into the first sector alone would leave the copy
    // different.
    EXPECT_EQ(ReadAt(volume.image(), BackupBootSector(now), 512), now.left(512));
    ASSERT_EQ(RunTool("ntfsfix", {"-n", volume.image()}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("Checking the alternate boot sector... OK")) << out.toStdString();
    QString error;
    ASSERT_TRUE(tw::MountFormattedVolume(*result.volume, &error)) << error.toStdString();
    // The old boot code is kept but the old files are not; the next lines show that the empty
    // volume can be written to.
    EXPECT_FALSE(QFileInfo::exists(root + "/data.txt"));
    EXPECT_TRUE(tw::testing::WriteHostFile(root + "/after.txt", "after"));
    EXPECT_EQ(ReadHost(root + "/after.txt"), "after");
}

TEST_F(NtfsRestore, AVolumeWithoutBootCodeIsFormattedAndSaidNotToStartASystem) {
    // mkntfs made the volume: its code only says that it is no bootable disk.
    const QByteArray old = ReadAt(volume.image(), 0, tw::kBootFileSize);
    const tw::FormatResult result = tw::FormatDrive(QStringLiteral("D:\\"), QString());
    ASSERT_TRUE(result.formatted) << result.message.text.toStdString();
    EXPECT_FALSE(result.bootCodeKept);
    EXPECT_TRUE(result.notice.is(BackupMessage::FormatNotBootable));
    EXPECT_TRUE(result.notice.text.startsWith("D:\\")) << result.notice.text.toStdString();
    // Old and new code both come from mkntfs and are equal, so they count as the format's own
    // code. That is why nothing is reported as kept and the notice is given.
    EXPECT_EQ(ReadAt(volume.image(), 0x54, 0x1FE - 0x54), old.mid(0x54, 0x1FE - 0x54));
    QString error;
    ASSERT_TRUE(tw::MountFormattedVolume(*result.volume, &error)) << error.toStdString();
}

// The offset of image 1's metadata in the file, as wimlib-imagex lists its blobs.
qint64 MetadataOffset(const QString& wim) {
    QString out;
    if (RunTool("wimlib-imagex", {"info", wim, "--blobs"}, &out) != 0) return -1;
    // The tool separates its blocks with an empty line. The block with the metadata flag is the
    // one wanted; if there is none, or the tool fails, the result is -1, which the caller rejects.
    for (const QString& block : out.split("\n\n")) {
        if (!block.contains("WIM_RESHDR_FLAG_METADATA")) continue;
        const QRegularExpressionMatch m =
            QRegularExpression("Offset in WIM\\s*=\\s*(\\d+)").match(block);
        if (m.hasMatch()) return m.captured(1).toLongLong();
    }
    return -1;
}

TEST_F(NtfsRestore, ABadImageStopsTheRestoreBeforeTheFormatQuestion) {
    tw::test::ScriptedBackupView view;
    view.chosenFile = QStringLiteral("E:\\sys.wim");
    tw::BackupTimings quick;
    quick.pause = [](int) {};
    {
        // The inner scope ends this session before its file is copied and changed below.
        tw::BackupSession session(view, power, QStringLiteral("D:\\"), QString(), quick);
        session.start();
        session.waitUntilIdle();
        ASSERT_TRUE(session.backupCommand());
        session.waitUntilIdle();
        ASSERT_EQ(session.images().size(), 1u);
    }
    const QString wim = backups + "/sys.wim";
    QString out;
    ASSERT_EQ(RunTool("cp", {wim, backups + "/checked.wim"}), 0);
    // Writes the copy anew with an integrity table, so that a change to file data can be found
    // without unpacking the image.
    ASSERT_EQ(RunTool("wimlib-imagex", {"optimize", backups + "/checked.wim", "--check"}, &out), 0)
        << out.toStdString();
    ASSERT_EQ(RunTool("cp", {wim, backups + "/metadata.wim"}), 0);
    const qint64 metadata = MetadataOffset(backups + "/metadata.wim");
    ASSERT_GT(metadata, 0);
    // Damages the metadata of the image but not the XML information, so the file still opens and
    // lists its image.
    ASSERT_TRUE(WriteAt(backups + "/metadata.wim", metadata + 8, "garbage!"));
    // The data of data.txt lies near the start of the file; the integrity table covers it.
    const QByteArray checked = ReadAt(backups + "/checked.wim", 0, 1 << 20);
    const qsizetype at = checked.indexOf("data");
    ASSERT_GT(at, 0);
    // The replacement has the same length, so all offsets stay valid and only the checksum is
    // wrong.
    ASSERT_TRUE(WriteAt(backups + "/checked.wim", at, "DATA"));

    ASSERT_TRUE(tw::testing::WriteHostFile(root + "/data.txt", "changed"));
    for (const char* name : {"checked.wim", "metadata.wim"}) {
        SCOPED_TRACE(name);
        tw::test::ScriptedBackupView restore;
        restore.chosenFile = QStringLiteral("E:\\") + name;
        restore.row = 0;
        // Real formatting is connected and every question would get OK, so a restore that went on
        // too far would really empty the volume.
        restore.format = [](const QString& r, const QString& w) { return tw::FormatDrive(r, w); };
        tw::BackupSession session(restore, power, QStringLiteral("D:\\"), QString(), quick);
        session.start(QStringLiteral("E:\\") + name);
        session.waitUntilIdle();
        // Both damaged files still list their image, so opening them does not reveal the damage;
        // the check at the start of the restore has to.
        ASSERT_EQ(session.images().size(), 1u);
        ASSERT_TRUE(session.restoreCommand());
        session.waitUntilIdle();
        const std::vector<int> ids = restore.messageIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), int(BackupMessage::FormatQuestion)), 0);
        EXPECT_EQ(restore.formats(), 0);
        ASSERT_GE(ids.size(), 2u);
        // The cause comes first, as an imaging error with its text, and the failed restore follows
        // as the last message.
        EXPECT_EQ(ids[ids.size() - 2], int(BackupMessage::ImagingError));
        EXPECT_TRUE(restore.messages()[ids.size() - 2].text.contains(QStringLiteral("数据无效")));
        EXPECT_EQ(ids.back(), int(BackupMessage::ApplyFailed));
        EXPECT_FALSE(session.formatted());
        // The content written just before the restore is still there: the volume was neither
        // formatted nor partly written over.
        EXPECT_EQ(ReadHost(root + "/data.txt"), "changed");
    }
}

}  // namespace
