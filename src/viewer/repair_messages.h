// The update repair's message boxes.
#pragma once

#include "toolkit/messages.h"

namespace tw {

enum class RepairMessage : int {
    SourceInvalid = kRepairMessages,  // "请正确设置源目录！"
    FolderNotCreated,                 // %1 the folder: it could not be created
    FolderNotMoved,                   // the empty box: a version folder could not be moved
    Done,                             // "操作完成！"
    BlockedInBackup,  // %1: another folder or file in the backup has the name a move needs
};

Message MessageOf(RepairMessage id, const QStringList& args = {});

}  // namespace tw
