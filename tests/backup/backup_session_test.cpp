/*
 * Runs a BackupSession against a small folder-drive target, with a scripted view in place of the
 * dialog and a recorder in place of real power actions, then checks messages, view state, the WIM
 * file and the stored files. SetUp provides the drives, Open starts a session and waits for its
 * opening load, and Backup runs one capture to its end. The engine works on its own thread, so a
 * command that starts work is followed by waitUntilIdle before results are read, and values
 * changed inside view callbacks are atomic. Each view is declared before its session and so
 * outlives it.
 */
#include "backup/backup_session.h"

#include "backup/backup_messages.h"
#include "backup/exclusion_list.h"
#include "backup_fixture.h"
#include "imaging/wimgapi.h"
#include "support/special_files.h"
#include "support/test_environment.h"
#include "toolkit/toolkit_messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using tw::BackupMessage;
using tw::BackupSession;
using tw::test::ScriptedBackupView;

// Replaces the engine's pauses with a function that returns at once, so that the tests do not wait
// for delays meant for a person at the screen.
tw::BackupTimings Quick() {
    tw::BackupTimings t;
    t.pause = [](int) {};
    t.watchPeriod = 5;
    return t;
}

// The view hands out message ids as plain ints, hence the cast. The position is not looked at;
// tests that care about order compare the vector or its last elements.
bool Has(const std::vector<int>& ids, BackupMessage id) {
    return std::find(ids.begin(), ids.end(), int(id)) != ids.end();
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray ReadHost(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class BackupSessionTest : public ::testing::Test {
  protected:
    // A fatal failure here makes googletest skip the test body, so the tests can rely on both
    // drives being there.
    void SetUp() override {
        ASSERT_TRUE(fixture.ok()) << fixture.error().toStdString();
        wimHost = fixture.backups + QStringLiteral("/sys.wim");
    }

    // A session whose file is E:\sys.wim, opened and idle.
    std::unique_ptr<BackupSession> Open(ScriptedBackupView& view) {
        // The answer must be in place before start(), because a target without a stored path makes
        // the opening load ask for a file. Without it the view returns no file, which counts as a
        // cancelled chooser.
        view.chosenFile = QStringLiteral("E:\\sys.wim");
        auto session = std::make_unique<BackupSession>(view, power, QStringLiteral("D:\\"),
                                                       QString(), Quick());
        // Set before start() as well: an answer callback may ask the session for its state while
        // the opening load is still running.
        view.session = session.get();
        session->start();
        session->waitUntilIdle();
        return session;
    }

    // ASSERT_TRUE leaves only this helper, not the calling test. A refused command is therefore
    // recorded as a failure, and the test goes on to its own checks.
    void Backup(BackupSession& session) {
        ASSERT_TRUE(session.backupCommand());
        session.waitUntilIdle();
    }

    tw::test::BackupFixture fixture;
    tw::test::RecordingPower power;
    QString wimHost;
};

TEST_F(BackupSessionTest, OpeningWithoutStoredPathAsksAndStoresTheChosenFile) {
    ScriptedBackupView view;
    auto session = Open(view);
    // Comparing the whole vector also proves that no other box came up, for example about a
    // missing exclusion list.
    EXPECT_EQ(view.messageIds(), std::vector<int>{int(BackupMessage::NoBackupSet)});
    EXPECT_EQ(view.choosers(), 1);
    EXPECT_TRUE(session->fileOpen());
    EXPECT_EQ(tw::ReadBackupPath(QStringLiteral("D:\\")), QStringLiteral("E:\\sys.wim"));
    EXPECT_TRUE(view.rows().empty());
    EXPECT_EQ(session->names().comparedName, session->names().productName);
    EXPECT_FALSE(session->names().productName.isEmpty());
    EXPECT_FALSE(session->names().displayName.isEmpty());
    EXPECT_EQ(tw::ExclusionList::instance().entries(), tw::ExclusionList::BuiltIn());
    EXPECT_EQ(view.statuses().first(), QStringLiteral("正在加载注册表，请耐心等待……"));
    EXPECT_EQ(view.statuses().last(), QString());

    // A second opening finds the stored path and asks nothing.
    session.reset();
    ScriptedBackupView again;
    auto second = Open(again);
    EXPECT_TRUE(again.messageIds().empty());
    // Open has filled in chosenFile for this view too, so only the count of choosers shows that
    // the file came from the stored path.
    EXPECT_EQ(again.choosers(), 0);
    EXPECT_TRUE(second->fileOpen());
}

TEST_F(BackupSessionTest, ChooserCancelledLeavesNoFileAndBackupRefused) {
    ScriptedBackupView view;
    // Built by hand because Open would supply a file. With chosenFile left empty, the chooser
    // returns nothing, as after Cancel.
    auto session =
        std::make_unique<BackupSession>(view, power, QStringLiteral("D:\\"), QString(), Quick());
    session->start();
    session->waitUntilIdle();
    EXPECT_FALSE(session->fileOpen());
    // The refusal comes back from the command itself, so there is no work to wait for before the
    // messages are read.
    EXPECT_FALSE(session->backupCommand());
    EXPECT_TRUE(Has(view.messageIds(), BackupMessage::NoBackupPath));
}

// The four paths checked below cover the rules of the built-in list: a listed file is left out, a
// longer name that begins the same stays, and a listed folder stays as an empty folder while its
// contents are left out.
TEST_F(BackupSessionTest, CaptureLeavesOutTheListedPathsAndRecordsTheNames) {
    ASSERT_TRUE(tw::testing::WriteHostFile(fixture.target + "/pagefile.sys", "p"));
    ASSERT_TRUE(tw::testing::WriteHostFile(fixture.target + "/pagefile.sys.bak", "b"));
    QDir().mkpath(fixture.target + "/Windows/Temp");
    ASSERT_TRUE(tw::testing::WriteHostFile(fixture.target + "/Windows/Temp/a.log", "l"));
    ScriptedBackupView view;
    auto session = Open(view);
    view.after = tw::AfterOperation::Reboot;
    // The markup is there on purpose: the row must show it unchanged, while the text read back
    // from the WIM file is cut at the first tag.
    view.description = QStringLiteral("first<b>x</b>");
    Backup(*session);

    ASSERT_EQ(view.rows().size(), 1u) << view.messages().size();
    EXPECT_EQ(view.rows()[0][2], QStringLiteral("first<b>x</b>"));
    EXPECT_EQ(tw::test::WimImageCount(wimHost), 1);
    const QStringList paths = tw::test::WimPaths(wimHost, 1);
    EXPECT_FALSE(paths.contains(QStringLiteral("/pagefile.sys")));
    EXPECT_TRUE(paths.contains(QStringLiteral("/pagefile.sys.bak")));
    EXPECT_TRUE(paths.contains(QStringLiteral("/Windows/Temp")));
    EXPECT_FALSE(paths.contains(QStringLiteral("/Windows/Temp/a.log")));
    EXPECT_TRUE(paths.contains(QStringLiteral("/Windows/System32/config/SOFTWARE")));
    // The exact vector shows that the action is asked for once, after the capture. The recorder
    // only notes it, so nothing restarts.
    EXPECT_EQ(power.actions(), std::vector<tw::AfterOperation>{tw::AfterOperation::Reboot});
    EXPECT_FALSE(session->busy());
    EXPECT_TRUE(session->viewState().canBackup);
    // A finished capture does not select its new row. Restoring becomes possible once a row is
    // clicked, as the next test does with listClicked(0).
    EXPECT_FALSE(session->viewState().canRestore);
    EXPECT_FALSE(view.progress().empty());
    EXPECT_TRUE(view.statuses().contains(QStringLiteral("正在准备数据，请你等待……")));
    EXPECT_TRUE(view.statuses().contains(QStringLiteral("扫描完成！")));

    // A new opening lists the image with what the capture wrote into its information.
    const tw::TargetNames names = session->names();
    // The names had to be copied before this line, since the session that owns them ends here.
    // Ending it also makes the next opening read the images from the file.
    session.reset();
    ScriptedBackupView again;
    auto second = Open(again);
    ASSERT_EQ(second->images().size(), 1u);
    const tw::ImageRecord record = second->images()[0];
    EXPECT_EQ(record.name, names.comparedName);
    EXPECT_EQ(record.description, names.productName);
    EXPECT_EQ(record.flags, names.edition);
    EXPECT_EQ(record.displayName, names.displayName);
    // Written as it is; read back it ends before the "<".
    EXPECT_EQ(record.displayDescription, QStringLiteral("first"));
    // Size and time differ from run to run, so only lower bounds are checked.
    EXPECT_GT(record.size, 0u);
    EXPECT_GT(record.creationTime, 1600000000);
}

// The order matters: the original bytes are read before the capture and the file is changed after
// it, so equal bytes at the end can only come from the image.
TEST_F(BackupSessionTest, RestoreWritesTheChosenImageBackWithoutExclusions) {
    const QString file = fixture.target + "/Windows/System32/config/SOFTWARE";
    const QByteArray original = ReadHost(file);
    ScriptedBackupView view;
    auto session = Open(view);
    Backup(*session);
    ASSERT_EQ(view.rows().size(), 1u);
    ASSERT_TRUE(tw::testing::WriteHostFile(file, "changed"));

    // Both are needed: the view's row is what chosenRow() reports to the engine, while listClicked
    // is the event that updates canRestore.
    view.row = 0;
    session->listClicked(0);
    EXPECT_TRUE(session->viewState().canRestore);
    view.after = tw::AfterOperation::PowerOff;
    // Cancel on the format question does not cancel the restore. The image is applied over the
    // existing files, which is why formats() stays 0 and the restore still succeeds.
    view.answer = [](const tw::Message& m) {
        return m.is(BackupMessage::FormatQuestion) ? tw::kIdCancel : tw::kIdOk;
    };
    ASSERT_TRUE(session->restoreCommand());
    session->waitUntilIdle();
    EXPECT_TRUE(session->restoreFlag());
    EXPECT_EQ(view.formats(), 0);
    EXPECT_EQ(ReadHost(file), original);
    EXPECT_FALSE(Has(view.messageIds(), BackupMessage::ApplyFailed));
    // Only the last action is compared, because the capture before it has left an entry in the
    // recorder too.
    EXPECT_EQ(power.actions().back(), tw::AfterOperation::PowerOff);

    // During a restore nothing is excluded: the process handler shows every path.
    int32_t include = 1;
    const std::u16string path = u"D:\\pagefile.sys";
    // Calls the handler as the imaging library does for each path. The last argument points to the
    // include flag, which a handler clears to leave a path out. This path is on the built-in list,
    // so a flag still at 1 shows that the list is not applied after a restore.
    session->handleImagingMessage(tw::imaging::WIM_MSG_PROCESS, uintptr_t(path.c_str()),
                                  intptr_t(&include));
    EXPECT_EQ(include, 1);
    EXPECT_EQ(session->statusText(), QStringLiteral("正在扫描：D:\\pagefile.sys"));
}

TEST_F(BackupSessionTest, RestoreAsksAboutADifferentNameOnlyAndCancelStops) {
    ScriptedBackupView view;
    auto session = Open(view);
    Backup(*session);
    ASSERT_EQ(session->images().size(), 1u);
    // An image of another system.
    {
        // Edits the image's information in the file directly, past the session, so that the name
        // no longer fits the target while everything else in the record stays.
        tw::imaging::WimHandle wim = tw::imaging::WIMCreateFile(
            QStringLiteral("E:\\sys.wim"), tw::imaging::GENERIC_READ | tw::imaging::GENERIC_WRITE,
            tw::imaging::WIM_OPEN_EXISTING, 0, 0, nullptr);
        ASSERT_NE(wim, nullptr);
        tw::imaging::WimHandle image = tw::imaging::WIMLoadImage(wim, 1);
        QString text;
        ASSERT_TRUE(tw::imaging::WIMGetImageInformationText(image, &text));
        tw::ImageRecord record = tw::ParseImageInformation(text);
        record.name = QStringLiteral("Other <i>system</i>");
        const QString out = tw::WriteImageInformation(text, record);
        // The length is in bytes, while size() counts UTF-16 units of two bytes each, hence the
        // factor 2.
        EXPECT_TRUE(tw::imaging::WIMSetImageInformation(image, out.utf16(), out.size() * 2));
        // The image handle belongs to the file handle, so it is closed first. Both are closed
        // before the session opens the same file again.
        tw::imaging::WIMCloseHandle(image);
        tw::imaging::WIMCloseHandle(wim);
    }
    // The session's image list dates from before the edit. Opening the file again makes it read
    // the changed name.
    ASSERT_TRUE(session->openFile(QStringLiteral("E:\\sys.wim")));
    view.row = 0;
    view.answer = [](const tw::Message& m) {
        return m.is(BackupMessage::NameMismatch) ? tw::kIdCancel : tw::kIdOk;
    };
    // The name question is asked inside the command, before any work is queued, so Cancel shows up
    // as a false result and the restore flag stays unset.
    EXPECT_FALSE(session->restoreCommand());
    const std::vector<tw::Message> shown = view.messages();
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().is(BackupMessage::NameMismatch));
    // Only the part before the "<" is looked for, so the check does not depend on how the markup
    // is treated.
    EXPECT_TRUE(shown.back().text.contains(QStringLiteral("Other ")));
    EXPECT_FALSE(session->restoreFlag());

    // This time the different name is accepted. Cancelling the format question again leads to a
    // restore without formatting.
    view.answer = [](const tw::Message& m) {
        return m.is(BackupMessage::FormatQuestion) ? tw::kIdCancel : tw::kIdOk;
    };
    ASSERT_TRUE(session->restoreCommand());
    session->waitUntilIdle();
    EXPECT_FALSE(Has(view.messageIds(), BackupMessage::ArchitectureMismatch));
}

TEST_F(BackupSessionTest, CloseWhileBusyAbortsTheCaptureAndTheFileKeepsItsImages) {
    ScriptedBackupView view;
    auto session = Open(view);
    Backup(*session);
    ASSERT_EQ(tw::test::WimImageCount(wimHost), 1);
    // The whole file is kept for a byte-by-byte comparison, which is stricter than counting
    // images: an aborted capture must not leave even unused data behind.
    const QByteArray before = ReadHost(wimHost);

    std::atomic<int> sent{0};
    std::atomic<bool> closeAllowed{true};
    // Asks to close from inside the third piece of work sent to the UI, so the request arrives
    // while the capture is surely running. The counter makes it happen once, although more work
    // follows.
    view.beforeUiWork = [&] {
        if (++sent == 3) closeAllowed = session->requestClose();
    };
    // OK to the close question agrees to abort. requestClose still returns false, because the
    // dialog has to stay until the capture has stopped.
    view.answer = [](const tw::Message&) { return tw::kIdOk; };
    Backup(*session);
    EXPECT_FALSE(closeAllowed);
    const std::vector<tw::Message> shown = view.messages();
    ASSERT_GE(shown.size(), 2u);
    // The question is the last box but one and the capture's failure the last, so the abort was
    // reported as a result of the closing and not before it.
    EXPECT_TRUE(shown[shown.size() - 2].is(BackupMessage::CloseWhileBusy));
    EXPECT_TRUE(shown.back().is(BackupMessage::CaptureFailed));
    EXPECT_EQ(shown.back().text, QStringLiteral("备份出错！错误代号：1235"));
    EXPECT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(session->images().size(), 1u);
    EXPECT_EQ(tw::test::WimImageCount(wimHost), 1);
    EXPECT_EQ(ReadHost(wimHost), before);
    // An aborted capture has no after-operation action.
    EXPECT_TRUE(power.actions().size() == 1);
    // The callback refers to the two atomics, which are declared after the session and destroyed
    // before it. Clearing it keeps later UI work from reaching them.
    view.beforeUiWork = {};
    EXPECT_TRUE(session->requestClose());
}

// Messages are fed straight into the handler. Of the six sent, three are shown: the first retry,
// the first warning, which is answered with Ignore, and the error. The second warning, the info
// and the second retry after the Ignore are silent; an error is shown even then.
TEST_F(BackupSessionTest, IgnoreOnAWarningSilencesLaterBoxesUntilTheNextOperation) {
    ScriptedBackupView view;
    auto session = Open(view);
    namespace wim = tw::imaging;
    const std::u16string path = u"D:\\x.sys";
    const auto send = [&](uint32_t message) {
        session->handleImagingMessage(message, uintptr_t(path.c_str()),
                                      intptr_t(wim::ERROR_ACCESS_DENIED));
    };
    view.answer = [](const tw::Message& m) {
        return m.is(BackupMessage::ImagingWarning) ? tw::kIdIgnore : tw::kIdRetry;
    };
    // The opening has shown boxes of its own, so the count so far is taken and those are dropped
    // from the copy below.
    const size_t start = view.messages().size();
    send(wim::WIM_MSG_RETRY);
    send(wim::WIM_MSG_WARNING);
    send(wim::WIM_MSG_WARNING);
    send(wim::WIM_MSG_INFO);
    send(wim::WIM_MSG_RETRY);
    send(wim::WIM_MSG_ERROR);
    std::vector<tw::Message> shown = view.messages();
    shown.erase(shown.begin(), shown.begin() + long(start));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shown[0].is(BackupMessage::ImagingRetry));
    EXPECT_TRUE(shown[1].is(BackupMessage::ImagingWarning));
    EXPECT_TRUE(shown[2].is(BackupMessage::ImagingError));
    EXPECT_EQ(shown[2].text, QStringLiteral("D:\\x.sys 错误说明：拒绝访问。\r\n"));
    EXPECT_EQ(shown[2].caption, QStringLiteral("严重错误"));
    // Neither Retry nor Ignore stops the operation; the word stays 0 until a box is answered with
    // Abort.
    EXPECT_EQ(session->abortWord(), 0u);

    // The next operation shows them again; Abort sets the abort word.
    Backup(*session);
    view.answer = [](const tw::Message&) { return tw::kIdAbort; };
    // An info message was silent before the capture. That it is shown now proves that starting an
    // operation has reset the Ignore.
    send(wim::WIM_MSG_INFO);
    EXPECT_TRUE(view.messages().back().is(BackupMessage::ImagingInfo));
    EXPECT_EQ(session->abortWord(), wim::WIM_MSG_ABORT_IMAGE);
}

TEST_F(BackupSessionTest, UnreadableFileReportedAndPathForgotten) {
    ASSERT_TRUE(tw::testing::WriteHostFile(fixture.backups + "/bad.wim", "not a wim file"));
    ScriptedBackupView view;
    auto session = Open(view);
    EXPECT_FALSE(session->openFile(QStringLiteral("E:\\bad.wim")));
    EXPECT_TRUE(view.messages().back().is(BackupMessage::WimNotOpened));
    // Open had set E:\sys.wim, so an empty path means that a failed opening also drops the file
    // chosen before.
    EXPECT_TRUE(session->imagePath().isEmpty());
}

TEST_F(BackupSessionTest, TheOpeningLoadIsUnderWayUntilItEnds) {
    ScriptedBackupView view;
    // Three values: -1 means that the box was never shown, 0 that it came outside the load, 1 that
    // it came during it. A missing box therefore cannot pass for a good result.
    std::atomic<int> seen{-1};
    view.answer = [&](const tw::Message& m) {
        if (m.is(BackupMessage::NoBackupSet)) seen = view.session->loading() ? 1 : 0;
        return tw::kIdOk;
    };
    auto session = Open(view);
    EXPECT_EQ(seen.load(), 1);
    EXPECT_FALSE(session->loading());
}

TEST_F(BackupSessionTest, ACaptureThatThrowsEndsTheBusyStateAndIsShown) {
    ScriptedBackupView view;
    auto session = Open(view);
    // Memory runs out while the new image's row is listed, the file and callback held.
    std::atomic<bool> armed{true};
    view.beforeRow = [&armed] {
        // exchange makes the throw happen once. Later rows are added normally, so a failure that
        // followed would not be this callback's doing.
        if (armed.exchange(false)) throw std::bad_alloc();
    };
    ASSERT_TRUE(session->backupCommand());
    session->waitUntilIdle();
    EXPECT_FALSE(armed.load());
    const std::vector<tw::Message> messages = view.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().is(tw::ToolkitMessage::TaskFailed));
    EXPECT_TRUE(messages.back().text.contains(QStringLiteral("std::bad_alloc")));
    EXPECT_FALSE(session->busy());
    EXPECT_TRUE(session->viewState().canBackup);
    // An idle session lets the dialog close without a question, which a session still marked busy
    // would not do.
    EXPECT_TRUE(session->requestClose());
}

TEST_F(BackupSessionTest, StoredFilesOverTheirLimitAreReportedAndTheListKept) {
    const QString list = fixture.target + QStringLiteral("/Windows/List.bin");
    const QString path = fixture.target + QStringLiteral("/Windows/BackUp.bin");
    QString why;
    ASSERT_TRUE(tw::testing::MakeSpecialFile(list, tw::testing::SpecialFile::Sparse, &why));
    ASSERT_TRUE(tw::testing::MakeSpecialFile(path, tw::testing::SpecialFile::Sparse, &why));
    ScriptedBackupView view;
    auto session = Open(view);
    // The vector fixes the order as well: the exclusion list is read first, then the stored path.
    // An unreadable path is then treated like a missing one, and a file is asked for.
    EXPECT_EQ(view.messageIds(), (std::vector<int>{int(BackupMessage::ListTooLarge),
                                                   int(BackupMessage::PathFileTooLarge),
                                                   int(BackupMessage::NoBackupSet)}));
    EXPECT_TRUE(view.messages()[0].text.contains(QStringLiteral("D:\\Windows\\List.bin")));
    EXPECT_EQ(tw::ExclusionList::instance().entries(), tw::ExclusionList::BuiltIn());
    // The chosen file is stored over the unreadable BackUp.bin; List.bin is kept as it is.
    EXPECT_TRUE(session->fileOpen());
    EXPECT_EQ(tw::ReadBackupPath(QStringLiteral("D:\\")), QStringLiteral("E:\\sys.wim"));
    // Closing the exclusions dialog tries to save the list. The save is refused because List.bin
    // could not be read, and the unchanged size proves that it was not written over.
    session->exclusionsClosed();
    EXPECT_TRUE(Has(view.messageIds(), BackupMessage::ListNotSaved));
    EXPECT_EQ(QFileInfo(list).size(), qint64(tw::testing::kSparseFileBytes));
}

}  // namespace
