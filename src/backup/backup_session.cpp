/*
 * Runs backup and restore of one target system for a view. Opening, capturing and applying happen
 * in background tasks; questions, rows, progress and state changes go through view_. A command
 * checks its preconditions on the caller's thread and starts a task, which registers
 * ImagingCallback; that forwards the library's messages to the UI thread and answers with
 * abortWord_. The open file, its image list and the target's names are guarded by fileMutex_, and
 * the view state, status and generation by stateMutex_. beginBusy and endBusy frame the imaging
 * work.
 */
#include "backup/backup_session.h"

#include "backup/backup_messages.h"
#include "backup/exclusion_list.h"
#include "imaging/interruption.h"
#include "imaging/wimgapi.h"
#include "platform/files.h"
#include "toolkit/sizes.h"
#include "toolkit/toolkit_messages.h"

#include <chrono>
#include <memory>
#include <thread>

namespace tw {

namespace wim = tw::imaging;

namespace {

// The dialog that receives the imaging messages.
std::atomic<BackupSession*> gCallbackTarget{nullptr};

// The message parameter carries the address of null-terminated UTF-16 text; a null address gives
// an empty string.
QString PathOf(uintptr_t wParam) {
    const auto* text = reinterpret_cast<const char16_t*>(wParam);
    return text ? QString::fromUtf16(text) : QString();
}

}  // namespace

// The callback is registered without user data, so the session publishes itself here. The session
// constructed last receives the messages.
BackupSession::BackupSession(BackupView& view, PowerAction& power, const QString& root,
                             const QString& systemName, const BackupTimings& timings)
    : view_(view), power_(power), root_(root), systemName_(systemName), timings_(timings) {
    gCallbackTarget.store(this);
}

// The tasks are waited for first because they use the members and wim_. The callback target is
// cleared only if it is still this session, so a session created later keeps receiving its
// messages.
BackupSession::~BackupSession() {
    tasks_.waitForTasks();
    BackupSession* self = this;
    gCallbackTarget.compare_exchange_strong(self, nullptr);
    std::lock_guard lock(fileMutex_);
    if (wim_) wim::WIMCloseHandle(wim_);
    wim_ = nullptr;
}

// The lambda refers to this call's own parameters and abortWord_ is read right after it, so
// sendToUi has to have run it before returning. An Abort answer thus reaches the library with the
// very message that raised the question. With no session the operation simply goes on.
uint32_t BackupSession::ImagingCallback(uint32_t message, uintptr_t wParam, intptr_t lParam,
                                        void*) {
    BackupSession* session = gCallbackTarget.load();
    if (!session) return wim::WIM_MSG_SUCCESS;
    session->view_.sendToUi([&] { session->handleImagingMessage(message, wParam, lParam); });
    return session->abortWord_.load();
}

// The exclusion list is read here on the caller's thread; only the report of an oversized file is
// left to the task.
void BackupSession::start(const QString& imageFile) {
    const StoredFileRead list = LoadExclusionList(ExclusionList::instance(), root_);
    loading_.store(true);
    // The load ends however the task ends.
    struct Loading {
        explicit Loading(std::atomic<bool>& flag) : loading(flag) {}
        ~Loading() { loading.store(false); }
        std::atomic<bool>& loading;
    };
    // Shared because a std::function body must be copyable. The flag falls when the last copy of
    // the task's lambda is destroyed, which also happens when the body throws.
    auto loading = std::make_shared<Loading>(loading_);
    runTask([this, list, imageFile, loading] { openingLoad(list, imageFile); }, false);
}

// The imaging flag tells taskFailed whether a callback and a busy state may have to be undone.
void BackupSession::runTask(std::function<void()> body, bool imaging) {
    RunInBackground(tasks_, std::move(body),
                    [this, imaging](const QString& what) { taskFailed(what, imaging); });
}

void BackupSession::taskFailed(const QString& what, bool imaging) {
    if (imaging) {
        // The capture or restore ended with its task: its callback goes, and the busy state
        // ends as after a failed operation.
        wim::WIMUnregisterMessageCallback(nullptr, &ImagingCallback);
        // A restore can fail during its checks or the format, before beginBusy, and then there is
        // no busy state to end.
        if (busy()) endBusy();
    }
    show(MessageOf(ToolkitMessage::TaskFailed, {what}));
}

// Finds the image file in one of three ways: the file given by the caller, the path stored on the
// target, or the user's choice. A given file skips reading the stored path and is stored only
// after it has opened.
void BackupSession::openingLoad(StoredFileRead list, const QString& imageFile) {
    setStatus(QStringLiteral("正在加载注册表，请耐心等待……"));
    if (list == StoredFileRead::TooLarge)
        show(MessageOf(BackupMessage::ListTooLarge,
                       {ListFilePath(root_), FormatSize(kMaxListFileBytes)}));
    StoredFileRead read = StoredFileRead::Read;
    const std::optional<QString> stored =
        imageFile.isEmpty() ? ReadBackupPath(root_, &read) : std::optional<QString>();
    if (read == StoredFileRead::TooLarge)
        show(MessageOf(BackupMessage::PathFileTooLarge,
                       {BackupPathFilePath(root_), FormatSize(kMaxBackupPathFileBytes)}));
    if (!imageFile.isEmpty()) {
        // A target that cannot take BackUp.bin (read-only, blank, just formatted) still gets
        // the file for this run.
        if (openFile(imageFile) && !WriteBackupPath(root_, imageFile))
            show(MessageOf(BackupMessage::PathNotSaved));
    } else if (!stored) {
        show(MessageOf(BackupMessage::NoBackupSet));
        if (const std::optional<QString> chosen = view_.chooseImageFile()) storeChosenPath(*chosen);
    } else {
        openFile(*stored);
    }
    // Read without the lock, which is then held just long enough to publish the names that the
    // commands copy.
    const TargetNames names = ReadTargetNames(root_);
    {
        std::lock_guard lock(fileMutex_);
        names_ = names;
    }
    setStatus(QString());
}

void BackupSession::chooseFile() {
    if (const std::optional<QString> chosen = view_.chooseImageFile()) storeChosenPath(*chosen);
}

// Unlike the opening load with a given file, this stores the path before trying to open it, so the
// choice is kept even if the open fails.
void BackupSession::storeChosenPath(const QString& path) {
    {
        std::lock_guard lock(fileMutex_);
        imagePath_ = path;
        // The old handle goes before the new open, so choosing the same file again does not leave
        // two handles on it.
        if (wim_) wim::WIMCloseHandle(wim_);
        wim_ = nullptr;
    }
    if (!WriteBackupPath(root_, path)) show(MessageOf(BackupMessage::PathNotSaved));
    openFile(path);
}

// Holds the lock over the open and the listing, so another thread cannot see the new handle with
// the old images.
bool BackupSession::openFile(const QString& path) {
    std::unique_lock lock(fileMutex_);
    return openFileLocked(path);
}

// The caller must hold fileMutex_. True means that the file is open, its temporary path is set and
// all its images are listed.
bool BackupSession::openFileLocked(const QString& path) {
    imagePath_ = path;
    wim::WimHandle handle =
        wim::WIMCreateFile(path, wim::GENERIC_READ | wim::GENERIC_WRITE, wim::WIM_OPEN_ALWAYS,
                           wim::WIM_FLAG_SHARE_WRITE, wim::WIM_COMPRESS_LZX, nullptr);
    // A file that refuses write access can still be listed and restored from.
    if (!handle)
        handle = wim::WIMCreateFile(path, wim::GENERIC_READ, wim::WIM_OPEN_ALWAYS,
                                    wim::WIM_FLAG_SHARE_WRITE, wim::WIM_COMPRESS_LZX, nullptr);
    if (!handle) {
        show(MessageOf(BackupMessage::WimNotOpened));
        imagePath_.clear();
        return false;
    }
    if (wim_) wim::WIMCloseHandle(wim_);
    wim_ = handle;
    images_.clear();
    view_.rowsCleared();
    // The temporary directory has to be set before images are loaded, so this precedes the
    // listing; the target's own root serves for it.
    if (!wim::WIMSetTemporaryPath(wim_, root_)) {
        show(MessageOf(BackupMessage::TemporaryPathFailed));
        view_.closeDialog();
        return false;
    }
    return listImagesLocked(false);
}

// Rebuilds rows and records together under the caller's fileMutex_. The opening passes false, and
// an unreadable image then closes the dialog; after a capture true is passed, and such an image
// gets an empty record instead.
bool BackupSession::listImagesLocked(bool tolerant) {
    images_.clear();
    view_.rowsCleared();
    wim::WIM_INFO info{};
    if (!wim::WIMGetAttributes(wim_, &info, sizeof info)) {
        show(MessageOf(BackupMessage::AttributesFailed));
        if (!tolerant) view_.closeDialog();
        return false;
    }
    // Image indexes start at 1 and rows at 0: three images have indexes 1 to 3 and rows 0 to 2.
    // The restore relies on this when it loads row + 1.
    for (uint32_t n = 1; n <= info.ImageCount; ++n) {
        wim::WimHandle image = wim::WIMLoadImage(wim_, n);
        QString text;
        const bool read = image && wim::WIMGetImageInformationText(image, &text);
        if (image) wim::WIMCloseHandle(image);
        if (!read && !tolerant) {
            show(MessageOf(BackupMessage::InformationFailed));
            view_.closeDialog();
            return false;
        }
        // The empty record keeps the later rows in place: if image 2 of 3 cannot be read, image 3
        // is still row 2.
        images_.push_back(read ? ParseImageInformation(text) : ImageRecord{});
        view_.rowAdded(int(images_.size()) - 1, ImageRowTexts(images_.back()));
    }
    return true;
}

// Returns false when nothing was started. The lock is taken twice rather than held, because the
// user may take any time over the description.
bool BackupSession::backupCommand() {
    // Makes handleImagingMessage apply the exclusion list; a restore sets the flag and skips it.
    restoreFlag_.store(false);
    ImageRecord record;
    {
        std::lock_guard lock(fileMutex_);
        if (!wim_) {
            show(MessageOf(BackupMessage::NoBackupPath));
            return false;
        }
    }
    const std::optional<QString> description = view_.askDescription();
    if (!description) return false;
    {
        // Only the target's names and the user's text are known now; captureTask adds size,
        // creation time and architecture.
        std::lock_guard lock(fileMutex_);
        record.displayName = names_.displayName;
        record.displayDescription = *description;
        record.name = names_.comparedName;
        record.description = names_.productName;
        record.flags = names_.edition;
    }
    // Busy before the task starts, so the commands are already disabled when this call returns.
    beginBusy(ProgressStage::Backup);
    runTask([this, record] { captureTask(record); }, true);
    return true;
}

// Keeps fileMutex_ during the whole capture, so the file cannot be exchanged under it. Each return
// path unlocks before endBusy, which pauses.
void BackupSession::captureTask(ImageRecord record) {
    std::unique_lock lock(fileMutex_);
    if (wim::WIMRegisterMessageCallback(nullptr, &ImagingCallback, nullptr) ==
        wim::INVALID_CALLBACK_VALUE) {
        lock.unlock();
        endBusy();
        show(MessageOf(BackupMessage::CallbackFailed));
        return;
    }
    wim::WimHandle image = wim::WIMCaptureImage(wim_, captureSource(), 0);
    // Closed on every way out, a throwing front end included.
    struct ImageGuard {
        wim::WimHandle handle;
        ~ImageGuard() {
            if (handle) wim::WIMCloseHandle(handle);
        }
    } guard{image};
    if (!image) {
        // Fetched at once, before the unregister call can replace the last error.
        const uint32_t code = wim::WIMGetLastError();
        wim::WIMUnregisterMessageCallback(nullptr, &ImagingCallback);
        lock.unlock();
        endBusy();
        show(MessageOf(BackupMessage::CaptureFailed, {QString::number(code)}));
        return;
    }
    QString text;
    if (!wim::WIMGetImageInformationText(image, &text)) {
        // The guard gives the handle up first, or it would be closed a second time on return.
        guard.handle = nullptr;
        wim::WIMCloseHandle(image);
        wim::WIMUnregisterMessageCallback(nullptr, &ImagingCallback);
        // The file holds the new image: the list is read from the file again.
        listImagesLocked(true);
        lock.unlock();
        endBusy();
        show(MessageOf(BackupMessage::InformationUnreadable));
        return;
    }
    const ImageRecord captured = ParseImageInformation(text);
    // These three come from what the library recorded for the new image; the names and description
    // stay those gathered by backupCommand.
    record.size = captured.size;
    record.creationTime = captured.creationTime;
    record.architectureFlag = captured.architectureFlag;
    const QString rewritten = WriteImageInformation(text, record);
    // The length is in bytes and a UTF-16 unit has two: 1000 units are passed as 2000.
    const bool written =
        wim::WIMSetImageInformation(image, rewritten.utf16(), uint32_t(rewritten.size() * 2));
    if (written) {
        // The capture adds its image at the end of the file, so appending the record keeps row and
        // index in step without reading the list again.
        images_.push_back(record);
        view_.rowAdded(int(images_.size()) - 1, ImageRowTexts(record));
    }
    // Closed by hand rather than by the guard, so that a failed close can be reported.
    guard.handle = nullptr;
    const bool closed = wim::WIMCloseHandle(image);
    if (!written) {
        // What the file now records for the image, in the row of that image.
        listImagesLocked(true);
    }
    lock.unlock();
    if (!written) show(MessageOf(BackupMessage::InformationNotWritten));
    if (!closed) show(MessageOf(BackupMessage::CloseHandleFailed));
    // The after-operation action depends on the callback being gone, and it runs before the busy
    // state ends.
    if (!wim::WIMUnregisterMessageCallback(nullptr, &ImagingCallback))
        show(MessageOf(BackupMessage::UnregisterFailed));
    else
        afterOperation();
    endBusy();
}

// Copies what it compares under the lock and releases it before asking anything. False means that
// no restore was started, either for want of a usable row or because the user declined.
bool BackupSession::restoreCommand() {
    const int row = view_.chosenRow();
    ImageRecord record;
    QString compared;
    {
        std::lock_guard lock(fileMutex_);
        if (!wim_ || row < 0 || row >= int(images_.size())) return false;
        record = images_[size_t(row)];
        compared = names_.comparedName;
    }
    // At most one question is asked: the architecture is looked at only when the names agree.
    if (record.name != compared) {
        if (view_.showMessage(MessageOf(BackupMessage::NameMismatch, {compared, record.name})) !=
            kIdOk)
            return false;
    } else if (!platform::PathExists(root_ + QStringLiteral("Windows\\SysWOW64")) &&
               record.architectureFlag == 0) {
        if (view_.showMessage(MessageOf(BackupMessage::ArchitectureMismatch)) != kIdOk)
            return false;
    }
    restoreFlag_.store(true);
    // Disabled here already, since the task becomes busy only after its checks and the format
    // question.
    updateState([](BackupViewState& s) { s.canRestore = false; });
    runTask([this] { restoreTask(); }, true);
    return true;
}

// Loads the image of a row and verifies its data. It reports failures itself, so callers just
// return.
bool BackupSession::checkImage(int row) {
    wim::WimHandle image = nullptr;
    {
        std::lock_guard lock(fileMutex_);
        if (wim_ && row >= 0) image = wim::WIMLoadImage(wim_, uint32_t(row) + 1);
    }
    if (!image) {
        show(MessageOf(BackupMessage::ApplyFailed));
        return false;
    }
    const bool good = wim::WIMCheckImage(image);
    // Taken before WIMCloseHandle can change the last error.
    const uint32_t code = wim::WIMGetLastError();
    wim::WIMCloseHandle(image);
    if (!good) {
        show(MessageOf(BackupMessage::ImagingError, {imagePath(), SystemErrorText(code)}));
        show(MessageOf(BackupMessage::ApplyFailed));
    }
    return good;
}

// The user can select another row while a question or the format is open, so the row is asked for
// again at each step. If row 1 is checked and row 2 is selected at the question, row 2 is checked
// before the format; if row 0 is selected during the format, it is checked before the apply.
void BackupSession::restoreTask() {
    // The results of an earlier restore are cleared before any return, so they cannot be taken for
    // this one's.
    formatted_.store(false);
    {
        std::lock_guard lock(stateMutex_);
        movedAside_.clear();
    }
    // The image is read as the apply will read it before anything is changed for it: a bad
    // file or image stops here, before the format question.
    int checkedRow = view_.chosenRow();
    if (!checkImage(checkedRow)) return;
    FormatResult format;
    // With any other answer format stays empty, and the image is applied onto the existing
    // contents of root_.
    if (view_.showMessage(MessageOf(BackupMessage::FormatQuestion)) == kIdOk) {
        // The image the format is for.
        if (const int now = view_.chosenRow(); now != checkedRow) {
            if (!checkImage(now)) return;
            checkedRow = now;
        }
        format = view_.formatTarget(root_, imagePath());
        formatted_.store(format.formatted);
    }
    // A volume left unmounted by the format goes back when nothing is applied to it.
    const auto mountBack = [&format] {
        if (!format.volume) return;
        QString error;
        MountFormattedVolume(*format.volume, &error);
        // Marks the volume as handed back, so a second call does nothing.
        format.volume.reset();
    };

    // The row is asked for before the file is locked: the front end answers on its own
    // thread, which may be waiting for the file itself. The image handle keeps its file
    // open, so the apply needs no lock.
    const int row = view_.chosenRow();
    wim::WimHandle image = nullptr;
    {
        std::lock_guard lock(fileMutex_);
        if (wim_ && row >= 0) image = wim::WIMLoadImage(wim_, uint32_t(row) + 1);
    }
    // Another row than the one checked is checked too.
    if (image && row != checkedRow && !wim::WIMCheckImage(image)) {
        wim::WIMCloseHandle(image);
        // A bad image now takes the same way out as one that could not be loaded, including the
        // mounting back.
        image = nullptr;
    }
    if (!image) {
        mountBack();
        show(MessageOf(BackupMessage::ApplyFailed));
        return;
    }
    if (wim::WIMRegisterMessageCallback(nullptr, &ImagingCallback, nullptr) ==
        wim::INVALID_CALLBACK_VALUE) {
        wim::WIMCloseHandle(image);
        mountBack();
        show(MessageOf(BackupMessage::RestoreCallbackFailed));
        return;
    }
    // Comes after the last early return, so the exits above have no busy state to end.
    beginBusy(ProgressStage::Restore);
    const uint32_t flags = wim::WIM_FLAG_VERIFY | wim::WIM_FLAG_INDEX;
    bool applied = false;
    // A volume the format left unmounted is written through its volume object; otherwise the image
    // goes to root_, and aside receives the folder for conflicting entries.
    if (format.volume) {
        applied = wim::WIMApplyImageToVolume(image, *format.volume, flags);
        format.volume.reset();  // mounted back by the apply
    } else {
        QString aside;
        applied = wim::WIMApplyImage(image, root_, flags, &aside);
        std::lock_guard lock(stateMutex_);
        movedAside_ = aside;
    }
    // Remembers that the failure branch has already ended the busy state, so it is not ended twice
    // below.
    bool ended = false;
    if (!applied) {
        endBusy();
        ended = true;
        show(MessageOf(BackupMessage::ApplyFailed));
    }
    // Moved aside, never deleted: where to find it, whether or not the apply succeeded.
    if (const QString aside = movedAside(); !aside.isEmpty())
        show(MessageOf(BackupMessage::MovedAside, {aside}));
    // A volume formatted without boot code to keep cannot start the system restored onto it.
    if (format.formatted && format.notice.id) show(format.notice);
    wim::WIMCloseHandle(image);
    if (!wim::WIMUnregisterMessageCallback(nullptr, &ImagingCallback)) {
        if (!ended) endBusy();
        show(MessageOf(BackupMessage::UnregisterFailed));
        return;
    }
    afterOperation();
    if (!ended) {
        pause(timings_.endPause);
        endBusy();
    }
}

// The only place that enables the restore command; it takes a valid row and no running operation.
void BackupSession::listClicked(int row) {
    updateState([row](BackupViewState& s) { s.canRestore = row >= 0 && !s.busy; });
}

void BackupSession::exclusionsClosed() {
    if (!SaveExclusionList(ExclusionList::instance(), root_))
        show(MessageOf(BackupMessage::ListNotSaved));
}

// True means that the dialog may close now. While busy, OK merely requests an abort and the answer
// is still false: the library learns of it from a later callback, and closing has to be requested
// again once the task has ended.
bool BackupSession::requestClose() {
    if (busy()) {
        if (view_.showMessage(MessageOf(BackupMessage::CloseWhileBusy)) == kIdOk)
            abortWord_.store(wim::WIM_MSG_ABORT_IMAGE);
        return false;
    }
    // The opening load or a restore that has not become busy yet: the dialog waits for it.
    return tasks_.runningTasks() == 0;
}

// Runs on the UI thread, sent there by ImagingCallback. The library's answer is not this return
// value but abortWord_.
uint32_t BackupSession::handleImagingMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case wim::WIM_MSG_PROGRESS:
            // wParam is a percentage, so 37 is shown as 37 of 100.
            view_.onProgress(ProgressEvent::bytes(stage_.load(), uint64_t(wParam), 100));
            break;
        case wim::WIM_MSG_PROCESS: {
            const QString path = PathOf(wParam);
            if (!restoreFlag_.load() &&
                IsExcluded(ExclusionList::instance().entries(), path, exclusionPrefix())) {
                // lParam points to the library's include flag for this file; writing 0 leaves the
                // file or folder out of the capture.
                if (auto* include = reinterpret_cast<int32_t*>(lParam)) *include = 0;
            } else {
                std::lock_guard lock(stateMutex_);
                // Only stored here; watch passes the latest path on at its own pace, so the view
                // is not updated for every file.
                status_ = QStringLiteral("正在扫描：") + path;
            }
            break;
        }
        case wim::WIM_MSG_ERROR:
        case wim::WIM_MSG_RETRY:
        case wim::WIM_MSG_INFO:
        case wim::WIM_MSG_WARNING: {
            const QStringList args = {PathOf(wParam), SystemErrorText(uint32_t(lParam))};
            if (message == wim::WIM_MSG_ERROR) {
                view_.showMessage(MessageOf(BackupMessage::ImagingError, args));
                break;
            }
            BackupMessage id = BackupMessage::ImagingRetry;
            // A kind of message the user chose to ignore earlier in this operation passes without
            // a box.
            if (message == wim::WIM_MSG_RETRY && !showRetry_) break;
            if (message == wim::WIM_MSG_INFO) {
                if (!showInfo_) break;
                id = BackupMessage::ImagingInfo;
            }
            if (message == wim::WIM_MSG_WARNING) {
                if (!showWarning_) break;
                id = BackupMessage::ImagingWarning;
            }
            const int answer = view_.showMessage(MessageOf(id, args));
            if (answer == kIdAbort) {
                abortWord_.store(wim::WIM_MSG_ABORT_IMAGE);
            } else if (answer == kIdIgnore) {
                // Ignore silences the kind shown and the lesser ones: for a retry only retries,
                // for an info message retries and infos, for a warning all three. Errors are still
                // shown.
                showRetry_ = false;
                if (id != BackupMessage::ImagingRetry) showInfo_ = false;
                if (id == BackupMessage::ImagingWarning) showWarning_ = false;
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

void BackupSession::beginBusy(ProgressStage stage) {
    // The filter is the UI thread's; a restore becomes busy on its task.
    view_.sendToUi([this] { showRetry_ = showInfo_ = showWarning_ = true; });
    // An abort left over from the previous operation would stop this one at its first message.
    abortWord_.store(0);
    stage_.store(stage);
    view_.onProgress(ProgressEvent::begin(stage, 100));
    view_.onProgress(ProgressEvent::reset());
    uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex_);
        // A watcher still waiting from the previous operation sees another number and ends, so two
        // of them do not report side by side.
        generation = ++generation_;
    }
    updateState([](BackupViewState& s) {
        s.busy = true;
        s.canBackup = s.canBrowse = s.canExclusions = s.canRestore = false;
    });
    setStatus(QStringLiteral("正在准备数据，请你等待……"));
    RunInBackground(tasks_, [this, generation] { watch(generation); });
}

// Repeats the stored status to the view every watchPeriod milliseconds until the operation ends or
// a newer one begins. The condition is tested again after the wait because either may have
// happened meanwhile.
void BackupSession::watch(uint64_t generation) {
    std::unique_lock lock(stateMutex_);
    while (state_.busy && generation_ == generation) {
        busyEnded_.wait_for(lock, std::chrono::milliseconds(timings_.watchPeriod));
        if (!state_.busy || generation_ != generation) break;
        const QString status = status_;
        // Released for the call, so other threads can read or change the state while the view
        // works.
        lock.unlock();
        if (!status.isEmpty()) view_.statusChanged(status);
        lock.lock();
    }
}

// Ends in two steps: the buttons return first, and busy falls after endPause, so a close request
// during the pause still counts as one during work. Restore stays disabled until a row is clicked
// again.
void BackupSession::endBusy() {
    updateState([](BackupViewState& s) {
        s.canBackup = s.canBrowse = s.canExclusions = true;
        s.canRestore = false;
    });
    pause(timings_.endPause);
    updateState([](BackupViewState& s) { s.busy = false; });
    // Wakes the watcher now instead of at the end of its period.
    busyEnded_.notify_all();
    setStatus(QStringLiteral("扫描完成！"));
    pause(timings_.doneShown);
    setStatus(QString());
}

void BackupSession::afterOperation() {
    // A program asked to stop neither restarts nor shuts down the computer.
    if (imaging::InterruptRequested()) return;
    power_.run(view_.afterOperation());
}

// Stored as well as shown, because watch would otherwise bring back the older text.
void BackupSession::setStatus(const QString& text) {
    {
        std::lock_guard lock(stateMutex_);
        status_ = text;
    }
    view_.statusChanged(text);
}

// For messages whose answer does not matter; questions call view_.showMessage and use its result.
void BackupSession::show(const Message& message) {
    view_.showMessage(message);
}

// A pause function supplied in the timings replaces the sleep, so waiting can be controlled from
// outside.
void BackupSession::pause(int milliseconds) const {
    if (timings_.pause)
        timings_.pause(milliseconds);
    else if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The change and its report share one lock, so the view receives the states in the order in which
// they arose.
void BackupSession::updateState(const std::function<void(BackupViewState&)>& change) {
    std::lock_guard lock(stateMutex_);
    change(state_);
    view_.stateChanged(state_);
}

void BackupSession::waitUntilIdle() {
    tasks_.waitForTasks();
}

bool BackupSession::busy() const {
    std::lock_guard lock(stateMutex_);
    return state_.busy;
}

BackupViewState BackupSession::viewState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

// captureTask keeps fileMutex_ until its image is finished, so this and the next three getters
// wait that long during a capture.
QString BackupSession::imagePath() const {
    std::lock_guard lock(fileMutex_);
    return imagePath_;
}

bool BackupSession::fileOpen() const {
    std::lock_guard lock(fileMutex_);
    return wim_ != nullptr;
}

std::vector<ImageRecord> BackupSession::images() const {
    std::lock_guard lock(fileMutex_);
    return images_;
}

TargetNames BackupSession::names() const {
    std::lock_guard lock(fileMutex_);
    return names_;
}

QString BackupSession::movedAside() const {
    std::lock_guard lock(stateMutex_);
    return movedAside_;
}

QString BackupSession::statusText() const {
    std::lock_guard lock(stateMutex_);
    return status_;
}

QString BackupSession::captureSource() const {
    // "D:\" gives "D:"; a folder root is captured as that folder.
    if (root_.size() == 3) return root_.left(2);
    // "D:\Target\" gives "D:\Target"; a root without the closing backslash is used unchanged.
    return root_.endsWith(QLatin1Char('\\')) ? root_.chopped(1) : root_;
}

// The length of the captured root within a reported path: 2 for "D:\" and 9 for "D:\Target\". What
// follows it starts with the backslash.
qsizetype BackupSession::exclusionPrefix() const {
    return captureSource().size();
}

}  // namespace tw
