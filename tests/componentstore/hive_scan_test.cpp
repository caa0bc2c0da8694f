/*
 * Runs ScanComponentsHive on component hives built on disk and checks what it leaves behind:
 * families in the state, messages and status texts in the reporter, the bytes of Test.log, the
 * mount and the marker in the hive file. A test adds keys to a target, writes it, takes a state
 * from StateFor and scans. The state then holds the open hive key, so CloseComponentsHive has to
 * run before that hive file is read back with hivex or the state is replaced. Offline targets are
 * mounted as HKU\123, the running system as HKLM\COMPONENTS.
 */
#include "componentstore/hive_scan.h"

#include "componentstore/qt_printers.h"
#include "componentstore/store_fixture.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/registry_mounts.h"
#include "platform/system.h"
#include "toolkit/command_runner.h"
#include "toolkit/scan_log.h"

#include <hivex.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringDecoder>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace tw;
using namespace tw::platform;
using tw::testing::ComponentKey;
using tw::testing::FileSet;
using tw::testing::RecordingReporter;
using tw::testing::StoreTarget;

// In a family the versions are listed in this order, l1 last. Being the highest does not decide
// which one is kept: of g1, g2 and l1 it is g2, of g1, g2 and g3 it is g3.
const QString g1 = QStringLiteral("7601.17514");
const QString g2 = QStringLiteral("7601.17592");
const QString g3 = QStringLiteral("7601.18000");
const QString l1 = QStringLiteral("7601.21000");

const QString kRefusal = QStringLiteral(
    "稳定性提示|当前程序的引擎使用的是硬链接欺骗引擎，不支持在你的计算机上使用更新清理，因为你之前"
    "使用过新的引擎！");
// A finished scan logs kMounted, kComponents, kSorting, kDone, the closure name, kListTail and one
// more line end, in that order. How far a log gets shows where a scan stopped: a refusal leaves
// none of these, a missing Components key only the first two.
const QString kMounted = QStringLiteral("\r\n挂载注册表成功。开始检查Deployments\r\n");
const QString kComponents = QStringLiteral("\r\n开始检查Components\r\n");
const QString kSorting = QStringLiteral("\r\n开始整理数据\r\n");
const QString kDone = QStringLiteral("\r\n完成\r\n");
const QString kListTail =
    QStringLiteral("\r\n达到本机更新状态最小的更新列表(某些挂起的更新可能需要其他依赖更新)：\r\n");

// Raw value of ServicingStackVersions\Tarnwick read from the hive file with hivex.
struct RawValue {
    // Stays false when the file, the key or the value is missing, which keeps a missing marker
    // apart from an empty one.
    bool found = false;
    hive_type type = hive_t_none;
    QByteArray data;
};

// Goes to the file itself and past the registry layer, so it sees only what has reached the disk.
// Flags of 0 open the hive for reading only.
RawValue ReadMarker(const QString& hostPath) {
    RawValue raw;
    hive_h* h = hivex_open(QFile::encodeName(hostPath).constData(), 0);
    if (!h) return raw;
    const hive_node_h stack = hivex_node_get_child(h, hivex_root(h), "ServicingStackVersions");
    const hive_value_h value = stack ? hivex_node_get_value(h, stack, "Tarnwick") : 0;
    if (value) {
        size_t length = 0;
        char* data = hivex_value_value(h, value, &raw.type, &length);
        if (data) {
            raw.found = true;
            raw.data = QByteArray(data, qsizetype(length));
            free(data);
        }
    }
    hivex_close(h);
    return raw;
}

// The log as bytes: the mark FF FE, then two bytes for each UTF-16 unit in the machine's order,
// which has to be little-endian to match the mark. "A" gives FF FE 41 00, and an empty text the
// two bytes of the mark alone.
QByteArray Utf16Log(const QString& text) {
    QByteArray bytes("\xFF\xFE", 2);
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes;
}

class HiveScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        target =
            std::make_unique<StoreTarget>(env.addDrive(QLatin1Char('D')), QStringLiteral("D:\\"));
    }
    // Also runs when SetUp failed or the test has closed the hive itself, so it hands
    // CloseComponentsHive states without an open key too. The variable belongs to the whole
    // process and would otherwise reach the next test.
    void TearDown() override {
        CloseComponentsHive(state);
        qunsetenv("TARNWICK_ANSI_CODEPAGE");
    }

    // A family foo with versions g1, g2, l1 (kept g2) and a single-version family bar.
    void AddPlainFamilies() {
        // foo should come back from a scan and bar should not: the filter drops a family with one
        // version.
        target->add(ComponentKey(QStringLiteral("microsoft-windows-foo"), g1, 1));
        target->add(ComponentKey(QStringLiteral("microsoft-windows-foo"), g2, 2));
        target->add(ComponentKey(QStringLiteral("microsoft-windows-foo"), l1, 3));
        target->add(ComponentKey(QStringLiteral("microsoft-windows-bar"), g1, 4));
    }

    // Keys, marker and other settings of the target have to be in place before this. A failed
    // assertion here leaves only this helper, not the test that called it.
    void Write() {
        QString error;
        ASSERT_TRUE(target->write(&error)) << error.toStdString();
    }

    // One scan with the log open; returns the log file's bytes.
    QByteArray Scan() {
        // state.root has to be set already, since it decides where the log goes. The file is read
        // after CloseScanLog, when the log is complete, and holds this scan alone: opening starts
        // it afresh.
        ScanLog log;
        EXPECT_TRUE(OpenScanLog(log, state.root));
        ScanComponentsHive(state, reporter, log);
        CloseScanLog(log);
        return tw::testing::ReadHost(target->hostRoot() + QStringLiteral("/Test.log"));
    }

    tw::testing::TestEnvironment env;
    std::unique_ptr<StoreTarget> target;
    ComponentStoreState state;
    RecordingReporter reporter;
};

TEST_F(HiveScanTest, LogsStatusAndFamiliesOfAnOfflineTarget) {
    AddPlainFamilies();
    Write();
    state = tw::testing::StateFor(*target, QStringLiteral("6.1"));
    const QByteArray log = Scan();
    EXPECT_EQ(log, Utf16Log(kMounted + kComponents + kSorting + kDone +
                            QStringLiteral("ClosureFlags") + kListTail + QStringLiteral("\r\n")));
    EXPECT_TRUE(reporter.messages().isEmpty()) << reporter.messages().join(u'\n').toStdString();
    // Two families give the 6 here, bar among them, and the one family of
    // NamesThatAreNoComponentsAreLeftOut gives 3: three items for each family, counted before the
    // filter.
    EXPECT_EQ(
        reporter.statusTexts(),
        QStringList(
            {QStringLiteral("正在检查淘汰的更新文件……\r\n正在检查计算机安装的更新，请耐心等待~"),
             QStringLiteral("有超过6项更新文件需要整理，如果你的硬盘性能比较差，这个过程"
                            "可能会十分的漫长。请耐心等待……")}));
    ASSERT_EQ(state.families.size(), 1);
    const ComponentFamily& foo = state.families[0];
    EXPECT_EQ(foo.name, QStringLiteral("microsoft-windows-foo"));
    EXPECT_EQ(foo.buildRevisions, QStringList({g1, g2, l1}));
    EXPECT_EQ(foo.keepIndex, 1);
    EXPECT_EQ(foo.activeCount, 3);
    EXPECT_NE(state.hiveKey, HKEY{});
    EXPECT_TRUE(FindMount(QStringLiteral("HKU"), QStringLiteral("123")).has_value());
    // The filter stepped the bar.
    EXPECT_GT(reporter.steps.load(), 0);
}

TEST_F(HiveScanTest, ClosureNameFollowsTheVersion) {
    // The name changes between 6.1 and 6.2. All four passes scan the same hive, which from the
    // second on carries the marker written by the first.
    const struct {
        const char* version;
        const char* closure;
    } cases[] = {{"6.0", "ClosureFlags"}, {"6.1", "ClosureFlags"}, {"6.2", "CF"}, {"6.3", "CF"}};
    AddPlainFamilies();
    Write();
    for (const auto& c : cases) {
        state = tw::testing::StateFor(*target, QString::fromLatin1(c.version));
        const QByteArray log = Scan();
        EXPECT_EQ(log,
                  Utf16Log(kMounted + kComponents + kSorting + kDone +
                           QString::fromLatin1(c.closure) + kListTail + QStringLiteral("\r\n")))
            << c.version;
        CloseComponentsHive(state);
    }
}

TEST_F(HiveScanTest, MarkerIsWrittenWithItsTerminatingZero) {
    AddPlainFamilies();
    Write();
    state = tw::testing::StateFor(*target);
    Scan();
    CloseComponentsHive(state);
    EXPECT_FALSE(FindMount(QStringLiteral("HKU"), QStringLiteral("123")).has_value());
    const RawValue marker = ReadMarker(target->hiveHostPath());
    ASSERT_TRUE(marker.found);
    EXPECT_EQ(marker.type, hive_t_string);
    // Six characters of two bytes each and a two-byte zero make 14. An octal escape takes at most
    // three digits, so \0001 is a zero byte and then the digit 1; the length is given because the
    // text would otherwise end at the first zero.
    EXPECT_EQ(marker.data, QByteArray("W\0001\000.\0000\000.\0000\000\000\000", 14));
    const auto exported = tw::testing::ExportHive(target->hiveHostPath());
    ASSERT_TRUE(exported.ok) << exported.text.left(1000).toStdString();
    EXPECT_TRUE(exported.text.contains(
        QStringLiteral("Value: 1 Tarnwick\nType: string (REG_SZ)\nData size: 14")))
        << exported.text.left(1500).toStdString();
}

// The marker of the target as found, and whether the scan accepts it.
struct MarkerCase {
    const char* name;
    // nullopt leaves the target without the value, while an empty string writes an empty one. The
    // first is accepted and the second refused.
    std::optional<QString> marker;
    bool accepted;
};

class MarkerTest : public HiveScanTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, AcceptedOrRefusedOnEveryScan) {
    const MarkerCase& c = GetParam();
    AddPlainFamilies();
    target->marker = c.marker;
    Write();
    // Each round starts from a new state, so the marker is looked at both times. On the second
    // round an accepted hive carries W1.0.0 whatever it held before, and a refused one is refused
    // again.
    for (int scan = 0; scan < 2; ++scan) {
        state = tw::testing::StateFor(*target);
        const QByteArray log = Scan();
        if (c.accepted) {
            EXPECT_TRUE(reporter.messages().isEmpty());
            EXPECT_EQ(state.families.size(), 1);
            EXPECT_NE(state.hiveKey, HKEY{});
        } else {
            EXPECT_EQ(reporter.messages().size(), scan + 1);
            EXPECT_EQ(reporter.messages().value(scan), kRefusal);
            EXPECT_TRUE(state.families.isEmpty());
            EXPECT_EQ(state.hiveKey, HKEY{});
            // Nothing of the scan's own lines, and the mount is gone again.
            EXPECT_EQ(log, Utf16Log(QString()));
            EXPECT_FALSE(FindMount(QStringLiteral("HKU"), QStringLiteral("123")).has_value());
        }
        CloseComponentsHive(state);
        // Ours is written over a W marker; a refused one stays as it was.
        const RawValue marker = ReadMarker(target->hiveHostPath());
        ASSERT_TRUE(marker.found);
        EXPECT_EQ(RegDataToString(marker.data),
                  c.accepted ? QStringLiteral("W1.0.0") : c.marker.value_or(QString()));
    }
    if (!c.accepted) {
        EXPECT_EQ(reporter.messages(), QStringList({kRefusal, kRefusal}));
    }
}

// For a marker that is present, a capital W at the start decides: W2.5 and one of 301 characters
// are accepted, w1.0.0, N1.0.0 and the empty one are not. The names become part of the test names,
// so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Markers, MarkerTest,
    ::testing::Values(MarkerCase{"None", std::nullopt, true},
                      MarkerCase{"Ours", QStringLiteral("W1.0.0"), true},
                      MarkerCase{"OtherW", QStringLiteral("W2.5"), true},
                      MarkerCase{"LongW", QStringLiteral("W") + QString(300, QLatin1Char('x')),
                                 true},
                      MarkerCase{"NewEngine", QStringLiteral("N1.0.0"), false},
                      MarkerCase{"LowerW", QStringLiteral("w1.0.0"), false},
                      MarkerCase{"Empty", QString(), false}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

TEST_F(HiveScanTest, SecondScanOfARunningSystemSkipsTheMarkerCheck) {
    // The running system's tree is the target: C:\, online, mounted as HKLM\COMPONENTS.
    StoreTarget running(RunningSystemTree(), RunningSystemRoot());
    running.add(ComponentKey(QStringLiteral("microsoft-windows-foo"), g1, 1));
    running.add(ComponentKey(QStringLiteral("microsoft-windows-foo"), g2, 2));
    QString error;
    ASSERT_TRUE(running.write(&error)) << error.toStdString();
    state = tw::testing::StateFor(running, QStringLiteral("6.1"), true);
    ASSERT_EQ(state.root, QStringLiteral("C:\\"));

    ScanLog log;
    ASSERT_TRUE(OpenScanLog(log, state.root));
    ScanComponentsHive(state, reporter, log);
    CloseScanLog(log);
    ASSERT_EQ(state.families.size(), 1);
    ASSERT_NE(state.hiveKey, HKEY{});

    // Another engine marks the target meanwhile; the open dialog does not look again.
    HKEY stack{};
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, QStringLiteral("COMPONENTS\\ServicingStackVersions"),
                         &stack),
              ERROR_SUCCESS);
    // Written through the mounted hive while state keeps its key open. A scan that looked at the
    // marker again would refuse this N.
    ASSERT_EQ(RegSetString(stack, QStringLiteral("Tarnwick"), QStringLiteral("N2.0.0")),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(stack), ERROR_SUCCESS);

    ASSERT_TRUE(OpenScanLog(log, state.root));
    // The same state goes in with its key still open, and the families are built anew, so one
    // family is expected and not two.
    ScanComponentsHive(state, reporter, log);
    CloseScanLog(log);
    EXPECT_TRUE(reporter.messages().isEmpty());
    EXPECT_EQ(state.families.size(), 1);
    EXPECT_EQ(tw::testing::ReadHost(running.hostRoot() + QStringLiteral("/Test.log")),
              Utf16Log(kMounted + kComponents + kSorting + kDone + QStringLiteral("ClosureFlags") +
                       kListTail + QStringLiteral("\r\n")));

    // Closing keeps the running system's hive mounted; a new dialog is refused.
    CloseComponentsHive(state);
    EXPECT_TRUE(FindMount(QStringLiteral("HKLM"), QStringLiteral("COMPONENTS")).has_value());
    ComponentStoreState next = tw::testing::StateFor(running, QStringLiteral("6.1"), true);
    ScanComponentsHive(next, reporter, log);
    EXPECT_EQ(reporter.messages(), QStringList(kRefusal));
    EXPECT_EQ(next.hiveKey, HKEY{});
    EXPECT_TRUE(next.families.isEmpty());
    // CloseComponentsHive leaves this mount alone, so the test takes it down itself; otherwise it
    // would outlast the test body.
    EXPECT_EQ(RegUnLoadKey(HKEY_LOCAL_MACHINE, QStringLiteral("COMPONENTS")), ERROR_SUCCESS);
}

TEST_F(HiveScanTest, StaleMountIsUnloadedFirst) {
    // An earlier run (another process, now ended) left a different hive mounted as HKU\123.
    QDir().mkpath(target->hostRoot() + QStringLiteral("/old"));
    StoreTarget stale(target->hostRoot() + QStringLiteral("/old"), QStringLiteral("D:\\old\\"));
    stale.add(ComponentKey(QStringLiteral("microsoft-windows-stale"), g1, 7));
    stale.add(ComponentKey(QStringLiteral("microsoft-windows-stale"), g2, 8));
    QString error;
    ASSERT_TRUE(stale.write(&error)) << error.toStdString();
    const QString output = RunCommand(
        QStringLiteral("reg load HKU\\123 D:\\old\\Windows\\System32\\config\\COMPONENTS"));
    ASSERT_TRUE(FindMount(QStringLiteral("HKU"), QStringLiteral("123")).has_value())
        << output.toStdString();

    AddPlainFamilies();
    Write();
    state = tw::testing::StateFor(*target);
    Scan();
    EXPECT_TRUE(reporter.messages().isEmpty()) << reporter.messages().join(u'\n').toStdString();
    ASSERT_EQ(state.families.size(), 1);
    // A scan that took the mount as it found it would have returned microsoft-windows-stale, which
    // has two versions and so passes the filter.
    EXPECT_EQ(state.families[0].name, QStringLiteral("microsoft-windows-foo"));
    const auto mount = FindMount(QStringLiteral("HKU"), QStringLiteral("123"));
    ASSERT_TRUE(mount.has_value());
    EXPECT_EQ(mount->windowsPath, ComponentsHiveFile(QStringLiteral("D:\\")));
    // The stale hive was not marked.
    EXPECT_FALSE(ReadMarker(stale.hiveHostPath()).found);
}

TEST_F(HiveScanTest, NamesThatAreNoComponentsAreLeftOut) {
    const QString hashed = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The hashed name and the revision 0.0 come in pairs. A single version would be dropped by the
    // filter anyway and would not show that its name or its revision is the reason.
    target->add(ComponentKey(hashed, g1, 1));
    target->add(ComponentKey(hashed, g2, 2));
    target->add(ComponentKey(QStringLiteral("microsoft-windows-nul"), QStringLiteral("0.0"), 3));
    target->add(ComponentKey(QStringLiteral("microsoft-windows-nul"), QStringLiteral("0.0"), 4));
    target->add(QStringLiteral("not a component"));
    target->add(QStringLiteral("amd64_x_y"));
    // Flags in key order: two plain versions and one carrying "Removed".
    target->add(ComponentKey(QStringLiteral("microsoft-windows-foo"), g1, 5));
    target->add(ComponentKey(QStringLiteral("microsoft-windows-foo"), g2, 6));
    target->add(ComponentKey(QStringLiteral("microsoft-windows-foo"), g3, 7), {}, true);
    Write();
    state = tw::testing::StateFor(*target);
    Scan();
    ASSERT_EQ(state.families.size(), 1);
    const ComponentFamily& foo = state.families[0];
    EXPECT_EQ(foo.name, QStringLiteral("microsoft-windows-foo"));
    EXPECT_EQ(foo.buildRevisions, QStringList({g1, g2, g3}));
    EXPECT_EQ(foo.versionFlags, QList<int32_t>({0, 0, 16}));
    // Flag 16 stands for "Removed" and takes g3 out of the active count, but not out of the list.
    EXPECT_EQ(foo.activeCount, 2);
    EXPECT_EQ(foo.keepIndex, 2);  // a "Removed" version can still be the kept one
    // N before filtering: foo, the hashed family is not counted.
    EXPECT_TRUE(reporter.statusTexts().value(1).startsWith(QStringLiteral("有超过3项")))
        << reporter.statusTexts().value(1).toStdString();
}

TEST_F(HiveScanTest, IdentityIsReadUpToItsCommaInTheAnsiCodePage) {
    qputenv("TARNWICK_ANSI_CODEPAGE", "936");
    QStringEncoder gbk("GBK");
    const QByteArray chinese = gbk.encode(QStringLiteral("微软-Windows-组件, Culture=neutral"));
    ASSERT_FALSE(chinese.isEmpty());
    const QString foo = QStringLiteral("microsoft-windows-foo");
    target->add(ComponentKey(foo, g1, 1)).identity = chinese;
    target->add(ComponentKey(foo, g2, 2)).identity = chinese;
    // Same key fields but another identity: a family of its own.
    target->add(ComponentKey(foo, g3, 3)).identity = "Microsoft-Windows-Foo-Other, Version=6.1";
    // With and without a comma the identity comes down to the same name, so g3 and l1 join. Four
    // keys with equal name fields make two families, g1 with g2 and g3 with l1.
    target->add(ComponentKey(foo, l1, 4)).identity = "Microsoft-Windows-Foo-Other";
    Write();
    state = tw::testing::StateFor(*target);
    Scan();
    ASSERT_EQ(state.families.size(), 2);
    QStringList identities = {state.families[0].identityName, state.families[1].identityName};
    identities.sort();
    EXPECT_EQ(identities, QStringList({QStringLiteral("microsoft-windows-foo-other"),
                                       QStringLiteral("微软-windows-组件")}));
}

// The scan hands the versions to its merging in batches: a component whose versions lie in
// two batches is still one family.
TEST_F(HiveScanTest, VersionsInManyBatchesMergeAsInOne) {
    constexpr int kFamilies = 1100;  // 3300 subkeys
    for (int f = 0; f < kFamilies; ++f) {
        // Four digits with leading zeros keep the key order equal to the number order, part0002
        // before part0010, and the check below expects family f at index f.
        const QString name =
            QStringLiteral("microsoft-windows-part%1").arg(f, 4, 10, QLatin1Char('0'));
        target->add(ComponentKey(name, g1, 3 * f)).identity = "Part";
        // Every seventh family, from 0 on, has "Removed" on its middle version. Flags that slipped
        // by one version while merging would show against the expected 0, 16, 0.
        target->add(ComponentKey(name, g2, 3 * f + 1), {}, f % 7 == 0).identity = "Part";
        target->add(ComponentKey(name, g3, 3 * f + 2)).identity = "Part";
    }
    Write();
    state = tw::testing::StateFor(*target);
    Scan();
    ASSERT_EQ(state.families.size(), kFamilies);
    for (int f = 0; f < kFamilies; ++f) {
        const ComponentFamily& family = state.families[f];
        SCOPED_TRACE(family.name.toStdString());
        EXPECT_EQ(family.name,
                  QStringLiteral("microsoft-windows-part%1").arg(f, 4, 10, QLatin1Char('0')));
        EXPECT_EQ(family.identityName, QStringLiteral("part"));
        EXPECT_EQ(family.buildRevisions, QStringList({g1, g2, g3}));
        EXPECT_EQ(family.versionFlags, QList<int32_t>({0, f % 7 == 0 ? 16 : 0, 0}));
        EXPECT_EQ(family.hashes.size(), 3);
        // One broken family is enough to read; a slip in the merging could otherwise repeat for
        // hundreds more.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(HiveScanTest, AValueTooLargeForTheBuffersEndsTheSubkey) {
    const QString foo = QStringLiteral("microsoft-windows-foo");
    target->add(ComponentKey(foo, g1, 1), {}, true);
    // 1025 bytes are one too many and 1024 still fit. The scan stops reading the second subkey at
    // Big, so its flag stays 0, yet the version remains in the family and the flags come out as
    // 16, 0, 0.
    target->add(ComponentKey(foo, g2, 2), {}, true).leadingValues = {
        {QStringLiteral("Big"), QByteArray(1025, 'b')}};
    target->add(ComponentKey(foo, g3, 3), {}, false).leadingValues = {
        {QStringLiteral("Fits"), QByteArray(1024, 'f')}};
    Write();
    state = tw::testing::StateFor(*target);
    Scan();
    ASSERT_EQ(state.families.size(), 1);
    // The second version's "Removed" comes after the value that does not fit.
    EXPECT_EQ(state.families[0].versionFlags, QList<int32_t>({16, 0, 0}));
}

TEST_F(HiveScanTest, FailuresShowTheirMessageAndLeaveNoFamilies) {
    // No hive file at all.
    state = tw::testing::StateFor(*target);
    // Write has not been called yet, so there is nothing to mount and the log holds only its
    // two-byte mark.
    QByteArray log = Scan();
    EXPECT_EQ(reporter.messages(), QStringList(QStringLiteral("|打开注册表失败！")));
    EXPECT_EQ(log, Utf16Log(QString()));
    EXPECT_EQ(state.hiveKey, HKEY{});

    // A hive without DerivedData\Components: mounted and marked, then the message.
    target->withComponents = false;
    Write();
    RecordingReporter second;
    ScanLog scanLog;
    ASSERT_TRUE(OpenScanLog(scanLog, state.root));
    ScanComponentsHive(state, second, scanLog);
    CloseScanLog(scanLog);
    EXPECT_EQ(second.messages(), QStringList(QStringLiteral("|无法打开注册表！")));
    EXPECT_EQ(tw::testing::ReadHost(target->hostRoot() + QStringLiteral("/Test.log")),
              Utf16Log(kMounted + kComponents));
    EXPECT_TRUE(state.families.isEmpty());
    // Unlike a refusal, this failure keeps the hive open, so it has to be closed before the marker
    // is read from the file.
    EXPECT_NE(state.hiveKey, HKEY{});
    CloseComponentsHive(state);
    EXPECT_EQ(RegDataToString(ReadMarker(target->hiveHostPath()).data), QStringLiteral("W1.0.0"));
}

TEST_F(HiveScanTest, ReadOnlyHiveIsStillCheckedForAForeignMarker) {
    AddPlainFamilies();
    target->marker = QStringLiteral("N1.0.0");
    Write();
    // An immutable file stands for a hive the account may only read.
    const QString hive = ComponentsHiveFile(QStringLiteral("D:\\"));
    // The check must not depend on being able to write the marker: a hive that opens only for
    // reading is refused all the same.
    ASSERT_TRUE(tw::platform::SetProtectionFlags(hive, true, false));
    // Lifts the protection however the test body ends, and before TearDown runs, since locals go
    // first.
    struct Unprotect {
        QString path;
        ~Unprotect() { tw::platform::ClearProtectionFlags(path); }
    } unprotect{hive};
    state = tw::testing::StateFor(*target);
    Scan();
    EXPECT_EQ(reporter.messages(), QStringList(kRefusal));
    EXPECT_TRUE(state.families.isEmpty());
}

TEST_F(HiveScanTest, UnsafeKeyNamesAreSkippedAndLogged) {
    // Two versions of each name, as one alone would be dropped by the filter. Taken as a path,
    // evil\..\microsoft-windows-foo would lead back to microsoft-windows-foo.
    const QString evil1 = ComponentKey(QStringLiteral("evil\\..\\microsoft-windows-foo"), g1, 1);
    const QString evil2 = ComponentKey(QStringLiteral("evil\\..\\microsoft-windows-foo"), g2, 2);
    const QString slash1 = ComponentKey(QStringLiteral("evil/x"), g1, 3);
    const QString slash2 = ComponentKey(QStringLiteral("evil/x"), g2, 4);
    // The keys . and .. are no component names at all but are logged too, so the check does not
    // depend on a name splitting into its fields.
    for (const QString& key :
         {evil1, evil2, slash1, slash2, QStringLiteral(".."), QStringLiteral(".")})
        target->add(key);
    AddPlainFamilies();
    Write();
    state = tw::testing::StateFor(*target);
    const QByteArray log = Scan();
    ASSERT_EQ(state.families.size(), 1);
    EXPECT_EQ(state.families[0].name, QStringLiteral("microsoft-windows-foo"));
    // Three and not five: the g1 and g2 of the skipped keys have not joined this family.
    EXPECT_EQ(state.families[0].versionCount(), 3);
    const QString text = QStringDecoder(QStringDecoder::Utf16LE).decode(log.mid(2));
    for (const QString& key :
         {evil1, evil2, slash1, slash2, QStringLiteral(".."), QStringLiteral(".")})
        EXPECT_TRUE(text.contains(QStringLiteral("跳过不安全的组件名称：%1\r\n").arg(key)))
            << key.toStdString();
}

}  // namespace
