// The component viewer's message boxes.
#pragma once

#include "toolkit/messages.h"

namespace tw {

enum class ViewerMessage : int {
    SearchReportNotCreated = kViewerMessages,  // "无法创建搜索文件。"
};

Message MessageOf(ViewerMessage id, const QStringList& args = {});

}  // namespace tw
