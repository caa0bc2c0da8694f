// Synthetic offline Windows targets: a folder that every part of the system takes for an
// installed Windows 6.x — SOFTWARE and COMPONENTS hives, the component store with its
// manifests and the hard links into System32, the driver store, the cleanable locations —
// built deterministically from a seed, from a handful of files up to benchmark scale.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tw::testing {

struct TargetOptions {
    uint32_t seed = 1;
    // CurrentVersion; the builds, version forms and driver-store names follow it ("6.0",
    // "6.1", "6.2", "6.3"; any other text is written as given over a 6.1 layout).
    QString version = QStringLiteral("6.1");
    // Empty: the usual texts of the version ("Windows 7 Ultimate", "Service Pack 1", ...).
    QString productName;
    QString csdVersion;
    QString editionId;
    // Values left out of Microsoft\Windows NT\CurrentVersion when false. CSDVersion is also
    // left out when its text is empty (the default on 6.2 and 6.3).
    bool withProductName = true;
    bool withCsdVersion = true;
    bool withCurrentVersion = true;
    bool withEditionId = true;
    QString arch = QStringLiteral("amd64");  // or "x86"

    int families = 40;          // ordinary components, in WinSxS with their files
    int versionsPerFamily = 3;  // at least 1
    int filesPerVersion = 4;
    int driverFamilies = 4;          // ".inf" components with driver-store packages
    int deployments = 4;             // hashed deployment keys, which the hive scan drops
    bool withExcludedFamily = true;  // a family of five-digit builds, never cleaned
    // Every n-th family with superseded versions has its oldest superseded version already
    // relinked and marked "Removed", as an earlier cleanup leaves it (0: none).
    int removedEvery = 0;
    // Drivers always have their .inf, so at least one file per version.
    int fileBytesMin = 256;  // sizes of the component files
    int fileBytesMax = 4096;

    // Bytes counted by the cleanup catalogue's measuring rules, spread over its locations;
    // 0 leaves the catalogue locations out entirely. Files above 1 MiB are sparse.
    uint64_t catalogueBytes = 1 << 20;
    // Old app package versions under Program Files\WindowsApps, with the registrations in
    // the SOFTWARE hive's Classes (6.2 and later only).
    bool withAppPackages = true;

    // The optional components streamlining offers: driver families with INF files of every
    // form (vendor and system providers, quoted and %-wrapped values, comments, ClassGuid
    // before Class, UTF-16 and GBK files, a folder without an INF and one whose INF cannot be
    // opened), language, font, input-method, program and tablet families. The ordinary
    // families then take no names of those kinds, so that what is offered is what is planned.
    bool withOptionalFamilies = false;
    // A second tree for the repair, built from the same seed: a few families have other
    // versions (one more, or one fewer), one family is only in this tree and one only in the
    // first.
    bool repairSource = false;

    // The engine marker under ServicingStackVersions.
    bool withMarker = false;
    QString markerText = QStringLiteral("W1.0.0");
};

// What was built. Paths are relative to the target's root in Windows form
// ("Windows\System32\taskmgr.exe"); names are as written on disk.
struct TargetFile {
    QString name;  // inside its version folder
    uint64_t bytes = 0;
    QStringList links;  // further names of the same file (kept versions, driver packages)
};

struct TargetVersion {
    QString keyName;        // the DerivedData\Components subkey, the WinSxS folder
    QString buildRevision;  // "7601.17514"
    QString identity;       // the "identity" value's text
    bool ldr = false;       // revision beginning with 2
    bool removed = false;   // carries a "Removed" value; its files are links of the kept files
    QList<TargetFile> files;
    uint64_t folderBytes = 0;  // sum of the file lengths in the folder
};

enum class FamilyKind { Regular, Driver, Excluded };

// The forms of a driver's INF file (and of its absence).
enum class InfForm {
    Generated,      // the usual text: Class, ClassGuid, Provider quoted or %-wrapped
    PercentVendor,  // Provider=%Vendor%
    SpacedMsft,     // "Class = Display", "Provider = %MSFT%"
    QuotedComment,  // Provider = "Vendor" ; comment, before Class=
    GuidFirst,      // ClassGuid={...} before Class=
    Utf16Le,        // UTF-16LE with its byte-order mark
    Utf16Be,        // UTF-16BE with its byte-order mark
    Utf8Bom,        // UTF-8 with its byte-order mark
    Gbk,            // GBK text without a mark (a Chinese provider and comment)
    Commented,      // comments before [Version], a commented Class line inside it
    QuotedClass,    // Class="Image"
    OwnProvider,    // Provider=Microsoft
    MfgProvider,    // Provider=%Mfg%
    NoClass,        // a provider but no Class line
    NoProvider,     // a class but no Provider line
    Missing,        // the version folder holds no INF file
    Unreadable,     // the INF's name is a socket: listed as a file, never opened
};

struct TargetFamily {
    FamilyKind kind = FamilyKind::Regular;
    QString arch;
    QString name;  // as in the key names, lower case, abbreviated with ".." when long
    QString publicKeyToken;
    QString majorMinor;
    QString culture;                // lower case, "none" for neutral
    QString identityName;           // the full name, lower case
    QList<TargetVersion> versions;  // in key order
    int keepIndex = -1;             // the version the retention rule keeps (last GDR, else last)
    int activeCount = 0;            // versions without a "Removed" value
    bool cleanable = false;         // more than one active version, no five-digit build
    bool abbreviated() const { return name.contains(QStringLiteral("..")); }

    // Drivers: the package folders in Windows\System32\DriverStore\FileRepository.
    QStringList packages;
    QStringList linkedPackages;  // the packages holding the kept version's .inf
    QString driverClass;         // as written in the INF
    QString driverProvider;      // the provider's name after %...% or quotes are removed
    InfForm infForm = InfForm::Generated;
    // Where streamlining offers the family: a category title and a group name as the tree
    // shows them without sizes; offeredCategory empty when it is not offered. keptInPool:
    // not offered and left among the unclassified families (a driver's .resources family is
    // chosen with its driver).
    QString offeredCategory;
    QString offeredGroup;
    bool keptInPool = false;
    bool abbreviatedUnreadable = false;  // its manifest has no identity line
    bool driverSkipped() const { return kind == FamilyKind::Driver && linkedPackages.size() != 1; }
};

struct CatalogueFile {
    QString path;  // relative to the location
    uint64_t bytes = 0;
    bool counted = true;  // measured by the location's rules
};

struct CatalogueLocation {
    QString path;         // relative to the root, as the catalogue names it
    uint64_t bytes = 0;   // what measuring the location yields
    QStringList entries;  // lower-case entries of a location with patterns or listed entries
    QList<CatalogueFile> files;
};

struct AppPackage {
    QString fullName;  // the folder name
    bool registered = false;
    bool old = false;  // an entry of the old app versions item
    uint64_t bytes = 0;
};

struct TargetManifest {
    QString hostDir;
    TargetOptions options;
    QString softwareHive = QStringLiteral("Windows\\System32\\config\\SOFTWARE");
    QString componentsHive = QStringLiteral("Windows\\System32\\config\\COMPONENTS");
    // The values written under Microsoft\Windows NT\CurrentVersion, in order.
    QList<QPair<QString, QString>> softwareValues;
    // ServicingStackVersions: the servicing stack's version and folder name; the marker.
    QString servicingStackVersion;
    QString servicingStackFolder;
    bool marker = false;
    QString markerText;

    // Every family, in the order a scan of DerivedData\Components meets them.
    QList<TargetFamily> families;
    QStringList deploymentKeys;
    int componentKeys = 0;

    QList<CatalogueLocation> catalogue;
    uint64_t catalogueBytes = 0;  // sum of the locations' measured bytes
    QList<AppPackage> appPackages;
    QStringList historyFiles;  // ReportingEvents.log, DataStore.edb
    QStringList systemFiles;   // files of the checks (taskmgr.exe, ...) no component provides
    QStringList pnfFiles;      // Windows\inf\*.pnf of the drivers (not in the store)
    // A repair source (options.repairSource): names of the families that have one version
    // more or one fewer than in the first tree, that only this tree has, that only the first
    // tree has.
    QStringList sourceMoreVersions, sourceFewerVersions, sourceOnly, targetOnly;

    uint64_t filesWritten = 0;
    uint64_t linksMade = 0;

    // Host path of a relative Windows path.
    QString hostPath(const QString& relative) const;
    const CatalogueLocation* location(const QString& path) const;
    int cleanableFamilies() const;
    int supersededVersions() const;  // of the cleanable families
};

// Builds a target in hostDir, which must be missing or empty. Needs no platform state: the
// hives are written directly as regf files.
bool BuildTarget(const QString& hostDir, const TargetOptions& options, TargetManifest* out,
                 QString* error);

}  // namespace tw::testing
