// The engine of the backup-and-restore dialog: the dialog's state for one target (the WIM
// file, the image list, the target's names, the restore flag, the message filter, the abort
// word, the busy state) with its commands and tasks: the opening load, the capture, the
// restore, the busy watcher, and the handlers of the imaging messages. The dialog and the CLI
// drive it the same way through their BackupView.
#pragma once

#include "backup/backup_view.h"
#include "backup/exclusion_list.h"
#include "backup/image_record.h"
#include "backup/target_names.h"
#include "toolkit/tasks.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tw {

namespace imaging {
struct WimObject;
}

// Waits of the busy state, in milliseconds.
struct BackupTimings {
    int endPause = 500;     // buttons enabled -> progress hidden; restore end
    int doneShown = 1000;   // "扫描完成！" shown
    int watchPeriod = 200;  // the watcher redisplays the status text
    // How a task waits one of the times above; empty: it sleeps.
    std::function<void(int milliseconds)> pause;
};

class BackupSession {
  public:
    // The dialog's constructor: the target root (a drive root such as "D:\", or a folder
    // holding a system) and the system name of the main dialog's row. Becomes the target of
    // the imaging messages (one backup dialog exists at a time).
    BackupSession(BackupView& view, PowerAction& power, const QString& root,
                  const QString& systemName = {}, const BackupTimings& timings = {});
    // Waits for every task, closes the WIM file, and stops receiving imaging messages.
    ~BackupSession();
    BackupSession(const BackupSession&) = delete;
    BackupSession& operator=(const BackupSession&) = delete;

    // Window set up: the exclusion list loaded, then the opening load as a task. With an image
    // file given (the CLI's --wim) the load opens that file instead of the stored one, and
    // stores it only once it has opened; a file that cannot be stored is still used.
    void start(const QString& imageFile = {});
    // "浏览", on the UI thread: the chooser, then the chosen file stored, opened and listed.
    void chooseFile();
    // Opens (or creates) the WIM file and lists its images; false when it could not be
    // opened or listed (the boxes have been shown).
    bool openFile(const QString& path);
    // "备份", on the UI thread. True when the capture task was started.
    bool backupCommand();
    // "还原", on the UI thread. True when the restore task was started.
    bool restoreCommand();
    // Click in the list: row is the chosen row or -1.
    void listClicked(int row);
    // The exclusion dialog has closed: List.bin written.
    void exclusionsClosed();
    // Close command: true when the dialog may close. While busy the question is asked and
    // OK aborts the operation; while another task runs the dialog stays open.
    bool requestClose();
    // The handler of an imaging message, on the UI thread; returns 0.
    uint32_t handleImagingMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

    void waitUntilIdle();
    int runningTasks() const { return tasks_.runningTasks(); }
    bool busy() const;
    // The opening load runs (from start() until it has listed the file and read the names).
    bool loading() const { return loading_.load(); }
    BackupViewState viewState() const;
    QString root() const { return root_; }
    QString imagePath() const;
    bool fileOpen() const;
    std::vector<ImageRecord> images() const;
    TargetNames names() const;
    QString statusText() const;
    uint32_t abortWord() const { return abortWord_.load(); }
    bool restoreFlag() const { return restoreFlag_.load(); }
    // The last restore formatted the target.
    bool formatted() const { return formatted_.load(); }
    // The folder at the target's root that the last restore moved conflicting entries into,
    // or empty.
    QString movedAside() const;

    // The callback registered with the imaging library.
    static uint32_t ImagingCallback(uint32_t message, uintptr_t wParam, intptr_t lParam,
                                    void* userData);

  private:
    // A task of the dialog; one that ends by an exception is shown, and a capture or
    // restore (imaging) that does so ends the busy state.
    void runTask(std::function<void()> body, bool imaging);
    void taskFailed(const QString& what, bool imaging);
    void openingLoad(StoredFileRead list, const QString& imageFile);
    bool openFileLocked(const QString& path);
    // Lists the images of the open file anew (rows too); tolerant: an image whose
    // information cannot be read still gets its row, so rows stay aligned with the file.
    bool listImagesLocked(bool tolerant);
    void storeChosenPath(const QString& path);
    void captureTask(ImageRecord record);
    void restoreTask();
    // Reads the image of the row as the apply will (integrity, metadata); false after the
    // boxes when it is bad.
    bool checkImage(int row);
    void beginBusy(ProgressStage stage);
    void endBusy();
    void watch(uint64_t generation);
    void afterOperation();
    void setStatus(const QString& text);
    void show(const Message& message);
    void pause(int milliseconds) const;
    void updateState(const std::function<void(BackupViewState&)>& change);
    // How the capture source, the exclusion prefix and the apply target follow the root.
    QString captureSource() const;
    qsizetype exclusionPrefix() const;

    BackupView& view_;
    PowerAction& power_;
    const QString root_;
    const QString systemName_;
    const BackupTimings timings_;

    mutable std::mutex fileMutex_;  // the file, its path, the image list, the names
    imaging::WimObject* wim_ = nullptr;
    QString imagePath_;
    std::vector<ImageRecord> images_;
    TargetNames names_;

    mutable std::mutex stateMutex_;
    BackupViewState state_;
    QString status_;
    QString movedAside_;
    uint64_t generation_ = 0;
    std::condition_variable busyEnded_;

    std::atomic<uint32_t> abortWord_{0};
    std::atomic<bool> restoreFlag_{false};
    std::atomic<bool> formatted_{false};
    std::atomic<bool> loading_{false};
    std::atomic<ProgressStage> stage_{ProgressStage::None};
    // The message filter (UI thread only).
    bool showRetry_ = true;
    bool showInfo_ = true;
    bool showWarning_ = true;

    TaskOwner tasks_;  // last: destroyed first
};

}  // namespace tw
