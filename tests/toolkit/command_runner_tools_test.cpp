// The console-tool stand-ins, run as the system runs them: through RunCommand and the
// command lines, as real processes on real files.
#include "toolkit/command_runner.h"

#include "platform/console_tools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tw;
using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

// A user other than root, so a test running as root can hand a file away and then see in lstat
// whether a tool took it back.
constexpr uid_t kOtherUser = 4321;

// Each test gets its own environment with a fresh drive D:. Files are set up and checked through
// host paths, while the tools under test are given Windows paths, so a mistake in the mapping
// shows up as a mismatch between the two.
class ConsoleToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        // Each tool must resolve inside the running system tree. Otherwise the tests below would
        // fail with confusing output, or run some other program of the same name.
        for (const char* tool : {"takeown", "cacls", "fsutil"})
            ASSERT_TRUE(platform::FindProgram(tool).startsWith(platform::RunningSystemTree()))
                << tool << ": the console tools (tarnwick-tools) are not built";
        drive = env.addDrive(QLatin1Char('D'));
        // The tools inherit this variable, so a value set by the developer would change the bytes
        // they write. It is saved here and removed, and tests that need a code page set their own.
        previousCodePage = qgetenv("TARNWICK_ANSI_CODEPAGE");
        qunsetenv("TARNWICK_ANSI_CODEPAGE");
    }
    // The flags go first: an immutable or append-only file cannot be deleted, so the environment's
    // folder could not be removed while one is set.
    void TearDown() override {
        for (const QString& path : protectedPaths) platform::ClearProtectionFlags(path);
        // qgetenv gives an empty array both for an unset and for an empty variable, so either one
        // ends up unset here.
        if (previousCodePage.isEmpty())
            qunsetenv("TARNWICK_ANSI_CODEPAGE");
        else
            qputenv("TARNWICK_ANSI_CODEPAGE", previousCodePage);
    }

    // Host path of a Windows path on D:.
    QString Host(const QString& windowsPath) const {
        // Drops the three characters "D:\", so "D:\a b\x.txt" becomes drive + "/a b/x.txt". The
        // case is kept as written, so callers must use the exact spelling on disk.
        QString rest = windowsPath.mid(3);
        rest.replace('\\', '/');
        return drive + "/" + rest;
    }
    // A failed ASSERT here leaves only this helper; the test is marked as failed but carries on
    // with its next line.
    void MakeFile(const QString& windowsPath, const QByteArray& content = "data") {
        ASSERT_TRUE(WriteHostFile(Host(windowsPath), content));
    }
    void Link(const QString& existing, const QString& newName) {
        // The parent folder of the new name is made on demand. If that fails, the link call below
        // reports it.
        QDir().mkpath(QFileInfo(Host(newName)).absolutePath());
        ASSERT_EQ(::link(QFile::encodeName(Host(existing)).constData(),
                         QFile::encodeName(Host(newName)).constData()),
                  0);
    }
    // Uses lstat so that a symbolic link reports its own owner and not its target's. A path that
    // cannot be examined gives uid_t(-1), which matches neither the caller nor kOtherUser.
    static uid_t Owner(const QString& hostPath) {
        struct stat st;
        return ::lstat(QFile::encodeName(hostPath).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
    }
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A failed
    // lstat gives 0, which looks the same as a file with mode 0000.
    static mode_t Mode(const QString& hostPath) {
        struct stat st;
        return ::lstat(QFile::encodeName(hostPath).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // lchown changes a symbolic link itself and leaves its target alone. Giving a file to another
    // user needs root, so tests call this after SKIP_UNLESS_ROOT.
    static void GiveAway(const QString& hostPath) {
        ASSERT_EQ(::lchown(QFile::encodeName(hostPath).constData(), kOtherUser, kOtherUser), 0);
    }
    // Sets a denial flag; false when this file system or account cannot.
    bool Protect(const QString& windowsPath, bool immutable, bool appendOnly) {
        if (!platform::SetProtectionFlags(windowsPath, immutable, appendOnly)) return false;
        // Recorded before the flags are read back, so TearDown clears them even if the check on
        // the next line says no.
        protectedPaths << windowsPath;
        return platform::HasProtectionFlags(windowsPath);
    }

    TestEnvironment env;
    QString drive;
    QByteArray previousCodePage;
    QStringList protectedPaths;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// the helper and let the test run on.
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner to another user needs root"

// Uses the fixture's Protect, so it works only inside ConsoleToolsTest. Once it has passed in a
// test, the flags are known to work there, and further Protect calls can be asserted.
#define SKIP_UNLESS_PROTECTED(path, immutable, append)                                      \
    if (!Protect(path, immutable, append))                                                  \
    GTEST_SKIP() << "this file system refuses chattr +i/+a here (needs ext4/xfs/btrfs and " \
                    "CAP_LINUX_IMMUTABLE)"

TEST_F(ConsoleToolsTest, TakeownMakesTheCallerTheOwner) {
    SKIP_UNLESS_ROOT();
    using Command = QString (*)(const QString&);
    // The two command lines differ only in the number of spaces before /f, and both must reach the
    // tool as the same request.
    const std::vector<std::pair<const char*, Command>> commands = {
        {"takeown /f", &TakeOwn}, {"takeown  /f", &TakeOwnBeforeList}};
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        // Spaces in both the folder and the file name check that the path arrives as one argument.
        const QString file = "D:\\Program Files\\a b.txt";
        MakeFile(file);
        // The file is given away again in each round, otherwise the second command would find it
        // already owned by the caller and prove nothing.
        GiveAway(Host(file));
        const QString output = command(file);
        EXPECT_EQ(Owner(Host(file)), ::geteuid());
        EXPECT_TRUE(
            output.startsWith("SUCCESS: The file (or folder): \"" + file + "\" now owned by "))
            << output.toStdString();
        EXPECT_TRUE(output.endsWith(".\r\n"));
    }
    // A missing file is reported in the text only.
    EXPECT_TRUE(TakeOwn("D:\\missing.txt").startsWith("ERROR: "));
}

TEST_F(ConsoleToolsTest, TakeownTreeTakesEverythingBelowButNeverFollowsALink) {
    SKIP_UNLESS_ROOT();
    // Every folder and file the recursive call has to reach, the root of the tree included. The
    // link and its target are checked apart from these.
    const QStringList inside = {"D:\\tree", "D:\\tree\\a.txt", "D:\\tree\\sub",
                                "D:\\tree\\sub\\deep", "D:\\tree\\sub\\deep\\b.txt"};
    MakeFile("D:\\tree\\a.txt");
    MakeFile("D:\\tree\\sub\\deep\\b.txt");
    MakeFile("D:\\outside.txt");
    // The link points out of the tree. If the walk followed it, outside.txt would change owner,
    // which the last check on the tree catches.
    ASSERT_EQ(::symlink(QFile::encodeName(Host("D:\\outside.txt")).constData(),
                        QFile::encodeName(Host("D:\\tree\\sub\\link")).constData()),
              0);
    for (const QString& path : inside) GiveAway(Host(path));
    GiveAway(Host("D:\\tree\\sub\\link"));
    GiveAway(Host("D:\\outside.txt"));

    const QString output = TakeOwnTree("D:\\tree");
    for (const QString& path : inside) {
        EXPECT_EQ(Owner(Host(path)), ::geteuid()) << path.toStdString();
        EXPECT_TRUE(output.contains("\"" + path + "\"")) << path.toStdString();
    }
    EXPECT_EQ(Owner(Host("D:\\tree\\sub\\link")), ::geteuid());  // the link itself
    EXPECT_EQ(Owner(Host("D:\\outside.txt")), kOtherUser);       // not what it points to

    // Without /r only the folder itself changes.
    GiveAway(Host("D:\\tree"));
    GiveAway(Host("D:\\tree\\a.txt"));
    // The recursive call has already made everything the caller's, so the two entries given away
    // above start again as foreign. Only the folder may come back.
    TakeOwn("D:\\tree");
    EXPECT_EQ(Owner(Host("D:\\tree")), ::geteuid());
    EXPECT_EQ(Owner(Host("D:\\tree\\a.txt")), kOtherUser);
}

TEST_F(ConsoleToolsTest, TakeownPassesADenialAndLeavesIt) {
    SKIP_UNLESS_ROOT();
    MakeFile("D:\\locked.dll");
    GiveAway(Host("D:\\locked.dll"));
    // The flag comes after GiveAway, because the owner of an immutable file cannot be changed, not
    // even by root.
    SKIP_UNLESS_PROTECTED("D:\\locked.dll", true, false);
    TakeOwn("D:\\locked.dll");
    // The owner can change only if the flag is out of the way for a moment, and the next check
    // shows that it is back afterwards.
    EXPECT_EQ(Owner(Host("D:\\locked.dll")), ::geteuid());
    EXPECT_TRUE(platform::HasProtectionFlags("D:\\locked.dll"));
}

TEST_F(ConsoleToolsTest, CaclsGrantLiftsImmutableFlag) {
    MakeFile("D:\\dir x\\locked.dll");
    // Starts with nothing for group and others, so any widening by the everyone:f grant would show
    // in the mode check below.
    ASSERT_EQ(::chmod(QFile::encodeName(Host("D:\\dir x\\locked.dll")).constData(), 0600), 0);
    SKIP_UNLESS_PROTECTED("D:\\dir x\\locked.dll", true, false);
    // Proves that the flag really blocks deletion; without this, the successful delete at the end
    // would say nothing about the grant.
    EXPECT_FALSE(platform::DeleteFile("D:\\dir x\\locked.dll"));

    const QString output = GrantEveryone("D:\\dir x\\locked.dll");
    EXPECT_EQ(output, "processed file: D:\\dir x\\locked.dll\r\n");
    EXPECT_FALSE(platform::HasProtectionFlags("D:\\dir x\\locked.dll"));
    EXPECT_EQ(Mode(Host("D:\\dir x\\locked.dll")), mode_t(0600));  // opened to no one else
    EXPECT_TRUE(platform::DeleteFile("D:\\dir x\\locked.dll"));
}

TEST_F(ConsoleToolsTest, CaclsTreeGrantLiftsEveryDenialBelowOnly) {
    MakeFile("D:\\tree\\a.dll");
    MakeFile("D:\\tree\\sub\\b.log");
    MakeFile("D:\\tree\\sub\\readonly.txt");
    MakeFile("D:\\sibling.dll");
    ASSERT_TRUE(
        platform::SetFileAttributes("D:\\tree\\sub\\readonly.txt", platform::kAttrReadOnly));
    // The mode is set and the files are made before the flags, since an immutable folder accepts
    // neither a chmod nor new entries.
    ASSERT_EQ(::chmod(QFile::encodeName(Host("D:\\tree\\sub")).constData(), 0700), 0);
    SKIP_UNLESS_PROTECTED("D:\\tree\\a.dll", true, false);
    // Append-only here and immutable on the others, so both kinds of denial are covered, on files
    // and on a folder.
    ASSERT_TRUE(Protect("D:\\tree\\sub\\b.log", false, true));
    ASSERT_TRUE(Protect("D:\\tree\\sub", true, false));
    ASSERT_TRUE(Protect("D:\\sibling.dll", true, false));

    const QString output = GrantEveryoneTree("D:\\tree");
    for (const char* line :
         {"processed dir: D:\\tree\r\n", "processed file: D:\\tree\\a.dll\r\n",
          "processed dir: D:\\tree\\sub\r\n", "processed file: D:\\tree\\sub\\b.log\r\n"})
        EXPECT_TRUE(output.contains(line)) << line << " in " << output.toStdString();
    // The flags are read back one by one, because the output lines alone would not prove that they
    // were lifted.
    for (const char* path : {"D:\\tree\\a.dll", "D:\\tree\\sub\\b.log", "D:\\tree\\sub"})
        EXPECT_FALSE(platform::HasProtectionFlags(path)) << path;
    // The sibling lies beside the tree, so its flag must survive.
    EXPECT_TRUE(platform::HasProtectionFlags("D:\\sibling.dll"));
    EXPECT_EQ(Mode(Host("D:\\tree\\sub")), mode_t(0700));
    // The read-only attribute is not access: it stays.
    EXPECT_NE(platform::GetFileAttributes("D:\\tree\\sub\\readonly.txt") & platform::kAttrReadOnly,
              0u);
    // Only the read bits are compared: the file must stay readable for owner, group and others.
    EXPECT_EQ(Mode(Host("D:\\tree\\sub\\readonly.txt")) & 0444, mode_t(0444));
    EXPECT_TRUE(platform::DeleteFile("D:\\tree\\a.dll"));
}

// The grant to everyone adds only what the owner lacks. A file's owner gains read, so 0200 becomes
// 0600 and 0000 becomes 0400, still without write. A folder's owner gains full access, so 0555
// becomes 0755. The bits for group and others stay the same in every row.
TEST_F(ConsoleToolsTest, CaclsGrantGivesTheOwnerAccessAndOpensNothingToOthers) {
    const struct {
        const char* name;
        bool folder;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"D:\\modes\\plain.dll", false, 0644, 0644},
        {"D:\\modes\\private.dll", false, 0600, 0600},
        {"D:\\modes\\group-reads.dll", false, 0640, 0640},
        {"D:\\modes\\others-read.dll", false, 0604, 0604},
        {"D:\\modes\\owner-writes-only.dll", false, 0200, 0600},
        {"D:\\modes\\read-only.dll", false, 0444, 0444},  // the attribute is not access
        {"D:\\modes\\unreadable-read-only.dll", false, 0000, 0400},
        {"D:\\modes\\program.exe", false, 0750, 0750},
        {"D:\\modes\\shut", true, 0000, 0700},
        {"D:\\modes\\listed", true, 0555, 0755},
        {"D:\\modes\\private-folder", true, 0700, 0700},
        {"D:\\modes\\shared-folder", true, 0775, 0775},
    };
    for (const auto& c : cases) {
        if (c.folder)
            ASSERT_TRUE(QDir().mkpath(Host(c.name)));
        else
            MakeFile(c.name);
    }
    // Modes are set with chmod and not at creation, so the umask cannot alter the starting values.
    for (const auto& c : cases)
        ASSERT_EQ(::chmod(QFile::encodeName(Host(c.name)).constData(), c.before), 0) << c.name;
    GrantEveryoneTree("D:\\modes");
    for (const auto& c : cases) EXPECT_EQ(Mode(Host(c.name)), c.after) << c.name;
    for (const auto& c : cases)  // so the test's folder can go
        ::chmod(QFile::encodeName(Host(c.name)).constData(), c.folder ? 0700 : 0600);
}

// Without /e the grant replaces the existing rights instead of adding to them. Others can lose
// access this way, as 0666 with everyone:r ends as 0444, but 0600 with everyone:f stays 0600.
TEST_F(ConsoleToolsTest, CaclsReplacingOnlyNarrowsWhatOthersHave) {
    MakeFile("D:\\wide.txt");
    MakeFile("D:\\narrow.txt");
    ASSERT_EQ(::chmod(QFile::encodeName(Host("D:\\wide.txt")).constData(), 0666), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(Host("D:\\narrow.txt")).constData(), 0600), 0);
    const auto replace = [](const QString& path, const QString& grant) {
        QProcess cacls;
        cacls.start(platform::ConsoleToolsProgram(), {"cacls", path, "/g", grant});
        // Answers the tool's confirmation prompt. Closing the channel then gives end of input to
        // any further read, so the tool cannot wait for more.
        cacls.write("y\n");
        cacls.closeWriteChannel();
        EXPECT_TRUE(cacls.waitForFinished(60000));
        EXPECT_EQ(cacls.exitCode(), 0) << cacls.readAll().toStdString();
    };
    replace("D:\\wide.txt", "everyone:r");
    replace("D:\\narrow.txt", "everyone:f");
    EXPECT_EQ(Mode(Host("D:\\wide.txt")), mode_t(0444));
    EXPECT_EQ(Mode(Host("D:\\narrow.txt")), mode_t(0600));
}

TEST_F(ConsoleToolsTest, CaclsReplacingAsksAndWithoutAnAnswerChangesNothing) {
    MakeFile("D:\\f.txt");
    ASSERT_EQ(::chmod(QFile::encodeName(Host("D:\\f.txt")).constData(), 0600), 0);
    // RunCommand supplies no answer to the prompt, so the command must end by itself and leave the
    // mode as it was.
    const QString output = RunCommand("cacls \"D:\\f.txt\" /g everyone:f");
    EXPECT_TRUE(output.startsWith("Are you sure (Y/N)?")) << output.toStdString();
    EXPECT_EQ(Mode(Host("D:\\f.txt")), mode_t(0600));
}

TEST_F(ConsoleToolsTest, FsutilListsEveryNameRelativeToTheDrive) {
    // One file with three names in different folders. The content "one" sets it apart from the
    // fillers made in the loop.
    MakeFile("D:\\Windows\\WinSxS\\x86_c\\one.dll", "one");
    Link("D:\\Windows\\WinSxS\\x86_c\\one.dll", "D:\\Windows\\System32\\one.dll");
    Link("D:\\Windows\\WinSxS\\x86_c\\one.dll", "D:\\a b\\one.dll");
    // Other files, some with names of their own elsewhere, to walk past.
    for (int i = 0; i < 50; ++i) {
        // Gives 50 files with two names each, such as pkg7\f7.dll and System32\f7.dll. None of
        // them may appear in the listing.
        const QString name = QString("D:\\Windows\\WinSxS\\pkg%1\\f%1.dll").arg(i);
        MakeFile(name, "other");
        Link(name, QString("D:\\Windows\\System32\\f%1.dll").arg(i));
    }
    // The names come in byte order, capitals before small letters, so both \Windows entries
    // precede \a b.
    const QString expected =
        "\\Windows\\System32\\one.dll\r\n\\Windows\\WinSxS\\x86_c\\one.dll\r\n\\a b\\one.dll\r\n";
    // Any of the file's names, in any case, must give the same full listing, spelled as on disk.
    for (const char* asked : {"D:\\Windows\\WinSxS\\x86_c\\one.dll", "D:\\a b\\one.dll",
                              "D:\\WINDOWS\\system32\\ONE.DLL"})
        EXPECT_EQ(ListHardLinksOutput(asked), expected) << asked;

    // The exact bytes as the tool writes them.
    QByteArray raw;
    // Reads the raw bytes, since ListHardLinksOutput returns text that has already been decoded.
    const auto result = platform::RunProcess(
        platform::FindProgram("fsutil"), {"fsutil", "hardlink", "list", "D:\\a b\\one.dll"}, &raw);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(raw, expected.toUtf8());

    // One name only, and a folder.
    MakeFile("D:\\single.txt");
    // A file with a single name lists just that name, and a folder lists its own path.
    EXPECT_EQ(ListHardLinksOutput("D:\\single.txt"), "\\single.txt\r\n");
    EXPECT_EQ(ListHardLinksOutput("D:\\Windows\\WinSxS"), "\\Windows\\WinSxS\r\n");
}

TEST_F(ConsoleToolsTest, FsutilWritesNamesInTheAnsiCodePage) {
    MakeFile(QString::fromUtf8("D:\\精简备份文件\\字体.ttf"));
    Link(QString::fromUtf8("D:\\精简备份文件\\字体.ttf"), "D:\\Windows\\Fonts\\simsun.ttf");
    const QString expected =
        QString::fromUtf8("\\Windows\\Fonts\\simsun.ttf\r\n\\精简备份文件\\字体.ttf\r\n");

    // Set in this process, so it reaches both the tool that encodes the names and the code here
    // that decodes them.
    qputenv("TARNWICK_ANSI_CODEPAGE", "936");
    QByteArray raw;
    platform::RunProcess(platform::FindProgram("fsutil"),
                         {"fsutil", "hardlink", "list", "D:\\Windows\\Fonts\\simsun.ttf"}, &raw);
    // In code page 936 each of these Chinese characters takes two bytes, while the ASCII parts
    // stay single bytes.
    EXPECT_EQ(raw, QByteArray("\\Windows\\Fonts\\simsun.ttf\r\n\\\xbe\xab\xbc\xf2\xb1\xb8\xb7\xdd"
                              "\xce\xc4\xbc\xfe\\\xd7\xd6\xcc\xe5.ttf\r\n"));
    // Decoding with the same code page must bring back the original names.
    EXPECT_EQ(ListHardLinksOutput("D:\\Windows\\Fonts\\simsun.ttf"), expected);

    // A name the code page cannot write would come back as a different path: refused.
    MakeFile(QString::fromUtf8("D:\\ok.txt"));
    // The emoji has no form in code page 936. The listing is asked for through the plain name
    // ok.txt, so it is the other name that makes it fail.
    Link("D:\\ok.txt", QString::fromUtf8("D:\\ÿ\u20ac\u0416\u3042\U0001F600.txt"));
    const QString refused = ListHardLinksOutput("D:\\ok.txt");
    // Real listings start with a backslash, so a refusal must not, or it would be taken for a
    // path.
    EXPECT_FALSE(refused.startsWith('\\')) << refused.toStdString();

    qunsetenv("TARNWICK_ANSI_CODEPAGE");
    // With the variable gone, the Chinese name must still come back whole.
    EXPECT_EQ(ListHardLinksOutput("D:\\Windows\\Fonts\\simsun.ttf"), expected);
}

TEST_F(ConsoleToolsTest, FsutilFailuresDoNotBeginWithABackslash) {
    MakeFile("D:\\dir\\f.txt");
    // The wording depends on what is missing: the last part of the path gives "file", while a
    // missing folder or an unmapped drive gives "path".
    EXPECT_EQ(ListHardLinksOutput("D:\\dir\\missing.txt"),
              "Error:  The system cannot find the file specified.\r\n");
    EXPECT_EQ(ListHardLinksOutput("D:\\nodir\\missing.txt"),
              "Error:  The system cannot find the path specified.\r\n");
    EXPECT_EQ(ListHardLinksOutput("Q:\\x.txt"),
              "Error:  The system cannot find the path specified.\r\n");
    // A path with ".." is refused even though it leads to an existing file.
    EXPECT_TRUE(ListHardLinksOutput("D:\\dir\\..\\dir\\f.txt").startsWith("Error:  "));
    EXPECT_TRUE(RunCommand("fsutil hardlink list").startsWith("Usage : fsutil hardlink list"));

    // A name holding '\' would read as another path: the listing is refused.
    ASSERT_EQ(::link(QFile::encodeName(Host("D:\\dir\\f.txt")).constData(),
                     QFile::encodeName(drive + "/dir/a\\b.txt").constData()),
              0);
    // The second name was built from drive directly, because Host would have turned its backslash
    // into a slash. The name asked for is ordinary, and the listing fails because of the other
    // one.
    const QString output = ListHardLinksOutput("D:\\dir\\f.txt");
    EXPECT_TRUE(output.startsWith("Error:  ")) << output.toStdString();
}

TEST_F(ConsoleToolsTest, FsutilIsDeniedUntilOwnershipAndAccessAreTaken) {
    MakeFile("D:\\Windows\\System32\\drivers\\x.sys");
    // The second name is made before the flag, since an immutable file cannot be given new hard
    // links.
    Link("D:\\Windows\\System32\\drivers\\x.sys", "D:\\Windows\\System32\\DriverStore\\x.sys");
    SKIP_UNLESS_PROTECTED("D:\\Windows\\System32\\drivers\\x.sys", true, false);
    const QString file = "D:\\Windows\\System32\\drivers\\x.sys";
    // The denial has to be seen first; otherwise the successful listing at the end would not prove
    // that the two commands helped.
    EXPECT_EQ(ListHardLinksOutput(file), "Error:  Access is denied.\r\n");
    TakeOwnBeforeList(file);
    GrantEveryone(file);
    // In byte order the capital D of DriverStore comes before the small d of drivers.
    EXPECT_EQ(ListHardLinksOutput(file),
              "\\Windows\\System32\\DriverStore\\x.sys\r\n\\Windows\\System32\\drivers\\x.sys\r\n");
}

TEST_F(ConsoleToolsTest, FsutilListsOnlyNamesInsideTheDrive) {
    // This folder lies outside D:, so twin.dll has no path on the drive. The file has two links,
    // but only one can be listed.
    const QString outside = env.makeFolder("elsewhere") + "/twin.dll";
    MakeFile("D:\\inside.dll");
    ASSERT_EQ(::link(QFile::encodeName(Host("D:\\inside.dll")).constData(),
                     QFile::encodeName(outside).constData()),
              0);
    EXPECT_EQ(ListHardLinksOutput("D:\\inside.dll"), "\\inside.dll\r\n");
}

TEST(ConsoleToolsNtfs, FsutilListsNamesOnRealNtfs) {
    // Declared before the environment, so the volume outlives the drive mapping that points at it.
    tw::testing::NtfsVolume volume;
    if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
    TestEnvironment env({"N:=" + volume.mountPoint()});
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    ASSERT_TRUE(WriteHostFile(volume.mountPoint() + "/Windows/WinSxS/amd64_x/kernel32.dll", "k"));
    ASSERT_TRUE(WriteHostFile(volume.mountPoint() + "/Windows/WinSxS/amd64_y/other.dll", "o"));
    QDir().mkpath(volume.mountPoint() + "/Windows/System32");
    QDir().mkpath(volume.mountPoint() + "/Windows/SysWOW64");
    // CreateHardLink takes the new name first and the existing file second.
    ASSERT_TRUE(platform::CreateHardLink("N:\\Windows\\System32\\kernel32.dll",
                                         "N:\\Windows\\WinSxS\\amd64_x\\kernel32.dll"));
    ASSERT_TRUE(platform::CreateHardLink("N:\\Windows\\SysWOW64\\kernel32.dll",
                                         "N:\\Windows\\WinSxS\\amd64_x\\kernel32.dll"));
    // Asked for in small letters, listed as stored. SysWOW64 precedes System32 because capital W
    // sorts before small t.
    EXPECT_EQ(ListHardLinksOutput("N:\\windows\\system32\\kernel32.dll"),
              "\\Windows\\SysWOW64\\kernel32.dll\r\n\\Windows\\System32\\kernel32.dll\r\n"
              "\\Windows\\WinSxS\\amd64_x\\kernel32.dll\r\n");
}

}  // namespace
