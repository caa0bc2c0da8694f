// The message-box and chooser service: real QMessageBox answers, scripted choosers.
#include "framework/ui_service.h"
#include "framework/choosers.h"
#include "framework/framework_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

namespace tw::framework {
namespace {

using namespace test;

TEST(InteractiveUi, RealMessageBoxesMapTheirButtonsToWindowsAnswers) {
    struct Case {
        unsigned style;
        QMessageBox::StandardButton click;  // NoButton: press Esc
        int answer;
        QMessageBox::Icon icon;
    };
    const Case cases[] = {
        {kMbOk, QMessageBox::Ok, kIdOk, QMessageBox::NoIcon},
        {kMbOk | kMbIconInformation, QMessageBox::NoButton, kIdOk, QMessageBox::Information},
        {kMbOkCancel | kMbIconExclamation, QMessageBox::Cancel, kIdCancel, QMessageBox::Warning},
        {kMbOkCancel, QMessageBox::NoButton, kIdCancel, QMessageBox::NoIcon},
        {kMbYesNo | kMbIconQuestion, QMessageBox::No, kIdNo, QMessageBox::Question},
        {kMbYesNoCancel, QMessageBox::Yes, kIdYes, QMessageBox::NoIcon},
        {kMbAbortRetryIgnore | kMbIconExclamation, QMessageBox::Ignore, kIdIgnore,
         QMessageBox::Warning},
        {kMbAbortRetryIgnore | kMbIconError, QMessageBox::Abort, kIdAbort, QMessageBox::Critical},
        {kMbRetryCancel, QMessageBox::Retry, kIdRetry, QMessageBox::NoIcon},
    };
    ASSERT_EQ(&CurrentUiService(), &CurrentUiService());  // no script installed here
    CDialog owner(103);
    ASSERT_TRUE(owner.Create());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "style " << c.style);
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QWidget* parent = nullptr;
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(WaitUntil([] {
                return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
            }));
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            parent = box->parentWidget();
            if (c.click == QMessageBox::NoButton)
                KeyClick(box, Qt::Key_Escape);
            else
                box->button(c.click)->click();
        });
        const int answer = owner.MessageBox(QStringLiteral("第一行\r\n第二行"), QString(), c.style);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(title, QStringLiteral("Tarnwick"));
        EXPECT_EQ(text, QStringLiteral("第一行\n第二行"));
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(parent, WindowOf(owner));
    }
    owner.DestroyWindow();
}

TEST(InteractiveUi, MfcFiltersBecomeQtNameFilters) {
    EXPECT_EQ(QtNameFilters(QStringLiteral("Wim镜像(*.wim)|*.wim||")),
              QStringList{QStringLiteral("Wim镜像(*.wim)")});
    EXPECT_EQ(QtNameFilters(QStringLiteral("任意文件(*.*)|*.*||")),
              QStringList{QStringLiteral("任意文件(*)")});
    EXPECT_EQ(QtNameFilters(QStringLiteral("Logs|*.log;*.txt|All|*.*||")),
              (QStringList{QStringLiteral("Logs (*.log *.txt)"), QStringLiteral("All (*)")}));
    EXPECT_TRUE(QtNameFilters(QString()).isEmpty());
}

TEST(ScriptedUi, DefaultAnswersAreTheEscAnswers) {
    EXPECT_EQ(DefaultAnswer(kMbOk), kIdOk);
    EXPECT_EQ(DefaultAnswer(kMbOkCancel | kMbIconExclamation), kIdCancel);
    EXPECT_EQ(DefaultAnswer(kMbYesNo), kIdNo);
    EXPECT_EQ(DefaultAnswer(kMbYesNoCancel), kIdCancel);
    EXPECT_EQ(DefaultAnswer(kMbAbortRetryIgnore), kIdAbort);
}

TEST(ScriptedUi, FileChooserAnswersAndDefaultExtension) {
    ScriptedUi ui;
    ui.chooseFile(QStringLiteral("F:\\Backup\\sys"));
    ui.chooseFile(QStringLiteral("F:\\Backup\\old.wim"));
    ui.chooseFile(std::nullopt);
    CDialog owner(103);
    ASSERT_TRUE(owner.Create());
    CFileDialog chooser(true, QStringLiteral("wim"), QStringLiteral("Wim镜像"),
                        OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                        QStringLiteral("Wim镜像(*.wim)|*.wim||"), &owner);
    int result = 0;
    // Callable from a task thread as well.
    std::thread task([&] { result = chooser.DoModal(); });
    ASSERT_TRUE(WaitUntil([&] { return ui.fileRequests().size() == 1; }));
    task.join();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(chooser.GetPathName(), QStringLiteral("F:\\Backup\\sys.wim"));
    EXPECT_EQ(chooser.GetFileName(), QStringLiteral("sys.wim"));
    EXPECT_EQ(chooser.GetFileExt(), QStringLiteral("wim"));
    EXPECT_EQ(chooser.DoModal(), IDOK);
    EXPECT_EQ(chooser.GetPathName(), QStringLiteral("F:\\Backup\\old.wim"));
    EXPECT_EQ(chooser.DoModal(), IDCANCEL);
    EXPECT_EQ(chooser.GetPathName(), QString());
    const FileRequest r = ui.fileRequests().at(0);
    EXPECT_TRUE(r.open);
    EXPECT_EQ(r.defaultExt, QStringLiteral("wim"));
    EXPECT_EQ(r.fileName, QStringLiteral("Wim镜像"));
    EXPECT_EQ(r.filter, QStringLiteral("Wim镜像(*.wim)|*.wim||"));
    EXPECT_EQ(r.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    EXPECT_EQ(r.ownerTemplate, 103);
    EXPECT_EQ(ui.unanswered(), 0);
    EXPECT_EQ(chooser.DoModal(), IDCANCEL);  // the script ran out
    EXPECT_EQ(ui.unanswered(), 1);
    owner.DestroyWindow();
}

TEST(ScriptedUi, FolderBrowserAnswers) {
    ScriptedUi ui;
    ui.chooseFolder(QStringLiteral("D:\\Temp"));
    ui.chooseFolder(std::nullopt);
    EXPECT_EQ(BrowseForFolder(nullptr, QStringLiteral("选择系统路径"), BIF_RETURNFSANCESTORS),
              QStringLiteral("D:\\Temp"));
    EXPECT_EQ(BrowseForFolder(nullptr, QStringLiteral("选择目录"), BIF_RETURNFSANCESTORS),
              std::nullopt);
    const auto requests = ui.folderRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].title, QStringLiteral("选择系统路径"));
    EXPECT_EQ(requests[1].flags, BIF_RETURNFSANCESTORS);
    EXPECT_EQ(ui.pendingAnswers(), 0u);
}

TEST(ScriptedUi, ScriptsNestAndRestoreTheServiceBefore) {
    UiService* before = &CurrentUiService();
    {
        ScriptedUi outer;
        EXPECT_EQ(&CurrentUiService(), &outer);
        {
            ScriptedUi inner;
            EXPECT_EQ(&CurrentUiService(), &inner);
        }
        EXPECT_EQ(&CurrentUiService(), &outer);
    }
    EXPECT_EQ(&CurrentUiService(), before);
}

}  // namespace
}  // namespace tw::framework
