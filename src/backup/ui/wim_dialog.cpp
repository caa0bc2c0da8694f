/*
 * Turns the dialog's commands into calls on the backup session and carries out what the session
 * asks of its view. Row changes are queued under a mutex and posted, so their caller goes on at
 * once; work given to sendToUi is queued too, but its caller blocks until it has run. Command
 * handlers of the dialog drain both queues. Closing asks first while an operation is running, and
 * otherwise ends the dialog exactly once.
 */
#include "backup/ui/wim_dialog.h"

#include "app/ui/dialog_task.h"
#include "backup/ui/exclusion_dialog.h"
#include "backup/ui/format_dialog.h"
#include "backup/ui/image_info_dialog.h"
#include "framework/choosers.h"

namespace tw {

using namespace tw::framework;

namespace {

// Posted or sent to the dialog itself: the queued row operations, the queued work of
// sendToUi.
constexpr int kRowOperations = 0x7F20;
constexpr int kUiWork = 0x7F21;

// Runs inside the constructor's initializer list and fills own only when no action was given. The
// member passed as own must therefore be declared before the session, or its own later
// initialization would drop the new object.
PowerAction& PowerOf(PowerAction* given, std::unique_ptr<PowerAction>& own) {
    if (given) return *given;
    own = std::make_unique<SystemPowerAction>();
    return *own;
}

}  // namespace

CWimDialog::CWimDialog(const QString& root, const QString& systemName, CDialog* parent,
                       PowerAction* power, const BackupTimings& timings)
    : CDialogEx(IDD_WIM_DIALOG, parent),
      m_session(*this, PowerOf(power, m_ownPower), root, systemName, timings) {
    OnCommand(IDC_BACKUP_IMAGE, &CWimDialog::OnBackup);
    OnCommand(IDC_BROWSE_WIM, &CWimDialog::OnBrowse);
    OnCommand(IDC_RESTORE_IMAGE, &CWimDialog::OnRestore);
    OnCommand(IDC_EXCLUSIONS, &CWimDialog::OnExclusions);
    OnNotify(IDC_IMAGE_LIST, NM_CLICK, &CWimDialog::OnListClick);
    OnCommand(kRowOperations, &CWimDialog::OnRowOperations);
    OnCommand(kUiWork, &CWimDialog::OnUiWork);
}

CWimDialog::~CWimDialog() = default;

void CWimDialog::DoDataExchange(CDataExchange& dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_IMAGE_LIST, m_list);
    DDX_Control(dx, IDC_WIM_PROGRESS, m_progress);
    DDX_Control(dx, IDC_AFTER_OPERATION, m_after);
}

bool CWimDialog::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // Cleared on each opening, since EndWhenIdle leaves it set and Close would then ignore every
    // request.
    m_closing = false;
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    m_list.InsertColumn(0, QStringLiteral("时间点"), LVCFMT_LEFT, 120);
    m_list.InsertColumn(1, QStringLiteral("展开空间"), LVCFMT_LEFT, 70);
    m_list.InsertColumn(2, QStringLiteral("说明"), LVCFMT_LEFT, 350);
    m_progress.SetRange(0, 100);
    m_after.SetCurSel(0);
    m_session.start();
    return true;
}

bool CWimDialog::Loading() const {
    return m_session.loading();
}

// ---- commands ------------------------------------------------------------------------------

void CWimDialog::OnBackup() {
    // The button state is checked here as well, so a command that arrives while stateChanged has
    // the button disabled does nothing.
    if (Loading() || !IsWindowEnabled(IDC_BACKUP_IMAGE)) return;
    m_session.backupCommand();
}

void CWimDialog::OnBrowse() {
    if (Loading() || !IsWindowEnabled(IDC_BROWSE_WIM)) return;
    m_session.chooseFile();
}

void CWimDialog::OnRestore() {
    if (Loading() || !IsWindowEnabled(IDC_RESTORE_IMAGE)) return;
    m_session.restoreCommand();
}

void CWimDialog::OnExclusions() {
    if (!IsWindowEnabled(IDC_EXCLUSIONS)) return;
    {
        // The block destroys the list dialog before the session is told that it has closed.
        CWithOutList dialog(this);
        dialog.DoModal();
    }
    m_session.exclusionsClosed();
}

void CWimDialog::OnListClick(Notify& n) {
    n.result = 0;
    m_session.listClicked(m_list.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED));
}

void CWimDialog::OnOK() {
    Close(IDOK);
}

void CWimDialog::OnCancel() {
    Close(IDCANCEL);
}

void CWimDialog::Close(int result) {
    if (m_closing) return;
    // While busy: the question, and OK aborts the operation; the dialog stays.
    if (m_session.busy()) {
        m_session.requestClose();
        return;
    }
    EndWhenIdle(result);
}

void CWimDialog::EndWhenIdle(int result) {
    // Only the first caller gets past this line, so the waiting task and EndDialog run once even
    // if the session's closeDialog and a user's close coincide.
    if (m_closing.exchange(true)) return;
    // The window goes now; the dialog lives until the opening load or an ending step that
    // still runs has finished.
    StartDialogTask(*this, m_tasks, [this] { m_session.waitUntilIdle(); });
    EndDialog(result);
}

void CWimDialog::OnRowOperations() {
    // One run empties the whole queue. If three rows are queued before the first posted command
    // arrives, that command inserts all three and the other two find nothing and return.
    for (;;) {
        RowOperation op;
        {
            // Held only to take one entry, so a task that adds rows is not kept waiting by the
            // list control calls below.
            std::lock_guard lock(m_rowMutex);
            if (m_rowOperations.empty()) return;
            op = std::move(m_rowOperations.front());
            m_rowOperations.pop_front();
        }
        if (op.clear) {
            m_list.DeleteAllItems();
            continue;
        }
        // The control returns the position it really used, and the other two columns must go to
        // that row. A negative result means no row was inserted, so there is nothing to fill.
        const int row = m_list.InsertItem(op.index, op.texts[0]);
        if (row < 0) continue;
        m_list.SetItemText(row, 1, op.texts[1]);
        m_list.SetItemText(row, 2, op.texts[2]);
    }
}

void CWimDialog::OnUiWork() {
    for (;;) {
        std::shared_ptr<UiWork> next;
        {
            std::lock_guard lock(m_workMutex);
            if (m_work.empty()) return;
            // The entry leaves the queue before it runs. Work that opens a box pumps messages, so
            // this handler can be entered again meanwhile; it then takes the next entry and not
            // the same one twice.
            next = m_work.front();
            m_work.pop_front();
        }
        (*next->work)();
        {
            // done is written under the mutex that sendToUi waits with; otherwise the notification
            // could fall between its test and its sleep and be lost.
            std::lock_guard lock(m_workMutex);
            next->done = true;
        }
        m_workDone.notify_all();
    }
}

// ---- the view ------------------------------------------------------------------------------

void CWimDialog::stateChanged(const BackupViewState& state) {
    EnableWindow(IDC_EXCLUSIONS, state.canExclusions);
    EnableWindow(IDC_BACKUP_IMAGE, state.canBackup);
    EnableWindow(IDC_RESTORE_IMAGE, state.canRestore);
    EnableWindow(IDC_BROWSE_WIM, state.canBrowse);
    ShowWindow(IDC_WIM_PROGRESS, state.busy);
}

void CWimDialog::statusChanged(const QString& text) {
    SetDlgItemText(IDC_WIM_STATUS, text);
}

// Rows are queued and posted: a task that lists the file never waits for the UI thread.
void CWimDialog::rowsCleared() {
    {
        // Clears and additions share one queue, so a clear followed by new rows is applied in that
        // order.
        std::lock_guard lock(m_rowMutex);
        m_rowOperations.push_back({true, 0, {}});
    }
    PostCommand(kRowOperations);
}

void CWimDialog::rowAdded(int index, const std::array<QString, 3>& texts) {
    {
        std::lock_guard lock(m_rowMutex);
        m_rowOperations.push_back({false, index, texts});
    }
    PostCommand(kRowOperations);
}

int CWimDialog::chosenRow() {
    return m_list.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED);
}

AfterOperation CWimDialog::afterOperation() {
    // Compared value by value rather than cast, so an index that matches neither action, such as
    // no selection, means None.
    const int index = m_after.GetCurSel();
    if (index == int(AfterOperation::Reboot)) return AfterOperation::Reboot;
    if (index == int(AfterOperation::PowerOff)) return AfterOperation::PowerOff;
    return AfterOperation::None;
}

std::optional<QString> CWimDialog::chooseImageFile() {
    CFileDialog chooser(true, QStringLiteral("wim"), QStringLiteral("Wim镜像"),
                        OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                        QStringLiteral("Wim镜像(*.wim)|*.wim||"), this);
    if (chooser.DoModal() != IDOK) return std::nullopt;
    return chooser.GetPathName();
}

std::optional<QString> CWimDialog::askDescription() {
    CWIM_Image_Info info(this);
    if (info.DoModal() != IDOK) return std::nullopt;
    return info.Description();
}

FormatResult CWimDialog::formatTarget(const QString& root, const QString& wimPath) {
    CFormatDialog format(root, wimPath, this);
    format.DoModal();
    return format.TakeResult();
}

// Skips the busy question that Close asks, because here the session itself wants the dialog gone.
void CWimDialog::closeDialog() {
    EndWhenIdle(IDCANCEL);
}

// Runs work through the dialog's command handler and returns when it has finished. The queue entry
// holds only a pointer to the caller's function, which stays valid because this call does not
// return before done is set.
void CWimDialog::sendToUi(const std::function<void()>& work) {
    auto entry = std::make_shared<UiWork>();
    entry->work = &work;
    {
        std::lock_guard lock(m_workMutex);
        m_work.push_back(entry);
    }
    SendCommand(kUiWork);
    // Another delivery may have taken the work and still be running it (a box it shows).
    std::unique_lock lock(m_workMutex);
    // The predicate is tested before sleeping, so work that already ran during SendCommand returns
    // at once.
    m_workDone.wait(lock, [&] { return entry->done; });
}

ProgressAnswer CWimDialog::onProgress(const ProgressEvent& event) {
    switch (event.kind) {
        case ProgressKind::Begin:
            m_progress.SetRange(0, 100);
            break;
        case ProgressKind::Reset:
            m_progress.SetPos(0);
            break;
        case ProgressKind::Bytes:
            // Percent of the total: 50 of 200 bytes gives 5000 / 200 = 25. A total of zero shows 0
            // and avoids the division.
            m_progress.SetPos(event.total ? int(event.done * 100 / event.total) : 0);
            break;
        case ProgressKind::Status:
            statusChanged(event.text);
            break;
        default:
            break;
    }
    // The view never stops an operation through this answer; a close request goes to the session's
    // requestClose instead.
    return ProgressAnswer::Continue;
}

int CWimDialog::showMessage(const Message& message) {
    return ShowMessage(message);
}

}  // namespace tw
