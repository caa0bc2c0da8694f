#include "platform/drives.h"
#include "platform/image_mounts.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_test_support.h"
#include "platform/system.h"
#include "support/image_volume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace tw::platform;
using tw::testing::BlkidUuid;
using tw::testing::MountImage;
using tw::testing::NtfsVolume;
using tw::testing::RegfExport;
using tw::testing::RegistryTest;
using tw::testing::SetNtfsSerial;
using tw::testing::UnmountImage;
using tw::testing::WriteHostFile;

using Operations = QList<QPair<QString, QString>>;

class RestartOperationsTest : public RegistryTest {
  protected:
    QString SystemHive() {
        return HostPath(QStringLiteral("C:\\Windows\\System32\\config\\SYSTEM"));
    }

    // The raw value as Windows' session manager reads it, straight from the file.
    QByteArray PendingValueOnDisk(const char* name = "PendingFileRenameOperations") {
        hive_h* h = hivex_open(QFile::encodeName(SystemHive()).constData(), 0);
        if (!h) return "unreadable";
        hive_node_h n = hivex_root(h);
        for (const char* part : {"ControlSet001", "Control", "Session Manager"})
            n = n ? hivex_node_get_child(h, n, part) : 0;
        QByteArray result;
        const hive_value_h v = n ? hivex_node_get_value(h, n, name) : 0;
        if (v) {
            hive_type t;
            size_t len;
            char* data = hivex_value_value(h, v, &t, &len);
            result = QByteArray(data, qsizetype(len));
            free(data);
            if (t != hive_t_REG_MULTI_SZ) result = "wrong type";
        }
        hivex_close(h);
        return result;
    }

    // A start of the program with the drives the environment gives it.
    void Restart(const QString& drives) {
        qputenv("TARNWICK_DRIVES", drives.toUtf8());
        QString error;
        ASSERT_TRUE(InitialisePlatform({}, &error)) << error.toStdString();
    }
};

// Two folders with the same files; what a later start does to each.
struct FontFolder {
    QString dir;
    bool fontInPlace() const { return QFile::exists(dir + "/Windows/Fonts/verdana.ttf"); }
    bool fontMoved() const { return QFile::exists(dir + "/精简备份文件/verdana.ttf"); }
    bool logThere() const { return QFile::exists(dir + "/x.log"); }
    bool untouched() const { return fontInPlace() && !fontMoved() && logThere(); }
};

FontFolder MakeFontFolder(const QString& dir) {
    EXPECT_TRUE(WriteHostFile(dir + "/Windows/Fonts/verdana.ttf", "font"));
    EXPECT_TRUE(WriteHostFile(dir + "/x.log", "log"));
    EXPECT_TRUE(QDir().mkpath(dir + "/精简备份文件"));
    return {dir};
}

TEST_F(RestartOperationsTest, RequestsAreStoredAsWindowsStoresThemAndCarriedOut) {
    ASSERT_TRUE(WriteHostFile(drive + QStringLiteral("/a.txt"), "a"));
    ASSERT_TRUE(WriteHostFile(drive + QStringLiteral("/b.txt"), "b"));
    ASSERT_TRUE(WriteHostFile(drive + QStringLiteral("/taken.txt"), "t"));
    ASSERT_TRUE(WriteHostFile(drive + QStringLiteral("/old.txt"), "o"));
    ASSERT_TRUE(WriteHostFile(drive + QStringLiteral("/replaced.txt"), "r"));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\a.txt"), QString()));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\b.txt"), QStringLiteral("D:\\c.txt")));
    ASSERT_TRUE(
        ScheduleRestartOperation(QStringLiteral("D:\\old.txt"), QStringLiteral("D:\\taken.txt")));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\old.txt"),
                                         QStringLiteral("!D:\\replaced.txt")));

    const Operations expected{{QStringLiteral("D:\\a.txt"), QString()},
                              {QStringLiteral("D:\\b.txt"), QStringLiteral("D:\\c.txt")},
                              {QStringLiteral("D:\\old.txt"), QStringLiteral("D:\\taken.txt")},
                              {QStringLiteral("D:\\old.txt"), QStringLiteral("!D:\\replaced.txt")}};
    EXPECT_EQ(PendingRestartOperations(), expected);
    // Committed at once, in Windows' layout: pairs, an empty destination for a deletion.
    EXPECT_EQ(PendingValueOnDisk(),
              RegMultiStringData(
                  {QStringLiteral("\\??\\D:\\a.txt"), QString(), QStringLiteral("\\??\\D:\\b.txt"),
                   QStringLiteral("\\??\\D:\\c.txt"), QStringLiteral("\\??\\D:\\old.txt"),
                   QStringLiteral("\\??\\D:\\taken.txt"), QStringLiteral("\\??\\D:\\old.txt"),
                   QStringLiteral("!\\??\\D:\\replaced.txt")}));
    const auto exported = RegfExport(SystemHive());
    EXPECT_EQ(exported.exitCode, 0);
    EXPECT_TRUE(exported.output.contains(QStringLiteral("PendingFileRenameOperations")));

    // The next start carries them out: a move never replaces unless asked to.
    QString error;
    ASSERT_TRUE(InitialisePlatform({}, &error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(drive + QStringLiteral("/a.txt")));
    EXPECT_FALSE(QFile::exists(drive + QStringLiteral("/b.txt")));
    EXPECT_TRUE(QFile::exists(drive + QStringLiteral("/c.txt")));
    QFile taken(drive + QStringLiteral("/taken.txt"));
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    EXPECT_EQ(taken.readAll(), QByteArray("t"));
    QFile replaced(drive + QStringLiteral("/replaced.txt"));
    ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
    EXPECT_EQ(replaced.readAll(), QByteArray("o"));
    EXPECT_TRUE(PendingRestartOperations().isEmpty());
    EXPECT_TRUE(PendingValueOnDisk().isEmpty());
}

TEST_F(RestartOperationsTest, EachOperationRunsOnlyOnTheVolumeItWasRecordedOn) {
    const FontFolder x = MakeFontFolder(QFileInfo(env.makeFolder("x")).canonicalFilePath());
    const FontFolder y = MakeFontFolder(QFileInfo(env.makeFolder("y")).canonicalFilePath());
    Restart("D:=" + x.dir);
    const QString identity = DriveMap::instance().identityOf('D');
    ASSERT_TRUE(identity.startsWith("folder:") && identity.endsWith(":" + x.dir))
        << identity.toStdString();
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\Windows\\Fonts\\verdana.ttf"),
                                         QStringLiteral("D:\\精简备份文件\\verdana.ttf")));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\x.log"), QString()));
    // Beside the pairs, one identity per pair.
    EXPECT_EQ(PendingValueOnDisk("PendingFileRenameVolumes"),
              RegMultiStringData({identity, identity}));

    const struct {
        const char* drives;  // what the start maps: x, y or nothing as D: (and E:)
        bool xDone;
        int pending;
    } starts[] = {
        {"D:=y", false, 2},       {"", false, 2},
        {"D:=y\nE:=x", false, 2},  // the same folder under another letter is not D:
        {"D:=x", true, 0},        {"D:=y", true, 0},
    };
    for (const auto& start : starts) {
        QString drives = QString::fromUtf8(start.drives);
        drives.replace("=x", "=" + x.dir).replace("=y", "=" + y.dir);
        Restart(drives);
        EXPECT_TRUE(y.untouched()) << start.drives;
        EXPECT_EQ(x.untouched(), !start.xDone) << start.drives;
        EXPECT_EQ(x.fontMoved() && !x.logThere(), start.xDone) << start.drives;
        EXPECT_EQ(PendingRestartOperations().size(), start.pending) << start.drives;
    }
}

TEST_F(RestartOperationsTest, AnotherVolumeAtTheSameMountPointIsLeftAlone) {
    auto first = std::make_unique<NtfsVolume>(NtfsVolume::Kind::Ntfs, 8);
    auto second = std::make_unique<NtfsVolume>(NtfsVolume::Kind::Ntfs, 8);
    if (!first->mounted() || !second->mounted()) GTEST_SKIP() << first->reason().toStdString();
    const QString point = first->mountPoint();
    UnmountImage(point);
    UnmountImage(second->mountPoint());
    ASSERT_TRUE(SetNtfsSerial(first->image(), 0x21));
    ASSERT_TRUE(SetNtfsSerial(second->image(), 0x42));
    struct Unmount {
        QString point;
        ~Unmount() { UnmountImage(point); }
    } unmount{point};
    QString said;
    for (const QString& image : {second->image(), first->image()}) {
        ASSERT_TRUE(MountImage(image, point, &said)) << said.toStdString();
        MakeFontFolder(point);
        UnmountImage(point);
    }
    const FontFolder volume{point};
    ASSERT_TRUE(MountImage(first->image(), point, &said)) << said.toStdString();
    Restart("D:=" + point);
    ASSERT_EQ(DriveMap::instance().identityOf('D'), "uuid:" + BlkidUuid(first->image()));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\x.log"), QString()));

    UnmountImage(point);
    ASSERT_TRUE(MountImage(second->image(), point, &said)) << said.toStdString();
    Restart("D:=" + point);
    EXPECT_TRUE(volume.logThere());
    EXPECT_EQ(PendingRestartOperations().size(), 1);

    UnmountImage(point);
    ASSERT_TRUE(MountImage(first->image(), point, &said)) << said.toStdString();
    Restart("D:=" + point);
    EXPECT_FALSE(volume.logThere());
    EXPECT_TRUE(PendingRestartOperations().isEmpty());
    UnmountImage(point);
    ASSERT_TRUE(MountImage(second->image(), point, &said)) << said.toStdString();
    EXPECT_TRUE(volume.logThere());
}

TEST_F(RestartOperationsTest, FailuresStayWhileTheirSourceIsThereAndUnboundOnesNeverRun) {
    ASSERT_TRUE(WriteHostFile(drive + "/old.txt", "o"));
    ASSERT_TRUE(WriteHostFile(drive + "/taken.txt", "t"));
    ASSERT_TRUE(WriteHostFile(drive + "/unbound.txt", "u"));
    ASSERT_TRUE(
        ScheduleRestartOperation(QStringLiteral("D:\\old.txt"), QStringLiteral("D:\\taken.txt")));
    const QString mapped = DriveMap::instance().environmentValue();
    Restart(mapped);
    EXPECT_TRUE(QFile::exists(drive + "/old.txt"));
    ASSERT_EQ(PendingRestartOperationsWithVolumes().size(), 1);
    ASSERT_TRUE(QFile::remove(drive + "/taken.txt"));
    Restart(mapped);
    EXPECT_TRUE(QFile::exists(drive + "/taken.txt"));
    EXPECT_TRUE(PendingRestartOperations().isEmpty());

    // A pair recorded without its volume (by an older version, or by hand) names no volume.
    {
        UniqueKey key;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                 QStringLiteral("SYSTEM\\ControlSet001\\Control\\Session Manager"),
                                 KEY_ALL_ACCESS, key.put()),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetMultiString(key.get(), QStringLiteral("PendingFileRenameOperations"),
                                    {QStringLiteral("\\??\\D:\\unbound.txt"), QString()}),
                  ERROR_SUCCESS);
    }
    const auto unbound = PendingRestartOperationsWithVolumes();
    ASSERT_EQ(unbound.size(), 1);
    EXPECT_TRUE(unbound[0].volume.isEmpty());
    Restart(mapped);
    EXPECT_TRUE(QFile::exists(drive + "/unbound.txt"));
    EXPECT_EQ(PendingRestartOperations().size(), 1);
}

TEST_F(RestartOperationsTest, ForgettingAVolumeDropsOnlyItsOperations) {
    const QString other = QFileInfo(env.makeFolder("other")).canonicalFilePath();
    DriveMap::instance().setDrive('E', other);
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\a.txt"), QString()));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("E:\\b.txt"), QString()));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\c.txt"), QStringLiteral("D:\\d.txt")));
    const QString d = DriveMap::instance().identityOf('D');
    const QString e = DriveMap::instance().identityOf('E');
    ASSERT_NE(d, e);
    EXPECT_EQ(DropPendingRestartOperations(d), 2);
    EXPECT_EQ(PendingRestartOperationsWithVolumes(),
              (QList<PendingRestartOperation>{{QStringLiteral("E:\\b.txt"), QString(), e}}));
    EXPECT_EQ(DropPendingRestartOperations(d), 0);
}

TEST_F(RestartOperationsTest, RunReportsWhatSucceededAndForgetsEverything) {
    ASSERT_TRUE(WriteHostFile(drive + QStringLiteral("/x.txt"), "x"));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\x.txt"), QString()));
    ASSERT_TRUE(ScheduleRestartOperation(QStringLiteral("D:\\missing.txt"), QString()));
    EXPECT_EQ(RunPendingRestartOperations(), 1);
    EXPECT_TRUE(PendingRestartOperations().isEmpty());
    EXPECT_EQ(RunPendingRestartOperations(), 0);
}

TEST_F(RestartOperationsTest, ManyRequestsFitAndReadBack) {
    Operations expected;
    for (int i = 0; i < 300; ++i) {
        const QString path =
            QStringLiteral("D:\\Windows\\WinSxS\\x86_component_%1\\file.dll").arg(i);
        ASSERT_TRUE(ScheduleRestartOperation(path, QString()));
        expected.append({path, QString()});
    }
    EXPECT_EQ(PendingRestartOperations(), expected);
    const auto exported = RegfExport(SystemHive());
    EXPECT_EQ(exported.exitCode, 0) << exported.output.left(500).toStdString();
}

}  // namespace
