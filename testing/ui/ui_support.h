// What the widget tests share: the offscreen application, the real widgets behind a dialog's
// controls, waiting while the event loop runs, and real mouse and key input.
#pragma once

#include "framework/dialog.h"

#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

class QApplication;
class QTemporaryDir;

// Readable test output for texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << "{\n  " << list.join(QStringLiteral("\n  ")).toStdString() << "\n}";
}

namespace tw::testing {

// The QApplication of a test program on the offscreen platform, with a private runtime
// folder and the dialog fonts. Register one with ::testing::AddGlobalTestEnvironment.
class OffscreenApplication : public ::testing::Environment {
  public:
    explicit OffscreenApplication(std::string programName);
    ~OffscreenApplication() override;
    void SetUp() override;
    void TearDown() override;

  protected:
    // A folder that lives as long as the application.
    QString scratchDir() const;

  private:
    std::string programName_;
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    std::unique_ptr<QTemporaryDir> scratch_;
    std::unique_ptr<QApplication> app_;
};

// The widget behind a dialog's control, and the dialog's window (null without one).
QWidget* Widget(const framework::CDialog& dialog, int id);
template <class W>
W* WidgetAs(const framework::CDialog& dialog, int id) {
    return dynamic_cast<W*>(Widget(dialog, id));
}
QWidget* WindowOf(const framework::CDialog& dialog);

// Processes events until pred holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 20000);
// Processes events for about ms milliseconds (for checks that nothing more arrives).
void Pump(int ms);

void MouseClick(QWidget* w, QPoint pos, Qt::MouseButton button = Qt::LeftButton);
void MouseDoubleClick(QWidget* w, QPoint pos);
void MouseMove(QWidget* w, QPoint pos);
// A key press and release sent to w (or to its focus widget when w is a window).
void KeyClick(QWidget* w, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// One key press and release per character.
void TypeText(QWidget* w, const QString& text);

}  // namespace tw::testing
