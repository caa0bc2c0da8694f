// Static text and edit controls (framework internal).
#pragma once

#include "framework/control_widget.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace tw::framework {

// Static text: word wrap unless SS_LEFTNOWORDWRAP/SS_SIMPLE, ellipsis styles elide.
class StaticText : public QLabel, public ControlWidget {
  public:
    StaticText(uint32_t style, QWidget* parent);
    void setWindowsText(const QString& text) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refresh();
    uint32_t style_;
};

class LineEdit : public QLineEdit, public ControlWidget {
  public:
    using QLineEdit::QLineEdit;
    QString windowsText() const override { return text(); }
    void setWindowsText(const QString& text) override { setText(text); }
};

// Multi-line edit; Windows text uses "\r\n", the widget '\n'.
class TextEdit : public QPlainTextEdit, public ControlWidget {
  public:
    TextEdit(uint32_t style, QWidget* parent);
    void setWindowsText(const QString& text) override;
    QString windowsText() const override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool wantReturn_;
};

QWidget* CreateStatic(const ControlTemplate& c, const ControlContext& context);
// A TextEdit with ES_MULTILINE, a LineEdit without.
QWidget* CreateEdit(const ControlTemplate& c, const ControlContext& context);

}  // namespace tw::framework
