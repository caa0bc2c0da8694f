// A cleanup killed in the middle of relinking: no name of the store may be lost, the hive must
// still open, and a new scan and cleanup must finish the work. The cleanup runs in a child
// process (this test program started again for the disabled child test) that is killed.
#include "componentstore/hive_scan.h"
#include "componentstore/qt_printers.h"
#include "componentstore/relink.h"
#include "componentstore/store_cleanup.h"
#include "componentstore/store_fixture.h"
#include "platform/registry.h"
#include "platform/registry_mounts.h"
#include "platform/system.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <signal.h>

namespace {

using namespace tw;
using tw::testing::ComponentKey;
using tw::testing::FilesBelow;
using tw::testing::FileSet;
using tw::testing::InodeOf;
using tw::testing::ReadHost;
using tw::testing::RecordingReporter;
using tw::testing::StoreTarget;

constexpr int kFamilies = 240;
constexpr int kFilesPerVersion = 20;
constexpr int kKillAfterSteps = 40;
const QStringList kBuilds = {QStringLiteral("7601.17514"), QStringLiteral("7601.17592"),
                             QStringLiteral("7601.18000")};  // the last is kept

const char* const kChildState = "TW_CRASH_CHILD_STATE";
const char* const kChildDrive = "TW_CRASH_CHILD_DRIVE";

QString FamilyName(int f) {
    return QStringLiteral("microsoft-windows-part%1").arg(f, 4, 10, QLatin1Char('0'));
}

QString VersionKey(int f, int v) {
    return ComponentKey(FamilyName(f), kBuilds[v], f * 3 + v);
}

QByteArray Content(int f, int v, int file) {
    return QStringLiteral("family %1 version %2 file %3").arg(f).arg(v).arg(file).toUtf8();
}

// Progress that tells the parent about every family begun.
class PipeReporter final : public StoreReporter {
  public:
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        if (event.kind != ProgressKind::Item) return ProgressAnswer::Continue;
        std::fputs("step\n", stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return ProgressAnswer::Continue;
    }
    int showMessage(const Message& message) override {
        std::fprintf(stdout, "message %s\n", qUtf8Printable(message.text));
        std::fflush(stdout);
        return kIdOk;
    }
};

// Run only as the child of the test below.
TEST(StoreCrashChild, DISABLED_RelinkUntilKilled) {
    const QByteArray stateDir = qgetenv(kChildState);
    const QString drive = qEnvironmentVariable(kChildDrive);
    ASSERT_FALSE(stateDir.isEmpty());
    qputenv("TARNWICK_STATE_DIR", stateDir);
    QString error;
    ASSERT_TRUE(platform::InitialisePlatform({QStringLiteral("D:=") + drive}, &error))
        << error.toStdString();
    platform::SetRegistryCommitDelays(5, 20);  // commits all through the run
    ComponentStoreState state;
    state.root = QStringLiteral("D:\\");
    state.version = QStringLiteral("6.1");
    PipeReporter reporter;
    ScanLog log;
    ScanComponentsHive(state, reporter, log);
    ASSERT_EQ(state.families.size(), kFamilies);
    std::fputs("cleaning\n", stdout);  // the steps so far were the scan's
    std::fflush(stdout);
    CleanComponentStore(state, reporter, log);
    std::fputs("finished\n", stdout);
    std::fflush(stdout);
}

TEST(StoreCrash, KilledMidRelinkLosesNoNameAndRerunCompletes) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString host = env.addDrive(QLatin1Char('D'));
    StoreTarget target(host, QStringLiteral("D:\\"));
    for (int f = 0; f < kFamilies; ++f)
        for (int v = 0; v < kBuilds.size(); ++v) {
            FileSet files;
            for (int i = 0; i < kFilesPerVersion; ++i)
                files.insert(QStringLiteral("%1/file%2.dll").arg(i % 3).arg(i), Content(f, v, i));
            target.add(VersionKey(f, v), files);
        }
    QString error;
    ASSERT_TRUE(target.write(&error)) << error.toStdString();
    QDir().mkpath(host + QStringLiteral("/temp147"));
    const QStringList names = FilesBelow(host + QStringLiteral("/Windows/WinSxS"));
    ASSERT_EQ(names.size(), kFamilies * kBuilds.size() * kFilesPerVersion);

    // The child scans and cleans; it is killed once it is well into the families.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildState), env.stateDir());
    environment.insert(QString::fromLatin1(kChildDrive), host);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=StoreCrashChild.DISABLED_RelinkUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(10000));
    int steps = 0;
    bool finished = false;
    bool cleaning = false;
    QByteArray pending;
    while ((!cleaning || steps < kKillAfterSteps) && !finished && child.waitForReadyRead(30000)) {
        pending += child.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line == "step") ++steps;
            if (line == "cleaning") {
                cleaning = true;
                steps = 0;
            }
            if (line == "finished") finished = true;
        }
    }
    ASSERT_FALSE(finished) << "the child finished before it could be killed";
    ASSERT_EQ(steps, kKillAfterSteps) << child.readAllStandardError().toStdString();
    ::kill(pid_t(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // Every name is still there, holding its own data or the kept version's.
    int relinked = 0;
    for (int f = 0; f < kFamilies; ++f)
        for (int v = 0; v < kBuilds.size() - 1; ++v)
            for (int i = 0; i < kFilesPerVersion; ++i) {
                const QString file = target.winsxsHost(VersionKey(f, v)) +
                                     QStringLiteral("/%1/file%2.dll").arg(i % 3).arg(i);
                const QByteArray content = ReadHost(file);
                ASSERT_TRUE(content == Content(f, v, i) || content == Content(f, 2, i))
                    << file.toStdString() << " holds " << content.toStdString();
                relinked += content == Content(f, 2, i);
            }
    EXPECT_EQ(FilesBelow(host + QStringLiteral("/Windows/WinSxS")), names);
    EXPECT_GT(relinked, 0);
    EXPECT_LT(relinked, kFamilies * 2 * kFilesPerVersion) << "nothing was left for the rerun";

    // The hive opens, for an independent reader and for a new scan, which first drops the
    // mount the killed child left behind.
    const auto exported = tw::testing::ExportHive(target.hiveHostPath());
    ASSERT_TRUE(exported.ok) << exported.text.left(1000).toStdString();
    EXPECT_EQ(exported.components.size(), kFamilies * kBuilds.size());
    ASSERT_TRUE(platform::FindMount(QStringLiteral("HKU"), QStringLiteral("123")).has_value());

    ComponentStoreState state = tw::testing::StateFor(target);
    RecordingReporter reporter;
    ScanLog log;
    ScanComponentsHive(state, reporter, log);
    EXPECT_TRUE(reporter.messages().isEmpty()) << reporter.messages().join(u'\n').toStdString();
    EXPECT_GT(state.families.size(), 0);
    EXPECT_EQ(CleanComponentStore(state, reporter, log), 0);
    CloseComponentsHive(state);
    EXPECT_TRUE(reporter.messages().isEmpty()) << reporter.messages().join(u'\n').toStdString();

    // Now everything is relinked and marked.
    for (int f = 0; f < kFamilies; ++f)
        for (int v = 0; v < kBuilds.size() - 1; ++v)
            for (int i = 0; i < kFilesPerVersion; ++i) {
                const QString relative = QStringLiteral("/%1/file%2.dll").arg(i % 3).arg(i);
                ASSERT_EQ(InodeOf(target.winsxsHost(VersionKey(f, v)) + relative),
                          InodeOf(target.winsxsHost(VersionKey(f, 2)) + relative))
                    << VersionKey(f, v).toStdString() << relative.toStdString();
            }
    EXPECT_EQ(FilesBelow(host + QStringLiteral("/Windows/WinSxS")), names);
    const auto final = tw::testing::ExportHive(target.hiveHostPath());
    ASSERT_TRUE(final.ok);
    EXPECT_EQ(final.removedKeys().size(), kFamilies * 2);
    for (int f = 0; f < kFamilies; ++f) {
        EXPECT_FALSE(final.components.value(VersionKey(f, 2)).contains(QStringLiteral("Removed")));
    }
    // What the killed run staged is swept away.
    EXPECT_EQ(SweepScratch(QStringLiteral("D:\\")), kSweepRan);
    EXPECT_EQ(FilesBelow(host + QStringLiteral("/temp147")), QStringList());
}

}  // namespace
