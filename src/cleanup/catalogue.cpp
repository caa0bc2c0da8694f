/*
 * Builds the list of cleanup items for a target root from the built-in catalogue rows, and works
 * out which app package folders are old. For the latter, folder names and registered names are
 * each sorted and grouped by package and architecture, the two groupings are compared, and the
 * surplus versions become entries of one extra item. Sorting has to come before grouping, because
 * a name is matched only against the groups at the end of the list.
 */
#include "cleanup/catalogue.h"

#include "cleanup/catalogue_file.h"
#include "componentstore/component_family.h"
#include "platform/files.h"
#include "platform/registry.h"

#include <QtGlobal>

#include <algorithm>
#include <utility>

namespace tw {

namespace fs = tw::platform;

namespace {

const QString kPackagesKey = QStringLiteral(
    "Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages");

// Root and relative path are joined as they are, so root must already end with a backslash.
std::unique_ptr<CleanupItem> MakeItem(const QString& root, const CatalogueRow& row) {
    auto item = std::make_unique<CleanupItem>(root + row.relativePath, row.name, row.description,
                                              row.flags);
    item->includePatterns = row.includePatterns;
    item->excludePatterns = row.excludePatterns;
    return item;
}

bool SamePackage(const AppPackageGroup& a, const AppPackageGroup& b) {
    return a.name == b.name && a.arch == b.arch && a.publisherId == b.publisherId;
}

// Removes group i by moving the last group into its place.
void RemoveGroupAt(std::vector<AppPackageGroup>& groups, size_t i) {
    // The test avoids moving the last group onto itself. Order is not kept, which is fine for a
    // caller that walks the list backwards.
    if (i + 1 != groups.size()) groups[i] = std::move(groups.back());
    groups.pop_back();
}

}  // namespace

Catalogue BuildCatalogue(const QString& root) {
    Catalogue catalogue;
    // One place more than the fixed rows, for the old app versions item that may be appended
    // later.
    catalogue.reserve(kFixedItemCount + 1);
    for (const CatalogueRow& row : BuiltInCatalogue().fixed)
        catalogue.push_back(MakeItem(root, row));
    return catalogue;
}

bool WantsOldAppVersionsItem(const QString& version, bool online) {
    return online && version == QLatin1String("6.2");
}

QString AppPackageGroup::FullName(qsizetype i) const {
    return name + QLatin1Char('_') + versions.value(i) + QLatin1Char('_') + arch +
           QStringLiteral("__") + publisherId;
}

// Splits from the right, since the last 13 characters are the publisher id. In
// "App_1.0_x64__abcdefghjkmnp" (26 characters) the search starts at index 10, the end of "x64",
// and finds the underscore at 7; the next one at 11 ends the arch, and the one at 3 separates
// "App" from "1.0".
void GroupPackageName(std::vector<AppPackageGroup>& groups, const QString& fullName) {
    const qsizetype length = fullName.size();
    if (length <= 15) return;
    const QChar underscore = QLatin1Char('_');
    const qsizetype archStart = fullName.lastIndexOf(underscore, length - 16);
    if (archStart <= 0) return;
    const qsizetype archEnd = fullName.indexOf(underscore, archStart + 1);
    if (archEnd < 0) return;
    const qsizetype versionStart = fullName.lastIndexOf(underscore, archStart - 1);
    if (versionStart < 0) return;

    AppPackageGroup found;
    found.publisherId = fullName.right(13);
    found.arch = fullName.mid(archStart + 1, archEnd - archStart - 1);
    found.name = fullName.left(versionStart);
    const QString version = fullName.mid(versionStart + 1, archStart - versionStart - 1);

    // Sorted names can alternate architectures (1.0 x64, 1.0 x86, 2.0 x64), so the search passes
    // groups of the same package with another arch and stops at the first different package.
    for (size_t i = groups.size(); i-- > 0;) {
        AppPackageGroup& group = groups[i];
        if (group.name != found.name || group.publisherId != found.publisherId) break;
        if (group.arch == found.arch) {
            group.versions << version;
            return;
        }
    }
    found.versions << version;
    groups.push_back(std::move(found));
}

QStringList SelectOldAppVersions(const QStringList& folderNames,
                                 const QStringList& registeredNames) {
    std::vector<AppPackageGroup> folders;
    std::vector<AppPackageGroup> registered;
    std::vector<AppPackageGroup> old;
    for (const QString& name : folderNames) GroupPackageName(folders, name);
    for (const QString& name : registeredNames) GroupPackageName(registered, name);

    for (const AppPackageGroup& r : registered) {
        // Walking backwards fits RemoveGroupAt: the group moved into place j comes from a higher
        // index and has already been compared.
        for (size_t j = folders.size(); j-- > 0;) {
            AppPackageGroup& f = folders[j];
            if (!SamePackage(r, f)) continue;
            // With folders 1.0, 1.1 and 1.2 and 1.2 registered, 1.0 and 1.1 are kept as old. If
            // 1.1 is the last one registered, or only one folder exists, the package yields
            // nothing. Either way its group leaves folders, so what remains there has no
            // registration.
            if (r.versions.last() == f.versions.last() && f.versions.size() > 1) {
                f.versions.removeLast();
                old.push_back(std::move(f));
            }
            RemoveGroupAt(folders, j);
        }
    }

    QStringList entries;
    for (const auto* list : {&folders, &old}) {
        for (const AppPackageGroup& group : *list)
            for (qsizetype i = 0; i < group.versions.size(); ++i) entries << group.FullName(i);
    }
    return entries;
}

void AddOldAppVersionsItem(Catalogue& catalogue, const QString& root, QStringList* skipped) {
    auto skip = [skipped](const QString& name) {
        qWarning("old app versions: package name skipped: %s", qPrintable(name));
        if (skipped) *skipped << name;
    };

    auto item = MakeItem(root, BuiltInCatalogue().oldAppVersions);

    QStringList folderNames;
    std::vector<fs::FindEntry> found;
    std::vector<fs::FindEntry> leftOut;
    if (fs::FindFiles(item->path + QStringLiteral("\\*"), &found, fs::kFindDefault, &leftOut)) {
        for (const fs::FindEntry& entry : leftOut)
            if (entry.kind == fs::EntryKind::Folder) skip(entry.name);
        for (const fs::FindEntry& entry : found) {
            if (entry.kind != fs::EntryKind::Folder) continue;
            if (IsSafePathComponent(entry.name))
                folderNames << entry.name;
            else
                skip(entry.name);
        }
    }

    QStringList registeredNames;
    fs::UniqueKey packages;
    if (fs::RegOpenKeyEx(fs::HKEY_CLASSES_ROOT, kPackagesKey, 0, fs::KEY_READ, packages.put()) ==
        fs::ERROR_SUCCESS) {
        QString name;
        for (uint32_t index = 0;
             fs::RegEnumKey(packages.get(), index, &name, fs::kRegUnlimited) == fs::ERROR_SUCCESS;
             ++index)
            registeredNames << name;
    }

    // The grouping relies on the order NTFS and the registry keep names in (upper-cased,
    // so case-insensitive); a host folder lists in no particular order.
    auto byName = [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        // Names that differ only in case fall back to an exact comparison, which keeps the order
        // the same from run to run.
        return c != 0 ? c < 0 : a < b;
    };
    std::sort(folderNames.begin(), folderNames.end(), byName);
    std::sort(registeredNames.begin(), registeredNames.end(), byName);

    for (const QString& entry : SelectOldAppVersions(folderNames, registeredNames)) {
        // Entries are names rebuilt by FullName, not the listed strings, so they are checked
        // again.
        if (IsSafePathComponent(entry))
            item->AddEntry(entry);
        else
            skip(entry);
    }
    // Appended even when it has no entries.
    catalogue.push_back(std::move(item));
}

}  // namespace tw
