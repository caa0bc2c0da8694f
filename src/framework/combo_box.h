// Combo box (framework internal).
#pragma once

#include "framework/control_widget.h"

#include <QComboBox>

namespace tw::framework {

class ComboBox : public QComboBox, public ControlWidget {
  public:
    ComboBox(uint32_t style, QWidget* parent);
    int addString(const QString& text);  // sorted position with CBS_SORT
    bool sorted() const { return sorted_; }

    // The current text; setting it selects the matching item of a drop-down list.
    QString windowsText() const override { return currentText(); }
    void setWindowsText(const QString& text) override;
    // The template height of a combo box is that of its dropped-down list.
    QRect placement(const QRect& templateRect) const override;

  private:
    bool sorted_;
};

QWidget* CreateComboBox(const ControlTemplate& c, const ControlContext& context);

}  // namespace tw::framework
