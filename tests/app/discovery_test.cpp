#include "app/environment_check.h"
#include "app/target_system.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

// The least a folder needs to count as an installed system.
void MakeSystemTree(const QString& host) {
    ASSERT_TRUE(WriteHostFile(host + "/Windows/System32/taskmgr.exe", "MZ"));
    ASSERT_TRUE(QDir().mkpath(host + "/Windows/WinSxS"));
}

TEST(Discovery, SystemRootTests) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok());
    const struct {
        const char* name;
        bool taskmgr, winsxs, sources;
        bool expected;
    } cases[] = {
        {"full", true, true, false, true},
        {"medium", true, true, true, false},
        {"nowinsxs", true, false, false, false},
        {"notaskmgr", false, true, false, false},
    };
    for (const auto& c : cases) {
        const QString host = env.makeFolder(c.name);
        if (c.taskmgr) {
            ASSERT_TRUE(WriteHostFile(host + "/Windows/System32/taskmgr.exe", "MZ"));
        }
        if (c.winsxs) QDir().mkpath(host + "/Windows/WinSxS");
        if (c.sources) QDir().mkpath(host + "/sources");
        auto root = tw::platform::DriveMap::instance().windowsPathFor(host);
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(tw::IsSystemRoot(*root + "\\"), c.expected) << c.name;
    }
}

TEST(Discovery, TargetsInDriveOrderThenAddedFolders) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok());
    const QString f = env.addDrive('F');
    const QString d = env.addDrive('D');
    env.addDrive('E');  // no system
    MakeSystemTree(f);
    MakeSystemTree(d);
    const QString mount = env.makeFolder("mount/Win7");
    MakeSystemTree(mount);
    const QString added = *tw::platform::DriveMap::instance().windowsPathFor(mount) + "\\";
    const QString gone = added.left(added.size() - 5) + "Gone\\";
    QStringList addedPaths{added, gone};
    const QStringList roots = tw::FindTargetRoots(&addedPaths);
    EXPECT_EQ(roots, QStringList({"D:\\", "F:\\", added}));
    EXPECT_EQ(addedPaths, QStringList{added});
    EXPECT_FALSE(roots.contains("C:\\"));  // the running system tree is never a target

    const tw::TargetSystem folder = tw::DescribeTarget(added);
    EXPECT_TRUE(folder.mounted);
    EXPECT_EQ(tw::TargetRowTexts(folder, false),
              QStringList({added, "挂载路径", "正在检查……", "x86", "无法统计", "无法统计"}));
    QDir().mkpath(d + "/Windows/SysWOW64");
    const tw::TargetSystem drive = tw::DescribeTarget("D:\\");
    EXPECT_FALSE(drive.mounted);
    EXPECT_EQ(drive.architecture, "x64");
    EXPECT_GT(drive.totalBytes, 0u);
    EXPECT_GE(drive.totalBytes, drive.usedBytes);
}

// However Windows-like, the running system tree, a folder inside it or holding it, and the
// host's root are never listed, as drives or as added folders.
TEST(Discovery, NeverTheRunningSystemTreeWhatHoldsItOrTheHostRoot) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok());
    tw::platform::DriveMap& map = tw::platform::DriveMap::instance();
    const QString tree = map.hostDir('C');
    MakeSystemTree(tree + "/inner");
    MakeSystemTree(env.stateDir());  // the state directory holds the tree
    const QString other = env.addDrive('D');
    MakeSystemTree(other);
    map.setDrive('E', tree + "/inner");
    map.setDrive('F', env.stateDir());
    map.setDrive('Y', "/");
    const struct {
        const char* root;
        bool listed;
    } cases[] = {
        {"C:\\inner\\", false}, {"E:\\", false}, {"F:\\", false},
        {"Y:\\", false},        {"Z:\\", false}, {"D:\\", true},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::IsSystemRoot(c.root), c.listed) << c.root;
    QStringList added{"C:\\inner\\", "F:\\"};
    EXPECT_EQ(tw::FindTargetRoots(&added), QStringList{"D:\\"});
    EXPECT_TRUE(added.isEmpty());
}

class EnvironmentCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok());
        host = env.addDrive('D');
        MakeSystemTree(host);
    }
    bool TestFilesLeft() {
        return QFile::exists(host + "/ttt.123") || QFile::exists(host + "/ttt2.123");
    }
    TestEnvironment env;
    QString host;
};

TEST_F(EnvironmentCheckTest, SupportedTargetPasses) {
    for (const char* version : {"6.0", "6.1", "6.2"}) {
        const auto result = tw::CheckEnvironment("D:\\", version, true, true);
        EXPECT_TRUE(result.passed) << result.message.text.toStdString();
        EXPECT_TRUE(result.message.text.isEmpty());
        EXPECT_TRUE(result.enableScan);
        EXPECT_TRUE(result.enableStreamline);
        EXPECT_FALSE(TestFilesLeft());
    }
}

TEST_F(EnvironmentCheckTest, UnsupportedVersionsOrToolsTouchNothing) {
    ASSERT_TRUE(WriteHostFile(host + "/ttt.123", "left by someone"));
    for (const char* version : {"6.3", "5.1", "", "6.1 ", "10.0"}) {
        const auto result = tw::CheckEnvironment("D:\\", version, true, true);
        EXPECT_FALSE(result.passed);
        EXPECT_EQ(result.message.text, "检测到您的系统，是不被支持的。") << version;
        EXPECT_FALSE(result.enableScan);
    }
    const auto tools = tw::CheckEnvironment("D:\\", "6.1", true, false);
    EXPECT_EQ(tools.message.text, "检测到您的系统缺少必须的文件，无法展开清理工作！");
    QFile left(host + "/ttt.123");
    ASSERT_TRUE(left.open(QIODevice::ReadOnly));
    EXPECT_EQ(left.readAll(), "left by someone");
}

TEST_F(EnvironmentCheckTest, ReadOnlyMediumGivesTheWriteMessage) {
    if (!tw::platform::SetProtectionFlags("D:\\", true, false))
        GTEST_SKIP() << "the file system does not keep the immutable flag";
    const auto result = tw::CheckEnvironment("D:\\", "6.1", true, true);
    tw::platform::SetProtectionFlags("D:\\", false, false);
    EXPECT_EQ(result.message.text,
              "错误，目标路径无法写入！请你确保目标是可以正常写入的，而不是处于只读状态。");
    EXPECT_FALSE(TestFilesLeft());
}

TEST(EnvironmentCheck, VolumeWithoutHardLinksGivesTheNtfsMessage) {
    tw::testing::ImageVolume fat(tw::testing::ImageVolume::Kind::Fat, 16);
    if (!fat.mounted()) GTEST_SKIP() << fat.reason().toStdString();
    TestEnvironment env(QStringList{"G:=" + fat.mountPoint()});
    ASSERT_TRUE(env.ok());
    const auto result = tw::CheckEnvironment("G:\\", "6.1", true, true);
    EXPECT_EQ(result.message.text,
              "警告，目标分区不支持完整的NTFS文件系统驱动，你必须在NTFS下运行！");
    EXPECT_FALSE(result.enableScan);
    EXPECT_FALSE(QFile::exists(fat.mountPoint() + "/ttt.123"));
    EXPECT_FALSE(QFile::exists(fat.mountPoint() + "/ttt2.123"));
}

TEST(BackupGate, RunningSystemIsRefused) {
    EXPECT_EQ(tw::BackupTargetRefusal("C:\\", "C:\\").text, "不支持热备份系统！");
    EXPECT_EQ(tw::BackupTargetRefusal("C:\\", "C:\\").caption, "错误");
    EXPECT_TRUE((tw::BackupTargetRefusal("D:\\", "C:\\").id == 0));
    EXPECT_TRUE((tw::BackupTargetRefusal("c:\\", "C:\\").id == 0));  // exact comparison
}

}  // namespace
