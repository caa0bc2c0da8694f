#include "componentstore/family_merger.h"

#include "componentstore/component_identity.h"
#include "componentstore/qt_printers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tw;

struct Version {
    QString name;
    bool identityFound = false;
    QByteArray identity;
    int32_t flag = 0;
};

// Versions of many families in the walk's order (a family's versions one after another); some
// families have a version of another identity, which is a family of its own.
std::vector<Version> Walk(int families, int versionsEach) {
    std::vector<Version> versions;
    for (int f = 0; f < families; ++f) {
        for (int v = 0; v < versionsEach; ++v) {
            const QString name = QStringLiteral(
                                     "amd64_microsoft-windows-part%1_31bf3856ad364e35_"
                                     "6.1.7601.%2_none_%3")
                                     .arg(f, 4, 10, QLatin1Char('0'))
                                     .arg(17000 + v)
                                     .arg(uint(f * 31 + v) * 2654435761u, 16, 16, QLatin1Char('0'));
            const bool found = f % 5 != 0;
            QByteArray identity = QByteArray("Part-") + QByteArray::number(f % 3);
            if (v == 1 && f % 7 == 0) identity = "Other";
            versions.push_back(
                {name, found, found ? identity : QByteArray(), (f + v) % 4 == 0 ? 16 : 0});
        }
    }
    versions.push_back({QStringLiteral("not a component"), false, {}, 0});
    return versions;
}

// The families the versions give merged one by one on this thread.
QList<ComponentFamily> MergedHere(const std::vector<Version>& versions) {
    QList<ComponentFamily> families;
    QString identity;
    for (const Version& v : versions) {
        if (v.identityFound)
            IdentityName(v.identity, &identity);
        else
            identity.clear();
        if (const auto fields = SplitComponentName(v.name))
            InsertOrMerge(families, *fields, identity, v.flag);
    }
    return families;
}

void ExpectSameFamilies(const QList<ComponentFamily>& got, const QList<ComponentFamily>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].name.toStdString());
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].arch, want[i].arch);
        EXPECT_EQ(got[i].identityName, want[i].identityName);
        EXPECT_EQ(got[i].buildRevisions, want[i].buildRevisions);
        EXPECT_EQ(got[i].hashes, want[i].hashes);
        EXPECT_EQ(got[i].versionFlags, want[i].versionFlags);
        if (::testing::Test::HasFailure()) return;
    }
}

// Batches of every size, also far more of them than the queue holds: the families are those
// of merging every version in order.
TEST(FamilyMerger, BatchesMergeAsTheVersionsInOrder) {
    const std::vector<Version> versions = Walk(700, 4);
    const QList<ComponentFamily> expected = MergedHere(versions);
    ASSERT_GT(expected.size(), 700);
    for (size_t perBatch : {size_t(1), size_t(7), kBatchVersions, versions.size()}) {
        SCOPED_TRACE(perBatch);
        QList<ComponentFamily> families;
        FamilyMerger merger(families);
        std::unique_ptr<VersionBatch> batch = merger.batch();
        for (const Version& v : versions) {
            batch->add(v.name, v.identityFound, v.identity, v.flag);
            if (batch->entries.size() == perBatch) {
                merger.add(std::move(batch));
                batch = merger.batch();
                EXPECT_TRUE(batch->entries.empty() && batch->names.isEmpty() &&
                            batch->identities.isEmpty());
            }
        }
        if (!batch->entries.empty()) merger.add(std::move(batch));
        merger.finish();
        ExpectSameFamilies(families, expected);
    }
}

// A walk that ends early leaves the merger without finish(): it stops and lets go.
TEST(FamilyMerger, EndsWithoutFinishWhileBatchesWait) {
    const std::vector<Version> versions = Walk(300, 3);
    QList<ComponentFamily> families;
    {
        FamilyMerger merger(families);
        for (const Version& v : versions) {
            std::unique_ptr<VersionBatch> batch = merger.batch();
            batch->add(v.name, v.identityFound, v.identity, v.flag);
            merger.add(std::move(batch));
        }
    }
    // What was merged before the stop is a prefix of the walk's families.
    const QList<ComponentFamily> expected = MergedHere(versions);
    ASSERT_LE(families.size(), expected.size());
    for (qsizetype i = 0; i < families.size(); ++i) EXPECT_EQ(families[i].name, expected[i].name);
}

}  // namespace
