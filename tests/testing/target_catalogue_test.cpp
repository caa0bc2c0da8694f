#include "target_test_support.h"

#include "cleanup/catalogue.h"
#include "cleanup/catalogue_file.h"
#include "cleanup/cleanup_item.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

namespace {

using namespace tw::testing;

// The catalogue row of a location (cleanup item flags without folders, deleting: files of any
// length count when the row has patterns).
const tw::CatalogueRow* RowOf(const QString& path) {
    const tw::CatalogueRows& rows = tw::BuiltInCatalogue();
    for (const tw::CatalogueRow& row : rows.fixed)
        if (row.relativePath == path) return &row;
    return rows.oldAppVersions.relativePath == path ? &rows.oldAppVersions : nullptr;
}

// What measuring a location finds on disk, worked out from the files alone.
uint64_t MeasureOnDisk(const TargetManifest& m, const CatalogueLocation& loc,
                       QStringList* entries) {
    const QString dir = m.hostPath(loc.path);
    const tw::CatalogueRow* row = RowOf(loc.path);
    if (row && !row->includePatterns.isEmpty()) {
        EXPECT_EQ(row->flags & (tw::ITEM_FOLDERS | tw::ITEM_DELETE), tw::ITEM_DELETE);
        QHash<QString, uint64_t> selected;
        for (const QString& pattern : row->includePatterns) {
            const auto found = MatchingFiles(dir, pattern);
            for (auto it = found.begin(); it != found.end(); ++it)
                selected.insert(it.key(), it.value());
        }
        for (const QString& pattern : row->excludePatterns)
            for (const QString& name : MatchingFiles(dir, pattern).keys()) selected.remove(name);
        uint64_t bytes = 0;
        for (auto it = selected.begin(); it != selected.end(); ++it) {
            *entries << it.key();
            bytes += it.value();
        }
        entries->sort();
        return bytes;
    }
    if (loc.path == QLatin1String("Program Files\\WindowsApps")) {
        uint64_t bytes = 0;
        for (const QString& entry : loc.entries) bytes += TreeBytes(dir + u'/' + entry);
        *entries = loc.entries;
        return bytes;
    }
    return TreeBytes(dir);  // the whole folder
}

struct CatalogueCase {
    const char* label;
    QString version;
    uint64_t bytes;
};

void PrintTo(const CatalogueCase& c, std::ostream* os) {
    *os << c.label;
}

class CatalogueTest : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(CatalogueTest, LocationsMeasureWhatTheManifestSays) {
    const CatalogueCase& c = GetParam();
    QTemporaryDir dir;
    TargetOptions o;
    o.version = c.version;
    o.families = 4;
    o.catalogueBytes = c.bytes;
    TargetManifest m;
    QString error;
    ASSERT_TRUE(BuildTarget(dir.path(), o, &m, &error)) << error.toStdString();

    EXPECT_EQ(m.catalogueBytes, c.bytes);
    uint64_t total = 0;
    for (const CatalogueLocation& loc : m.catalogue) {
        EXPECT_TRUE(QFileInfo(m.hostPath(loc.path)).isDir()) << loc.path.toStdString();
        QStringList entries;
        const uint64_t measured = MeasureOnDisk(m, loc, &entries);
        EXPECT_EQ(measured, loc.bytes) << loc.path.toStdString();
        EXPECT_EQ(entries, loc.entries) << loc.path.toStdString();
        total += measured;
    }
    EXPECT_EQ(total, c.bytes);

    // The edge cases of measuring are in every catalogue.
    const CatalogueLocation* ldr = m.location(QStringLiteral("LDR_File_BackUp"));
    ASSERT_NE(ldr, nullptr);
    EXPECT_TRUE(QDir(m.hostPath(ldr->path)).isEmpty());
    const CatalogueLocation* config = m.location(QStringLiteral("Windows\\System32\\config"));
    ASSERT_NE(config, nullptr);
    bool emptyLog = false;
    for (const CatalogueFile& f : config->files)
        emptyLog =
            emptyLog || (f.counted && f.bytes == 0 && f.path.endsWith(QLatin1String(".TM.blf")));
    EXPECT_TRUE(emptyLog);
    const CatalogueLocation* nvcpl = m.location(QStringLiteral("Windows\\Help\\nvcpl"));
    ASSERT_NE(nvcpl, nullptr);
    EXPECT_TRUE(nvcpl->entries.contains(QStringLiteral("nvcpl_jpn.chm")));  // NVCPL_JPN.CHM on disk
    EXPECT_FALSE(nvcpl->entries.contains(QStringLiteral("nvcpl_chs.chm")));
    EXPECT_TRUE(QFileInfo(m.hostPath(nvcpl->path + QStringLiteral("\\nvcpl_chs.chm"))).isFile());

    const bool apps = c.version == QLatin1String("6.2");
    EXPECT_EQ(m.location(QStringLiteral("Program Files\\WindowsApps")) != nullptr, apps);
    EXPECT_EQ(m.catalogue.size(), apps ? 17 : 16);

    // Large files are holes: the disk holds far less than the catalogue counts.
    uint64_t allocated = 0;
    QDirIterator it(m.hostDir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) allocated += uint64_t(StatOf(it.next()).st_blocks) * 512;
    if (c.bytes > (uint64_t(1) << 32)) {
        EXPECT_LT(allocated, uint64_t(256) << 20);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueTest,
    ::testing::Values(CatalogueCase{"Small", QStringLiteral("6.1"), 64 * 1024},
                      CatalogueCase{"OneMiB", QStringLiteral("6.1"), 1 << 20},
                      CatalogueCase{"Windows8", QStringLiteral("6.2"), 3 << 20},
                      CatalogueCase{"Beyond4GiB", QStringLiteral("6.1"), uint64_t(5) << 30}),
    [](const ::testing::TestParamInfo<CatalogueCase>& info) {
        return std::string(info.param.label);
    });

TEST(CatalogueTest, LocationsAreTheScansItemsInCatalogueOrder) {
    // The items a scan of the running 6.2 system builds, under an empty root.
    tw::Catalogue items = tw::BuildCatalogue(QString());
    tw::AddOldAppVersionsItem(items, QString());
    QStringList expected;
    for (const auto& item : items)
        if (!item->IsComponentStoreItem()) expected << item->path;
    ASSERT_EQ(expected.size(), 17);

    for (const char* version : {"6.1", "6.2"}) {
        QTemporaryDir dir;
        TargetOptions o;
        o.version = QLatin1String(version);
        o.families = 3;
        TargetManifest m;
        QString error;
        ASSERT_TRUE(BuildTarget(dir.path(), o, &m, &error)) << error.toStdString();
        QStringList paths;
        for (const CatalogueLocation& loc : m.catalogue) paths << loc.path;
        EXPECT_EQ(paths, o.version == QLatin1String("6.2") ? expected : expected.mid(0, 16))
            << version;
    }
}

TEST(CatalogueTest, NoCatalogueBytesNoLocations) {
    QTemporaryDir dir;
    TargetOptions o;
    o.families = 3;
    o.catalogueBytes = 0;
    TargetManifest m;
    QString error;
    ASSERT_TRUE(BuildTarget(dir.path(), o, &m, &error)) << error.toStdString();
    EXPECT_TRUE(m.catalogue.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m.hostPath(QStringLiteral("LDR_File_BackUp"))));
    EXPECT_FALSE(
        QFileInfo::exists(m.hostPath(QStringLiteral("Windows\\SoftwareDistribution\\Download"))));
    EXPECT_TRUE(MatchingFiles(m.hostPath(QStringLiteral("Windows\\System32\\config")),
                              QStringLiteral("*.blf"))
                    .isEmpty());
}

TEST(CatalogueTest, AppPackagesAreRegisteredInTheSoftwareHive) {
    QTemporaryDir dir;
    TargetOptions o;
    o.version = QStringLiteral("6.2");
    o.families = 3;
    TargetManifest m;
    QString error;
    ASSERT_TRUE(BuildTarget(dir.path(), o, &m, &error)) << error.toStdString();
    ASSERT_FALSE(m.appPackages.isEmpty());

    const QList<ExportedKey> keys = RegfExportKeys(m.hostPath(m.softwareHive));
    const QStringList registered = SubkeyNames(
        keys,
        QStringLiteral(
            "Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
            "Repository\\Packages"));
    QStringList expectedRegistered, folders, old;
    for (const AppPackage& p : m.appPackages) {
        if (p.registered) expectedRegistered << p.fullName;
        if (p.old) old << p.fullName;
        EXPECT_EQ(
            TreeBytes(m.hostPath(QStringLiteral("Program Files\\WindowsApps\\") + p.fullName)),
            p.bytes);
        // name_version_arch__publisher, the publisher id 13 characters.
        const QStringList parts = p.fullName.split(u'_');
        ASSERT_EQ(parts.size(), 5);
        EXPECT_TRUE(parts[3].isEmpty());
        EXPECT_EQ(parts[4].size(), 13);
        EXPECT_EQ(parts[2], QStringLiteral("x64"));
    }
    EXPECT_EQ(registered, expectedRegistered);
    old.sort();
    EXPECT_EQ(m.location(QStringLiteral("Program Files\\WindowsApps"))->entries, old);

    // Older targets have neither folders nor registrations.
    QTemporaryDir older;
    o.version = QStringLiteral("6.1");
    ASSERT_TRUE(BuildTarget(older.path(), o, &m, &error)) << error.toStdString();
    EXPECT_TRUE(m.appPackages.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m.hostPath(QStringLiteral("Program Files\\WindowsApps"))));
    EXPECT_EQ(FindKey(RegfExportKeys(m.hostPath(m.softwareHive)),
                      QStringLiteral("Classes\\Local Settings")),
              nullptr);
}

}  // namespace
