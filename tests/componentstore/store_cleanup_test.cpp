#include "componentstore/store_cleanup.h"

#include "componentstore/hive_scan.h"
#include "componentstore/qt_printers.h"
#include "componentstore/relink.h"
#include "componentstore/store_fixture.h"
#include "platform/files.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

namespace {

using namespace tw;
using tw::testing::ComponentKey;
using tw::testing::FilesBelow;
using tw::testing::FileSet;
using tw::testing::InodeOf;
using tw::testing::ReadHost;
using tw::testing::RecordingReporter;
using tw::testing::StoreTarget;
namespace fs = tw::platform;

const QString g1 = QStringLiteral("7601.17514");
const QString g2 = QStringLiteral("7601.17592");
const QString g3 = QStringLiteral("7601.18000");
const QString l1 = QStringLiteral("7601.21000");

const QString kDriverMessage = QStringLiteral("|部分驱动文件无法直接，自动跳过了对他们的处理！");

FileSet Files(std::initializer_list<const char*> names, const QByteArray& tag) {
    FileSet files;
    for (const char* name : names) files.insert(QString::fromLatin1(name), tag + '/' + name);
    return files;
}

class StoreCleanupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        target =
            std::make_unique<StoreTarget>(env.addDrive(QLatin1Char('D')), QStringLiteral("D:\\"));
        QDir().mkpath(target->hostRoot() + QStringLiteral("/temp147"));
    }
    void TearDown() override {
        fs::SetFaultHook({});
        CloseComponentsHive(state);
    }

    QString Key(const char* name, const QString& buildRevision, int seed) {
        return ComponentKey(QString::fromLatin1(name), buildRevision, seed);
    }
    void Write() {
        QString error;
        ASSERT_TRUE(target->write(&error)) << error.toStdString();
    }
    void Scan() {
        CloseComponentsHive(state);
        state = tw::testing::StateFor(*target);
        ScanLog log;
        ScanComponentsHive(state, reporter, log);
    }
    // Host path of a file in a version folder.
    QString V(const QString& key, const QString& file) const {
        return target->winsxsHost(key) + QLatin1Char('/') + file;
    }
    bool SameFile(const QString& a, const QString& b) const {
        return InodeOf(a) != 0 && InodeOf(a) == InodeOf(b);
    }
    // Every file's inode below the root, by relative path; the hives, which are replaced
    // whenever they are committed, left out.
    QMap<QString, ino_t> Inodes() const {
        QMap<QString, ino_t> inodes;
        for (const QString& f : FilesBelow(target->hostRoot()))
            if (!f.startsWith(QLatin1String("Windows/System32/config/")))
                inodes.insert(f, InodeOf(target->hostRoot() + QLatin1Char('/') + f));
        return inodes;
    }
    QStringList RemovedInHive() {
        CloseComponentsHive(state);  // commits
        const auto exported = tw::testing::ExportHive(target->hiveHostPath());
        EXPECT_TRUE(exported.ok) << exported.text.left(1000).toStdString();
        return exported.removedKeys();
    }

    tw::testing::TestEnvironment env;
    std::unique_ptr<StoreTarget> target;
    ComponentStoreState state;
    RecordingReporter reporter;
};

TEST_F(StoreCleanupTest, CapacityOfTwoFamilies) {
    // Version-0 folders of 2 000 000 and 500 000 bytes; 3 and 2 active versions.
    target->add(Key("microsoft-windows-big", g1, 1),
                {{QStringLiteral("a.dll"), QByteArray(1500000, 'a')},
                 {QStringLiteral("sub/b.dll"), QByteArray(500000, 'b')}});
    target->add(Key("microsoft-windows-big", g2, 2), Files({"a.dll"}, "big2"));
    target->add(Key("microsoft-windows-big", g3, 3), Files({"a.dll"}, "big3"));
    target->add(Key("microsoft-windows-small", g1, 4),
                {{QStringLiteral("c.dll"), QByteArray(500000, 'c')}});
    target->add(Key("microsoft-windows-small", g2, 5), Files({"c.dll"}, "small2"));
    Write();
    Scan();
    ASSERT_EQ(state.families.size(), 2);

    ScanLog log;
    ASSERT_TRUE(OpenScanLog(log, state.root));
    EXPECT_EQ(EstimateStoreCapacity(state, reporter, log), 4528901u);
    CloseScanLog(log);
    const QString text =
        QStringLiteral("开始识别Manifests 容量。\r\nManifests 容量识别成功！。\r\n");
    QByteArray expected("\xFF\xFE", 2);
    expected.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    EXPECT_EQ(ReadHost(target->hostRoot() + QStringLiteral("/Test.log")), expected);
}

TEST_F(StoreCleanupTest, CapacityFixedPartAndEmptyList) {
    ScanLog log;
    state = tw::testing::StateFor(*target);
    EXPECT_EQ(EstimateStoreCapacity(state, reporter, log), 0u);
    // One family whose version-0 folder is gone: only the fixed part, truncated.
    target->add(Key("microsoft-windows-gone", g1, 1));
    target->add(Key("microsoft-windows-gone", g2, 2), Files({"a.dll"}, "gone2"));
    Write();
    Scan();
    ASSERT_EQ(state.families.size(), 1);
    EXPECT_EQ(EstimateStoreCapacity(state, reporter, log), 14450u);
}

// A target with ordinary and driver families, cleaned once.
class SyntheticStoreTest : public StoreCleanupTest {
  protected:
    void SetUp() override {
        StoreCleanupTest::SetUp();
        // foo: g1, g2 (kept), l1; the kept files are also in System32, as Windows has them.
        foo1 = Key("microsoft-windows-foo", g1, 1);
        foo2 = Key("microsoft-windows-foo", g2, 2);
        foo3 = Key("microsoft-windows-foo", l1, 3);
        target->add(foo1, Files({"foo.dll", "sub/bar.dll", "old.txt"}, "foo1"));
        target->add(foo2, Files({"foo.dll", "sub/bar.dll", "new.dll"}, "foo2"));
        target->add(foo3, Files({"foo.dll", "sub/bar.dll"}, "foo3"));
        // baz: an earlier cleanup relinked g1; g2 is superseded by g3 now.
        baz1 = Key("microsoft-windows-baz", g1, 4);
        baz2 = Key("microsoft-windows-baz", g2, 5);
        baz3 = Key("microsoft-windows-baz", g3, 6);
        target->add(baz1, Files({"baz.dll"}, "baz1"), true);
        target->add(baz2, Files({"baz.dll"}, "baz2"));
        target->add(baz3, Files({"baz.dll"}, "baz3"));
        // qux: only one active version; nothing to do.
        qux1 = Key("microsoft-windows-qux", g1, 7);
        qux2 = Key("microsoft-windows-qux", g2, 8);
        target->add(qux1, Files({"qux.dll"}, "qux1"));
        target->add(qux2, Files({"qux.dll"}, "qux2"), true);
        // gone: the superseded version's folder no longer exists.
        gone1 = Key("microsoft-windows-gone", g1, 9);
        gone2 = Key("microsoft-windows-gone", g2, 10);
        target->add(gone1);
        target->add(gone2, Files({"gone.dll"}, "gone2"));
        // netfoo.inf: the kept version uses package aaaa; bbbb is an older package.
        net1 = Key("netfoo.inf", g1, 11);
        net2 = Key("netfoo.inf", g2, 12);
        target->add(net1, Files({"netfoo.inf", "netfoo.sys"}, "net1"));
        target->add(net2, Files({"netfoo.inf", "netfoo.sys"}, "net2"));
        target->packages.append({QStringLiteral("netfoo.inf_amd64_neutral_bbbb2222"),
                                 Files({"netfoo.inf", "netfoo.sys", "extra.cat"}, "bbbb")});
        // A host folder whose name holds '\' matches the package pattern; under the name it
        // would resolve to, a folder the cleanup must not touch.
        target->packages.append(
            {QStringLiteral("netfoo.inf_amd64_evil\\sub"), Files({"netfoo.sys"}, "odd")});
        target->packages.append(
            {QStringLiteral("netfoo.inf_amd64_evil/sub"), Files({"netfoo.sys"}, "evil")});
        // twice.inf: the kept .inf is in two packages; nolink.inf: in none.
        twice1 = Key("twice.inf", g1, 13);
        twice2 = Key("twice.inf", g2, 14);
        target->add(twice1, Files({"twice.inf"}, "twice1"));
        target->add(twice2, Files({"twice.inf"}, "twice2"));
        nolink1 = Key("nolink.inf", g1, 15);
        nolink2 = Key("nolink.inf", g2, 16);
        target->add(nolink1, Files({"nolink.inf"}, "nolink1"));
        target->add(nolink2, Files({"nolink.inf"}, "nolink2"));
        Write();

        const QString system32 = target->hostRoot() + QStringLiteral("/Windows/System32/");
        ASSERT_EQ(::link(QFile::encodeName(V(foo2, QStringLiteral("foo.dll"))).constData(),
                         QFile::encodeName(system32 + QStringLiteral("foo.dll")).constData()),
                  0);
        for (const char* file : {"netfoo.inf", "netfoo.sys"})
            ASSERT_TRUE(
                target->linkIntoPackage(net2, QString::fromLatin1(file),
                                        QStringLiteral("netfoo.inf_amd64_neutral_aaaa1111")));
        ASSERT_TRUE(target->linkIntoPackage(twice2, QStringLiteral("twice.inf"),
                                            QStringLiteral("twice.inf_amd64_neutral_1111")));
        ASSERT_TRUE(target->linkIntoPackage(twice2, QStringLiteral("twice.inf"),
                                            QStringLiteral("twice.inf_amd64_neutral_2222")));
        before = Inodes();
        Scan();
        ASSERT_TRUE(reporter.messages().isEmpty()) << reporter.messages().join(u'\n').toStdString();
    }

    QString foo1, foo2, foo3, baz1, baz2, baz3, qux1, qux2, gone1, gone2, net1, net2, twice1,
        twice2, nolink1, nolink2;
    QMap<QString, ino_t> before;
};

TEST_F(SyntheticStoreTest, RelinksSupersededVersionsAndMarksThem) {
    ASSERT_EQ(state.families.size(), 6);  // foo, baz, gone, netfoo, twice, nolink
    reporter.steps = 0;
    EXPECT_EQ(CleanComponentStore(state, reporter, *std::make_unique<ScanLog>()), 0);
    EXPECT_EQ(reporter.steps.load(), 6);
    EXPECT_EQ(reporter.messages(), QStringList(kDriverMessage));

    // Every file of every superseded folder is a name of the kept version's file.
    const QList<QPair<QString, QString>> relinked = {
        {foo1, foo2}, {foo3, foo2}, {baz1, baz3}, {baz2, baz3}, {net1, net2}};
    for (const auto& [old, kept] : relinked)
        for (const QString& file : FilesBelow(target->winsxsHost(kept)))
            EXPECT_TRUE(SameFile(V(old, file), V(kept, file)))
                << old.toStdString() << ' ' << file.toStdString();
    // The kept files' other names stay theirs.
    EXPECT_TRUE(SameFile(V(foo1, QStringLiteral("foo.dll")),
                         target->hostRoot() + QStringLiteral("/Windows/System32/foo.dll")));

    // Nothing that existed is gone; files the kept version lacks are untouched.
    const QMap<QString, ino_t> after = Inodes();
    for (auto it = before.begin(); it != before.end(); ++it)
        EXPECT_TRUE(after.contains(it.key())) << it.key().toStdString();
    const QString old = QStringLiteral("Windows/WinSxS/") + foo1 + QStringLiteral("/old.txt");
    EXPECT_EQ(after.value(old), before.value(old));
    EXPECT_EQ(ReadHost(V(foo1, QStringLiteral("old.txt"))), QByteArray("foo1/old.txt"));
    // Files of families that were skipped or had nothing to clean keep their inodes.
    for (const QString& key : {qux1, qux2, twice1, twice2, nolink1, nolink2})
        for (const QString& file : FilesBelow(target->winsxsHost(key))) {
            const QString rel = QStringLiteral("Windows/WinSxS/") + key + QLatin1Char('/') + file;
            EXPECT_EQ(after.value(rel), before.value(rel)) << rel.toStdString();
        }

    // The driver's older package now holds links of the package in use; the odd name
    // matched by the pattern was not used.
    const QString aaaa = target->packageHost(QStringLiteral("netfoo.inf_amd64_neutral_aaaa1111"));
    const QString bbbb = target->packageHost(QStringLiteral("netfoo.inf_amd64_neutral_bbbb2222"));
    for (const char* file : {"netfoo.inf", "netfoo.sys"})
        EXPECT_TRUE(SameFile(bbbb + QLatin1Char('/') + QString::fromLatin1(file),
                             aaaa + QLatin1Char('/') + QString::fromLatin1(file)))
            << file;
    EXPECT_EQ(ReadHost(bbbb + QStringLiteral("/extra.cat")), QByteArray("bbbb/extra.cat"));
    EXPECT_EQ(ReadHost(target->packageHost(QStringLiteral("netfoo.inf_amd64_evil/sub/netfoo.sys"))),
              QByteArray("evil/netfoo.sys"));
    EXPECT_EQ(FilesBelow(target->hostRoot() + QStringLiteral("/temp147")), QStringList());

    // "Removed" on exactly the relinked versions, read by libregf.
    QStringList expected = {foo1, foo3, baz1, baz2, gone1, net1, qux2};
    expected.sort();
    EXPECT_EQ(RemovedInHive(), expected);

    // Kept versions left their families.
    for (const ComponentFamily& family : state.families) {
        if (family.name == QLatin1String("microsoft-windows-foo")) {
            EXPECT_EQ(family.buildRevisions, QStringList({g1, l1}));
        }
    }

    // The next scan sees the marks: only the skipped drivers are left.
    Scan();
    QStringList names;
    for (const ComponentFamily& family : state.families) names.append(family.name);
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("nolink.inf"), QStringLiteral("twice.inf")}));
}

TEST_F(SyntheticStoreTest, FolderThatCannotBeRelinkedIsNotMarked) {
    // In foo's l1 folder a folder stands where the kept version has foo.dll: nothing can be
    // moved over it. The failed version takes its staged link away again; the next version of
    // the family stages the same name and still goes on.
    const QString blocked = V(foo3, QStringLiteral("foo.dll"));
    ASSERT_TRUE(QFile::remove(blocked));
    ASSERT_TRUE(tw::testing::WriteHostFile(blocked + QStringLiteral("/inner.txt"), "inner"));
    EXPECT_EQ(CleanComponentStore(state, reporter, *std::make_unique<ScanLog>()), 0);
    const QStringList removed = RemovedInHive();
    EXPECT_FALSE(removed.contains(foo3));
    EXPECT_TRUE(removed.contains(foo1));
    for (const QString& file : FilesBelow(target->winsxsHost(foo2)))
        EXPECT_TRUE(SameFile(V(foo1, file), V(foo2, file))) << file.toStdString();
    EXPECT_EQ(ReadHost(blocked + QStringLiteral("/inner.txt")), QByteArray("inner"));
    for (const QString& file : FilesBelow(target->winsxsHost(foo3)))
        EXPECT_FALSE(IsStagedName(file.section(u'/', -1))) << file.toStdString();
    // The journal is gone with the completed run.
    EXPECT_EQ(FilesBelow(target->hostRoot() + QStringLiteral("/temp147")), QStringList());
}

TEST_F(SyntheticStoreTest, HiveThatCannotBeWrittenStopsBeforeAnything) {
    // The dialog scanned a hive it may only read.
    CloseComponentsHive(state);
    // An immutable file stands for a hive the account may only read.
    const QString hive = ComponentsHiveFile(QStringLiteral("D:\\"));
    ASSERT_TRUE(tw::platform::SetProtectionFlags(hive, true, false));
    struct Unprotect {
        QString path;
        ~Unprotect() { tw::platform::ClearProtectionFlags(path); }
    } unprotect{hive};
    Scan();
    ASSERT_EQ(state.families.size(), 6);
    reporter.steps = 0;
    EXPECT_EQ(CleanComponentStore(state, reporter, *std::make_unique<ScanLog>()), 1);
    EXPECT_EQ(reporter.messages(), QStringList(QStringLiteral("错误提示|无法读取注册表！")));
    EXPECT_EQ(reporter.steps.load(), 0);
    EXPECT_EQ(Inodes(), before);

    // No scan at all: no hive key.
    ComponentStoreState unscanned = tw::testing::StateFor(*target);
    RecordingReporter other;
    EXPECT_EQ(CleanComponentStore(unscanned, other, *std::make_unique<ScanLog>()), 1);
    EXPECT_EQ(other.messages(), QStringList(QStringLiteral("错误提示|无法读取注册表！")));
}

TEST_F(StoreCleanupTest, LinkedDriverPackagesFromTheLinkListing) {
    const QString kept = Key("drv.inf", g2, 1);
    target->add(kept, Files({"drv.inf", "drv.sys"}, "drv"));
    target->add(Key("lonely.inf", g2, 2), Files({"lonely.inf"}, "lonely"));
    target->add(Key("noinf.inf", g2, 3), Files({"noinf.sys"}, "noinf"));
    Write();
    ASSERT_TRUE(target->linkIntoPackage(kept, QStringLiteral("drv.inf"),
                                        QStringLiteral("drv.inf_amd64_neutral_AbCd")));
    ASSERT_TRUE(target->linkIntoPackage(kept, QStringLiteral("drv.inf"),
                                        QStringLiteral("drv.inf_amd64_neutral_ef01")));
    // A link elsewhere with a long path is no package.
    QDir().mkpath(
        target->hostRoot() +
        QStringLiteral("/Windows/System32/DriverStore/Temp/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    ASSERT_EQ(::link(QFile::encodeName(V(kept, QStringLiteral("drv.inf"))).constData(),
                     QFile::encodeName(target->hostRoot() +
                                       QStringLiteral("/Windows/System32/DriverStore/Temp/"
                                                      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/drv.inf"))
                         .constData()),
              0);
    QStringList found = FindLinkedDriverPackages(QStringLiteral("D:\\Windows\\WinSxS\\") + kept);
    found.sort();
    EXPECT_EQ(found, QStringList({QStringLiteral("drv.inf_amd64_neutral_abcd"),
                                  QStringLiteral("drv.inf_amd64_neutral_ef01")}));
    EXPECT_EQ(FindLinkedDriverPackages(QStringLiteral("D:\\Windows\\WinSxS\\") +
                                       Key("lonely.inf", g2, 2)),
              QStringList());
    EXPECT_EQ(
        FindLinkedDriverPackages(QStringLiteral("D:\\Windows\\WinSxS\\") + Key("noinf.inf", g2, 3)),
        QStringList());
    EXPECT_EQ(FindLinkedDriverPackages(QStringLiteral("D:\\Windows\\WinSxS\\missing")),
              QStringList());
}

TEST_F(StoreCleanupTest, DriverWithAnUnreadableLinkListingIsSkipped) {
    const QString k1 = Key("drv.inf", g1, 1);
    const QString k2 = Key("drv.inf", g2, 2);
    target->add(k1, Files({"drv.inf"}, "one"));
    target->add(k2, Files({"drv.inf"}, "two"));
    Write();
    ASSERT_TRUE(target->linkIntoPackage(k2, QStringLiteral("drv.inf"),
                                        QStringLiteral("drv.inf_amd64_neutral_1")));
    const ino_t inode = InodeOf(V(k1, QStringLiteral("drv.inf")));
    // fsutil cannot print a name that the ANSI code page lacks: the listing fails, also
    // after the takeover.
    qputenv("TARNWICK_ANSI_CODEPAGE", "1252");
    ASSERT_TRUE(target->linkIntoPackage(k2, QStringLiteral("drv.inf"),
                                        QStringLiteral("drv.inf_amd64_neutral_\u4e2d")));
    Scan();
    ASSERT_EQ(state.families.size(), 1);
    EXPECT_EQ(CleanComponentStore(state, reporter, *std::make_unique<ScanLog>()), 0);
    qunsetenv("TARNWICK_ANSI_CODEPAGE");
    EXPECT_EQ(reporter.messages(), QStringList(kDriverMessage));
    EXPECT_EQ(InodeOf(V(k1, QStringLiteral("drv.inf"))), inode);
    EXPECT_EQ(RemovedInHive(), QStringList());
}

}  // namespace
