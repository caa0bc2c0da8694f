// The mount journal and what a start does with the volumes a killed run left unmounted, on
// real ntfs-3g volumes.
#include "imaging/mount_journal.h"
#include "imaging/imaging_support.h"
#include "imaging/volume_mounts.h"
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace {

using namespace tw::imaging;
using tw::imaging::test::RunTool;
using tw::testing::ImageVolume;
using tw::testing::IsMountPoint;
using tw::testing::TestEnvironment;

// The mount at a point as the table shows it: source, file system and both option fields.
QString MountLine(const QString& point) {
    QFile file("/proc/self/mountinfo");
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString found;
    // The table lists resolved paths, so a point reached through a link has to be resolved before
    // comparing.
    const QByteArray canonical = QFile::encodeName(QFileInfo(point).canonicalFilePath());
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The number of optional fields before the dash varies, so its place is searched for. It
        // cannot come before index 6; a line without one gives -1 and is skipped.
        const int dash = int(fields.indexOf("-"));
        if (dash < 6 || fields[4] != canonical) continue;
        // A later line replaces an earlier one, so of several mounts at a point the last listed
        // counts. The mount's ids and optional fields are left out, which lets the text stay equal
        // across a remount.
        found = QString::fromUtf8(fields[5] + ' ' + fields.mid(dash + 1).join(' '));
    }
    return found;
}

// Counts the mounts stacked on one point, which a plain test for a mount point cannot tell from a
// single one.
int MountsAt(const QString& point) {
    QFile file("/proc/self/mountinfo");
    if (!file.open(QIODevice::ReadOnly)) return 0;
    int count = 0;
    const QByteArray canonical = QFile::encodeName(QFileInfo(point).canonicalFilePath());
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.split(' ').value(4) == canonical) ++count;
    return count;
}

// A process's start time, field 22 of its stat line.
quint64 StartTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The program name in parentheses may itself hold spaces or parentheses, so the text is cut
    // after the last one. What remains begins with field 3, which puts field 22 at index 19.
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(19).toULongLong();
}

// A pid that runs no longer.
qint64 DeadPid() {
    QProcess process;
    process.start("true", QStringList{});
    process.waitForFinished();
    return process.processId() ? process.processId() : 999999;
}

// The lock is held just for this call and is free again before the code under test runs. An empty
// list clears the journal.
void WriteJournal(const std::vector<JournalEntry>& entries) {
    JournalLock lock;
    QString error;
    ASSERT_TRUE(WriteMountJournalLocked(entries, &error)) << error.toStdString();
}

class MountJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        point = volume.mountPoint();
        // The mount's details are taken while it is mounted, since the table no longer has them
        // after an unmount and the tests need them to mount it back.
        const std::optional<NtfsMount> found = FindNtfsMount(point);
        ASSERT_TRUE(found);
        mount = *found;
        before = MountLine(point);
    }
    ImageVolume volume{ImageVolume::Kind::Ntfs, 16, QStringLiteral("JOURNAL")};
    TestEnvironment env;
    QString point, before;
    NtfsMount mount;
};

// Follows one entry through its life: the unmount leaves it in the journal with all that a remount
// needs, and mounting back removes it and restores the same line in the mount table.
TEST_F(MountJournalTest, AnUnmountIsRecordedBeforeAndForgottenOnceMountedBack) {
    QString error;
    ASSERT_TRUE(UnmountNtfsVolume(mount, {}, &error)) << error.toStdString();
    ASSERT_FALSE(IsMountPoint(point));
    const std::vector<JournalEntry> entries = ReadMountJournal();
    ASSERT_EQ(entries.size(), 1u);
    const JournalEntry& entry = entries[0];
    EXPECT_EQ(entry.volume.mountPoint, point);
    EXPECT_EQ(entry.volume.device, volume.image());
    EXPECT_EQ(entry.volume.daemonProgram, mount.daemonProgram);
    EXPECT_EQ(entry.volume.superOptions, mount.superOptions);
    EXPECT_EQ(entry.identity, DeviceIdentity(volume.image()));
    EXPECT_TRUE(entry.identity.startsWith("file:")) << entry.identity.toStdString();
    EXPECT_EQ(entry.serial.size(), 16);
    EXPECT_EQ(entry.serial, VolumeSerial(volume.image()));
    EXPECT_EQ(entry.pid, qint64(::getpid()));
    // The entry carries this process's own pid, so its owner counts as alive and another start
    // would have to leave the volume alone.
    EXPECT_FALSE(OwnerIsGone(entry));
    EXPECT_EQ(OwnJournalEntries().size(), 1u);

    ASSERT_TRUE(MountNtfsVolume(mount, &error)) << error.toStdString();
    EXPECT_EQ(MountLine(point), before);
    EXPECT_TRUE(ReadMountJournal().empty());
    // Mounted already: that counts as mounted back, and nothing is mounted a second time.
    EXPECT_TRUE(MountNtfsVolume(mount, &error)) << error.toStdString();
    EXPECT_EQ(MountsAt(point), 1);
}

// An unmount that cannot be recorded could not be undone after a crash, so it has to be refused
// with the volume still mounted as before.
TEST_F(MountJournalTest, WithoutAJournalNothingIsUnmounted) {
    // A folder where the journal's file should be: it cannot be written.
    ASSERT_TRUE(QDir().mkpath(MountJournalPath()));
    QString error;
    EXPECT_FALSE(UnmountNtfsVolume(mount, {}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(MountLine(point), before);
}

// Our device is paired with the other volume's mount point. A count of 1 at both points shows that
// the call was refused and nothing was stacked on top.
TEST_F(MountJournalTest, NothingIsMountedOverAnotherMount) {
    ImageVolume other(ImageVolume::Kind::Ntfs, 16, QStringLiteral("OTHER"));
    ASSERT_TRUE(other.mounted()) << other.reason().toStdString();
    NtfsMount elsewhere = mount;
    elsewhere.mountPoint = other.mountPoint();
    QString error;
    EXPECT_FALSE(MountNtfsVolume(elsewhere, &error));
    EXPECT_TRUE(error.contains(other.mountPoint())) << error.toStdString();
    EXPECT_EQ(MountsAt(other.mountPoint()), 1);
    EXPECT_EQ(MountsAt(point), 1);
}

// Each case: the volume is taken down behind the program's back, an entry of a run that has
// died (or of this one) is written, the state is changed, and a start goes through the journal.
TEST_F(MountJournalTest, AStartMountsBackWhatADeadRunLeftAfterItsChecks) {
    ImageVolume other(ImageVolume::Kind::Ntfs, 16, QStringLiteral("OTHER"));
    ASSERT_TRUE(other.mounted()) << other.reason().toStdString();
    ASSERT_TRUE(other.unmount());
    // Declared outside the loop because one case starts it in prepare and stops it in undo.
    QProcess holder;
    // A case's prepare runs after the unmount and before the entry is written, so it can change
    // both the machine and the entry. Its undo runs after the checks and must leave the device
    // usable for the next case.
    struct Case {
        const char* name;
        std::function<void(JournalEntry&)> prepare;
        std::optional<RemountOutcome> outcome;  // none: nothing is reported
        bool mountedAfter;                      // our volume at the point
        bool kept;                              // the entry stays for the next start
        std::function<void()> undo;
    };
    // The -F is needed because the volume is an ordinary file and not a block device.
    const auto mkntfs = [&] {
        QString out;
        ASSERT_EQ(RunTool("mkntfs", {"-F", "-q", "-L", "JOURNAL", volume.image()}, &out), 0)
            << out.toStdString();
    };
    const QString moved = volume.image() + ".away";
    // The cases share one volume and run in this order. A new serial number from one does not
    // upset the next, because each entry is made afresh from the mounted volume.
    const Case cases[] = {
        {"left unmounted", [](JournalEntry&) {}, RemountOutcome::Remounted, true, false, {}},
        {"mounted again already",
         [&](JournalEntry&) { ASSERT_TRUE(volume.mount()); },
         std::nullopt,
         true,
         false,
         {}},
        {"another device mounted there",
         [&](JournalEntry&) {
             QString out;
             ASSERT_EQ(RunTool(mount.daemonProgram, {other.image(), point}, &out), 0)
                 << out.toStdString();
         },
         RemountOutcome::OtherMounted, false, false,
         [&] {
             // Without this the next round would find the point mounted and take the other volume
             // for ours.
             ASSERT_EQ(RunTool("fusermount", {"-u", point}), 0);
         }},
        {"the mount point gone", [&](JournalEntry&) { ASSERT_TRUE(QDir().rmdir(point)); },
         RemountOutcome::PointMissing, false, false, [&] { QDir().mkpath(point); }},
        {"the device gone",
         [&](JournalEntry&) { ASSERT_TRUE(QFile::rename(volume.image(), moved)); },
         RemountOutcome::DeviceMissing, false, true,
         [&] { ASSERT_TRUE(QFile::rename(moved, volume.image())); }},
        {"another volume on the device",
         [&](JournalEntry&) {
             // A volume made anew; mkntfs draws its serial number from the clock's second,
             // so a new one is written here.
             mkntfs();
             QFile image(volume.image());
             // Offset 0x48 is where an NTFS boot sector keeps its eight-byte serial number.
             ASSERT_TRUE(image.open(QIODevice::ReadWrite) && image.seek(0x48));
             ASSERT_EQ(image.write(QByteArray::fromHex("0011223344556677")), 8);
         },
         RemountOutcome::OtherVolume,
         false,
         false,
         {}},
        {"another device at the path",
         [&](JournalEntry&) {
             // The copy has the same bytes and so the same serial number, but it is a different
             // file. This case therefore depends on the device identity.
             ASSERT_TRUE(QFile::rename(volume.image(), moved));
             ASSERT_TRUE(QFile::copy(moved, volume.image()));
         },
         RemountOutcome::OtherVolume, false, false,
         [&] {
             // QFile::rename does not overwrite, so the copy has to go first.
             QFile::remove(volume.image());
             ASSERT_TRUE(QFile::rename(moved, volume.image()));
         }},
        {"formatted while it was down",
         [&](JournalEntry& entry) {
             // The same reformatting without this mark is the case of another volume above. With
             // it the changed volume is expected and gets mounted.
             entry.formatting = true;
             mkntfs();
         },
         RemountOutcome::Remounted,
         true,
         false,
         {}},
        {"the device held open",
         [&](JournalEntry&) {
             // The shell gets the image path as $0 and opens it as descriptor 3 before it prints,
             // so output means the file is held. Because of exec, sleep keeps both the pid and the
             // descriptor, and killing that one process lets go of the file.
             holder.start("sh", {"-c", "exec 3<\"$0\"; echo held; exec sleep 600", volume.image()});
             ASSERT_TRUE(holder.waitForReadyRead(60000));
         },
         RemountOutcome::DeviceInUse, false, true,
         [&] {
             holder.kill();
             holder.waitForFinished();
         }},
        {"no ntfs-3g program",
         [](JournalEntry& entry) { entry.volume.daemonProgram = "/tmp/somewhere/sh"; },
         RemountOutcome::Failed,
         false,
         false,
         {}},
        {"its run still running",
         [](JournalEntry& entry) {
             // The pid and the start time are set together, since a pid alone may have passed to a
             // later process.
             entry.pid = ::getpid();
             entry.startTime = StartTime(::getpid());
         },
         std::nullopt,
         false,
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!IsMountPoint(point)) {
            ASSERT_TRUE(volume.mount());
        }
        // Mount, identity and serial number are read before the unmount, as a real run would have
        // recorded them.
        const std::optional<NtfsMount> current = FindNtfsMount(point);
        ASSERT_TRUE(current);
        JournalEntry entry{*current,
                           DeviceIdentity(current->device),
                           VolumeSerial(current->device),
                           false,
                           DeadPid(),
                           1};
        ASSERT_TRUE(volume.unmount());
        c.prepare(entry);
        WriteJournal({entry});
        const std::vector<RemountReport> reports = RemountLeftVolumes();
        if (c.outcome) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(int(reports[0].outcome), int(*c.outcome)) << reports[0].error.toStdString();
            EXPECT_EQ(reports[0].volume.mountPoint, point);
        } else {
            EXPECT_TRUE(reports.empty());
        }
        // A mount at the point is not enough: with another device mounted there the identities
        // differ and the result is false.
        const bool ours =
            FindNtfsMount(point).has_value() &&
            DeviceIdentity(FindNtfsMount(point)->device) == DeviceIdentity(volume.image());
        EXPECT_EQ(ours, c.mountedAfter);
        EXPECT_EQ(ReadMountJournal().size(), c.kept ? 1u : 0u);
        if (c.mountedAfter) {
            EXPECT_EQ(MountLine(point), before);
            // Told once: a second start has nothing more to say of a volume it mounted.
            EXPECT_TRUE(RemountLeftVolumes().empty());
        }
        if (c.undo) c.undo();
        // Some cases leave their entry for a next start, so the journal is emptied before the
        // following case.
        WriteJournal({});
    }
}

}  // namespace
