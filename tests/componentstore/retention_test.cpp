#include "componentstore/retention.h"

#include "componentstore/qt_printers.h"

#include <QSet>

#include <gtest/gtest.h>

#include <string>

namespace {

using tw::ComponentFamily;

// Build-revisions in text order: GDR g1 < g2 < g3 < LDR l1 < l2; x1, x2 the excluded form.
const QString g1 = QStringLiteral("7601.17514");
const QString g2 = QStringLiteral("7601.17592");
const QString g3 = QStringLiteral("7601.18000");
const QString l1 = QStringLiteral("7601.21000");
const QString l2 = QStringLiteral("7601.22000");
const QString x1 = QStringLiteral("10240.1234");
const QString x2 = QStringLiteral("10586.1000");

class CountingProgress final : public tw::ProgressListener {
  public:
    tw::ProgressAnswer onProgress(const tw::ProgressEvent& event) override {
        if (event.kind == tw::ProgressKind::Item) ++steps;
        return tw::ProgressAnswer::Continue;
    }
    int steps = 0;
};

// A family as the hive scan builds it: parsed key names merged, flags added afterwards.
ComponentFamily Family(const QString& name, const QStringList& buildRevisions,
                       const QList<int32_t>& flags = {}) {
    QList<ComponentFamily> list;
    for (qsizetype i = 0; i < buildRevisions.size(); ++i) {
        const QString key = QStringLiteral("amd64_%1_31bf3856ad364e35_6.1.%2_none_%3")
                                .arg(name, buildRevisions[i])
                                .arg(i, 16, 16, QLatin1Char('0'));
        auto parsed = tw::ParseComponentName(key, {});
        EXPECT_TRUE(parsed.has_value()) << key.toStdString();
        if (parsed) tw::InsertOrMerge(list, *parsed);
    }
    EXPECT_EQ(list.size(), 1);
    ComponentFamily family = list.value(0);
    for (qsizetype i = 0; i < flags.size() && i < family.versionFlags.size(); ++i)
        family.versionFlags[i] = flags[i];
    return family;
}

TEST(Retention, VersionForms) {
    const struct {
        const char* buildRevision;
        bool ldr;
        bool excluded;
    } cases[] = {
        {"7601.17514", false, false}, {"7601.21000", true, false},   {"7601.23000", true, false},
        {"7601.2100", false, false},  {"7601.210000", false, false}, {"6002.20000", true, false},
        {"10240.1234", false, true},  {"10240.12345", false, false}, {"0.0", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        const QString b = QString::fromLatin1(c.buildRevision);
        EXPECT_EQ(tw::IsLdrVersion(b), c.ldr) << c.buildRevision;
        EXPECT_EQ(tw::IsExcludedVersionForm(b), c.excluded) << c.buildRevision;
    }
}

TEST(Retention, CountActiveChoosesTheKeptVersion) {
    const struct {
        const char* what;
        QStringList versions;
        QList<int32_t> flags;
        int64_t keep;
        int32_t active;
        bool result;
    } cases[] = {
        {"newest GDR before an LDR", {g1, g2, l1}, {}, 1, 3, true},
        {"LDR only: the last", {l1, l2}, {}, 1, 2, true},
        {"second flagged", {g1, g2}, {0, 16}, 1, 1, false},
        {"first flagged", {g1, g2, g3}, {16, 0, 0}, 2, 2, true},
        {"flags do not move the kept version", {g1, g2, g3}, {0, 0, 16}, 2, 2, true},
        {"every version flagged", {g1, g2}, {16, 32}, 1, 0, false},
        {"GDR after an LDR of an older build", {l1, g1}, {}, 1, 2, true},
        {"single version", {g1}, {}, 0, 1, false},
        {"no versions", {}, {}, -1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComponentFamily f = c.versions.isEmpty()
                                ? ComponentFamily{}
                                : Family(QStringLiteral("foo"), c.versions, c.flags);
        EXPECT_EQ(tw::CountActive(f), c.result);
        EXPECT_EQ(f.keepIndex, c.keep);
        EXPECT_EQ(f.activeCount, c.active);
        EXPECT_EQ(f.buildRevisions, c.versions);
    }
}

struct FilterCase {
    const char* name;
    QStringList versions;
    QList<int32_t> flags;
    bool stays;
    QString kept;  // build-revision of the kept version when the family stays
};

const FilterCase kDefaultCases[] = {
    {"gdr-gdr-ldr", {g1, g2, l1}, {}, true, g2},
    {"ldr-only", {l1, l2}, {}, true, l2},
    {"second-flagged", {g1, g2}, {0, 16}, false, {}},
    {"first-flagged", {g1, g2, g3}, {16, 0, 0}, true, g3},
    {"excluded-form", {x1, x2}, {}, false, {}},
    {"excluded-form-flagged", {x1, x2}, {16, 0}, false, {}},
    {"one-excluded", {g1, g2, x1}, {}, false, {}},
    {"single", {g1}, {}, false, {}},
    {"single-ldr", {l1}, {}, false, {}},
    {"two-gdr", {g1, g2}, {}, true, g2},
    {"all-flagged", {g1, g2, g3}, {16, 16, 16}, false, {}},
};

// Runs the filter and checks which families stay and which version each keeps.
void ExpectFiltered(QList<ComponentFamily> list, const QList<const FilterCase*>& cases) {
    CountingProgress progress;
    tw::FilterFamilies(list, progress);
    QSet<QString> expected;
    for (const FilterCase* c : cases)
        if (c->stays) expected.insert(QString::fromLatin1(c->name));
    QSet<QString> remaining;
    for (const ComponentFamily& f : list) {
        EXPECT_FALSE(remaining.contains(f.name)) << "twice: " << f.name.toStdString();
        remaining.insert(f.name);
    }
    EXPECT_EQ(remaining, expected);
    for (const ComponentFamily& f : list) {
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const FilterCase* fc) {
            return f.name == QLatin1String(fc->name);
        });
        ASSERT_NE(c, cases.end());
        SCOPED_TRACE((*c)->name);
        ASSERT_GE(f.keepIndex, 0);
        ASSERT_LT(f.keepIndex, f.buildRevisions.size());
        EXPECT_EQ(f.buildRevisions[f.keepIndex], (*c)->kept);
        EXPECT_GT(f.activeCount, 1);
    }
}

TEST(FilterFamilies, KeepsOnlyFamiliesWithSomethingToClean) {
    QList<const FilterCase*> cases;
    QList<ComponentFamily> list;
    for (const FilterCase& c : kDefaultCases) {
        cases.append(&c);
        list.append(Family(QString::fromLatin1(c.name), c.versions, c.flags));
    }
    ExpectFiltered(list, cases);
}

TEST(FilterFamilies, EveryFamilyIsExaminedOnceWhateverTheOrder) {
    // Many families in rotating order, so that removed and kept ones follow each other in
    // every combination and removals move every kind of family into a freed place.
    const qsizetype kinds = std::size(kDefaultCases);
    QList<QByteArray> names;
    for (qsizetype i = 0; i < 400; ++i)
        names.append(QByteArray(kDefaultCases[(i * 7 + i / kinds) % kinds].name) + '-' +
                     QByteArray::number(i));
    QList<FilterCase> storage;
    for (qsizetype i = 0; i < names.size(); ++i) {
        FilterCase c = kDefaultCases[(i * 7 + i / kinds) % kinds];
        c.name = names[i].constData();
        storage.append(c);
    }
    QList<const FilterCase*> cases;
    QList<ComponentFamily> list;
    for (const FilterCase& c : storage) {
        cases.append(&c);
        list.append(Family(QString::fromLatin1(c.name), c.versions, c.flags));
    }
    ExpectFiltered(list, cases);
}

TEST(FilterFamilies, StepsTheProgressBarAbout35Times) {
    const struct {
        qsizetype families;
        int steps;
    } cases[] = {
        {0, 0},      {1, 1}, {34, 34}, {50, 50}, {104, 104},  // u = 1
        {105, 53},                                            // u = 2: indices 0, 2, ..., 104
        {3500, 36},                                           // u = 99: 0, 99, ..., 3465
        {35000, 36},                                          // u = 999
    };
    for (const auto& c : cases) {
        QList<ComponentFamily> list;
        const ComponentFamily kept = Family(QStringLiteral("foo"), {g1, g2});
        for (qsizetype i = 0; i < c.families; ++i) list.append(kept);
        CountingProgress progress;
        tw::FilterFamilies(list, progress);
        EXPECT_EQ(progress.steps, c.steps) << c.families << " families";
        EXPECT_EQ(list.size(), c.families);
    }
}

}  // namespace
