/*
 * Keeps the text, caption and buttons of the backup and restore message boxes in one table and
 * builds a Message from an id and its arguments. Callers pass the result to the view; where a box
 * asks something, they compare the answer with the button ids, so a row's buttons and the code
 * that reads the answer belong together.
 */
#include "backup/backup_messages.h"

#include "platform/errors.h"

namespace tw {

namespace {

// Each row is found by its id. %1 and %2 take the arguments in the order the caller lists them:
// restoreCommand passes the target's name and then the image's for NameMismatch, so swapping the
// placeholders would swap the two systems in the question. The kMbOkCancel rows are answered with
// kIdOk or treated as a refusal, and the kMbAbortRetryIgnore rows feed the Abort and Ignore
// branches of handleImagingMessage.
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
    {int(BackupMessage::ListTooLarge),
     u"%1 超过 %2，无法读取！本次使用内置的排除名单，该文件不会被改写。", u"错误", kMbOk},
    {int(BackupMessage::PathFileTooLarge), u"%1 超过 %2，无法读取备份路径！", u"错误", kMbOk},
    {int(BackupMessage::MovedAside),
     u"目标分区上与备份冲突的文件和文件夹已移到 %1 ，没有删除，请检查后自行处理！", u"温馨提示",
     kMbOk | kMbIconInformation},
    {int(BackupMessage::FormatNotBootable), u"%1 已格式化，但不能引导系统：%2", u"格式化",
     kMbOk | kMbIconExclamation},
    {int(BackupMessage::VolumeRemounted), u"上次运行中断时卸载的分区 %1 已重新挂载到 %2。",
     u"温馨提示", kMbOk | kMbIconInformation},
    {int(BackupMessage::RemountFailed), u"上次运行中断时卸载的分区 %1 无法重新挂载到 %2：%3",
     u"错误提示", kMbOk | kMbIconError},
    {int(BackupMessage::ImageDetached), u"上次运行中断时挂接的磁盘映像 %1 已卸下。", u"温馨提示",
     kMbOk | kMbIconInformation},
    {int(BackupMessage::ImageDetachFailed),
     u"上次运行中断时挂接的磁盘映像 %1 无法卸下，下次启动时再试：%2", u"错误提示",
     kMbOk | kMbIconError},
};

}  // namespace

// The id goes on as a plain int, the form in which the table rows hold it. The number of arguments
// has to match the placeholders of the row: none for NoBackupPath, one for CaptureFailed, two for
// FormatFailed.
Message MessageOf(BackupMessage id, const QStringList& args) {
    return MessageFromTable(kBackupTable, int(id), args);
}

// Forwards to the platform's table, so a code reads the same in these boxes as elsewhere.
QString SystemErrorText(uint32_t code) {
    return platform::SystemErrorText(code);
}

}  // namespace tw
