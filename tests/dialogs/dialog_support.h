// What the dialog tests share beyond the widget test support (offscreen application, the real
// widgets behind a dialog's controls, real mouse and key input, waiting while the event loop
// runs): buttons, lists, modal loops, windows that appear, and small synthetic targets.
#pragma once

#include "framework/dialog.h"
#include "framework/dialog_impl.h"
#include "framework/widgets.h"
#include "support/test_environment.h"
#include "ui/ui_support.h"

#include <QDialog>
#include <QMenu>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace tw::dialogs::test {

using tw::testing::KeyClick;
using tw::testing::MouseClick;
using tw::testing::Pump;
using tw::testing::TypeText;
using tw::testing::WaitUntil;
using tw::testing::Widget;
using tw::testing::WidgetAs;
using tw::testing::WindowOf;

// A press and release on a button's centre.
void ClickButton(const framework::CDialog& dialog, int id);

// The list control behind a dialog's list: its rows, their texts and check boxes.
framework::ListView* ListOf(const framework::CDialog& dialog, int id);
QStringList RowTexts(framework::ListView* list, int row);
// A real click in the middle of a row's first cell, or in the empty space below the rows.
void ClickRow(framework::ListView* list, int row, Qt::MouseButton button = Qt::LeftButton);
void ClickBelowRows(framework::ListView* list, Qt::MouseButton button = Qt::LeftButton);

// Runs body once the dialog's modal loop runs and returns DoModal's result. If body returns
// with the dialog still shown (a failed assertion), the dialog is ended with IDCANCEL.
int RunModal(framework::CDialog& dialog, const std::function<void()>& body);

// Runs action on the UI thread as soon as a visible dialog window with the caption is shown
// (also inside another dialog's modal loop); gives up after timeoutMs.
void WhenDialogShown(const QString& caption, std::function<void(QDialog*)> action,
                     int timeoutMs = 20000);
// The same for the next pop-up menu.
void WhenMenuShown(std::function<void(QMenu*)> action, int timeoutMs = 20000);

// A folder that every part of the system takes for an installed Windows: taskmgr.exe, the
// WinSxS folder and a SOFTWARE hive with the identification values (a value left empty is
// left out). False with a test failure when it cannot be written.
struct MinimalTarget {
    QString productName = QStringLiteral("Windows 7 Ultimate");
    QString csdVersion = QStringLiteral("Service Pack 1");
    QString version = QStringLiteral("6.1");
    bool x64 = true;
};
// edition: the EditionID value, left out when empty.
bool WriteMinimalTarget(const QString& hostDir, const MinimalTarget& target,
                        const QString& edition = QString());

// A private platform whose drive map holds only C: (the running system tree) and the drives
// a test adds; detected host volumes are left out so nothing else on the machine shows up.
class DialogEnvironment {
  public:
    DialogEnvironment();
    bool ok() const { return env_->ok(); }
    QString error() const { return env_->error(); }
    // A new empty folder as a drive; returns its host path.
    QString addDrive(QChar letter);
    // An existing host folder as a drive.
    void mapDrive(QChar letter, const QString& hostDir);
    QString makeFolder(const QString& name) { return env_->makeFolder(name); }
    QString stateDir() const { return env_->stateDir(); }
    // Host path of the running system's Windows\System32.
    QString system32() const;

  private:
    std::unique_ptr<testing::TestEnvironment> env_;
};

// Holds the registry's mount table locked: hives cannot be loaded or unloaded meanwhile, so
// a refresh stops at its identifications until the lock is released.
class MountTableLock {
  public:
    MountTableLock();
    ~MountTableLock();
    void release();

  private:
    int fd_ = -1;
};

// Where screenshots go: $TARNWICK_SCREENSHOTS, or empty when they are not wanted.
QString ScreenshotDir();

}  // namespace tw::dialogs::test
