// A relocation or an undo killed in the middle: every name of every file is at its place or at
// its mirrored path in 精简备份文件, never lost, and the move journal tells the truth: a rerun
// moves the rest, an undo puts back exactly what the killed run moved, a second undo what a
// killed undo left. The work runs in a child process (this test program started again for a
// disabled child test), killed once it has reported a number of steps.
#include "platform/system.h"
#include "streamline/manifest_scan.h"
#include "streamline/relocation.h"
#include "support/test_environment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdio>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace tw;

constexpr int kFamilies = 120;
constexpr int kFilesPerFamily = 6;
constexpr int kKillAfterSteps = 30;
const char* const kChildState = "TW_RELOCATION_CHILD_STATE";
const char* const kChildDrive = "TW_RELOCATION_CHILD_DRIVE";
const QString kBackup = QStringLiteral("精简备份文件");
const QString kJournal = kBackup + QStringLiteral("/$tarnwick-moves.journal");
// A file in the backup folder that no run moved there.
const QString kForeign = kBackup + QStringLiteral("/Windows/Fonts/font0.ttf");

// Reports every step of the work to the parent; at the step the parent kills it, it waits
// for input that never comes, so the kill lands in the middle of the work, however fast.
class PipeView final : public StreamlineScanView {
  public:
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        if (event.kind == ProgressKind::Item && event.stage == ProgressStage::Streamline &&
            relocating && report) {
            std::fputs("step\n", stdout);
            std::fflush(stdout);
            if (++steps == kKillAfterSteps) std::getchar();
        }
        return ProgressAnswer::Continue;
    }
    int showMessage(const Message&) override { return kIdOk; }
    void showNoticeLater(const Message&) override {}
    bool relocating = false;
    bool report = true;  // to the parent, on standard output
    int steps = 0;
};

QString Folder(int f) {
    return QStringLiteral(
               "amd64_microsoft-windows-lang%1_31bf3856ad364e35_6.1.7601.17514_de-de_"
               "%2")
        .arg(f, 4, 10, QChar('0'))
        .arg(f, 16, 16, QChar('0'));
}

// Every file name below the drive with its content, relative to the target or to the backup.
QMap<QString, QByteArray> Names(const QString& host) {
    QMap<QString, QByteArray> names;
    QDirIterator it(host, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString relative = QDir(host).relativeFilePath(path);
        if (relative == QLatin1String("Test.log") || relative == kJournal) continue;
        if (relative.startsWith(kBackup + u'/')) relative = relative.mid(kBackup.size() + 1);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(names.contains(relative)) << "two copies of " << relative.toStdString();
        names.insert(relative, file.readAll());
    }
    return names;
}

// Every file name below the drive as it is, with its content.
QMap<QString, QByteArray> Places(const QString& host) {
    QMap<QString, QByteArray> places;
    QDirIterator it(host, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(host).relativeFilePath(path);
        if (relative == QLatin1String("Test.log") || relative == kJournal) continue;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        places.insert(relative, file.readAll());
    }
    return places;
}

void Relocate(PipeView& view) {
    StreamlineState state;
    state.root = QStringLiteral("D:\\");
    StreamlineTimings timings;
    timings.progressPause = 0;
    QList<StreamlineTreeCategory> tree;
    ScanManifests(state, view, &tree, timings);
    CollectChoice(state, [](qsizetype, qsizetype, qsizetype) { return true; });
    view.relocating = true;
    RelocateChosen(state, view);
}

// The child's platform on the parent's drive.
void StartChildPlatform() {
    const QByteArray stateDir = qgetenv(kChildState);
    ASSERT_FALSE(stateDir.isEmpty());
    qputenv("TARNWICK_STATE_DIR", stateDir);
    QString error;
    ASSERT_TRUE(platform::InitialisePlatform(
        {QStringLiteral("D:=") + qEnvironmentVariable(kChildDrive)}, &error))
        << error.toStdString();
}

TEST(RelocationCrashChild, DISABLED_RelocateUntilKilled) {
    StartChildPlatform();
    PipeView view;
    Relocate(view);
    std::fputs("finished\n", stdout);
    std::fflush(stdout);
}

TEST(RelocationCrashChild, DISABLED_UndoUntilKilled) {
    StartChildPlatform();
    PipeView view;
    view.relocating = true;
    UndoStreamline(QStringLiteral("D:\\"), view);
    std::fputs("finished\n", stdout);
    std::fflush(stdout);
}

class RelocationCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        host = env.addDrive(QLatin1Char('D'));
        for (int f = 0; f < kFamilies; ++f) {
            const QString folder = host + "/Windows/WinSxS/" + Folder(f);
            ASSERT_TRUE(tw::testing::WriteHostFile(
                host + "/Windows/WinSxS/Manifests/" + Folder(f) + ".manifest", "<assembly/>"));
            for (int i = 0; i < kFilesPerFamily; ++i) {
                const QString name = QStringLiteral("f%1_%2.dll").arg(f).arg(i);
                ASSERT_TRUE(tw::testing::WriteHostFile(folder + "/" + name, name.toUtf8()));
                ASSERT_TRUE(QDir().mkpath(host + "/Windows/System32/de-DE"));
                ASSERT_EQ(
                    ::link(QFile::encodeName(folder + "/" + name).constData(),
                           QFile::encodeName(host + "/Windows/System32/de-DE/" + name).constData()),
                    0);
            }
        }
        ASSERT_TRUE(tw::testing::WriteHostFile(host + "/" + kForeign, "font"));
        before = Names(host);
        ASSERT_EQ(before.size(), kFamilies * (2 * kFilesPerFamily + 1) + 1);
        places = Places(host);
    }

    // Runs a child test and kills it once it has reported kKillAfterSteps steps.
    void RunChildUntilKilled(const QString& test) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildState), env.stateDir());
        environment.insert(QString::fromLatin1(kChildDrive), host);
        child.setProcessEnvironment(environment);
        child.start(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=RelocationCrashChild.") + test});
        ASSERT_TRUE(child.waitForStarted(10000));
        int steps = 0;
        bool finished = false;
        QByteArray pending;
        while (steps < kKillAfterSteps && !finished && child.waitForReadyRead(60000)) {
            pending += child.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                steps += line == "step";
                finished |= line == "finished";
            }
        }
        ASSERT_FALSE(finished) << "the child finished before it could be killed";
        ASSERT_EQ(steps, kKillAfterSteps) << child.readAllStandardError().toStdString();
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(30000));
    }

    // Each name exactly once, at its place or in the backup, with its content.
    void ExpectNoNameLost() {
        EXPECT_EQ(Names(host), before);
        EXPECT_EQ(Places(host).value(kForeign), "font");
    }
    void ExpectAllMoved() {
        EXPECT_EQ(QDir(host + "/Windows/WinSxS").entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                  QStringList{"Manifests"});
        EXPECT_TRUE(QDir(host + "/Windows/System32/de-DE").isEmpty());
    }

    tw::testing::TestEnvironment env;
    QString host;
    QMap<QString, QByteArray> before, places;
};

TEST_F(RelocationCrash, KilledMidRelocationLosesNoNameAndRerunMovesTheRest) {
    RunChildUntilKilled(QStringLiteral("DISABLED_RelocateUntilKilled"));
    ExpectNoNameLost();
    EXPECT_GT(QDir(host + "/Windows/WinSxS").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1)
        << "all were moved";

    // A rerun moves the rest.
    PipeView view;
    view.report = false;
    Relocate(view);
    ExpectNoNameLost();
    ExpectAllMoved();
}

TEST_F(RelocationCrash, AfterAKilledRelocationTheUndoPutsBackExactlyWhatItMoved) {
    RunChildUntilKilled(QStringLiteral("DISABLED_RelocateUntilKilled"));
    ExpectNoNameLost();
    ASSERT_NE(Places(host), places) << "nothing was moved";
    PipeView view;
    view.report = false;
    const UndoResult undo = UndoStreamline(QStringLiteral("D:\\"), view);
    EXPECT_TRUE(undo.left.isEmpty()) << undo.left.join(' ').toStdString();
    EXPECT_FALSE(undo.restored.isEmpty());
    EXPECT_EQ(Places(host), places);
}

TEST_F(RelocationCrash, AnUndoKilledInTheMiddleIsFinishedByTheNextOne) {
    PipeView view;
    view.report = false;
    Relocate(view);
    ExpectAllMoved();
    RunChildUntilKilled(QStringLiteral("DISABLED_UndoUntilKilled"));
    ExpectNoNameLost();
    EXPECT_NE(Places(host), places) << "the killed undo put everything back";
    const UndoResult undo = UndoStreamline(QStringLiteral("D:\\"), view);
    EXPECT_TRUE(undo.left.isEmpty()) << undo.left.join(' ').toStdString();
    EXPECT_EQ(Places(host), places);
    // And a second streamline after it moves everything again.
    Relocate(view);
    ExpectNoNameLost();
    ExpectAllMoved();
}

}  // namespace
