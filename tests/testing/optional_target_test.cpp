// The optional components of a built target and the second tree of a repair, read back from
// disk without the builder.
#include "target_test_support.h"

#include <QDir>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace tw::testing;

const QString kWinSxS = QStringLiteral("Windows\\WinSxS\\");

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const TargetFamily* FindFamily(const TargetManifest& m, const QString& name,
                               const QString& culture = QStringLiteral("none")) {
    for (const TargetFamily& f : m.families)
        if (f.name == name && f.culture == culture) return &f;
    return nullptr;
}

QString KeptPath(const TargetFamily& f, const QString& file) {
    return kWinSxS + f.versions[f.keepIndex].keyName + u'\\' + file;
}

class OptionalTargetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        TargetOptions o;
        o.seed = 5;
        o.families = 30;
        o.withOptionalFamilies = true;
        target = new TargetManifest;
        QString error;
        ASSERT_TRUE(BuildTarget(dir->path() + QStringLiteral("/t"), o, target, &error))
            << error.toStdString();
    }
    static void TearDownTestSuite() {
        delete target;
        delete dir;
    }
    static QTemporaryDir* dir;
    static TargetManifest* target;
};

QTemporaryDir* OptionalTargetTest::dir = nullptr;
TargetManifest* OptionalTargetTest::target = nullptr;

TEST_F(OptionalTargetTest, DriverInfFilesInEveryForm) {
    const TargetManifest& m = *target;
    struct Case {
        const char* stem;
        QByteArray head;    // the file's first bytes
        QStringList lines;  // in the decoded text
        const char* group;  // expected group; "-" when not offered
    };
    const QList<Case> cases = {
        {"ctmedia", "; ", {"Provider=%Contoso%"}, "media"},
        {"msdispx", "; ", {"Class = Display", "Provider = %MSFT%"}, "-"},
        {"fabdisp",
         "; ",
         {"Provider = \"Fabrikam\" ; supplied by the vendor", "Class=Display"},
         "显示适配器"},
        {"athnet", "; ", {"ClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}", "Class=Net"}, "net"},
        {"intusb", QByteArray("\xFF\xFE;\0", 4), {"Class=USB", "Provider=%Intel%"}, "USB 驱动"},
        {"bcmbth", QByteArray("\xFE\xFF\0;", 4), {"Class=Bluetooth"}, "bluetooth"},
        {"lsisas", "\xEF\xBB\xBF;", {"Class=SCSIAdapter"}, "SCSI 适配器"},
        {"hwmodem", "; ", {"Provider=华为", "Class=Modem"}, "调制解调器"},
        {"mvhdc",
         "; ",
         {"; Class=Commented ; a line that gives nothing", "  Class = HDC ; storage controllers"},
         "硬盘控制器"},
        {"logicam", "; ", {"Class=\"Image\"", "Provider=\"Logitech\""}, "摄像头驱动"},
        {"mssysx", "; ", {"Provider=Microsoft"}, "-"},
        {"mfgkbd", "; ", {"Provider=%Mfg%"}, "-"},
        {"acmenc", "; ", {"Provider=%Acme%"}, ""},
        {"noprov", "; ", {"Class=Printer"}, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        const TargetFamily* f = FindFamily(m, QLatin1String(c.stem) + QStringLiteral(".inf"));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->offeredCategory.isEmpty(), QLatin1String(c.group) == QLatin1String("-"));
        if (!f->offeredCategory.isEmpty()) {
            EXPECT_EQ(f->offeredCategory, QStringLiteral("驱动"));
            EXPECT_EQ(f->offeredGroup, QString::fromUtf8(c.group));
        }
        for (const TargetVersion& v : f->versions) {
            const QString inf = m.hostPath(kWinSxS + v.keyName + u'\\' + f->name);
            const QByteArray bytes = ReadBytes(inf);
            EXPECT_TRUE(bytes.startsWith(c.head)) << bytes.left(8).toHex().toStdString();
            EXPECT_EQ(uint64_t(bytes.size()), v.files[0].bytes);
            QString text;
            if (bytes.startsWith("\xFF\xFE"))
                text = QString(QStringDecoder(QStringDecoder::Utf16LE)(bytes.mid(2)));
            else if (bytes.startsWith("\xFE\xFF"))
                text = QString(QStringDecoder(QStringDecoder::Utf16BE)(bytes.mid(2)));
            else if (QLatin1String(c.stem) == QLatin1String("hwmodem"))
                text = QString(QStringDecoder("GBK")(bytes));
            else
                text = QString::fromUtf8(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
            const QStringList lines = text.split(QStringLiteral("\r\n"));
            const qsizetype section = lines.indexOf(QStringLiteral("[Version]"));
            ASSERT_GT(section, 0) << "comments stand before [Version]";
            for (const QString& line : c.lines)
                EXPECT_GT(lines.indexOf(line), section) << line.toStdString();
        }
    }
    // The GBK file is not UTF-8.
    const TargetFamily* modem = FindFamily(m, QStringLiteral("hwmodem.inf"));
    ASSERT_NE(modem, nullptr);
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QByteArray gbk = ReadBytes(m.hostPath(KeptPath(*modem, modem->name)));
    const QString asUtf8 = utf8(gbk);
    EXPECT_TRUE(utf8.hasError());
    EXPECT_TRUE(
        QString(QStringDecoder("GBK")(gbk)).contains(QStringLiteral("; 调制解调器驱动程序\r\n")));
}

TEST_F(OptionalTargetTest, MissingAndUnreadableInf) {
    const TargetManifest& m = *target;
    const TargetFamily* missing = FindFamily(m, QStringLiteral("noinfdrv.inf"));
    const TargetFamily* locked = FindFamily(m, QStringLiteral("lockinf.inf"));
    ASSERT_NE(missing, nullptr);
    ASSERT_NE(locked, nullptr);
    EXPECT_TRUE(missing->offeredCategory.isEmpty());
    EXPECT_TRUE(locked->offeredCategory.isEmpty());
    const QString folder = m.hostPath(kWinSxS + missing->versions[0].keyName);
    EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.inf")}, QDir::AllEntries).isEmpty());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("noinfdrv.sys")});

    // Listed as an entry of the folder, but no open call succeeds, not even root's.
    const QString socket = m.hostPath(KeptPath(*locked, locked->name));
    const struct stat st = StatOf(socket);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    const int fd = ::open(QFile::encodeName(socket).constData(), O_RDONLY | O_NONBLOCK);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST_F(OptionalTargetTest, DriverFilesAreLinkedIntoInfAndDrivers) {
    const TargetManifest& m = *target;
    int drivers = 0;
    for (const TargetFamily& f : m.families) {
        if (f.kind != FamilyKind::Driver || f.infForm == InfForm::Generated) continue;
        if (f.infForm == InfForm::Missing || f.infForm == InfForm::Unreadable) continue;
        ++drivers;
        const QString stem = f.name.chopped(4);
        const ino_t inf = StatOf(m.hostPath(KeptPath(f, f.name))).st_ino;
        const ino_t sys = StatOf(m.hostPath(KeptPath(f, stem + QStringLiteral(".sys")))).st_ino;
        EXPECT_EQ(StatOf(m.hostPath(QStringLiteral("Windows\\inf\\") + f.name)).st_ino, inf);
        EXPECT_EQ(StatOf(m.hostPath(QStringLiteral("Windows\\System32\\drivers\\") + stem + ".sys"))
                      .st_ino,
                  sys);
        // Every driver has its .pnf but one, whose move must not stop a relocation.
        const bool pnf =
            QFileInfo(m.hostPath(QStringLiteral("Windows\\inf\\") + stem + QStringLiteral(".pnf")))
                .isFile();
        EXPECT_EQ(pnf, f.name != QLatin1String("fabdisp.inf")) << f.name.toStdString();
    }
    EXPECT_EQ(drivers, 15);
    // The camera driver's resources begin with its name and stay unclassified.
    const TargetFamily* resources =
        FindFamily(m, QStringLiteral("logicam.inf.resources"), QStringLiteral("zh-cn"));
    ASSERT_NE(resources, nullptr);
    EXPECT_TRUE(resources->keptInPool);
    EXPECT_EQ(
        StatOf(m.hostPath(QStringLiteral("Windows\\System32\\drivers\\zh-CN\\logicam.sys.mui")))
            .st_ino,
        StatOf(m.hostPath(KeptPath(*resources, QStringLiteral("logicam.sys.mui")))).st_ino);
}

TEST_F(OptionalTargetTest, OptionalFamiliesWithTheirNamesAndIdentityLines) {
    const TargetManifest& m = *target;
    QMap<QString, QStringList> offered;  // category -> groups
    int abbreviated = 0;
    for (const TargetFamily& f : m.families) {
        if (!f.offeredCategory.isEmpty()) offered[f.offeredCategory] << f.offeredGroup;
        // The ordinary families take none of the names streamlining looks for.
        if (f.kind == FamilyKind::Regular && f.offeredCategory.isEmpty() && !f.keptInPool) {
            for (const char* word : {"-ime-", "-defender-", "-tabletpc-", "-mail-", "speech"})
                EXPECT_FALSE(f.identityName.contains(QLatin1String(word)) &&
                             !f.name.startsWith(QLatin1String("microsoft-windows-font")))
                    << f.identityName.toStdString();
        }
        if (!f.abbreviated()) continue;
        for (const TargetVersion& v : f.versions) {
            const QString text = QString::fromUtf8(ReadBytes(
                m.hostPath(kWinSxS + QStringLiteral("Manifests\\") + v.keyName + ".manifest")));
            const bool identity = text.contains(QStringLiteral("<assemblyIdentity name=\"")) &&
                                  text.toLower().contains(u'"' + f.identityName + u'"');
            EXPECT_EQ(identity, !f.abbreviatedUnreadable) << v.keyName.toStdString();
            ++abbreviated;
        }
    }
    EXPECT_GT(abbreviated, 0);
    for (QStringList& groups : offered) groups.sort();
    EXPECT_EQ(offered.value(QStringLiteral("语言")), QStringList({"de-de", "ja-jp"}));
    EXPECT_EQ(offered.value(QStringLiteral("字体")), QStringList({"arial", "jpn-boot", "verdana"}));
    EXPECT_EQ(offered.value(QStringLiteral("输入法")),
              QStringList({"japanese", "korean", "traditional"}));
    EXPECT_EQ(offered.value(QStringLiteral("TabletPC（删除后会无法使用Metro App）")),
              QStringList({"inputpanel", "journal"}));
    EXPECT_EQ(offered.value(QStringLiteral("不常用的程序")).size(), 7);
    // Never offered and not kept: simsun and tahoma; kept: chs-boot.
    const TargetFamily* simsun =
        FindFamily(m, QStringLiteral("microsoft-windows-font-truetype-simsun"));
    ASSERT_NE(simsun, nullptr);
    EXPECT_TRUE(simsun->offeredCategory.isEmpty());
    EXPECT_FALSE(simsun->keptInPool);
    const TargetFamily* chs =
        FindFamily(m, QStringLiteral("microsoft-windows-b..core-fonts-chs-boot"));
    ASSERT_NE(chs, nullptr);
    EXPECT_TRUE(chs->keptInPool);
    EXPECT_EQ(StatOf(m.hostPath(QStringLiteral("Windows\\Boot\\Fonts\\chs_boot.ttf"))).st_ino,
              StatOf(m.hostPath(KeptPath(*chs, QStringLiteral("chs_boot.ttf")))).st_ino);
}

TEST_F(OptionalTargetTest, SameSeedSameTree) {
    TargetOptions o;
    o.seed = 5;
    o.families = 30;
    o.withOptionalFamilies = true;
    QString error;
    const QString again = dir->path() + QStringLiteral("/again");
    ASSERT_TRUE(BuildTarget(again, o, nullptr, &error)) << error.toStdString();
    EXPECT_EQ(TreeSignature(target->hostDir), TreeSignature(again));
}

std::string Lines(const QMap<QString, QStringList>& map) {
    QStringList lines;
    for (auto it = map.begin(); it != map.end(); ++it)
        lines << it.key() + QStringLiteral(": ") + it.value().join(u' ');
    return lines.join(u'\n').toStdString();
}

// Manifest names without their hash, per family name.
QMap<QString, QStringList> VersionsByFamily(const TargetManifest& m) {
    QMap<QString, QStringList> out;
    for (const TargetFamily& f : m.families)
        for (const TargetVersion& v : f.versions)
            out[f.arch + u'_' + f.name + u'_' + f.culture] << v.buildRevision;
    return out;
}

TEST(RepairSourceTest, TheSourceDiffersInTheChosenFamiliesOnly) {
    QTemporaryDir dir;
    TargetOptions o;
    o.seed = 9;
    o.families = 40;
    TargetManifest first, source;
    QString error;
    ASSERT_TRUE(BuildTarget(dir.path() + QStringLiteral("/t"), o, &first, &error))
        << error.toStdString();
    o.repairSource = true;
    ASSERT_TRUE(BuildTarget(dir.path() + QStringLiteral("/s"), o, &source, &error))
        << error.toStdString();
    ASSERT_EQ(source.sourceMoreVersions.size(), 2);
    ASSERT_EQ(source.sourceFewerVersions.size(), 1);
    ASSERT_EQ(source.sourceOnly.size(), 1);
    ASSERT_EQ(source.targetOnly.size(), 1);

    // Read back from the manifest folders of both trees.
    auto onDisk = [](const TargetManifest& m) {
        QMap<QString, QStringList> out;
        for (const QString& name : QDir(m.hostPath(QStringLiteral("Windows\\WinSxS\\Manifests")))
                                       .entryList(QDir::Files)) {
            const QStringList parts = name.split(u'_');
            static const QRegularExpression hashed(QStringLiteral("^[0-9a-f]{32}$"));
            if (parts.size() != 6 || hashed.match(parts[1]).hasMatch()) continue;  // deployments
            const QString version = parts[3].section(u'.', 2);
            out[parts[0] + u'_' + parts[1] + u'_' + parts[4]] << version;
        }
        for (QStringList& v : out) v.sort();
        return out;
    };
    const QMap<QString, QStringList> a = onDisk(first), b = onDisk(source);
    QMap<QString, QStringList> planned = VersionsByFamily(source);
    for (QStringList& v : planned) v.sort();
    planned.remove(QStringLiteral("amd64_microsoft.vc90.crt_none"));
    QMap<QString, QStringList> bWithout = b;
    bWithout.remove(QStringLiteral("amd64_microsoft.vc90.crt_none"));
    EXPECT_EQ(Lines(bWithout), Lines(planned));
    QStringList differing, onlyInFirst;
    for (auto it = a.begin(); it != a.end(); ++it) {
        if (!b.contains(it.key())) {
            onlyInFirst << it.key().section(u'_', 1, -2);
            continue;
        }
        if (b.value(it.key()) == it.value()) continue;
        const QString name = it.key().section(u'_', 1, -2);
        differing << name;
        const int more = int(b.value(it.key()).size()) - int(it.value().size());
        EXPECT_EQ(more, source.sourceMoreVersions.contains(name) ? 1 : -1) << name.toStdString();
    }
    differing.sort();
    QStringList expected = source.sourceMoreVersions + source.sourceFewerVersions;
    expected.sort();
    EXPECT_EQ(differing, expected);
    EXPECT_EQ(onlyInFirst, source.targetOnly);
    QStringList onlyInSource;
    for (auto it = b.begin(); it != b.end(); ++it)
        if (!a.contains(it.key())) onlyInSource << it.key().section(u'_', 1, -2);
    EXPECT_EQ(onlyInSource, source.sourceOnly);
}

}  // namespace
