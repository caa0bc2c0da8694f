// The engine of the update-cleanup dialog: everything the dialog holds for one target (the
// component-store state, the catalogue, the rows, the failed items, the scan log, the info
// text, the busy flag) and its operations and task chains. The dialog and the CLI drive it
// the same way and see it through their CleanupView.
//
// Rows are published only when complete: the scan builds its catalogue and rows on its own
// task and hands them over in one step at its end, and the reset before each scan withdraws
// them before destroying the items. A click while a scan runs therefore finds no rows and
// changes nothing.
#pragma once

#include "cleanup/catalogue.h"
#include "cleanup/cleanup_item.h"
#include "cleanup/cleanup_view.h"
#include "componentstore/store_state.h"
#include "toolkit/scan_log.h"
#include "toolkit/tasks.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tw {

// The advanced-settings values the dialog creates and nothing changes.
struct AdvancedSettings {
    int retentionOption = 0;
    int fastStartupProtection = 0;  // "开启快速启动保护": the offline run deletes hiberfil.sys
    int showStreamlineItems = 0;
};

// Waits of the task chains, in milliseconds.
struct CleanupTimings {
    int resetHide = 1000;    // scan end -> progress hidden, busy cleared
    int resetTip = 2000;     // ... -> tip text back in the info box
    int fakeWarning = 4000;  // "高级设置": first box -> second box
    // How a task chain waits one of the times above; empty: it sleeps. A test may hand in a
    // wait that ends on its own event.
    std::function<void(int milliseconds)> pause;
};

enum class SessionMode {
    Normal,
    // Rows and sizes as a scan finds them, with nothing written to the target: no scan log,
    // no engine marker (the hive is read from a copy outside the target), no scratch sweep,
    // no DirectXRunTime.dll deletion, no cleaning.
    Preview,
};

class CleanupSession {
  public:
    // The dialog's constructor: stores the target, shows the tip text, and deletes
    // root + "Windows\DirectXRunTime.dll" when it exists.
    CleanupSession(CleanupView& view, const QString& root, const QString& version,
                   const CleanupTimings& timings = {}, SessionMode mode = SessionMode::Normal);
    // Waits for every task the session started (one may still wait for a message box, which
    // the front end must be able to answer meanwhile), then closes a hive left open.
    ~CleanupSession();
    CleanupSession(const CleanupSession&) = delete;
    CleanupSession& operator=(const CleanupSession&) = delete;

    static QString TipText();

    // Dialog initialisation: the first scan, then the scratch sweep on the calling thread.
    void start();
    // The scan command (ignored while the state has it closed).
    void scanCommand();
    // The clean command, on the UI thread: the two confirmations, then the cleanup run. True
    // when the cleanup run was started. Refused in a preview.
    bool startCleaning();
    // Click on the list: row is the first focused and selected row, or -1.
    void showDescription(int row);
    // Cancel, Esc, close box: refused while busy; otherwise closes the hive key (and
    // unloads an offline target's hive) and returns true: the dialog ends.
    bool requestClose();
    // The advanced-settings command.
    void fakeWarning();

    // Blocks until no task of the session runs: a scan with its post-scan reset, or a
    // cleanup with its result message, rescan and reset.
    void waitUntilIdle();

    bool busy() const;
    // A post-scan reset is still to come (waiting, or about to check its scan is current).
    bool resetPending() const { return resetsPending_ > 0; }
    CleanupViewState viewState() const;
    SessionMode mode() const { return mode_; }
    bool online() const { return store_.online; }
    const QString& root() const { return store_.root; }
    const QString& version() const { return store_.version; }
    QString infoText() const;
    int rowCount() const;
    // The measured size of row's item; 0 for a row that is not listed.
    uint64_t rowBytes(int row) const;
    // The superseded families for the viewer; read while no scan runs.
    const ComponentStoreState& storeState() const { return store_; }
    const AdvancedSettings& advancedSettings() const { return advanced_; }

  private:
    // Forwards to the view: counts the items of the running stage across the loops that
    // report them, keeps the info text member in step with the info box, and remembers a
    // Cancel answer until the next stage begins.
    class Reporter final : public StoreReporter {
      public:
        explicit Reporter(CleanupSession& session) : session_(session) {}
        ProgressAnswer onProgress(const ProgressEvent& event) override;
        int showMessage(const Message& message) override;
        bool cancelled() const { return cancelled_; }

      private:
        CleanupSession& session_;
        std::atomic<uint64_t> stageTotal_{0};
        std::atomic<uint64_t> stageDone_{0};
        std::atomic<bool> cancelled_{false};
    };

    void scanHandler();
    void runScan();
    void resetAfterScan(uint64_t generation);
    void resetLists();
    void cleanupRun(std::atomic<bool>& rescanStarted);
    // A task ended by an exception: the failure shown and, with endBusy, the session idle
    // again with only a scan allowed.
    void taskFailed(const QString& what, bool endBusy);
    bool isCurrent(uint64_t generation) const;
    ProgressAnswer setInfoText(const QString& text);
    void pause(int milliseconds) const;
    // Changes the view state and sends it, under one lock so the view sees states in order.
    void updateState(const std::function<void(CleanupViewState&)>& change);

    // Every scan and cleanup run starts a new generation and sets busy; a pending post-scan
    // reset acts only while its scan's generation is the current one.
    uint64_t beginOperation();
    void endOperation(uint64_t generation);

    CleanupView& view_;
    Reporter reporter_{*this};
    const CleanupTimings timings_;
    const SessionMode mode_;
    ComponentStoreState store_;
    AdvancedSettings advanced_;
    ScanLog log_;
    QString previewFolder_;  // host folder of the preview's hive copy

    mutable std::mutex infoMutex_;
    QString infoText_;

    mutable std::mutex stateMutex_;
    uint64_t generation_ = 0;
    bool busy_ = false;

    mutable std::mutex viewStateMutex_;
    CleanupViewState viewState_;

    // The published catalogue and rows, with the failed items of the last cleanup.
    mutable std::mutex rowsMutex_;
    Catalogue catalogue_;
    std::vector<CleanupItem*> rows_;
    std::vector<const CleanupItem*> failedItems_;
    QStringList failedStoreEntries_;

    // A cleanup run started and not yet returned.
    std::atomic<bool> cleanupPending_{false};
    std::atomic<int> resetsPending_{0};
    bool closed_ = false;

    TaskOwner tasks_;  // last: destroyed first
};

}  // namespace tw
