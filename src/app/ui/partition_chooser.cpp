/*
 * Lists one row per logical drive and hands back the root of the row the user picks. The rows are
 * built once, while the dialog opens. After that a click only decides whether IDOK is enabled, and
 * confirming copies column 0 of the current row into chosen_ before the dialog ends.
 */
#include "app/ui/partition_chooser.h"

#include "app/target_system.h"
#include "platform/files.h"
#include "toolkit/sizes.h"

namespace tw {

using namespace tw::framework;

CMyPath::CMyPath(CDialog* parent) : CDialog(IDD_MY_PATH, parent) {
    OnNotify(IDC_PARTITION_LIST, NM_CLICK, &CMyPath::OnClick);
}

void CMyPath::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_PARTITION_LIST, m_list);
}

// Starts with five texts of which only the root is filled, so a drive whose label cannot be read
// still gives a full row.
QStringList CMyPath::PartitionRowTexts(const QString& root) {
    QStringList texts{root, QString(), QString(), QString(), QString()};
    platform::VolumeInformation volume;
    if (platform::GetVolumeInformation(root, &volume)) {
        texts[1] = volume.label.left(49);
        texts[2] = volume.fileSystem.left(49);
    }
    platform::DiskSpace space;
    if (platform::GetDiskFreeSpace(root, &space)) {
        // Space is counted in clusters: 8 sectors of 512 bytes make 4096 bytes, so 1000 free
        // clusters are 4096000 bytes.
        const uint64_t cluster = space.sectorsPerCluster * space.bytesPerSector;
        texts[3] = FormatSize(space.freeClusters * cluster);
        texts[4] = FormatSize(space.totalClusters * cluster);
    } else {
        // A drive whose space cannot be read (an empty optical drive) shows no sizes.
        texts[3] = texts[4] = QStringLiteral("无法统计");
    }
    return texts;
}

bool CMyPath::OnInitDialog() {
    CDialog::OnInitDialog();
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    m_list.InsertColumn(0, QStringLiteral("分区"), LVCFMT_LEFT, 50);
    m_list.InsertColumn(1, QStringLiteral("卷标"), LVCFMT_LEFT, 100);
    m_list.InsertColumn(2, QStringLiteral("文件系统"), LVCFMT_LEFT, 80);
    m_list.InsertColumn(3, QStringLiteral("可用空间"), LVCFMT_LEFT, 100);
    m_list.InsertColumn(4, QStringLiteral("总空间"), LVCFMT_LEFT, 100);
    for (const QString& root : ListLogicalDrives()) {
        const QStringList texts = PartitionRowTexts(root);
        const int row = m_list.InsertItem(m_list.GetItemCount(), texts[0]);
        for (int column = 1; column < texts.size(); ++column)
            m_list.SetItemText(row, column, texts[column]);
    }
    return true;
}

void CMyPath::OnClick(Notify& n) {
    // GetNextItem gives -1 unless a row is both focused and selected, so a click that leaves no
    // such row disables IDOK.
    EnableWindow(IDOK, m_list.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED) >= 0);
    n.result = 0;
}

void CMyPath::OnOK() {
    const int row = m_list.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED);
    // Without a current row the dialog stays open and chosen_ keeps its value.
    if (row < 0) return;
    chosen_ = m_list.GetItemText(row, 0);
    EndDialog(IDOK);
}

}  // namespace tw
