// The backup-and-restore dialog: the images of the target's WIM file, backup, restore, the
// file chooser, the exclusion list and the after-operation action. The work is the
// BackupSession's; the dialog is its view.
#pragma once

#include "backup/backup_session.h"
#include "backup/backup_view.h"
#include "backup/power_action.h"
#include "framework/controls.h"
#include "framework/dialog.h"
#include "framework/list_ctrl.h"
#include "toolkit/tasks.h"

#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tw {

inline constexpr int IDD_WIM_DIALOG = 106;

enum WimDialogControl : int {
    IDC_IMAGE_LIST = 1000,
    IDC_RESTORE_IMAGE = 1006,
    IDC_BACKUP_IMAGE = 1007,
    IDC_BROWSE_WIM = 1016,
    IDC_EXCLUSIONS = 1017,
    IDC_WIM_PROGRESS = 1022,
    IDC_WIM_STATUS = 1023,
    IDC_AFTER_OPERATION = 1037,
};

class CWimDialog : public framework::CDialogEx, public BackupView {
  public:
    // root: the target's root ("D:\"); systemName: the main dialog's row text (column 2),
    // empty when the root came from the partition chooser. power carries out the
    // after-operation action (the system's own when null).
    CWimDialog(const QString& root, const QString& systemName, framework::CDialog* parent = nullptr,
               PowerAction* power = nullptr, const BackupTimings& timings = {});
    ~CWimDialog() override;

    BackupSession& Session() { return m_session; }
    const BackupSession& Session() const { return m_session; }

    // BackupView, by window operations; any thread.
    void stateChanged(const BackupViewState& state) override;
    void statusChanged(const QString& text) override;
    void rowsCleared() override;
    void rowAdded(int index, const std::array<QString, 3>& texts) override;
    int chosenRow() override;
    AfterOperation afterOperation() override;
    std::optional<QString> chooseImageFile() override;
    std::optional<QString> askDescription() override;
    FormatResult formatTarget(const QString& root, const QString& wimPath) override;
    void closeDialog() override;
    void sendToUi(const std::function<void()>& work) override;
    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;

  protected:
    bool OnInitDialog() override;
    // The close command (and the hidden default button): the question while busy,
    // otherwise the dialog ends once its tasks have.
    void OnOK() override;
    void OnCancel() override;
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    struct RowOperation {
        bool clear = false;
        int index = 0;
        std::array<QString, 3> texts;
    };
    struct UiWork {
        const std::function<void()>* work = nullptr;
        bool done = false;
    };

    void OnBackup();
    void OnRestore();
    void OnBrowse();
    void OnExclusions();
    void OnListClick(framework::Notify& n);
    void OnRowOperations();
    void OnUiWork();
    void Close(int result);
    void EndWhenIdle(int result);
    // The opening load reads and lists the file: the commands that use it wait for it.
    bool Loading() const;

    framework::CListCtrl m_list;
    framework::CProgressCtrl m_progress;
    framework::CComboBox m_after;

    std::mutex m_rowMutex;
    std::deque<RowOperation> m_rowOperations;

    std::mutex m_workMutex;
    std::condition_variable m_workDone;
    std::deque<std::shared_ptr<UiWork>> m_work;

    std::atomic<bool> m_closing{false};
    std::unique_ptr<PowerAction> m_ownPower;
    TaskOwner m_tasks;
    BackupSession m_session;  // last: destroyed first, while the members it reports to live
};

}  // namespace tw
