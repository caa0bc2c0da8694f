// The update-cleanup dialog: the scan's rows with check boxes, their descriptions, cleaning
// and the automatic rescan. The work is the CleanupSession's; the dialog is its view.
#pragma once

#include "cleanup/cleanup_session.h"
#include "cleanup/cleanup_view.h"
#include "cleanup/ui/advanced_settings.h"
#include "framework/controls.h"
#include "framework/dialog.h"
#include "framework/list_ctrl.h"
#include "framework/sinks.h"
#include "toolkit/tasks.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace tw {

inline constexpr int IDD_CLEAN_WORK = 103;

enum CleanWorkControl : int {
    kScanButton = 1,  // IDOK: "扫描"
    kProgressBar = 1004,
    kAdvancedButton = 1006,
    kStartButton = 1007,
    kViewerButton = 1016,
    IDC_CLEANUP_LIST = 1013,
    IDC_INFO_TEXT = 1005,
    IDC_TARGET_ROOT = 1014,  // hidden
};

class CCleanWork : public framework::CDialog, public CleanupView {
  public:
    // root and version of the main dialog's current row; the third text is not used.
    // Deletes root + "Windows\DirectXRunTime.dll" when it exists.
    CCleanWork(const QString& root, const QString& version, const QString& unused,
               framework::CDialog* parent = nullptr, const CleanupTimings& timings = {});
    ~CCleanWork() override;

    const CleanupSession& Session() const { return m_session; }
    const CAdvancedSet& AdvancedSettings() const { return m_advanced; }

    // CleanupView, by window operations; any thread. The state decides the buttons and
    // whether the bar shows; progress goes to the bar, status texts to the info box.
    void stateChanged(const CleanupViewState& state) override;
    void rowsPublished(const std::vector<CleanupRow>& rows) override;
    void rowsWithdrawn() override;
    bool isRowChecked(int index) override;
    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;

  protected:
    bool OnInitDialog() override;
    // Cancel (IDCANCEL), Esc, the close box: refused while work runs.
    void OnCancel() override;
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    void OnScan();
    void OnFakeWarning();
    void OnStartCleaning();
    void OnShowDescription(framework::Notify& n);
    void OnViewer();
    void OnPushInfoText();

    framework::CProgressCtrl m_progress;
    framework::DialogProgressBar m_progressEvents{*this, kProgressBar};
    framework::CListCtrl m_list;
    // Bound to the info box and the hidden root box; written by any thread under the lock.
    std::mutex m_textMutex;
    QString m_infoText;
    QString m_targetRoot;
    std::atomic<bool> m_closing{false};

    CAdvancedSet m_advanced;
    TaskOwner m_tasks;
    CleanupSession m_session;  // last: destroyed first, while the members it reports to live
};

}  // namespace tw
