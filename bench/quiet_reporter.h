// A reporter for benchmarks of the engine: progress goes nowhere, a message box is printed to
// standard error and answered OK.
#pragma once

#include "componentstore/store_state.h"

#include <cstdio>

namespace tw::bench {

class QuietReporter final : public StoreReporter {
  public:
    ProgressAnswer onProgress(const ProgressEvent&) override { return ProgressAnswer::Continue; }
    int showMessage(const Message& message) override {
        std::fprintf(stderr, "message: %s\n", qUtf8Printable(message.text));
        return kIdOk;
    }
};

}  // namespace tw::bench
