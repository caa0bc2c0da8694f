#include "viewer/ui/component_viewer.h"

#include "framework/sinks.h"
#include "viewer/component_tree.h"

namespace tw {

using namespace tw::framework;

namespace {

void InsertItems(CTreeCtrl& tree, const QList<TreeItem>& items, HTREEITEM parent,
                 std::vector<HTREEITEM>* created) {
    for (const TreeItem& item : items) {
        const HTREEITEM handle = tree.InsertItem(item.text, parent, TVI_LAST);
        if (created) created->push_back(handle);
        InsertItems(tree, item.children, handle, nullptr);
    }
}

}  // namespace

CWinSxSShow::CWinSxSShow(const QList<ComponentFamily>& families, CDialog* parent)
    : CDialog(IDD_WINSXS_SHOW, parent), families_(families) {
    OnCommand(IDC_SHOW_ALL, &CWinSxSShow::FillTree);
}

void CWinSxSShow::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_COMPONENT_TREE, m_tree);
    DDX_Check(dx, IDC_SHOW_ALL, m_showAll);
    DDX_Text(dx, IDC_SEARCH_TEXT, m_searchText);
}

bool CWinSxSShow::OnInitDialog() {
    CDialog::OnInitDialog();
    FillTree();
    return true;
}

void CWinSxSShow::OnOK() {
    FillTree();
}

void CWinSxSShow::FillTree() {
    UpdateData(true);
    topItems_.clear();
    m_tree.DeleteAllItems();
    QList<TreeItem> roots;
    DialogMessageSink messages(*this);
    if (!tw::FillTree(families_, m_searchText, &roots, messages)) return;
    InsertItems(m_tree, roots, TVI_ROOT, &topItems_);
}

}  // namespace tw
