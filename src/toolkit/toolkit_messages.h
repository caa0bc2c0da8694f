// The toolkit's message boxes.
#pragma once

#include "toolkit/messages.h"

namespace tw {

enum class ToolkitMessage : int {
    FolderNotOpened = kToolkitMessages,  // a folder being measured could not be listed
    TaskFailed,  // %1: what ended a background task (an exception); its work is not done
};

Message MessageOf(ToolkitMessage id, const QStringList& args = {});

}  // namespace tw
