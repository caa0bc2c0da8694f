// Engine reporting (toolkit/messages.h, toolkit/progress.h) into a dialog: message boxes
// owned by the dialog, and progress events mapped onto one of its bars. Usable from any
// thread, like the operations they wrap.
#pragma once

#include "framework/controls.h"
#include "toolkit/messages.h"
#include "toolkit/progress.h"

#include <atomic>
#include <cstdint>

namespace tw::framework {

class CDialog;

class DialogMessageSink final : public tw::MessageSink {
  public:
    explicit DialogMessageSink(CDialog& dialog) : dialog_(dialog) {}
    int showMessage(const Message& message) override;

  private:
    CDialog& dialog_;
};

// The one mapping of progress events onto a dialog's bar, as the bar control takes them: a
// stage's item count becomes the range (only its low 16 bits are kept, as PBM_SETRANGE
// keeps them), each Item event one step of 1 (the bar starts over past its end), Bytes a
// position in thousandths, Reset position 0. Status texts are not the bar's: the answer to
// every event is Continue.
class DialogProgressBar final : public tw::ProgressListener {
  public:
    DialogProgressBar(CDialog& dialog, int progressId) : bar_(&dialog, progressId) {}
    ProgressAnswer onProgress(const ProgressEvent& event) override;

  private:
    CProgressCtrl bar_;
    std::atomic<uint64_t> stepped_{0};  // Item events of the stage mapped so far
    std::atomic<bool> bytes_{false};    // the range is the thousandths of a Bytes stage
};

}  // namespace tw::framework
