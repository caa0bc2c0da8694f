#include "app/app_messages.h"

namespace tw {

namespace {

constexpr const char16_t* kCheckCaption = kEnvironmentCheckCaption;

constexpr MessageEntry kAppTable[] = {
    {int(AppMessage::UnsupportedSystem), u"检测到您的系统，是不被支持的。", kCheckCaption, kMbOk},
    {int(AppMessage::ToolsMissing), u"检测到您的系统缺少必须的文件，无法展开清理工作！",
     kCheckCaption, kMbOk},
    {int(AppMessage::RootNotWritable),
     u"错误，目标路径无法写入！请你确保目标是可以正常写入的，而不是处于只读状态。", kCheckCaption,
     kMbOk},
    {int(AppMessage::NoFullNtfs),
     u"警告，目标分区不支持完整的NTFS文件系统驱动，你必须在NTFS下运行！", kCheckCaption, kMbOk},
    {int(AppMessage::HotBackupRefused), u"不支持热备份系统！", u"错误", kMbOk},
    {int(AppMessage::RootFolderRefused), u"不允许选择跟目录！你需要重新选择么？", u"错误",
     kMbOkCancel},
    {int(AppMessage::NotASystemFolder), u"系统所在路径似乎不正确！你需要重新选择么？", u"错误",
     kMbOkCancel},
    {int(AppMessage::FolderAlreadyListed), u"该路径已经存在！你需要重新选择么？", u"错误",
     kMbOkCancel},
    {int(AppMessage::ImageNotAttached), u"无法挂接磁盘映像 %1：%2", u"错误", kMbOk},
    {int(AppMessage::ImageWithoutWindows), u"磁盘映像 %1 中没有 Windows 系统分区。", u"错误",
     kMbOk},
};

}  // namespace

Message MessageOf(AppMessage id, const QStringList& args) {
    return MessageFromTable(kAppTable, int(id), args);
}

}  // namespace tw
