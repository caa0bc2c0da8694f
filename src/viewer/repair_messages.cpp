#include "viewer/repair_messages.h"

namespace tw {

namespace {

constexpr MessageEntry kRepairTable[] = {
    {int(RepairMessage::SourceInvalid), u"请正确设置源目录！", u"", kMbOk},
    {int(RepairMessage::FolderNotCreated), u"%1  临时目录无法创建，请检查权限！", u"错误", kMbOk},
    {int(RepairMessage::FolderNotMoved), u"", u"", kMbOk},
    {int(RepairMessage::Done), u"操作完成！", u"", kMbOk},
    {int(RepairMessage::BlockedInBackup),
     u"备份文件夹中已有同名的另一项：\r\n%1\r\n此版本没有移动。", u"", kMbOk},
};

}  // namespace

Message MessageOf(RepairMessage id, const QStringList& args) {
    return MessageFromTable(kRepairTable, int(id), args);
}

}  // namespace tw
