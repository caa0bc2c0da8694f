/*
 * Lets a test operate real dialogs from inside their own modal loops. A test arms watchers for
 * windows still to come, then enters the loop through RunModal, where timers run its body and the
 * watchers on the UI thread. The rest prepares what the dialogs see: a drive map cut down to C:
 * and added folders, small Windows trees, and a file lock that holds a refresh part way. The
 * environment has to exist before targets are written to its drives.
 */
#include "dialogs/dialog_support.h"

#include "platform/drives.h"
#include "platform/hive_writer.h"
#include "platform/registry.h"
#include "platform/system.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tw::dialogs::test {

using framework::CDialog;
using framework::ListView;

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new tw::testing::OffscreenApplication("dialogs_tests"));

// Polls on the UI thread until find answers something, then acts on it once.
template <class T>
void WhenFound(std::function<T*()> find, std::function<void(T*)> action, int timeoutMs) {
    // The watcher outlives this call, so it belongs to the application object and its lambda holds
    // copies of everything it needs.
    auto* timer = new QTimer(QCoreApplication::instance());
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, elapsed, find, action, timeoutMs] {
        if (T* found = find()) {
            // Stopped before the action runs: the action may spin the event loop itself, and a
            // live 5 ms timer would find the same window and act twice.
            timer->stop();
            timer->deleteLater();
            action(found);
            return;
        }
        // Tested after find, so a window that turns up on the last poll still counts.
        if (elapsed->elapsed() > timeoutMs) {
            ADD_FAILURE() << "the awaited window did not appear";
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

}  // namespace

void ClickButton(const CDialog& dialog, int id) {
    QWidget* w = Widget(dialog, id);
    // A failed assertion returns from this helper alone; the calling test carries on.
    ASSERT_NE(w, nullptr) << "no control " << id;
    MouseClick(w, w->rect().center());
}

ListView* ListOf(const CDialog& dialog, int id) {
    return WidgetAs<ListView>(dialog, id);
}

QStringList RowTexts(ListView* list, int row) {
    QStringList texts;
    for (int column = 0; column < list->model()->columnCount(); ++column)
        texts << list->model()->index(row, column).data().toString();
    return texts;
}

// visualRect answers in viewport coordinates, so the click goes to the viewport and not to the
// list widget.
void ClickRow(ListView* list, int row, Qt::MouseButton button) {
    const QRect r = list->visualRect(list->model()->index(row, 0));
    MouseClick(list->viewport(), r.center(), button);
}

void ClickBelowRows(ListView* list, Qt::MouseButton button) {
    const int rows = list->model()->rowCount();
    const int bottom = rows ? list->visualRect(list->model()->index(rows - 1, 0)).bottom() : 0;
    if (bottom + 4 >= list->viewport()->height()) ADD_FAILURE() << "the rows fill the list";
    // Halfway between the last row and the lower edge: with bottom 39 and height 200, y is 39 +
    // 161 / 2 = 119.
    const QPoint point(10, bottom + (list->viewport()->height() - bottom) / 2);
    MouseClick(list->viewport(), point, button);
}

// DoModal blocks until the dialog ends, which keeps the captured dialog reference valid while body
// runs. A failed ASSERT in body leaves just body, so the check after it still gets the loop to
// end.
int RunModal(CDialog& dialog, const std::function<void()>& body) {
    // A timer, not a posted call: the body waits in nested event loops that must go on
    // delivering posted events.
    QTimer::singleShot(1, QCoreApplication::instance(), [&dialog, body] {
        body();
        QWidget* window = WindowOf(dialog);
        if (window && window->isVisible()) {
            ADD_FAILURE() << "dialog " << dialog.GetTemplateId() << " left open";
            dialog.EndDialog(framework::IDCANCEL);
        }
    });
    return dialog.DoModal();
}

// Returns at once. Arm it before the input that opens the window, because that input may not
// return until the window closes.
void WhenDialogShown(const QString& caption, std::function<void(QDialog*)> action, int timeoutMs) {
    WhenFound<QDialog>(
        [caption]() -> QDialog* {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<QDialog*>(w);
                if (d && d->isVisible() && d->windowTitle() == caption) return d;
            }
            return nullptr;
        },
        std::move(action), timeoutMs);
}

void WhenMenuShown(std::function<void(QMenu*)> action, int timeoutMs) {
    WhenFound<QMenu>(
        []() -> QMenu* {
            // Another kind of pop-up fails the cast and the polling goes on.
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible() ? menu : nullptr;
        },
        std::move(action), timeoutMs);
}

bool WriteMinimalTarget(const QString& hostDir, const MinimalTarget& target,
                        const QString& edition) {
    bool ok = testing::WriteHostFile(hostDir + "/Windows/System32/taskmgr.exe", "MZ") &&
              QDir().mkpath(hostDir + "/Windows/WinSxS");
    // The SysWOW64 folder is all that sets an x64 target apart here.
    if (target.x64) ok = ok && QDir().mkpath(hostDir + "/Windows/SysWOW64");
    platform::HiveKeySpec version{QStringLiteral("CurrentVersion"), {}, {}};
    const std::pair<const char*, QString> values[] = {{"ProductName", target.productName},
                                                      {"CSDVersion", target.csdVersion},
                                                      {"CurrentVersion", target.version},
                                                      {"EditionID", edition}};
    for (const auto& [name, text] : values)
        if (!text.isEmpty())
            version.values.push_back(
                {QString::fromLatin1(name), platform::REG_SZ, platform::RegStringData(text)});
    platform::HiveKeySpec root{
        QStringLiteral("ROOT"),
        {},
        {{QStringLiteral("Microsoft"), {}, {{QStringLiteral("Windows NT"), {}, {version}}}}}};
    QString error;
    // Once a step has failed the hive is not written, and error stays empty in the message below.
    ok = ok && QDir().mkpath(hostDir + "/Windows/System32/config") &&
         platform::WriteHive(hostDir + "/Windows/System32/config/SOFTWARE", root, &error);
    EXPECT_TRUE(ok) << "cannot write a target in " << hostDir.toStdString() << ": "
                    << error.toStdString();
    return ok;
}

DialogEnvironment::DialogEnvironment() : env_(std::make_unique<testing::TestEnvironment>()) {
    platform::DriveMap& map = platform::DriveMap::instance();
    // C: keeps the running system tree; the map is exported once, after the last removal.
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (letter != 'C') map.removeDrive(QChar(letter));
    map.exportToEnvironment();
}

QString DialogEnvironment::addDrive(QChar letter) {
    return env_->addDrive(letter);
}

void DialogEnvironment::mapDrive(QChar letter, const QString& hostDir) {
    platform::DriveMap::instance().setDrive(letter, hostDir);
    platform::DriveMap::instance().exportToEnvironment();
}

QString DialogEnvironment::system32() const {
    return platform::RunningSystemTree() + "/Windows/System32";
}

MountTableLock::MountTableLock() {
    const QString folder = platform::StateDirectory() + "/registry";
    QDir().mkpath(folder);
    // flock belongs to the open file description, so this lock also shuts out other opens within
    // the test process. O_CLOEXEC keeps child programs from inheriting the descriptor and
    // prolonging the lock.
    fd_ = ::open(QFile::encodeName(folder + "/mounts.lock").constData(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0);
    if (fd_ >= 0) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
}

MountTableLock::~MountTableLock() {
    release();
}

// Closing the descriptor drops the lock; the -1 makes a second call, such as the destructor's, do
// nothing.
void MountTableLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

QString ScreenshotDir() {
    return QString::fromLocal8Bit(qgetenv("TARNWICK_SCREENSHOTS"));
}

}  // namespace tw::dialogs::test
