#include "app/ui/main_dialog.h"

#include "app/environment_check.h"
#include "app/target_system.h"
#include "app/ui/dialog_task.h"
#include "app/ui/partition_chooser.h"
#include "backup/ui/wim_dialog.h"
#include "cleanup/ui/cleanup_dialog.h"
#include "framework/choosers.h"
#include "framework/menu.h"
#include "imaging/disk_image.h"
#include "platform/paths.h"
#include "streamline/ui/streamline_dialog.h"
#include "toolkit/identification.h"
#include "viewer/ui/repair_dialog.h"

#include <QFileInfo>

#include <chrono>
#include <optional>
#include <thread>

namespace tw {

using namespace tw::framework;

namespace {

constexpr unsigned kFocusedSelected = LVIS_FOCUSED | LVIS_SELECTED;
constexpr int kMaxPath = 260;

}  // namespace

CVelkaDlg::CVelkaDlg(CDialog* parent) : CDialogEx(IDD_VELKA_DIALOG, parent) {
    m_hIcon = LoadIcon(IDR_MAINFRAME);
    startup_ = ComputeStartupState();

    OnCommand(IDC_SCAN, &CVelkaDlg::OnScan);
    OnNotify(IDC_TARGET_LIST, NM_RCLICK, &CVelkaDlg::OnContextMenu);
    OnCommand(ID_REFRESH, &CVelkaDlg::OnRefresh);
    OnCommand(ID_ADD_FOLDER, &CVelkaDlg::OnAddFolder);
    OnNotify(IDC_TARGET_LIST, NM_CLICK, &CVelkaDlg::OnClick);
    OnCommand(IDC_BACKUP, &CVelkaDlg::OnBackup);
    OnCommand(IDC_STREAMLINE, &CVelkaDlg::OnStreamline);
    OnCommand(ID_REPAIR, &CVelkaDlg::OnRepair);
    OnCommand(IDC_ADD_IMAGE, &CVelkaDlg::OnAddImage);
}

// The attached images are detached with the dialog.
CVelkaDlg::~CVelkaDlg() = default;

void CVelkaDlg::DoDataExchange(CDataExchange& dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_TARGET_LIST, m_list);
}

bool CVelkaDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    closing_ = false;
    // The window manager draws the minimised window and its drag image from this icon.
    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);

    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    m_list.InsertColumn(0, QStringLiteral("盘符"), LVCFMT_LEFT, 50);
    m_list.InsertColumn(1, QStringLiteral("卷标"), LVCFMT_LEFT, 120);
    m_list.InsertColumn(2, QStringLiteral("操作系统"), LVCFMT_LEFT, 230);
    m_list.InsertColumn(3, QStringLiteral("构架"), LVCFMT_LEFT, 50);
    m_list.InsertColumn(4, QStringLiteral("总容量"), LVCFMT_LEFT, 80);
    m_list.InsertColumn(5, QStringLiteral("已使用"), LVCFMT_LEFT, 80);

    if (allCommands_) ShowWindow(IDC_STREAMLINE, true);
    Refresh();
    return true;
}

// ---- the target list -----------------------------------------------------------------------

QStringList CVelkaDlg::TargetRoots() const {
    std::lock_guard lock(listsMutex_);
    return targetRoots_;
}

QStringList CVelkaDlg::TargetVersions() const {
    std::lock_guard lock(listsMutex_);
    return targetVersions_;
}

QStringList CVelkaDlg::AddedPaths() const {
    std::lock_guard lock(listsMutex_);
    return addedPaths_;
}

int CVelkaDlg::CurrentRow() const {
    return m_list.GetNextItem(-1, kFocusedSelected);
}

CVelkaDlg::RowTarget CVelkaDlg::CurrentTarget() const {
    RowTarget target;
    target.row = CurrentRow();
    if (target.row < 0) return target;
    target.root = m_list.GetItemText(target.row, 0);
    std::lock_guard lock(listsMutex_);
    target.version = targetVersions_.value(target.row);
    return target;
}

bool CVelkaDlg::RefreshRunning() const {
    return !IsWindowEnabled(IDC_BACKUP);
}

void CVelkaDlg::Refresh() {
    m_list.DeleteAllItems();
    {
        std::lock_guard lock(listsMutex_);
        targetRoots_.clear();
        targetVersions_.clear();
    }
    // Marked busy before the task starts, so that no close or menu slips in before it runs.
    EnableWindow(IDC_STREAMLINE, false);
    EnableWindow(IDC_SCAN, false);
    EnableWindow(IDC_BACKUP, false);
    ++checkGeneration_;
    StartDialogTask(*this, tasks_, [this] { RefreshTask(); });
}

void CVelkaDlg::RefreshTask() {
    EnableWindow(IDC_STREAMLINE, false);
    EnableWindow(IDC_SCAN, false);
    EnableWindow(IDC_BACKUP, false);

    QStringList added = AddedPaths();
    const QStringList roots = FindTargetRoots(&added);
    {
        std::lock_guard lock(listsMutex_);
        addedPaths_ = added;
    }
    for (const QString& root : roots) AddTargetRow(root);

    ParallelFor(roots.size(), [this, &roots](int64_t i) {
        QString productName;
        QString version;
        IdentifySystem(roots[i], productName, version);
        {
            std::lock_guard lock(listsMutex_);
            if (i < targetVersions_.size()) targetVersions_[i] = version;
        }
        m_list.SetItemText(int(i), 2, productName);
    });

    if (m_list.GetItemCount() > 0) {
        int row = CurrentRow();
        if (row < 0) row = 0;
        m_list.SetItemState(row, kFocusedSelected, kFocusedSelected);
        m_list.SetFocus();
        if (startup_.toolsPresent) EnableWindow(IDC_SCAN, true);
        if (startup_.linkToolPresent) EnableWindow(IDC_STREAMLINE, true);
    }
    EnableWindow(IDC_BACKUP, true);
}

void CVelkaDlg::AddTargetRow(const QString& root) {
    {
        std::lock_guard lock(listsMutex_);
        targetRoots_ << root;
        targetVersions_ << QString();
    }
    QStringList texts = TargetRowTexts(DescribeTarget(root), false);
    {
        std::lock_guard lock(listsMutex_);
        if (const auto label = imageLabels_.find(root); label != imageLabels_.end())
            texts[1] = label->second;
    }
    const int row = m_list.InsertItem(m_list.GetItemCount(), texts[0]);
    for (int column = 1; column < texts.size(); ++column)
        m_list.SetItemText(row, column, texts[column]);
}

// ---- list notifications --------------------------------------------------------------------

void CVelkaDlg::OnContextMenu(Notify& n) {
    n.result = 0;
    if (RefreshRunning()) return;
    CMenu menu;
    if (!menu.LoadMenu(IDR_TARGET_MENU)) return;
    const CPoint point = GetCursorPos();
    CMenu* popup = nullptr;
    const int row = CurrentRow();
    if (row < 0) {
        popup = menu.GetSubMenu(1);
        EnableWindow(IDC_STREAMLINE, false);
        EnableWindow(IDC_SCAN, false);
    } else {
        popup = menu.GetSubMenu(0);
        if (popup && allCommands_) popup->EnableMenuItem(ID_REPAIR, MF_BYCOMMAND | MF_ENABLED);
        m_list.SetFocus();
        m_list.SetItemState(row, kFocusedSelected, kFocusedSelected);
    }
    if (popup) popup->TrackPopupMenu(TPM_LEFTALIGN, point.x, point.y, this);
    menu.DestroyMenu();
}

void CVelkaDlg::OnClick(Notify& n) {
    n.result = 0;
    if (RefreshRunning()) return;
    EnableWindow(IDC_SCAN, false);
    EnableWindow(IDC_STREAMLINE, false);
    // The row is read here, on the UI thread, so the task never reads the lists.
    const RowTarget target = CurrentTarget();
    const uint64_t generation = ++checkGeneration_;
    ++checksRunning_;
    StartDialogTask(*this, tasks_, [this, target, generation] {
        EnvironmentCheck(target, generation);
        --checksRunning_;
    });
}

void CVelkaDlg::EnvironmentCheck(const RowTarget& target, uint64_t generation) {
    if (target.row < 0) return;
    EnvironmentCheckResult result;
    {
        std::lock_guard lock(checkMutex_);
        result = CheckEnvironment(target.root, target.version, startup_.toolsPresent,
                                  startup_.linkToolPresent);
    }
    if (!result.passed) {
        ShowMessage(result.message);
        return;
    }
    if (generation != checkGeneration_) return;  // a later click or refresh decides
    if (result.enableScan) EnableWindow(IDC_SCAN, true);
    if (result.enableStreamline) EnableWindow(IDC_STREAMLINE, true);
}

// ---- commands ------------------------------------------------------------------------------

void CVelkaDlg::OnRefresh() {
    if (RefreshRunning()) return;
    Refresh();
}

void CVelkaDlg::OnAddFolder() {
    // The lists are being rebuilt while a refresh runs.
    if (RefreshRunning()) return;
    for (;;) {
        const std::optional<QString> chosen =
            BrowseForFolder(this, QStringLiteral("选择系统路径"), BIF_RETURNFSANCESTORS);
        if (!chosen) return;
        QString path = *chosen;
        if (path.isEmpty() || path.size() >= kMaxPath) return;
        if (!path.endsWith(QLatin1Char('\\'))) path += QLatin1Char('\\');

        Message refusal;
        if (path.size() == 3)
            refusal = MessageOf(AppMessage::RootFolderRefused);
        else if (!IsSystemRoot(path))
            refusal = MessageOf(AppMessage::NotASystemFolder);
        else if (AddedPaths().contains(path))
            refusal = MessageOf(AppMessage::FolderAlreadyListed);
        if (refusal.id == 0) {
            {
                std::lock_guard lock(listsMutex_);
                addedPaths_ << path;
            }
            AddTargetRow(path);
            return;
        }
        if (ShowMessage(refusal) != kIdOk) return;
    }
}

namespace {

// Why an image could not be attached, in the dialog's words.
QString ImageReason(const imaging::AttachError& error) {
    using imaging::AttachFailure;
    switch (error.kind) {
        case AttachFailure::InUse:
            return QStringLiteral("映像正被运行中的虚拟机使用，请先关闭虚拟机。");
        case AttachFailure::UnknownFormat:
        case AttachFailure::NotAFile:
            return QStringLiteral("不是支持的磁盘映像（raw、qcow2、VHD、VHDX、VMDK）。");
        case AttachFailure::Unclean:
            return QStringLiteral("映像中的 Windows 处于休眠状态或没有正常关机，请先完整关机。");
        case AttachFailure::Refused:
            return QStringLiteral("映像引用了其他文件（后备文件或外部数据），不予打开：") +
                   error.detail;
        default:
            return imaging::AttachErrorText(error);
    }
}

}  // namespace

void CVelkaDlg::OnAddImage() {
    if (RefreshRunning()) return;
    CFileDialog chooser(true, QStringLiteral("qcow2"), QString(), OFN_HIDEREADONLY,
                        QStringLiteral("磁盘映像(*.img;*.raw;*.qcow2;*.vhd;*.vhdx;*.vmdk)|"
                                       "*.img;*.raw;*.qcow2;*.vhd;*.vhdx;*.vmdk||"),
                        this);
    if (chooser.DoModal() != IDOK) return;
    const QString host = platform::HostPath(chooser.GetPathName());
    if (host.isEmpty()) return;
    // Marked busy before the task starts, as a refresh is.
    EnableWindow(IDC_BACKUP, false);
    EnableWindow(IDC_SCAN, false);
    EnableWindow(IDC_STREAMLINE, false);
    StartDialogTask(*this, tasks_, [this, host] {
        AttachImage(host);
        EnableWindow(IDC_BACKUP, true);
        PostCommand(ID_REFRESH);
    });
}

void CVelkaDlg::AttachImage(const QString& hostFile) {
    imaging::AttachError error;
    // A read-only image is looked at read-only: the environment check then says it cannot be
    // written.
    const QFileInfo info(hostFile);
    const imaging::ImageAccess access =
        info.isWritable() ? imaging::ImageAccess::ReadWrite : imaging::ImageAccess::ReadOnly;
    std::unique_ptr<imaging::DiskImage> image =
        imaging::DiskImage::attach(hostFile, access, &error, false);
    if (!image && error.kind == imaging::AttachFailure::ReadOnly)
        image = imaging::DiskImage::attach(hostFile, imaging::ImageAccess::ReadOnly, &error, false);
    if (!image) {
        ShowMessage(MessageOf(AppMessage::ImageNotAttached, {hostFile, ImageReason(error)}));
        return;
    }
    std::map<QString, QString> labels;
    for (const imaging::DiskPartition& part : image->table().partitions) {
        if (!part.ntfs) continue;
        const std::optional<imaging::MountedPartition> mounted =
            image->mountPartition(part.number, &error);
        if (!mounted) {
            ShowMessage(MessageOf(AppMessage::ImageNotAttached,
                                  {image->partitionLabel(part.number), ImageReason(error)}));
            continue;
        }
        if (IsSystemRoot(mounted->root)) {
            labels[mounted->root] = image->partitionLabel(part.number);
        } else {
            QString ignored;
            image->unmountPartition(part.number, &ignored);
        }
    }
    if (labels.empty()) {
        ShowMessage(MessageOf(AppMessage::ImageWithoutWindows, {hostFile}));
        return;  // detached as it goes
    }
    std::lock_guard lock(listsMutex_);
    imageLabels_.insert(labels.begin(), labels.end());
    images_.push_back(std::move(image));
}

void CVelkaDlg::OnScan() {
    const RowTarget target = CurrentTarget();
    if (target.row < 0) return;
    {
        CCleanWork dialog(target.root, target.version, target.version, this);
        dialog.DoModal();
    }
    m_list.SetItemState(target.row, kFocusedSelected, kFocusedSelected);
    m_list.SetFocus();
}

void CVelkaDlg::OnStreamline() {
    const RowTarget target = CurrentTarget();
    if (target.row < 0) return;
    {
        CStreamLine dialog(target.root, this);
        dialog.DoModal();
    }
    m_list.SetItemState(target.row, kFocusedSelected, kFocusedSelected);
    m_list.SetFocus();
}

void CVelkaDlg::OnRepair() {
    const RowTarget target = CurrentTarget();
    if (target.row < 0) return;
    CWinSxSFix dialog(target.root, this);
    dialog.DoModal();
}

void CVelkaDlg::OnBackup() {
    const int row = CurrentRow();
    QString root;
    QString systemName;
    if (row >= 0) {
        root = m_list.GetItemText(row, 0);
        systemName = m_list.GetItemText(row, 2);
    } else {
        CMyPath chooser(this);
        if (chooser.DoModal() != IDOK) return;
        root = chooser.ChosenRoot();
    }
    const Message refusal = BackupTargetRefusal(root, startup_.systemRoot);
    if (refusal.id != 0) {
        ShowMessage(refusal);
    } else {
        CWimDialog dialog(root, systemName, this, backupPower_);
        dialog.DoModal();
    }
    if (row >= 0) {
        m_list.SetItemState(row, kFocusedSelected, kFocusedSelected);
        m_list.SetFocus();
    }
}

// ---- closing -------------------------------------------------------------------------------

void CVelkaDlg::OnOK() {
    CloseWhenIdle(IDOK);
}

void CVelkaDlg::OnCancel() {
    CloseWhenIdle(IDCANCEL);
}

void CVelkaDlg::CloseWhenIdle(int result) {
    if (closing_.exchange(true)) return;
    StartDialogTask(*this, tasks_, [this, result] {
        while (RefreshRunning() || checksRunning_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EndDialog(result);
    });
}

}  // namespace tw
