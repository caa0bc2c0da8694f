// The component store's message boxes.
#pragma once

#include "toolkit/messages.h"

namespace tw {

enum class StoreMessage : int {
    HiveNotLoaded = kComponentStoreMessages,  // "打开注册表失败！"
    OtherEngineMarker,                        // the hive carries another engine's marker
    ComponentsNotOpened,                      // "无法打开注册表！"
    ComponentsNotWritable,                    // "无法读取注册表！"
    DriverFamiliesSkipped,                    // a driver family's packages were left alone
};

Message MessageOf(StoreMessage id, const QStringList& args = {});

}  // namespace tw
