#include "toolkit/toolkit_messages.h"

namespace tw {

namespace {

constexpr MessageEntry kToolkitTable[] = {
    {int(ToolkitMessage::FolderNotOpened), u"文件夹无法打开！", u"", kMbOk},
};

}  // namespace

Message MessageOf(ToolkitMessage id, const QStringList& args) {
    return MessageFromTable(kToolkitTable, int(id), args);
}

}  // namespace tw
