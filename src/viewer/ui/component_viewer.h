// The component viewer: the families with superseded versions as a tree by architecture,
// narrowed by a search text, each fill also writing the search report.
#pragma once

#include "componentstore/component_family.h"
#include "framework/dialog.h"
#include "framework/tree_ctrl.h"

#include <QList>
#include <QString>

#include <vector>

namespace tw {

inline constexpr int IDD_WINSXS_SHOW = 111;

enum WinSxSShowControl : int {
    IDC_COMPONENT_TREE = 1038,
    IDC_SHOW_ALL = 1011,  // hidden, its value unused
    IDC_SEARCH_TEXT = 1005,
};

class CWinSxSShow : public framework::CDialog {
  public:
    // Keeps its own copy of the families.
    CWinSxSShow(const QList<ComponentFamily>& families, framework::CDialog* parent = nullptr);

    const QList<ComponentFamily>& Families() const { return families_; }

  protected:
    bool OnInitDialog() override;
    // "搜索" and Enter fill the tree again; the dialog stays open.
    void OnOK() override;
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    // Takes the search text from its box, rebuilds the tree and rewrites the report.
    void FillTree();

    QList<ComponentFamily> families_;
    framework::CTreeCtrl m_tree;
    std::vector<framework::HTREEITEM> topItems_;  // one per architecture shown
    QString m_searchText;
    int m_showAll = 0;
};

}  // namespace tw
