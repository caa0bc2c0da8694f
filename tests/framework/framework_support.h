// Shared pieces of the framework tests: the test templates on top of the widget test support
// (offscreen application, event pumping, real mouse and key input).
#pragma once

#include "framework/dialog.h"
#include "framework/dialog_impl.h"
#include "framework/widgets.h"
#include "ui/ui_support.h"

#include <functional>

namespace tw::framework::test {

// Template ids of the test script (added to the resources by the environment).
inline constexpr int kControlsDialog = 9001;
inline constexpr int kChildDialog = 9002;

using tw::testing::KeyClick;
using tw::testing::MouseClick;
using tw::testing::MouseDoubleClick;
using tw::testing::MouseMove;
using tw::testing::Pump;
using tw::testing::WaitUntil;
using tw::testing::Widget;
using tw::testing::WidgetAs;
using tw::testing::WindowOf;

// Runs body on the UI thread once the dialog's modal loop runs.
void WhenModal(std::function<void()> body);

}  // namespace tw::framework::test
