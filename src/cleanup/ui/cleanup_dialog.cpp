#include "cleanup/ui/cleanup_dialog.h"

#include "app/ui/dialog_task.h"
#include "viewer/ui/component_viewer.h"

namespace tw {

using namespace tw::framework;

namespace {

// Posted to the dialog itself: shows the text members as they are when it arrives, so the
// info box always ends with the latest text whichever thread set it.
constexpr int kPushInfoText = 0x7F10;

}  // namespace

CCleanWork::CCleanWork(const QString& root, const QString& version, const QString&, CDialog* parent,
                       const CleanupTimings& timings)
    : CDialog(IDD_CLEAN_WORK, parent),
      m_infoText(CleanupSession::TipText()),
      m_targetRoot(root),
      m_advanced(0, 0, 0, this),
      m_session(*this, root, version, timings) {
    OnCommand(IDOK, &CCleanWork::OnScan);
    OnCommand(kAdvancedButton, &CCleanWork::OnFakeWarning);
    OnCommand(kStartButton, &CCleanWork::OnStartCleaning);
    OnNotify(IDC_CLEANUP_LIST, NM_CLICK, &CCleanWork::OnShowDescription);
    OnCommand(kViewerButton, &CCleanWork::OnViewer);
    OnCommand(kPushInfoText, &CCleanWork::OnPushInfoText);
}

CCleanWork::~CCleanWork() = default;

void CCleanWork::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kProgressBar, m_progress);
    DDX_Text(dx, IDC_INFO_TEXT, m_infoText);
    DDX_Text(dx, IDC_TARGET_ROOT, m_targetRoot);
    DDX_Control(dx, IDC_CLEANUP_LIST, m_list);
}

bool CCleanWork::OnInitDialog() {
    {
        std::lock_guard lock(m_textMutex);
        CDialog::OnInitDialog();
    }
    m_closing = false;
    m_list.InsertColumn(0, QStringLiteral("项目名称"), LVCFMT_LEFT, 200);
    m_list.InsertColumn(1, QStringLiteral("推荐操作"), LVCFMT_LEFT, 80);
    m_list.InsertColumn(2, QStringLiteral("占用空间"), LVCFMT_LEFT, 80);
    m_list.InsertColumn(3, QStringLiteral("目标路径"), LVCFMT_LEFT, 320);
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_CHECKBOXES |
                            LVS_EX_FULLROWSELECT);
    // The first scan, then the scratch sweep here on the UI thread.
    m_session.start();
    return true;
}

// ---- commands ------------------------------------------------------------------------------

void CCleanWork::OnScan() {
    m_session.scanCommand();
}

void CCleanWork::OnFakeWarning() {
    m_session.fakeWarning();
}

void CCleanWork::OnStartCleaning() {
    m_session.startCleaning();
}

void CCleanWork::OnShowDescription(Notify& n) {
    n.result = 0;
    m_session.showDescription(m_list.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED));
}

void CCleanWork::OnViewer() {
    // The families are complete only while the button is enabled (no scan, no cleanup).
    if (!IsWindowEnabled(kViewerButton)) return;
    CWinSxSShow viewer(m_session.storeState().families, this);
    viewer.DoModal();
}

void CCleanWork::OnCancel() {
    if (m_closing) return;
    if (!m_session.requestClose()) return;
    m_closing = true;
    // A pending post-scan reset or the second box of "高级设置" may still run; the dialog
    // stays alive (its window gone) until they have.
    StartDialogTask(*this, m_tasks, [this] { m_session.waitUntilIdle(); });
    EndDialog(IDCANCEL);
}

void CCleanWork::OnPushInfoText() {
    std::lock_guard lock(m_textMutex);
    UpdateData(false);
}

// ---- the view ------------------------------------------------------------------------------

void CCleanWork::stateChanged(const CleanupViewState& state) {
    EnableWindow(kAdvancedButton, state.canAdvanced);
    EnableWindow(kStartButton, state.canClean);
    EnableWindow(kViewerButton, state.canOpenViewer);
    EnableWindow(kScanButton, state.canScan);
    ShowWindow(kProgressBar, state.working);
}

void CCleanWork::rowsPublished(const std::vector<CleanupRow>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        const CleanupRow& texts = rows[i];
        const int row = m_list.InsertItem(int(i), texts.name);
        if (row < 0) continue;
        m_list.SetItemText(row, 1, texts.action);
        m_list.SetItemText(row, 2, texts.size);
        m_list.SetItemText(row, 3, texts.path);
        m_list.SetCheck(row, texts.recommended());
    }
}

void CCleanWork::rowsWithdrawn() {
    while (m_list.GetItemCount() > 0)
        if (!m_list.DeleteItem(0)) break;
}

bool CCleanWork::isRowChecked(int index) {
    return m_list.GetCheck(index);
}

ProgressAnswer CCleanWork::onProgress(const ProgressEvent& event) {
    if (event.kind != ProgressKind::Status) return m_progressEvents.onProgress(event);
    {
        std::lock_guard lock(m_textMutex);
        m_infoText = event.text;
    }
    PostCommand(kPushInfoText);
    return ProgressAnswer::Continue;
}

int CCleanWork::showMessage(const Message& message) {
    return ShowMessage(message);
}

}  // namespace tw
