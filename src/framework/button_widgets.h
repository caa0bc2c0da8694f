// Push buttons, check boxes, radio buttons and group boxes (framework internal).
#pragma once

#include "framework/control_widget.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

#include <vector>

namespace tw::framework {

class PushButton : public QPushButton, public ControlWidget {
  public:
    using QPushButton::QPushButton;
    void setWindowsText(const QString& text) override;
};

// Check box; a non-automatic one changes its state only when told.
class CheckBox : public QCheckBox, public ControlWidget {
  public:
    CheckBox(bool automatic, QWidget* parent) : QCheckBox(parent), automatic_(automatic) {}
    void setWindowsText(const QString& text) override;

  protected:
    void nextCheckState() override {
        if (automatic_) QCheckBox::nextCheckState();
    }

  private:
    bool automatic_;
};

class RadioButton : public QRadioButton, public ControlWidget {
  public:
    RadioButton(bool automatic, QWidget* parent) : QRadioButton(parent), automatic_(automatic) {
        setAutoExclusive(false);
    }
    bool automatic() const { return automatic_; }
    void setWindowsText(const QString& text) override;
    // The automatic radio buttons of its group (template order), itself included.
    std::vector<RadioButton*> group;

  protected:
    void nextCheckState() override;

  private:
    bool automatic_;
};

class GroupBox : public QGroupBox, public ControlWidget {
  public:
    using QGroupBox::QGroupBox;
    void setWindowsText(const QString& text) override;
};

QWidget* CreatePushButton(const ControlTemplate& c, const ControlContext& context);
QWidget* CreateCheckBox(const ControlTemplate& c, const ControlContext& context);
QWidget* CreateRadioButton(const ControlTemplate& c, const ControlContext& context);
QWidget* CreateGroupBox(const ControlTemplate& c, const ControlContext& context);

}  // namespace tw::framework
