#include "viewer/ui/repair_dialog.h"

#include "app/ui/dialog_task.h"
#include "viewer/repair_messages.h"

namespace tw {

using namespace tw::framework;

CWinSxSFix::CWinSxSFix(const QString& root, CDialog* parent)
    : CDialog(IDD_WINSXS_FIX, parent), m_root(root) {}

CWinSxSFix::~CWinSxSFix() {
    m_tasks.waitForTasks();
}

void CWinSxSFix::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_REPAIR_STATUS, m_status);
    DDX_Text(dx, IDC_REPAIR_TARGET, m_hidden);
    DDX_Text(dx, IDC_REPAIR_SOURCE, m_source);
}

bool CWinSxSFix::OnInitDialog() {
    CDialog::OnInitDialog();
    return true;
}

RepairResult CWinSxSFix::LastResult() const {
    std::lock_guard lock(m_resultMutex);
    return m_result;
}

void CWinSxSFix::OnOK() {
    if (m_running) return;
    UpdateData(true);
    if (!IsRepairSource(m_root, m_source)) {
        ShowMessage(MessageOf(RepairMessage::SourceInvalid));
        return;
    }
    EnableWindow(IDOK, false);
    m_running = true;
    const QString source = m_source;
    StartDialogTask(*this, m_tasks, [this, source] {
        RepairResult result = RunRepair(m_root, source, *this);
        {
            std::lock_guard lock(m_resultMutex);
            m_result = std::move(result);
        }
        m_running = false;
        EnableWindow(IDOK, true);
    });
}

void CWinSxSFix::OnCancel() {
    // The task uses the dialog's bar and button until it ends.
    if (m_running) return;
    EndDialog(IDCANCEL);
}

ProgressAnswer CWinSxSFix::onProgress(const ProgressEvent& event) {
    return m_progressEvents.onProgress(event);
}

int CWinSxSFix::showMessage(const Message& message) {
    return ShowMessage(message);
}

}  // namespace tw
