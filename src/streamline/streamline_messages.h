// The streamlining's message boxes.
#pragma once

#include "toolkit/messages.h"

namespace tw {

enum class StreamlineMessage : int {
    ScanLogNotCreated = kStreamlineMessages,  // "无法创建日志文件。"
    UnreadableFilesSkipped,                   // some INF files could not be read or named
    NothingToOffer,                           // "没有发现可以精简的项目！"
    NothingChosen,                            // "至少选择一个清理项目！"
    WaitForWork,                              // close refused while work runs
    RestartForDriverFiles,                    // a driver file could not be moved
    AllDone,                                  // "操作全部完成！"
    RestartToContinue,                        // some families are left
    BlockedInBackup,    // %1: another file in the backup folder has a name a move needs
    JournalNotWritten,  // %1: the move journal, which could not be written
};

Message MessageOf(StreamlineMessage id, const QStringList& args = {});

}  // namespace tw
