// Relocation into 精简备份文件 and its undo on a small real component store whose files are
// hard-linked into System32, Inf and System32\Drivers; the fsutil stand-in lists the links.
#include "streamline/relocation.h"
#include "platform/files.h"
#include "platform/system.h"
#include "streamline/manifest_scan.h"
#include "support/test_environment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace tw;

const QString kToken = QStringLiteral("31bf3856ad364e35");
const QString kBackup = QStringLiteral("精简备份文件");
// Relative to the drive and written with forward slashes, so the same string serves as the tail of
// a host path and as a key in the maps that FilesWithInodes returns.
const QString kJournal = kBackup + QStringLiteral("/$tarnwick-moves.journal");

// Lets every run go on without a user: progress is answered with Continue and each message with
// kIdOk. Status texts and message ids are collected under one lock, so the lists stay whole if
// callbacks arrive on different threads.
class SilentView final : public StreamlineScanView {
  public:
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        std::lock_guard lock(mutex);
        if (event.kind == ProgressKind::Status) statuses << event.text;
        return ProgressAnswer::Continue;
    }
    int showMessage(const Message& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message.id);
        return kIdOk;
    }
    void showNoticeLater(const Message&) override {}
    std::mutex mutex;
    QStringList statuses;
    std::vector<int> messages;
};

// Uses lstat, so a symbolic link answers with its own inode and not with that of its target. A
// path that cannot be read gives 0, which means two missing paths compare equal; where presence
// matters, it has to be tested as well.
ino_t InodeOf(const QString& hostPath) {
    struct stat st = {};
    return ::lstat(QFile::encodeName(hostPath).constData(), &st) == 0 ? st.st_ino : 0;
}

// The marker text keeps a file that is absent or cannot be opened apart from one that is there but
// empty.
QByteArray ReadHost(const QString& hostPath) {
    QFile file(hostPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below a host folder, relative to it, with its inode.
QMap<QString, ino_t> FilesWithInodes(const QString& folder) {
    // Keys come out sorted, because QMap orders them. Folders are not listed, so a comparison of
    // two such maps says nothing about empty folders left behind; tests that care check those with
    // QFileInfo. QDir::System also brings in pipes and links to devices, and linked folders are
    // not entered.
    QMap<QString, ino_t> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), InodeOf(path));
    }
    return files;
}

// Gives each test its own drive D: with an empty component store. A test first builds folders and
// links on the host, then calls Scan to fill the state, Choose to mark families and RelocateChosen
// to move them. UndoStreamline needs only the root, since it works from what lies in the backup
// folder. Scan and Choose must be repeated before another relocation, because a completed one
// empties the choice.
class RelocationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        host = env.addDrive('D');
        state.root = QStringLiteral("D:\\");
        ASSERT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/Manifests"));
    }
    // The fault hook is set through the platform layer and not through this object, so it would
    // outlive a test that a fatal assertion ends early. Clearing it here keeps such a failure from
    // spreading to the next test.
    void TearDown() override { platform::SetFaultHook(nullptr); }

    // A version folder with its manifest; returns the folder name.
    QString Version(const QString& name, const QString& version, const QString& culture = "none") {
        // The counter fills the last field as 16 hexadecimal digits, so two folders never share a
        // name even with equal name, version and culture. The first call for netrtl.inf
        // 6.1.7601.17514 gives
        // amd64_netrtl.inf_31bf3856ad364e35_6.1.7601.17514_none_0000000000000001.
        const QString folder = QStringLiteral("amd64_%1_%2_%3_%4_%5")
                                   .arg(name, kToken, version, culture,
                                        QString("%1").arg(++hashes, 16, 16, QChar('0')));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and is
        // therefore allowed only in functions returning void.
        EXPECT_TRUE(tw::testing::WriteHostFile(
            host + "/Windows/WinSxS/Manifests/" + folder + ".manifest", "<assembly/>"));
        EXPECT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/" + folder));
        return folder;
    }
    // A store file, with further names (host paths relative to the drive).
    void StoreFile(const QString& folder, const QString& file, const QStringList& links = {}) {
        // The content is the folder and file name, so it differs between any two store files, and
        // a mix-up of the two versions of one family would show.
        const QString path = host + "/Windows/WinSxS/" + folder + "/" + file;
        ASSERT_TRUE(tw::testing::WriteHostFile(path, (folder + "/" + file).toUtf8()));
        for (const QString& link : links) {
            // A hard link needs its parent folder to exist, and both names must lie on one file
            // system. After the loop the file has one name in the store plus one for each entry in
            // links, all with the same inode.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(host + "/" + link).path()));
            ASSERT_EQ(::link(QFile::encodeName(path).constData(),
                             QFile::encodeName(host + "/" + link).constData()),
                      0)
                << link.toStdString();
        }
    }
    // Reads the store anew into state, so it has to run after the folders are built and again
    // after each relocation or undo whose result the next choice should see. The pause between
    // progress reports is set to zero to keep the tests fast.
    void Scan() {
        StreamlineTimings timings;
        timings.progressPause = 0;
        ASSERT_EQ(ScanManifests(state, view, &tree, timings), StreamlineScanResult::Loaded);
    }
    // Checks every family whose name is listed.
    void Choose(const QStringList& names) {
        // CollectChoice asks about each family by its position in category, group and member list;
        // the answer here depends on the name alone. Families that CollectChoice adds by itself,
        // such as the resources of a chosen driver, need not be in names.
        CollectChoice(state, [&](qsizetype c, qsizetype g, qsizetype f) {
            return names.contains(state.categories[c].groups[g].members[f].name);
        });
    }
    QStringList ChosenNames() const {
        QStringList names;
        for (const auto& f : state.chosen) names << f.name;
        return names;
    }
    // A target with a driver (its INF in Inf, its SYS in System32\Drivers, no PNF), a driver
    // resource family, and a language family of two versions linked into System32.
    void BuildFixture() {
        // The INF is written by hand and not through StoreFile, because it needs real text with a
        // class and a provider. Its second name in Windows/Inf is then linked by hand too.
        const QString driver = Version("netrtl.inf", "6.1.7601.17514");
        ASSERT_TRUE(tw::testing::WriteHostFile(host + "/Windows/WinSxS/" + driver + "/netrtl.inf",
                                               "[Version]\r\nClass=Net\r\nProvider=Realtek\r\n"));
        ASSERT_TRUE(QDir().mkpath(host + "/Windows/Inf"));
        ASSERT_EQ(
            ::link(
                QFile::encodeName(host + "/Windows/WinSxS/" + driver + "/netrtl.inf").constData(),
                QFile::encodeName(host + "/Windows/Inf/netrtl.inf").constData()),
            0);
        StoreFile(driver, "netrtl.sys", {"Windows/System32/Drivers/netrtl.sys"});
        resources = Version("netrtl.inf.resources", "6.1.7601.17514", "en-us");
        StoreFile(resources, "netrtl.inf_loc");
        // Two versions under one name and culture form a single family, so choosing
        // microsoft-windows-foo adds one entry to the choice but moves two version folders.
        language1 = Version("microsoft-windows-foo", "6.1.7600.16385", "de-de");
        language2 = Version("microsoft-windows-foo", "6.1.7601.17514", "de-de");
        StoreFile(language1, "foo.dll.mui");
        StoreFile(language2, "foo.dll.mui", {"Windows/System32/de-DE/foo.dll.mui"});
        // This file has three names in all: one in a subfolder of the store, one in System32 and
        // one directly in Windows. It covers nested store folders and files with more than one
        // outside name.
        StoreFile(language2, "sub/bar.dll", {"Windows/System32/bar.dll", "Windows/bar2.dll"});
        // The control family: tests that do not choose it use it to show that unchosen files stay
        // put.
        other = Version("microsoft-windows-bar", "6.1.7601.17514", "fr-fr");
        StoreFile(other, "bar.dll.mui", {"Windows/System32/fr-FR/bar.dll.mui"});
    }

    tw::testing::TestEnvironment env;
    // Host folder that stands for drive D:. Checks on disk start from here with forward slashes,
    // while the code under test takes and reports paths with backslashes.
    QString host;
    StreamlineState state;
    SilentView view;
    QList<StreamlineTreeCategory> tree;
    // Raised before use in Version, so the first folder made in a test ends in 1.
    int hashes = 0;
    // Folder names set by BuildFixture, empty until it has run.
    QString resources, language1, language2, other;
};

TEST_F(RelocationTest, TheChoiceBringsDriverFilesAndFamiliesNamedAfterTheDriver) {
    BuildFixture();
    Scan();
    ASSERT_EQ(state.categories.size(), 2);
    ASSERT_EQ(state.categories[0].title, "驱动");
    Choose({"netrtl.inf"});
    // The PNF appears although the fixture has no such file: the list holds the names a driver may
    // have, and a missing one is dealt with at the move.
    EXPECT_EQ(state.driverFiles,
              (QStringList{"Windows\\Inf\\netrtl.inf", "Windows\\Inf\\netrtl.pnf",
                           "Windows\\System32\\Drivers\\netrtl.sys"}));
    // Only netrtl.inf was checked. The resources family joins because its name begins with that of
    // the driver, and the next check shows that it also leaves the pool.
    EXPECT_EQ(ChosenNames(), (QStringList{"netrtl.inf", "netrtl.inf.resources"}));
    for (const auto& f : state.pool) EXPECT_NE(f.name, "netrtl.inf.resources");

    // Nothing checked: nothing chosen, no driver files.
    Choose({});
    // A new choice replaces the old one completely, so nothing from the driver chosen above may
    // remain.
    EXPECT_TRUE(state.chosen.isEmpty());
    EXPECT_TRUE(state.driverFiles.isEmpty());
}

TEST_F(RelocationTest, EveryNameMovesToTheMirroredPathAndUndoJoinsTheLinksAgain) {
    BuildFixture();
    // Taken before the scan, as the reference for both halves of the test: the moved layout is
    // computed from it, and the undo must reproduce it inode for inode.
    const QMap<QString, ino_t> before = FilesWithInodes(host);
    Scan();
    Choose({"netrtl.inf", "microsoft-windows-foo"});
    // Two names are checked but three families chosen: the driver, its resources and the language
    // family, whose two versions count once.
    ASSERT_EQ(ChosenNames().size(), 3);
    RelocationReport report;
    EXPECT_EQ(RelocateChosen(state, view, &report), RelocationOutcome::AllDone);
    EXPECT_TRUE(state.chosen.isEmpty());
    EXPECT_TRUE(report.skipped.isEmpty()) << report.skipped.join('\n').toStdString();
    // Zero means that the link names of every file were found without falling back to the listing
    // tool.
    EXPECT_EQ(report.toolListings, 0);

    // The System32 names sit at their mirrored paths as links of the moved store files.
    const QString b = host + "/" + kBackup + "/";
    for (const QString& name :
         {QString("Windows/System32/bar.dll"), QString("Windows/bar2.dll"),
          QString("Windows/System32/de-DE/foo.dll.mui"), QString("Windows/Inf/netrtl.inf"),
          QString("Windows/System32/Drivers/netrtl.sys")}) {
        EXPECT_FALSE(QFileInfo::exists(host + "/" + name)) << name.toStdString();
        // An equal inode proves that the name was renamed into the backup. A copy would have the
        // same content but a new inode, and the links would have come apart.
        EXPECT_EQ(InodeOf(b + name), before.value(name)) << name.toStdString();
    }
    EXPECT_EQ(InodeOf(b + "Windows/WinSxS/" + language2 + "/sub/bar.dll"),
              before.value("Windows/System32/bar.dll"));
    for (const QString& folder : {language1, language2, resources}) {
        EXPECT_FALSE(QFileInfo::exists(host + "/Windows/WinSxS/" + folder));
        EXPECT_TRUE(QFileInfo(b + "Windows/WinSxS/" + folder).isDir());
        EXPECT_TRUE(QFileInfo::exists(b + "Windows/WinSxS/Manifests/" + folder + ".manifest"));
    }
    // What was not chosen stays; nothing was deleted.
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/System32/fr-FR/bar.dll.mui"));
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + other));
    QMap<QString, ino_t> after = FilesWithInodes(host);
    // The log is left out because it is written during the run and is not part of what is moved.
    after.remove("Test.log");
    // remove returns true only if the key was there, so this line also checks that the run left a
    // journal in the backup folder.
    EXPECT_TRUE(after.remove(kJournal));
    QMap<QString, ino_t> expected;
    for (auto it = before.begin(); it != before.end(); ++it) {
        // Everything moves except the control family. Its link is excluded by its exact path, its
        // store file and manifest because both paths contain the folder name. For example,
        // Windows/bar2.dll is expected below the backup folder, while
        // Windows/System32/fr-FR/bar.dll.mui keeps its key.
        const bool moved =
            it.key() != "Windows/System32/fr-FR/bar.dll.mui" && !it.key().contains(other);
        expected.insert(moved ? kBackup + "/" + it.key() : it.key(), it.value());
    }
    EXPECT_EQ(after, expected);

    // Undo puts every name back; the links are one file again.
    const UndoResult undo = UndoStreamline(state.root, view);
    EXPECT_TRUE(undo.left.isEmpty()) << undo.left.join('\n').toStdString();
    EXPECT_FALSE(undo.restored.isEmpty());
    after = FilesWithInodes(host);
    after.remove("Test.log");
    EXPECT_EQ(after, before);
    // The map comparison cannot see empty folders, so the removal of the emptied backup tree needs
    // its own check.
    EXPECT_FALSE(QFileInfo::exists(host + "/" + kBackup));
    EXPECT_EQ(InodeOf(host + "/Windows/System32/bar.dll"),
              InodeOf(host + "/Windows/WinSxS/" + language2 + "/sub/bar.dll"));
}

TEST_F(RelocationTest, UndoLeavesNamesWhosePlaceIsTaken) {
    BuildFixture();
    Scan();
    Choose({"microsoft-windows-foo"});
    ASSERT_EQ(RelocateChosen(state, view), RelocationOutcome::AllDone);
    // Windows put a new bar.dll in place meanwhile.
    ASSERT_TRUE(tw::testing::WriteHostFile(host + "/Windows/System32/bar.dll", "new"));
    const UndoResult undo = UndoStreamline(state.root, view);
    // A name that cannot go back is reported relative to the root and with backslashes. The next
    // checks show that neither file is touched: the new one keeps its content and the moved one
    // stays in the backup.
    EXPECT_EQ(undo.left, QStringList{"Windows\\System32\\bar.dll"});
    EXPECT_EQ(ReadHost(host + "/Windows/System32/bar.dll"), "new");
    EXPECT_TRUE(QFileInfo::exists(host + "/" + kBackup + "/Windows/System32/bar.dll"));
    // The two other names of the same inode return although the System32 name is stuck, so each
    // name is undone on its own.
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + language2 + "/sub/bar.dll"));
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/bar2.dll"));
    // Only the folders of what was left stay.
    EXPECT_FALSE(QFileInfo::exists(host + "/" + kBackup + "/Windows/WinSxS"));
}

TEST_F(RelocationTest, UndoLeavesALinkInTheBackupFoldersPlace) {
    // The backup folder is a link to a folder outside the target that holds a mirrored name.
    const QString outside = env.makeFolder("outside");
    ASSERT_TRUE(tw::testing::WriteHostFile(outside + "/Windows/System32/bar.dll", "outside"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(host + "/" + kBackup).constData()),
              0);
    const UndoResult undo = UndoStreamline(state.root, view);
    // With a link in its place, the backup folder itself is what gets reported. Nothing below it
    // is visited, otherwise the outside file would have been moved into System32.
    EXPECT_EQ(undo.left, QStringList{kBackup});
    EXPECT_TRUE(undo.restored.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(host + "/Windows/System32/bar.dll"));
    EXPECT_EQ(ReadHost(outside + "/Windows/System32/bar.dll"), "outside");
    EXPECT_TRUE(QFileInfo(host + "/" + kBackup).isSymLink());
}

TEST_F(RelocationTest, ALinkAlreadyInTheBackupStaysAndAnotherFileThereIsNeverReplaced) {
    BuildFixture();
    // An earlier run left a link of the store file in the backup folder.
    StoreFile(language2, "kept.dll", {kBackup + "/Windows/System32/kept.dll"});
    const ino_t kept = InodeOf(host + "/" + kBackup + "/Windows/System32/kept.dll");
    Scan();
    Choose({"microsoft-windows-foo"});
    EXPECT_EQ(RelocateChosen(state, view), RelocationOutcome::AllDone);
    // The store name and the name already in the backup share one inode. The run therefore has to
    // accept the existing link as it is and still move the store name beside it.
    EXPECT_EQ(InodeOf(host + "/" + kBackup + "/Windows/System32/kept.dll"), kept);
    EXPECT_EQ(InodeOf(host + "/" + kBackup + "/Windows/WinSxS/" + language2 + "/kept.dll"), kept);

    // A different file at the backup path of a name is never replaced: the pass stops.
    ASSERT_TRUE(tw::testing::WriteHostFile(
        host + "/" + kBackup + "/Windows/System32/fr-FR/bar.dll.mui", "earlier"));
    Scan();
    Choose({"microsoft-windows-bar"});
    RelocationReport report;
    // The file at the backup path has another inode, so moving would destroy it. The family stays
    // chosen, and its System32 name remains in place.
    EXPECT_EQ(RelocateChosen(state, view, &report), RelocationOutcome::FamiliesLeft);
    EXPECT_EQ(ChosenNames(), QStringList{"microsoft-windows-bar"});
    EXPECT_EQ(ReadHost(host + "/" + kBackup + "/Windows/System32/fr-FR/bar.dll.mui"), "earlier");
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/System32/fr-FR/bar.dll.mui"));
    // The refusal names the file that blocks; nothing waits for a restart that cannot help.
    EXPECT_EQ(report.blocked, "D:\\" + kBackup + "\\Windows\\System32\\fr-FR\\bar.dll.mui");
    ASSERT_EQ(report.skipped.size(), 1);
    EXPECT_TRUE(report.skipped[0].endsWith(report.blocked));
    EXPECT_FALSE(report.journalFailed);
    // A move put off until restart would meet the same blocking file, so none may be registered.
    EXPECT_TRUE(platform::PendingRestartOperations().isEmpty());

    // The undo puts back what the first run moved; the blocking file and the link an earlier
    // run left stay where they are.
    const UndoResult undo = UndoStreamline(state.root, view);
    EXPECT_TRUE(undo.left.isEmpty()) << undo.left.join(' ').toStdString();
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + language2 + "/kept.dll"));
    EXPECT_EQ(ReadHost(host + "/" + kBackup + "/Windows/System32/fr-FR/bar.dll.mui"), "earlier");
    EXPECT_EQ(InodeOf(host + "/" + kBackup + "/Windows/System32/kept.dll"), kept);
    // The keys are sorted, so fr-FR comes before kept.dll. The exact list also shows that the
    // journal has gone although the folder stays.
    EXPECT_EQ(FilesWithInodes(host + "/" + kBackup).keys(),
              QStringList({"Windows/System32/fr-FR/bar.dll.mui", "Windows/System32/kept.dll"}));
}

TEST_F(RelocationTest, UndoPutsBackWhatTheRunsMovedAndNothingElse) {
    BuildFixture();
    // The backup folder holds files no run of this target moved there.
    const QStringList foreign = {"Windows/Fonts/font0.ttf", "Windows/Fonts/font1.ttf",
                                 "Windows/System32/de-DE/old.dll.mui"};
    for (const QString& name : foreign)
        ASSERT_TRUE(tw::testing::WriteHostFile(host + "/" + kBackup + "/" + name, name.toUtf8()));
    // Includes the foreign files at their backup paths, so the comparison after each undo also
    // proves that they have not moved.
    QMap<QString, ino_t> before = FilesWithInodes(host);
    const QString journal = host + "/" + kJournal;

    for (int run = 0; run < 2; ++run) {  // a second streamline after an undo works the same
        // The first run emptied the choice and the undo rebuilt the store, so the second pass
        // needs a fresh scan and choice.
        Scan();
        Choose({"microsoft-windows-foo", "microsoft-windows-bar"});
        ASSERT_EQ(RelocateChosen(state, view), RelocationOutcome::AllDone) << run;
        EXPECT_FALSE(QFileInfo::exists(host + "/Windows/System32/bar.dll")) << run;
        EXPECT_TRUE(QFileInfo(journal).isFile()) << run;
        const UndoResult undo = UndoStreamline(state.root, view);
        EXPECT_TRUE(undo.left.isEmpty()) << undo.left.join(' ').toStdString();
        for (const QString& path : undo.restored)
            EXPECT_FALSE(path.contains("Fonts") || path.contains("old.dll")) << path.toStdString();
        QMap<QString, ino_t> after = FilesWithInodes(host);
        after.remove("Test.log");
        EXPECT_EQ(after, before) << run;
        for (const QString& name : foreign) EXPECT_FALSE(QFileInfo::exists(host + "/" + name));
        // Nothing left to put back: the journal is gone, the foreign files keep the folder.
        EXPECT_FALSE(QFileInfo::exists(journal)) << run;
    }

    // An undo with nothing to undo changes nothing.
    const UndoResult nothing = UndoStreamline(state.root, view);
    EXPECT_TRUE(nothing.restored.isEmpty());
    EXPECT_TRUE(nothing.left.isEmpty());
    EXPECT_TRUE(nothing.skipped.isEmpty());
    QMap<QString, ino_t> after = FilesWithInodes(host);
    after.remove("Test.log");
    EXPECT_EQ(after, before);
}

TEST_F(RelocationTest, UndoTakesOnlyWhatTheJournalNamesAsItWasMoved) {
    BuildFixture();
    Scan();
    Choose({"microsoft-windows-foo"});
    ASSERT_EQ(RelocateChosen(state, view), RelocationOutcome::AllDone);
    // Someone put another file in place of a moved name in the backup, and lines that are no
    // record of a move (a line cut short by a kill last) were added to the journal.
    const QString replaced = host + "/" + kBackup + "/Windows/bar2.dll";
    // The moved bar2.dll shares its inode with two other names, which keep that inode in use. The
    // new file must therefore get a different number, and the journal's record no longer fits what
    // lies at this path.
    ASSERT_TRUE(QFile::remove(replaced));
    ASSERT_TRUE(tw::testing::WriteHostFile(replaced, "someone else's"));
    {
        QFile journal(host + "/" + kJournal);
        ASSERT_TRUE(journal.open(QIODevice::Append));
        // A record is a plus sign, an inode number, a space and a path relative to the root. These
        // lines break that in turn: no record at all, a path that climbs out of the root, and a
        // number that is not one.
        journal.write("garbage\n+12 ..\\Outside\\foo.dll\n+x Windows\\System32\\bar.dll\n+");
        // The cut-off record carries the real inode of the replacement file but only part of a
        // path and no line end, which is how a kill during a write would leave it.
        journal.write(QByteArray::number(quint64(InodeOf(replaced))) + " Windows\\bar");
    }
    const UndoResult undo = UndoStreamline(state.root, view);
    EXPECT_TRUE(undo.left.isEmpty()) << undo.left.join(' ').toStdString();
    EXPECT_FALSE(undo.restored.contains("Windows\bar2.dll"));
    EXPECT_EQ(ReadHost(replaced), "someone else's");
    EXPECT_FALSE(QFileInfo::exists(host + "/Windows/bar2.dll"));
    // The malformed line above names this path too, yet the valid record from the run still brings
    // the file back.
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/System32/bar.dll"));
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + language2 + "/sub/bar.dll"));
    // What is not ours is not listed again.
    EXPECT_FALSE(QFileInfo::exists(host + "/" + kJournal));
}

TEST_F(RelocationTest, AVersionFolderThatIsALinkMovesAsTheLinkItself) {
    const QString folder = Version("microsoft-windows-foo", "6.1.7601.17514", "de-de");
    // The version folder is a link to a folder elsewhere on the drive.
    ASSERT_TRUE(QDir(host + "/Windows/WinSxS/" + folder).removeRecursively());
    ASSERT_TRUE(tw::testing::WriteHostFile(host + "/Elsewhere/foo.dll", "elsewhere"));
    ASSERT_EQ(::symlink(QFile::encodeName(host + "/Elsewhere").constData(),
                        QFile::encodeName(host + "/Windows/WinSxS/" + folder).constData()),
              0);
    Scan();
    Choose({"microsoft-windows-foo"});
    ASSERT_EQ(RelocateChosen(state, view), RelocationOutcome::AllDone);
    EXPECT_TRUE(state.chosen.isEmpty());
    const QString moved = host + "/" + kBackup + "/Windows/WinSxS/" + folder;
    EXPECT_TRUE(QFileInfo(moved).isSymLink());
    // exists follows a link and is false for a dangling one, so isSymLink is asked as well to show
    // that the link itself has left.
    EXPECT_FALSE(QFileInfo::exists(host + "/Windows/WinSxS/" + folder) ||
                 QFileInfo(host + "/Windows/WinSxS/" + folder).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(host + "/" + kBackup + "/Windows/WinSxS/Manifests/" + folder +
                                  ".manifest"));
    EXPECT_EQ(ReadHost(host + "/Elsewhere/foo.dll"), "elsewhere");  // never followed

    const UndoResult undo = UndoStreamline(state.root, view);
    EXPECT_TRUE(undo.left.isEmpty());
    EXPECT_TRUE(QFileInfo(host + "/Windows/WinSxS/" + folder).isSymLink());
    EXPECT_EQ(ReadHost(host + "/Elsewhere/foo.dll"), "elsewhere");
}

TEST_F(RelocationTest, AFileTheIndexCannotAnswerForGoesToTheTool) {
    BuildFixture();
    // A name of a store file outside the drive's folder: its link count has it, no walk of
    // the drive finds it.
    const QString file = host + "/Windows/WinSxS/" + language1 + "/foo.dll.mui";
    // The store file now has a link count of 2, while a walk of the drive finds only one name.
    // That difference is what the relocation has to notice.
    ASSERT_EQ(::link(QFile::encodeName(file).constData(),
                     QFile::encodeName(env.stateDir() + "/foo.dll.mui").constData()),
              0);
    Scan();
    Choose({"microsoft-windows-foo"});
    RelocationReport report;
    EXPECT_EQ(RelocateChosen(state, view, &report), RelocationOutcome::AllDone);
    // Only this one file needs the tool; those of the second version have all their names on the
    // drive and are answered from the index.
    EXPECT_EQ(report.toolListings, 1);
    EXPECT_FALSE(QFileInfo::exists(host + "/Windows/System32/bar.dll"));
    // The name outside the drive is neither moved nor removed.
    EXPECT_TRUE(QFileInfo::exists(env.stateDir() + "/foo.dll.mui"));
}

TEST_F(RelocationTest, NamesInMoreFoldersThanAreHeldOpenAllMove) {
    // 150 names in 150 folders, each with its backup folder: more folders than the relocation
    // holds open at a time.
    const QString folder = Version("microsoft-windows-many", "6.1.7601.17514", "de-de");
    QStringList links;
    for (int i = 0; i < 150; ++i) links << QStringLiteral("Windows/System32/f%1/many.dll").arg(i);
    // Together with its store name the file has 151 names, all on one inode.
    StoreFile(folder, "many.dll", links);
    Scan();
    Choose({"microsoft-windows-many"});
    RelocationReport report;
    ASSERT_EQ(RelocateChosen(state, view, &report), RelocationOutcome::AllDone);
    EXPECT_EQ(report.toolListings, 0);
    // Read at the new place, after the move. The loop then requires every moved link to share it,
    // and after the undo it serves again as the reference for the original places.
    const ino_t inode = InodeOf(host + "/" + kBackup + "/Windows/WinSxS/" + folder + "/many.dll");
    for (const QString& link : links) {
        EXPECT_FALSE(QFileInfo::exists(host + "/" + link)) << link.toStdString();
        EXPECT_EQ(InodeOf(host + "/" + kBackup + "/" + link), inode) << link.toStdString();
    }
    const UndoResult undo = UndoStreamline(state.root, view);
    EXPECT_TRUE(undo.left.isEmpty());
    for (const QString& link : links) EXPECT_EQ(InodeOf(host + "/" + link), inode);
    EXPECT_FALSE(QFileInfo::exists(host + "/" + kBackup));
}

TEST_F(RelocationTest, AJournalThatCannotBeWrittenStopsBeforeAnyMove) {
    BuildFixture();
    const QString journal = host + "/" + kJournal;
    // Each entry puts something other than a regular file at the journal's path and returns
    // whether that worked. The first creates the backup folder along the way, the other two have
    // to make it beforehand.
    const std::function<bool()> blockers[] = {
        [&] { return QDir().mkpath(journal); },  // a folder of that name
        [&] {
            return QDir().mkpath(host + "/" + kBackup) &&
                   ::mkfifo(QFile::encodeName(journal).constData(), 0600) == 0;  // never waits
        },
        [&] {
            // Writes through this link would succeed and be discarded, so a run that followed it
            // would move files without any record for the undo.
            return QDir().mkpath(host + "/" + kBackup) &&
                   ::symlink("/dev/null", QFile::encodeName(journal).constData()) == 0;
        },
    };
    const QMap<QString, ino_t> before = FilesWithInodes(host);
    for (const auto& block : blockers) {
        ASSERT_TRUE(block());
        Scan();
        Choose({"microsoft-windows-foo"});
        RelocationReport report;
        EXPECT_EQ(RelocateChosen(state, view, &report), RelocationOutcome::FamiliesLeft);
        EXPECT_TRUE(report.journalFailed);
        EXPECT_EQ(ChosenNames(), QStringList{"microsoft-windows-foo"});
        QMap<QString, ino_t> after = FilesWithInodes(host);
        after.remove("Test.log");
        // Only the pipe and the link are listed by FilesWithInodes. For the folder this removes
        // nothing, which does no harm.
        after.remove(kJournal);  // the blocker itself
        EXPECT_EQ(after, before);
        // The next blocker needs the journal's path free again. For the link, only the link is
        // removed and not its target.
        ASSERT_TRUE(QDir(host + "/" + kBackup).removeRecursively());
    }
}

TEST_F(RelocationTest, ALockedFileEndsInARestartMoveAndLeavesTheRestChosen) {
    BuildFixture();
    Scan();
    Choose({"microsoft-windows-foo", "microsoft-windows-bar"});
    ASSERT_EQ(ChosenNames(), (QStringList{"microsoft-windows-foo", "microsoft-windows-bar"}));
    // The second version's System32 name is in use: every move of it fails.
    platform::SetFaultHook([](platform::FileOperation op, const QString& path) {
        return op == platform::FileOperation::Move && path.endsWith("System32\\bar.dll")
                   ? platform::Error::SharingViolation
                   : platform::Error::None;
    });
    EXPECT_EQ(RelocateChosen(state, view), RelocationOutcome::FamiliesLeft);
    platform::SetFaultHook(nullptr);
    // The last family went first and moved; the failure at foo's second version leaves foo
    // chosen with its first version already moved.
    EXPECT_EQ(ChosenNames(), QStringList{"microsoft-windows-foo"});
    EXPECT_FALSE(QFileInfo::exists(host + "/Windows/WinSxS/" + other));
    EXPECT_FALSE(QFileInfo::exists(host + "/Windows/WinSxS/" + language1));
    // The folder of the failed version stays in the store, so a later run finds it through the
    // family that is still chosen.
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + language2));
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/System32/bar.dll"));
    const auto pending = platform::PendingRestartOperations();
    // One locked name gives exactly one restart move, from its place in System32 to a path in the
    // backup folder.
    ASSERT_EQ(pending.size(), 1);
    EXPECT_TRUE(pending[0].first.endsWith("System32\\bar.dll")) << pending[0].first.toStdString();
    EXPECT_TRUE(pending[0].second.contains(kBackup)) << pending[0].second.toStdString();
}

TEST_F(RelocationTest, AMissingDriverFileCountsAsMovedAndABadDriverFileStopsTheRun) {
    BuildFixture();
    Scan();
    Choose({"netrtl.inf"});
    // Driver files are taken in the order INF, PNF, SYS. The INF moves, the absent PNF does not
    // stop the run, and only the SYS fails. Had the missing PNF counted as an error, the result
    // would be the same, but the failure must come from a file that exists.
    platform::SetFaultHook([](platform::FileOperation op, const QString& path) {
        return op == platform::FileOperation::Move && path.endsWith("Drivers\\netrtl.sys")
                   ? platform::Error::SharingViolation
                   : platform::Error::None;
    });
    EXPECT_EQ(RelocateChosen(state, view), RelocationOutcome::DriverFileFailed);
    platform::SetFaultHook(nullptr);
    // Driver files go before any family, so a failure among them leaves both the driver and its
    // resources chosen and the store untouched.
    EXPECT_EQ(ChosenNames().size(), 2);  // no family was moved
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + resources));
    EXPECT_TRUE(QFileInfo::exists(host + "/" + kBackup + "/Windows/Inf/netrtl.inf"));
}

TEST_F(RelocationTest, NamesLeadingOutsideTheRootAreSkipped) {
    // The target is a folder of the drive; a store file also has a name outside it.
    QDir().mkpath(host + "/Win/Windows/WinSxS/Manifests");
    // The root is now a folder below the drive, so a path can be on D: and still outside the
    // target. Version and StoreFile write below the drive's own Windows folder, so this store is
    // built by hand.
    state.root = QStringLiteral("D:\\Win\\");
    const QString folder = QStringLiteral(
                               "amd64_microsoft-windows-foo_%1_6.1.7601.17514_de-de_"
                               "0000000000000001")
                               .arg(kToken);
    ASSERT_TRUE(tw::testing::WriteHostFile(
        host + "/Win/Windows/WinSxS/Manifests/" + folder + ".manifest", "<assembly/>"));
    const QString file = host + "/Win/Windows/WinSxS/" + folder + "/foo.dll";
    ASSERT_TRUE(tw::testing::WriteHostFile(file, "foo"));
    ASSERT_TRUE(QDir().mkpath(host + "/Outside"));
    ASSERT_TRUE(QDir().mkpath(host + "/Win/Windows/System32"));
    ASSERT_EQ(::link(QFile::encodeName(file).constData(),
                     QFile::encodeName(host + "/Outside/foo.dll").constData()),
              0);
    ASSERT_EQ(::link(QFile::encodeName(file).constData(),
                     QFile::encodeName(host + "/Win/Windows/System32/foo.dll").constData()),
              0);
    Scan();
    Choose({"microsoft-windows-foo"});
    RelocationReport report;
    EXPECT_EQ(RelocateChosen(state, view, &report), RelocationOutcome::AllDone);
    EXPECT_TRUE(QFileInfo::exists(host + "/Outside/foo.dll"));
    // The backup folder belongs to the root, not to the drive: it appears in Win and nowhere above
    // it.
    EXPECT_FALSE(QFileInfo::exists(host + "/" + kBackup));
    EXPECT_TRUE(QFileInfo::exists(host + "/Win/" + kBackup + "/Windows/System32/foo.dll"));
    // The outside name is reported once and left alone, and the run still counts as AllDone
    // because it is not part of the target.
    EXPECT_EQ(report.skipped.size(), 1);
    EXPECT_TRUE(report.skipped.value(0).contains("\\Outside\\foo.dll"));

    // Relative paths with a parent or current component never reach a move.
    Relocation relocation(state.root, view);
    // Covers a parent component at the start, a current component, an empty component, forward
    // slashes with parents in the middle, and an empty path. Each is refused before a file is
    // touched and adds one entry to the skipped list, which makes the five checked below.
    for (const QString& bad : {QString("..\\Outside\\foo.dll"), QString("Windows\\.\\x"),
                               QString("Windows\\\\x"), QString("a/../../b"), QString()}) {
        EXPECT_FALSE(relocation.MoveToBackup(bad)) << bad.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(host + "/Outside/foo.dll"));
    EXPECT_EQ(relocation.skipped().size(), 5);
}

}  // namespace
