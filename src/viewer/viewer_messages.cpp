#include "viewer/viewer_messages.h"

namespace tw {

namespace {

constexpr MessageEntry kViewerTable[] = {
    {int(ViewerMessage::SearchReportNotCreated), u"无法创建搜索文件。", u"", kMbOk},
};

}  // namespace

Message MessageOf(ViewerMessage id, const QStringList& args) {
    return MessageFromTable(kViewerTable, int(id), args);
}

}  // namespace tw
