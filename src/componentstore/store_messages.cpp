#include "componentstore/store_messages.h"

namespace tw {

namespace {

constexpr MessageEntry kStoreTable[] = {
    {int(StoreMessage::HiveNotLoaded), u"打开注册表失败！", u"", kMbOk},
    {int(StoreMessage::OtherEngineMarker),
     u"当前程序的引擎使用的是硬链接欺骗引擎，不支持在你的计算机上使用更新清理，因为你之前使用过新的"
     u"引擎！",
     u"稳定性提示", kMbOk},
    {int(StoreMessage::ComponentsNotOpened), u"无法打开注册表！", u"", kMbOk},
    {int(StoreMessage::ComponentsNotWritable), u"无法读取注册表！", u"错误提示", kMbOk},
    {int(StoreMessage::DriverFamiliesSkipped), u"部分驱动文件无法直接，自动跳过了对他们的处理！",
     u"", kMbOk},
};

}  // namespace

Message MessageOf(StoreMessage id, const QStringList& args) {
    return MessageFromTable(kStoreTable, int(id), args);
}

}  // namespace tw
