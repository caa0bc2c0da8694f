#include "framework/widgets.h"

#include "framework/dialog_units.h"

#include <array>

namespace tw::framework {

namespace {

struct ControlFactory {
    ControlKind kind;
    QWidget* (*create)(const ControlTemplate&, const ControlContext&);
    bool takesFocus;  // false: never focused, whatever the template's WS_TABSTOP
};

constexpr std::array kFactories = {
    ControlFactory{ControlKind::PushButton, CreatePushButton, true},
    ControlFactory{ControlKind::CheckBox, CreateCheckBox, true},
    ControlFactory{ControlKind::RadioButton, CreateRadioButton, true},
    ControlFactory{ControlKind::GroupBox, CreateGroupBox, false},
    ControlFactory{ControlKind::Static, CreateStatic, false},
    ControlFactory{ControlKind::Edit, CreateEdit, true},
    ControlFactory{ControlKind::ComboBox, CreateComboBox, true},
    ControlFactory{ControlKind::ListView, CreateListView, true},
    ControlFactory{ControlKind::TreeView, CreateTreeView, true},
    ControlFactory{ControlKind::ProgressBar, CreateProgressBar, false},
};

// Every kind has its row, at the kind's own index.
constexpr bool EveryKindInPlace() {
    for (size_t i = 0; i < kFactories.size(); ++i)
        if (size_t(kFactories[i].kind) != i) return false;
    return kFactories.size() == size_t(ControlKind::ProgressBar) + 1;
}
static_assert(EveryKindInPlace());

}  // namespace

QString WidgetText(const QWidget* w) {
    const ControlWidget* c = AsControl(w);
    return c ? c->windowsText() : QString();
}

void SetWidgetText(QWidget* w, const QString& text) {
    if (ControlWidget* c = AsControl(w)) c->setWindowsText(text);
}

QWidget* CreateControlWidget(const ControlTemplate& c, const DialogMetrics& metrics,
                             QWidget* parent, NotifySink sink) {
    const ControlFactory* factory = &kFactories[size_t(c.kind)];
    QWidget* w = factory->create(c, ControlContext{metrics, parent, std::move(sink)});
    ControlWidget* control = AsControl(w);
    w->setProperty("twId", c.id);
    control->setWindowsText(c.text);
    w->setGeometry(control->placement(metrics.rect(c.x, c.y, c.cx, c.cy)));
    if (factory->takesFocus)
        w->setFocusPolicy(c.tabStop() ? Qt::StrongFocus : Qt::ClickFocus);
    else
        w->setFocusPolicy(Qt::NoFocus);
    w->setEnabled(!c.disabled());
    w->setHidden(!c.visible());
    return w;
}

}  // namespace tw::framework
