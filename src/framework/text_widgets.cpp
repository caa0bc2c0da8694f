#include "framework/text_widgets.h"

#include "framework/constants.h"

#include <QKeyEvent>

namespace tw::framework {

namespace {

void MakeReadOnlyLook(QWidget* w) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    w->setPalette(p);
}

}  // namespace

// ---- static --------------------------------------------------------------------------------

StaticText::StaticText(uint32_t style, QWidget* parent) : QLabel(parent), style_(style) {
    setTextFormat(Qt::PlainText);
    const uint32_t type = style & SS_TYPEMASK;
    Qt::Alignment align = (style & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop;
    if (type == SS_CENTER)
        align |= Qt::AlignHCenter;
    else if (type == SS_RIGHT)
        align |= Qt::AlignRight;
    else
        align |= Qt::AlignLeft;
    setAlignment(align);
    const bool wrap =
        (type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT) && !(style & SS_ELLIPSISMASK);
    setWordWrap(wrap);
    if (style & SS_SUNKEN) setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setMargin(0);
    setIndent(0);
}

void StaticText::setWindowsText(const QString& text) {
    ControlWidget::setWindowsText(text);
    refresh();
}

void StaticText::refresh() {
    const QString shown = DisplayText(windowsText(), !(style_ & SS_NOPREFIX));
    if (!(style_ & SS_ELLIPSISMASK)) {
        setText(shown);
        return;
    }
    const Qt::TextElideMode mode =
        (style_ & SS_ELLIPSISMASK) == SS_PATHELLIPSIS ? Qt::ElideMiddle : Qt::ElideRight;
    setText(fontMetrics().elidedText(shown, mode, contentsRect().width()));
}

void StaticText::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (style_ & SS_ELLIPSISMASK) refresh();
}

QWidget* CreateStatic(const ControlTemplate& c, const ControlContext& context) {
    return new StaticText(c.style, context.parent);
}

// ---- edits ---------------------------------------------------------------------------------

TextEdit::TextEdit(uint32_t style, QWidget* parent)
    : QPlainTextEdit(parent), wantReturn_(style & ES_WANTRETURN) {
    setLineWrapMode((style & ES_AUTOHSCROLL) ? QPlainTextEdit::NoWrap
                                             : QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                    : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded
                                                      : Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
}

void TextEdit::setWindowsText(const QString& text) {
    setPlainText(DisplayText(text, false));
}

QString TextEdit::windowsText() const {
    QString text = toPlainText();
    text.replace(u'\n', QStringLiteral("\r\n"));
    return text;
}

void TextEdit::keyPressEvent(QKeyEvent* event) {
    // Without ES_WANTRETURN, Enter belongs to the dialog's default button.
    if (!wantReturn_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QWidget* CreateEdit(const ControlTemplate& c, const ControlContext& context) {
    const bool border = HasBorder(c);
    if (c.style & ES_MULTILINE) {
        auto* e = new TextEdit(c.style, context.parent);
        e->setReadOnly(c.style & ES_READONLY);
        e->setFrameShape(border ? QFrame::StyledPanel : QFrame::NoFrame);
        if (c.style & ES_READONLY) MakeReadOnlyLook(e);
        QObject::connect(e, &QPlainTextEdit::textChanged, e, NotifyCode(context.sink, EN_CHANGE));
        return e;
    }
    auto* e = new LineEdit(context.parent);
    e->setReadOnly(c.style & ES_READONLY);
    e->setFrame(border);
    if (c.style & ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
    if (c.style & ES_CENTER)
        e->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    else if (c.style & ES_RIGHT)
        e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (c.style & ES_READONLY) MakeReadOnlyLook(e);
    QObject::connect(e, &QLineEdit::textChanged, e, NotifyCode(context.sink, EN_CHANGE));
    return e;
}

}  // namespace tw::framework
