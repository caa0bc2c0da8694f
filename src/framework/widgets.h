// The Qt widgets behind the template controls (framework internal; dialog code never sees
// them), one family per file, and the table that builds them by control kind.
#pragma once

#include "framework/button_widgets.h"
#include "framework/combo_box.h"
#include "framework/control_widget.h"
#include "framework/list_view.h"
#include "framework/progress_bar.h"
#include "framework/resource_script.h"
#include "framework/text_widgets.h"
#include "framework/tree_view.h"

namespace tw::framework {

// Text of any control widget as GetWindowText gives it, and setting it.
QString WidgetText(const QWidget* w);
void SetWidgetText(QWidget* w, const QString& text);

// Builds the widget of one template control, child of parent, at its pixel geometry.
QWidget* CreateControlWidget(const ControlTemplate& c, const DialogMetrics& metrics,
                             QWidget* parent, NotifySink sink);

}  // namespace tw::framework
