// The streamline scan on parallel workers against the plain scan it stands for: its steps one
// after another, each manifest read by its path, the families merged by InsertOrMerge, the
// drivers, name rules and sizes taken one family at a time. Same lists in the same order, the
// same tree and the same Test.log, on built targets and on stores made for the edges.
#include "platform/drives.h"
#include "platform/files.h"
#include "streamline/inf_version.h"
#include "streamline/manifest_scan.h"
#include "streamline/text_lines.h"
#include "support/test_environment.h"
#include "target/target_builder.h"
#include "toolkit/scan_log.h"
#include "toolkit/sizes.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {

using namespace tw;

// The public key token shared by the generated component names, so that they differ only in the
// other fields.
const QString kToken = QStringLiteral("31bf3856ad364e35");

// ---- the plain scan ----------------------------------------------------------------------

std::vector<platform::FindEntry> PlainListing(const QString& folder, const QString& wildcard) {
    std::vector<platform::FindEntry> entries;
    platform::FindFiles(folder + u'\\' + wildcard, &entries);
    // The wildcard matches folders too; AStoreOfEdges makes a folder named folder.manifest to
    // exercise this.
    std::erase_if(entries, [](const platform::FindEntry& e) { return e.isFolder(); });
    // The sort is stable, so names that differ only in case keep the order in which FindFiles gave
    // them. That order decides which spelling is merged first.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.name.toUpper() < b.name.toUpper();
    });
    return entries;
}

// What reading the manifests yields: the merged families, before private builds and hashed names
// are taken out, and the log text for that stage.
struct PlainRead {
    QList<ComponentFamily> families;
    QString log;  // what the scan logs of the manifests it leaves out
};

// The first files of a store's manifests (all when files is negative).
PlainRead ReadPlainly(const QString& manifests, qsizetype files = -1) {
    PlainRead read;
    std::vector<platform::FindEntry> entries = PlainListing(manifests, "*.manifest");
    // The cut comes after sorting and before any name is judged, so files that are later left out
    // count towards the number as well.
    if (files >= 0 && size_t(files) < entries.size()) entries.resize(size_t(files));
    for (const platform::FindEntry& entry : entries) {
        // Without an identity the manifest is left out and only its file name is logged, with no
        // message in front.
        const std::optional<QString> identity = ManifestIdentity(manifests, entry.name);
        if (!identity) {
            read.log += entry.name + "\r\n";
            continue;
        }
        const std::optional<ComponentFamily> family = ParseComponentName(entry.name, *identity);
        // Names that do not parse, or that carry no build revision, are dropped without a log
        // line, unlike the two other ways of being left out.
        if (!family || family->buildRevisions.isEmpty()) continue;
        // The folder name is later joined into paths below WinSxS, so a name that is no safe path
        // component must not reach the pool. This case has a message in front of the file name.
        if (!IsSafePathComponent(family->FolderName(0))) {
            read.log += QStringLiteral("跳过不安全的组件名称：") + entry.name + "\r\n";
            continue;
        }
        // Merging follows the listing order, which therefore shapes both the order of the families
        // and the versions inside them.
        InsertOrMerge(read.families, *family);
    }
    return read;
}

void TakeInto(QList<ComponentFamily>& from, qsizetype i, StreamlineCategory& category,
              const QString& group) {
    // The family is copied into the group before it is removed. The language pass hands in
    // pool[i].culture as the group, a reference into the very element that goes, so the removal
    // has to come last.
    AddGroup(category, {group, {from[i]}});
    RemoveFamilyAt(from, i);
}

// Returns the characters from the given position up to the first stop character, or to the end if
// there is none. For "microsoft-windows-ime-korean-tip" with from = 22 and the stop "-" that is
// "korean".
QString After(const QString& text, qsizetype from, QStringView stops) {
    qsizetype end = from;
    while (end < text.size() && !stops.contains(text[end])) ++end;
    return text.mid(from, end - from);
}

// The classification steps one family at a time; returns the log, *notice when given.
QString ClassifyPlainly(StreamlineState& state, bool* notice) {
    // The passes share one pool and each takes its families out of it, so the order of the passes
    // decides who gets a family that fits several: a de-de font goes to the languages and never
    // reaches the fonts. The notice flag is only ever set here, so the caller has to start it at
    // false.
    QString log = QStringLiteral("开始筛选驱动文件\r\n");
    QList<ComponentFamily>& pool = state.pool;
    // Counting down keeps the indexes still to be visited valid when the family at i is removed.
    // It also leaves the drivers in the reverse order of the pool.
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        if (!pool[i].name.endsWith(".inf")) continue;
        state.drivers.append(pool[i]);
        RemoveFamilyAt(pool, i);
    }
    log += QStringLiteral("筛选驱动文件成功，开始将驱动分类\r\n");
    StreamlineCategory drivers{QStringLiteral("驱动"), {}};
    // Walking the reversed list backwards brings the drivers to their groups in pool order again.
    for (qsizetype i = state.drivers.size() - 1; i >= 0; --i) {
        const ComponentFamily& f = state.drivers[i];
        // The last version stands for the whole family; the .inf files of the earlier versions are
        // not looked at.
        const QString folderName = f.FolderName(f.versionCount() - 1);
        // A driver with an unsafe folder name, or with no .inf in its folder, stays in
        // state.drivers without a group, a log line or a notice.
        if (!IsSafePathComponent(folderName)) continue;
        const QString folder = state.root + "Windows\\WinSxS\\" + folderName;
        const std::vector<platform::FindEntry> infs = PlainListing(folder, "*.inf");
        if (infs.empty()) continue;
        // With several .inf files in the folder, the first one in upper-cased name order decides.
        const QString inf = folder + u'\\' + infs.front().name;
        QStringList lines;
        // An unreadable file is logged and raises the notice, but the family stays in
        // state.drivers.
        if (!ReadTextLines(inf, &lines)) {
            log += QStringLiteral("该文件无法打开！") + inf + "\r\n";
            *notice = true;
            continue;
        }
        const InfVersion version = ReadInfVersion(lines);
        // A missing Provider is handled differently from an unreadable file: the family is dropped
        // altogether, so it appears neither in state.drivers nor in a category.
        if (!version.provider) {
            log += QStringLiteral("该文件无法识别Provider！") + inf + "\r\n";
            *notice = true;
            RemoveFamilyAt(state.drivers, i);
            continue;
        }
        const QString& p = *version.provider;
        // ReadInfVersion gives lower case, so plain comparisons do. The short names must match
        // exactly, while "msft" and "mfg" may stand anywhere in the text. A match drops the
        // driver, so it is never offered in the tree.
        if (p == "v_ms" || p == "ms" || p == "microsoft" || p == "manu" || p.contains("msft") ||
            p.contains("mfg")) {
            RemoveFamilyAt(state.drivers, i);
            continue;
        }
        // A driver with a Provider but no Class is not lost: it goes into the group with the empty
        // name.
        TakeInto(state.drivers, i, drivers, version.className.value_or(QString()));
    }
    // Pairs of a class and the title shown for it. The order of the rows is also the order in
    // which these groups come first.
    const QStringList known[] = {{"hdc", "硬盘控制器"},          {"display", "显示适配器"},
                                 {"modem", "调制解调器"},        {"usb", "USB 驱动"},
                                 {"printer", "打印机驱动"},      {"image", "摄像头驱动"},
                                 {"scsiadapter", "SCSI 适配器"}, {"system", "系统设备"}};
    // The next slot for a known class. Each one found is renamed and swapped there, so the group
    // it displaces moves to the place it left: net, mouse, hdc becomes hdc, mouse, net, with hdc
    // under its new title. The other groups therefore need not keep their order.
    qsizetype front = 0;
    for (const QStringList& k : known) {
        for (qsizetype g = 0; g < drivers.groups.size(); ++g) {
            if (drivers.groups[g].name != k[0]) continue;
            drivers.groups[g].name = k[1];
            drivers.groups.swapItemsAt(g, front++);
            break;
        }
    }
    // A category that caught nothing is left out, so positions in state.categories depend on what
    // the store holds.
    const auto append = [&state](StreamlineCategory& c) {
        if (!c.groups.isEmpty()) state.categories.append(c);
    };
    append(drivers);
    log += QStringLiteral("驱动文件分类成功，开始挑选语言文件\r\n");

    StreamlineCategory languages{QStringLiteral("语言"), {}};
    // Neutral, zh-cn and en-us families stay for the later passes; other cultures are grouped by
    // culture whatever their name says.
    for (qsizetype i = pool.size() - 1; i >= 0; --i)
        if (!QStringList{"none", "zh-cn", "en-us"}.contains(pool[i].culture))
            TakeInto(pool, i, languages, pool[i].culture);
    append(languages);
    log += QStringLiteral("语言文件挑选完成，开始字体文件\r\n");

    StreamlineCategory fonts{QStringLiteral("字体"), {}};
    const QString trueType = "microsoft-windows-font-truetype-";
    const QString coreFonts = "microsoft-windows-b..core-fonts-";
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QString name = pool[i].name;
        if (name.startsWith(trueType)) {
            const QString font = name.mid(trueType.size());
            // These six fonts leave the pool without entering a group, so they can neither be
            // picked nor be caught by a later pass.
            if (QStringList{"tahoma", "simsun", "simsunb", "simkai", "simhei", "simfang"}.contains(
                    font))
                RemoveFamilyAt(pool, i);
            else
                TakeInto(pool, i, fonts, font);
        } else if (name.startsWith(coreFonts)) {
            const QString font = name.mid(coreFonts.size());
            // The two boot fonts, unlike the six above, stay in the pool. A name ending in
            // "core-fonts-jpn-boot" gives the group "jpn-boot".
            if (font != "chs-boot" && font != "eng-boot") TakeInto(pool, i, fonts, font);
        }
    }
    append(fonts);

    StreamlineCategory ime{QStringLiteral("输入法"), {}};
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QString key = FamilyKey(pool[i]);
        if (key.contains("-ime-"))
            TakeInto(pool, i, ime, After(key, key.indexOf("-ime-") + 5, u"-"));
    }
    append(ime);

    StreamlineCategory programs{QStringLiteral("不常用的程序"), {}};
    // Each rule sweeps the whole remaining pool before the next one starts, so the earlier rule
    // wins: a key with both "speech" and "-defender-" in it lands in the speech group.
    const std::pair<QString, std::function<bool(const ComponentFamily&)>> rules[] = {
        {"自然语言", [](const auto& f) { return FamilyKey(f).contains("naturallanguage6"); }},
        {"轻松传送",
         [](const auto& f) {
             // This rule compares the identity name itself and not the family key the other rules
             // use, so a family that has no identity cannot match.
             return f.identityName == "microsoft-windows-migrationwizardapplication";
         }},
        {"语音控制",
         [](const auto& f) {
             return FamilyKey(f) == "microsoft-windows-shenzhouttsvoicecommon" ||
                    FamilyKey(f).contains("speech");
         }},
        {"Windows Mail（会影响Outlook的正常使用）",
         [](const auto& f) {
             // The hyphens on both sides matter: "microsoft-windows-mail-app" matches, a key that
             // merely ends in "-mail" does not.
             return FamilyKey(f).startsWith("microsoft-windows-wab-") ||
                    FamilyKey(f).contains("-mail-");
         }},
        {"Windows Defender", [](const auto& f) { return FamilyKey(f).contains("-defender-"); }},
    };
    for (const auto& [name, belongs] : rules) {
        // The members are gathered first and handed over in one AddGroup call, since the whole
        // sweep shares one fixed title.
        StreamlineGroup group{name, {}};
        for (qsizetype i = pool.size() - 1; i >= 0; --i) {
            if (!belongs(pool[i])) continue;
            group.members.append(pool[i]);
            RemoveFamilyAt(pool, i);
        }
        if (!group.members.isEmpty()) AddGroup(programs, group);
    }
    append(programs);

    StreamlineCategory tablet{QStringLiteral("TabletPC（删除后会无法使用Metro App）"), {}};
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QString key = FamilyKey(pool[i]);
        // The part after the 10 characters of "-tabletpc-" names the group and ends at a hyphen,
        // underscore or dot: "-tabletpc-inputpanel.x" gives "inputpanel" and "-tabletpc-ink_y"
        // gives "ink".
        if (key.contains("-tabletpc-"))
            TakeInto(pool, i, tablet, After(key, key.indexOf("-tabletpc-") + 10, u"-_."));
    }
    append(tablet);
    return log;
}

// The reference result. The tree has one entry per category of the state, in the same order, and
// likewise for groups and families.
struct PlainScan {
    StreamlineState state;
    QList<StreamlineTreeCategory> tree;
    QString log;  // Test.log after its byte-order mark
    bool notice = false;
};

PlainScan ScanPlainly(const QString& root) {
    PlainScan scan;
    // The root has to end in a backslash, because the paths below are made by appending
    // "Windows\\..." straight to it.
    scan.state.root = root;
    PlainRead read = ReadPlainly(root + "Windows\\WinSxS\\Manifests");
    // The lines about left-out manifests belong between the opening line and the first line of the
    // classification; the whole text is compared later, so the order counts.
    scan.log = QStringLiteral("开始检查manifest(高级制定)。\r\n\r\n") + read.log;
    scan.state.pool = read.families;
    QList<ComponentFamily>& pool = scan.state.pool;
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QStringList& builds = pool[i].buildRevisions;
        const bool privateBuild = std::any_of(builds.begin(), builds.end(), [](const QString& b) {
            // Ten characters with the dot at index 5 mean five digits before it and four after, as
            // in "12345.6789". An ordinary "7601.17514" is also ten long but has its dot at index
            // 4 and stays.
            return b.size() == 10 && b[5] == u'.';
        });
        // One private build among its revisions removes the family with all its versions. This
        // happens before the classification, so such a family cannot turn up as a driver or a
        // language either.
        if (privateBuild || pool[i].IsHashedName()) RemoveFamilyAt(pool, i);
    }
    scan.log += ClassifyPlainly(scan.state, &scan.notice);
    scan.log += QStringLiteral("字体文件完成，开始装载任务\r\n");
    for (const StreamlineCategory& category : scan.state.categories) {
        StreamlineTreeCategory c;
        for (const StreamlineGroup& group : category.groups) {
            StreamlineTreeGroup g;
            for (const ComponentFamily& family : group.members) {
                // Sizes add up from family to group to category as exact byte counts, and only the
                // texts are rounded. Summing formatted sizes would drift from the totals shown.
                const uint64_t bytes = EstimateFamilySize(root, family);
                g.families.append({FormatSize(bytes) + " :" + family.name, bytes});
                g.bytes += bytes;
            }
            // The group and category texts can only be made once their members are summed, as the
            // total is part of the text.
            g.text = FormatSize(g.bytes) + "      " + group.name;
            c.bytes += g.bytes;
            c.groups.append(g);
        }
        c.text = category.title + "\t:" + FormatSize(c.bytes);
        scan.tree.append(c);
    }
    scan.log += QStringLiteral("装载任务完成\r\n");
    return scan;
}

// ---- comparing ---------------------------------------------------------------------------

QStringList Names(const QList<ComponentFamily>& families) {
    // One string per family holds its identity, each version's folder name and each version's
    // flag, so a single comparison covers them all and a failure prints readably.
    QStringList names;
    for (const ComponentFamily& f : families) {
        QStringList versions;
        for (qsizetype i = 0; i < f.versionCount(); ++i)
            versions << f.FolderName(i) + "/" + QString::number(f.versionFlags[i]);
        names << f.identityName + "=" + versions.join(u',');
    }
    return names;
}

void ExpectSameFamilies(const QList<ComponentFamily>& got, const QList<ComponentFamily>& want) {
    const QStringList a = Names(got), b = Names(want);
    // A failed ASSERT returns from this helper only. The caller goes on, so one run can show
    // differences in several lists.
    ASSERT_EQ(a.size(), b.size());
    for (qsizetype i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].toStdString(), b[i].toStdString()) << i;
}

// The sizes are asserted before each loop because the loops index both sides by the same number;
// names, texts and bytes only use EXPECT, so later differences are still reported.
void ExpectSameScan(const StreamlineState& state, const QList<StreamlineTreeCategory>& tree,
                    const PlainScan& plain) {
    ExpectSameFamilies(state.pool, plain.state.pool);
    ExpectSameFamilies(state.drivers, plain.state.drivers);
    ASSERT_EQ(state.categories.size(), plain.state.categories.size());
    for (qsizetype c = 0; c < state.categories.size(); ++c) {
        const StreamlineCategory& got = state.categories[c];
        const StreamlineCategory& want = plain.state.categories[c];
        SCOPED_TRACE(want.title.toStdString());
        EXPECT_EQ(got.title, want.title);
        ASSERT_EQ(got.groups.size(), want.groups.size());
        for (qsizetype g = 0; g < got.groups.size(); ++g) {
            EXPECT_EQ(got.groups[g].name, want.groups[g].name);
            ExpectSameFamilies(got.groups[g].members, want.groups[g].members);
        }
    }
    ASSERT_EQ(tree.size(), plain.tree.size());
    for (qsizetype c = 0; c < tree.size(); ++c) {
        EXPECT_EQ(tree[c].text, plain.tree[c].text);
        EXPECT_EQ(tree[c].bytes, plain.tree[c].bytes);
        ASSERT_EQ(tree[c].groups.size(), plain.tree[c].groups.size());
        for (qsizetype g = 0; g < tree[c].groups.size(); ++g) {
            const StreamlineTreeGroup& a = tree[c].groups[g];
            const StreamlineTreeGroup& b = plain.tree[c].groups[g];
            EXPECT_EQ(a.text, b.text);
            ASSERT_EQ(a.families.size(), b.families.size());
            for (qsizetype f = 0; f < a.families.size(); ++f) {
                EXPECT_EQ(a.families[f].text, b.families[f].text);
                EXPECT_EQ(a.families[f].bytes, b.families[f].bytes);
            }
        }
    }
}

// Stands in for the user: it never cancels, confirms each message and counts the notices put off
// until later.
class QuietView final : public StreamlineScanView {
  public:
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        if (event.kind == ProgressKind::Item) steps.push_back(event.done);
        return ProgressAnswer::Continue;
    }
    int showMessage(const Message&) override { return kIdOk; }
    void showNoticeLater(const Message&) override { ++notices; }
    std::vector<uint64_t> steps;
    int notices = 0;
};

// Problems come back as text in parentheses. The caller compares the result with the expected log,
// so a missing file shows up as a readable difference.
QString ReadLog(const QString& hostRoot) {
    QFile file(hostRoot + "/Test.log");
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("(no Test.log)");
    const QByteArray bytes = file.readAll();
    if (!bytes.startsWith("\xFF\xFE")) return QStringLiteral("(no byte-order mark)");
    // Skips the two bytes of the mark and counts in 16-bit units: a file of 10 bytes has 4 of
    // them. The bytes are taken in the machine's own order, so this needs a little-endian host.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                              (bytes.size() - 2) / 2);
}

// Drive D has to be mapped to hostRoot before the call, as both scans read through the drive while
// the log is fetched from the host folder.
void ExpectSameAsPlainScan(const QString& hostRoot) {
    const PlainScan plain = ScanPlainly("D:\\");
    StreamlineState state;
    state.root = "D:\\";
    QuietView view;
    QList<StreamlineTreeCategory> tree;
    StreamlineTimings timings;
    // Without the progress pause the scan does not wait between its reports.
    timings.progressPause = 0;
    ScanManifests(state, view, &tree, timings);
    ExpectSameScan(state, tree, plain);
    EXPECT_EQ(ReadLog(hostRoot).toStdString(), plain.log.toStdString());
    // The plain scan keeps a flag and not a count: however many drivers could not be read, one
    // notice is expected.
    EXPECT_EQ(view.notices, plain.notice ? 1 : 0);
}

// ---- stores ------------------------------------------------------------------------------

class PlainScanTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // working environment.
    void SetUp() override { ASSERT_TRUE(env.ok()) << env.error().toStdString(); }
    // Writes to the host folder directly, so host must be set first. Without a text the manifest
    // is empty, and only its name tells anything.
    void Manifest(const QString& name, const QByteArray& text = {}) {
        ASSERT_TRUE(tw::testing::WriteHostFile(host + "/Windows/WinSxS/Manifests/" + name, text));
    }
    tw::testing::TestEnvironment env;
    QString host;
};

TEST_F(PlainScanTest, BuiltTargetsWithTheirOptionalFamilies) {
    for (uint32_t seed : {1u, 2u, 7u}) {
        SCOPED_TRACE(seed);
        host = env.makeFolder(QStringLiteral("t%1").arg(seed));
        tw::testing::TargetOptions options;
        options.seed = seed;
        // Two small targets and one of 300 families, to give the parallel scan pieces of different
        // sizes.
        options.families = seed == 7 ? 300 : 40;
        options.withOptionalFamilies = true;
        options.catalogueBytes = 0;
        tw::testing::TargetManifest manifest;
        QString error;
        // The folder made above is removed again, so the target is built at a path that is only
        // reserved.
        QDir(host).removeRecursively();
        ASSERT_TRUE(tw::testing::BuildTarget(host, options, &manifest, &error))
            << error.toStdString();
        // Drive D moves to the new folder in each round; otherwise the scans would read the target
        // of the round before.
        platform::DriveMap::instance().setDrive('D', host);
        ExpectSameAsPlainScan(host);
    }
}

// Names that sort alike in any case, one name over thousands of versions (so that the merge's
// pieces meet inside it), abbreviated names with and without an identity, names that are not
// components, 0.0 versions, private builds and links.
TEST_F(PlainScanTest, AStoreOfEdges) {
    host = env.addDrive('D');
    // A fixed seed gives the same store on each run, since the standard fixes the sequence of
    // mt19937.
    std::mt19937 random(5);
    int serial = 0;
    // A counter written as 16 hex digits, beginning with 0000000000000001, keeps the file names
    // distinct even when all other fields agree.
    const auto hash = [&serial] { return QStringLiteral("%1").arg(++serial, 16, 16, QChar('0')); };
    const QStringList cultures = {"none", "en-us", "de-de", "fr-fr", "ja-jp", "ko-kr", "zh-cn"};
    for (int f = 0; f < 1800; ++f) {
        // Runs of one name in both cases, some several hundred versions long.
        const bool longRun = f % 300 == 7;
        const QString name = QStringLiteral("%1-part%2")
                                 .arg(f % 2 ? "Microsoft-Windows" : "microsoft-windows")
                                 .arg(f / 2, 4, 10, QChar('0'));
        const int versions = longRun ? 400 : 1 + int(random() % 3);
        for (int v = 0; v < versions; ++v) {
            const QString culture = cultures[qsizetype(random() % cultures.size())];
            Manifest(QStringLiteral("amd64_%1_%2_6.%3.7601.%4_%5_%6.manifest")
                         .arg(name, kToken)
                         .arg(random() % 4)
                         .arg(17514 + v)
                         .arg(culture, hash()));
        }
    }
    const QByteArray identity =
        "<?xml version=\"1.0\"?>\r\n<assembly>\r\n<assemblyIdentity name=\"Microsoft-Windows-"
        "Speech-Full\" version=\"6.1.7601.17514\"/>\r\n";
    for (int v = 0; v < 30; ++v) {
        // The files with v = 3, 10, 17 and 24 have an abbreviated name and no identity to complete
        // it; the other 26 all name the same full identity.
        Manifest(QStringLiteral("x86_microsoft-windows-s..ch-full_%1_6.1.7601.%2_none_%3.manifest")
                     .arg(kToken)
                     .arg(17514 + v)
                     .arg(hash()),
                 v % 7 == 3 ? QByteArray("<assembly/>") : identity);
    }
    Manifest("not-a-component.manifest");
    Manifest(QStringLiteral("x86_zero_%1_6.1.0.0_none_%2.manifest").arg(kToken, hash()));
    // The revision 12345.6789 is a private build. The name contains "speech", so the family would
    // show up in the speech group if it were not removed first.
    Manifest(QStringLiteral("x86_private-speech_%1_6.1.12345.6789_none_%2.manifest")
                 .arg(kToken, hash()));
    // Two builds of one name that differ in case, the first with its extension in upper case as
    // well.
    Manifest(QStringLiteral("x86_MICROSOFT-windows-ime-korean_%1_6.1.7601.1_none_%2.MANIFEST")
                 .arg(kToken, hash()));
    Manifest(QStringLiteral("x86_microsoft-windows-ime-korean_%1_6.1.7601.2_none_%2.manifest")
                 .arg(kToken, hash()));
    // A folder that matches the manifest wildcard and must not be read as a manifest.
    ASSERT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/Manifests/folder.manifest"));
    // The link points to nothing, so the listing has a name whose text cannot be opened; the name
    // is abbreviated, which makes the text matter.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(host +
                                                     "/Windows/WinSxS/Manifests/"
                                                     "x86_a..b_" +
                                                     kToken + "_6.1.7601.1_none_ab.manifest")
                                       .constData()),
              0);
    ExpectSameAsPlainScan(host);
}

// A stop at a step leaves the families and the log of the files before it.
TEST_F(PlainScanTest, ReadingStopsAtAStep) {
    host = env.addDrive('D');
    for (int f = 0; f < 2500; ++f) {
        // Every ninth file has an abbreviated name, and half of those have no identity: f = 0 has
        // one, f = 9 has none. The 278 abbreviated names sort before the "part-" names, so all of
        // them lie ahead of the first stop.
        const bool abbreviated = f % 9 == 0;
        Manifest(QStringLiteral("x86_%1%2_%3_6.1.7601.%4_none_%5.manifest")
                     .arg(abbreviated ? "a..b-" : "part-")
                     .arg(f / 3, 4, 10, QChar('0'))
                     .arg(kToken)
                     .arg(17514 + f % 3)
                     .arg(f, 16, 16, QChar('0')),
                 f % 18 == 0 ? "<assemblyIdentity name=\"Full-Name\"/>" : "");
    }
    const QString manifests = "D:\\Windows\\WinSxS\\Manifests";
    // Stops at the first step, at the last one, and not at all: steps count from 1, so 0 matches
    // none.
    for (int stopAt : {1, 3, 0}) {
        SCOPED_TRACE(stopAt);
        std::vector<int> steps;
        const StoreManifests read = ReadStoreManifests(manifests, [&](int step) {
            steps.push_back(step);
            // Returning false asks the reader to stop at this step.
            return step != stopAt;
        });
        EXPECT_EQ(read.stopped, stopAt != 0);
        std::vector<int> want = {1, 2, 3};
        if (stopAt) want.resize(size_t(stopAt));
        EXPECT_EQ(steps, want);
        // A step falls on each 700th file, and a stop leaves that file unread: stopping at step 1
        // keeps 699 files and at step 3 keeps 2099. With 2500 files there is no fourth step.
        const PlainRead plain = ReadPlainly(manifests, stopAt ? 700 * stopAt - 1 : -1);
        ExpectSameFamilies(read.families, plain.families);
        QString log;
        for (const StoreManifests::Skipped& s : read.skipped) log += s.name + "\r\n";
        EXPECT_EQ(log, plain.log);
    }
}

// The listing's order against names sorted by their upper-case forms, on names beyond ASCII
// that upper-case to other lengths and names that differ only in case.
TEST(SortAsListed, TheOrderOfUpperCasedNames) {
    std::mt19937 random(3);
    const QStringList pieces = {"a",
                                "A",
                                "b",
                                "_",
                                ".",
                                "z",
                                "Z",
                                "~",
                                QString::fromUtf8("\xc3\x9f"),           // ß: SS
                                QString::fromUtf8("\xc5\xbf"),           // long s
                                QString::fromUtf8("\xc4\xb1"),           // dotless i
                                QString::fromUtf8("\xe7\xbb\x84"),       // 组
                                QString::fromUtf8("\xef\xbd\x81"),       // fullwidth a
                                QString::fromUtf8("\xf0\x9f\x98\x80")};  // beyond the BMP
    // The counts run from 0 to 2999, so empty and short lists are possible too. Names of one to
    // six pieces from so small a set often repeat or differ only in case.
    for (int round = 0; round < 200; ++round) {
        QStringList names;
        const int count = int(random() % 3000);
        for (int i = 0; i < count; ++i) {
            QString name;
            const int length = 1 + int(random() % 6);
            for (int c = 0; c < length; ++c) name += pieces[qsizetype(random() % pieces.size())];
            names << name;
        }
        std::vector<platform::NameListing::Entry> entries;
        // The random kind marks entries whose names are equal, so a sort that swaps them is caught
        // by the comparison of kinds below.
        for (const QString& name : names)
            entries.push_back({name, platform::EntryKind(random() % 3)});
        // The copy has to be made before SortAsListed, which sorts its list in place.
        std::vector<platform::NameListing::Entry> want = entries;
        std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
            // Whole names are upper-cased before comparing, which can change their length: ß
            // counts as SS and so sorts after b and before z.
            return a.name.toString().toUpper() < b.name.toString().toUpper();
        });
        SortAsListed(&entries);
        ASSERT_EQ(entries.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(entries[i].name, want[i].name) << round << " " << i;
            ASSERT_EQ(entries[i].kind, want[i].kind) << round << " " << i;
        }
    }
}

// The name rules against the plain passes on pools of every kind of name.
TEST(ClassifyComponents, TheNameRulesAsThePlainPasses) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    // The pools are made in memory; the drive is needed for the scan log opened below.
    env.addDrive('D');
    std::mt19937 random(8);
    // None of these names ends in ".inf", so the driver pass takes nothing and no driver folder
    // has to exist.
    const QStringList names = {"microsoft-windows-font-truetype-arial",
                               "microsoft-windows-font-truetype-simsun",
                               "microsoft-windows-font-truetype-tahoma",
                               "microsoft-windows-b..core-fonts-chs-boot",
                               "microsoft-windows-b..core-fonts-jpn-boot",
                               "microsoft-windows-ime-korean-tip",
                               "microsoft-windows-ime-japanese",
                               "microsoft-windows-naturallanguage6-base",
                               "microsoft-windows-speech-engine",
                               "microsoft-windows-shenzhouttsvoicecommon",
                               "microsoft-windows-wab-core",
                               "microsoft-windows-mail-app",
                               "microsoft-windows-x-mail-y",
                               "microsoft-windows-defender-core",
                               "microsoft-windows-tabletpc-inputpanel.x",
                               "microsoft-windows-tabletpc-ink_y",
                               "microsoft-windows-kernel",
                               "microsoft-windows-help"};
    const QStringList identities = {"", "", "microsoft-windows-migrationwizardapplication",
                                    "microsoft-windows-ime-chinese-full",
                                    "microsoft-windows-speech-defender-"};
    // Five of the seven entries pass the language step, so enough families are left for the name
    // rules that follow.
    const QStringList cultures = {"none", "none", "none", "zh-cn", "en-us", "de-de", "fr-fr"};
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        StreamlineState state, plain;
        state.root = plain.root = "D:\\";
        const int count = int(random() % 400);
        for (int i = 0; i < count; ++i) {
            ComponentFamily f;
            f.arch = "x86";
            f.name = names[qsizetype(random() % names.size())];
            f.publicKeyToken = kToken;
            f.majorMinor = "6.1";
            f.culture = cultures[qsizetype(random() % cultures.size())];
            f.identityName = identities[qsizetype(random() % identities.size())];
            // The running number gives each family its own revision and hash. Without it, families
            // with the same name would look alike and a wrong order among them would go unnoticed.
            f.buildRevisions = {QStringLiteral("7601.%1").arg(i)};
            f.hashes = {QStringLiteral("%1").arg(i, 16, 16, QChar('0'))};
            f.versionFlags = {0};
            state.pool.append(f);
        }
        // Both sides need the same start, and ClassifyComponents takes families out of its pool,
        // so the copy comes first.
        plain.pool = state.pool;
        ScanLog log;
        ASSERT_TRUE(OpenScanLog(log, "D:\\"));
        ClassifyComponents(state, log, {});
        CloseScanLog(log);
        bool notice = false;
        ClassifyPlainly(plain, &notice);
        ExpectSameFamilies(state.pool, plain.pool);
        ASSERT_EQ(state.categories.size(), plain.categories.size());
        for (qsizetype c = 0; c < state.categories.size(); ++c) {
            ASSERT_EQ(state.categories[c].groups.size(), plain.categories[c].groups.size());
            for (qsizetype g = 0; g < state.categories[c].groups.size(); ++g) {
                EXPECT_EQ(state.categories[c].groups[g].name, plain.categories[c].groups[g].name);
                ExpectSameFamilies(state.categories[c].groups[g].members,
                                   plain.categories[c].groups[g].members);
            }
        }
        // Stops after the first round that fails, as the remaining rounds would mostly repeat the
        // same difference.
        if (HasFailure()) break;
    }
}

}  // namespace
