#include "toolkit/toolkit_messages.h"

namespace tw {

namespace {

constexpr MessageEntry kToolkitTable[] = {
    {int(ToolkitMessage::FolderNotOpened), u"文件夹无法打开！", u"", kMbOk},
    {int(ToolkitMessage::TaskFailed), u"当前任务意外终止（%1），操作没有完成！", u"错误",
     kMbOk | kMbIconError},
};

}  // namespace

Message MessageOf(ToolkitMessage id, const QStringList& args) {
    return MessageFromTable(kToolkitTable, int(id), args);
}

}  // namespace tw
