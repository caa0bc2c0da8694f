// The component viewer's tree of superseded families, and the search report it writes.
#pragma once

#include "componentstore/component_family.h"
#include "toolkit/messages.h"

#include <QList>
#include <QString>

namespace tw {

struct TreeItem {
    QString text;
    QList<TreeItem> children;
};

inline constexpr const char16_t* kSearchReportPath = u"C:\\Serch.txt";

// The tree for the families whose name or identity name contains the search text (made
// lower case; an empty text shows every family), grouped by architecture in the order of
// first appearance. Writes the shown families' version folder names to the report. False,
// with "无法创建搜索文件。" shown and an empty tree, when the report cannot be created.
bool FillTree(const QList<ComponentFamily>& families, const QString& searchText,
              QList<TreeItem>* roots, MessageSink& messages,
              const QString& reportPath = QString::fromUtf16(kSearchReportPath));

// The tree as indented text, two blanks per level, CR LF free.
QString TreeAsText(const QList<TreeItem>& roots);

}  // namespace tw
