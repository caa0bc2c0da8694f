#include "backup/backup_messages.h"

namespace tw {

namespace {

constexpr MessageEntry kBackupTable[] = {
    {int(BackupMessage::NoBackupSet), u"你的系统还没有设置备份,请在系统里设置备份路径！",
     u"温馨提醒", kMbOk},
    {int(BackupMessage::WimNotOpened), u"无法打开Wim文件！建议你重新设置备份。", u"错误警告",
     kMbOk},
    {int(BackupMessage::TemporaryPathFailed), u"无法设置临时目录！", u"错误提示", kMbOk},
    {int(BackupMessage::AttributesFailed), u"无法正常获取文件信息！", u"", kMbOk},
    {int(BackupMessage::InformationFailed), u"无法获取信息，文件打开失败！", u"", kMbOk},
    {int(BackupMessage::NoBackupPath), u"还没有设置备份路径！", u"温馨提示", kMbOk},
    {int(BackupMessage::CallbackFailed), u"回掉出错！", u"错误提示", kMbOk},
    {int(BackupMessage::CaptureFailed), u"备份出错！错误代号：%1", u"错误提示", kMbOk},
    {int(BackupMessage::InformationUnreadable), u"文件无法读取", u"错误提示", kMbOk},
    {int(BackupMessage::InformationNotWritten), u"无法修改信息！", u"错误信息", kMbOk},
    {int(BackupMessage::CloseHandleFailed), u"关闭句柄出错！", u"错误提示", kMbOk},
    {int(BackupMessage::UnregisterFailed), u"吊销出错！", u"错误提示", kMbOk},
    {int(BackupMessage::ImagingError), u"%1 错误说明：%2\r\n", u"严重错误", kMbOk | kMbIconError},
    {int(BackupMessage::ImagingRetry), u"%1 错误说明：%2\r\n", u"重试错误",
     kMbAbortRetryIgnore | kMbIconWarning},
    {int(BackupMessage::ImagingInfo), u"%1 错误说明：%2\r\n", u"错误信息",
     kMbAbortRetryIgnore | kMbIconWarning},
    {int(BackupMessage::ImagingWarning), u"%1 错误说明：%2\r\n", u"警告",
     kMbAbortRetryIgnore | kMbIconWarning},
    {int(BackupMessage::CloseWhileBusy), u"当前正在处理中，你确定要关闭应用程序？", u"温馨提示",
     kMbOkCancel | kMbIconExclamation},
    {int(BackupMessage::NameMismatch),
     u"本机系统是%1而你选中的备份的系统是%2。他们并不相同，你确定要继续么？", u"警告", kMbOkCancel},
    {int(BackupMessage::ArchitectureMismatch), u"本机系统体系跟辈分中德体系不同，你确定要继续么？",
     u"警告", kMbOkCancel},
    {int(BackupMessage::FormatQuestion), u"你需要格式化目标分区吗？格式化后原有数据将会丢失！",
     u"温馨提示", kMbOkCancel},
    {int(BackupMessage::RestoreCallbackFailed), u"回掉出错！", u"", kMbOk},
    {int(BackupMessage::ApplyFailed), u"无法释放映像到目标路径", u"错误提示", kMbOk},
    {int(BackupMessage::ListNotSaved), u"无法保持名单！", u"错误", kMbOk},
    {int(BackupMessage::PathNotSaved), u"无法保存路径！", u"错误", kMbOk},
    {int(BackupMessage::EmptyEntry), u"输入不能为空！", u"错误提示", kMbOk},
    {int(BackupMessage::EntryExists), u"当前已经存在此列表！", u"错误", kMbOk},
    {int(BackupMessage::HotBackup), u"不支持热备份系统！", u"错误", kMbOk},
    {int(BackupMessage::FormatFolderDrive), u"%1 是一个文件夹，不是一个分区，无法格式化。",
     u"格式化", kMbOk | kMbIconExclamation},
    {int(BackupMessage::FormatRefused), u"不能格式化 %1：%2", u"格式化", kMbOk | kMbIconError},
    {int(BackupMessage::FormatFailed), u"格式化 %1 失败：%2", u"格式化", kMbOk | kMbIconError},
    {int(BackupMessage::FormatNotBootable), u"%1 已格式化，但不能引导系统：%2", u"格式化",
     kMbOk | kMbIconExclamation},
    {int(BackupMessage::VolumeRemounted), u"上次运行中断时卸载的分区 %1 已重新挂载到 %2。",
     u"温馨提示", kMbOk | kMbIconInformation},
    {int(BackupMessage::RemountFailed), u"上次运行中断时卸载的分区 %1 无法重新挂载到 %2：%3",
     u"错误提示", kMbOk | kMbIconError},
};

}  // namespace

Message MessageOf(BackupMessage id, const QStringList& args) {
    return MessageFromTable(kBackupTable, int(id), args);
}

QString SystemErrorText(uint32_t code) {
    struct Row {
        uint32_t code;
        const char16_t* text;
    };
    static constexpr Row kRows[] = {
        {0, u"操作成功完成。"},
        {2, u"系统找不到指定的文件。"},
        {3, u"系统找不到指定的路径。"},
        {5, u"拒绝访问。"},
        {6, u"句柄无效。"},
        {8, u"存储空间不足，无法处理此命令。"},
        {13, u"数据无效。"},
        {29, u"系统无法写入指定的设备。"},
        {30, u"系统无法从指定的设备上读取。"},
        {31, u"连到系统上的设备没有发挥作用。"},
        {32, u"另一个程序正在使用此文件，进程无法访问。"},
        {50, u"不支持该请求。"},
        {80, u"文件存在。"},
        {87, u"参数错误。"},
        {112, u"磁盘空间不足。"},
        {170, u"请求的资源在使用中。"},
        {183, u"当文件已存在时，无法创建该文件。"},
        {1117, u"由于 I/O 设备错误，无法运行此项请求。"},
        {1235, u"请求被中止。"},
    };
    for (const Row& row : kRows)
        if (row.code == code) return QString::fromUtf16(row.text);
    return {};
}

}  // namespace tw
