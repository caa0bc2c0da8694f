#include "framework/framework_support.h"

#include "framework/resources.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

namespace tw::framework::test {

namespace {

const char kTestScript[] = R"rc(
9001 DIALOGEX 0, 0, 300, 200
STYLE DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
CAPTION "控件测试"
FONT 9, "MS Shell Dlg", 400, 0, 0x1
BEGIN
    DEFPUSHBUTTON   "确定", IDOK, 190, 180, 50, 14
    PUSHBUTTON      "取消", IDCANCEL, 243, 180, 50, 14
    AUTORADIOBUTTON "甲", 1101, 7, 7, 50, 10, WS_GROUP | WS_TABSTOP
    AUTORADIOBUTTON "乙", 1102, 7, 19, 50, 10
    AUTORADIOBUTTON "丙", 1103, 7, 31, 50, 10
    AUTORADIOBUTTON "丁", 1104, 60, 7, 50, 10, WS_GROUP | WS_TABSTOP
    AUTORADIOBUTTON "戊", 1105, 60, 19, 50, 10
    AUTOCHECKBOX    "选项", 1111, 7, 45, 80, 10, WS_GROUP
    CHECKBOX        "手动", 1112, 7, 57, 80, 10
    COMBOBOX        1120, 140, 7, 100, 60, CBS_DROPDOWNLIST | WS_VSCROLL
    EDITTEXT        1130, 140, 25, 100, 14, ES_AUTOHSCROLL
    EDITTEXT        1131, 140, 43, 150, 30, ES_MULTILINE | ES_WANTRETURN
    LTEXT           "状态", 1140, 7, 70, 120, 10
    CONTROL         "", 1150, "SysTreeView32", TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_CHECKBOXES | WS_BORDER | WS_TABSTOP, 7, 85, 140, 90
    CONTROL         "", 1160, "msctls_progress32", WS_BORDER, 150, 160, 140, 8
    CONTROL         "", 1170, "SysListView32", LVS_REPORT | WS_BORDER | WS_TABSTOP, 150, 80, 140, 75
    PUSHBUTTON      "子对话框", 1180, 7, 180, 50, 14
END

9001 DLGINIT
BEGIN
    1120, "什么也不干"
    1120, "重新启动"
    1120, "关机"
END

9002 DIALOGEX 0, 0, 160, 60
STYLE DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
CAPTION "子对话框"
FONT 9, "MS Shell Dlg", 400, 0, 0x1
BEGIN
    DEFPUSHBUTTON   "确定", IDOK, 50, 40, 50, 14
    PUSHBUTTON      "取消", IDCANCEL, 103, 40, 50, 14
END
)rc";

// The offscreen application with a private state directory and the test script.
class FrameworkEnvironment : public tw::testing::OffscreenApplication {
  public:
    FrameworkEnvironment() : OffscreenApplication("framework_tests") {}
    void SetUp() override {
        OffscreenApplication::SetUp();
        ASSERT_FALSE(scratchDir().isEmpty());
        qputenv("TARNWICK_STATE_DIR", (scratchDir() + QStringLiteral("/state")).toUtf8());
        QString error;
        ASSERT_TRUE(AddResourceScript(QString::fromUtf8(kTestScript), &error))
            << error.toStdString();
    }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

}  // namespace

void WhenModal(std::function<void()> body) {
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(body));
}

}  // namespace tw::framework::test
