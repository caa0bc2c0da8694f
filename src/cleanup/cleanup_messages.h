// The cleanup's message boxes.
#pragma once

#include "toolkit/messages.h"

namespace tw {

enum class CleanupMessage : int {
    ScanLogNotCreated = kCleanupMessages,  // "无法创建日志文件。"
    NothingChecked,                        // the clean command with no row checked
    DangerWarning,                         // first confirmation of a cleanup (OK/Cancel)
    OfflineWarning,                        // second confirmation for an offline target
    WaitForWork,                           // close refused while work runs
    FakeLowMemory,                         // "高级设置": the first box
    FakeShutdown,                          // "高级设置": the second box
    ScratchNotCreated,                     // %1: the scratch folder
    Result,                                // %1: the composed result of a cleanup run
};

Message MessageOf(CleanupMessage id, const QStringList& args = {});

}  // namespace tw
