// The program's entry: without a command it is the interactive application.
#include "app/ui/application.h"
#include "app/ui/elevation.h"
#include "dialogs/dialog_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tw::dialogs::test {
namespace {

std::optional<QStringList> Options(std::vector<const char*> args) {
    args.insert(args.begin(), "tarnwick");
    return ApplicationDriveOptions(int(args.size()), const_cast<char**>(args.data()));
}

TEST(Application, CommandLinesWithoutCommandRunTheDialogs) {
    EXPECT_EQ(Options({}), QStringList());
    EXPECT_EQ(Options({"--drive", "D:=/mnt/win", "--drive=E:=/srv/x"}),
              QStringList({"D:=/mnt/win", "E:=/srv/x"}));
    EXPECT_FALSE(Options({"targets"}).has_value());
    EXPECT_FALSE(Options({"--drive", "D:=/mnt", "check", "D:"}).has_value());
    EXPECT_FALSE(Options({"--json"}).has_value());
    EXPECT_FALSE(Options({"--drive"}).has_value());  // left to the command line's usage message
}

TEST(Application, ElevationPassesArgumentsAsWordsAndNoProgramChoice) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    for (const char* name : {"pkexec", "env"}) {
        QFile program(bin.filePath(name));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    }
    qputenv("TARNWICK_TOOLS", "/home/someone/evil-tools");
    qputenv("TARNWICK_DRIVES", "D:=/mnt/win");
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":7");
    std::vector<const char*> args{"tarnwick", "--drive", "D:=/mnt/a b;rm -rf /"};
    const auto command = ElevationCommand(int(args.size()), const_cast<char**>(args.data()),
                                          {bin.path().toStdString()});
    qunsetenv("TARNWICK_TOOLS");
    qunsetenv("TARNWICK_DRIVES");
    if (display.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", display);
    ASSERT_TRUE(command.has_value());
    const std::vector<std::string>& c = *command;
    ASSERT_GE(c.size(), 6u);
    EXPECT_EQ(c[0], bin.filePath("pkexec").toStdString());
    EXPECT_EQ(c[1], bin.filePath("env").toStdString());
    const std::vector<std::string> variables(c.begin() + 2, c.end() - 3);
    EXPECT_NE(std::find(variables.begin(), variables.end(), "DISPLAY=:7"), variables.end());
    EXPECT_NE(std::find(variables.begin(), variables.end(), "TARNWICK_DRIVES=D:=/mnt/win"),
              variables.end());
    for (const std::string& v : variables) {
        EXPECT_NE(v.find('='), std::string::npos) << v;
        EXPECT_FALSE(v.starts_with("TARNWICK_TOOLS=")) << v;
    }
    // The program itself, then its arguments each as one word, as given.
    EXPECT_EQ(c[c.size() - 3], QCoreApplication::applicationFilePath().toStdString());
    EXPECT_EQ(c[c.size() - 2], "--drive");
    EXPECT_EQ(c.back(), "D:=/mnt/a b;rm -rf /");

    // Without pkexec in the folders: nothing to restart through.
    EXPECT_FALSE(ElevationCommand(1, const_cast<char**>(args.data()), {"/nonexistent"}));
}

// The installed program with its polkit action is started by pkexec itself, so the prompt
// names it; the drive map travels as options ahead of the caller's own.
TEST(Application, InstalledProgramIsStartedByPkexecDirectly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile pkexec(dir.filePath("pkexec"));
    ASSERT_TRUE(pkexec.open(QIODevice::WriteOnly));
    pkexec.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const std::string program = dir.filePath("tarnwick").toStdString();
    const std::string policy = dir.filePath("org.tarnwick.tarnwick.policy").toStdString();
    const InstalledProgram installed{program, policy};
    std::vector<const char*> args{"tarnwick", "--drive", "E:=/srv/x"};
    qputenv("TARNWICK_DRIVES", "D:=/mnt/win\nF:=/mnt/a b");
    const auto withoutPolicy = ElevationCommand(int(args.size()), const_cast<char**>(args.data()),
                                                {dir.path().toStdString()}, installed, program);
    QFile file(QString::fromStdString(policy));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const auto direct = ElevationCommand(int(args.size()), const_cast<char**>(args.data()),
                                         {dir.path().toStdString()}, installed, program);
    const auto elsewhere = ElevationCommand(int(args.size()), const_cast<char**>(args.data()),
                                            {dir.path().toStdString()}, installed, "/tmp/tarnwick");
    qunsetenv("TARNWICK_DRIVES");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, (std::vector<std::string>{dir.filePath("pkexec").toStdString(), program,
                                                 "--drive", "D:=/mnt/win", "--drive", "F:=/mnt/a b",
                                                 "--drive", "E:=/srv/x"}));
    // Without the action, or for another copy of the program: no env here means no restart.
    EXPECT_FALSE(withoutPolicy.has_value());
    EXPECT_FALSE(elsewhere.has_value());
}

struct EntryCase {
    const char* name;
    QStringList arguments;
    bool interactive;  // the dialogs run (the process stays)
    int exitCode;      // otherwise
};

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, TheProgramChoosesByItsArguments) {
    const EntryCase& c = GetParam();
    const QString program = QCoreApplication::applicationDirPath() + "/../bin/tarnwick";
    ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TARNWICK_STATE_DIR", state.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", state.path());
    environment.remove("TARNWICK_DRIVES");
    QProcess process;
    process.setProcessEnvironment(environment);
    QStringList arguments = c.arguments;
    arguments.replaceInStrings("STATE", state.path());
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForStarted());
    const bool ended = process.waitForFinished(2500);
    if (c.interactive) {
        EXPECT_FALSE(ended) << process.readAllStandardError().toStdString();
        // Start-up has made the running system tree with its console tools.
        EXPECT_TRUE(QFile::exists(state.path() + "/system/Windows/System32/takeown.exe"));
        process.kill();
        process.waitForFinished();
    } else {
        ASSERT_TRUE(ended);
        EXPECT_EQ(process.exitCode(), c.exitCode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, EntryTest,
    ::testing::Values(EntryCase{"no_arguments", {}, true, 0},
                      EntryCase{"drive_options", {"--drive", "D:=STATE"}, true, 0},
                      EntryCase{"bad_drive", {"--drive", "D:=/no/such/folder"}, false, 2},
                      EntryCase{"c_not_a_running_system", {"--drive", "C:=STATE"}, false, 2},
                      EntryCase{"unknown_option", {"--json"}, false, 2},
                      EntryCase{"command", {"targets"}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::dialogs::test
