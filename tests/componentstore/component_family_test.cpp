#include "componentstore/component_family.h"

#include "componentstore/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

namespace {

using tw::ComponentFamily;
using tw::InsertOrMerge;
using tw::ParseComponentName;

constexpr const char* kToken = "31bf3856ad364e35";

std::string S(const QString& text) {
    return text.toStdString();
}

ComponentFamily Parsed(const QString& text, const QString& identity = {}) {
    auto family = ParseComponentName(text, identity);
    EXPECT_TRUE(family.has_value()) << S(text);
    return family.value_or(ComponentFamily{});
}

TEST(ParseComponentName, FieldsOfValidNames) {
    const struct {
        const char* text;
        const char* arch;
        const char* name;
        const char* token;
        const char* majorMinor;
        const char* buildRevision;
        const char* culture;
        const char* hash;
    } cases[] = {
        {"x86_microsoft-windows-foo_31bf3856ad364e35_6.1.7601.17514_none_0123456789abcdef", "x86",
         "microsoft-windows-foo", kToken, "6.1", "7601.17514", "none", "0123456789abcdef"},
        {"x86_microsoft-windows-foo_31bf3856ad364e35_6.1.7601.17514_none_0123456789abcdef.manifest",
         "x86", "microsoft-windows-foo", kToken, "6.1", "7601.17514", "none", "0123456789abcdef"},
        {"X86_Microsoft-Windows-Foo_31bf3856ad364e35_6.1.7601.17514_None_0123456789ABCDEF", "X86",
         "microsoft-windows-foo", kToken, "6.1", "7601.17514", "none", "0123456789ABCDEF"},
        {"amd64_microsoft-windows-a..ence-mitigations_31bf3856ad364e35_6.1.7601.21000_en-us_"
         "fedcba9876543210",
         "amd64", "microsoft-windows-a..ence-mitigations", kToken, "6.1", "7601.21000", "en-us",
         "fedcba9876543210"},
        // Underscores inside the name: both ends are intact.
        {"wow64_microsoft_windows_bar_31bf3856ad364e35_6.0.6002.18005_zh-cn_1111222233334444",
         "wow64", "microsoft_windows_bar", kToken, "6.0", "6002.18005", "zh-cn",
         "1111222233334444"},
        {"msil_system.data_b77a5c561934e089_2.0.50727.4927_neutral_abcdefabcdefabcd.MANIFEST",
         "msil", "system.data", "b77a5c561934e089", "2.0", "50727.4927", "neutral",
         "abcdefabcdefabcd"},
        // Only a real ".manifest" suffix is cut off; other texts keep their last characters.
        {"x86_microsoft-windows-foo_31bf3856ad364e35_6.1.7601.17514_none_0123456789abcdef.cat",
         "x86", "microsoft-windows-foo", kToken, "6.1", "7601.17514", "none",
         "0123456789abcdef.cat"},
        {"amd64_microsoft-windows-foo_31bf3856ad364e35_10.0.10240.1234_none_0a0a0a0a0a0a0a0a",
         "amd64", "microsoft-windows-foo", kToken, "10.0", "10240.1234", "none",
         "0a0a0a0a0a0a0a0a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ComponentFamily f = Parsed(QString::fromLatin1(c.text), QStringLiteral("identity"));
        EXPECT_EQ(S(f.arch), c.arch);
        EXPECT_EQ(S(f.name), c.name);
        EXPECT_EQ(S(f.publicKeyToken), c.token);
        EXPECT_EQ(S(f.majorMinor), c.majorMinor);
        EXPECT_EQ(f.buildRevisions, QStringList{QString::fromLatin1(c.buildRevision)});
        EXPECT_EQ(f.hashes, QStringList{QString::fromLatin1(c.hash)});
        EXPECT_EQ(f.versionFlags, QList<int32_t>{0});
        EXPECT_EQ(S(f.culture), c.culture);
        EXPECT_EQ(S(f.identityName), "identity");
        EXPECT_EQ(f.activeCount, -1);
        EXPECT_EQ(f.keepIndex, -1);
    }
}

TEST(ParseComponentName, ZeroBuildRevisionGivesFamilyThatIsDropped) {
    for (const char* text : {
             "msil_system.data_b77a5c561934e089_2.0.0.0_none_abcdefabcdefabcd",
             "x86_microsoft-windows-foo_31bf3856ad364e35_6.0.0.0_None_0123456789abcdef.manifest",
         }) {
        SCOPED_TRACE(text);
        const ComponentFamily f = Parsed(QString::fromLatin1(text));
        EXPECT_TRUE(f.buildRevisions.isEmpty());
        EXPECT_EQ(f.hashes.size(), 1);
        EXPECT_TRUE(f.name.isEmpty());
        EXPECT_TRUE(f.publicKeyToken.isEmpty());
        EXPECT_TRUE(f.majorMinor.isEmpty());
        EXPECT_EQ(S(f.culture), "none");
        EXPECT_FALSE(f.arch.isEmpty());
        EXPECT_TRUE(f.FolderName(0).isEmpty());
        EXPECT_TRUE(f.ManifestName(0).isEmpty());

        QList<ComponentFamily> list;
        InsertOrMerge(list, f);
        EXPECT_TRUE(list.isEmpty());
        // Merging it into an existing family adds no half version.
        ComponentFamily other =
            Parsed(QStringLiteral("x86_a_31bf3856ad364e35_6.0.6002.18005_none_0123456789abcdef"));
        other.AppendVersions(f);
        EXPECT_EQ(other.versionCount(), 1);
        EXPECT_EQ(other.hashes.size(), 1);
    }
}

TEST(ParseComponentName, RejectsTextsThatAreNotComponentNames) {
    for (const char* text : {
             "",
             "t",
             "at",
             "manifest",
             ".manifest",
             "_",
             "_____",
             "x86",
             "x86_foo_31bf3856ad364e35_6.1.7601.17514_none",      // five fields
             "x86_foo_31bf3856ad364e35_6.1.7601_none_0123",       // three-part version
             "x86_foo_31bf3856ad364e35_6.1.7601.1.2_none_0123",   // five-part version
             "x86_foo_31bf3856ad364e35_6..7601.17514_none_0123",  // empty part
             "x86_foo_31bf3856ad364e35_.1.7601.17514_none_0123",
             "x86_foo_31bf3856ad364e35_6.1.7601._none_0123",
             "x86_foo_31bf3856ad364e3_6.1.7601.17514_none_0123",    // 15-character token
             "x86_foo_31bf3856ad364e355_6.1.7601.17514_none_0123",  // 17-character token
             "x86_foo_31bf3856_d364e35_6.1.7601.17514_none_0123",   // underscore in the token
             "_foo_31bf3856ad364e35_6.1.7601.17514_none_0123",      // empty arch
             "x86__31bf3856ad364e35_6.1.7601.17514_none_0123",      // empty name
             "x86_31bf3856ad364e35_6.1.7601.17514_none_0123",       // no name field
             "x86_foo_31bf3856ad364e35_6.1.7601.17514__0123",       // empty culture
             "x86_foo_31bf3856ad364e35_6.1.7601.17514_none_",       // empty hash
             "x86_foo_31bf3856ad364e35_6.1.7601.17514_none_.manifest",
             "6.1.7601.17514_none_0123",
             "x86_foo_31bf3856ad364e35_6_1_7601_17514_none_0123",
         }) {
        EXPECT_FALSE(ParseComponentName(QString::fromLatin1(text), {}).has_value()) << text;
    }
}

// Every valid parse names itself again: the folder name differs from the text (without
// ".manifest") only by lower case inside the name and culture fields, and parsing the
// manifest name gives the same family.
void ExpectRoundTrip(const QString& text) {
    const auto f = ParseComponentName(text, {});
    if (!f || f->buildRevisions.isEmpty()) return;
    QString stripped = text;
    if (stripped.endsWith(QLatin1String(".manifest"), Qt::CaseInsensitive)) stripped.chop(9);
    const QString folder = f->FolderName(0);
    ASSERT_EQ(folder.size(), stripped.size()) << S(text);
    const qsizetype nameStart = stripped.indexOf(QLatin1Char('_')) + 1;
    const qsizetype hashSep = stripped.lastIndexOf(QLatin1Char('_'));
    const qsizetype cultureStart = stripped.lastIndexOf(QLatin1Char('_'), hashSep - 1) + 1;
    for (qsizetype i = 0; i < folder.size(); ++i) {
        if (folder[i] == stripped[i]) continue;
        const bool inName = i >= nameStart && i < nameStart + f->name.size();
        const bool inCulture = i >= cultureStart && i < hashSep;
        ASSERT_TRUE((inName || inCulture) && folder[i] == stripped[i].toLower())
            << S(text) << " at " << i;
    }
    const auto again = ParseComponentName(f->ManifestName(0), {});
    ASSERT_TRUE(again.has_value()) << S(text);
    EXPECT_EQ(again->FolderName(0), folder);
    EXPECT_EQ(again->arch, f->arch);
    EXPECT_EQ(again->name, f->name);
    EXPECT_EQ(again->publicKeyToken, f->publicKeyToken);
    EXPECT_EQ(again->majorMinor, f->majorMinor);
    EXPECT_EQ(again->culture, f->culture);
    EXPECT_EQ(again->hashes, f->hashes);
}

TEST(ParseComponentName, EveryPieceOfValidNamesIsTotal) {
    const QString valid = QStringLiteral(
        "X86_Microsoft-Windows-A..ence_Mitigations_31bf3856ad364e35_6.1.7601.17514_En-US_"
        "0123456789abcdef.manifest");
    int accepted = 0;
    for (qsizetype start = 0; start <= valid.size(); ++start) {
        for (qsizetype length = 0; start + length <= valid.size(); ++length) {
            const QString piece = valid.mid(start, length);
            if (ParseComponentName(piece, {})) ++accepted;
            ExpectRoundTrip(piece);
        }
    }
    EXPECT_GT(accepted, 0);
}

TEST(ParseComponentName, ShortTextsOverSeparatorAlphabetAreTotal) {
    // Every text up to 7 characters over the characters that steer the parser.
    const QString alphabet = QStringLiteral("_.t1");
    QString text;
    std::function<void(int)> walk = [&](int depth) {
        ExpectRoundTrip(text);
        (void)ParseComponentName(text + QLatin1String(".manifest"), {});
        if (depth == 0) return;
        for (QChar c : alphabet) {
            text.append(c);
            walk(depth - 1);
            text.chop(1);
        }
    };
    walk(7);
}

TEST(ComponentFamily, FolderAndManifestNamesRoundTripThroughFiles) {
    const QStringList keyNames = {
        "amd64_microsoft-windows-a..ence-mitigations_31bf3856ad364e35_6.1.7601.17514_none_"
        "0123456789abcdef",
        "amd64_microsoft-windows-a..ence-mitigations_31bf3856ad364e35_6.1.7601.18000_none_"
        "1123456789abcdef",
        "amd64_microsoft-windows-a..ence-mitigations_31bf3856ad364e35_6.1.7601.21000_none_"
        "2123456789abcdef",
        "amd64_microsoft_windows_bar_31bf3856ad364e35_6.1.7600.16385_en-us_3123456789abcdef",
        "amd64_microsoft_windows_bar_31bf3856ad364e35_6.1.7601.17514_en-us_4123456789abcdef",
        "x86_microsoft-windows-foo_31bf3856ad364e35_6.1.7601.17514_none_5123456789abcdef",
    };
    QList<ComponentFamily> families;
    for (const QString& key : keyNames) InsertOrMerge(families, Parsed(key));
    ASSERT_EQ(families.size(), 3);

    QTemporaryDir winsxs;
    ASSERT_TRUE(winsxs.isValid());
    QDir root(winsxs.path());
    ASSERT_TRUE(root.mkdir(QStringLiteral("Manifests")));
    for (const ComponentFamily& family : families) {
        for (qsizetype i = 0; i < family.versionCount(); ++i) {
            ASSERT_TRUE(tw::IsSafePathComponent(family.FolderName(i)));
            ASSERT_TRUE(root.mkdir(family.FolderName(i)));
            QFile manifest(root.filePath(QStringLiteral("Manifests/") + family.ManifestName(i)));
            ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
        }
    }

    QStringList folders = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    folders.removeAll(QStringLiteral("Manifests"));
    const QStringList manifests =
        QDir(root.filePath(QStringLiteral("Manifests"))).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(folders.size(), keyNames.size());
    EXPECT_EQ(manifests.size(), keyNames.size());
    for (const QStringList& listing : {folders, manifests}) {
        QList<ComponentFamily> again;
        for (const QString& entry : listing) InsertOrMerge(again, Parsed(entry));
        ASSERT_EQ(again.size(), families.size());
        for (const ComponentFamily& family : families) {
            const auto match = std::find_if(again.begin(), again.end(),
                                            [&](const auto& f) { return f.name == family.name; });
            ASSERT_NE(match, again.end()) << S(family.name);
            EXPECT_EQ(match->buildRevisions, family.buildRevisions);
            EXPECT_EQ(match->hashes, family.hashes);
            EXPECT_EQ(match->arch, family.arch);
            EXPECT_EQ(match->culture, family.culture);
            EXPECT_EQ(match->publicKeyToken, family.publicKeyToken);
        }
    }
}

TEST(InsertOrMerge, CollectsVersionsOfOneComponent) {
    auto key = [](const char* arch, const char* name, const char* token, const char* version,
                  const char* culture, const char* hash) {
        return QStringLiteral("%1_%2_%3_%4_%5_%6")
            .arg(QLatin1String(arch), QLatin1String(name), QLatin1String(token),
                 QLatin1String(version), QLatin1String(culture), QLatin1String(hash));
    };
    const char* foo = "microsoft-windows-foo";
    const char* h1 = "0123456789abcdef";
    const char* h2 = "fedcba9876543210";
    const char* otherToken = "6595b64144ccf1df";
    const struct {
        const char* what;
        QStringList keys;
        QStringList identities;  // per key; empty means ""
        // Per resulting family in list order: its build-revisions.
        QList<QStringList> expected;
    } cases[] = {
        {"two revisions of one build merge",
         {key("amd64", foo, kToken, "6.1.7601.17514", "none", h1),
          key("amd64", foo, kToken, "6.1.7601.17592", "none", h2)},
         {},
         {{"7601.17514", "7601.17592"}}},
        {"another culture is another family",
         {key("amd64", foo, kToken, "6.1.7601.17514", "none", h1),
          key("amd64", foo, kToken, "6.1.7601.17592", "none", h2),
          key("amd64", foo, kToken, "6.1.7601.17514", "en-us", h1),
          key("amd64", foo, kToken, "6.1.7601.17592", "en-us", h2)},
         {},
         {{"7601.17514", "7601.17592"}, {"7601.17514", "7601.17592"}}},
        {"the public key token takes no part",
         {key("amd64", foo, kToken, "6.1.7601.17514", "none", h1),
          key("amd64", foo, otherToken, "6.1.7601.17592", "none", h2)},
         {},
         {{"7601.17514", "7601.17592"}}},
        {"culture and name compare in lower case",
         {key("amd64", "Microsoft-Windows-Foo", kToken, "6.1.7601.17514", "EN-US", h1),
          key("amd64", foo, kToken, "6.1.7601.17592", "en-us", h2)},
         {},
         {{"7601.17514", "7601.17592"}}},
        {"arch, version line and identity separate",
         {key("amd64", foo, kToken, "6.1.7601.17514", "none", h1),
          key("x86", foo, kToken, "6.1.7601.17514", "none", h1),
          key("amd64", foo, kToken, "6.0.6002.18005", "none", h1),
          key("amd64", foo, kToken, "6.1.7601.17592", "none", h2),
          key("AMD64", foo, kToken, "6.1.7601.17600", "none", h2),
          key("amd64", foo, kToken, "6.1.7601.17700", "none", h2)},
         {"", "", "", "", "", "microsoft-windows-foo-full"},
         {{"7601.17514", "7601.17592"},
          {"7601.17514"},
          {"6002.18005"},
          {"7601.17600"},
          {"7601.17700"}}},
        {"the walk passes other cultures of the same name",
         {key("amd64", foo, kToken, "6.1.7601.17514", "none", h1),
          key("amd64", foo, kToken, "6.1.7601.17514", "en-us", h1),
          key("amd64", foo, kToken, "6.1.7601.17514", "zh-cn", h1),
          key("amd64", foo, kToken, "6.1.7601.17592", "none", h2)},
         {},
         {{"7601.17514", "7601.17592"}, {"7601.17514"}, {"7601.17514"}}},
        {"the walk stops at another name",
         {key("amd64", foo, kToken, "6.1.7601.17514", "none", h1),
          key("amd64", "microsoft-windows-goo", kToken, "6.1.7601.17514", "none", h1),
          key("amd64", foo, kToken, "6.1.7601.17592", "none", h2)},
         {},
         {{"7601.17514"}, {"7601.17514"}, {"7601.17592"}}},
        {"a 0.0 version is dropped",
         {key("amd64", foo, kToken, "6.1.7601.17514", "none", h1),
          key("amd64", foo, kToken, "6.1.0.0", "none", h2)},
         {},
         {{"7601.17514"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QList<ComponentFamily> list;
        for (qsizetype i = 0; i < c.keys.size(); ++i)
            InsertOrMerge(list, Parsed(c.keys[i], c.identities.value(i)));
        ASSERT_EQ(list.size(), c.expected.size());
        for (qsizetype i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].buildRevisions, c.expected[i]) << "family " << i;
            EXPECT_EQ(list[i].hashes.size(), list[i].buildRevisions.size());
            EXPECT_EQ(list[i].versionFlags, QList<int32_t>(list[i].buildRevisions.size(), 0));
        }
    }
}

TEST(InsertOrMerge, MergedVersionsKeepTheirFlagsAndHashes) {
    ComponentFamily a = Parsed(
        QStringLiteral("x86_microsoft-windows-foo_31bf3856ad364e35_6.1.7601.17514_none_aaaa"));
    ComponentFamily b = Parsed(
        QStringLiteral("x86_microsoft-windows-foo_31bf3856ad364e35_6.1.7601.17592_none_bbbb"));
    b.versionFlags[0] = 16;
    QList<ComponentFamily> list;
    InsertOrMerge(list, a);
    InsertOrMerge(list, b);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].hashes, (QStringList{"aaaa", "bbbb"}));
    EXPECT_EQ(list[0].versionFlags, (QList<int32_t>{0, 16}));
    EXPECT_EQ(S(list[0].FolderName(1)),
              "x86_microsoft-windows-foo_31bf3856ad364e35_6.1.7601.17592_none_bbbb");
}

// The scan merges split names without building a family per key first: the list must be the
// one the parsed families give, for names of every case and culture, identities and flags.
TEST(InsertOrMerge, SplitNamesGiveTheListsParsedFamiliesGive) {
    const QStringList names = {"microsoft-windows-foo", "Microsoft-Windows-Foo",
                               "microsoft-windows-goo", QString::fromUtf8("\xc4\xb0stanbul"),
                               QString::fromUtf8("i\xcc\x87stanbul")};
    const QStringList archs = {"amd64", "AMD64", "x86"};
    const QStringList versions = {"6.1.7601.17514", "6.1.7601.17592", "6.0.6002.18005", "6.1.0.0"};
    const QStringList cultures = {"none", "NONE", "en-US", QString::fromUtf8("\xc3\x84x")};
    const QStringList identities = {"", "microsoft-windows-foo", "microsoft-windows-bar"};
    std::mt19937 random(11);
    auto pick = [&](const QStringList& from) { return from[qsizetype(random() % from.size())]; };
    for (int round = 0; round < 2000; ++round) {
        QList<ComponentFamily> parsed, split;
        const int keys = 1 + int(random() % 30);
        for (int k = 0; k < keys; ++k) {
            const QString key = QStringLiteral("%1_%2_%3_%4_%5_%6")
                                    .arg(pick(archs), pick(names), QLatin1String(kToken),
                                         pick(versions), pick(cultures))
                                    .arg(k, 16, 16, QLatin1Char('0'));
            const QString identity = pick(identities);
            const int32_t flag = random() % 4 == 0 ? 16 : 0;
            ComponentFamily family = Parsed(key, identity);
            if (!family.versionFlags.isEmpty()) family.versionFlags[0] = flag;
            InsertOrMerge(parsed, family);
            const auto fields = tw::SplitComponentName(key);
            ASSERT_TRUE(fields.has_value()) << S(key);
            InsertOrMerge(split, *fields, identity, flag);
        }
        ASSERT_EQ(split.size(), parsed.size()) << "round " << round;
        for (qsizetype i = 0; i < split.size(); ++i) {
            const ComponentFamily& a = split[i];
            const ComponentFamily& b = parsed[i];
            EXPECT_EQ(a.arch, b.arch);
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.publicKeyToken, b.publicKeyToken);
            EXPECT_EQ(a.majorMinor, b.majorMinor);
            EXPECT_EQ(a.culture, b.culture);
            EXPECT_EQ(a.identityName, b.identityName);
            EXPECT_EQ(a.buildRevisions, b.buildRevisions);
            EXPECT_EQ(a.hashes, b.hashes);
            EXPECT_EQ(a.versionFlags, b.versionFlags);
            EXPECT_EQ(a.activeCount, b.activeCount);
            EXPECT_EQ(a.keepIndex, b.keepIndex);
        }
        if (::testing::Test::HasFailure()) break;
    }
}

ComponentFamily ThreeVersions(int64_t keepIndex) {
    ComponentFamily f;
    f.arch = "x86";
    f.name = "foo";
    f.publicKeyToken = kToken;
    f.majorMinor = "6.1";
    f.culture = "none";
    f.buildRevisions = {"7601.17514", "7601.17592", "7601.18000"};
    f.hashes = {"h0", "h1", "h2"};
    f.versionFlags = {0, 16, 32};
    f.keepIndex = keepIndex;
    return f;
}

TEST(ComponentFamily, RemoveVersionAdjustsKeepIndex) {
    const struct {
        int64_t keep;
        qsizetype remove;
        int64_t expectedKeep;
        QStringList expectedHashes;
    } cases[] = {
        {2, 1, 1, {"h0", "h2"}},       {1, 1, -1, {"h0", "h2"}},       {0, 1, 0, {"h0", "h2"}},
        {2, 0, 1, {"h1", "h2"}},       {2, 2, -1, {"h0", "h1"}},       {-1, 0, -1, {"h1", "h2"}},
        {2, 3, 2, {"h0", "h1", "h2"}}, {2, -1, 2, {"h0", "h1", "h2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep " << c.keep << " remove " << c.remove);
        ComponentFamily f = ThreeVersions(c.keep);
        const ComponentFamily before = f;
        f.RemoveVersion(c.remove);
        EXPECT_EQ(f.keepIndex, c.expectedKeep);
        EXPECT_EQ(f.hashes, c.expectedHashes);
        ASSERT_EQ(f.buildRevisions.size(), c.expectedHashes.size());
        ASSERT_EQ(f.versionFlags.size(), c.expectedHashes.size());
        // The three lists move together.
        for (qsizetype i = 0; i < f.hashes.size(); ++i) {
            const qsizetype old = before.hashes.indexOf(f.hashes[i]);
            EXPECT_EQ(f.buildRevisions[i], before.buildRevisions[old]);
            EXPECT_EQ(f.versionFlags[i], before.versionFlags[old]);
        }
    }
}

TEST(ComponentFamily, RemoveFamilyAtMovesTheLastIntoPlace) {
    auto named = [](std::initializer_list<const char*> names) {
        QList<ComponentFamily> list;
        for (const char* n : names) {
            ComponentFamily f;
            f.name = QString::fromLatin1(n);
            list.append(f);
        }
        return list;
    };
    auto names = [](const QList<ComponentFamily>& list) {
        QStringList out;
        for (const auto& f : list) out.append(f.name);
        return out;
    };
    QList<ComponentFamily> list = named({"a", "b", "c", "d"});
    tw::RemoveFamilyAt(list, 1);
    EXPECT_EQ(names(list), (QStringList{"a", "d", "c"}));
    tw::RemoveFamilyAt(list, 2);
    EXPECT_EQ(names(list), (QStringList{"a", "d"}));
    tw::RemoveFamilyAt(list, 2);
    tw::RemoveFamilyAt(list, -1);
    EXPECT_EQ(names(list), (QStringList{"a", "d"}));
    tw::RemoveFamilyAt(list, 0);
    tw::RemoveFamilyAt(list, 0);
    EXPECT_TRUE(list.isEmpty());
    tw::RemoveFamilyAt(list, 0);
}

TEST(ComponentFamily, HashedNamesAndDriverPattern) {
    const struct {
        const char* name;
        bool hashed;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789abcdef0123456789abcde", false},
        {"0123456789abcdef0123456789abcdef0", false},
        {"0123456789abcdeg0123456789abcdef", false},
        {"0123456789ABCDEF0123456789abcdef", false},
        {"microsoft-windows-foo", false},
        {"", false},
    };
    for (const auto& c : cases) {
        ComponentFamily f;
        f.name = QString::fromLatin1(c.name);
        EXPECT_EQ(f.IsHashedName(), c.hashed) << c.name;
    }
    // A hashed name as it comes out of a hive key name: lower-cased by the parser.
    EXPECT_TRUE(Parsed(QStringLiteral("x86_0123456789ABCDEF0123456789ABCDEF_31bf3856ad364e35_"
                                      "6.1.7601.17514_none_0123456789abcdef"))
                    .IsHashedName());

    const ComponentFamily driver = Parsed(
        QStringLiteral("amd64_netrtl.inf_31bf3856ad364e35_6.1.7601.17514_none_0123456789abcdef"));
    EXPECT_EQ(S(driver.DriverPackagePattern()), "netrtl.inf_amd64_*");
}

TEST(IsSafePathComponent, RefusesSeparatorsAndDotNames) {
    const struct {
        QString text;
        bool safe;
    } cases[] = {
        {"x86_microsoft-windows-a..ence-mitigations_31bf3856ad364e35_6.1.7601.17514_none_0123",
         true},
        {"..a", true},
        {"a..", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"x86_foo\\..\\..\\evil", false},
        {"x86_foo/../evil", false},
        {"\\", false},
        {"/", false},
        {QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::IsSafePathComponent(c.text), c.safe) << S(c.text);

    // A separator anywhere in a name of any length, however the check walks the text.
    const QString clean = QStringLiteral("amd64_microsoft-windows-foo_31bf3856ad364e35_6.1.7601");
    for (qsizetype length = 1; length <= clean.size(); ++length) {
        EXPECT_TRUE(tw::IsSafePathComponent(clean.left(length))) << length;
        for (qsizetype at = 0; at < length; ++at) {
            for (const char16_t bad : {u'\\', u'/', u'\0'}) {
                QString text = clean.left(length);
                text[at] = QChar(bad);
                EXPECT_FALSE(tw::IsSafePathComponent(text)) << length << " " << at;
            }
        }
    }

    // A hive key name may hold '/': it parses, and the folder name it gives is refused.
    const ComponentFamily f = Parsed(
        QStringLiteral("x86_foo/../../evil_31bf3856ad364e35_6.1.7601.17514_none_0123456789abcdef"));
    EXPECT_FALSE(tw::IsSafePathComponent(f.FolderName(0)));
    EXPECT_FALSE(tw::IsSafePathComponent(f.FolderName(1)));  // no such version: empty
}

}  // namespace

// Random version names for the indexed merges: few names, so that one name runs long (also
// past what is walked) and comes back later; cultures, archs, version lines and identities
// that make families of one name; names and cultures that differ only in case.
class RandomVersions {
  public:
    explicit RandomVersions(uint32_t seed) : random_(seed) {}
    struct Version {
        QString key;
        QString identity;
        int32_t flag = 0;
    };
    Version next() {
        static const QStringList names = {"microsoft-windows-foo",
                                          "Microsoft-Windows-Foo",
                                          "microsoft-windows-goo",
                                          "a..b",
                                          QString::fromUtf8("\xc4\xb0stanbul"),
                                          QString::fromUtf8("i\xcc\x87stanbul")};
        static const QStringList cultures = {"none",
                                             "NONE",
                                             "en-us",
                                             "de-de",
                                             "fr-fr",
                                             "ja-jp",
                                             "ko-kr",
                                             "zh-cn",
                                             "zh-tw",
                                             "pl-pl",
                                             "ru-ru",
                                             "sv-se",
                                             QString::fromUtf8("\xc3\x84x")};
        static const QStringList archs = {"amd64", "AMD64", "x86", "wow64"};
        static const QStringList lines = {"6.0", "6.1", "6.2"};
        static const QStringList identities = {"", "microsoft-windows-foo",
                                               "microsoft-windows-bar"};
        if (random_() % 10 == 0) name_ = pick(names);
        const QString version =
            random_() % 40 == 0
                ? QStringLiteral("0.0")
                : QStringLiteral("%1.%2").arg(7600 + random_() % 3).arg(16000 + random_() % 5000);
        Version v;
        v.key = QStringLiteral("%1_%2_%3_%4.%5_%6_%7")
                    .arg(pick(archs), name_, QLatin1String(kToken), pick(lines), version,
                         pick(cultures))
                    .arg(++count_, 16, 16, QLatin1Char('0'));
        v.identity = pick(identities);
        v.flag = random_() % 4 == 0 ? 16 : 0;
        return v;
    }
    uint32_t below(uint32_t n) { return random_() % n; }

  private:
    const QString& pick(const QStringList& from) {
        return from[qsizetype(random_() % from.size())];
    }
    std::mt19937 random_;
    QString name_ = QStringLiteral("microsoft-windows-foo");
    int count_ = 0;
};

ComponentFamily Flagged(const RandomVersions::Version& v) {
    ComponentFamily family = Parsed(v.key, v.identity);
    if (!family.versionFlags.isEmpty()) family.versionFlags[0] = v.flag;
    return family;
}

void ExpectSameLists(const QList<ComponentFamily>& got, const QList<ComponentFamily>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "family " << i);
        const ComponentFamily& a = got[i];
        const ComponentFamily& b = want[i];
        EXPECT_EQ(a.arch, b.arch);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.publicKeyToken, b.publicKeyToken);
        EXPECT_EQ(a.majorMinor, b.majorMinor);
        EXPECT_EQ(a.culture, b.culture);
        EXPECT_EQ(a.identityName, b.identityName);
        EXPECT_EQ(a.buildRevisions, b.buildRevisions);
        EXPECT_EQ(a.hashes, b.hashes);
        EXPECT_EQ(a.versionFlags, b.versionFlags);
        EXPECT_EQ(a.activeCount, b.activeCount);
        EXPECT_EQ(a.keepIndex, b.keepIndex);
        if (::testing::Test::HasFailure()) return;
    }
}

// The indexed merge against InsertOrMerge, in both forms, on lists that begin with families
// appended as they came (the same key twice: the last one merges) and go on by merging.
TEST(FamilyIndex, TheListsInsertOrMergeMakes) {
    for (uint32_t round = 0; round < 300; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        RandomVersions versions(round);
        QList<ComponentFamily> plain, indexed, plainSplit, indexedSplit;
        const uint32_t appended = versions.below(3) == 0 ? versions.below(40) : 0;
        for (uint32_t i = 0; i < appended; ++i) {
            const ComponentFamily family = Flagged(versions.next());
            if (family.buildRevisions.isEmpty()) continue;
            for (QList<ComponentFamily>* list : {&plain, &indexed, &plainSplit, &indexedSplit})
                list->append(family);
        }
        tw::FamilyIndex index(indexed), splitIndex(indexedSplit);
        const uint32_t merged = 1 + versions.below(round % 10 == 0 ? 3000 : 200);
        for (uint32_t i = 0; i < merged; ++i) {
            const RandomVersions::Version v = versions.next();
            const ComponentFamily family = Flagged(v);
            InsertOrMerge(plain, family);
            index.insertOrMerge(family);
            const auto fields = tw::SplitComponentName(v.key);
            ASSERT_TRUE(fields.has_value());
            InsertOrMerge(plainSplit, *fields, v.identity, v.flag);
            splitIndex.insertOrMerge(*fields, v.identity, v.flag);
        }
        ExpectSameLists(indexed, plain);
        ExpectSameLists(indexedSplit, plainSplit);
        if (HasFailure()) break;
    }
}

// The last family with a key, found through the index, against a search from the last family
// down, on lists that hold the same key several times.
TEST(FamilyKeyLookup, TheLastFamilyWithTheKey) {
    for (uint32_t round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        RandomVersions versions(1000 + round);
        QList<ComponentFamily> list, queries;
        const uint32_t size = versions.below(400);
        for (uint32_t i = 0; i < size + 50; ++i) {
            const ComponentFamily family = Flagged(versions.next());
            (i < size ? list : queries).append(family);
        }
        queries.append(list);
        const tw::FamilyKeyLookup lookup(list);
        for (const ComponentFamily& query : queries) {
            const ComponentFamily* want = nullptr;
            for (qsizetype t = list.size() - 1; t >= 0 && !want; --t) {
                const ComponentFamily& f = list[t];
                if (f.culture == query.culture && f.arch == query.arch &&
                    f.majorMinor == query.majorMinor && f.identityName == query.identityName &&
                    f.name == query.name)
                    want = &f;
            }
            ASSERT_EQ(lookup.last(query), want) << S(query.FolderName(0));
        }
    }
}
