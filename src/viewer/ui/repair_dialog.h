// The update-repair dialog: an installation source typed in, compared with the target, and
// the source's differing component versions set aside.
#pragma once

#include "framework/dialog.h"
#include "framework/sinks.h"
#include "toolkit/tasks.h"
#include "viewer/repair.h"

#include <QString>

#include <atomic>

namespace tw {

inline constexpr int IDD_WINSXS_FIX = 112;

enum WinSxSFixControl : int {
    IDC_REPAIR_TARGET = 1005,  // hidden; nothing reads it
    IDC_REPAIR_SOURCE = 1014,  // the source directory, ending with "\"
    IDC_REPAIR_PROGRESS = 1036,
    IDC_REPAIR_STATUS = 1039,
};

class CWinSxSFix : public framework::CDialog, public RepairView {
  public:
    CWinSxSFix(const QString& root, framework::CDialog* parent = nullptr);
    ~CWinSxSFix() override;

    // The last run's result (complete once "确定" is enabled again).
    RepairResult LastResult() const;

    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;

  protected:
    bool OnInitDialog() override;
    void OnOK() override;      // "确定": checks the source and starts the repair
    void OnCancel() override;  // refused while the repair runs
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    const QString m_root;
    QString m_status;
    QString m_hidden;
    QString m_source;
    framework::DialogProgressBar m_progressEvents{*this, IDC_REPAIR_PROGRESS};
    std::atomic<bool> m_running{false};
    mutable std::mutex m_resultMutex;
    RepairResult m_result;
    TaskOwner m_tasks;
};

}  // namespace tw
