// An after-operation action that records what it was asked to do and does nothing.
#pragma once

#include "backup/power_action.h"

#include <mutex>
#include <vector>

namespace tw::test {

class RecordingPower final : public PowerAction {
  public:
    void run(AfterOperation action) override {
        std::lock_guard lock(mutex_);
        actions_.push_back(action);
    }
    std::vector<AfterOperation> actions() const {
        std::lock_guard lock(mutex_);
        return actions_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<AfterOperation> actions_;
};

}  // namespace tw::test
