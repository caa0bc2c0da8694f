#include "ui/ui_support.h"

#include "framework/dialog_impl.h"
#include "framework/dialog_units.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QThread>

namespace tw::testing {

OffscreenApplication::OffscreenApplication(std::string programName)
    : programName_(std::move(programName)) {
    argv_[0] = programName_.data();
}

OffscreenApplication::~OffscreenApplication() = default;

void OffscreenApplication::SetUp() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    scratch_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(scratch_->isValid());
    qputenv("XDG_RUNTIME_DIR", scratch_->path().toUtf8());
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    framework::InstallDialogFontSubstitutions();
    QApplication::setFont(framework::DefaultDialogFont());
}

void OffscreenApplication::TearDown() {
    app_.reset();
    scratch_.reset();
}

QString OffscreenApplication::scratchDir() const {
    return scratch_ ? scratch_->path() : QString();
}

QWidget* Widget(const framework::CDialog& dialog, int id) {
    return framework::ImplOf(dialog).widget(id);
}

QWidget* WindowOf(const framework::CDialog& dialog) {
    return framework::ImplOf(dialog).window.data();
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void Pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

namespace {

void SendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

}  // namespace

void MouseClick(QWidget* w, QPoint pos, Qt::MouseButton button) {
    SendMouse(w, QEvent::MouseButtonPress, pos, button, button);
    SendMouse(w, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
}

void MouseDoubleClick(QWidget* w, QPoint pos) {
    MouseClick(w, pos);
    SendMouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
    SendMouse(w, QEvent::MouseButtonDblClick, pos, Qt::LeftButton, Qt::LeftButton);
    SendMouse(w, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

void MouseMove(QWidget* w, QPoint pos) {
    SendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton);
}

void KeyClick(QWidget* w, int key, Qt::KeyboardModifiers modifiers) {
    QWidget* target = w->isWindow() && w->focusWidget() ? w->focusWidget() : w;
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &release);
}

void TypeText(QWidget* w, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

}  // namespace tw::testing
