// Drive C: is the running system tree: only one the platform made may be mapped as C:, and no
// command takes it (or anything inside it) as its target.
#include "target/target_builder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Pairs a Windows tree built by the test, which carries no marker, with a state folder where the
// program makes its own running system tree.
class RunningSystemDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        windows = dir.path() + "/windows";
        tw::testing::TargetOptions options;
        options.seed = 5;
        QString error;
        tw::testing::TargetManifest manifest;
        ASSERT_TRUE(tw::testing::BuildTarget(windows, options, &manifest, &error))
            << error.toStdString();
        // Only named here; the program's first accepted run fills it.
        state = dir.path() + "/state";
    }
    // Mappings can come in args or, through the second parameter, in the environment. When that is
    // empty the variable is removed, so a mapping from the caller's shell cannot change the
    // result.
    ProgramRun Tarnwick(const QStringList& args, const QString& drives = {}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", state);
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.remove("TARNWICK_TRACE");
        if (drives.isEmpty())
            env.remove("TARNWICK_DRIVES");
        else
            env.insert("TARNWICK_DRIVES", drives);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), args);
        // A run that asks a question meets the end of its input instead of waiting for the
        // timeout.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    // What mapping a Windows tree as C: would have changed in it.
    void ExpectWindowsTreeUntouched() {
        for (const char* tool : {"takeown.exe", "cacls.exe", "fsutil.exe", "reg.exe"})
            EXPECT_FALSE(QFile::exists(windows + "/Windows/System32/" + tool)) << tool;
        EXPECT_FALSE(QFile::exists(windows + "/.tarnwick-running-system"));
    }
    QTemporaryDir dir;
    QString windows;
    QString state;
};

TEST_F(RunningSystemDrive, CIsRefusedUnlessItIsATreeThePlatformMade) {
    // Covers the option with a separate value, the form with "=" and a small letter, and a start
    // without a command; each must be refused with exit code 2.
    for (const QStringList& args : {QStringList{"--drive", "C:=" + windows, "targets"},
                                    QStringList{"--drive=c:=" + windows, "check", "D:\\"},
                                    QStringList{"--drive", "C:=" + windows}}) {
        const ProgramRun run = Tarnwick(args);
        EXPECT_EQ(run.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains("C: is kept for the running system tree: " + windows +
                                     " is not a running system tree made by tarnwick"))
            << run.err.toStdString();
    }
    // The environment lists one mapping per line. The D: entry beside it does not save the run:
    // the C: entry alone has it refused.
    const ProgramRun inherited = Tarnwick({"targets"}, "C:=" + windows + "\nD:=" + windows);
    EXPECT_EQ(inherited.exitCode, 2);
    EXPECT_TRUE(inherited.err.contains("C: is kept for the running system tree"))
        << inherited.err.toStdString();
    // Checked after all four refused runs, so none of them may have written into the tree before
    // refusing.
    ExpectWindowsTreeUntouched();

    // The tree a first run made carries the marker and may be named as C:.
    ASSERT_EQ(Tarnwick({"targets"}).exitCode, 0);
    EXPECT_TRUE(QFile::exists(state + "/system/.tarnwick-running-system"));
    const ProgramRun own = Tarnwick({"--drive", "C:=" + state + "/system", "targets"});
    EXPECT_EQ(own.exitCode, 0) << own.err.toStdString();
}

// Names the tree by drive letter, by host path and through another drive, since a check of the
// letter alone would miss the last two.
TEST_F(RunningSystemDrive, NoCommandTakesTheRunningSystemTreeAsItsTarget) {
    const QString tree = state + "/system";
    const QString refusal = "the running system tree (drive C:) is not a target";
    // D: is an ordinary target, while E: leads to a folder inside the running system tree.
    const QStringList drives = {"--drive", "D:=" + windows, "--drive", "E:=" + tree + "/Windows"};
    for (const QStringList& command :
         {QStringList{"check", "C:\\"}, QStringList{"check", "c:"}, QStringList{"scan", "C:\\"},
          QStringList{"clean", "C:\\", "--item", "update-download", "--yes"},
          QStringList{"components", "C:\\"}, QStringList{"check", tree},
          QStringList{"scan", tree + "/Windows"}, QStringList{"check", "E:\\"}}) {
        const ProgramRun run = Tarnwick(drives + command);
        EXPECT_EQ(run.exitCode, 2) << command.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(refusal)) << run.err.toStdString();
        // The refusal must come before the command has printed any result.
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    // The counterpart with the same drives: D: must not meet this refusal, which shows that the
    // mappings themselves do not cause it. The exit code is left open because the check may end
    // otherwise for its own reasons.
    const ProgramRun target = Tarnwick(drives + QStringList{"check", "D:\\"});
    EXPECT_FALSE(target.err.contains(refusal)) << target.err.toStdString();
}

}  // namespace
