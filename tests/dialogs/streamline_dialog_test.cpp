// The streamline and repair dialogs on real widgets over small real component stores: the
// tree with its check propagation, the choice, the relocation and rescan, refused closing,
// nothing to offer, and the repair's source check and run.
#include "streamline/ui/streamline_dialog.h"
#include "dialogs/dialog_support.h"
#include "framework/tree_view.h"
#include "framework/ui_service.h"
#include "platform/files.h"
#include "streamline/streamline_messages.h"
#include "viewer/ui/repair_dialog.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tw::dialogs::test {
namespace {

using framework::HTREEITEM;
using framework::IDOK;
using framework::MessageRequest;
using framework::ScriptedUi;
using framework::TreeView;

// Shared by all the folder names built here, so families differ by name, version and culture
// alone.
const QString kToken = QStringLiteral("31bf3856ad364e35");

// A version folder with one file and its manifest below host.
QString AddVersion(const QString& host, const QString& name, const QString& culture,
                   const QString& version = QStringLiteral("6.1.7601.17514")) {
    // Counts on through all tests of the process, so no two folders get the same name. The first
    // call in this fixture style ends in 0000000000000001 and the tenth in 000000000000000a:
    // sixteen hexadecimal digits, padded with zeros.
    static int hash = 0;
    // The first arg() fills %1 to %4 in one pass and the second fills the %5 that is left, giving
    // for example
    // amd64_microsoft-windows-one_31bf3856ad364e35_6.1.7601.17514_de-de_0000000000000001.
    const QString folder = QStringLiteral("amd64_%1_%2_%3_%4_%5")
                               .arg(name, kToken, version, culture)
                               .arg(++hash, 16, 16, QChar('0'));
    EXPECT_TRUE(tw::testing::WriteHostFile(
        host + "/Windows/WinSxS/Manifests/" + folder + ".manifest", "<assembly/>"));
    // The folder's own name is the content of x.dll, so the file differs from one version folder
    // to the next.
    EXPECT_TRUE(
        tw::testing::WriteHostFile(host + "/Windows/WinSxS/" + folder + "/x.dll", folder.toUtf8()));
    return folder;
}

// Gives each test a drive D with an empty component store. Tests add version folders first and
// build the dialog afterwards, because its scan reads what is on the drive by then.
class StreamlineDialogTest : public ::testing::Test {
  protected:
    // The hook is set through a free function and outlives the test's own objects. Clearing it
    // here covers a test that an assertion ends early, so the next one starts without faults.
    void TearDown() override { platform::SetFaultHook(nullptr); }
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        host = env.addDrive('D');
        ASSERT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/Manifests"));
        // No pause between progress steps, which keeps the runs short.
        timings.progressPause = 0;
    }
    // Languages de-de (two families) and fr-fr.
    void Languages() {
        // Gives one category with two groups: de-de holding two families and fr-fr holding one.
        // The tests rely on these counts.
        de1 = AddVersion(host, "microsoft-windows-one", "de-de");
        de2 = AddVersion(host, "microsoft-windows-two", "de-de");
        fr = AddVersion(host, "microsoft-windows-one", "fr-fr");
    }
    static TreeView* TreeOf(const CStreamLine& dialog) {
        return WidgetAs<TreeView>(dialog, IDC_STREAMLINE_TREE);
    }
    // A user's click on an item's check box.
    static void ClickCheck(TreeView* tree, HTREEITEM item) {
        QTreeWidgetItem* widgetItem = tree->find(item);
        ASSERT_NE(widgetItem, nullptr);
        // Turns the box over: anything but checked, a partly checked box included, becomes
        // checked. The change goes through the widget item, so the tree's own reaction to it, the
        // propagation, runs as well.
        widgetItem->setCheckState(
            0, widgetItem->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
    // Copies the texts in the order the boxes appeared, so that one comparison checks wording,
    // number and order together.
    std::vector<QString> Texts() const {
        std::vector<QString> texts;
        for (const MessageRequest& m : ui.messages()) texts.push_back(m.text);
        return texts;
    }

    DialogEnvironment env;
    ScriptedUi ui;
    QString host;
    StreamlineTimings timings;
    QString de1, de2, fr;
};

TEST_F(StreamlineDialogTest, CheckingACategoryChecksBelowAndOnlyCheckedFamiliesMove) {
    Languages();
    CStreamLine dialog("D:\\", nullptr, timings);
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDOK)->isEnabled(); }));
        EXPECT_TRUE(Widget(dialog, IDC_STREAMLINE_PROGRESS)->isHidden());
        TreeView* tree = TreeOf(dialog);
        const auto index = dialog.TreeIndex();
        ASSERT_EQ(index.size(), 1u);
        ASSERT_EQ(index[0].groups.size(), 2u);
        EXPECT_TRUE(tree->find(index[0].item)->text(0).startsWith("语言\t:"));
        EXPECT_TRUE(tree->find(index[0].groups[0].item)->text(0).endsWith("      de-de"));

        ClickCheck(tree, index[0].item);
        // Only the category was clicked, so each check found here must have come down through the
        // groups to their families.
        for (const auto& group : index[0].groups) {
            EXPECT_TRUE(tree->checked(group.item));
            for (HTREEITEM family : group.families) EXPECT_TRUE(tree->checked(family));
        }
        // One family unchecked: the category and the group above it stay checked.
        ASSERT_EQ(index[0].groups[0].families.size(), 2u);
        // Propagation runs downwards only: clearing a family must leave its parents checked, yet
        // the family itself must not be moved.
        ClickCheck(tree, index[0].groups[0].families[1]);
        EXPECT_FALSE(tree->checked(index[0].groups[0].families[1]));
        EXPECT_TRUE(tree->checked(index[0].groups[0].item));
        EXPECT_TRUE(tree->checked(index[0].item));

        // The answer is queued before the click, as the box it is meant for appears during the run
        // that the click starts.
        ui.answer(IDOK);  // "操作全部完成！"
        ClickButton(dialog, IDOK);
        // The box alone does not mark the end. The button must be enabled and the session idle
        // again, or the index read below could still be the one from before the rescan.
        ASSERT_TRUE(WaitUntil([&] {
            return ui.messages().size() == 1 && Widget(dialog, IDOK)->isEnabled() &&
                   !dialog.Session().busy();
        }));
        EXPECT_EQ(Texts(), std::vector<QString>{"操作全部完成！"});
        // The rescan shows only what is left.
        const auto after = dialog.TreeIndex();
        // Three families less the two that moved leave one: fr-fr is gone as a group, and de-de
        // keeps its unchecked family.
        ASSERT_EQ(after.size(), 1u);
        ASSERT_EQ(after[0].groups.size(), 1u);
        EXPECT_EQ(after[0].groups[0].families.size(), 1u);
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    const QString backup = host + "/精简备份文件/Windows/WinSxS/";
    QStringList moved = QDir(backup).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // The manifests have a folder of their own beside the component folders. Without it the count
    // is one de-de family and the fr-fr one, so 2.
    moved.removeAll("Manifests");
    EXPECT_EQ(moved.size(), 2) << moved.join(' ').toStdString();
    // The one unchecked family (the second of its group) stays.
    const int left = QFileInfo::exists(host + "/Windows/WinSxS/" + de1) +
                     QFileInfo::exists(host + "/Windows/WinSxS/" + de2) +
                     QFileInfo::exists(host + "/Windows/WinSxS/" + fr);
    // Each exists() counts as 0 or 1. The sum avoids assuming which of the two de-de folders is
    // listed second: whichever it is, 3 - 2 = 1 remains.
    EXPECT_EQ(left, 1);
}

TEST_F(StreamlineDialogTest, NothingCheckedAsksForAChoiceAndStaysReady) {
    Languages();
    CStreamLine dialog("D:\\", nullptr, timings);
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDOK)->isEnabled(); }));
        ui.answer(IDOK);
        ClickButton(dialog, IDOK);
        ASSERT_TRUE(WaitUntil([&] { return ui.messages().size() == 1; }));
        EXPECT_EQ(ui.messages()[0].text, "至少选择一个清理项目！");
        EXPECT_EQ(ui.messages()[0].caption, "温馨提示");
        // The refusal must leave the dialog usable, so the confirm button has to come back after
        // the box.
        EXPECT_TRUE(WaitUntil([&] { return Widget(dialog, IDOK)->isEnabled(); }));
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    // The backup folder must not even be created when nothing was chosen.
    EXPECT_FALSE(QFileInfo::exists(host + "/精简备份文件"));
}

TEST_F(StreamlineDialogTest, NothingToOfferAndCloseRefusedWhileTheScanRuns) {
    // A single family of culture "none" that is no driver gives the scan nothing to offer.
    AddVersion(host, "microsoft-windows-core", "none");
    CStreamLine dialog("D:\\", nullptr, timings);
    // Starts false, so it is true at the end only if the callback ran while the progress bar was
    // showing.
    bool shownWhileBusy = false;
    // The scan waits in its box "没有发现可以精简的项目！": the dialog is busy; Esc now is
    // refused with its own box.
    ui.answerWith([&](const MessageRequest&) {
        shownWhileBusy = !Widget(dialog, IDC_STREAMLINE_PROGRESS)->isHidden();
        // Runs while the first box is still open. The answer for the second box is queued before
        // the Escape that brings it up, and only then does the first box get its own IDOK.
        ui.answer(IDOK);
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        return IDOK;
    });
    RunModal(dialog, [&] {
        // Two messages are expected in this order: the scan's, then the refusal. The visible
        // window afterwards proves that the Escape did not close it.
        ASSERT_TRUE(
            WaitUntil([&] { return ui.messages().size() == 2 && !dialog.Session().busy(); }));
        EXPECT_EQ(Texts(),
                  (std::vector<QString>{"没有发现可以精简的项目！", "请等待当前任务完成！"}));
        EXPECT_TRUE(shownWhileBusy);
        EXPECT_TRUE(WindowOf(dialog)->isVisible());
        EXPECT_FALSE(Widget(dialog, IDOK)->isEnabled());
        // The bar is waited for separately, since an idle session does not mean that the widget
        // has been updated already.
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_STREAMLINE_PROGRESS)->isHidden(); }));
        // Idle now: the dialog closes.
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
}

TEST_F(StreamlineDialogTest, ADriverFileThatCannotMoveLeavesConfirmDisabled) {
    // A driver of another provider whose SYS file is in use, and its resource family.
    const QString driver = AddVersion(host, "netrtl.inf", "none");
    // The INF text gives the class and a provider, and its base name matches the netrtl.sys
    // written next, which ties the driver to that file.
    ASSERT_TRUE(tw::testing::WriteHostFile(host + "/Windows/WinSxS/" + driver + "/netrtl.inf",
                                           "[Version]\r\nClass=Net\r\nProvider=Realtek\r\n"));
    ASSERT_TRUE(tw::testing::WriteHostFile(host + "/Windows/System32/Drivers/netrtl.sys", "sys"));
    const QString resources = AddVersion(host, "netrtl.inf.resources", "none");
    // Only moving netrtl.sys fails, as if another process held it open; other operations get
    // Error::None and go ahead. The pattern has a backslash because the hook is given Windows
    // paths, unlike the host paths used elsewhere in the test.
    platform::SetFaultHook([](platform::FileOperation op, const QString& path) {
        return op == platform::FileOperation::Move && path.endsWith("Drivers\\netrtl.sys")
                   ? platform::Error::SharingViolation
                   : platform::Error::None;
    });
    CStreamLine dialog("D:\\", nullptr, timings);
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDOK)->isEnabled(); }));
        const auto index = dialog.TreeIndex();
        ASSERT_FALSE(index.empty());
        ClickCheck(TreeOf(dialog), index[0].item);  // 驱动: the driver
        ui.answer(IDOK);
        ClickButton(dialog, IDOK);
        // The bar is hidden through the same queue as every earlier change of the buttons.
        ASSERT_TRUE(WaitUntil([&] {
            return ui.messages().size() == 1 && !dialog.Session().busy() &&
                   Widget(dialog, IDC_STREAMLINE_PROGRESS)->isHidden();
        }));
        EXPECT_EQ(ui.messages()[0].text, MessageOf(StreamlineMessage::RestartForDriverFiles).text);
        // No rescan follows, so nothing can be confirmed again: the first choice took the
        // driver's resource family out of the pool.
        EXPECT_FALSE(Widget(dialog, IDOK)->isEnabled());
        // Session() gives a const reference, so the cast is needed to call confirm() directly,
        // past the disabled button. It must return false without opening another box, which the
        // message count checks.
        EXPECT_FALSE(const_cast<StreamlineSession&>(dialog.Session())
                         .confirm([](qsizetype, qsizetype, qsizetype) { return true; }));
        EXPECT_EQ(ui.messages().size(), 1u);
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    // Removed before the disk is examined. Both folders must still be in the store: the failed
    // move of the SYS file kept the driver where it was, and its resource family was not taken
    // either.
    platform::SetFaultHook(nullptr);
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + driver));
    EXPECT_TRUE(QFileInfo::exists(host + "/Windows/WinSxS/" + resources));
}

TEST_F(StreamlineDialogTest, AnotherFileInTheBackupIsNamedInTheBox) {
    Languages();
    // A different file already has the backup name of one of fr-fr's names.
    const QString blocking = "/精简备份文件/Windows/WinSxS/" + fr;
    // A plain file takes the name that the folder of fr-fr would need in the backup, so that one
    // move is blocked.
    ASSERT_TRUE(tw::testing::WriteHostFile(host + blocking, "earlier"));
    CStreamLine dialog("D:\\", nullptr, timings);
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDOK)->isEnabled(); }));
        const auto index = dialog.TreeIndex();
        ClickCheck(TreeOf(dialog), index[0].item);
        ui.answer(IDOK);
        ClickButton(dialog, IDOK);
        ASSERT_TRUE(WaitUntil([&] {
            return ui.messages().size() == 1 && Widget(dialog, IDOK)->isEnabled() &&
                   !dialog.Session().busy();
        }));
        EXPECT_EQ(ui.messages()[0].text, MessageOf(StreamlineMessage::BlockedInBackup,
                                                   {"D:" + QString(blocking).replace(u'/', u'\\')})
                                             .text);
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    // The blocked family must remain a folder in the store, not be lost between the two places.
    EXPECT_TRUE(QFileInfo(host + "/Windows/WinSxS/" + fr).isDir());
}

TEST_F(StreamlineDialogTest, RepairChecksTheSourceThenSetsDifferingVersionsAside) {
    const QString source = env.addDrive('E');
    // The same component with the same culture is 6.1.7600.16385 on D and 6.1.7601.17514 on E, so
    // the version in the source differs from the one in the target.
    AddVersion(host, "microsoft-windows-one", "none", "6.1.7600.16385");
    const QString moved = AddVersion(source, "microsoft-windows-one", "none");
    CWinSxSFix dialog("D:\\");
    RunModal(dialog, [&] {
        // Read as a property, so the check does not depend on the widget's class.
        EXPECT_EQ(Widget(dialog, IDC_REPAIR_STATUS)->property("text").toString(), QString());
        ui.answer(IDOK);
        ClickButton(dialog, IDOK);  // no source typed
        ASSERT_TRUE(WaitUntil([&] { return ui.messages().size() == 1; }));
        EXPECT_EQ(ui.messages()[0].text, "请正确设置源目录！");

        TypeText(Widget(dialog, IDC_REPAIR_SOURCE), "E:\\");
        ui.answer(IDOK);
        ClickButton(dialog, IDOK);
        // The messages add up over the whole dialog: the refusal was the first, so the result of
        // this run is the second.
        ASSERT_TRUE(WaitUntil(
            [&] { return ui.messages().size() == 2 && Widget(dialog, IDOK)->isEnabled(); }));
        EXPECT_EQ(ui.messages()[1].text, "操作完成！");
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    // Read after the dialog has closed; the result stays with the object. One folder differed, so
    // one was moved, and it left the source's store while LDR_File_BackUp appeared on the same
    // drive.
    ASSERT_EQ(dialog.LastResult().moved.size(), 1);
    EXPECT_TRUE(QFileInfo(source + "/LDR_File_BackUp").isDir());
    EXPECT_FALSE(QFileInfo::exists(source + "/Windows/WinSxS/" + moved));
}

}  // namespace
}  // namespace tw::dialogs::test
