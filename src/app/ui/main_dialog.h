// The main dialog: the list of target systems and the way into every other dialog.
#pragma once

#include "framework/dialog.h"
#include "framework/list_ctrl.h"
#include "toolkit/startup_state.h"
#include "toolkit/tasks.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tw {

class PowerAction;
namespace imaging {
class DiskImage;
}

inline constexpr int IDD_VELKA_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;  // the application icon
inline constexpr int IDR_TARGET_MENU = 129;

// Controls of dialog 102.
enum VelkaControl : int {
    IDC_TARGET_LIST = 1000,
    IDC_RESTORE = 1001,  // hidden, never used
    IDC_BACKUP = 1002,
    IDC_SCAN = 1003,
    IDC_STREAMLINE = 1006,  // hidden
    IDC_ADD_IMAGE = 1007,   // a virtual machine's disk image as targets
};

// Commands of menu 129.
enum VelkaCommand : int {
    ID_REFRESH = 32771,
    ID_ADD_FOLDER = 32776,
    ID_REPAIR = 32778,
};

class CVelkaDlg : public framework::CDialogEx {
  public:
    // Learns the running system's root, whether its console tools are there, enables the
    // privileges and asks for the update-reporting log's deletion at the next restart.
    explicit CVelkaDlg(framework::CDialog* parent = nullptr);
    ~CVelkaDlg() override;

    const QString& SystemRoot() const { return startup_.systemRoot; }
    bool ToolsPresent() const { return startup_.toolsPresent; }
    bool LinkToolPresent() const { return startup_.linkToolPresent; }

    // Rebuilds the list: the rows go at once, the new ones come from a background task.
    // IDC_BACKUP, IDC_SCAN and IDC_STREAMLINE stay disabled until it has ended.
    void Refresh();
    // Appends the row of a target (not identified: "正在检查……", empty version).
    void AddTargetRow(const QString& root);
    // Shows button IDC_STREAMLINE and makes menu item ID_REPAIR active (before DoModal).
    void ShowAllCommands(bool show) { allCommands_ = show; }
    // The row that is both focused and selected, or -1.
    int CurrentRow() const;

    // Row i's root and version, and the folders the user added.
    QStringList TargetRoots() const;
    QStringList TargetVersions() const;
    QStringList AddedPaths() const;

    // What carries out the backup dialog's after-operation action (the system's own when
    // null); tests put a recorder here.
    void SetBackupPowerAction(PowerAction* power) { backupPower_ = power; }

  protected:
    bool OnInitDialog() override;
    // Enter (hidden default button IDOK) and Esc or the close box: the dialog ends once no
    // refresh and no environment check runs.
    void OnOK() override;
    void OnCancel() override;
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    struct RowTarget {
        int row = -1;
        QString root;
        QString version;
    };

    void OnScan();
    void OnBackup();
    void OnStreamline();
    void OnRepair();
    void OnRefresh();
    void OnAddFolder();
    // A disk image from the file chooser: attached, its Windows partitions mounted at their
    // drive letters, which the refresh then lists with the image's name as the label.
    void OnAddImage();
    void AttachImage(const QString& hostFile);
    void OnContextMenu(framework::Notify& n);
    void OnClick(framework::Notify& n);

    bool RefreshRunning() const;  // IDC_BACKUP disabled
    void RefreshTask();
    void EnvironmentCheck(const RowTarget& target, uint64_t generation);
    void CloseWhenIdle(int result);
    RowTarget CurrentTarget() const;

    framework::HICON m_hIcon{};
    StartupState startup_;
    framework::CListCtrl m_list;

    // Row i of the list is entry i of the two row lists.
    mutable std::mutex listsMutex_;
    QStringList targetRoots_;
    QStringList targetVersions_;
    QStringList addedPaths_;
    // The attached images (detached when the dialog goes) and the label of each root of theirs.
    std::vector<std::unique_ptr<imaging::DiskImage>> images_;
    std::map<QString, QString> imageLabels_;

    // Environment checks take turns on the test files; only the newest one (clicks and
    // refreshes start a new generation) may enable the buttons.
    std::mutex checkMutex_;
    std::atomic<uint64_t> checkGeneration_{0};
    std::atomic<int> checksRunning_{0};
    std::atomic<bool> closing_{false};

    bool allCommands_ = false;

    PowerAction* backupPower_ = nullptr;
    TaskOwner tasks_;
};

}  // namespace tw
