/*
 * Shows the shared exclusion list as rows and applies each addition or deletion to the list at
 * once, so closing the dialog in any way undoes nothing. The browse buttons only fill the edit
 * box; an entry joins the list through the add button. Row numbers serve as indexes into the list,
 * so both must keep the same order.
 */
#include "backup/ui/exclusion_dialog.h"

#include "backup/backup_messages.h"
#include "backup/exclusion_list.h"
#include "framework/choosers.h"

namespace tw {

using namespace tw::framework;

CWithOutList::CWithOutList(CDialog* parent)
    : CDialog(IDD_WITHOUT_LIST, parent),
      m_entries(ExclusionList::instance()),
      m_entryText(HintText()) {
    OnCommand(IDC_BROWSE_FOLDER, &CWithOutList::OnBrowseFolder);
    OnCommand(IDC_BROWSE_FILE, &CWithOutList::OnBrowseFile);
    OnCommand(IDC_ADD_ENTRY, &CWithOutList::OnAdd);
    OnCommand(IDC_DELETE_ENTRY, &CWithOutList::OnDelete);
    OnNotify(IDC_EXCLUSION_LIST, NM_CLICK, &CWithOutList::OnClick);
}

QString CWithOutList::HintText() {
    return QStringLiteral("\\$RECYCLE.BIN     例如这样，表示排除根目录的$RECYCLE.BIN");
}

void CWithOutList::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_EXCLUSION_LIST, m_list);
    DDX_Text(dx, IDC_ENTRY_TEXT, m_entryText);
}

bool CWithOutList::OnInitDialog() {
    // The base call comes before the first use of m_list, which DoDataExchange ties to its
    // control.
    CDialog::OnInitDialog();
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    m_list.InsertColumn(0, QStringLiteral("需要排除的名单"), LVCFMT_LEFT, 600);
    const QStringList entries = m_entries.entries();
    for (qsizetype i = 0; i < entries.size(); ++i) m_list.InsertItem(int(i), entries[i]);
    return true;
}

// Both flags are asked for, so a row that has the focus but is not selected does not count; -1
// when there is none.
int CWithOutList::ChosenRow() const {
    return m_list.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED);
}

void CWithOutList::OnBrowseFolder() {
    const std::optional<QString> folder =
        BrowseForFolder(this, QStringLiteral("选择目录"), BIF_RETURNFSANCESTORS);
    // A cancelled chooser leaves the edit box as it was.
    if (!folder) return;
    SetDlgItemText(IDC_ENTRY_TEXT, FolderEntryText(*folder));
}

void CWithOutList::OnBrowseFile() {
    CFileDialog chooser(true, QString(), QString(), OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                        QStringLiteral("任意文件(*.*)|*.*||"), this);
    if (chooser.DoModal() != IDOK) return;
    SetDlgItemText(IDC_ENTRY_TEXT, FileEntryText(chooser.GetPathName()));
}

void CWithOutList::OnAdd() {
    QString entry;
    // The row shows the text handed back in entry, not the raw text of the box. An empty or known
    // entry adds no row, which keeps rows and list equal in number.
    switch (AddExclusionEntry(m_entries, GetDlgItemText(IDC_ENTRY_TEXT), &entry)) {
        case AddEntryResult::Empty:
            ShowMessage(MessageOf(BackupMessage::EmptyEntry));
            return;
        case AddEntryResult::Exists:
            ShowMessage(MessageOf(BackupMessage::EntryExists));
            return;
        case AddEntryResult::Added:
            m_list.InsertItem(m_list.GetItemCount(), entry);
            return;
    }
}

void CWithOutList::OnClick(Notify& n) {
    n.result = 0;
    EnableWindow(IDC_DELETE_ENTRY, ChosenRow() >= 0);
}

void CWithOutList::OnDelete() {
    const int row = ChosenRow();
    if (row < 0) return;
    m_list.DeleteItem(row);
    // The same index leaves both: after deleting row 1 of three, the former row 2 is number 1 in
    // the control and in the list.
    m_entries.removeAt(row);
    // The rule of a click: the button serves the row that is chosen now, if any.
    EnableWindow(IDC_DELETE_ENTRY, ChosenRow() >= 0);
}

}  // namespace tw
