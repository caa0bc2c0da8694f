#include "componentstore/relink.h"

#include "componentstore/qt_printers.h"
#include "componentstore/store_fixture.h"
#include "platform/files.h"
#include "platform/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tw;
using tw::testing::FilesBelow;
using tw::testing::InodeOf;
using tw::testing::ReadHost;
using tw::testing::WriteHostFile;
namespace fs = tw::platform;

nlink_t LinkCount(const QString& hostPath) {
    struct stat st;
    return ::lstat(QFile::encodeName(hostPath).constData(), &st) == 0 ? st.st_nlink : 0;
}

class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        host = env.addDrive(QLatin1Char('D'));
    }
    void TearDown() override { fs::SetFaultHook({}); }

    QString H(const QString& relative) const { return host + QLatin1Char('/') + relative; }
    void Write(const QString& relative, const QByteArray& content) {
        ASSERT_TRUE(WriteHostFile(H(relative), content)) << relative.toStdString();
    }
    bool Exists(const QString& relative) const { return QFileInfo::exists(H(relative)); }

    tw::testing::TestEnvironment env;
    QString host;
    const QString root = QStringLiteral("D:\\");
};

TEST_F(ScratchTest, SweepWithoutScratchFolderRunsAndLeavesNoAnchor) {
    EXPECT_EQ(SweepScratch(root), kSweepRan);
    EXPECT_FALSE(Exists(QStringLiteral("rgf.bak")));
    EXPECT_FALSE(Exists(QStringLiteral("rgf.bak2")));
    EXPECT_FALSE(Exists(QStringLiteral("temp147")));
}

TEST_F(ScratchTest, SweepDeletesFilesAndKeepsSubfolders) {
    Write(QStringLiteral("temp147/a.dll"), "a");
    Write(QStringLiteral("temp147/hash0123b.dll"), "b");
    Write(QStringLiteral("temp147/sub/c.dll"), "c");
    Write(QStringLiteral("temp147/sub/deeper/d.dll"), "d");
    // Left by an interrupted sweep: reused and removed.
    Write(QStringLiteral("rgf.bak"), "old anchor");
    Write(QStringLiteral("rgf.bak2"), "old second name");
    EXPECT_EQ(SweepScratch(root), kSweepRan);
    EXPECT_EQ(FilesBelow(H(QStringLiteral("temp147"))), QStringList());
    EXPECT_TRUE(QFileInfo(H(QStringLiteral("temp147/sub/deeper"))).isDir());
    EXPECT_FALSE(Exists(QStringLiteral("rgf.bak")));
    EXPECT_FALSE(Exists(QStringLiteral("rgf.bak2")));
}

TEST_F(ScratchTest, FileThatRefusesDeletionLosesItsNameToTheAnchor) {
    // The data has another name outside the scratch folder, which must keep it.
    Write(QStringLiteral("keep/data.bin"), "precious");
    QDir().mkpath(H(QStringLiteral("temp147")));
    ASSERT_EQ(::link(QFile::encodeName(H(QStringLiteral("keep/data.bin"))).constData(),
                     QFile::encodeName(H(QStringLiteral("temp147/busy.bin"))).constData()),
              0);
    std::atomic<int> refusals{0};
    fs::SetFaultHook([&](fs::FileOperation op, const QString& path) {
        if (op == fs::FileOperation::Delete && path == QStringLiteral("D:\\temp147\\busy.bin") &&
            refusals++ == 0)
            return fs::Error::SharingViolation;
        return fs::Error::None;
    });
    EXPECT_EQ(SweepScratch(root), kSweepRan);
    fs::SetFaultHook({});
    EXPECT_EQ(refusals.load(), 2);
    EXPECT_FALSE(Exists(QStringLiteral("temp147/busy.bin")));
    EXPECT_EQ(ReadHost(H(QStringLiteral("keep/data.bin"))), QByteArray("precious"));
    EXPECT_EQ(LinkCount(H(QStringLiteral("keep/data.bin"))), 1u);
    EXPECT_TRUE(fs::PendingRestartOperations().isEmpty());
}

TEST_F(ScratchTest, FileThatCannotBeReplacedIsLeftForTheRestart) {
    Write(QStringLiteral("temp147/locked.bin"), "x");
    ASSERT_TRUE(
        fs::SetFileAttributes(QStringLiteral("D:\\temp147\\locked.bin"), fs::kAttrReadOnly));
    Write(QStringLiteral("temp147/plain.bin"), "y");
    EXPECT_EQ(SweepScratch(root), kSweepRan | kSweepLeftForRestart);
    EXPECT_TRUE(Exists(QStringLiteral("temp147/locked.bin")));
    EXPECT_FALSE(Exists(QStringLiteral("temp147/plain.bin")));
    EXPECT_FALSE(Exists(QStringLiteral("rgf.bak2")));
    EXPECT_FALSE(Exists(QStringLiteral("rgf.bak")));
    const auto pending = fs::PendingRestartOperations();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending[0].first, QStringLiteral("D:\\temp147\\locked.bin"));
    EXPECT_EQ(pending[0].second, QString());
}

TEST_F(ScratchTest, SweepWithoutAnchorTouchesNothing) {
    QDir().mkpath(H(QStringLiteral("rgf.bak")));  // a folder where the anchor should go
    Write(QStringLiteral("temp147/a.dll"), "a");
    EXPECT_EQ(SweepScratch(root), 0);
    EXPECT_TRUE(Exists(QStringLiteral("temp147/a.dll")));
}

class RelinkTest : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        QDir().mkpath(H(QStringLiteral("temp147")));
    }
    bool Relink(const QString& target, const QString& reference,
                const QString& tag = QStringLiteral("0123abcd")) {
        return RelinkFolder(root, QStringLiteral("D:\\") + target,
                            QStringLiteral("D:\\") + reference, tag);
    }
    bool SameFile(const QString& a, const QString& b) const {
        const ino_t ia = InodeOf(H(a));
        return ia != 0 && ia == InodeOf(H(b));
    }
};

TEST_F(RelinkTest, ReferenceFilesReplaceTargetFilesOfTheSameName) {
    Write(QStringLiteral("ref/a.dll"), "new a");
    Write(QStringLiteral("ref/b.dll"), "new b");
    Write(QStringLiteral("ref/x/deep.dll"), "deep");  // target lacks x: skipped
    Write(QStringLiteral("ref/s/in.dll"), "in new");  // both have s: relinked inside
    Write(QStringLiteral("old/a.dll"), "old a, different content");
    Write(QStringLiteral("old/c.dll"), "only in the target");
    Write(QStringLiteral("old/s/in.dll"), "in old");
    Write(QStringLiteral("old/s/own.dll"), "own");
    const ino_t c = InodeOf(H(QStringLiteral("old/c.dll")));

    EXPECT_TRUE(Relink(QStringLiteral("old"), QStringLiteral("ref")));
    EXPECT_TRUE(SameFile(QStringLiteral("old/a.dll"), QStringLiteral("ref/a.dll")));
    EXPECT_TRUE(SameFile(QStringLiteral("old/b.dll"), QStringLiteral("ref/b.dll")));
    EXPECT_TRUE(SameFile(QStringLiteral("old/s/in.dll"), QStringLiteral("ref/s/in.dll")));
    EXPECT_EQ(InodeOf(H(QStringLiteral("old/c.dll"))), c);
    EXPECT_EQ(ReadHost(H(QStringLiteral("old/c.dll"))), QByteArray("only in the target"));
    EXPECT_EQ(ReadHost(H(QStringLiteral("old/s/own.dll"))), QByteArray("own"));
    EXPECT_FALSE(Exists(QStringLiteral("old/x")));
    EXPECT_EQ(
        FilesBelow(H(QStringLiteral("old"))),
        QStringList({QStringLiteral("a.dll"), QStringLiteral("b.dll"), QStringLiteral("c.dll"),
                     QStringLiteral("s/in.dll"), QStringLiteral("s/own.dll")}));
    EXPECT_EQ(FilesBelow(H(QStringLiteral("temp147"))), QStringList());
}

TEST_F(RelinkTest, MissingTargetOrReferenceChangesNothing) {
    Write(QStringLiteral("ref/a.dll"), "a");
    EXPECT_TRUE(Relink(QStringLiteral("missing"), QStringLiteral("ref")));
    EXPECT_FALSE(Exists(QStringLiteral("missing")));
    Write(QStringLiteral("old/a.dll"), "old");
    const ino_t a = InodeOf(H(QStringLiteral("old/a.dll")));
    EXPECT_TRUE(Relink(QStringLiteral("old"), QStringLiteral("nothing")));
    QDir().mkpath(H(QStringLiteral("empty")));
    EXPECT_TRUE(Relink(QStringLiteral("old"), QStringLiteral("empty")));
    EXPECT_EQ(InodeOf(H(QStringLiteral("old/a.dll"))), a);
    // A file where the target folder should be counts as no folder.
    Write(QStringLiteral("file"), "f");
    EXPECT_TRUE(Relink(QStringLiteral("file"), QStringLiteral("ref")));
    EXPECT_EQ(ReadHost(H(QStringLiteral("file"))), QByteArray("f"));
}

TEST_F(RelinkTest, ReadOnlyTargetFileIsReplaced) {
    Write(QStringLiteral("ref/a.dll"), "new");
    Write(QStringLiteral("old/a.dll"), "old");
    ASSERT_TRUE(fs::SetFileAttributes(QStringLiteral("D:\\old\\a.dll"), fs::kAttrReadOnly));
    EXPECT_TRUE(Relink(QStringLiteral("old"), QStringLiteral("ref")));
    EXPECT_TRUE(SameFile(QStringLiteral("old/a.dll"), QStringLiteral("ref/a.dll")));
    EXPECT_EQ(FilesBelow(H(QStringLiteral("temp147"))), QStringList());
}

TEST_F(RelinkTest, LeftoverStagedNamesDoNotStopARelink) {
    Write(QStringLiteral("ref/a.dll"), "new");
    Write(QStringLiteral("ref/b.dll"), "new b");
    Write(QStringLiteral("ref/s/c.dll"), "new c");
    Write(QStringLiteral("v1/a.dll"), "v1");
    Write(QStringLiteral("v2/a.dll"), "v2");
    Write(QStringLiteral("v2/b.dll"), "v2 b");
    Write(QStringLiteral("v2/s/c.dll"), "v2 c");
    // Runs that were killed after staging left their names behind: with this tag, with
    // another, read-only, in a subfolder. A reference's own staged name is never linked.
    Write(QStringLiteral("v1/$tarnwick-staged.0123abcd"), "stale");
    Write(QStringLiteral("v2/$TARNWICK-STAGED.77777777"), "stale other");
    Write(QStringLiteral("v2/s/$tarnwick-staged.0123abcd"), "stale deep");
    ASSERT_TRUE(fs::SetFileAttributes(QStringLiteral("D:\\v2\\$TARNWICK-STAGED.77777777"),
                                      fs::kAttrReadOnly));
    Write(QStringLiteral("ref/$tarnwick-staged.55555555"), "stale in the reference");
    EXPECT_TRUE(Relink(QStringLiteral("v1"), QStringLiteral("ref")));
    // v1 is already a link of ref: relinking it again, then the next folder with the same tag.
    EXPECT_TRUE(Relink(QStringLiteral("v1"), QStringLiteral("ref")));
    EXPECT_TRUE(Relink(QStringLiteral("v2"), QStringLiteral("ref")));
    for (const char* name : {"v1/a.dll", "v2/a.dll"})
        EXPECT_TRUE(SameFile(QString::fromLatin1(name), QStringLiteral("ref/a.dll"))) << name;
    EXPECT_TRUE(SameFile(QStringLiteral("v2/b.dll"), QStringLiteral("ref/b.dll")));
    EXPECT_TRUE(SameFile(QStringLiteral("v2/s/c.dll"), QStringLiteral("ref/s/c.dll")));
    // Moving a staged name over a name of the same file leaves no second name behind, and
    // the stale names are gone.
    EXPECT_EQ(FilesBelow(H(QStringLiteral("v1"))),
              QStringList({QStringLiteral("a.dll"), QStringLiteral("b.dll")}));
    EXPECT_EQ(
        FilesBelow(H(QStringLiteral("v2"))),
        QStringList({QStringLiteral("a.dll"), QStringLiteral("b.dll"), QStringLiteral("s/c.dll")}));
    EXPECT_EQ(LinkCount(H(QStringLiteral("ref/a.dll"))), 3u);
    EXPECT_EQ(FilesBelow(H(QStringLiteral("temp147"))), QStringList());
}

TEST_F(RelinkTest, StopsAtTheFirstFileThatCannotBeLinked) {
    Write(QStringLiteral("ref/a.dll"), "new");
    Write(QStringLiteral("old/a.dll"), "old");
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::CreateLink && path.endsWith(QStringLiteral("\\ref\\a.dll"))
                   ? fs::Error::AccessDenied
                   : fs::Error::None;
    });
    EXPECT_FALSE(Relink(QStringLiteral("old"), QStringLiteral("ref")));
    fs::SetFaultHook({});
    EXPECT_EQ(ReadHost(H(QStringLiteral("old/a.dll"))), QByteArray("old"));

    // A move that keeps failing leaves the target's file in place, and its name.
    fs::SetFaultHook([](fs::FileOperation op, const QString&) {
        return op == fs::FileOperation::Move ? fs::Error::SharingViolation : fs::Error::None;
    });
    EXPECT_FALSE(Relink(QStringLiteral("old"), QStringLiteral("ref")));
    fs::SetFaultHook({});
    EXPECT_EQ(ReadHost(H(QStringLiteral("old/a.dll"))), QByteArray("old"));
}

TEST_F(RelinkTest, SymbolicLinksAreLinkedAsLinks) {
    Write(QStringLiteral("outside/secret.dll"), "outside");
    QDir().mkpath(H(QStringLiteral("ref")));
    ASSERT_TRUE(QFile::link(H(QStringLiteral("outside")), H(QStringLiteral("ref/dirlink"))));
    Write(QStringLiteral("old/secret.dll"), "target's own");
    EXPECT_TRUE(Relink(QStringLiteral("old"), QStringLiteral("ref")));
    // The link itself got the new name; nothing was followed into the folder it points to.
    EXPECT_TRUE(QFileInfo(H(QStringLiteral("old/dirlink"))).isSymLink());
    EXPECT_EQ(ReadHost(H(QStringLiteral("old/secret.dll"))), QByteArray("target's own"));
    EXPECT_EQ(ReadHost(H(QStringLiteral("outside/secret.dll"))), QByteArray("outside"));
    EXPECT_EQ(FilesBelow(H(QStringLiteral("outside"))), QStringList(QStringLiteral("secret.dll")));
}

// What stops a link or a move is lifted by the ownership commands, wherever it sits.
struct Protected {
    const char* what;
    const char* path;  // below the drive
};

class RelinkEscalationTest : public RelinkTest, public ::testing::WithParamInterface<Protected> {
  protected:
    void TearDown() override {
        for (const char* path : {"ref/a.dll", "ref", "old/a.dll", "old"})
            fs::ClearProtectionFlags(QStringLiteral("D:\\") +
                                     QString::fromLatin1(path).replace(u'/', u'\\'));
        RelinkTest::TearDown();
    }
};

TEST_P(RelinkEscalationTest, ImmutableNamesAreTakenOverAndRelinked) {
    Write(QStringLiteral("ref/a.dll"), "new");
    Write(QStringLiteral("ref/b.dll"), "new b");
    Write(QStringLiteral("old/a.dll"), "old");
    Write(QStringLiteral("old/b.dll"), "old b");
    const QString path =
        QStringLiteral("D:\\") + QString::fromLatin1(GetParam().path).replace(u'/', u'\\');
    ASSERT_TRUE(fs::SetProtectionFlags(path, true, false));
    ASSERT_TRUE(fs::HasProtectionFlags(path));
    // The flag really stops the plain link and rename.
    const QByteArray probe = QFile::encodeName(H(QStringLiteral("old/probe")));
    const bool plain = ::link(QFile::encodeName(H(QStringLiteral("ref/a.dll"))).constData(),
                              probe.constData()) == 0 &&
                       ::rename(probe.constData(),
                                QFile::encodeName(H(QStringLiteral("old/a.dll"))).constData()) == 0;
    ::unlink(probe.constData());
    ASSERT_FALSE(plain);

    EXPECT_TRUE(Relink(QStringLiteral("old"), QStringLiteral("ref")));
    EXPECT_FALSE(fs::HasProtectionFlags(path));
    EXPECT_TRUE(SameFile(QStringLiteral("old/a.dll"), QStringLiteral("ref/a.dll")));
    EXPECT_TRUE(SameFile(QStringLiteral("old/b.dll"), QStringLiteral("ref/b.dll")));
    EXPECT_EQ(ReadHost(H(QStringLiteral("old/a.dll"))), QByteArray("new"));
    EXPECT_EQ(FilesBelow(H(QStringLiteral("old"))),
              QStringList({QStringLiteral("a.dll"), QStringLiteral("b.dll")}));
    EXPECT_EQ(FilesBelow(H(QStringLiteral("temp147"))), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Flags, RelinkEscalationTest,
                         ::testing::Values(Protected{"ReferenceFile", "ref/a.dll"},
                                           Protected{"TargetFile", "old/a.dll"},
                                           Protected{"TargetFolder", "old"}),
                         [](const ::testing::TestParamInfo<Protected>& info) {
                             return std::string(info.param.what);
                         });

TEST_F(RelinkTest, JournalRecordsFoldersAndTheSweepClearsWhatAKilledRunLeft) {
    Write(QStringLiteral("ref/a.dll"), "new");
    Write(QStringLiteral("done/a.dll"), "done");
    Write(QStringLiteral("old/a.dll"), "old");
    Write(QStringLiteral("old/s/b.dll"), "old b");
    {
        RelinkJournal journal;
        ASSERT_TRUE(journal.open(root));
        EXPECT_TRUE(RelinkFolder(root, QStringLiteral("D:\\done"), QStringLiteral("D:\\ref"),
                                 QStringLiteral("1"), &journal));
        // A folder that is no folder is not recorded.
        EXPECT_TRUE(RelinkFolder(root, QStringLiteral("D:\\none"), QStringLiteral("D:\\ref"),
                                 QStringLiteral("1"), &journal));
        // As a run killed while it worked in old leaves it.
        EXPECT_TRUE(journal.begin(QStringLiteral("D:\\old")));
        EXPECT_EQ(UnfinishedRelinkFolders(root), QStringList(QStringLiteral("old")));
        // Not finished: the journal stays.
    }
    Write(QStringLiteral("old/$tarnwick-staged.1"), "staged");
    Write(QStringLiteral("old/s/$tarnwick-staged.1"), "staged deep");
    ASSERT_TRUE(
        fs::SetFileAttributes(QStringLiteral("D:\\old\\s\\$tarnwick-staged.1"), fs::kAttrReadOnly));
    // Not in the journal: the sweep does not walk there.
    Write(QStringLiteral("elsewhere/$tarnwick-staged.1"), "not looked at");
    // Lines a journal must not be trusted with.
    {
        QFile file(H(QStringLiteral("temp147/$tarnwick-relink.journal")));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("+..\\elsewhere\n+\\elsewhere\n+elsewhere\\..\n+D:\\elsewhere\n+");
    }
    Write(QStringLiteral("temp147/moved-aside.tmp"), "x");

    EXPECT_EQ(SweepScratch(root), kSweepRan);
    EXPECT_EQ(FilesBelow(H(QStringLiteral("old"))),
              QStringList({QStringLiteral("a.dll"), QStringLiteral("s/b.dll")}));
    EXPECT_TRUE(Exists(QStringLiteral("elsewhere/$tarnwick-staged.1")));
    // The journal stays for the next store cleanup, which knows what was relinked before.
    EXPECT_EQ(FilesBelow(H(QStringLiteral("temp147"))),
              QStringList(QStringLiteral("$tarnwick-relink.journal")));
    RelinkJournal journal;
    ASSERT_TRUE(journal.open(root));
    EXPECT_TRUE(journal.relinkedBefore(QStringLiteral("D:\\DONE")));
    EXPECT_TRUE(journal.relinkedBefore(QStringLiteral("D:\\old")));
    EXPECT_FALSE(journal.relinkedBefore(QStringLiteral("D:\\none")));
    EXPECT_FALSE(journal.relinkedBefore(QStringLiteral("D:\\elsewhere")));
    EXPECT_TRUE(RelinkFolder(root, QStringLiteral("D:\\old"), QStringLiteral("D:\\ref"),
                             QStringLiteral("2"), &journal));
    journal.finish();
    EXPECT_EQ(FilesBelow(H(QStringLiteral("temp147"))), QStringList());
    EXPECT_TRUE(SameFile(QStringLiteral("old/a.dll"), QStringLiteral("ref/a.dll")));
}

TEST_F(RelinkTest, StagedNameThatCannotBeRemovedKeepsTheJournalForTheSweep) {
    Write(QStringLiteral("ref/a.dll"), "new");
    Write(QStringLiteral("old/a.dll"), "old");
    // The move fails, and so does every deletion of the staged name during the relink.
    std::atomic<bool> relinking{true};
    fs::SetFaultHook([&](fs::FileOperation op, const QString& path) {
        if (!relinking) return fs::Error::None;
        if (op == fs::FileOperation::Move) return fs::Error::SharingViolation;
        if (op == fs::FileOperation::Delete && IsStagedName(path.section(u'\\', -1)))
            return fs::Error::SharingViolation;
        return fs::Error::None;
    });
    RelinkJournal journal;
    ASSERT_TRUE(journal.open(root));
    EXPECT_FALSE(RelinkFolder(root, QStringLiteral("D:\\old"), QStringLiteral("D:\\ref"),
                              QStringLiteral("t"), &journal));
    journal.finish();
    relinking = false;
    EXPECT_EQ(ReadHost(H(QStringLiteral("old/a.dll"))), QByteArray("old"));
    EXPECT_TRUE(Exists(QStringLiteral("old/$tarnwick-staged.t")));
    EXPECT_EQ(UnfinishedRelinkFolders(root), QStringList(QStringLiteral("old")));
    EXPECT_EQ(SweepScratch(root), kSweepRan);
    EXPECT_EQ(FilesBelow(H(QStringLiteral("old"))), QStringList(QStringLiteral("a.dll")));
    EXPECT_EQ(LinkCount(H(QStringLiteral("ref/a.dll"))), 1u);
}

}  // namespace
