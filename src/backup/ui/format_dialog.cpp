/*
 * Prepares the format dialog's controls and runs the format as a task that the OK command starts.
 * The task and the window share two things: the result, kept under a mutex until the caller takes
 * it, and an atomic flag that rejects a second start, and a close, while the format runs.
 */
#include "backup/ui/format_dialog.h"

#include "app/ui/dialog_task.h"
#include "framework/controls.h"
#include "platform/files.h"

namespace tw {

using namespace tw::framework;

CFormatDialog::CFormatDialog(const QString& root, const QString& wimPath, CDialog* parent)
    : CDialog(IDD_FORMAT_DRIVE, parent), m_root(root), m_wimPath(wimPath) {}

CFormatDialog::~CFormatDialog() {
    // The task captures this and writes to the members, so it has to finish before they are
    // destroyed.
    m_tasks.waitForTasks();
}

FormatResult CFormatDialog::TakeResult() {
    std::lock_guard lock(m_resultMutex);
    return std::move(m_result);
}

bool CFormatDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(QStringLiteral("格式化 %1").arg(m_root));
    CComboBox fileSystem(this, IDC_FORMAT_FILE_SYSTEM);
    fileSystem.SetCurSel(0);
    platform::VolumeInformation volume;
    if (platform::GetVolumeInformation(m_root, &volume))
        SetDlgItemText(IDC_FORMAT_LABEL, volume.label);
    CheckDlgButton(IDC_FORMAT_QUICK, BST_CHECKED);
    return true;
}

void CFormatDialog::OnOK() {
    // exchange sets the flag and reads its old value in one step, so a second OK during a format
    // starts no second task.
    if (m_formatting.exchange(true)) return;
    EnableWindow(IDOK, false);
    EnableWindow(IDCANCEL, false);
    SetDlgItemText(IDC_FORMAT_STATUS, QStringLiteral("正在格式化……"));
    StartDialogTask(*this, m_tasks, [this] {
        FormatResult result = FormatDrive(m_root, m_wimPath);
        // Both values are copied out before the move below empties result.
        const bool formatted = result.formatted;
        const Message refusal = result.message;
        {
            std::lock_guard lock(m_resultMutex);
            m_result = std::move(result);
        }
        if (formatted) {
            SetDlgItemText(IDC_FORMAT_STATUS, QStringLiteral("格式化完毕。"));
            MessageBox(QStringLiteral("格式化完毕。"), QStringLiteral("格式化 %1").arg(m_root));
        } else {
            SetDlgItemText(IDC_FORMAT_STATUS, QString());
            ShowMessage(refusal);
            // Nothing changed: another try is allowed.
            EnableWindow(IDOK, true);
        }
        EnableWindow(IDCANCEL, true);
        m_formatting = false;
    });
}

void CFormatDialog::OnCancel() {
    if (m_formatting) return;
    EndDialog(IDCANCEL);
}

}  // namespace tw
