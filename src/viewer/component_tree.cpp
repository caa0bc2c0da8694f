#include "viewer/component_tree.h"

#include "platform/files.h"
#include "viewer/viewer_messages.h"

namespace tw {

namespace {

// The mark shown for a version already marked "Removed"; nothing for an unmarked one.
QString MarkText(int32_t flag) {
    return flag == 0 ? QString() : QStringLiteral("  标记：%1").arg(flag);
}

void AppendUtf16(QByteArray& bytes, const QString& text) {
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

void AppendText(QString& out, const QList<TreeItem>& items, int depth) {
    for (const TreeItem& item : items) {
        out += QString(depth * 2, QLatin1Char(' ')) + item.text + QLatin1Char('\n');
        AppendText(out, item.children, depth + 1);
    }
}

}  // namespace

bool FillTree(const QList<ComponentFamily>& families, const QString& searchText,
              QList<TreeItem>* roots, MessageSink& messages, const QString& reportPath) {
    roots->clear();
    const QString search = searchText.toLower();
    platform::File report;
    if (!report.open(reportPath, platform::OpenMode::CreateAlways, true)) {
        messages.showMessage(MessageOf(ViewerMessage::SearchReportNotCreated));
        return false;
    }
    QByteArray bytes("\xFF\xFE", 2);
    for (const ComponentFamily& family : families) {
        if (!search.isEmpty() && !family.identityName.contains(search) &&
            !family.name.contains(search))
            continue;
        TreeItem* arch = nullptr;
        for (TreeItem& root : *roots)
            if (root.text == family.arch) arch = &root;
        if (!arch) {
            roots->append({family.arch, {}});
            arch = &roots->last();
        }
        TreeItem item{QStringLiteral("文件ID: ") +
                          (family.identityName.isEmpty() ? family.name : family.identityName),
                      {}};
        item.children = {{QStringLiteral("前缀：") + family.name, {}},
                         {QStringLiteral("密钥：") + family.publicKeyToken, {}},
                         {QStringLiteral("语言：") + family.culture, {}},
                         {QStringLiteral("主版本：") + family.majorMinor, {}},
                         {QStringLiteral("版本细节："), {}}};
        TreeItem& details = item.children.last();
        const qsizetype versions = family.versionCount();
        for (qsizetype j = 0; j < versions; ++j) {
            details.children.append({(j == family.keepIndex ? QStringLiteral("*版本号：")
                                                            : QStringLiteral("版本号：")) +
                                         family.buildRevisions[j] + QStringLiteral("    散列值：") +
                                         family.hashes[j] + MarkText(family.versionFlags.value(j)),
                                     {}});
            AppendUtf16(bytes, family.FolderName(j) + QStringLiteral("\r\n"));
        }
        AppendUtf16(bytes, QStringLiteral("\r\n关联文件：\r\n"));
        // No part gathers associated files: an empty line per version.
        for (qsizetype j = 0; j < versions; ++j) AppendUtf16(bytes, QStringLiteral("\r\n"));
        AppendUtf16(bytes, QStringLiteral("\r\n\r\n"));
        arch->children.append(item);
    }
    report.write(bytes);
    return true;
}

QString TreeAsText(const QList<TreeItem>& roots) {
    QString out;
    AppendText(out, roots, 0);
    return out;
}

}  // namespace tw
