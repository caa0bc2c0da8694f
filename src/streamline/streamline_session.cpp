#include "streamline/streamline_session.h"

#include "streamline/streamline_messages.h"
#include "toolkit/toolkit_messages.h"

#include <memory>
#include <optional>

namespace tw {

namespace {

// The scan's view: progress and boxes go to the front end, the notice to a task of its own.
class ScanViewOf final : public StreamlineScanView {
  public:
    ScanViewOf(StreamlineView& view, TaskOwner& tasks) : view_(view), tasks_(tasks) {}
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        return view_.onProgress(event);
    }
    int showMessage(const Message& message) override { return view_.showMessage(message); }
    void showNoticeLater(const Message& message) override {
        StreamlineView& view = view_;
        RunInBackground(tasks_, [&view, message] { view.showMessage(message); });
    }

  private:
    StreamlineView& view_;
    TaskOwner& tasks_;
};

}  // namespace

StreamlineSession::StreamlineSession(StreamlineView& view, const QString& root,
                                     const StreamlineTimings& timings)
    : view_(view), root_(root), timings_(timings) {
    state_.root = root;
}

StreamlineSession::~StreamlineSession() {
    tasks_.waitForTasks();
}

void StreamlineSession::enter() {
    bool first = false;
    {
        std::lock_guard lock(countMutex_);
        first = running_++ == 0;
    }
    if (first) view_.busyChanged(true);
}

void StreamlineSession::leave() {
    bool last = false;
    {
        std::lock_guard lock(countMutex_);
        last = --running_ == 0;
    }
    if (last) view_.busyChanged(false);
    idle_.notify_all();
}

bool StreamlineSession::busy() const {
    std::lock_guard lock(countMutex_);
    return running_ > 0;
}

void StreamlineSession::waitUntilIdle() {
    std::unique_lock lock(countMutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
    lock.unlock();
    tasks_.waitForTasks();
}

void StreamlineSession::runTask(void (StreamlineSession::*task)()) {
    // Busy from now until the task has ended however it ends, or could not start at all.
    struct Busy {
        StreamlineSession& session;
        explicit Busy(StreamlineSession& s) : session(s) { session.enter(); }
        ~Busy() { session.leave(); }
    };
    auto busy = std::make_shared<Busy>(*this);
    RunInBackground(
        tasks_, [this, task, busy] { (this->*task)(); },
        [this](const QString& what) {
            view_.showMessage(MessageOf(ToolkitMessage::TaskFailed, {what}));
        });
}

void StreamlineSession::start() {
    view_.confirmEnabled(false);
    runTask(&StreamlineSession::scanTask);
}

void StreamlineSession::scanTask() {
    view_.treeCleared();
    ScanViewOf scanView(view_, tasks_);
    QList<StreamlineTreeCategory> tree;
    StreamlineScanResult result;
    {
        // The scan shows its boxes through the view with the state held: the front end
        // never waits for this lock while the session is busy.
        std::lock_guard lock(mutex_);
        tree_.clear();
        result = ScanManifests(state_, scanView, &tree, timings_);
        tree_ = tree;
    }
    if (result == StreamlineScanResult::Loaded) {
        view_.treeLoaded(tree);
        {
            std::lock_guard lock(mutex_);
            confirmable_ = true;
        }
        view_.confirmEnabled(true);
    }
}

bool StreamlineSession::confirm(
    const std::function<bool(qsizetype, qsizetype, qsizetype)>& checked) {
    if (busy()) return false;
    {
        // Only a tree loaded since the last relocation: a choice takes families out of the
        // pool, which only a scan fills again.
        std::lock_guard lock(mutex_);
        if (!confirmable_) return false;
    }
    view_.confirmEnabled(false);
    bool nothing = false;
    {
        std::lock_guard lock(mutex_);
        CollectChoice(state_, checked);
        lastChosen_ = state_.chosen;
        lastLeft_ = state_.chosen;
        lastSkipped_.clear();
        nothing = state_.chosen.isEmpty();
        confirmable_ = nothing;
    }
    if (nothing) {
        view_.confirmEnabled(true);
        view_.showMessage(MessageOf(StreamlineMessage::NothingChosen));
        return false;
    }
    runTask(&StreamlineSession::relocationTask);
    return true;
}

void StreamlineSession::relocationTask() {
    RelocationOutcome outcome;
    RelocationReport report;
    {
        std::lock_guard lock(mutex_);
        outcome = RelocateChosen(state_, view_, &report);
        lastLeft_ = state_.chosen;
        lastSkipped_ = report.skipped;
    }
    // A move refused for another file in the backup folder, or a journal that cannot be
    // written: a restart would not help, so the box says what stopped the pass.
    std::optional<Message> stop;
    if (!report.blocked.isEmpty())
        stop = MessageOf(StreamlineMessage::BlockedInBackup, {report.blocked});
    else if (report.journalFailed)
        stop = MessageOf(StreamlineMessage::JournalNotWritten, {MoveJournalPath(root_)});
    if (outcome == RelocationOutcome::DriverFileFailed) {
        // No rescan follows, so "确定" stays disabled: the choice took the driver's related
        // families out of the pool.
        view_.showMessage(stop.value_or(MessageOf(StreamlineMessage::RestartForDriverFiles)));
        return;
    }
    // The rescan starts while the result is shown; the session stays busy until both end.
    runTask(&StreamlineSession::scanTask);
    view_.showMessage(outcome == RelocationOutcome::AllDone
                          ? MessageOf(StreamlineMessage::AllDone)
                          : stop.value_or(MessageOf(StreamlineMessage::RestartToContinue)));
}

bool StreamlineSession::requestClose() {
    if (busy()) {
        view_.showMessage(MessageOf(StreamlineMessage::WaitForWork));
        return false;
    }
    return true;
}

QList<StreamlineCategory> StreamlineSession::categories() const {
    std::lock_guard lock(mutex_);
    return state_.categories;
}

QList<StreamlineTreeCategory> StreamlineSession::tree() const {
    std::lock_guard lock(mutex_);
    return tree_;
}

QList<ComponentFamily> StreamlineSession::lastChosen() const {
    std::lock_guard lock(mutex_);
    return lastChosen_;
}

QList<ComponentFamily> StreamlineSession::lastLeft() const {
    std::lock_guard lock(mutex_);
    return lastLeft_;
}

QStringList StreamlineSession::lastSkipped() const {
    std::lock_guard lock(mutex_);
    return lastSkipped_;
}

}  // namespace tw
