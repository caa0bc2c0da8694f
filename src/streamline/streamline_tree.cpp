/*
 * Estimates the size of every family in a classification, then builds the nested tree, adding
 * family bytes up into groups and groups into categories.
 */
#include "streamline/streamline_tree.h"

#include "toolkit/folder_size.h"
#include "toolkit/sizes.h"
#include "toolkit/tasks.h"

#include <new>
#include <vector>

namespace tw {

uint64_t EstimateFamilySize(const QString& root, const ComponentFamily& family) {
    const QString folder = family.FolderName(0);
    // A folder name that fails the check is never joined to the path and measures 0, so two such
    // versions still count 2 × 14450.5 = 28901 bytes.
    const double measured =
        IsSafePathComponent(folder)
            ? double(FolderSize(root + QStringLiteral("Windows\\WinSxS\\") + folder))
            : 0.0;
    // The cast drops the fraction: 3 versions of 1000 bytes give 46351.5, returned as 46351.
    return uint64_t(double(family.versionCount()) * (measured + 14450.5));
}

QList<StreamlineTreeCategory> BuildStreamlineTree(const QString& root,
                                                  const QList<StreamlineCategory>& categories) {
    // Every family measured on parallel workers, then the texts in tree order.
    std::vector<const ComponentFamily*> families;
    for (const StreamlineCategory& category : categories)
        for (const StreamlineGroup& group : category.groups)
            for (const ComponentFamily& family : group.members) families.push_back(&family);
    // Sized up front so that each worker writes only its own element, without a lock.
    std::vector<uint64_t> sizes(families.size());
    if (ParallelFor(int64_t(families.size()), [&](int64_t i) {
            sizes[size_t(i)] = EstimateFamilySize(root, *families[size_t(i)]);
        }) > 0)
        throw std::bad_alloc();
    QList<StreamlineTreeCategory> tree;
    size_t measured = 0;
    for (const StreamlineCategory& category : categories) {
        StreamlineTreeCategory c;
        for (const StreamlineGroup& group : category.groups) {
            StreamlineTreeGroup g;
            for (const ComponentFamily& family : group.members) {
                // Relies on these loops visiting families in the order they were collected;
                // skipping one here would shift every later size.
                const uint64_t bytes = sizes[measured++];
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
