// The format dialog of a restore's format step: NTFS, quick format, the volume's label kept.
// "开始" formats the drive (FormatDrive), "关闭" closes; the result goes to the restore.
#pragma once

#include "backup/format_drive.h"
#include "framework/dialog.h"
#include "toolkit/tasks.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace tw {

inline constexpr int IDD_FORMAT_DRIVE = 120;

enum FormatDriveControl : int {
    IDC_FORMAT_FILE_SYSTEM = 1101,
    IDC_FORMAT_LABEL = 1102,
    IDC_FORMAT_QUICK = 1103,
    IDC_FORMAT_STATUS = 1104,
};

class CFormatDialog : public framework::CDialog {
  public:
    // root: the drive to format; wimPath: the open WIM file, whose volume is never formatted.
    CFormatDialog(const QString& root, const QString& wimPath,
                  framework::CDialog* parent = nullptr);
    ~CFormatDialog() override;

    // What the format did, once the dialog has closed (nothing formatted when it was closed
    // without "开始").
    FormatResult TakeResult();

  protected:
    bool OnInitDialog() override;
    // "开始": the format runs as a task; the buttons wait for it.
    void OnOK() override;
    // "关闭", Esc, the close box: refused while the format runs.
    void OnCancel() override;

  private:
    const QString m_root;
    const QString m_wimPath;
    std::mutex m_resultMutex;
    FormatResult m_result;
    std::atomic<bool> m_formatting{false};
    TaskOwner m_tasks;
};

}  // namespace tw
