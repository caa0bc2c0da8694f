#include "cleanup/cleanup_messages.h"

namespace tw {

namespace {

constexpr MessageEntry kCleanupTable[] = {
    {int(CleanupMessage::ScanLogNotCreated), u"无法创建日志文件。", u"错误", kMbOk},
    {int(CleanupMessage::NothingChecked), u"如果要清理清理，应该至少选择一个项目！", u"温馨提示",
     kMbOk},
    {int(CleanupMessage::DangerWarning),
     u"本工具有一定的危险性，我只能保证几乎不会有问题，很安全，但是有些人天生RP不好。"
     u"希望请你在清理之前预先做好备份，如果发生意外我概不负责！"
     u"另外使用前请安装好所有的补丁在继续，你确定要继续吗？",
     u"警告", kMbOkCancel | kMbIconExclamation},
    {int(CleanupMessage::OfflineWarning),
     u"发现你正在使用离线清理，如果你的计算机安装有Windows 8，"
     u"我建议你先启动Windows 8，在系统里面选择重新启动，在使用本工具清理，"
     u"不如你会为你现在愚蠢的行为付出代价的！你确定要继续吗？",
     u"警告", kMbOkCancel | kMbIconExclamation},
    {int(CleanupMessage::WaitForWork), u"请你等待当前工作完成……", u"温馨提醒", kMbOk},
    {int(CleanupMessage::FakeLowMemory),
     u"Microcoft Windows 计算机内存不足 "
     u"若要还原足够的内存以使程序正确工作,请保存文件,然后关闭或重新启动。",
     u"警告", kMbOk | kMbIconExclamation},
    {int(CleanupMessage::FakeShutdown),
     u"哈哈，被骗了吧。电脑将会在10秒钟后自动关机，赶快保存下你的文件吧，\r\no(∩_∩)o，我不吓人。",
     u"温馨提示", kMbOk},
    {int(CleanupMessage::ScratchNotCreated), u"%1  临时目录无法创建，请检查权限！", u"错误", kMbOk},
    {int(CleanupMessage::Result), u"%1", u"温馨提示提示", kMbOk},
};

}  // namespace

Message MessageOf(CleanupMessage id, const QStringList& args) {
    return MessageFromTable(kCleanupTable, int(id), args);
}

}  // namespace tw
