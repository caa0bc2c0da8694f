// The main dialog on real widgets: refresh, environment check, context menu, closing, the
// add command and the backup gate.
#include "app/ui/main_dialog.h"
#include "app/environment_check.h"
#include "app/ui/partition_chooser.h"
#include "cleanup/ui/cleanup_dialog.h"
#include "dialogs/dialog_support.h"
#include "framework/ui_service.h"
#include "platform/files.h"
#include "support/image_volume.h"
#include "target/target_builder.h"
#include "target/target_image.h"
#include "toolkit/sizes.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tw::dialogs::test {
namespace {

using framework::IDCANCEL;
using framework::IDOK;
using framework::ListView;
using framework::ScriptedUi;

// The default MinimalTarget as the list shows it: product name, a space, then the service pack.
const QString kWin7 = QStringLiteral("Windows 7 Ultimate Service Pack 1");
// Stands in the system column of a row that has not been identified yet.
const QString kChecking = QStringLiteral("正在检查……");

// Each test gets a fresh environment and a fresh UI script. Dialogs are locals of the test body,
// so they are gone before either of these is destroyed.
class MainDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << env.error().toStdString(); }
    // Runs after a failed test too, so a hook left behind cannot reach the next one.
    void TearDown() override { platform::SetFaultHook(nullptr); }

    // D: a 6.1 x64 system, E: no system, F: a 6.2 x86 system.
    void AddTwoTargets() {
        ASSERT_TRUE(WriteMinimalTarget(env.addDrive('D'), {}));
        env.addDrive('E');
        // No service pack and no SysWOW64 folder: the row should read "Windows 8 Pro" and "x86".
        ASSERT_TRUE(WriteMinimalTarget(env.addDrive('F'),
                                       {QStringLiteral("Windows 8 Pro"), QString(), "6.2", false}));
    }

    // The backup button is the sign that a refresh has ended. The scan button would not do, since
    // it stays disabled when there is no target or a tool is missing.
    static bool RefreshDone(const CVelkaDlg& dialog) {
        QWidget* backup = Widget(dialog, IDC_BACKUP);
        return backup && backup->isEnabled();
    }

    static QStringList Column(ListView* list, int column) {
        QStringList texts;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            texts << list->model()->index(row, column).data().toString();
        return texts;
    }

    // Declared before ui, so it is built first and destroyed last.
    DialogEnvironment env;
    ScriptedUi ui;
};

// ---- refresh ---------------------------------------------------------------------------------

struct ToolsCase {
    // Becomes the suffix of the test's name, which is why it is written with letters and
    // underscores.
    const char* name;
    QStringList missing;  // tools taken out of the running system's System32
    bool scan;            // 1003 enabled after the refresh
    bool streamline;      // 1006 enabled (and still hidden)
};

class RefreshTest : public MainDialogTest, public ::testing::WithParamInterface<ToolsCase> {};

// E: has no system and must leave no gap: the rows are D: and F:, and the roots and versions the
// dialog reports follow the same order.
TEST_P(RefreshTest, TwoTargetsInDriveOrderAndButtonsByTools) {
    const ToolsCase& c = GetParam();
    AddTwoTargets();
    // Taken away before the dialog exists, because the tool checks are asked right after its
    // construction, before any refresh.
    for (const QString& tool : c.missing) ASSERT_TRUE(QFile::remove(env.system32() + "/" + tool));

    CVelkaDlg dialog;
    EXPECT_EQ(dialog.ToolsPresent(), c.scan);
    EXPECT_EQ(dialog.LinkToolPresent(), c.streamline);
    const int result = RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        ListView* list = ListOf(dialog, IDC_TARGET_LIST);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(window->windowTitle(), "请选择目标系统");
        EXPECT_FALSE(window->windowIcon().isNull());
        EXPECT_EQ(list->model()->headerData(2, Qt::Horizontal).toString(), "操作系统");

        ASSERT_EQ(list->model()->rowCount(), 2);
        EXPECT_EQ(Column(list, 0), QStringList({"D:\\", "F:\\"}));
        EXPECT_EQ(Column(list, 2), QStringList({kWin7, "Windows 8 Pro"}));
        EXPECT_EQ(Column(list, 3), QStringList({"x64", "x86"}));
        // The expected size is computed here, as it depends on the host's file system.
        EXPECT_EQ(RowTexts(list, 0).at(4), FormatSize(DiskTotalBytes("D:\\")));
        EXPECT_EQ(dialog.TargetRoots(), QStringList({"D:\\", "F:\\"}));
        EXPECT_EQ(dialog.TargetVersions(), QStringList({"6.1", "6.2"}));

        // Row 0 is current, and the list has the focus.
        EXPECT_EQ(list->currentIndex().row(), 0);
        EXPECT_TRUE(list->selectionModel()->isRowSelected(0, {}));
        EXPECT_EQ(window->focusWidget(), list);

        EXPECT_EQ(Widget(dialog, IDC_SCAN)->isEnabled(), c.scan);
        // The streamline button is enabled or disabled by the link tool even though it stays
        // hidden, so its state is tested apart from its visibility.
        EXPECT_EQ(Widget(dialog, IDC_STREAMLINE)->isEnabled(), c.streamline);
        // The casts give the braced list a single element type.
        for (int hidden : {int(IDOK), int(IDCANCEL), int(IDC_RESTORE), int(IDC_STREAMLINE)})
            EXPECT_TRUE(Widget(dialog, hidden)->isHidden()) << hidden;
        EXPECT_TRUE(Widget(dialog, IDC_BACKUP)->isVisible());

        KeyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(ui.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Tools, RefreshTest,
                         ::testing::Values(ToolsCase{"all", {}, true, true},
                                           ToolsCase{"no_fsutil", {"fsutil.exe"}, true, false},
                                           ToolsCase{"no_cacls", {"cacls.exe"}, false, false},
                                           ToolsCase{"no_takeown", {"takeown.exe"}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tools are all present here, so the disabled buttons come from the empty list alone: D: is a
// drive without a system.
TEST_F(MainDialogTest, RefreshWithoutTargetsLeavesScanDisabled) {
    env.addDrive('D');
    CVelkaDlg dialog;
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        EXPECT_EQ(ListOf(dialog, IDC_TARGET_LIST)->model()->rowCount(), 0);
        EXPECT_FALSE(Widget(dialog, IDC_SCAN)->isEnabled());
        EXPECT_FALSE(Widget(dialog, IDC_STREAMLINE)->isEnabled());
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
}

// ---- disk images ----------------------------------------------------------------------------

// Whether anything is mounted below a folder.
bool MountedBelow(const QString& folder) {
    QFile file("/proc/self/mountinfo");
    if (!file.open(QIODevice::ReadOnly)) return false;
    // The slash keeps a sibling from matching: for /a/b, a mount on /a/bc does not count, nor does
    // one on /a/b itself.
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.split(' ').value(4).startsWith(prefix)) return true;
    return false;
}

// Follows an image from the file chooser to an identified row, and checks through the kernel's
// mount list that it is mounted while the dialog is open and gone afterwards.
TEST_F(MainDialogTest, ADiskImageFromTheFileChooserGivesARowPerWindowsPartition) {
    if (QStandardPaths::findExecutable("qemu-storage-daemon").isEmpty() ||
        !QFile::exists("/dev/loop-control"))
        GTEST_SKIP() << "qemu-storage-daemon or loop devices missing";
    // The image is built through the host path and chosen as G:\win7.qcow2; both name the same
    // file.
    const QString folder = env.addDrive('G');
    const QString image = folder + "/win7.qcow2";
    testing::TargetOptions options;
    options.families = 6;
    testing::TargetImageOptions imageOptions;
    imageOptions.format = "qcow2";
    testing::TargetManifest manifest;
    testing::TargetImage built;
    QString error;
    ASSERT_TRUE(testing::BuildTargetImage(image, options, imageOptions, &manifest, &built, &error))
        << error.toStdString();
    // Queued before the click, since the dialog asks for the file while handling it.
    ui.chooseFile(QStringLiteral("G:\\win7.qcow2"));
    {
        CVelkaDlg dialog;
        RunModal(dialog, [&] {
            ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
            QWidget* button = Widget(dialog, IDC_ADD_IMAGE);
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isVisible());
            MouseClick(button, button->rect().center());
            ListView* list = ListOf(dialog, IDC_TARGET_LIST);
            // Only the Windows partition becomes a row, labelled with the image's name.
            ASSERT_TRUE(WaitUntil([&] {
                // RefreshDone alone could still be true from the first refresh. Asking for the
                // image's label and the identified system as well makes the wait last until the
                // new row is complete.
                return RefreshDone(dialog) && Column(list, 1).contains("win7.qcow2#2") &&
                       Column(list, 2).contains(kWin7);
            })) << Column(list, 1).join(' ').toStdString();
            EXPECT_EQ(list->model()->rowCount(), 1);
            EXPECT_TRUE(MountedBelow(env.stateDir()));
            KeyClick(WindowOf(dialog), Qt::Key_Escape);
            WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
        });
        // The block ends after these checks and destroys the dialog, which has to happen before
        // the mounts are looked at again.
        ASSERT_EQ(ui.fileRequests().size(), 1u);
        EXPECT_TRUE(ui.fileRequests()[0].filter.contains("*.qcow2"));
    }
    // Closed, the dialog has detached the image.
    EXPECT_FALSE(MountedBelow(env.stateDir()));
    EXPECT_TRUE(ui.messages().empty());
}

// ---- environment check -----------------------------------------------------------------------

// Holds the environment check at its write test until released.
class WriteTestGate {
  public:
    // The hook blocks the thread that opens ttt.123 while the test body keeps polling on the UI
    // thread, so the check has to run on another thread, and the two flags are atomic for that
    // reason. Other operations pass straight through, and Error::None means that no fault is
    // injected.
    WriteTestGate() {
        platform::SetFaultHook([this](platform::FileOperation op, const QString& path) {
            if (op == platform::FileOperation::Open && path.endsWith("ttt.123")) {
                entered_ = true;
                while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return platform::Error::None;
        });
    }
    // Released first, so a thread still waiting in the hook can leave it before the hook is
    // removed.
    ~WriteTestGate() {
        released_ = true;
        platform::SetFaultHook(nullptr);
    }
    bool entered() const { return entered_; }
    void release() { released_ = true; }

  private:
    std::atomic<bool> entered_{false};
    std::atomic<bool> released_{false};
};

enum class Volume { Host, Fat };

// One target and the outcome of clicking it. A case can both reach the write test and end in a
// message, so the two are stated separately.
struct CheckCase {
    const char* name;
    Volume volume;
    QString version;
    QStringList missingTools;
    QString message;  // empty: the check passes
    bool writeTest;   // the check reaches the write test
};

class EnvironmentCheckTest : public MainDialogTest,
                             public ::testing::WithParamInterface<CheckCase> {};

// Clicking a row starts the check for that row's system. A pass turns both buttons on again; a
// refusal shows one message and leaves them off. Either way no probe file may stay on the target.
TEST_P(EnvironmentCheckTest, ClickChecksTheCurrentRow) {
    const CheckCase& c = GetParam();
    std::unique_ptr<testing::ImageVolume> fat;
    QString host;
    if (c.volume == Volume::Fat) {
        fat = std::make_unique<testing::ImageVolume>(testing::ImageVolume::Kind::Fat);
        // Mounting the FAT image depends on the machine, so a failure skips the case instead of
        // failing it.
        if (!fat->mounted()) GTEST_SKIP() << fat->reason().toStdString();
        host = fat->mountPoint();
        env.mapDrive('D', host);
    } else {
        host = env.addDrive('D');
    }
    MinimalTarget target;
    target.version = c.version;
    ASSERT_TRUE(WriteMinimalTarget(host, target));
    for (const QString& tool : c.missingTools)
        ASSERT_TRUE(QFile::remove(env.system32() + "/" + tool));

    // Made before the dialog, so the hook is in place for the first check and is destroyed after
    // the dialog.
    WriteTestGate gate;
    CVelkaDlg dialog;
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        ListView* list = ListOf(dialog, IDC_TARGET_LIST);
        ASSERT_EQ(list->model()->rowCount(), 1);
        ClickRow(list, 0);
        // Cases refused for their version or a missing tool never open the probe file; waiting for
        // the gate there would just time out.
        if (c.writeTest) {
            ASSERT_TRUE(WaitUntil([&] { return gate.entered(); }));
            // Disabled at once, while the check runs.
            EXPECT_FALSE(Widget(dialog, IDC_SCAN)->isEnabled());
            EXPECT_FALSE(Widget(dialog, IDC_STREAMLINE)->isEnabled());
            gate.release();
        }
        if (c.message.isEmpty()) {
            EXPECT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_SCAN)->isEnabled(); }));
            EXPECT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_STREAMLINE)->isEnabled(); }));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return !ui.messages().empty(); }));
            // Leaves time for a second message or a late enabling of the buttons to show up before
            // the state is checked.
            Pump(100);
            EXPECT_FALSE(Widget(dialog, IDC_SCAN)->isEnabled());
            EXPECT_FALSE(Widget(dialog, IDC_STREAMLINE)->isEnabled());
        }
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    const auto messages = ui.messages();
    if (c.message.isEmpty()) {
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_EQ(messages[0].caption, QString::fromUtf16(kEnvironmentCheckCaption));
        EXPECT_EQ(messages[0].style, kMbOk);
        EXPECT_EQ(messages[0].ownerTemplate, IDD_VELKA_DIALOG);
    }
    // Looked for by host path, after the dialog has closed, in the passing and the refused cases
    // alike.
    EXPECT_FALSE(QFile::exists(host + "/ttt.123"));
    EXPECT_FALSE(QFile::exists(host + "/ttt2.123"));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, EnvironmentCheckTest,
    ::testing::Values(
        CheckCase{"supported", Volume::Host, "6.1", {}, {}, true},
        CheckCase{"version_6_3", Volume::Host, "6.3", {}, "检测到您的系统，是不被支持的。", false},
        CheckCase{"no_fsutil",
                  Volume::Host,
                  "6.2",
                  {"fsutil.exe"},
                  "检测到您的系统缺少必须的文件，无法展开清理工作！",
                  false},
        CheckCase{"fat_volume",
                  Volume::Fat,
                  "6.1",
                  {},
                  "警告，目标分区不支持完整的NTFS文件系统驱动，你必须在NTFS下运行！",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- context menu ----------------------------------------------------------------------------

struct ShownMenu {
    QStringList texts;
    QList<bool> enabled;
    QList<bool> inactive;  // disabled yet drawn as active
};

// Copies what the test compares, because the menu is closed as soon as this returns. An action
// without the twInactive property reads as false.
ShownMenu Describe(QMenu* menu) {
    ShownMenu shown;
    for (QAction* action : menu->actions()) {
        shown.texts << action->text();
        shown.enabled << action->isEnabled();
        shown.inactive << action->property("twInactive").toBool();
    }
    return shown;
}

// Goes through the menu's states in one session, each building on the last: on a row, below the
// rows, choosing refresh, and during a refresh.
TEST_F(MainDialogTest, ContextMenuByCurrentRow) {
    ASSERT_TRUE(WriteMinimalTarget(env.addDrive('D'), {}));
    CVelkaDlg dialog;
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        ListView* list = ListOf(dialog, IDC_TARGET_LIST);
        ASSERT_EQ(list->model()->rowCount(), 1);

        // A row: pop-up 0.
        ShownMenu rowMenu;
        // Armed before the right click, and closing the menu in the action lets the click's
        // handling finish.
        WhenMenuShown([&](QMenu* menu) {
            rowMenu = Describe(menu);
            menu->close();
        });
        ClickRow(list, 0, Qt::RightButton);
        ASSERT_TRUE(WaitUntil([&] { return !rowMenu.texts.isEmpty(); }));
        EXPECT_EQ(rowMenu.texts, QStringList({"刷新", "添加", "更新修复"}));
        // Just refresh can be chosen; the other two entries are disabled but drawn as active.
        EXPECT_EQ(rowMenu.enabled, QList<bool>({true, false, false}));
        EXPECT_EQ(rowMenu.inactive, QList<bool>({false, true, true}));
        EXPECT_EQ(list->currentIndex().row(), 0);
        EXPECT_TRUE(list->selectionModel()->isRowSelected(0, {}));

        // Empty space: pop-up 1, and the scan button goes off.
        Pump(50);
        ShownMenu emptyMenu;
        WhenMenuShown([&](QMenu* menu) {
            emptyMenu = Describe(menu);
            menu->close();
        });
        // The button has to be on beforehand, or finding it off afterwards would prove nothing.
        ASSERT_TRUE(Widget(dialog, IDC_SCAN)->isEnabled());
        ClickBelowRows(list, Qt::RightButton);
        ASSERT_TRUE(WaitUntil([&] { return !emptyMenu.texts.isEmpty(); }));
        EXPECT_EQ(emptyMenu.texts, QStringList({"刷新", "添加"}));
        EXPECT_EQ(emptyMenu.enabled, QList<bool>({true, false}));
        EXPECT_EQ(dialog.CurrentRow(), -1);
        EXPECT_TRUE(WaitUntil([&] { return !Widget(dialog, IDC_SCAN)->isEnabled(); }));

        // "刷新" from the menu rebuilds the list and makes row 0 current again.
        Pump(50);
        WhenMenuShown([&](QMenu* menu) {
            for (QAction* action : menu->actions())
                if (action->text() == "刷新")
                    MouseClick(menu, menu->actionGeometry(action).center());
        });
        ClickBelowRows(list, Qt::RightButton);
        // First wait for the refresh to start: RefreshDone is still true from the previous one,
        // and the second wait could end before anything had happened.
        EXPECT_TRUE(WaitUntil([&] { return !RefreshDone(dialog); }));
        EXPECT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        EXPECT_EQ(list->model()->rowCount(), 1);
        EXPECT_EQ(dialog.CurrentRow(), 0);
        EXPECT_TRUE(Widget(dialog, IDC_SCAN)->isEnabled());

        // While a refresh runs no menu is shown.
        MountTableLock lock;
        // With the mount table locked this refresh cannot get past identification, so it is
        // certain to be running when the click arrives.
        dialog.SendCommand(ID_REFRESH);
        ASSERT_FALSE(RefreshDone(dialog));
        ClickBelowRows(list, Qt::RightButton);
        // No menu is expected, so there is nothing to wait for; 300 ms is the time one is given to
        // appear wrongly.
        Pump(300);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        lock.release();
        EXPECT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));

        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
}

// ---- closing ---------------------------------------------------------------------------------

struct CloseCase {
    const char* name;
    int key;
    int result;
};

class CloseTest : public MainDialogTest, public ::testing::WithParamInterface<CloseCase> {};

// A key pressed during a refresh must not close the window at once. The request is kept, the
// refresh runs to its end, and then the dialog closes with the result that belongs to the key.
TEST_P(CloseTest, DuringRefreshClosesWhenItHasEnded) {
    ASSERT_TRUE(WriteMinimalTarget(env.addDrive('D'), {}));
    auto lock = std::make_unique<MountTableLock>();  // holds the refresh at identification
    CVelkaDlg dialog;
    bool closedDuringRefresh = false;
    const int result = RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ListView* list = ListOf(dialog, IDC_TARGET_LIST);
        // Gives up the lock however the body is left. After a failed ASSERT the refresh would
        // otherwise stay blocked while the dialog is being ended. A reset that has already
        // happened does no harm.
        struct Unlock {
            std::unique_ptr<MountTableLock>& lock;
            ~Unlock() { lock.reset(); }
        } unlock{lock};
        // The row is listed before its system is identified, which is the state the lock
        // preserves.
        ASSERT_TRUE(WaitUntil([&] { return list->model()->rowCount() == 1; }));
        ASSERT_FALSE(RefreshDone(dialog));
        KeyClick(window, GetParam().key);
        Pump(300);
        EXPECT_TRUE(window->isVisible());
        // Still the placeholder, so the refresh was in fact held up while the key was waiting.
        EXPECT_EQ(RowTexts(list, 0).at(2), kChecking);
        lock.reset();
        ASSERT_TRUE(WaitUntil([&] {
            if (window->isVisible()) return false;
            // Sampled at the first poll that sees the window hidden, to catch a dialog that closes
            // before the refresh is over.
            closedDuringRefresh = !RefreshDone(dialog);
            return true;
        }));
        // The identification reached the list, so the refresh was completed and not cut short.
        EXPECT_EQ(RowTexts(list, 0).at(2), kWin7);
    });
    EXPECT_FALSE(closedDuringRefresh);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_TRUE(ui.messages().empty());
}

// Enter gives IDOK although the OK button is hidden.
INSTANTIATE_TEST_SUITE_P(Keys, CloseTest,
                         ::testing::Values(CloseCase{"escape", Qt::Key_Escape, IDCANCEL},
                                           CloseCase{"enter", Qt::Key_Return, IDOK}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- add command -----------------------------------------------------------------------------

TEST_F(MainDialogTest, AddFolderChecksAndAppendsUnidentifiedRow) {
    ASSERT_TRUE(WriteMinimalTarget(env.addDrive('D'), {}));
    const QString e = env.addDrive('E');
    // The system lies two folders down, so E: itself gets no row in the first refresh and the list
    // starts with D: alone.
    ASSERT_TRUE(WriteMinimalTarget(e + "/Mount/Win7", {}));
    const QString folder = "E:\\Mount\\Win7";
    const QString root = folder + "\\";

    // The script covers four add commands. The first is refused for the drive root, answers OK and
    // adds the folder on its second try; the next two are refused and cancelled; the last is
    // cancelled in the chooser. That makes five folder requests and three messages.
    ui.chooseFolder("D:\\");  // a drive root
    ui.answer(kIdOk);         // choose again
    ui.chooseFolder(folder);  // added
    ui.chooseFolder(folder);  // already there
    ui.answer(kIdCancel);
    ui.chooseFolder("E:\\Mount");  // no system
    ui.answer(kIdCancel);
    ui.chooseFolder(std::nullopt);  // the user cancels

    CVelkaDlg dialog;
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        ListView* list = ListOf(dialog, IDC_TARGET_LIST);
        for (int i = 0; i < 4; ++i) dialog.SendCommand(ID_ADD_FOLDER);
        // The whole script was used up, so no refusal was left out.
        EXPECT_EQ(ui.pendingAnswers(), 0u);
        ASSERT_EQ(list->model()->rowCount(), 2);
        // The added row gets its root with a closing backslash and its architecture at once, but
        // the system name is still the placeholder and the version is empty until a refresh.
        EXPECT_EQ(RowTexts(list, 1),
                  QStringList({root, "挂载路径", kChecking, "x64", "无法统计", "无法统计"}));
        EXPECT_EQ(dialog.TargetVersions(), QStringList({"6.1", ""}));
        EXPECT_EQ(dialog.AddedPaths(), QStringList{root});

        // The next refresh identifies it; once its folder is gone, it is dropped.
        dialog.SendCommand(ID_REFRESH);
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        ASSERT_EQ(list->model()->rowCount(), 2);
        EXPECT_EQ(RowTexts(list, 1).at(2), kWin7);
        EXPECT_EQ(dialog.TargetVersions(), QStringList({"6.1", "6.1"}));
        ASSERT_TRUE(QDir(e + "/Mount/Win7").removeRecursively());
        dialog.SendCommand(ID_REFRESH);
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        EXPECT_EQ(list->model()->rowCount(), 1);
        EXPECT_TRUE(dialog.AddedPaths().isEmpty());

        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
    const auto folders = ui.folderRequests();
    // Five requests for four commands, because the OK answer reopens the chooser within the first
    // one.
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[0].title, "选择系统路径");
    EXPECT_EQ(folders[0].flags, framework::BIF_RETURNFSANCESTORS);
    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "不允许选择跟目录！你需要重新选择么？");
    EXPECT_EQ(messages[1].text, "该路径已经存在！你需要重新选择么？");
    EXPECT_EQ(messages[2].text, "系统所在路径似乎不正确！你需要重新选择么？");
    for (const auto& m : messages) {
        EXPECT_EQ(m.caption, "错误");
        EXPECT_EQ(m.style, kMbOkCancel);
    }
}

// ---- scan command ----------------------------------------------------------------------------

TEST_F(MainDialogTest, ScanOpensTheCleanupDialogForTheCurrentRow) {
    testing::TargetOptions options;
    options.families = 6;
    options.catalogueBytes = 0;
    testing::TargetManifest manifest;
    QString error;
    // An empty drive ahead of the target makes row 0 stand for E:, so a root derived from anything
    // but the row would be noticed.
    env.addDrive('D');
    ASSERT_TRUE(testing::BuildTarget(env.addDrive('E'), options, &manifest, &error))
        << error.toStdString();
    CVelkaDlg dialog;
    QString cleanupRoot;
    bool cleanupDone = false;
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        ListView* list = ListOf(dialog, IDC_TARGET_LIST);
        ASSERT_EQ(Column(list, 0), QStringList{"E:\\"});
        // Armed before the scan button is clicked, as the cleanup dialog then runs on top of the
        // main one.
        WhenDialogShown("Tarnwick", [&](QDialog* cleanup) {
            // The cleanup dialog keeps its root in a hidden edit field, which shows which target
            // it was opened for.
            for (auto* edit : cleanup->findChildren<framework::LineEdit*>())
                if (edit->isHidden()) cleanupRoot = edit->text();
            QPushButton* start = nullptr;
            for (auto* b : cleanup->findChildren<QPushButton*>())
                if (b->text() == "开始清理") start = b;
            // Closing is allowed once the scan and its second of grace are over.
            for (int attempt = 0; attempt < 100 && cleanup->isVisible(); ++attempt) {
                WaitUntil([&] { return start && start->isEnabled(); }, 60000);
                Pump(200);
                KeyClick(cleanup, Qt::Key_Escape);
                Pump(50);
            }
            cleanupDone = true;
        });
        ClickButton(dialog, IDC_SCAN);
        ASSERT_TRUE(WaitUntil([&] { return cleanupDone; }, 60000));
        EXPECT_EQ(dialog.CurrentRow(), 0);
        EXPECT_EQ(WindowOf(dialog)->focusWidget(), list);
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
    EXPECT_EQ(cleanupRoot, "E:\\");
    // How many early attempts are refused depends on timing, so the number of messages is left
    // open and just their text is checked.
    for (const auto& m : ui.messages()) EXPECT_EQ(m.text, "请你等待当前工作完成……");
}

// ---- backup command --------------------------------------------------------------------------

struct BackupCase {
    // One choice in the partition chooser and what the gate makes of it. With opens false and no
    // message, nothing may happen at all.
    const char* name;
    QString chosen;   // the partition picked in the chooser; empty: the chooser is cancelled
    QString message;  // the gate's refusal
    bool opens;       // the backup dialog opens
};

class BackupGateTest : public MainDialogTest, public ::testing::WithParamInterface<BackupCase> {};

// With no current row the backup command has to ask for a partition. The case's choice then leads
// to a refusal, to the backup dialog, or back to the main dialog without a message.
TEST_P(BackupGateTest, WithoutCurrentRowThePartitionChooserDecides) {
    const BackupCase& c = GetParam();
    ASSERT_TRUE(WriteMinimalTarget(env.addDrive('D'), {}));
    CVelkaDlg dialog;
    QStringList chooserRoots;
    bool okDisabledAtFirst = false;
    bool backupShown = false;
    bool backupDone = false;
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return RefreshDone(dialog); }));
        ListView* list = ListOf(dialog, IDC_TARGET_LIST);
        ClickBelowRows(list);  // no current row
        ASSERT_TRUE(WaitUntil([&] { return dialog.CurrentRow() == -1; }));

        bool chooserDone = false;
        WhenDialogShown("请选择系统分区", [&](QDialog* chooser) {
            auto* rows = chooser->findChild<ListView*>();
            QPushButton* okButton = nullptr;
            for (auto* b : chooser->findChildren<QPushButton*>())
                if (b->text() == "确定") okButton = b;
            if (!rows || !okButton) {
                ADD_FAILURE() << "chooser controls missing";
                chooser->reject();
                // Set on this path too, so the wait in the body ends at once instead of running
                // into its timeout.
                chooserDone = true;
                return;
            }
            // Read before a row is clicked: OK must not be available until a partition has been
            // picked.
            okDisabledAtFirst = !okButton->isEnabled();
            int pick = -1;
            for (int row = 0; row < rows->model()->rowCount(); ++row) {
                // The roots are gathered in the same pass that looks for the chosen one, and are
                // compared after the loop has ended.
                chooserRoots << RowTexts(rows, row).at(0);
                if (chooserRoots.last() == c.chosen) pick = row;
            }
            if (c.chosen.isEmpty()) {
                KeyClick(chooser, Qt::Key_Escape);
            } else {
                ClickRow(rows, pick);
                WaitUntil([&] { return okButton->isEnabled(); });
                MouseClick(okButton, okButton->rect().center());
            }
            chooserDone = true;
        });
        if (c.opens) {
            // The backup dialog opens for the chosen root; its opening load asks for a file
            // (the script cancels the chooser), then Esc closes it.
            WhenDialogShown("备份与还原", [&](QDialog* backup) {
                backupShown = true;
                WaitUntil([&] { return ui.fileRequests().size() == 1; });
                KeyClick(backup, Qt::Key_Escape);
                WaitUntil([&] { return !backup->isVisible(); });
                backupDone = true;
            });
        }
        ClickButton(dialog, IDC_BACKUP);
        ASSERT_TRUE(WaitUntil([&] { return chooserDone; }));
        if (c.opens) {
            ASSERT_TRUE(WaitUntil([&] { return backupDone; }, 60000));
        }
        // Gives an unexpected message or dialog time to appear before the main dialog is closed.
        Pump(100);
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
    });
    EXPECT_TRUE(okDisabledAtFirst);
    EXPECT_EQ(chooserRoots, QStringList({"C:\\", "D:\\"}));  // every drive, systems or not
    EXPECT_EQ(backupShown, c.opens);
    const auto messages = ui.messages();
    if (c.chosen.isEmpty()) {
        EXPECT_TRUE(messages.empty());
    } else if (c.opens) {
        // The one message comes from the backup dialog itself; the gate has raised none.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "你的系统还没有设置备份,请在系统里设置备份路径！");
        EXPECT_EQ(messages[0].ownerTemplate, 106);
    } else {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_EQ(messages[0].caption, "错误");
    }
}

// C: is the running system and is refused. D: holds a system that is not running, so the backup
// dialog opens.
INSTANTIATE_TEST_SUITE_P(Partitions, BackupGateTest,
                         ::testing::Values(BackupCase{"running_system", "C:\\",
                                                      "不支持热备份系统！", false},
                                           BackupCase{"offline_system", "D:\\", {}, true},
                                           BackupCase{"chooser_cancelled", {}, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the row texts on their own, without a window, then the chooser's starting state: two
// drives listed, OK disabled, and Escape giving IDCANCEL.
TEST_F(MainDialogTest, PartitionChooserRows) {
    const QString d = env.addDrive('D');
    const QStringList texts = CMyPath::PartitionRowTexts("D:\\");
    platform::VolumeInformation volume;
    ASSERT_TRUE(platform::GetVolumeInformation("D:\\", &volume));
    EXPECT_EQ(texts.mid(0, 3), QStringList({"D:\\", volume.label, volume.fileSystem}));
    EXPECT_EQ(texts[3], FormatSize(DiskFreeBytes("D:\\")));
    EXPECT_EQ(texts[4], FormatSize(DiskTotalBytes("D:\\")));
    // Q: is not in the drive map, so both size columns fall back to the text for sizes that cannot
    // be determined.
    EXPECT_EQ(CMyPath::PartitionRowTexts("Q:\\").mid(3), QStringList({"无法统计", "无法统计"}));

    CMyPath chooser;
    const int result = RunModal(chooser, [&] {
        ListView* list = ListOf(chooser, IDC_PARTITION_LIST);
        // C: is always mapped and D: was added above, which makes two rows although D: is empty.
        EXPECT_EQ(list->model()->rowCount(), 2);
        EXPECT_FALSE(Widget(chooser, IDOK)->isEnabled());
        KeyClick(WindowOf(chooser), Qt::Key_Escape);
        WaitUntil([&] { return !WindowOf(chooser)->isVisible(); });
    });
    EXPECT_EQ(result, IDCANCEL);
}

}  // namespace
}  // namespace tw::dialogs::test
