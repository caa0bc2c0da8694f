#include "streamline/ui/streamline_dialog.h"

#include "app/ui/dialog_task.h"
#include "framework/controls.h"

namespace tw {

using namespace tw::framework;

namespace {

constexpr unsigned kChecked = 2;  // state image of a checked box

}  // namespace

QString CStreamLine::NoticeText() {
    return QStringLiteral("    该功能还正在开发中，仅仅是一个雏形……\r\n") +
           QStringLiteral("    如果你对精简不熟悉请不要使用。以后我会把危险的项目全部移除。\r\n") +
           QStringLiteral("    我希望获得你的帮助，一起来帮助我完善这个功能\r\n") +
           QStringLiteral("    海纳百川，另外我对精简也不是那么熟悉。\r\n") +
           QStringLiteral("\r\n\r\n\r\n\r\n") +
           QStringLiteral(
               "      程序采用了自动跟踪手段，会找到目标文件每一个硬链接，然后把每一个"
               "副本都转移到精简目录内。等待你确定可以安全删除后，你在将其删除！");
}

CStreamLine::CStreamLine(const QString& root, CDialog* parent, const StreamlineTimings& timings)
    : CDialog(IDD_STREAM_LINE, parent), m_notice(NoticeText()), m_session(*this, root, timings) {
    OnNotify(IDC_STREAMLINE_TREE, NM_TVSTATEIMAGECHANGING, &CStreamLine::OnCheckChanging);
}

CStreamLine::~CStreamLine() = default;

void CStreamLine::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_STREAMLINE_TREE, m_tree);
    DDX_Text(dx, IDC_STREAMLINE_NOTICE, m_notice);
    DDX_Text(dx, IDC_STREAMLINE_STATUS, m_status);
}

bool CStreamLine::OnInitDialog() {
    CDialog::OnInitDialog();
    CProgressCtrl(this, IDC_STREAMLINE_PROGRESS).SetStep(1);
    m_session.start();
    return true;
}

std::vector<CStreamLine::CategoryItems> CStreamLine::TreeIndex() const {
    std::lock_guard lock(m_indexMutex);
    return m_index;
}

// ---- commands ------------------------------------------------------------------------------

void CStreamLine::OnOK() {
    const std::vector<CategoryItems> index = TreeIndex();
    m_session.confirm([this, &index](qsizetype c, qsizetype g, qsizetype f) {
        if (c >= qsizetype(index.size()) || g >= qsizetype(index[c].groups.size()) ||
            f >= qsizetype(index[c].groups[g].families.size()))
            return false;
        return m_tree.GetCheck(index[c].groups[g].families[f]);
    });
}

void CStreamLine::OnCancel() {
    if (!m_session.requestClose()) return;
    EndDialog(IDCANCEL);
}

void CStreamLine::OnCheckChanging(Notify& n) {
    n.result = 0;
    if (n.hItem == TVI_NULL) return;
    m_tree.SelectItem(n.hItem);
    // The item's box changes as usual; everything below it takes the new state.
    const bool checked = n.oldState != kChecked;
    for (HTREEITEM child = m_tree.GetChildItem(n.hItem); child != TVI_NULL;
         child = m_tree.GetNextSiblingItem(child))
        SetChecks(child, checked);
}

void CStreamLine::SetChecks(HTREEITEM item, bool checked) {
    m_tree.SetCheck(item, checked);
    for (HTREEITEM child = m_tree.GetChildItem(item); child != TVI_NULL;
         child = m_tree.GetNextSiblingItem(child))
        SetChecks(child, checked);
}

// ---- the view ------------------------------------------------------------------------------

void CStreamLine::busyChanged(bool busy) {
    ShowWindow(IDC_STREAMLINE_PROGRESS, busy);
}

void CStreamLine::confirmEnabled(bool enabled) {
    EnableWindow(IDOK, enabled);
}

void CStreamLine::treeCleared() {
    {
        std::lock_guard lock(m_indexMutex);
        m_index.clear();
    }
    m_tree.DeleteAllItems();
}

void CStreamLine::treeLoaded(const QList<StreamlineTreeCategory>& tree) {
    std::vector<CategoryItems> index;
    for (const StreamlineTreeCategory& category : tree) {
        CategoryItems c;
        c.item = m_tree.InsertItem(QString(), TVI_ROOT, TVI_LAST);
        for (const StreamlineTreeGroup& group : category.groups) {
            GroupItems g;
            g.item = m_tree.InsertItem(QString(), c.item, TVI_LAST);
            for (const StreamlineTreeFamily& family : group.families)
                g.families.push_back(m_tree.InsertItem(family.text, g.item, TVI_LAST));
            m_tree.SetItemText(g.item, group.text);
            c.groups.push_back(std::move(g));
        }
        m_tree.SetItemText(c.item, category.text);
        index.push_back(std::move(c));
    }
    std::lock_guard lock(m_indexMutex);
    m_index = std::move(index);
}

ProgressAnswer CStreamLine::onProgress(const ProgressEvent& event) {
    if (event.kind == ProgressKind::Status) return ProgressAnswer::Continue;
    return m_progressEvents.onProgress(event);
}

int CStreamLine::showMessage(const Message& message) {
    return ShowMessage(message);
}

}  // namespace tw
