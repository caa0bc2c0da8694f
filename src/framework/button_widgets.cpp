#include "framework/button_widgets.h"

#include "framework/constants.h"

namespace tw::framework {

void PushButton::setWindowsText(const QString& text) {
    ControlWidget::setWindowsText(text);
    setText(ButtonText(text));
}

void CheckBox::setWindowsText(const QString& text) {
    ControlWidget::setWindowsText(text);
    setText(ButtonText(text));
}

void RadioButton::setWindowsText(const QString& text) {
    ControlWidget::setWindowsText(text);
    setText(ButtonText(text));
}

void RadioButton::nextCheckState() {
    if (!automatic_ || isChecked()) return;
    for (RadioButton* other : group)
        if (other != this) other->setChecked(false);
    setChecked(true);
}

void GroupBox::setWindowsText(const QString& text) {
    ControlWidget::setWindowsText(text);
    setTitle(ButtonText(text));
}

QWidget* CreatePushButton(const ControlTemplate& c, const ControlContext& context) {
    auto* b = new PushButton(context.parent);
    b->setAutoDefault(false);
    b->setDefault(c.isDefaultButton());
    QObject::connect(b, &QAbstractButton::clicked, b, NotifyCode(context.sink, BN_CLICKED));
    return b;
}

QWidget* CreateCheckBox(const ControlTemplate& c, const ControlContext& context) {
    auto* b = new CheckBox(c.isAutomatic(), context.parent);
    const uint32_t type = c.style & BS_TYPEMASK;
    b->setTristate(type == BS_3STATE || type == BS_AUTO3STATE);
    if (c.style & BS_LEFTTEXT) b->setLayoutDirection(Qt::RightToLeft);
    QObject::connect(b, &QAbstractButton::clicked, b, NotifyCode(context.sink, BN_CLICKED));
    return b;
}

QWidget* CreateRadioButton(const ControlTemplate& c, const ControlContext& context) {
    auto* b = new RadioButton(c.isAutomatic(), context.parent);
    if (c.style & BS_LEFTTEXT) b->setLayoutDirection(Qt::RightToLeft);
    QObject::connect(b, &QAbstractButton::clicked, b, NotifyCode(context.sink, BN_CLICKED));
    return b;
}

QWidget* CreateGroupBox(const ControlTemplate&, const ControlContext& context) {
    auto* g = new GroupBox(context.parent);
    g->setFocusPolicy(Qt::NoFocus);
    return g;
}

}  // namespace tw::framework
