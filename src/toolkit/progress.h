// Progress as typed events with an answer, as a long operation reports it to its front end.
// An operation sends its stage's item count first, then one Item event per item done (and
// Bytes events where it counts bytes); after every event it goes on only while the answer is
// Continue. A Cancel answer makes it stop cleanly and return its error. Listeners may be
// called from any thread, from several at once.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>

namespace tw {

enum class ProgressStage : uint8_t {
    None,  // status texts and resets outside a stage
    Scan,
    Clean,
    Backup,
    Restore,
    Streamline,
    Repair,
};

enum class ProgressKind : uint8_t {
    Begin,   // a stage starts: total items (the front end sizes its bar)
    Item,    // one more item done: done of total
    Bytes,   // bytes done of total
    Status,  // a status text
    Reset,   // the bar is emptied
};

struct ProgressEvent {
    ProgressKind kind = ProgressKind::Status;
    ProgressStage stage = ProgressStage::None;
    uint64_t done = 0;
    uint64_t total = 0;
    QString text;

    static ProgressEvent begin(ProgressStage stage, uint64_t total) {
        return {ProgressKind::Begin, stage, 0, total, {}};
    }
    static ProgressEvent item(ProgressStage stage, uint64_t done, uint64_t total) {
        return {ProgressKind::Item, stage, done, total, {}};
    }
    static ProgressEvent bytes(ProgressStage stage, uint64_t done, uint64_t total) {
        return {ProgressKind::Bytes, stage, done, total, {}};
    }
    static ProgressEvent status(const QString& text) {
        return {ProgressKind::Status, ProgressStage::None, 0, 0, text};
    }
    static ProgressEvent reset() { return {ProgressKind::Reset, ProgressStage::None, 0, 0, {}}; }
};

enum class ProgressAnswer { Continue, Cancel };

class ProgressListener {
  public:
    virtual ~ProgressListener() = default;
    virtual ProgressAnswer onProgress(const ProgressEvent& event) = 0;
};

// Progress that goes nowhere and never cancels.
class NullProgress final : public ProgressListener {
  public:
    ProgressAnswer onProgress(const ProgressEvent&) override { return ProgressAnswer::Continue; }
};

// Counts the items of one loop of a stage and sends an Item event for each; usable from the
// workers of a parallel loop. Once an answer was Cancel every later step reports it too.
class ItemProgress {
  public:
    ItemProgress(ProgressListener& listener, ProgressStage stage, uint64_t total)
        : listener_(listener), stage_(stage), total_(total) {}

    // One item done. False when the operation is to stop.
    bool step() {
        const uint64_t done = done_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (listener_.onProgress(ProgressEvent::item(stage_, done, total_)) ==
            ProgressAnswer::Cancel)
            cancelled_.store(true, std::memory_order_relaxed);
        return !cancelled();
    }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  private:
    ProgressListener& listener_;
    const ProgressStage stage_;
    const uint64_t total_;
    std::atomic<uint64_t> done_{0};
    std::atomic<bool> cancelled_{false};
};

}  // namespace tw
