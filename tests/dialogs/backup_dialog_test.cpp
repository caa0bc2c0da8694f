// The backup dialogs on real widgets: dialog 106 on a real WIM file in a folder drive (backup,
// restore, the close question, the message filter, the after-operation action), the
// backup-information dialog and the exclusion-list dialog.
#include "backup/backup_messages.h"
#include "backup/recording_power.h"
#include "backup/exclusion_list.h"
#include "backup/ui/exclusion_dialog.h"
#include "backup/ui/image_info_dialog.h"
#include "backup/ui/wim_dialog.h"
#include "dialogs/dialog_support.h"
#include "framework/text_widgets.h"
#include "framework/ui_service.h"
#include "imaging/wimgapi.h"
#include "toolkit/sizes.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tw::dialogs::test {
namespace {

using framework::IDCANCEL;
using framework::IDOK;
using framework::ListView;
using framework::MessageRequest;
using framework::ScriptedUi;

const QString kNoBackupSet = QStringLiteral("你的系统还没有设置备份,请在系统里设置备份路径！");
const QString kFormatQuestion =
    QStringLiteral("你需要格式化目标分区吗？格式化后原有数据将会丢失！");

using tw::test::RecordingPower;

QPushButton* ButtonOf(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

uint32_t ImageCountOf(const QString& wimPath) {
    namespace wim = tw::imaging;
    wim::WimHandle handle = wim::WIMCreateFile(wimPath, wim::GENERIC_READ, wim::WIM_OPEN_EXISTING,
                                               0, wim::WIM_COMPRESS_LZX, nullptr);
    if (!handle) return 0;
    const uint32_t count = wim::WIMGetImageCount(handle);
    wim::WIMCloseHandle(handle);
    return count;
}

class BackupDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        target = env.addDrive('D');
        backups = env.addDrive('E');
        ASSERT_TRUE(WriteMinimalTarget(target, system, QStringLiteral("Ultimate")));
        ASSERT_TRUE(testing::WriteHostFile(target + "/Windows/System32/kernel32.dll", "kernel"));
        ASSERT_TRUE(testing::WriteHostFile(target + "/pagefile.sys", "paging"));
        ASSERT_TRUE(testing::WriteHostFile(target + "/Users/a.txt", "first"));
        fast.pause = [](int) {};
    }

    // The dialog is idle: no operation, no task, the opening load done.
    static bool Idle(const CWimDialog& dialog) {
        const BackupSession& s = dialog.Session();
        return !s.loading() && !s.busy() && s.runningTasks() == 0;
    }

    // Idle, and the widgets show it: the progress hidden, "备份" enabled again.
    static bool Settled(const CWimDialog& dialog) {
        return Idle(dialog) && Widget(dialog, IDC_WIM_PROGRESS)->isHidden() &&
               Widget(dialog, IDC_BACKUP_IMAGE)->isEnabled();
    }

    // Backs up through "备份": the information dialog gets the description and OK.
    void Backup(CWimDialog& dialog, const QString& description) {
        bool infoDone = false;
        WhenDialogShown("备份信息", [&](QDialog* info) {
            if (auto* time = info->findChild<framework::LineEdit*>()) infoTime = time->text();
            auto* edit = info->findChild<framework::TextEdit*>();
            if (edit) {
                infoDescription = edit->toPlainText();
                edit->selectAll();
                TypeText(edit, description);
            }
            QPushButton* ok = ButtonOf(info, "确定");
            if (ok)
                MouseClick(ok, ok->rect().center());
            else
                info->reject();
            infoDone = true;
        });
        ClickButton(dialog, IDC_BACKUP_IMAGE);
        ASSERT_TRUE(WaitUntil([&] { return infoDone; }));
        ASSERT_TRUE(WaitUntil([&] { return Settled(dialog); }, 60000));
    }

    DialogEnvironment env;
    ScriptedUi ui;
    RecordingPower power;
    BackupTimings fast;
    MinimalTarget system{QStringLiteral("Windows 7 Ultimate"), QString(), "6.1", true};
    QString target;
    QString backups;
    QString infoTime;
    QString infoDescription;
};

// ---- backup --------------------------------------------------------------------------------

TEST_F(BackupDialogTest, BackupIntoNewFileListsImageOneAsRowZero) {
    ui.answer(IDOK);  // no backup file stored yet
    ui.chooseFile(QStringLiteral("E:\\系统.wim"));
    CWimDialog dialog("D:\\", "Windows 7 Ultimate", nullptr, &power, fast);
    RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ASSERT_TRUE(WaitUntil([&] { return Idle(dialog); }));
        EXPECT_EQ(window->windowTitle(), "备份与还原");
        ListView* list = ListOf(dialog, IDC_IMAGE_LIST);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->model()->rowCount(), 0);
        const QStringList headings = {"时间点", "展开空间", "说明"};
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(list->model()->headerData(c, Qt::Horizontal).toString(), headings[c]);
        auto* after = WidgetAs<QComboBox>(dialog, IDC_AFTER_OPERATION);
        ASSERT_NE(after, nullptr);
        ASSERT_EQ(after->count(), 3);
        EXPECT_EQ(after->itemText(0), "什么也不干");
        EXPECT_EQ(after->itemText(1), "重新启动");
        EXPECT_EQ(after->itemText(2), "关机");
        EXPECT_EQ(after->currentIndex(), 0);
        for (int hidden : {int(IDOK), int(IDCANCEL), int(IDC_WIM_PROGRESS)})
            EXPECT_TRUE(Widget(dialog, hidden)->isHidden()) << hidden;
        EXPECT_FALSE(Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled());
        EXPECT_TRUE(Widget(dialog, IDC_BACKUP_IMAGE)->isEnabled());

        // "重新启动" chosen as a user would.
        after->setFocus();
        KeyClick(after, Qt::Key_Down);
        ASSERT_EQ(after->currentIndex(), 1);

        Backup(dialog, QStringLiteral("第一次备份"));
        ASSERT_TRUE(WaitUntil([&] { return list->model()->rowCount() == 1; }));
        const QStringList row = RowTexts(list, 0);
        const std::vector<ImageRecord> images = dialog.Session().images();
        ASSERT_EQ(images.size(), 1u);
        const std::array<QString, 3> texts = ImageRowTexts(images[0]);
        EXPECT_EQ(row, QStringList({texts[0], texts[1], texts[2]}));
        EXPECT_EQ(row[2], "第一次备份");
        EXPECT_TRUE(row[1].endsWith("B")) << row[1].toStdString();
        EXPECT_EQ(images[0].name, "Windows 7 Ultimate");
        EXPECT_EQ(images[0].displayName, "Windows 7 旗舰版");
        EXPECT_EQ(images[0].flags, "Ultimate");
        EXPECT_TRUE(Widget(dialog, IDC_WIM_PROGRESS)->isHidden());
        EXPECT_FALSE(Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled());

        KeyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    });
    EXPECT_TRUE(QRegularExpression("^\\d{4}年\\d{1,2}月\\d{1,2}日 \\d{1,2}:\\d{1,2}$")
                    .match(infoTime)
                    .hasMatch())
        << infoTime.toStdString();
    EXPECT_EQ(infoDescription, "在此处添加说明！");
    EXPECT_EQ(ImageCountOf("E:\\系统.wim"), 1u);
    EXPECT_EQ(ReadBackupPath("D:\\").value_or(QString()), "E:\\系统.wim");
    // Recorded, never carried out.
    EXPECT_EQ(power.actions(), std::vector<AfterOperation>{AfterOperation::Reboot});
    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, kNoBackupSet);
    EXPECT_EQ(messages[0].caption, "温馨提醒");
    const auto files = ui.fileRequests();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].defaultExt, "wim");
    EXPECT_EQ(files[0].fileName, "Wim镜像");
    EXPECT_EQ(files[0].filter, "Wim镜像(*.wim)|*.wim||");
    EXPECT_EQ(files[0].ownerTemplate, IDD_WIM_DIALOG);
}

TEST(BackupInfoText, TimeTextIsUnpadded) {
    EXPECT_EQ(CWIM_Image_Info::TimeTextOf(QDateTime(QDate(2013, 4, 28), QTime(9, 5))),
              "2013年4月28日 9:5");
    EXPECT_EQ(CWIM_Image_Info::TimeTextOf(QDateTime(QDate(2024, 12, 1), QTime(23, 59))),
              "2024年12月1日 23:59");
}

// ---- close while busy ----------------------------------------------------------------------

struct CloseCase {
    const char* name;
    int answer;     // to the close question
    bool captured;  // the image made it into the file
};

class CloseWhileBusyTest : public BackupDialogTest,
                           public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseWhileBusyTest, QuestionAndAbort) {
    const CloseCase& c = GetParam();
    ASSERT_TRUE(WriteBackupPath("D:\\", "E:\\b.wim"));
    CWimDialog dialog("D:\\", QString(), nullptr, &power, fast);
    bool progressShownWhileBusy = false;
    bool stillOpen = false;
    RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ASSERT_TRUE(WaitUntil([&] { return Idle(dialog); }));
        bool infoDone = false;
        WhenDialogShown("备份信息", [&](QDialog* info) {
            if (QPushButton* ok = ButtonOf(info, "确定")) MouseClick(ok, ok->rect().center());
            infoDone = true;
        });
        ui.answer(c.answer);
        // The click returns with the capture started and no event handled since, so the
        // capture waits for its first message to be handled: it is surely still running.
        ClickButton(dialog, IDC_BACKUP_IMAGE);
        ASSERT_TRUE(infoDone);
        ASSERT_TRUE(dialog.Session().busy());
        progressShownWhileBusy = Widget(dialog, IDC_WIM_PROGRESS)->isVisible();
        EXPECT_FALSE(Widget(dialog, IDC_BACKUP_IMAGE)->isEnabled());
        EXPECT_FALSE(Widget(dialog, IDC_BROWSE_WIM)->isEnabled());
        EXPECT_FALSE(Widget(dialog, IDC_EXCLUSIONS)->isEnabled());
        KeyClick(window, Qt::Key_Escape);
        EXPECT_EQ(dialog.Session().abortWord(), c.answer == IDOK ? 0xFFFFFFFFu : 0u);
        ASSERT_TRUE(WaitUntil([&] { return Settled(dialog); }, 60000));
        stillOpen = window->isVisible();
        EXPECT_TRUE(Widget(dialog, IDC_WIM_PROGRESS)->isHidden());
        EXPECT_TRUE(Widget(dialog, IDC_BACKUP_IMAGE)->isEnabled());
        EXPECT_EQ(ListOf(dialog, IDC_IMAGE_LIST)->model()->rowCount(), c.captured ? 1 : 0);
        KeyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    });
    EXPECT_TRUE(progressShownWhileBusy);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(ImageCountOf("E:\\b.wim"), c.captured ? 1u : 0u);
    const auto messages = ui.messages();
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "当前正在处理中，你确定要关闭应用程序？");
    EXPECT_EQ(messages[0].caption, "温馨提示");
    if (c.captured) {
        EXPECT_EQ(messages.size(), 1u);
        EXPECT_EQ(power.actions().size(), 1u);
    } else {
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_TRUE(messages[1].text.startsWith("备份出错！错误代号："))
            << messages[1].text.toStdString();
        EXPECT_TRUE(power.actions().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseWhileBusyTest,
                         ::testing::Values(CloseCase{"ok_aborts", IDOK, false},
                                           CloseCase{"cancel_goes_on", IDCANCEL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the message filter --------------------------------------------------------------------

TEST_F(BackupDialogTest, IgnoreOnWarningSilencesBoxesUntilTheNextOperation) {
    namespace wim = tw::imaging;
    ASSERT_TRUE(WriteBackupPath("D:\\", "E:\\b.wim"));
    CWimDialog dialog("D:\\", QString(), nullptr, &power, fast);
    std::vector<uint32_t> returned;
    RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ASSERT_TRUE(WaitUntil([&] { return Idle(dialog); }));
        // Messages as the imaging library sends them: from its own thread, through the
        // callback, handled on the dialog's thread.
        const auto send = [&](std::vector<uint32_t> messages) {
            std::atomic<bool> done{false};
            std::thread sender([&] {
                const std::u16string path = u"D:\\Windows\\locked.dll";
                for (uint32_t m : messages)
                    returned.push_back(BackupSession::ImagingCallback(
                        m, reinterpret_cast<uintptr_t>(path.c_str()), 32, nullptr));
                done = true;
            });
            EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
            sender.join();
        };
        ui.answer(kIdIgnore);  // the warning box
        ui.answer(IDOK);       // the error box
        send({wim::WIM_MSG_WARNING, wim::WIM_MSG_WARNING, wim::WIM_MSG_INFO, wim::WIM_MSG_RETRY,
              wim::WIM_MSG_ERROR});
        ASSERT_EQ(ui.messages().size(), 2u);

        // The next operation shows every kind again.
        Backup(dialog, QStringLiteral("x"));
        ui.answer(kIdRetry);
        ui.answer(kIdAbort);
        send({wim::WIM_MSG_RETRY, wim::WIM_MSG_INFO});
        KeyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    });
    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), 4u);
    const QString text = QStringLiteral("D:\\Windows\\locked.dll 错误说明：") +
                         SystemErrorText(32) + QStringLiteral("\r\n");
    const char* captions[] = {"警告", "严重错误", "重试错误", "错误信息"};
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].caption, captions[i]) << i;
        EXPECT_EQ(messages[i].text, text) << i;
        EXPECT_EQ(messages[i].ownerTemplate, IDD_WIM_DIALOG) << i;
    }
    // Abort answers the abort word to the library.
    ASSERT_EQ(returned.size(), 7u);
    EXPECT_EQ(returned[4], 0u);
    EXPECT_EQ(returned[5], 0u);
    EXPECT_EQ(returned[6], 0xFFFFFFFFu);
}

// ---- restore -------------------------------------------------------------------------------

struct NameCase {
    const char* name;
    int answer;     // to the name question
    bool restored;  // the image was applied
};

class RestoreNamesTest : public BackupDialogTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RestoreNamesTest, NameMismatchAsksOnceWithoutTheArchitectureQuestion) {
    const NameCase& c = GetParam();
    ASSERT_TRUE(WriteBackupPath("D:\\", "E:\\b.wim"));
    {
        CWimDialog dialog("D:\\", QString(), nullptr, &power, fast);
        RunModal(dialog, [&] {
            ASSERT_TRUE(WaitUntil([&] { return Idle(dialog); }));
            Backup(dialog, QStringLiteral("旗舰版备份"));
            KeyClick(WindowOf(dialog), Qt::Key_Escape);
            WaitUntil([&] { return !WindowOf(dialog)->isVisible(); });
        });
    }
    ASSERT_EQ(ImageCountOf("E:\\b.wim"), 1u);
    ASSERT_TRUE(ui.messages().empty());

    // The partition now holds another system, without SysWOW64, and a changed file.
    ASSERT_TRUE(QDir(target + "/Windows/SysWOW64").removeRecursively());
    ASSERT_TRUE(WriteMinimalTarget(
        target, {QStringLiteral("Windows 7 Professional"), QString(), "6.1", false},
        QStringLiteral("Professional")));
    ASSERT_TRUE(testing::WriteHostFile(target + "/Users/a.txt", "changed"));

    ui.answer(c.answer);  // the name question
    ui.answer(IDCANCEL);  // the format question
    CWimDialog dialog("D:\\", QString(), nullptr, &power, fast);
    RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ASSERT_TRUE(WaitUntil([&] { return Idle(dialog); }));
        ListView* list = ListOf(dialog, IDC_IMAGE_LIST);
        ASSERT_TRUE(WaitUntil([&] { return list->model()->rowCount() == 1; }));
        EXPECT_EQ(RowTexts(list, 0).at(2), "旗舰版备份");
        EXPECT_FALSE(Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled());
        ClickRow(list, 0);
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled(); }));
        ClickBelowRows(list);
        ASSERT_TRUE(WaitUntil([&] { return !Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled(); }));
        ClickRow(list, 0);
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled(); }));

        ClickButton(dialog, IDC_RESTORE_IMAGE);
        ASSERT_TRUE(WaitUntil([&] { return Settled(dialog); }, 60000));
        // Disabled by the restore until the next click; left as it was by a cancel.
        EXPECT_EQ(Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled(), !c.restored);
        EXPECT_TRUE(window->isVisible());
        KeyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    });
    QFile restored(target + "/Users/a.txt");
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    EXPECT_EQ(restored.readAll(), c.restored ? "first" : "changed");

    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), c.restored ? 2u : 1u);
    EXPECT_EQ(messages[0].text,
              "本机系统是Windows 7 Professional而你选中的备份的系统是Windows 7 "
              "Ultimate。他们并不相同，你确定要继续么？");
    EXPECT_EQ(messages[0].caption, "警告");
    if (c.restored) {
        EXPECT_EQ(messages[1].text, kFormatQuestion);
        EXPECT_EQ(messages[1].caption, "温馨提示");
    }
    // The backup's action, and the restore's when it ran.
    EXPECT_EQ(power.actions().size(), c.restored ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, RestoreNamesTest,
                         ::testing::Values(NameCase{"ok_restores", IDOK, true},
                                           NameCase{"cancel_ends", IDCANCEL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The format question answered OK on a drive that is a folder: the format dialog says so at
// "开始", formats nothing, and the image is applied when it closes.
TEST_F(BackupDialogTest, FormatDialogOnAFolderDriveFormatsNothingAndTheRestoreGoesOn) {
    ASSERT_TRUE(WriteBackupPath("D:\\", "E:\\b.wim"));
    ui.answer(IDOK);  // the format question
    ui.answer(IDOK);  // the format dialog's refusal
    CWimDialog dialog("D:\\", QString(), nullptr, &power, fast);
    QString caption;
    bool quickChecked = false;
    RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ASSERT_TRUE(WaitUntil([&] { return Idle(dialog); }));
        Backup(dialog, QStringLiteral("x"));
        ASSERT_TRUE(testing::WriteHostFile(target + "/Users/a.txt", "changed"));
        ListView* list = ListOf(dialog, IDC_IMAGE_LIST);
        ASSERT_TRUE(WaitUntil([&] { return list->model()->rowCount() == 1; }));
        ClickRow(list, 0);
        ASSERT_TRUE(WaitUntil([&] { return Widget(dialog, IDC_RESTORE_IMAGE)->isEnabled(); }));
        bool formatDone = false;
        WhenDialogShown("格式化 D:\\", [&](QDialog* format) {
            caption = format->windowTitle();
            for (auto* box : format->findChildren<QAbstractButton*>())
                if (box->text() == "快速格式化(Q)") quickChecked = box->isChecked();
            QPushButton* start = ButtonOf(format, "开始(S)");
            QPushButton* close = ButtonOf(format, "关闭(C)");
            if (!start || !close) {
                ADD_FAILURE() << "format dialog controls missing";
                format->reject();
            } else {
                MouseClick(start, start->rect().center());
                WaitUntil([&] { return ui.messages().size() == 2 && close->isEnabled(); });
                MouseClick(close, close->rect().center());
            }
            formatDone = true;
        });
        ClickButton(dialog, IDC_RESTORE_IMAGE);
        ASSERT_TRUE(WaitUntil([&] { return formatDone; }));
        ASSERT_TRUE(WaitUntil([&] { return Settled(dialog); }, 60000));
        KeyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    });
    EXPECT_EQ(caption, "格式化 D:\\");
    EXPECT_TRUE(quickChecked);
    EXPECT_FALSE(dialog.Session().formatted());
    QFile restored(target + "/Users/a.txt");
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    EXPECT_EQ(restored.readAll(), "first");
    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, kFormatQuestion);
    EXPECT_EQ(messages[1].text, MessageOf(BackupMessage::FormatFolderDrive, {"D:\\"}).text);
}

// ---- the exclusion list --------------------------------------------------------------------

TEST_F(BackupDialogTest, ExclusionDialogAddsDeletesAndListIsSavedWhenItCloses) {
    ASSERT_TRUE(WriteBackupPath("D:\\", "E:\\b.wim"));
    const QString listFile = target + "/Windows/List.bin";
    CWimDialog dialog("D:\\", QString(), nullptr, &power, fast);
    QStringList shownRows;
    QString hint;
    bool deleteDisabledAtFirst = false;
    bool writtenWhileOpen = true;
    QStringList afterEdits;
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Idle(dialog); }));
        bool done = false;
        WhenDialogShown("文件排除名单", [&](QDialog* window) {
            done = true;
            auto* list = window->findChild<ListView*>();
            auto* edit = window->findChild<framework::LineEdit*>();
            QPushButton* add = ButtonOf(window, "添加路径");
            QPushButton* remove = ButtonOf(window, "删除该项目");
            QPushButton* folder = ButtonOf(window, "浏览文件夹");
            QPushButton* file = ButtonOf(window, "浏览文件");
            if (!list || !edit || !add || !remove || !folder || !file) {
                ADD_FAILURE() << "exclusion dialog controls missing";
                window->reject();
                return;
            }
            const auto click = [](QPushButton* b) { MouseClick(b, b->rect().center()); };
            for (int row = 0; row < list->model()->rowCount(); ++row)
                shownRows << RowTexts(list, row).at(0);
            hint = edit->text();
            deleteDisabledAtFirst = !remove->isEnabled();

            click(add);  // the hint itself, lower-cased
            click(add);  // again: already listed
            edit->clear();
            click(add);  // empty
            ui.chooseFolder(QStringLiteral("D:\\Temp"));
            click(folder);
            EXPECT_EQ(edit->text(), "\\Temp\\");
            click(add);
            ui.chooseFile(QStringLiteral("C:\\Data\\A.TXT"));
            click(file);
            EXPECT_EQ(edit->text(), "\\Data\\A.TXT");
            click(add);
            ClickRow(list, 0);
            EXPECT_TRUE(WaitUntil([&] { return remove->isEnabled(); }));
            click(remove);
            for (int row = 0; row < list->model()->rowCount(); ++row)
                afterEdits << RowTexts(list, row).at(0);
            writtenWhileOpen = QFile::exists(listFile);
            KeyClick(window, Qt::Key_Escape);
        });
        ClickButton(dialog, IDC_EXCLUSIONS);
        ASSERT_TRUE(done);
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    EXPECT_EQ(shownRows, ExclusionList::BuiltIn());
    EXPECT_EQ(hint, CWithOutList::HintText());
    EXPECT_TRUE(deleteDisabledAtFirst);
    EXPECT_FALSE(writtenWhileOpen);

    QStringList expected = ExclusionList::BuiltIn().mid(1);
    expected << CWithOutList::HintText().toLower() << "\\temp\\"
             << "\\data\\a.txt";
    EXPECT_EQ(afterEdits, expected);
    EXPECT_EQ(ExclusionList::instance().entries(), expected);
    QFile saved(listFile);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), ExclusionListBytes(expected));

    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "当前已经存在此列表！");
    EXPECT_EQ(messages[0].caption, "错误");
    EXPECT_EQ(messages[1].text, "输入不能为空！");
    EXPECT_EQ(messages[1].caption, "错误提示");
    ASSERT_EQ(ui.folderRequests().size(), 1u);
    EXPECT_EQ(ui.folderRequests()[0].title, "选择目录");
    EXPECT_EQ(ui.folderRequests()[0].flags, framework::BIF_RETURNFSANCESTORS);
    ASSERT_EQ(ui.fileRequests().size(), 1u);
    EXPECT_EQ(ui.fileRequests()[0].filter, "任意文件(*.*)|*.*||");
    EXPECT_EQ(ui.fileRequests()[0].ownerTemplate, IDD_WITHOUT_LIST);
}

}  // namespace
}  // namespace tw::dialogs::test
