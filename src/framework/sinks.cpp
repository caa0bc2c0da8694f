#include "framework/sinks.h"

#include "framework/dialog.h"

namespace tw::framework {

int DialogMessageSink::showMessage(const Message& message) {
    return dialog_.ShowMessage(message);
}

ProgressAnswer DialogProgressBar::onProgress(const ProgressEvent& event) {
    switch (event.kind) {
        case ProgressKind::Begin:
            stepped_ = 0;
            bytes_ = false;
            bar_.SetStep(1);
            bar_.SetRange(0, int(event.total & 0xFFFF));
            break;
        case ProgressKind::Item: {
            // Events of parallel workers may arrive out of order: step up to the newest.
            uint64_t seen = stepped_.load();
            while (seen < event.done && !stepped_.compare_exchange_weak(seen, event.done)) {
            }
            for (; seen < event.done; ++seen) bar_.StepIt();
            break;
        }
        case ProgressKind::Bytes:
            if (!bytes_.exchange(true)) bar_.SetRange(0, 1000);
            bar_.SetPos(event.total == 0 ? 0 : int(event.done * 1000 / event.total));
            break;
        case ProgressKind::Reset:
            stepped_ = 0;
            bar_.SetPos(0);
            break;
        case ProgressKind::Status:
            break;
    }
    return ProgressAnswer::Continue;
}

}  // namespace tw::framework
