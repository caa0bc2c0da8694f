#include "viewer/ui/repair_dialog.h"

#include "app/ui/dialog_task.h"
#include "toolkit/toolkit_messages.h"
#include "viewer/repair_messages.h"

#include <exception>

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
        // The dialog is idle again however the repair ends.
        struct Idle {
            CWinSxSFix& dialog;
            ~Idle() {
                dialog.m_running = false;
                dialog.EnableWindow(IDOK, true);
            }
        } idle{*this};
        try {
            RepairResult result = RunRepair(m_root, source, *this);
            std::lock_guard lock(m_resultMutex);
            m_result = std::move(result);
        } catch (const std::exception& e) {
            ShowMessage(MessageOf(ToolkitMessage::TaskFailed, {QString::fromLocal8Bit(e.what())}));
        }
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
