// Progress bar (framework internal).
#pragma once

#include "framework/control_widget.h"

#include <QProgressBar>

namespace tw::framework {

// Progress bar with the Windows range, position and step (the Qt bar only draws them).
class ProgressBar : public QProgressBar, public ControlWidget {
  public:
    explicit ProgressBar(QWidget* parent);
    void setRange16(uint32_t packed);  // PBM_SETRANGE: low word minimum, high word maximum
    void setRange32(int lower, int upper);
    int setPosition(int pos);  // returns the previous position
    int offsetPosition(int delta);
    int setStepSize(int step);
    int stepIt();
    int lower() const { return lo_; }
    int upper() const { return hi_; }
    int position() const { return pos_; }
    int step() const { return step_; }

  private:
    void show_();
    int clamp(long long pos) const;
    int lo_ = 0, hi_ = 100, pos_ = 0, step_ = 10;
};

QWidget* CreateProgressBar(const ControlTemplate& c, const ControlContext& context);

}  // namespace tw::framework
