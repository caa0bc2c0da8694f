/*
 * Builds trees on a test drive D:, runs the forced removal functions on them and checks what is
 * left on disk, which takeover commands ran, and which deletions wait for a restart. Files are
 * created and inspected through host paths, while the functions under test get the matching
 * Windows paths. The fixture holds the drive folder and the command log, and taking the log also
 * empties it, so each check covers what ran since the last one. Refusals come from a process-wide
 * fault hook or from immutable flags, and both have to be undone before the folder can be cleaned
 * up. Tests that loop over the three tree operations build their tree anew or clear what is left
 * between passes.
 */
#include "toolkit/forced_removal.h"

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/open_folder.h"
#include "platform/system.h"
#include "support/image_volume.h"
#include "support/test_environment.h"
#include "toolkit/folder_size.h"
#include "toolkit/tasks.h"
#include "toolkit/tool_log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/task_arena.h>
#pragma pop_macro("emit")

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

namespace fs = tw::platform;

// gtest makes a new fixture object for each test, so the drive folder and the log start fresh,
// while the fault hook is shared by the process and must be reset by hand.
class ForcedRemoval : public ::testing::Test {
  protected:
    // A failed ASSERT returns from SetUp at once, and gtest then skips the test body but still
    // calls TearDown.
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.error().toStdString();
        drive_ = env_.addDrive(QLatin1Char('D'));
        tools_ = std::make_unique<tw::testing::ToolLog>();
        ASSERT_TRUE(tools_->ok()) << tools_->error().toStdString();
    }
    void TearDown() override {
        // The hook goes first: one left by a test could refuse the attribute changes below, and it
        // would still be active in the next test.
        fs::SetFaultHook({});
        // Nothing immutable may outlive the test, or its folder cannot be cleaned up.
        QDirIterator it(drive_,
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        // The iterator is not told to follow links, so it does not descend into linked folders and
        // the loop stays among the entries of this drive.
        while (it.hasNext()) {
            const QString host = it.next();
            if (auto win = WindowsPath(host); !win.isEmpty()) fs::ClearProtectionFlags(win);
        }
        // The iterator yields what is below its start folder but not that folder itself, so the
        // drive root needs its own call.
        fs::ClearProtectionFlags(QStringLiteral("D:\\"));
    }

    QString host(const QString& relative) const { return drive_ + QLatin1Char('/') + relative; }
    // Turns a host path on the drive into its D: form, for example drive_ + "/busy/other.dll" into
    // "D:\busy\other.dll". The slash is part of the prefix compared, so the drive folder itself,
    // or a neighbour whose name merely starts the same way, gives an empty string.
    QString WindowsPath(const QString& hostPath) const {
        if (!hostPath.startsWith(drive_ + QLatin1Char('/'))) return {};
        QString rest = hostPath.mid(drive_.size() + 1);
        return QStringLiteral("D:\\") + rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    }
    // Tests rely on missing parent folders being created here, as with "single/r.txt". A failed
    // ASSERT returns from this helper alone; the calling test goes on with the failure recorded.
    void file(const QString& relative, const QByteArray& content = "data") {
        ASSERT_TRUE(tw::testing::WriteHostFile(host(relative), content)) << relative.toStdString();
    }
    void folder(const QString& relative) { ASSERT_TRUE(QDir().mkpath(host(relative))); }
    // Uses lstat so that a link counts by itself: a link whose target is gone still exists here,
    // and a link that was removed does not, whatever became of its target.
    bool exists(const QString& relative) const {
        struct stat st;
        return ::lstat(QFile::encodeName(host(relative)).constData(), &st) == 0;
    }
    // Dropping every write bit is how the host side expresses the read-only attribute. The mode
    // belongs to the file and not to the name, so other hard links to it become read-only too.
    void makeReadOnly(const QString& relative) {
        ASSERT_EQ(::chmod(QFile::encodeName(host(relative)).constData(), 0444), 0);
    }
    // Immutable, the stand-in's analog of an ACL that denies access.
    bool makeImmutable(const QString& windowsPath) {
        // False means the file system would not take the flag. Tests use that to skip themselves
        // or to leave out the part that depends on it.
        return fs::SetProtectionFlags(windowsPath, true, false);
    }
    // Files in a delete-refusing state, as a file in use is.
    void refuseDeletion(const QStringList& windowsPaths) {
        // The list is captured by value because the hook lives on after this call. Paths are
        // compared exactly, including case, so they must be spelled the way the walk builds them:
        // single backslashes and names as listed.
        fs::SetFaultHook([windowsPaths](fs::FileOperation op, const QString& path) {
            return op == fs::FileOperation::Delete && windowsPaths.contains(path)
                       ? fs::Error::SharingViolation
                       : fs::Error::None;
        });
    }
    // Every folder and file below a host folder, as relative paths.
    static QSet<QString> Listing(const QString& hostFolder, QDir::Filters kinds) {
        // Links are listed but not entered, and a missing folder gives an empty set. The folder
        // must come without a trailing slash, because its length plus one is cut off: with
        // "/v/tree", the entry "/v/tree/s0/t1" becomes "s0/t1".
        QSet<QString> names;
        QDirIterator it(hostFolder, kinds | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) names.insert(it.next().mid(hostFolder.size() + 1));
        return names;
    }

    tw::testing::TestEnvironment env_;
    QString drive_;
    // Held by pointer so that it can be built in SetUp, after env_ is known to be usable.
    std::unique_ptr<tw::testing::ToolLog> tools_;
};

using TreeOperation = std::function<bool(const QString&)>;

// Lets one test body run against each tree operation, with the name going into the failure trace.
struct NamedOperation {
    const char* name;
    TreeOperation run;
    // True when the folders, the root included, must still stand after the call. Tests compare it
    // directly with exists().
    bool keepsFolders;
};

// Two operations leave the folders behind and one does not, so a loop that needs the same start
// each time must clear the remains itself.
const NamedOperation kTreeOperations[] = {
    {"EmptyFolderTree", tw::EmptyFolderTree, true},
    {"DeleteFilesInTree", tw::DeleteFilesInTree, true},
    {"RemoveFolderTree", tw::RemoveFolderTree, false},
};

// The cut is purely textual. A trailing backslash is all that "C:\a\b\" loses, "C:\x" gives "C:"
// without a backslash, and text with no backslash comes back whole, so a caller cannot rely on
// getting something shorter.
TEST(ParentFolder, CutsAtTheLastBackslash) {
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"C:\\a\\b.txt", "C:\\a"},
        {"C:\\a\\b\\", "C:\\a\\b"},
        {"C:\\x", "C:"},
        {"name", "name"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::ParentFolder(QString::fromUtf8(c.path)).toStdString(), c.parent) << c.path;
}

TEST_F(ForcedRemoval, ReadOnlyFilesGoWithoutAnyCommand) {
    for (const NamedOperation& op : kTreeOperations) {
        SCOPED_TRACE(op.name);
        folder(QStringLiteral("ro/sub/deeper"));
        file(QStringLiteral("ro/top.txt"));
        file(QStringLiteral("ro/sub/a.dll"));
        file(QStringLiteral("ro/sub/deeper/b.dll"));
        for (const char* f : {"ro/top.txt", "ro/sub/a.dll", "ro/sub/deeper/b.dll"})
            makeReadOnly(QString::fromUtf8(f));
        EXPECT_TRUE(op.run(QStringLiteral("D:\\ro")));
        // An empty log shows that the read-only state was lifted directly, without falling back to
        // takeown and cacls.
        EXPECT_TRUE(tools_->take().isEmpty());
        // This holds for the removing operation as well, since listing a folder that is gone
        // yields nothing.
        EXPECT_TRUE(Listing(host(QStringLiteral("ro")), QDir::Files).isEmpty());
        EXPECT_EQ(exists(QStringLiteral("ro/sub/deeper")), op.keepsFolders);
        EXPECT_EQ(exists(QStringLiteral("ro")), op.keepsFolders);
        // Clears the folders that the two keeping operations leave, so the next operation starts
        // from the same tree.
        QDir(host(QStringLiteral("ro"))).removeRecursively();
    }

    file(QStringLiteral("single/r.txt"));
    makeReadOnly(QStringLiteral("single/r.txt"));
    // The second argument is the folder that holds the file. It matters when the file resists, as
    // that folder is then taken over in turn.
    EXPECT_TRUE(
        tw::ForceDeleteFile(QStringLiteral("D:\\single\\r.txt"), QStringLiteral("D:\\single")));
    EXPECT_FALSE(exists(QStringLiteral("single/r.txt")));
    EXPECT_TRUE(tools_->take().isEmpty());
}

// Deletion refuses a read-only file, so its attributes are cleared first: a second name of the
// file outside the tree shows it, as it keeps the file without the attribute.
TEST_F(ForcedRemoval, ReadOnlyFileIsClearedBeforeItsNameGoes) {
    folder(QStringLiteral("keep"));
    for (const NamedOperation& op : kTreeOperations) {
        SCOPED_TRACE(op.name);
        file(QStringLiteral("ro/top.dll"), "top");
        file(QStringLiteral("ro/sub/deep.dll"), "deep");
        file(QStringLiteral("ro/sub/plain.dll"), "plain");
        for (const char* name : {"top.dll", "sub/deep.dll"}) {
            const QString inTree = QStringLiteral("ro/") + QString::fromUtf8(name);
            // Only the last part of the name is kept, so "ro/sub/deep.dll" gets its second name at
            // "keep/deep.dll".
            const QString outside = QStringLiteral("keep/") + QFileInfo(inTree).fileName();
            makeReadOnly(inTree);
            ASSERT_EQ(::link(QFile::encodeName(host(inTree)).constData(),
                             QFile::encodeName(host(outside)).constData()),
                      0);
        }
        // The mode is shared by both names of a file. If the name in the tree went without
        // clearing it, the outside name would still show a read-only file afterwards.
        EXPECT_TRUE(op.run(QStringLiteral("D:\\ro")));
        EXPECT_TRUE(Listing(host(QStringLiteral("ro")), QDir::Files).isEmpty());
        for (const char* kept : {"keep/top.dll", "keep/deep.dll"}) {
            const QString outside = QString::fromUtf8(kept);
            struct stat st;
            ASSERT_EQ(::lstat(QFile::encodeName(host(outside)).constData(), &st), 0) << kept;
            // A link count of one proves that the name in the tree was really deleted. A file
            // merely moved elsewhere would still count two.
            EXPECT_EQ(st.st_nlink, 1u) << kept;
            // 0200 is the owner's write bit, which makeReadOnly had dropped.
            EXPECT_NE(st.st_mode & 0200, 0u) << kept << " kept its read-only attribute";
            // The outside name has to go before the next pass, because link() fails when the new
            // name is already taken.
            ASSERT_TRUE(QFile::remove(host(outside)));
        }
        EXPECT_TRUE(tools_->take().isEmpty());
        QDir(host(QStringLiteral("ro"))).removeRecursively();
    }
}

// On NTFS the read-only attribute is the volume's own (ntfs-3g shows every file writable): the
// walk refuses such a file all the same and clears it before its name goes.
TEST_F(ForcedRemoval, NtfsReadOnlyFileIsClearedBeforeItsNameGoes) {
    tw::testing::NtfsVolume volume;
    // Mounting may not be possible on the machine running the test, and then there is nothing to
    // check.
    if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
    ASSERT_TRUE(fs::DriveMap::instance().setDrive(QLatin1Char('N'), volume.mountPoint()));
    fs::DriveMap::instance().exportToEnvironment();
    for (const NamedOperation& op : kTreeOperations) {
        SCOPED_TRACE(op.name);
        // N:\keep is still there from the second pass on, and creating an existing folder fails,
        // so a folder already present is accepted too.
        for (const char* folder : {"N:\\keep", "N:\\tree", "N:\\tree\\sub"})
            ASSERT_TRUE(fs::CreateDirectory(QString::fromUtf8(folder)) ||
                        fs::IsDirectory(QString::fromUtf8(folder)));
        const QString inTree = QStringLiteral("N:\\tree\\sub\\ro.dll");
        const QString outside = QStringLiteral("N:\\keep\\ro.dll");
        ASSERT_TRUE(fs::WriteWholeFile(inTree, "ro"));
        ASSERT_TRUE(fs::WriteWholeFile(QStringLiteral("N:\\tree\\plain.txt"), "plain"));
        ASSERT_TRUE(fs::CreateHardLink(outside, inTree));
        ASSERT_TRUE(fs::SetFileAttributes(inTree, fs::kAttrReadOnly | fs::kAttrHidden));
        // Checks the premise: the attribute must show through the outside name as well, or finding
        // it cleared there later would prove nothing.
        ASSERT_NE(fs::GetFileAttributes(outside) & fs::kAttrReadOnly, 0u);

        EXPECT_TRUE(op.run(QStringLiteral("N:\\tree")));
        EXPECT_FALSE(fs::PathExists(inTree));
        EXPECT_FALSE(fs::PathExists(QStringLiteral("N:\\tree\\plain.txt")));
        EXPECT_EQ(fs::PathExists(QStringLiteral("N:\\tree\\sub")), op.keepsFolders);
        ASSERT_TRUE(fs::PathExists(outside));
        // Hidden was set along with read-only and must be gone too, so the attributes are cleared
        // as a whole and not just the bit that blocks deletion.
        EXPECT_EQ(fs::GetFileAttributes(outside) & (fs::kAttrReadOnly | fs::kAttrHidden), 0u);
        EXPECT_TRUE(tools_->take().isEmpty());
        ASSERT_TRUE(fs::DeleteFile(outside));
        // Clears the folders left by the keeping operations. After RemoveFolderTree the tree is
        // already gone, and the call does nothing.
        tw::RemoveFolderTree(QStringLiteral("N:\\tree"));
    }
    // The drive map is one instance for the whole process, so N: is taken out and the environment
    // exported again before the volume goes out of scope.
    fs::DriveMap::instance().removeDrive(QLatin1Char('N'));
    fs::DriveMap::instance().exportToEnvironment();
}

// Deep trees are walked on below the levels the walk holds open, with the same semantics.
TEST_F(ForcedRemoval, TreesDeeperThanTheOpenLevelsAreWalkedToTheBottom) {
    const QString outside = env_.makeFolder(QStringLiteral("outside"));
    ASSERT_TRUE(tw::testing::WriteHostFile(outside + QStringLiteral("/precious.txt"), "x"));
    // Eight levels more than the walk holds open, so a good part of the tree lies beyond that
    // limit.
    constexpr int kDepth = fs::OpenFolder::kHeldLevels + 8;
    for (const NamedOperation& op : kTreeOperations) {
        SCOPED_TRACE(op.name);
        QString relative = QStringLiteral("deep");
        for (int level = 0; level < kDepth; ++level) {
            relative += QStringLiteral("/l%1").arg(level);
            file(relative + QStringLiteral("/f.txt"));
        }
        // After the loop, relative names the deepest folder, so clearing a read-only file is
        // tested at the very bottom.
        makeReadOnly(relative + QStringLiteral("/f.txt"));
        // Taken before the link is made: a link to a folder is listed among the folders, and the
        // skeleton would then expect it to survive.
        const QSet<QString> skeleton = Listing(host(QStringLiteral("deep")), QDir::Dirs);
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                            QFile::encodeName(host(relative + QStringLiteral("/out"))).constData()),
                  0);

        EXPECT_TRUE(op.run(QStringLiteral("D:\\deep")));
        if (op.keepsFolders) {
            EXPECT_EQ(Listing(host(QStringLiteral("deep")), QDir::Dirs), skeleton);
            EXPECT_TRUE(
                Listing(host(QStringLiteral("deep")), QDir::Files | QDir::System).isEmpty());
        } else {
            EXPECT_FALSE(exists(QStringLiteral("deep")));
        }
        // The link itself must go even from a tree whose folders are kept, as it counts as an
        // entry to delete and not as a folder.
        EXPECT_FALSE(exists(relative + QStringLiteral("/out")));
        EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious.txt")));
        EXPECT_TRUE(tools_->take().isEmpty());
        QDir(host(QStringLiteral("deep"))).removeRecursively();
    }
}

TEST_F(ForcedRemoval, ImmutableFileIsTakenOverThenDeleted) {
    file(QStringLiteral("imm/sub/x.dll"));
    if (!makeImmutable(QStringLiteral("D:\\imm\\sub\\x.dll")))
        GTEST_SKIP() << "this file system refuses the immutable flag";

    // The tree operations take over the folder being enumerated, recursively.
    for (const NamedOperation& op : kTreeOperations) {
        SCOPED_TRACE(op.name);
        // The file is written only when missing. In the first pass it is already there and
        // immutable, so writing to it would fail.
        if (!exists(QStringLiteral("imm/sub/x.dll"))) file(QStringLiteral("imm/sub/x.dll"));
        ASSERT_TRUE(makeImmutable(QStringLiteral("D:\\imm\\sub\\x.dll")));
        tools_->take();
        // The root is given with a trailing backslash, yet the commands expected below contain
        // single backslashes only.
        EXPECT_TRUE(op.run(QStringLiteral("D:\\imm\\")));
        EXPECT_FALSE(exists(QStringLiteral("imm/sub/x.dll")));
        // The takeover names the folder that holds the resisting file, neither the root of the
        // tree nor the file. /r and /t make the two commands recursive, and /e edits the access
        // list instead of replacing it.
        EXPECT_EQ(tools_->take(),
                  QStringList({QStringLiteral("takeown.exe /r /f D:\\imm\\sub"),
                               QStringLiteral("cacls.exe D:\\imm\\sub /t /e /g everyone:f")}));
        EXPECT_EQ(exists(QStringLiteral("imm/sub")), op.keepsFolders);
    }

    // ForceDeleteFile takes over the file itself to clear its attributes.
    file(QStringLiteral("imm/one.sys"));
    ASSERT_TRUE(makeImmutable(QStringLiteral("D:\\imm\\one.sys")));
    tools_->take();
    EXPECT_TRUE(tw::ForceDeleteFile(QStringLiteral("D:\\imm\\one.sys"), QStringLiteral("D:\\imm")));
    EXPECT_FALSE(exists(QStringLiteral("imm/one.sys")));
    // For a single file the commands lack /r and /t. Taking over the file was enough here, so its
    // folder does not appear in the log.
    EXPECT_EQ(tools_->take(),
              QStringList({QStringLiteral("takeown.exe /f D:\\imm\\one.sys"),
                           QStringLiteral("cacls.exe D:\\imm\\one.sys /e /g everyone:f")}));
}

TEST_F(ForcedRemoval, FileInImmutableFolderAndTheFolderItselfAreRemoved) {
    file(QStringLiteral("locked/inner/f.cat"));
    if (!makeImmutable(QStringLiteral("D:\\locked\\inner")))
        GTEST_SKIP() << "this file system refuses the immutable flag";
    // Deleting a name changes the folder that holds it, so the flag on inner already blocks f.cat.
    EXPECT_TRUE(tw::RemoveFolderTree(QStringLiteral("D:\\locked")));
    EXPECT_FALSE(exists(QStringLiteral("locked")));
    // One pair of commands is enough: the takeover made for f.cat also lifts the flag of inner
    // itself, so removing that folder afterwards needs no second one.
    EXPECT_EQ(tools_->take(),
              QStringList({QStringLiteral("takeown.exe /r /f D:\\locked\\inner"),
                           QStringLiteral("cacls.exe D:\\locked\\inner /t /e /g everyone:f")}));
}

TEST_F(ForcedRemoval, AttributesThatCannotBeClearedMakeForceDeleteFail) {
    file(QStringLiteral("stuck/f.bin"));
    // Both deleting the file and changing its attributes are refused, but for this one path only.
    // The folder stays workable, so the takeover of the folder runs and still does not help.
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return (op == fs::FileOperation::Delete || op == fs::FileOperation::SetAttributes) &&
                       path == QLatin1String("D:\\stuck\\f.bin")
                   ? fs::Error::AccessDenied
                   : fs::Error::None;
    });
    EXPECT_FALSE(
        tw::ForceDeleteFile(QStringLiteral("D:\\stuck\\f.bin"), QStringLiteral("D:\\stuck")));
    EXPECT_TRUE(exists(QStringLiteral("stuck/f.bin")));
    // Shows the order of escalation: first the file, then its folder, each taken over once and
    // without recursion.
    EXPECT_EQ(tools_->take(),
              QStringList({QStringLiteral("takeown.exe /f D:\\stuck\\f.bin"),
                           QStringLiteral("cacls.exe D:\\stuck\\f.bin /e /g everyone:f"),
                           QStringLiteral("takeown.exe /f D:\\stuck"),
                           QStringLiteral("cacls.exe D:\\stuck /e /g everyone:f")}));
    // When the attributes cannot be cleared the call gives up without a restart request. A file
    // that refuses only its deletion is treated differently and counts as done.
    EXPECT_TRUE(fs::PendingRestartOperations().isEmpty());
}

TEST_F(ForcedRemoval, WithoutScratchFolderAResistingFileIsLeftForTheRestart) {
    file(QStringLiteral("busy/keep/in-use.dll"));
    refuseDeletion({QStringLiteral("D:\\busy\\keep\\in-use.dll")});
    // The scratch folder decides the outcome: with temp147 present the file would be moved there
    // instead of waiting for the restart.
    ASSERT_FALSE(exists(QStringLiteral("temp147")));

    // The waiting file keeps its folder from being empty, so the tree cannot go and the call must
    // report false, although a request was made.
    EXPECT_FALSE(tw::RemoveFolderTree(QStringLiteral("D:\\busy")));
    EXPECT_TRUE(exists(QStringLiteral("busy/keep/in-use.dll")));
    const auto pending = fs::PendingRestartOperations();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending[0].first, QStringLiteral("D:\\busy\\keep\\in-use.dll"));
    // A request is a pair of paths, and an empty second one means delete, not rename.
    EXPECT_TRUE(pending[0].second.isEmpty());

    // ForceDeleteFile counts the same outcome as done.
    file(QStringLiteral("busy/other.dll"));
    refuseDeletion({QStringLiteral("D:\\busy\\other.dll")});
    // True does not mean that the file is gone, only that it is gone or will be deleted at the
    // next start.
    EXPECT_TRUE(
        tw::ForceDeleteFile(QStringLiteral("D:\\busy\\other.dll"), QStringLiteral("D:\\busy")));
    // The request made by the tree walk is still there; the new one is added to it.
    EXPECT_EQ(fs::PendingRestartOperations().size(), 2);

    // The next start carries the requests out; then the tree goes.
    fs::SetFaultHook({});
    QString error;
    // Starting the platform again with the same drive mapping plays the part of a restart. The
    // hook had to be removed before it, or these deletions would be refused as well.
    ASSERT_TRUE(fs::InitialisePlatform({QStringLiteral("D:=") + drive_}, &error))
        << error.toStdString();
    EXPECT_FALSE(exists(QStringLiteral("busy/keep/in-use.dll")));
    EXPECT_FALSE(exists(QStringLiteral("busy/other.dll")));
    EXPECT_TRUE(tw::RemoveFolderTree(QStringLiteral("D:\\busy")));
    EXPECT_FALSE(exists(QStringLiteral("busy")));
}

TEST_F(ForcedRemoval, ResistingFilesAreMovedIntoTheScratchFolder) {
    folder(QStringLiteral("temp147"));
    file(QStringLiteral("temp147/in-use.dll"), "earlier");  // the own name is taken
    file(QStringLiteral("busy/in-use.dll"), "now");
    file(QStringLiteral("busy/random.dll"), "random");
    refuseDeletion(
        {QStringLiteral("D:\\busy\\in-use.dll"), QStringLiteral("D:\\busy\\random.dll")});

    // The single-file call moves the file aside under a name of hex digits alone, while the tree
    // walk below keeps the file's own name as far as it can.
    EXPECT_TRUE(
        tw::ForceDeleteFile(QStringLiteral("D:\\busy\\random.dll"), QStringLiteral("D:\\busy")));
    // Once moved, the file no longer keeps its folder from being empty, so the whole tree goes and
    // the result is true, unlike in a run without the scratch folder.
    EXPECT_TRUE(tw::RemoveFolderTree(QStringLiteral("D:\\busy\\")));
    EXPECT_FALSE(exists(QStringLiteral("busy")));
    EXPECT_TRUE(fs::PendingRestartOperations().isEmpty());

    const QSet<QString> moved = Listing(host(QStringLiteral("temp147")), QDir::Files);
    // Three files: the one that was there from the start and the two moved in. A smaller number
    // would mean that a move had overwritten something.
    ASSERT_EQ(moved.size(), 3);
    EXPECT_TRUE(moved.contains(QStringLiteral("in-use.dll")));
    // Needs at least one hex digit after the name, so "in-use.dll1a" matches but plain
    // "in-use.dll" does not.
    const QRegularExpression ownAndHex(QStringLiteral("^in-use\\.dll[0-9a-f]+$"));
    const QRegularExpression hexOnly(QStringLiteral("^[0-9a-f]+$"));
    // The suffixes are not known beforehand, so the form of each name decides which content the
    // file must have.
    for (const QString& name : moved) {
        QFile f(host(QStringLiteral("temp147/") + name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray content = f.readAll();
        if (name == QLatin1String("in-use.dll"))
            EXPECT_EQ(content, "earlier");
        else if (ownAndHex.match(name).hasMatch())
            EXPECT_EQ(content, "now");
        else
            EXPECT_TRUE(hexOnly.match(name).hasMatch() && content == "random")
                << name.toStdString();
    }
}

// Twelve files with one name compete for the same place in the scratch folder, so all but one need
// a suffix, and suffixes that depended on the second alone would collide.
TEST_F(ForcedRemoval, ManyMoveAsidesInOneSecondAllFindAName) {
    folder(QStringLiteral("temp147"));
    QStringList paths;
    for (int i = 0; i < 12; ++i) {
        file(QStringLiteral("busy/d%1/same.dll").arg(i));
        paths << QStringLiteral("D:\\busy\\d%1\\same.dll").arg(i);
    }
    // No refusal is set up here: MoveAside moves a file without trying to delete it first.
    for (const QString& path : paths) tw::MoveAside(path, tw::MoveAsideName::Own);
    // Twelve distinct files show that no move replaced an earlier one, and the empty request list
    // shows that none fell back to the restart.
    EXPECT_EQ(Listing(host(QStringLiteral("temp147")), QDir::Files).size(), 12);
    EXPECT_TRUE(fs::PendingRestartOperations().isEmpty());
}

TEST_F(ForcedRemoval, EmptyKeepsTheSkeletonRemoveLeavesNothing) {
    for (const NamedOperation& op : kTreeOperations) {
        // The root must work with and without a trailing backslash.
        for (const QString& given : {QStringLiteral("D:\\tree"), QStringLiteral("D:\\tree\\")}) {
            SCOPED_TRACE(std::string(op.name) + " " + given.toStdString());
            for (int i = 0; i < 8; ++i) {
                file(QStringLiteral("tree/f%1.txt").arg(i));
                for (int j = 0; j < 3; ++j) {
                    file(QStringLiteral("tree/s%1/t%2/leaf.dat").arg(i).arg(j));
                    folder(QStringLiteral("tree/s%1/empty%2").arg(i).arg(j));
                }
                makeReadOnly(QStringLiteral("tree/s%1/t0/leaf.dat").arg(i));
            }
            const QSet<QString> skeleton = Listing(host(QStringLiteral("tree")), QDir::Dirs);
            // Each of the eight folders s0 to s7 counts itself, three t folders and three empty
            // ones, which makes 7 each and 56 in all. The root is not part of its own listing.
            ASSERT_EQ(skeleton.size(), 8 * 7);

            EXPECT_TRUE(op.run(given));
            if (op.keepsFolders) {
                EXPECT_EQ(Listing(host(QStringLiteral("tree")), QDir::Dirs), skeleton);
                EXPECT_TRUE(Listing(host(QStringLiteral("tree")), QDir::Files).isEmpty());
            } else {
                EXPECT_FALSE(exists(QStringLiteral("tree")));
            }
            EXPECT_TRUE(tools_->take().isEmpty());
            QDir(host(QStringLiteral("tree"))).removeRecursively();
        }
    }
}

TEST_F(ForcedRemoval, RemoveStopsAtTheFirstFolderItCannotRemove) {
    for (int i = 0; i < 5; ++i) file(QStringLiteral("stop/s%1/f.dat").arg(i));
    // The order in which a folder lists its entries is up to the file system, so the test reads it
    // instead of expecting s0 to s4.
    std::vector<fs::FindEntry> order;
    ASSERT_TRUE(fs::FindFiles(QStringLiteral("D:\\stop\\*"), &order));
    ASSERT_EQ(order.size(), 5u);
    // The third of five leaves two folders before the obstacle and two after it, so both sides of
    // the stop can be checked.
    const QString blocked = order[2].name;
    refuseDeletion({QStringLiteral("D:\\stop\\") + blocked + QStringLiteral("\\f.dat")});

    // There is no scratch folder in this test, so the refused file stays where it is and its
    // folder cannot be removed.
    EXPECT_FALSE(tw::RemoveFolderTree(QStringLiteral("D:\\stop")));
    EXPECT_TRUE(exists(QStringLiteral("stop")));
    EXPECT_FALSE(exists(QStringLiteral("stop/") + order[0].name));
    EXPECT_FALSE(exists(QStringLiteral("stop/") + order[1].name));
    EXPECT_TRUE(exists(QStringLiteral("stop/") + blocked + QStringLiteral("/f.dat")));
    // The later folders must still have their files, not merely exist: nothing may be deleted past
    // the point where the walk stops.
    for (size_t i = 3; i < order.size(); ++i)
        EXPECT_TRUE(exists(QStringLiteral("stop/") + order[i].name + QStringLiteral("/f.dat")));
}

// A wide tree of uneven depth with read-only files, names of files outside it, and links to
// folders and files inside and outside it: it goes whole, without a command, and nothing a
// link leads to is touched.
TEST_F(ForcedRemoval, WideDeepTreeGoesWholeAndNoLinkIsFollowed) {
    const QString outside = env_.makeFolder(QStringLiteral("outside"));
    ASSERT_TRUE(tw::testing::WriteHostFile(outside + QStringLiteral("/precious.txt"), "x"));
    ASSERT_TRUE(tw::testing::WriteHostFile(outside + QStringLiteral("/deep/more.txt"), "y"));
    // Names below the outside folder, taken before any link to it exists, to be compared after the
    // removal.
    const QSet<QString> before = Listing(outside, QDir::AllEntries);
    folder(QStringLiteral("kept"));
    auto link = [&](const QString& target, const QString& relative) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                            QFile::encodeName(host(relative)).constData()),
                  0);
    };
    int named = 0;
    for (int a = 0; a < 16; ++a) {
        QString deep = QStringLiteral("tree/a%1").arg(a);
        // Gives two to seven levels, for example seven for a = 5, so the branches end at different
        // depths.
        for (int level = 0; level < 2 + a % 6; ++level) {
            deep += QStringLiteral("/l%1").arg(level);
            for (int f = 0; f < 5; ++f) file(deep + QStringLiteral("/f%1.dll").arg(f));
            folder(deep + QStringLiteral("/empty"));
            if ((a + level) % 4 == 0) makeReadOnly(deep + QStringLiteral("/f1.dll"));
            // Gives some f2.dll files a second name in "kept". The condition holds 14 times over
            // all branches, and each hit takes the next number.
            if ((a + level) % 5 == 0) {
                const QString kept = QStringLiteral("kept/n%1.dll").arg(named++);
                ASSERT_EQ(::link(QFile::encodeName(host(deep + QStringLiteral("/f2.dll"))),
                                 QFile::encodeName(host(kept))),
                          0);
            }
        }
        // The deepest folder of each branch gets one link, in turn to the outside folder, to
        // another branch of the same tree, or to an outside file. Following the second kind would
        // lead the walk into a branch that is being removed on its own.
        if (a % 3 == 0) link(outside, deep + QStringLiteral("/outside-dir"));
        if (a % 3 == 1) link(host(QStringLiteral("tree/a0")), deep + QStringLiteral("/sibling"));
        if (a % 3 == 2)
            link(outside + QStringLiteral("/precious.txt"), deep + QStringLiteral("/f"));
    }
    // Makes sure that the loop over the kept names below has something to check.
    ASSERT_GT(named, 4);

    EXPECT_TRUE(tw::RemoveFolderTree(QStringLiteral("D:\\tree")));
    EXPECT_FALSE(exists(QStringLiteral("tree")));
    EXPECT_EQ(Listing(outside, QDir::AllEntries), before);
    for (int i = 0; i < named; ++i) {
        struct stat st;
        const QString kept = QStringLiteral("kept/n%1.dll").arg(i);
        ASSERT_EQ(::lstat(QFile::encodeName(host(kept)).constData(), &st), 0);
        // The file itself stays and only its name in the tree is gone.
        EXPECT_EQ(st.st_nlink, 1u) << kept.toStdString();
    }
    EXPECT_TRUE(tools_->take().isEmpty());
}

// Immutable files and an immutable empty folder in several subtrees of a wide tree, with
// read-only files all over it: every command runs in the order a one-by-one walk in the
// listing's order runs it, on any number of threads.
TEST_F(ForcedRemoval, CommandsRunInTheOrderOfAOneByOneWalk) {
    // A file outside the tree finds out whether the flag is supported, so the test can skip before
    // it builds anything.
    file(QStringLiteral("probe.bin"));
    if (!makeImmutable(QStringLiteral("D:\\probe.bin")))
        GTEST_SKIP() << "this file system refuses the immutable flag";
    fs::ClearProtectionFlags(QStringLiteral("D:\\probe.bin"));

    // Filled by build(), which adds the same paths in each pass; being sets, they do not grow the
    // second time.
    QSet<QString> immutableFiles, immutableFolders;
    auto build = [&] {
        for (int a = 0; a < 12; ++a) {
            QString deep = QStringLiteral("tree/a%1").arg(a);
            for (int level = 0; level < 1 + a % 4; ++level) {
                deep += QStringLiteral("/l%1").arg(level);
                for (int f = 0; f < 4; ++f) file(deep + QStringLiteral("/f%1.cat").arg(f));
                makeReadOnly(deep + QStringLiteral("/f0.cat"));
                folder(deep + QStringLiteral("/empty"));
            }
            // Files are flagged for a = 0, 3, 6 and 9, and empty folders for a = 1, 5 and 9.
            // Branch 9 has both kinds in one folder, so there the listing order decides whether
            // the takeover for the file also covers the empty folder.
            if (a % 3 == 0) immutableFiles << WindowsPath(host(deep + QStringLiteral("/f2.cat")));
            if (a % 4 == 1) immutableFolders << WindowsPath(host(deep + QStringLiteral("/empty")));
        }
        // The flags come last, when the tree is complete, so nothing has to be created or changed
        // at a flagged path.
        for (const QString& path : immutableFiles + immutableFolders)
            ASSERT_TRUE(makeImmutable(path)) << path.toStdString();
    };
    // The commands of a one-by-one walk: the folder of an immutable file is taken over at
    // that file, an immutable empty folder once its (empty) contents are done; a takeover
    // lifts the flags of everything below the folder taken over.
    QStringList takenOver;
    auto lifted = [&](const QString& path) {
        // The backslash added to the prefix keeps "D:\tree\a1" from covering "D:\tree\a10". The
        // folder taken over does not match itself.
        for (const QString& folder : takenOver)
            if (path.startsWith(folder + QLatin1Char('\\'))) return true;
        return false;
    };
    auto takeOver = [&](const QString& folder, QStringList* commands) {
        takenOver << folder;
        *commands << QStringLiteral("takeown.exe /r /f ") + folder
                  << QStringLiteral("cacls.exe ") + folder + QStringLiteral(" /t /e /g everyone:f");
    };
    // A std::function because the lambda calls itself. It only lists the tree and notes the
    // commands a walk would cause, so it has to run while the tree is still whole.
    std::function<void(const QString&, QStringList*)> expect = [&](const QString& folder,
                                                                   QStringList* commands) {
        std::vector<fs::FindEntry> entries;
        ASSERT_TRUE(fs::FindFiles(folder + QStringLiteral("\\*"), &entries));
        for (const fs::FindEntry& entry : entries) {
            const QString path = folder + QLatin1Char('\\') + entry.name;
            if (entry.isFolder()) {
                // The contents come before the folder itself, as a folder can be removed only once
                // it is empty.
                expect(path, commands);
                if (immutableFolders.contains(path) && !lifted(path)) takeOver(path, commands);
            } else if (immutableFiles.contains(path) && !lifted(path)) {
                takeOver(folder, commands);
            }
        }
    };

    // Zero stands for as many threads as the arena chooses by itself; both passes must give the
    // commands in the same order.
    for (int threads : {0, 1}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "every thread");
        build();
        QStringList expected;
        // Without this the second pass would take every path for lifted already and expect no
        // commands at all.
        takenOver.clear();
        // Worked out again in each pass, because a rebuilt tree may be listed in another order.
        expect(QStringLiteral("D:\\tree"), &expected);
        // The seven flagged paths lead to at least six takeovers of two commands each, so a
        // shorter list would mean that the tree was not built as intended.
        ASSERT_GE(expected.size(), 10);
        tools_->take();
        // Parallel work started inside execute() stays within this arena, so a size of one forces
        // the whole removal onto a single thread.
        tbb::task_arena arena(threads == 1 ? 1 : tbb::task_arena::automatic);
        bool removed = false;
        arena.execute([&] { removed = tw::RemoveFolderTree(QStringLiteral("D:\\tree")); });
        EXPECT_TRUE(removed);
        EXPECT_FALSE(exists(QStringLiteral("tree")));
        // Joined into one text, the comparison covers the order as well as the commands, and a
        // failure prints both lists line by line.
        EXPECT_EQ(tools_->take().join(QLatin1Char('\n')).toStdString(),
                  expected.join(QLatin1Char('\n')).toStdString());
    }
}

// Files that resist everything in one folder of a wide tree without a scratch folder: their
// restart requests in listing order, the subfolders before that folder gone, every later one
// untouched.
TEST_F(ForcedRemoval, RestartRequestsAndTheStopFollowTheListingOrder) {
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 3; ++j) file(QStringLiteral("wide/s%1/t%2/f.dat").arg(i).arg(j));
    std::vector<fs::FindEntry> order;
    ASSERT_TRUE(fs::FindFiles(QStringLiteral("D:\\wide\\*"), &order));
    ASSERT_EQ(order.size(), 24u);
    // The obstacle sits in the middle subfolder, by name, of the tenth folder listed, which leaves
    // nine folders before it and fourteen after it.
    const QString blocked = QStringLiteral("D:\\wide\\") + order[9].name + QStringLiteral("\\t1");
    QStringList refused;
    for (const char* name : {"a.sys", "b.sys", "c.sys", "d.sys"}) {
        const QString relative = QStringLiteral("wide/") + order[9].name + QStringLiteral("/t1/") +
                                 QString::fromUtf8(name);
        file(relative);
        refused << WindowsPath(host(relative));
    }
    // The requests must follow the listing, which need not be the order in which the four files
    // were created, so the expected list is read back from the folder. It leaves out f.dat, which
    // can be deleted.
    std::vector<fs::FindEntry> inBlocked;
    ASSERT_TRUE(fs::FindFiles(blocked + QStringLiteral("\\*"), &inBlocked));
    QStringList expected;
    for (const fs::FindEntry& entry : inBlocked)
        if (refused.contains(blocked + QLatin1Char('\\') + entry.name))
            expected << blocked + QLatin1Char('\\') + entry.name;
    ASSERT_EQ(expected.size(), 4);
    refuseDeletion(refused);

    EXPECT_FALSE(tw::RemoveFolderTree(QStringLiteral("D:\\wide")));
    QStringList pending;
    for (const auto& operation : fs::PendingRestartOperations()) pending << operation.first;
    EXPECT_EQ(pending, expected);
    // Folder 9 is left out of both loops, as it is the one where the walk stops and part of its
    // contents is deleted.
    for (size_t i = 0; i < 9; ++i)
        EXPECT_FALSE(exists(QStringLiteral("wide/") + order[i].name)) << i;
    for (size_t i = 10; i < order.size(); ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_TRUE(exists(QStringLiteral("wide/%1/t%2/f.dat").arg(order[i].name).arg(j))) << i;
}

// Walks called from the iterations of a caller's parallel loop, as the cleanup calls them:
// each measures and removes its own tree exactly, deeper than the levels held open too.
TEST_F(ForcedRemoval, WalksInsideACallersParallelLoop) {
    constexpr int kTrees = 6;
    uint64_t expected = 0;
    for (int t = 0; t < kTrees; ++t) {
        // The files have different sizes, from an empty one for a = b = 0 up to 54 bytes, so
        // leaving out or counting twice any file but the empty one changes the sum.
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 5; ++b)
                file(QStringLiteral("t%1/a%2/b%3/f.dll").arg(t).arg(a).arg(b),
                     QByteArray(a * 10 + b, 'x'));
        QString deep = QStringLiteral("t%1/deep").arg(t);
        for (int level = 0; level < fs::OpenFolder::kHeldLevels + 4; ++level) {
            deep += QStringLiteral("/l");
            file(deep + QStringLiteral("/g.dat"), "abc");
        }
        makeReadOnly(deep + QStringLiteral("/g.dat"));
    }
    // The wide part adds up to 810 bytes per tree, and the deep part adds three bytes for each of
    // its levels.
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 5; ++b) expected += uint64_t(a * 10 + b);
    expected += 3 * (fs::OpenFolder::kHeldLevels + 4);

    std::vector<uint64_t> sizes(kTrees);
    // Holds char and not bool: std::vector<bool> packs neighbouring elements into one word, so
    // iterations writing their own elements at the same time would race.
    std::vector<char> removed(kTrees, 0);
    // Measuring has a loop of its own, so all the sizes are taken while every tree is still whole.
    tw::ParallelFor(kTrees, [&](int64_t t) {
        sizes[size_t(t)] = tw::FolderSize(QStringLiteral("D:\\t%1").arg(t));
    });
    tw::ParallelFor(kTrees, [&](int64_t t) {
        removed[size_t(t)] = tw::RemoveFolderTree(QStringLiteral("D:\\t%1").arg(t));
    });
    for (int t = 0; t < kTrees; ++t) {
        EXPECT_EQ(sizes[size_t(t)], expected) << t;
        EXPECT_TRUE(removed[size_t(t)]) << t;
        EXPECT_FALSE(exists(QStringLiteral("t%1").arg(t))) << t;
    }
    EXPECT_TRUE(tools_->take().isEmpty());
}

TEST_F(ForcedRemoval, LinksAreRemovedAsLinksAndNeverFollowed) {
    const QString outside = env_.makeFolder(QStringLiteral("outside"));
    ASSERT_TRUE(tw::testing::WriteHostFile(outside + QStringLiteral("/precious.txt"), "x"));
    ASSERT_TRUE(tw::testing::WriteHostFile(outside + QStringLiteral("/deep/more.txt"), "y"));
    ASSERT_EQ(
        ::chmod(QFile::encodeName(outside + QStringLiteral("/precious.txt")).constData(), 0444), 0);
    const QSet<QString> before = Listing(outside, QDir::AllEntries);
    // The ASSERT returns from the lambda alone, so a link that could not be made is recorded as a
    // failure while the test goes on.
    auto link = [&](const QString& target, const QString& relative) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                            QFile::encodeName(host(relative)).constData()),
                  0);
    };

    for (const NamedOperation& op : kTreeOperations) {
        SCOPED_TRACE(op.name);
        folder(QStringLiteral("tree/sub"));
        link(outside, QStringLiteral("tree/outside-dir"));
        link(outside, QStringLiteral("tree/sub/outside-dir"));
        link(outside + QStringLiteral("/precious.txt"), QStringLiteral("tree/sub/outside-file"));
        EXPECT_TRUE(op.run(QStringLiteral("D:\\tree")));
        EXPECT_EQ(Listing(outside, QDir::AllEntries), before);
        // These checks look at the link and not at its target, which is still there.
        EXPECT_FALSE(exists(QStringLiteral("tree/outside-dir")));
        EXPECT_FALSE(exists(QStringLiteral("tree/sub/outside-dir")));
        EXPECT_FALSE(exists(QStringLiteral("tree/sub/outside-file")));
        EXPECT_EQ(exists(QStringLiteral("tree/sub")), op.keepsFolders);
        QDir(host(QStringLiteral("tree"))).removeRecursively();

        // A tree whose root is a link is not a folder: nothing is done.
        link(outside, QStringLiteral("root-link"));
        // The result is true although nothing was removed, so success does not tell a caller that
        // the path is gone.
        EXPECT_TRUE(op.run(QStringLiteral("D:\\root-link")));
        EXPECT_TRUE(exists(QStringLiteral("root-link")));
        EXPECT_EQ(Listing(outside, QDir::AllEntries), before);
        // Removes the link and not its target. Left in place, it would make creating the link fail
        // in the next pass.
        ASSERT_TRUE(QFile::remove(host(QStringLiteral("root-link"))));
    }
    EXPECT_TRUE(tools_->take().isEmpty());
}

// A root that is a file or is missing counts as success with nothing to do. The file stays even
// under RemoveFolderTree, so no cleanup is needed between passes.
TEST_F(ForcedRemoval, TreeOperationsOnAFileOrNothingDoNothing) {
    file(QStringLiteral("plain.txt"));
    for (const NamedOperation& op : kTreeOperations) {
        SCOPED_TRACE(op.name);
        EXPECT_TRUE(op.run(QStringLiteral("D:\\plain.txt")));
        EXPECT_TRUE(exists(QStringLiteral("plain.txt")));
        EXPECT_TRUE(op.run(QStringLiteral("D:\\missing\\")));
    }
    EXPECT_TRUE(tools_->take().isEmpty());
}

TEST_F(ForcedRemoval, ForceMoveTakesOverFirstAndReplaces) {
    file(QStringLiteral("m/src.dll"), "new");
    file(QStringLiteral("m/dst.dll"), "old");
    makeReadOnly(QStringLiteral("m/src.dll"));
    // The target exists already and must be replaced, not make the move fail.
    EXPECT_TRUE(tw::ForceMove(QStringLiteral("D:\\m\\src.dll"), QStringLiteral("D:\\m\\dst.dll")));
    EXPECT_FALSE(exists(QStringLiteral("m/src.dll")));
    QFile moved(host(QStringLiteral("m/dst.dll")));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "new");
    // ForceMove takes the source over before it tries anything, so the commands appear even though
    // this file is merely read-only. The deleting functions run them only when a file resists.
    EXPECT_EQ(tools_->take(),
              QStringList({QStringLiteral("takeown.exe /f D:\\m\\src.dll"),
                           QStringLiteral("cacls.exe D:\\m\\src.dll /e /g everyone:f")}));

    // An immutable folder moves once its flags are lifted.
    file(QStringLiteral("m/dir/inner.txt"));
    // A plain condition and not a skip, so the check across drives below still runs where the flag
    // is refused.
    if (makeImmutable(QStringLiteral("D:\\m\\dir"))) {
        EXPECT_TRUE(tw::ForceMove(QStringLiteral("D:\\m\\dir"), QStringLiteral("D:\\m\\moved")));
        EXPECT_TRUE(exists(QStringLiteral("m/moved/inner.txt")));
        EXPECT_FALSE(exists(QStringLiteral("m/dir")));
    }

    // Across drives nothing can move; the last attempt reports it.
    env_.addDrive(QLatin1Char('E'));
    file(QStringLiteral("m/stay.txt"));
    EXPECT_FALSE(tw::ForceMove(QStringLiteral("D:\\m\\stay.txt"), QStringLiteral("E:\\stay.txt")));
    // A move that fails must leave the source in place.
    EXPECT_TRUE(exists(QStringLiteral("m/stay.txt")));
}

TEST_F(ForcedRemoval, EnsureParentFoldersCreatesWhatIsMissing) {
    // The last part of the path is taken as a file name: x and y are created, z.dat is not.
    EXPECT_TRUE(tw::EnsureParentFolders(QStringLiteral("D:\\x\\y\\z.dat")));
    EXPECT_TRUE(QFileInfo(host(QStringLiteral("x/y"))).isDir());
    EXPECT_FALSE(exists(QStringLiteral("x/y/z.dat")));

    // Present already: nothing is created.
    EXPECT_TRUE(tw::EnsureParentFolders(QStringLiteral("D:\\x\\y\\other.dat")));
    EXPECT_EQ(Listing(host(QStringLiteral("x")), QDir::AllEntries),
              QSet<QString>({QStringLiteral("y")}));

    // A file where a folder should be.
    file(QStringLiteral("blocker"));
    // A file in the place of a parent folder is neither replaced nor taken over; the call just
    // reports failure.
    EXPECT_FALSE(tw::EnsureParentFolders(QStringLiteral("D:\\blocker\\sub\\f.dat")));
    EXPECT_FALSE(exists(QStringLiteral("blocker/sub")));
    EXPECT_TRUE(tools_->take().isEmpty());
}

TEST_F(ForcedRemoval, ForceClearAttributesOfAnImmutableFolder) {
    folder(QStringLiteral("attr/dir"));
    // Hidden has to be set before the flag, because an immutable folder refuses changes to its
    // attributes, which is what the call under test must overcome.
    ASSERT_TRUE(fs::SetFileAttributes(QStringLiteral("D:\\attr\\dir"), fs::kAttrHidden));
    if (!makeImmutable(QStringLiteral("D:\\attr\\dir")))
        GTEST_SKIP() << "this file system refuses the immutable flag";
    EXPECT_TRUE(tw::ForceClearAttributes(QStringLiteral("D:\\attr\\dir")));
    EXPECT_EQ(fs::GetFileAttributes(QStringLiteral("D:\\attr\\dir")) & fs::kAttrHidden, 0u);
    // The target is a folder, but the commands still lack /r and /t: clearing attributes concerns
    // this one entry and not what lies below it.
    EXPECT_EQ(tools_->take(),
              QStringList({QStringLiteral("takeown.exe /f D:\\attr\\dir"),
                           QStringLiteral("cacls.exe D:\\attr\\dir /e /g everyone:f")}));
}

}  // namespace
