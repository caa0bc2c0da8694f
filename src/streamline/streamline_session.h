// The engine of the streamline dialog: the scan with its tree, the choice and the relocation
// with its rescan, and the busy state that covers them. The dialog and the CLI drive it the
// same way and see it through their StreamlineView.
#pragma once

#include "streamline/manifest_scan.h"
#include "streamline/relocation.h"
#include "toolkit/tasks.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tw {

class StreamlineView : public ProgressListener, public MessageSink {
  public:
    // The tasks run: the bar shows exactly while busy.
    virtual void busyChanged(bool busy) = 0;
    // "确定" may be clicked.
    virtual void confirmEnabled(bool enabled) = 0;
    // A scan begins: every tree item goes.
    virtual void treeCleared() = 0;
    // A scan loaded its tree (on the scan's task).
    virtual void treeLoaded(const QList<StreamlineTreeCategory>& tree) = 0;
};

class StreamlineSession {
  public:
    StreamlineSession(StreamlineView& view, const QString& root,
                      const StreamlineTimings& timings = {});
    // Waits for every task the session started.
    ~StreamlineSession();
    StreamlineSession(const StreamlineSession&) = delete;
    StreamlineSession& operator=(const StreamlineSession&) = delete;

    // Dialog initialisation: the scan in the background.
    void start();
    // "确定": the choice from the check states of the family items (category, group,
    // member), then the relocation in the background. False when nothing was chosen
    // ("至少选择一个清理项目！" shown, "确定" enabled again), and without a tree loaded since
    // the last relocation (busy, or a relocation that stopped at a driver file).
    bool confirm(const std::function<bool(qsizetype, qsizetype, qsizetype)>& checked);
    // The close command: refused with "请等待当前任务完成！" while a scan or a relocation runs.
    bool requestClose();
    bool busy() const;
    // Returns once no task of the session runs.
    void waitUntilIdle();

    const QString& root() const { return root_; }
    // Copies, taken while no task changes them.
    QList<StreamlineCategory> categories() const;
    QList<StreamlineTreeCategory> tree() const;
    // The families of the last choice, and those the last relocation did not move.
    QList<ComponentFamily> lastChosen() const;
    QList<ComponentFamily> lastLeft() const;
    QStringList lastSkipped() const;

  private:
    // Starts a task that keeps the session busy until it has ended; one that ends by an
    // exception shows the failure.
    void runTask(void (StreamlineSession::*task)());
    void scanTask();
    void relocationTask();
    void enter();  // one more task runs
    void leave();

    StreamlineView& view_;
    const QString root_;
    const StreamlineTimings timings_;

    mutable std::mutex countMutex_;  // running_
    std::condition_variable idle_;
    int running_ = 0;
    // The state and the lists below, held by the task that works on them; never held
    // while the front end is called.
    mutable std::mutex mutex_;
    StreamlineState state_;
    QList<StreamlineTreeCategory> tree_;
    QList<ComponentFamily> lastChosen_;
    QList<ComponentFamily> lastLeft_;
    QStringList lastSkipped_;
    bool confirmable_ = false;  // a tree was loaded and no relocation started from it

    TaskOwner tasks_;  // last: waited for first
};

}  // namespace tw
