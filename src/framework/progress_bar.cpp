#include "framework/progress_bar.h"

#include "framework/constants.h"

#include <algorithm>

namespace tw::framework {

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    show_();
}

int ProgressBar::clamp(long long pos) const {
    if (hi_ <= lo_) return lo_;
    return int(std::clamp<long long>(pos, lo_, hi_));
}

void ProgressBar::show_() {
    if (hi_ > lo_) {
        QProgressBar::setRange(lo_, hi_);
        QProgressBar::setValue(pos_);
    } else {
        QProgressBar::setRange(0, 1);
        QProgressBar::setValue(0);
    }
}

void ProgressBar::setRange16(uint32_t packed) {
    setRange32(int(packed & 0xFFFF), int((packed >> 16) & 0xFFFF));
}

void ProgressBar::setRange32(int lower, int upper) {
    lo_ = lower;
    hi_ = upper;
    pos_ = clamp(pos_);
    show_();
}

int ProgressBar::setPosition(int pos) {
    const int old = pos_;
    pos_ = clamp(pos);
    show_();
    return old;
}

int ProgressBar::offsetPosition(int delta) {
    return setPosition(int(clamp((long long)pos_ + delta)));
}

int ProgressBar::setStepSize(int step) {
    const int old = step_;
    step_ = step;
    return old;
}

int ProgressBar::stepIt() {
    const int old = pos_;
    long long pos = (long long)pos_ + step_;
    const long long span = (long long)hi_ - lo_;
    if (span <= 0) {
        pos = lo_;
    } else if (pos > hi_) {
        pos = (pos - lo_) % span + lo_;  // past the end the bar starts over
    } else if (pos < lo_) {
        pos = (pos - lo_) % span + hi_;
    }
    pos_ = int(pos);
    show_();
    return old;
}

QWidget* CreateProgressBar(const ControlTemplate& c, const ControlContext& context) {
    auto* p = new ProgressBar(context.parent);
    p->setOrientation((c.style & PBS_VERTICAL) ? Qt::Vertical : Qt::Horizontal);
    return p;
}

}  // namespace tw::framework
