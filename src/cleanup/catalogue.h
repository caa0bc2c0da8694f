// The fixed catalogue of cleanup items a scan builds (from the rows of catalogue_file.h), and
// the item of old app package versions that only a running 6.2 system gets.
#pragma once

#include "cleanup/cleanup_item.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace tw {

// Owned items in catalogue order; item 0 is the component store.
using Catalogue = std::vector<std::unique_ptr<CleanupItem>>;

inline constexpr int kFixedItemCount = 17;

// Items 0 to 16 for the target root (ends with "\").
Catalogue BuildCatalogue(const QString& root);

// Whether the scan adds the old app versions item: a 6.2 target that is the running system.
bool WantsOldAppVersionsItem(const QString& version, bool online);

// One app package with the versions found of it, as the two lists of package full names
// (name_version_arch_resourceid_publisherid) group it.
struct AppPackageGroup {
    QString name;
    QStringList versions;  // in the order found
    QString arch;
    QString publisherId;

    // name_version_arch__publisherId for version i.
    QString FullName(qsizetype i) const;
};

// Adds one package full name to the groups: appended to the nearest group of the same
// package and arch at the end of the list, or as a new group. Names of 15 characters or
// fewer, or without the separators, are ignored.
void GroupPackageName(std::vector<AppPackageGroup>& groups, const QString& fullName);

// The package folder names no registered package needs: every version of a package that
// has no registration, then the older versions of packages registered at their newest
// version. Both lists are in sorted order, as the folder listing and the registry give them.
QStringList SelectOldAppVersions(const QStringList& folderNames,
                                 const QStringList& registeredNames);

// Lists root's "Program Files\WindowsApps" and the running system's registered packages and
// appends item 17 with the old versions as its entries. Package names that could lead a path
// out of its folder (a separator, or "." / "..") are left out and listed in skipped.
void AddOldAppVersionsItem(Catalogue& catalogue, const QString& root,
                           QStringList* skipped = nullptr);

}  // namespace tw
