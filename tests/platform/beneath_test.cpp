// Paths never leave their drive: a link on the way to a name is "path not found" for every
// operation, and a link as the last component is the entry itself.
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/link_folder.h"
#include "platform/open_folder.h"
#include "platform/paths.h"
#include "platform/trace.h"
#include "support/test_environment.h"
#include "support/tree_digest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace {

using namespace tw::platform;
using tw::testing::DigestDifference;
using tw::testing::DigestTree;
using tw::testing::TestEnvironment;
using tw::testing::TreeDigest;
using tw::testing::WriteHostFile;

// The drive holds a single file, mine.txt. What the links lead to lies in a second host folder,
// stocked so that an operation which followed a link would find something to work on: a file, a
// folder with a file in it, and an empty folder for RemoveDirectory.
class BeneathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        drive = env.addDrive(QLatin1Char('D'));
        outside = env.makeFolder("outside");
        ASSERT_TRUE(WriteHostFile(outside + "/file.txt", "outside data"));
        ASSERT_TRUE(WriteHostFile(outside + "/sub/inner.txt", "inner"));
        ASSERT_TRUE(QDir().mkpath(outside + "/empty"));
        ASSERT_TRUE(WriteHostFile(drive + "/mine.txt", "mine"));
    }

    // Creates the folders above the link first, so "a/b/c/deep" needs no preparation by the
    // caller. The target is stored exactly as given and isn't checked. The function returns void
    // because the ASSERT macros require that.
    void Link(const QString& hostLink, const QString& target) {
        QDir().mkpath(QFileInfo(hostLink).absolutePath());
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                            QFile::encodeName(hostLink).constData()),
                  0);
    }

    TestEnvironment env;
    QString drive;
    QString outside;
};

// Each operation names something behind the link (base ends with "\").
struct Operation {
    const char* name;
    // Returns true when the operation got through the link. Calls that report by value are turned
    // into a bool here, such as an attribute word compared with kInvalidAttributes.
    std::function<bool(const QString& base)> run;
};

// The names used behind the base fit the tree built in SetUp: file.txt, sub, sub/inner.txt and
// empty exist there, while made, ln, new.txt and mine.txt do not. Followed links would therefore
// give reads a target and creations a free name. A new entry needs the same care, or it may fail
// for a reason other than the link.
const Operation kOperations[] = {
    {"PathExists", [](const QString& b) { return PathExists(b + "file.txt"); }},
    {"IsDirectory", [](const QString& b) { return IsDirectory(b + "sub"); }},
    {"GetFileAttributes",
     [](const QString& b) { return GetFileAttributes(b + "file.txt") != kInvalidAttributes; }},
    {"SetFileAttributes",
     [](const QString& b) { return SetFileAttributes(b + "file.txt", kAttrReadOnly); }},
    {"SameFile", [](const QString& b) { return SameFile(b + "file.txt", b + "file.txt"); }},
    {"DeleteFile", [](const QString& b) { return DeleteFile(b + "file.txt"); }},
    {"CreateDirectory", [](const QString& b) { return CreateDirectory(b + "made"); }},
    {"RemoveDirectory", [](const QString& b) { return RemoveDirectory(b + "empty"); }},
    {"MoveFile out", [](const QString& b) { return MoveFile(b + "file.txt", "D:\\taken.txt"); }},
    {"MoveFile in", [](const QString& b) { return MoveFile("D:\\mine.txt", b + "mine.txt"); }},
    {"MoveFile over",
     [](const QString& b) {
         // file.txt exists behind the link, so the replace flag is needed to keep a plain "already
         // exists" refusal from hiding the one under test.
         return MoveFile("D:\\mine.txt", b + "file.txt", kMoveReplaceExisting);
     }},
    {"CreateHardLink in",
     [](const QString& b) { return CreateHardLink(b + "ln", "D:\\mine.txt"); }},
    {"CreateHardLink of",
     [](const QString& b) { return CreateHardLink("D:\\ln", b + "file.txt"); }},
    {"File read",
     [](const QString& b) {
         File file;
         return file.open(b + "file.txt", OpenMode::OpenExisting, false);
     }},
    {"File create",
     [](const QString& b) {
         File file;
         return file.open(b + "new.txt", OpenMode::CreateAlways, true);
     }},
    {"File truncate",
     [](const QString& b) {
         File file;
         return file.open(b + "file.txt", OpenMode::TruncateExisting, true);
     }},
    {"FindFiles",
     [](const QString& b) {
         std::vector<FindEntry> entries;
         return FindFiles(b + "*", &entries);
     }},
    {"ForEachEntry",
     [](const QString& b) {
         return ForEachEntry(b + "sub", "*", [](const FindEntry&) { return true; });
     }},
    {"SetProtectionFlags",
     [](const QString& b) { return SetProtectionFlags(b + "file.txt", true, false); }},
    {"TakeOwnership", [](const QString& b) { return TakeOwnership(b + "file.txt"); }},
    {"FileLength", [](const QString& b) { return FileLength(b + "file.txt") != 0; }},
    {"LinkFolder",
     [](const QString& b) {
         LinkFolder folder;
         return folder.open(b + "sub");
     }},
    {"OpenFolder",
     [](const QString& b) {
         OpenFolder folder;
         // The result of open is dropped on purpose of the check that follows: list has to return
         // false on a folder that did not open, with the last error still being the one the test
         // expects.
         folder.open(b + "sub");
         std::vector<OpenFolder::Entry> entries;
         return folder.list(&entries) && !entries.empty();
     }},
    {"OpenFolder::openFile",
     [](const QString& b) {
         OpenFolder folder;
         folder.open(b + "sub");
         File file;
         return folder.openFile("inner.txt", &file);
     }},
    {"ListNames",
     [](const QString& b) {
         NameListing listing;
         return ListNames(b + "sub", u".txt", &listing);
     }},
};

// For each placement the link is made, the whole operation table is run against it, and the target
// tree is compared with its state before. One digest covers all operations of a placement, so a
// difference shows what changed, while the scoped traces name the operation whose result was
// wrong.
TEST_F(BeneathTest, NoOperationPassesALinkOnTheWay) {
    // Where the link sits, how it points, and how the path spells it.
    struct Placement {
        const char* hostLink;  // below the drive
        bool relative;
        // Ends with a backslash because operations append names directly. One row spells the
        // link's path in another case than the disk does, so a link must also be noticed when its
        // name matches only without regard to case.
        const char* windowsBase;
    } placements[] = {
        {"through", false, "D:\\through\\"},
        {"through", true, "D:\\through\\"},
        {"Windows/WinSxS", false, "D:\\Windows\\WinSxS\\"},
        {"Windows/WinSxS", true, "d:\\WINDOWS\\winsxs\\"},
        {"a/b/c/deep", false, "D:\\a\\b\\c\\deep\\"},
    };
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.hostLink);
        const QString hostLink = drive + "/" + p.hostLink;
        QString target = outside;
        // The system resolves a relative target from the folder holding the link, so the path is
        // computed from there. The link at Windows/WinSxS thus needs one more ".." than the one at
        // "through".
        if (p.relative) target = QDir(QFileInfo(hostLink).absolutePath()).relativeFilePath(outside);
        Link(hostLink, target);
        const TreeDigest before = DigestTree(outside);
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(op.name);
            // Without this reset, a PathNotFound left by the previous operation would satisfy the
            // check even if this one set no error.
            SetLastError(Error::None);
            EXPECT_FALSE(op.run(QString::fromUtf8(p.windowsBase)));
            EXPECT_EQ(LastError(), Error::PathNotFound);
        }
        // The resolver keeps the precise reason, LinkInPath, while the operations above report the
        // general PathNotFound.
        EXPECT_EQ(ResolvePath(QString::fromUtf8(p.windowsBase) + "file.txt").error,
                  PathError::LinkInPath);
        const TreeDigest after = DigestTree(outside);
        EXPECT_EQ(before, after) << DigestDifference(before, after).toStdString();
        // mine.txt is the source of two moves and a hard link, so losing it would also spoil later
        // rows.
        EXPECT_TRUE(QFile::exists(drive + "/mine.txt"));
        // Removes the link, not its target. The next placement may reuse the same name, and
        // symlink refuses a name that is taken.
        ASSERT_TRUE(QFile::remove(hostLink));
    }
}

TEST_F(BeneathTest, ALinkAsTheLastNameIsTheEntryItself) {
    Link(drive + "/link", outside);
    const TreeDigest before = DigestTree(outside);
    std::vector<FindEntry> entries;
    ASSERT_TRUE(FindFiles("D:\\*", &entries));
    const auto link = std::find_if(entries.begin(), entries.end(),
                                   [](const FindEntry& e) { return e.name == "link"; });
    ASSERT_NE(link, entries.end());
    EXPECT_EQ(link->kind, EntryKind::Link);
    // Tests one bit only, since other attributes may be set beside it.
    EXPECT_TRUE(GetFileAttributes("D:\\link") & kAttrReparsePoint);
    EXPECT_FALSE(IsDirectory("D:\\link"));
    File file;
    EXPECT_FALSE(file.open("D:\\link", OpenMode::OpenExisting, false));
    // Renamed and removed as a link; what it points to stays as it was.
    ASSERT_TRUE(MoveFile("D:\\link", "D:\\renamed"));
    // Succeeds although IsDirectory said false for the same entry. The target still holds file.txt
    // and sub, so the digest below would show it if the removal had reached through the link.
    ASSERT_TRUE(RemoveDirectory("D:\\renamed"));
    EXPECT_FALSE(QFileInfo::exists(drive + "/renamed"));
    // QFileInfo::exists follows links and would also be false for a dangling one. isSymLink looks
    // at the entry itself, so the two checks together show that nothing is left under the name.
    EXPECT_FALSE(QFileInfo(drive + "/renamed").isSymLink());
    EXPECT_EQ(before, DigestTree(outside));
}

TEST_F(BeneathTest, ALinkOnTheWayIsTraced) {
    Link(drive + "/Windows", outside);
    QTemporaryFile captured;
    ASSERT_TRUE(captured.open());
    // Keeps the real stderr so it can be put back. The redirection works on the descriptor, which
    // catches the output however the trace code writes to it.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(captured.handle(), STDERR_FILENO);
    // The channel is on just for the two calls below, so the captured text holds their traces and
    // not those of the setup.
    SetTraceChannels(unsigned(TraceChannel::Paths));
    EXPECT_FALSE(DeleteFile("D:\\Windows\\file.txt"));
    EXPECT_FALSE(IsDirectory("D:\\Windows"));  // a link where a folder may be: not followed
    SetTraceChannels(0);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Opened again by name to read from the start: the duplicated descriptor shares its offset
    // with captured, which now stands at the end of what was written.
    QFile read(captured.fileName());
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(read.readAll());
    EXPECT_TRUE(text.contains("trace:paths:ResolvePath D:\\Windows\\file.txt"))
        << text.toStdString();
    // The trace must also give the host path of the link itself, here the Windows folder, not only
    // the path that was asked for.
    EXPECT_TRUE(text.contains(drive + "/Windows")) << text.toStdString();
    EXPECT_TRUE(text.contains("trace:paths:IsDirectory D:\\Windows: a link")) << text.toStdString();
}

// Shows the resolver's three outcomes on one reused result: found, missing on the way, and blocked
// by a file. Each call has to overwrite what the one before left in it.
TEST_F(BeneathTest, FoldersOnTheWayStillMatchInAnyCase) {
    ASSERT_TRUE(WriteHostFile(drive + "/Windows/System32/config/SOFTWARE", "hive"));
    BeneathPath at;
    ASSERT_TRUE(ResolveBeneath(u"D:\\windows\\SYSTEM32\\Config\\software", &at));
    EXPECT_EQ(at.host, drive + "/Windows/System32/config/SOFTWARE");
    // The leaf comes back as the disk spells it: "software" was asked for, "SOFTWARE" is returned.
    EXPECT_EQ(at.leaf, "SOFTWARE");
    EXPECT_TRUE(at.reachable());
    EXPECT_TRUE(at.stat.exists());
    // A folder missing on the way leaves the rest as given, and nothing reachable.
    ASSERT_TRUE(ResolveBeneath(u"D:\\Windows\\Missing\\Deeper\\x.txt", &at));
    EXPECT_EQ(at.host, drive + "/Windows/Missing/Deeper/x.txt");
    EXPECT_FALSE(at.reachable());
    EXPECT_EQ(at.stat.error, ENOENT);
    // Windows exists but Missing does not, and CreateDirectory makes no folders in between, so the
    // missing parent is what gets reported.
    EXPECT_FALSE(CreateDirectory("D:\\Windows\\Missing\\Deeper"));
    EXPECT_EQ(LastError(), Error::PathNotFound);
    // A file on the way is no folder.
    ASSERT_TRUE(ResolveBeneath(u"D:\\mine.txt\\x", &at));
    // ResolveBeneath still returns true here. Callers learn from reachable() and parentError that
    // the name cannot be used.
    EXPECT_FALSE(at.reachable());
    EXPECT_EQ(at.parentError, ENOTDIR);
}

TEST_F(BeneathTest, ADriveWhoseDirectoryIsALinkIsWhatTheUserNamed) {
    Link(env.makeFolder("links") + "/to-outside", outside);
    // The drive is given the path of the link, not of its target. The string matches the link made
    // above because makeFolder puts "links" and "outside" side by side.
    ASSERT_TRUE(DriveMap::instance().setDrive(
        QLatin1Char('E'), QFileInfo(outside).absolutePath() + "/links/to-outside"));
    EXPECT_TRUE(PathExists("E:\\sub\\inner.txt"));
    QByteArray bytes;
    ASSERT_TRUE(ReadWholeFile("E:\\file.txt", &bytes));
    EXPECT_EQ(bytes, "outside data");
}

TEST_F(BeneathTest, TheHostRootDriveFollowsTheHostsOwnLinks) {
    // Z: is the host's "/", which holds no target: host paths through links work there.
    const QString links = env.makeFolder("hostlinks");
    Link(links + "/via", outside);
    ASSERT_TRUE(DriveMap::instance().setDrive(QLatin1Char('Z'), "/"));
    // The link "via" sits in the middle of this path, the position that gives PathNotFound on D:
    // in the tests above.
    QString windows = "Z:" + links + "/via/sub/inner.txt";
    windows.replace('/', '\\');
    EXPECT_TRUE(PathExists(windows));
}

}  // namespace
