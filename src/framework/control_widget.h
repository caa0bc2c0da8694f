// What every widget behind a template control offers the framework (framework internal;
// dialog code never sees the widgets). Each widget carries its control id in the property
// "twId".
#pragma once

#include "framework/resource_script.h"
#include "framework/wnd.h"

#include <QRect>
#include <QString>

#include <functional>

class QObject;
class QWidget;

namespace tw::framework {

struct DialogMetrics;

// Delivers a notification of a control to its dialog.
using NotifySink = std::function<void(Notify&)>;

// Text as Windows controls take it: "\r\n" line breaks, '&' marks a mnemonic ("&&" is '&').
// With mnemonics the marks are removed, for widgets that show text as it is.
QString DisplayText(const QString& windowsText, bool mnemonics);
// For Qt buttons and menus, which read '&' as Windows does: only the line breaks change.
QString ButtonText(const QString& windowsText);

class ControlWidget {
  public:
    virtual ~ControlWidget() = default;

    // The text as GetWindowText gives it and SetWindowText sets it. A control that shows no
    // text keeps it.
    virtual QString windowsText() const { return text_; }
    virtual void setWindowsText(const QString& text) { text_ = text; }
    // The widget's rectangle for the pixel rectangle of its template.
    virtual QRect placement(const QRect& templateRect) const { return templateRect; }

  private:
    QString text_;
};

// The control interface of a widget the framework built, or null.
ControlWidget* AsControl(QWidget* w);
const ControlWidget* AsControl(const QWidget* w);

// What a family's builder gets besides the template.
struct ControlContext {
    const DialogMetrics& metrics;
    QWidget* parent;
    NotifySink sink;
};

// A WS_BORDER or WS_EX_CLIENTEDGE control draws a frame.
bool HasBorder(const ControlTemplate& c);

// A slot that sends the notification code to the sink.
std::function<void()> NotifyCode(const NotifySink& sink, int code);

// Sends n after the widget has finished handling the event that caused it, as a Windows
// control sends NM_CLICK once its own processing of the button-up is done.
void NotifyLater(QObject* context, const NotifySink& sink, const Notify& n);

}  // namespace tw::framework
