// Pictures of the dialogs for the documentation: written only when TARNWICK_SCREENSHOTS names
// a folder, so that test runs do not rewrite them.
#include "app/ui/main_dialog.h"
#include "backup/exclusion_list.h"
#include "backup/ui/wim_dialog.h"
#include "cleanup/ui/cleanup_dialog.h"
#include "dialogs/dialog_support.h"
#include "framework/tree_view.h"
#include "framework/text_widgets.h"
#include "framework/ui_service.h"
#include "streamline/ui/streamline_dialog.h"
#include "target/target_builder.h"
#include "viewer/ui/component_viewer.h"
#include "viewer/ui/repair_dialog.h"

#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace tw::dialogs::test {
namespace {

using framework::ListView;
using framework::ScriptedUi;

// Each test builds its target on drives of env, runs a real dialog modally, saves a picture of it
// and hands the file to ExpectPicture. SetUp must have passed first, because path() only joins the
// folder it stored with a file name.
class Screenshots : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ScreenshotDir();
        // Skipping comes before mkpath, so a run without the variable creates no folder and no
        // test body is entered.
        if (dir_.isEmpty()) GTEST_SKIP() << "TARNWICK_SCREENSHOTS names no folder";
        ASSERT_TRUE(QDir().mkpath(dir_));
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
    }

    QString path(const char* name) const { return dir_ + "/" + name; }

    // Reads the saved file back, so a missing or unreadable picture fails as a null image. The
    // window's size is in logical pixels and the picture's in device pixels, hence the factor: a
    // 400 x 300 window at ratio 2 must give 800 x 600. The ASSERT leaves only this helper, so a
    // caller goes on to close its dialog.
    static void ExpectPicture(const QString& file, QWidget* window) {
        const QImage image(file);
        ASSERT_FALSE(image.isNull()) << file.toStdString();
        EXPECT_EQ(image.size(), window->size() * window->devicePixelRatio());
    }

    QString dir_;
    DialogEnvironment env;
    ScriptedUi ui;
};

TEST_F(Screenshots, MainDialogWithTwoTargets) {
    // Both drives must be written before the dialog is built and run, since the list is expected
    // to show two rows, one for each target.
    ASSERT_TRUE(WriteMinimalTarget(env.addDrive('D'), {}));
    ASSERT_TRUE(WriteMinimalTarget(env.addDrive('F'),
                                   {QStringLiteral("Windows 8 Pro"), QString(), "6.2", false}));
    CVelkaDlg dialog;
    RunModal(dialog, [&] {
        // The backup button becoming enabled is the sign that the list is filled; counting the
        // rows earlier could catch it half done.
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_BACKUP)->isEnabled(); }));
        ASSERT_EQ(ListOf(dialog, IDC_TARGET_LIST)->model()->rowCount(), 2);
        Pump(50);
        ASSERT_TRUE(dialog.SaveScreenshot(path("main.png")));
        ExpectPicture(path("main.png"), WindowOf(dialog));
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
}

TEST_F(Screenshots, CleanupAfterScanAndViewerAfterSearch) {
    testing::TargetOptions options;
    // The seed and the number of families are fixed, so each run asks the builder for the same
    // target.
    options.seed = 5;
    options.families = 16;
    testing::TargetManifest manifest;
    QString error;
    ASSERT_TRUE(testing::BuildTarget(env.addDrive('D'), options, &manifest, &error))
        << error.toStdString();

    CCleanWork dialog("D:\\", "6.1", "6.1");
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, kStartButton)->isEnabled(); }, 60000));
        Pump(50);
        ASSERT_TRUE(dialog.SaveScreenshot(path("cleanup.png")));
        ExpectPicture(path("cleanup.png"), WindowOf(dialog));

        // Read only after the start button is enabled, when the scan has filled the list. The
        // emptiness check guards the call of first() below.
        const QList<ComponentFamily>& families = dialog.Session().storeState().families;
        ASSERT_FALSE(families.isEmpty());
        // A word many names share, typed as a user would (the search ignores case).
        QString search = families.first().name.left(6);
        // The first six letters of the first name are only the fallback. If one family begins with
        // "microsoft-windows-", the search becomes "Windows-", which is found inside that name
        // because case is ignored.
        for (const ComponentFamily& f : families)
            if (f.name.startsWith("microsoft-windows-")) search = "Windows-";
        bool viewerDone = false;
        // The handler has to be registered before the viewer button is clicked further down, since
        // that click is what opens the viewer it waits for.
        WhenDialogShown("WinSxS组建查看（仅显示需要删除的文件）", [&](QDialog* viewer) {
            auto* edit = viewer->findChild<framework::LineEdit*>();
            auto* tree = viewer->findChild<QTreeWidget*>();
            QPushButton* find = nullptr;
            QPushButton* cancel = nullptr;
            // The buttons are told apart by their captions. One that is not found stays null and
            // leads to the failure branch instead of a crash.
            for (auto* b : viewer->findChildren<QPushButton*>()) {
                if (b->text() == "搜索") find = b;
                if (b->text() == "取消") cancel = b;
            }
            if (edit && tree && find && cancel) {
                MouseClick(edit, edit->rect().center());
                TypeText(edit, search);
                MouseClick(find, find->rect().center());
                // Opened as a user would look into it.
                if (QTreeWidgetItem* arch = tree->topLevelItem(0)) {
                    // Each level is looked up only if the one above exists, as a search without
                    // matches leaves no top item. Child 4 is the fifth line below a family, the
                    // one that holds the version details.
                    arch->setExpanded(true);
                    if (QTreeWidgetItem* family = arch->child(0)) {
                        family->setExpanded(true);
                        if (QTreeWidgetItem* details = family->child(4)) details->setExpanded(true);
                    }
                }
                Pump(50);
                // EXPECT rather than ASSERT: a return from here would skip the click on cancel and
                // the flag, leaving the viewer open and the wait below without its signal.
                EXPECT_TRUE(viewer->grab().save(path("viewer.png"), "PNG"));
                ExpectPicture(path("viewer.png"), viewer);
                MouseClick(cancel, cancel->rect().center());
            } else {
                ADD_FAILURE() << "viewer controls missing";
                // The viewer has to be closed on this path too, or it would stay open in front of
                // the cleanup dialog.
                viewer->reject();
            }
            // Set on both paths, so the wait after the click ends whether or not the controls were
            // found.
            viewerDone = true;
        });
        ClickButton(dialog, kViewerButton);
        ASSERT_TRUE(WaitUntil([&] { return viewerDone; }));

        // Escape is sent only when the session is idle again, so that closing does not meet a task
        // still running.
        ASSERT_TRUE(WaitUntil([&] { return !dialog.Session().busy(); }));
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
}

TEST_F(Screenshots, StreamlineWithSomeBoxesCheckedAndRepair) {
    testing::TargetOptions options;
    options.seed = 5;
    options.families = 24;
    options.driverFamilies = 8;
    testing::TargetManifest manifest;
    QString error;
    ASSERT_TRUE(testing::BuildTarget(env.addDrive('D'), options, &manifest, &error))
        << error.toStdString();
    StreamlineTimings timings;
    timings.progressPause = 0;
    CStreamLine dialog("D:\\", nullptr, timings);
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, framework::IDOK)->isEnabled(); }, 60000));
        auto* tree = WidgetAs<framework::TreeView>(dialog, IDC_STREAMLINE_TREE);
        // The index gives item handles by category and group, and find() turns a handle into the
        // widget item. Checking the first group is what puts checked boxes into the picture.
        const auto index = dialog.TreeIndex();
        ASSERT_FALSE(index.empty());
        tree->expandAll();
        if (!index[0].groups.empty())
            tree->find(index[0].groups[0].item)->setCheckState(0, Qt::Checked);
        Pump(50);
        ASSERT_TRUE(dialog.SaveScreenshot(path("streamline.png")));
        ExpectPicture(path("streamline.png"), WindowOf(dialog));
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
    // Built only after the streamline dialog has closed. Drive E is never added in this test: the
    // path is there to be seen in the picture, and the repair is not started.
    CWinSxSFix repair("D:\\");
    RunModal(repair, [&] {
        TypeText(Widget(repair, IDC_REPAIR_SOURCE), "E:\\");
        Pump(50);
        ASSERT_TRUE(repair.SaveScreenshot(path("repair.png")));
        ExpectPicture(path("repair.png"), WindowOf(repair));
        KeyClick(WindowOf(repair), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(repair)->isVisible(); });
    });
}

// Carries out nothing; the screenshots never restart the machine.
class NoPower final : public PowerAction {
  public:
    void run(AfterOperation) override {}
};

TEST_F(Screenshots, BackupDialogWithImagesAndExclusionList) {
    const QString d = env.addDrive('D');
    env.addDrive('E');
    ASSERT_TRUE(WriteMinimalTarget(d, {}, QStringLiteral("Ultimate")));
    ASSERT_TRUE(testing::WriteHostFile(d + "/Windows/System32/kernel32.dll", "kernel"));
    // The backup path is stored before the dialog is built, so that the dialog can find it when it
    // loads.
    ASSERT_TRUE(WriteBackupPath("D:\\", "E:\\Backup.wim"));
    BackupTimings fast;
    // An empty function takes the place of the pause, so the backups run without waiting.
    fast.pause = [](int) {};
    // Declared before the dialog, which gets a pointer to it, and therefore destroyed after it.
    NoPower power;
    CWimDialog dialog("D:\\", "Windows 7 Ultimate", nullptr, &power, fast);
    RunModal(dialog, [&] {
        // Loading, the busy state and the running tasks are asked separately, and the button must
        // be enabled as well; with one of them left out, the next click could come too early.
        const auto idle = [&] {
            const BackupSession& s = dialog.Session();
            return !s.loading() && !s.busy() && s.runningTasks() == 0 &&
                   Widget(dialog, IDC_BACKUP_IMAGE)->isEnabled();
        };
        ASSERT_TRUE(WaitUntil(idle));
        for (const QString& description :
             {QStringLiteral("安装完驱动和常用软件"), QStringLiteral("打完本月补丁之后")}) {
            // A fresh flag for each round: one left true from the first image would end the second
            // wait at once.
            bool done = false;
            WhenDialogShown("备份信息", [&](QDialog* info) {
                if (auto* edit = info->findChild<framework::TextEdit*>()) {
                    // Selecting everything first makes the typed description replace whatever text
                    // the box already holds.
                    edit->selectAll();
                    TypeText(edit, description);
                }
                for (auto* b : info->findChildren<QPushButton*>())
                    if (b->text() == "确定") MouseClick(b, b->rect().center());
                done = true;
            });
            ClickButton(dialog, IDC_BACKUP_IMAGE);
            ASSERT_TRUE(WaitUntil([&] { return done; }));
            // The first backup must be finished before the next round clicks the same button.
            ASSERT_TRUE(WaitUntil(idle, 60000));
        }
        ListView* list = ListOf(dialog, IDC_IMAGE_LIST);
        ASSERT_TRUE(WaitUntil([&] { return list->model()->rowCount() == 2; }));
        // Rows count from zero, so this selects the second image. The restore button is enabled by
        // the selection, and the wait for it keeps the picture from showing it still grey.
        ClickRow(list, 1);
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled(); }));
        Pump(50);
        ASSERT_TRUE(dialog.SaveScreenshot(path("backup.png")));
        ExpectPicture(path("backup.png"), WindowOf(dialog));

        bool listDone = false;
        WhenDialogShown("文件排除名单", [&](QDialog* exclusions) {
            // Selects the third row, if the list is found, so that the picture shows a selection.
            if (auto* rows = exclusions->findChild<ListView*>()) ClickRow(rows, 2);
            Pump(50);
            EXPECT_TRUE(exclusions->grab().save(path("exclusions.png"), "PNG"));
            ExpectPicture(path("exclusions.png"), exclusions);
            KeyClick(exclusions, Qt::Key_Escape);
            listDone = true;
        });
        ClickButton(dialog, IDC_EXCLUSIONS);
        ASSERT_TRUE(WaitUntil([&] { return listDone; }));
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
}

}  // namespace
}  // namespace tw::dialogs::test
