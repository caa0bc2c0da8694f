/*
 * Holds the texts, titles and buttons of the streamlining's message boxes in one table and builds
 * a Message from it by id.
 */
#include "streamline/streamline_messages.h"

namespace tw {

namespace {

// Each row carries its own id, so a new StreamlineMessage needs a row here. The two rows with %1
// expect a path as the first argument.
constexpr MessageEntry kStreamlineTable[] = {
    {int(StreamlineMessage::ScanLogNotCreated), u"无法创建日志文件。", u"错误", kMbOk},
    {int(StreamlineMessage::UnreadableFilesSkipped),
     u"你的电脑上部分文件无法识别，已经自动跳过，如果需要请上传位于系统根目录的Test.log！", u"",
     kMbOk},
    {int(StreamlineMessage::NothingToOffer), u"没有发现可以精简的项目！", u"温馨提示", kMbOk},
    {int(StreamlineMessage::NothingChosen), u"至少选择一个清理项目！", u"温馨提示", kMbOk},
    {int(StreamlineMessage::WaitForWork), u"请等待当前任务完成！", u"温馨提示", kMbOk},
    {int(StreamlineMessage::RestartForDriverFiles),
     u"部分文件无法删除，你需要先重启，如果程序可以成功重启后删除。那么在继续，"
     u"如果重启无法删除，那么你需要进行离线删除！",
     u"温馨提示", kMbOk},
    {int(StreamlineMessage::AllDone), u"操作全部完成！", u"温馨提示", kMbOk},
    {int(StreamlineMessage::RestartToContinue),
     u"你需要重启后再继续，如果重启依然无法移除，请使用离线清理！", u"温馨提示", kMbOk},
    {int(StreamlineMessage::BlockedInBackup),
     u"备份文件夹中已有另一个同名文件：\r\n%1\r\n请先将它移走，然后再继续。", u"温馨提示", kMbOk},
    {int(StreamlineMessage::JournalNotWritten), u"无法写入移动记录：\r\n%1\r\n其余文件没有移动！",
     u"错误", kMbOk},
};

}  // namespace

// args may stay empty for the rows without a %1.
Message MessageOf(StreamlineMessage id, const QStringList& args) {
    return MessageFromTable(kStreamlineTable, int(id), args);
}

}  // namespace tw
