#include "cleanup/cleanup_session.h"

#include "cleanup/catalogue_file.h"
#include "cleanup/cleanup_executor.h"
#include "cleanup/cleanup_messages.h"
#include "cleanup/report.h"
#include "componentstore/hive_scan.h"
#include "componentstore/relink.h"
#include "componentstore/store_cleanup.h"
#include "platform/files.h"
#include "platform/system.h"
#include "toolkit/sizes.h"
#include "toolkit/toolkit_messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

namespace tw {

namespace fs = tw::platform;

namespace {

// Runs done when the last copy of it goes: a task's hold on a state that must end however
// the task ends.
class Hold {
  public:
    explicit Hold(std::function<void()> done) : done_(std::move(done)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { done_(); }

  private:
    std::function<void()> done_;
};

// Copies the target's COMPONENTS hive into a new folder of the running system tree, outside
// the target. Returns the copy's Windows path (empty when there is no hive or the copy fails)
// and in *hostFolder the folder to remove afterwards.
QString CopyHiveForPreview(const QString& root, QString* hostFolder) {
    QByteArray bytes;
    if (!fs::ReadWholeFile(ComponentsHiveFile(root), &bytes)) return {};
    const QString temp = fs::RunningSystemTree() + QStringLiteral("/Windows/Temp");
    if (!QDir().mkpath(temp)) return {};
    QTemporaryDir folder(temp + QStringLiteral("/preview-XXXXXX"));
    if (!folder.isValid()) return {};
    QFile copy(folder.filePath(QStringLiteral("COMPONENTS")));
    if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size()) return {};
    copy.close();
    folder.setAutoRemove(false);
    *hostFolder = folder.path();
    return QStringLiteral("C:\\Windows\\Temp\\") + QFileInfo(folder.path()).fileName() +
           QStringLiteral("\\COMPONENTS");
}

}  // namespace

QString CleanupSession::TipText() {
    return QStringLiteral(
        "温馨提示: \r\n1：清理后建议大家删除系统还原点~ "
        "以免发生还原点错误。\r\n2：如果你的系统缺少必须的文件，清理程序将不支持更新冗余清理！"
        "\r\n3：LDR_File_BackUp可以用清理程序本身直接删除，手动可能无法删除。");
}

// ---- reporting -----------------------------------------------------------------------------

ProgressAnswer CleanupSession::Reporter::onProgress(const ProgressEvent& event) {
    ProgressAnswer answer = ProgressAnswer::Continue;
    switch (event.kind) {
        case ProgressKind::Begin:
            stageTotal_ = event.total;
            stageDone_ = 0;
            cancelled_ = false;
            answer = session_.view_.onProgress(event);
            break;
        case ProgressKind::Item:
            // Every loop of the stage counts into the stage's one bar.
            answer = session_.view_.onProgress(
                ProgressEvent::item(event.stage, ++stageDone_, stageTotal_));
            break;
        case ProgressKind::Status:
            answer = session_.setInfoText(event.text);
            break;
        case ProgressKind::Bytes:
        case ProgressKind::Reset:
            answer = session_.view_.onProgress(event);
            break;
    }
    if (answer == ProgressAnswer::Cancel) cancelled_ = true;
    return cancelled_ ? ProgressAnswer::Cancel : ProgressAnswer::Continue;
}

int CleanupSession::Reporter::showMessage(const Message& message) {
    return session_.view_.showMessage(message);
}

// ---- the session ---------------------------------------------------------------------------

CleanupSession::CleanupSession(CleanupView& view, const QString& root, const QString& version,
                               const CleanupTimings& timings, SessionMode mode)
    : view_(view), timings_(timings), mode_(mode) {
    store_.root = root;
    store_.version = version;
    store_.online = root == fs::RunningSystemRoot();
    infoText_ = TipText();
    if (mode_ == SessionMode::Preview) return;
    const QString directX = root + QStringLiteral("Windows\\DirectXRunTime.dll");
    if (fs::PathExists(directX)) fs::DeleteFile(directX);
}

CleanupSession::~CleanupSession() {
    tasks_.waitForTasks();
    // A session ended without its close request still gives its hive back.
    if (!closed_ && store_.hiveKey != fs::HKEY{}) CloseComponentsHive(store_);
    if (!previewFolder_.isEmpty()) QDir(previewFolder_).removeRecursively();
}

void CleanupSession::start() {
    scanHandler();
    if (mode_ != SessionMode::Preview) SweepScratch(store_.root);
}

void CleanupSession::scanCommand() {
    if (viewState().canScan) scanHandler();
}

void CleanupSession::pause(int milliseconds) const {
    if (timings_.pause)
        timings_.pause(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

CleanupViewState CleanupSession::viewState() const {
    std::lock_guard lock(viewStateMutex_);
    return viewState_;
}

void CleanupSession::updateState(const std::function<void(CleanupViewState&)>& change) {
    std::lock_guard lock(viewStateMutex_);
    change(viewState_);
    view_.stateChanged(viewState_);
}

uint64_t CleanupSession::beginOperation() {
    std::lock_guard lock(stateMutex_);
    busy_ = true;
    return ++generation_;
}

void CleanupSession::endOperation(uint64_t generation) {
    std::lock_guard lock(stateMutex_);
    if (generation == generation_) busy_ = false;
}

bool CleanupSession::busy() const {
    std::lock_guard lock(stateMutex_);
    return busy_;
}

bool CleanupSession::isCurrent(uint64_t generation) const {
    std::lock_guard lock(stateMutex_);
    return generation == generation_;
}

void CleanupSession::taskFailed(const QString& what, bool endBusy) {
    if (endBusy) {
        {
            // A pending post-scan reset no longer acts.
            std::lock_guard lock(stateMutex_);
            busy_ = false;
            ++generation_;
        }
        // What the task left is not known: only a new scan may clean or open the viewer.
        updateState([](CleanupViewState& s) {
            s.working = false;
            s.canClean = s.canOpenViewer = false;
            s.canScan = s.canAdvanced = true;
        });
        view_.onProgress(ProgressEvent::reset());
    }
    reporter_.showMessage(MessageOf(ToolkitMessage::TaskFailed, {what}));
}

ProgressAnswer CleanupSession::setInfoText(const QString& text) {
    // Pushed under the lock so that the info box always ends with the member's text.
    std::lock_guard lock(infoMutex_);
    infoText_ = text;
    return view_.onProgress(ProgressEvent::status(infoText_));
}

QString CleanupSession::infoText() const {
    std::lock_guard lock(infoMutex_);
    return infoText_;
}

int CleanupSession::rowCount() const {
    std::lock_guard lock(rowsMutex_);
    return int(rows_.size());
}

uint64_t CleanupSession::rowBytes(int row) const {
    std::lock_guard lock(rowsMutex_);
    return row >= 0 && size_t(row) < rows_.size() ? rows_[size_t(row)]->size : 0;
}

void CleanupSession::resetLists() {
    Catalogue destroyed;
    {
        std::lock_guard lock(rowsMutex_);
        rows_.clear();
        failedItems_.clear();
        failedStoreEntries_.clear();
        destroyed = std::move(catalogue_);
        catalogue_.clear();
    }
    destroyed.clear();
    view_.onProgress(ProgressEvent::reset());
    view_.rowsWithdrawn();
    setInfoText(TipText());
}

void CleanupSession::scanHandler() {
    // A new generation first, so that a pending reset cannot hide the bar shown here.
    beginOperation();
    updateState([](CleanupViewState& s) {
        s.canAdvanced = s.canClean = s.canOpenViewer = s.canScan = false;
        s.working = true;
    });
    resetLists();
    // Nothing else runs while a scan does: one that fails ends the busy state.
    RunInBackground(
        tasks_, [this] { runScan(); }, [this](const QString& what) { taskFailed(what, true); });
}

void CleanupSession::runScan() {
    const int64_t startTime = int64_t(std::time(nullptr));
    const uint64_t generation = beginOperation();
    const QString& root = store_.root;
    const bool preview = mode_ == SessionMode::Preview;

    Catalogue catalogue = BuildCatalogue(root);
    if (WantsOldAppVersionsItem(store_.version, store_.online))
        AddOldAppVersionsItem(catalogue, root);

    if (!preview && !OpenScanLog(log_, root)) {
        reporter_.showMessage(MessageOf(CleanupMessage::ScanLogNotCreated));
        endOperation(generation);
        return;
    }
    if (preview && store_.hiveKey == fs::HKEY{} && store_.hiveCopy.isEmpty()) {
        store_.hiveCopy = CopyHiveForPreview(root, &previewFolder_);
        // Without a copy nothing of the target's may be loaded: the scan finds no hive.
        if (store_.hiveCopy.isEmpty()) store_.hiveCopy = QStringLiteral("C:\\<no hive copy>");
    }
    LogLine(log_, QStringLiteral("开始检查第三方清理项。\r\n"));
    setInfoText(QStringLiteral("正在检查") + catalogue.front()->name);
    LogLine(log_, QStringLiteral("检查Manifests文件。\r\n"));
    reporter_.onProgress(ProgressEvent::begin(ProgressStage::Scan, catalogue.size() + 35));

    ScanComponentsHive(store_, reporter_, log_);
    catalogue.front()->size = EstimateStoreCapacity(store_, reporter_, log_);

    ItemProgress items(reporter_, ProgressStage::Scan, catalogue.size() - 1);
    for (size_t i = 1; i < catalogue.size() && !reporter_.cancelled(); ++i) {
        CleanupItem& item = *catalogue[i];
        setInfoText(QStringLiteral("正在检查") + item.name);
        item.Measure(&reporter_);
        items.step();
    }
    if (reporter_.cancelled()) {
        // Stopped: nothing is published, the scan may be started again.
        CloseScanLog(log_);
        store_.families.clear();
        updateState([](CleanupViewState& s) {
            s.working = false;
            s.canScan = s.canAdvanced = true;
        });
        view_.onProgress(ProgressEvent::reset());
        endOperation(generation);
        return;
    }
    LogLine(log_, QStringLiteral("第三方清理项检查完成。\r\n"));

    CleanupItem& backup = *catalogue[1];
    if (backup.size == 0 && fs::IsDirectory(root + QStringLiteral("LDR_File_BackUp")))
        backup.size = 1;

    LogLine(log_, QStringLiteral("正在提交任务！。\r\n"));
    std::vector<CleanupItem*> rows;
    std::vector<CleanupRow> shown;
    const CatalogueRows& catalogueRows = BuiltInCatalogue();
    for (size_t i = 0; i < catalogue.size(); ++i) {
        CleanupItem* item = catalogue[i].get();
        if (item->size == 0) continue;
        rows.push_back(item);
        const bool recommended = item->flags & ITEM_RECOMMENDED;
        // The catalogue's rows in order, then the old app versions item.
        const QString& id = i < catalogueRows.fixed.size() ? catalogueRows.fixed[i].id
                                                           : catalogueRows.oldAppVersions.id;
        shown.push_back({item->name, recommended ? QStringLiteral("删除") : QStringLiteral("保留"),
                         FormatSize(item->size), item->path, item->flags, item->size, id, int(i)});
    }
    view_.rowsPublished(shown);
    {
        std::lock_guard lock(rowsMutex_);
        catalogue_ = std::move(catalogue);
        rows_ = rows;
    }
    LogLine(log_, QStringLiteral("任务提交完成！。\r\n"));
    CloseScanLog(log_);

    const int64_t elapsed = int64_t(std::time(nullptr)) - startTime;
    setInfoText(ElapsedTimeText(QStringLiteral("正在检查完成……"), elapsed) +
                QStringLiteral("\r\n什么检查速度太慢？清理遇到问题，那来反馈吧~~ o(>_<)o"));

    ++resetsPending_;
    auto pending = std::make_shared<Hold>([this] { --resetsPending_; });
    RunInBackground(
        tasks_, [this, generation, pending] { resetAfterScan(generation); },
        [this, generation](const QString& what) { taskFailed(what, isCurrent(generation)); });
    const bool anyRows = !rows.empty() && !preview;
    updateState([anyRows](CleanupViewState& s) {
        s.canAdvanced = s.canScan = s.canOpenViewer = true;
        if (anyRows) s.canClean = true;
    });
}

void CleanupSession::resetAfterScan(uint64_t generation) {
    pause(timings_.resetHide);
    {
        std::lock_guard lock(stateMutex_);
        if (generation != generation_) return;
        updateState([](CleanupViewState& s) { s.working = false; });
        view_.onProgress(ProgressEvent::reset());
        busy_ = false;
    }
    pause(timings_.resetTip);
    std::lock_guard lock(stateMutex_);
    if (generation != generation_) return;
    setInfoText(TipText());
}

bool CleanupSession::startCleaning() {
    if (mode_ == SessionMode::Preview || !viewState().canClean || cleanupPending_) return false;
    bool anyChecked = false;
    const int rows = rowCount();
    for (int i = 0; i < rows && !anyChecked; ++i) anyChecked = view_.isRowChecked(i);
    if (!anyChecked) {
        reporter_.showMessage(MessageOf(CleanupMessage::NothingChecked));
        return false;
    }
    if (reporter_.showMessage(MessageOf(CleanupMessage::DangerWarning)) != kIdOk) return false;
    cleanupPending_ = true;
    auto pending = std::make_shared<Hold>([this] { cleanupPending_ = false; });
    // Once the rescan has started, it is the scan that ends the busy state.
    auto rescanStarted = std::make_shared<std::atomic<bool>>(false);
    RunInBackground(
        tasks_, [this, pending, rescanStarted] { cleanupRun(*rescanStarted); },
        [this, rescanStarted](const QString& what) { taskFailed(what, !rescanStarted->load()); });
    return true;
}

void CleanupSession::cleanupRun(std::atomic<bool>& rescanStarted) {
    const QString& root = store_.root;
    if (!store_.online) {
        if (reporter_.showMessage(MessageOf(CleanupMessage::OfflineWarning)) != kIdOk) return;
        if (advanced_.fastStartupProtection) fs::DeleteFile(root + QStringLiteral("hiberfil.sys"));
    }
    // Busy before the bar is shown, so that a pending post-scan reset no longer acts.
    const uint64_t generation = beginOperation();
    updateState([](CleanupViewState& s) {
        s.canAdvanced = s.canClean = s.canOpenViewer = s.canScan = false;
        s.working = true;
    });

    CleanupRun run{store_,
                   catalogue_,
                   rows_,
                   view_,
                   reporter_,
                   failedItems_,
                   failedStoreEntries_,
                   log_,
                   [this] { updateState([](CleanupViewState& s) { s.working = false; }); },
                   [this, &rescanStarted] {
                       rescanStarted = true;
                       RunInBackground(
                           tasks_, [this] { scanHandler(); },
                           [this](const QString& what) { taskFailed(what, true); });
                   }};
    if (RunCleanup(run) == CleanupEnd::NotStarted) endOperation(generation);
}

void CleanupSession::showDescription(int row) {
    if (row < 0) return;
    QString description;
    {
        std::lock_guard lock(rowsMutex_);
        if (size_t(row) >= rows_.size()) return;
        description = rows_[size_t(row)]->description;
    }
    setInfoText(description);
}

bool CleanupSession::requestClose() {
    if (busy() || cleanupPending_) {
        reporter_.showMessage(MessageOf(CleanupMessage::WaitForWork));
        return false;
    }
    CloseComponentsHive(store_);
    closed_ = true;
    return true;
}

void CleanupSession::fakeWarning() {
    if (!viewState().canAdvanced) return;
    reporter_.showMessage(MessageOf(CleanupMessage::FakeLowMemory));
    RunInBackground(
        tasks_,
        [this] {
            pause(timings_.fakeWarning);
            reporter_.showMessage(MessageOf(CleanupMessage::FakeShutdown));
        },
        [this](const QString& what) { taskFailed(what, false); });
}

void CleanupSession::waitUntilIdle() {
    tasks_.waitForTasks();
}

}  // namespace tw
