// The message boxes of the main dialog and the environment check.
#pragma once

#include "toolkit/messages.h"

namespace tw {

inline constexpr const char16_t* kEnvironmentCheckCaption = u"Tarnwick环境监测";

enum class AppMessage : int {
    UnsupportedSystem = kAppMessages,  // environment check: the version gate
    ToolsMissing,                      // environment check: the link tool
    RootNotWritable,                   // environment check: the write test
    NoFullNtfs,                        // environment check: the hard-link test
    HotBackupRefused,                  // the backup gate: the running system
    RootFolderRefused,                 // adding a folder: a drive root (OK/Cancel)
    NotASystemFolder,                  // adding a folder: no system there (OK/Cancel)
    FolderAlreadyListed,               // adding a folder: listed already (OK/Cancel)
    ImageNotAttached,                  // a disk image: %1 the file, %2 why
    ImageWithoutWindows,               // a disk image: %1 the file
};

Message MessageOf(AppMessage id, const QStringList& args = {});

}  // namespace tw
