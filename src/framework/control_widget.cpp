#include "framework/control_widget.h"

#include <QMetaObject>
#include <QWidget>

namespace tw::framework {

QString DisplayText(const QString& windowsText, bool mnemonics) {
    QString text = windowsText;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!mnemonics) return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                out += u'&';
                ++i;
            }
            continue;  // a single '&' only underlines the next character
        }
        out += text[i];
    }
    return out;
}

QString ButtonText(const QString& windowsText) {
    return DisplayText(windowsText, false);
}

ControlWidget* AsControl(QWidget* w) {
    return dynamic_cast<ControlWidget*>(w);
}

const ControlWidget* AsControl(const QWidget* w) {
    return dynamic_cast<const ControlWidget*>(w);
}

bool HasBorder(const ControlTemplate& c) {
    return (c.style & WS_BORDER) || (c.exStyle & WS_EX_CLIENTEDGE);
}

std::function<void()> NotifyCode(const NotifySink& sink, int code) {
    return [sink, code] {
        Notify n;
        n.code = code;
        sink(n);
    };
}

void NotifyLater(QObject* context, const NotifySink& sink, const Notify& n) {
    QMetaObject::invokeMethod(
        context, [sink, n = Notify(n)]() mutable { sink(n); }, Qt::QueuedConnection);
}

}  // namespace tw::framework
