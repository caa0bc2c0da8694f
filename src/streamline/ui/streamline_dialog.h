// The streamline dialog: the classification as a check-box tree with size estimates, the
// notice, and the relocation of the checked families. The work is the StreamlineSession's;
// the dialog is its view.
#pragma once

#include "framework/dialog.h"
#include "framework/sinks.h"
#include "framework/tree_ctrl.h"
#include "streamline/streamline_session.h"
#include "toolkit/tasks.h"

#include <QString>

#include <mutex>
#include <vector>

namespace tw {

inline constexpr int IDD_STREAM_LINE = 110;

enum StreamLineControl : int {
    IDC_STREAMLINE_NOTICE = 1023,
    IDC_STREAMLINE_STATUS = 1025,  // bound to a text that stays empty
    IDC_STREAMLINE_PROGRESS = 1036,
    IDC_STREAMLINE_TREE = 1038,
};

class CStreamLine : public framework::CDialog, public StreamlineView {
  public:
    CStreamLine(const QString& root, framework::CDialog* parent = nullptr,
                const StreamlineTimings& timings = {});
    ~CStreamLine() override;

    static QString NoticeText();
    const StreamlineSession& Session() const { return m_session; }

    // The tree items of the last load: categories, their groups, the groups' families.
    struct GroupItems {
        framework::HTREEITEM item{};
        std::vector<framework::HTREEITEM> families;
    };
    struct CategoryItems {
        framework::HTREEITEM item{};
        std::vector<GroupItems> groups;
    };
    std::vector<CategoryItems> TreeIndex() const;

    // StreamlineView, by window operations; any thread.
    void busyChanged(bool busy) override;
    void confirmEnabled(bool enabled) override;
    void treeCleared() override;
    void treeLoaded(const QList<StreamlineTreeCategory>& tree) override;
    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;

  protected:
    bool OnInitDialog() override;
    void OnOK() override;      // "确定": the choice and the relocation
    void OnCancel() override;  // refused while a scan or a relocation runs
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    void OnCheckChanging(framework::Notify& n);
    void SetChecks(framework::HTREEITEM item, bool checked);

    framework::CTreeCtrl m_tree;
    framework::DialogProgressBar m_progressEvents{*this, IDC_STREAMLINE_PROGRESS};
    QString m_notice;
    QString m_status;
    mutable std::mutex m_indexMutex;
    std::vector<CategoryItems> m_index;
    TaskOwner m_tasks;
    StreamlineSession m_session;  // last: destroyed first, while the members it reports to live
};

}  // namespace tw
