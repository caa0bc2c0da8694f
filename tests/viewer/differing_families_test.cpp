// The repair's comparison of the two family lists against the plain search it stands for.
#include "viewer/repair.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace tw;

// The Part's steps as they read: for each source family from the last, the target searched
// from its last family down.
QList<ComponentFamily> PlainDifferingFamilies(QList<ComponentFamily> source,
                                              const QList<ComponentFamily>& target) {
    const auto sameKey = [](const ComponentFamily& a, const ComponentFamily& b) {
        return a.culture == b.culture && a.arch == b.arch && a.majorMinor == b.majorMinor &&
               a.identityName == b.identityName && a.name == b.name;
    };
    for (qsizetype s = source.size() - 1; s >= 0; --s) {
        const ComponentFamily* match = nullptr;
        for (qsizetype t = target.size() - 1; t >= 0 && !match; --t)
            if (sameKey(source[s], target[t])) match = &target[t];
        if (!match || SameFamilyVersions(source[s], *match)) RemoveFamilyAt(source, s);
    }
    return source;
}

// Families of few keys, so that lists hold one key several times with other versions.
ComponentFamily RandomFamily(std::mt19937& random, int serial) {
    const auto pick = [&random](const QStringList& from) {
        return from[qsizetype(random() % from.size())];
    };
    ComponentFamily f;
    f.name = pick({"microsoft-windows-foo", "microsoft-windows-goo", "a..b"});
    f.culture = pick({"none", "en-us", "de-de"});
    f.arch = pick({"amd64", "x86"});
    f.majorMinor = pick({"6.0", "6.1"});
    f.identityName = pick({"", "microsoft-windows-foo-full"});
    f.publicKeyToken = pick({"31bf3856ad364e35", "6595b64144ccf1df"});
    for (const char* version : {"7601.17514", "7601.17592", "7601.18000"}) {
        if (random() % 2 == 0) continue;
        f.buildRevisions.append(QString::fromLatin1(version));
        f.hashes.append(QString::number(serial, 16) + QString::number(f.hashes.size()));
        f.versionFlags.append(0);
    }
    return f;
}

TEST(DifferingFamilies, TheFamiliesThePlainSearchKeepsInItsOrder) {
    std::mt19937 random(21);
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        QList<ComponentFamily> source, target;
        const int sourceSize = int(random() % 60), targetSize = int(random() % 60);
        for (int i = 0; i < sourceSize; ++i) source.append(RandomFamily(random, i));
        for (int i = 0; i < targetSize; ++i) target.append(RandomFamily(random, 1000 + i));
        const QList<ComponentFamily> want = PlainDifferingFamilies(source, target);
        const QList<ComponentFamily> got = DifferingFamilies(source, target);
        ASSERT_EQ(got.size(), want.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].FolderName(0), want[i].FolderName(0)) << i;
            EXPECT_EQ(got[i].hashes, want[i].hashes) << i;
        }
        if (HasFailure()) break;
    }
}

}  // namespace
