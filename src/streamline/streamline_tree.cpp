#include "streamline/streamline_tree.h"

#include "toolkit/folder_size.h"
#include "toolkit/sizes.h"

namespace tw {

uint64_t EstimateFamilySize(const QString& root, const ComponentFamily& family) {
    const QString folder = family.FolderName(0);
    const double measured =
        IsSafePathComponent(folder)
            ? double(FolderSize(root + QStringLiteral("Windows\\WinSxS\\") + folder))
            : 0.0;
    return uint64_t(double(family.versionCount()) * (measured + 14450.5));
}

QList<StreamlineTreeCategory> BuildStreamlineTree(const QString& root,
                                                  const QList<StreamlineCategory>& categories) {
    QList<StreamlineTreeCategory> tree;
    for (const StreamlineCategory& category : categories) {
        StreamlineTreeCategory c;
        for (const StreamlineGroup& group : category.groups) {
            StreamlineTreeGroup g;
            for (const ComponentFamily& family : group.members) {
                const uint64_t bytes = EstimateFamilySize(root, family);
                g.families.append({FormatSize(bytes) + QStringLiteral(" :") + family.name, bytes});
                g.bytes += bytes;
            }
            g.text = FormatSize(g.bytes) + QStringLiteral("      ") + group.name;
            c.bytes += g.bytes;
            c.groups.append(std::move(g));
        }
        c.text = category.title + QStringLiteral("\t:") + FormatSize(c.bytes);
        tree.append(std::move(c));
    }
    return tree;
}

}  // namespace tw
