// Help, version and the check of command lines, against the command table the program uses;
// the generated bash completion run by bash itself.
#include "cli/command_help.h"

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

class HelpTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    ProgramRun Tarnwick(const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", StateDir());
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.remove("TARNWICK_DRIVES");
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    QString StateDir() const { return dir.path() + "/state"; }
    QTemporaryDir dir;
};

TEST_F(HelpTest, HelpListsEveryCommandAndEachCommandItsOptions) {
    const ProgramRun help = Tarnwick({"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err.toStdString();
    for (const tw::cli::CommandHelp& command : tw::cli::Commands()) {
        EXPECT_TRUE(help.out.contains("  " + command.name + " ")) << command.name.toStdString();
        EXPECT_TRUE(help.out.contains(command.summary)) << command.name.toStdString();
        const ProgramRun one = Tarnwick({command.name, "--help"});
        ASSERT_EQ(one.exitCode, 0) << command.name.toStdString();
        EXPECT_TRUE(one.out.startsWith("usage: tarnwick [--drive X:=DIR]... " + command.name))
            << one.out.toStdString();
        for (const tw::cli::OptionHelp& option : command.options)
            EXPECT_TRUE(one.out.contains(option.name)) << option.name.toStdString();
    }
    // Every exit code is documented, in the help and in the manual page.
    for (const tw::cli::ExitCodeHelp& code : tw::cli::ExitCodes()) {
        EXPECT_TRUE(help.out.contains("  " + QString::number(code.code) + "  " +
                                      code.text.section(' ', 0, 2)))
            << code.code;
        EXPECT_TRUE(
            tw::cli::ManualPage().contains(".TP\n\\fB" + QString::number(code.code) + "\\fR\n"))
            << code.code;
    }
    EXPECT_TRUE(help.out.contains("  3  declined: a question was answered no"));
    const ProgramRun version = Tarnwick({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, tw::cli::VersionText() + "\n");
    EXPECT_TRUE(version.out.startsWith("tarnwick 1."));
    // Help and version start nothing: no state directory, no running system tree.
    EXPECT_FALSE(QDir(StateDir()).exists());
}

TEST_F(HelpTest, AMistypedLineSaysWhatItDidNotUnderstandAndWhereHelpIs) {
    const struct {
        QStringList args;
        QString said;
        QString help;
    } cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'", "tarnwick --help"},
        {{"--frob"}, "unknown option '--frob'", "tarnwick --help"},
        {{"scan", "D:\\", "--bogus"},
         "tarnwick scan: unknown option '--bogus'",
         "tarnwick scan --help"},
        {{"check", "D:\\", "--json"},
         "tarnwick check: unknown option '--json'",
         "tarnwick check --help"},
        {{"clean", "D:\\", "--item"}, "option '--item' needs a value", "tarnwick clean --help"},
        {{"components", "D:\\", "--search"},
         "option '--search' needs a value",
         "tarnwick components --help"},
        {{"--drive"}, "option '--drive' needs a value", "tarnwick --help"},
        {{"--json"}, "no command given", "tarnwick --help"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = Tarnwick(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.said)) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("See '" + c.help + "'")) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
    // A value is taken as it is, even when it looks like an option.
    const ProgramRun search = Tarnwick({"components", "/definitely/not/here", "--search", "--x"});
    EXPECT_FALSE(search.err.contains("unknown option")) << search.err.toStdString();
}

TEST_F(HelpTest, DrivesListsTheMap) {
    const QString folder = dir.path() + "/target";
    ASSERT_TRUE(QDir().mkpath(folder));
    const ProgramRun run = Tarnwick({"--drive", "D:=" + folder, "drives"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("C: " + StateDir() + "/system\tfolder:"))
        << run.out.toStdString();
    EXPECT_TRUE(lines[0].endsWith("\trunning system")) << run.out.toStdString();
    // Letter, folder, the identity of what is there, the state.
    EXPECT_TRUE(lines[1].startsWith("D: " + folder + "\tfolder:")) << run.out.toStdString();
    EXPECT_TRUE(lines[1].endsWith(":" + folder + "\tthis run")) << run.out.toStdString();
    EXPECT_EQ(lines[2], "Z: /\thost root");
}

// The completion script as bash runs it, with bash-completion's own helpers.
TEST_F(HelpTest, BashCompletesCommandsOptionsAndDrives) {
    const QString framework = "/usr/share/bash-completion/bash_completion";
    if (!QFile::exists(framework)) GTEST_SKIP() << "bash-completion is not installed";
    const QString script = dir.path() + "/tarnwick.bash";
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(tw::cli::BashCompletion().toUtf8());
    }
    const QString folder = dir.path() + "/target";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString harness = "source " + framework + "\nsource " + script +
                            "\ntry() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]}-1));"
                            " COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE};"
                            " COMPREPLY=(); _tarnwick 2>/dev/null; echo \"${COMPREPLY[*]}\"; }\n"
                            "p=" TARNWICK_BIN_DIR
                            "/tarnwick\n"
                            "try $p sc\n"
                            "try $p clean --reco\n"
                            "try $p --drive D:=" +
                            folder +
                            " check ''\n"
                            "try $p scan D: --\n";
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARNWICK_STATE_DIR", StateDir());
    env.insert("TARNWICK_DETECT_VOLUMES", "0");
    env.remove("TARNWICK_DRIVES");
    bash.setProcessEnvironment(env);
    bash.setWorkingDirectory(folder);  // no host folders to offer beside the drives
    bash.start("bash", {"-c", harness});
    ASSERT_TRUE(bash.waitForFinished(60000));
    const QStringList lines = QString::fromUtf8(bash.readAllStandardOutput()).split('\n');
    ASSERT_GE(lines.size(), 4) << bash.readAllStandardError().toStdString();
    EXPECT_EQ(lines[0], "scan");
    EXPECT_EQ(lines[1], "--recommended");
    // The drives a target may be on: not C:, the running system's, nor Z:, the host's root.
    EXPECT_EQ(lines[2], "D:");
    EXPECT_EQ(lines[3], "--preview --json --help");
}

}  // namespace
