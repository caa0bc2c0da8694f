// A store cleanup killed at many points: no name of the store may be lost, the hive must still
// open, and the next scan and cleanup must leave the target exactly as one uninterrupted run
// does. The cleanup runs in a child process (this test program started again for the disabled
// child test) whose fault hook kills it at the Nth file operation of a kind.
#include "componentstore/hive_scan.h"
#include "componentstore/qt_printers.h"
#include "componentstore/relink.h"
#include "componentstore/store_cleanup.h"
#include "componentstore/store_fixture.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/registry_mounts.h"
#include "platform/system.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>

#include <signal.h>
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

constexpr int kFamilies = 24;
constexpr int kFilesPerVersion = 6;
const QStringList kBuilds = {QStringLiteral("7601.17514"), QStringLiteral("7601.17592"),
                             QStringLiteral("7601.18000")};  // the last is kept
const QString kDriver = QStringLiteral("mydrv.inf");
const QStringList kOlderPackages = {QStringLiteral("mydrv.inf_amd64_neutral_bbbb2222"),
                                    QStringLiteral("mydrv.inf_amd64_neutral_cccc3333")};
const QString kPackageInUse = QStringLiteral("mydrv.inf_amd64_neutral_aaaa1111");

const char* const kChildState = "TW_CRASH_CHILD_STATE";
const char* const kChildDrive = "TW_CRASH_CHILD_DRIVE";
const char* const kChildKill = "TW_CRASH_CHILD_KILL";

QString FamilyName(int f) {
    return QStringLiteral("microsoft-windows-part%1").arg(f, 4, 10, QLatin1Char('0'));
}

QString VersionKey(int f, int v) {
    return ComponentKey(FamilyName(f), kBuilds[v], f * 3 + v);
}

QString DriverKey(int v) {
    return ComponentKey(kDriver, kBuilds[v], 1000 + v);
}

QByteArray Content(const QString& owner, const QString& file) {
    return (owner + QLatin1Char('/') + file).toUtf8();
}

// Ordinary families and one driver family whose kept version uses one of three packages.
bool BuildTarget(StoreTarget& target, QString* error) {
    for (int f = 0; f < kFamilies; ++f)
        for (int v = 0; v < kBuilds.size(); ++v) {
            FileSet files;
            for (int i = 0; i < kFilesPerVersion; ++i) {
                const QString file = QStringLiteral("%1/file%2.dll").arg(i % 3).arg(i);
                files.insert(file, Content(VersionKey(f, v), file));
            }
            target.add(VersionKey(f, v), files);
        }
    const QStringList driverFiles = {kDriver, QStringLiteral("mydrv.sys"),
                                     QStringLiteral("sub/mydrv.dll")};
    for (int v = 0; v < kBuilds.size(); ++v) {
        FileSet files;
        for (const QString& file : driverFiles) files.insert(file, Content(DriverKey(v), file));
        target.add(DriverKey(v), files);
    }
    for (const QString& package : kOlderPackages) {
        FileSet files;
        for (const QString& file : driverFiles) files.insert(file, Content(package, file));
        files.insert(QStringLiteral("extra.cat"), Content(package, QStringLiteral("extra.cat")));
        target.packages.append({package, files});
    }
    if (!target.write(error)) return false;
    for (const QString& file : driverFiles)
        if (!target.linkIntoPackage(DriverKey(kBuilds.size() - 1), file, kPackageInUse)) {
            *error = QStringLiteral("cannot link ") + file;
            return false;
        }
    return QDir().mkpath(target.hostRoot() + QStringLiteral("/temp147"));
}

enum class Kind {
    Link,           // any link made
    StagedMove,     // a staged link moved into place
    PackageMove,    // a move in the driver store
    DriverVersion,  // a link of the driver's kept version: its packages are done, no version marked
    JournalDelete,  // the completed run deleting its journal
};

bool Matches(Kind kind, fs::FileOperation op, const QString& path) {
    switch (kind) {
        case Kind::Link:
            return op == fs::FileOperation::CreateLink;
        case Kind::StagedMove:
            return op == fs::FileOperation::Move && IsStagedName(path.section(u'\\', -1));
        case Kind::PackageMove:
            return op == fs::FileOperation::Move &&
                   path.contains(QLatin1String("\\DriverStore\\"), Qt::CaseInsensitive);
        case Kind::DriverVersion:
            return op == fs::FileOperation::CreateLink &&
                   path.contains(QLatin1String("\\WinSxS\\"), Qt::CaseInsensitive) &&
                   path.contains(kDriver);
        case Kind::JournalDelete:
            return op == fs::FileOperation::Delete && path.endsWith(kRelinkJournalName);
    }
    return false;
}

constexpr Kind kKinds[] = {Kind::Link, Kind::StagedMove, Kind::PackageMove, Kind::DriverVersion,
                           Kind::JournalDelete};

class QuietReporter final : public StoreReporter {
  public:
    ProgressAnswer onProgress(const ProgressEvent&) override { return ProgressAnswer::Continue; }
    int showMessage(const Message& message) override {
        std::fprintf(stdout, "message %s\n", qUtf8Printable(message.text));
        std::fflush(stdout);
        return kIdOk;
    }
};

// Run only as the child of the tests below: scans the target of drive E:, then cleans it
// until the hook kills the process at operation N of the kind ("kind N").
TEST(StoreCrashChild, DISABLED_RelinkUntilKilled) {
    const QByteArray stateDir = qgetenv(kChildState);
    const QString drive = qEnvironmentVariable(kChildDrive);
    const QStringList kill = qEnvironmentVariable(kChildKill).split(u' ');
    ASSERT_FALSE(stateDir.isEmpty());
    ASSERT_EQ(kill.size(), 2);
    qputenv("TARNWICK_STATE_DIR", stateDir);
    QString error;
    ASSERT_TRUE(platform::InitialisePlatform({QStringLiteral("E:=") + drive}, &error))
        << error.toStdString();
    platform::SetRegistryCommitDelays(5, 20);  // commits all through the run
    ComponentStoreState state;
    state.root = QStringLiteral("E:\\");
    state.version = QStringLiteral("6.1");
    QuietReporter reporter;
    ScanLog log;
    ScanComponentsHive(state, reporter, log);
    ASSERT_EQ(state.families.size(), kFamilies + 1);

    const Kind kind = Kind(kill[0].toInt());
    const int at = kill[1].toInt();
    std::atomic<int> seen{0};
    fs::SetFaultHook([&](fs::FileOperation op, const QString& path) {
        if (Matches(kind, op, path) && ++seen == at) ::kill(::getpid(), SIGKILL);
        return fs::Error::None;
    });
    CleanComponentStore(state, reporter, log);
    std::fputs("finished\n", stdout);
    std::fflush(stdout);
}

// What a target looks like from outside: for every name (the hives left out), the first name
// of its file and its content; the "Removed" marks; the staged names.
struct EndState {
    QMap<QString, QString> identity;
    QMap<QString, QByteArray> content;
    QStringList removed;
    QStringList staged;
    QStringList scratch;
};

EndState Snapshot(const StoreTarget& target) {
    EndState end;
    QMap<ino_t, QString> first;
    for (const QString& name : FilesBelow(target.hostRoot())) {
        if (name.startsWith(QLatin1String("Windows/System32/config/")) ||
            name.startsWith(QLatin1String("temp147/")))
            continue;
        const QString host = target.hostRoot() + QLatin1Char('/') + name;
        if (IsStagedName(name.section(u'/', -1))) {
            end.staged.append(name);
            continue;
        }
        const ino_t inode = InodeOf(host);
        if (!first.contains(inode)) first.insert(inode, name);  // names come sorted
        end.identity.insert(name, first.value(inode));
        end.content.insert(name, ReadHost(host));
    }
    end.scratch = FilesBelow(target.hostRoot() + QStringLiteral("/temp147"));
    const auto exported = tw::testing::ExportHive(target.hiveHostPath());
    EXPECT_TRUE(exported.ok) << exported.text.left(1000).toStdString();
    end.removed = exported.removedKeys();
    return end;
}

// Scan and clean as the cleanup dialog does, after its sweep.
void CleanOnce(const StoreTarget& target, RecordingReporter& reporter) {
    EXPECT_EQ(SweepScratch(target.root()), kSweepRan);
    ComponentStoreState state = tw::testing::StateFor(target);
    ScanLog log;
    ScanComponentsHive(state, reporter, log);
    EXPECT_EQ(CleanComponentStore(state, reporter, log), 0);
    CloseComponentsHive(state);
}

struct KillPoint {
    const char* name;
    Kind kind;
    int numerator;  // kill at operation max(1, total * numerator / denominator)
    int denominator;
};

void PrintTo(const KillPoint& point, std::ostream* os) {
    *os << point.name;
}

class StoreCrash : public ::testing::TestWithParam<KillPoint> {};

TEST_P(StoreCrash, RerunAfterAKillEndsAsAnUninterruptedRun) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    QString error;

    // The uninterrupted run, counting the operations of every kind.
    StoreTarget whole(env.addDrive(QLatin1Char('D')), QStringLiteral("D:\\"));
    ASSERT_TRUE(BuildTarget(whole, &error)) << error.toStdString();
    QMap<int, int> totals;
    {
        ComponentStoreState state = tw::testing::StateFor(whole);
        RecordingReporter reporter;
        ScanLog log;
        ScanComponentsHive(state, reporter, log);
        ASSERT_EQ(state.families.size(), kFamilies + 1);
        std::atomic<int> counts[std::size(kKinds)] = {};
        fs::SetFaultHook([&](fs::FileOperation op, const QString& path) {
            for (size_t k = 0; k < std::size(kKinds); ++k)
                if (Matches(kKinds[k], op, path)) ++counts[k];
            return fs::Error::None;
        });
        EXPECT_EQ(CleanComponentStore(state, reporter, log), 0);
        fs::SetFaultHook({});
        CloseComponentsHive(state);
        EXPECT_TRUE(reporter.messages().isEmpty()) << reporter.messages().join(u'\n').toStdString();
        for (size_t k = 0; k < std::size(kKinds); ++k) totals[int(kKinds[k])] = counts[k];
    }
    const EndState expected = Snapshot(whole);
    ASSERT_EQ(expected.removed.size(), (kFamilies + 1) * 2);
    ASSERT_TRUE(expected.staged.isEmpty()) << expected.staged.join(u' ').toStdString();
    ASSERT_TRUE(expected.scratch.isEmpty()) << expected.scratch.join(u' ').toStdString();
    // The driver's older packages now hold the package in use's files.
    for (const QString& package : kOlderPackages)
        EXPECT_EQ(expected.identity.value(QStringLiteral("Windows/System32/DriverStore/"
                                                         "FileRepository/") +
                                          package + QStringLiteral("/mydrv.sys")),
                  expected.identity.value(QStringLiteral("Windows/System32/DriverStore/"
                                                         "FileRepository/") +
                                          kPackageInUse + QStringLiteral("/mydrv.sys")));

    // The same target, killed at the point.
    const QString host = env.addDrive(QLatin1Char('E'));
    StoreTarget target(host, QStringLiteral("E:\\"));
    ASSERT_TRUE(BuildTarget(target, &error)) << error.toStdString();
    const EndState before = Snapshot(target);
    const KillPoint point = GetParam();
    const int total = totals.value(int(point.kind));
    ASSERT_GT(total, 0);
    const int at = qMax(1, total * point.numerator / point.denominator);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildState), env.stateDir());
    environment.insert(QString::fromLatin1(kChildDrive), host);
    environment.insert(QString::fromLatin1(kChildKill),
                       QStringLiteral("%1 %2").arg(int(point.kind)).arg(at));
    child.setProcessEnvironment(environment);
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=StoreCrashChild.DISABLED_RelinkUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(child.waitForFinished(300000));
    const QByteArray output = child.readAllStandardOutput();
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit)
        << "operation " << at << " of " << total << " never came: " << output.toStdString()
        << child.readAllStandardError().toStdString();
    EXPECT_FALSE(output.contains("finished"));

    // Every name is still there, holding its own data or what the uninterrupted run gave it.
    const EndState killed = Snapshot(target);
    for (auto it = before.content.begin(); it != before.content.end(); ++it) {
        ASSERT_TRUE(killed.content.contains(it.key())) << it.key().toStdString();
        const QByteArray now = killed.content.value(it.key());
        EXPECT_TRUE(now == it.value() || now == expected.content.value(it.key()))
            << it.key().toStdString() << " holds " << now.toStdString();
    }
    EXPECT_EQ(killed.content.keys(), before.content.keys());
    // The hive opens for an independent reader (Snapshot), and the killed child's mount is
    // still there for the next scan to drop.
    EXPECT_TRUE(platform::FindMount(QStringLiteral("HKU"), QStringLiteral("123")).has_value());

    // The next run finishes the work.
    RecordingReporter reporter;
    CleanOnce(target, reporter);
    EXPECT_TRUE(reporter.messages().isEmpty()) << reporter.messages().join(u'\n').toStdString();
    const EndState rerun = Snapshot(target);
    EXPECT_EQ(rerun.identity, expected.identity);
    EXPECT_EQ(rerun.content, expected.content);
    EXPECT_EQ(rerun.removed, expected.removed);
    EXPECT_EQ(rerun.staged, QStringList());
    EXPECT_EQ(rerun.scratch, QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, StoreCrash,
    ::testing::Values(KillPoint{"FirstLink", Kind::Link, 0, 1},
                      KillPoint{"LinkAThirdIn", Kind::Link, 1, 3},
                      KillPoint{"LinkTwoThirdsIn", Kind::Link, 2, 3},
                      KillPoint{"LastLink", Kind::Link, 1, 1},
                      KillPoint{"FirstMoveIntoPlace", Kind::StagedMove, 0, 1},
                      KillPoint{"MoveIntoPlaceHalfway", Kind::StagedMove, 1, 2},
                      KillPoint{"LastMoveIntoPlace", Kind::StagedMove, 1, 1},
                      KillPoint{"FirstPackageMove", Kind::PackageMove, 0, 1},
                      KillPoint{"PackageMoveHalfway", Kind::PackageMove, 1, 2},
                      KillPoint{"LastPackageMove", Kind::PackageMove, 1, 1},
                      KillPoint{"DriverPackagesDoneNoVersionMarked", Kind::DriverVersion, 0, 1},
                      KillPoint{"DriverLastVersionLink", Kind::DriverVersion, 1, 1},
                      KillPoint{"JournalDeletedAfterTheMarks", Kind::JournalDelete, 1, 1}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
