// The streamline scan on a small real component store: manifests (some abbreviated), version
// folders with INF files, the classification and the tree.
#include "platform/files.h"
#include "streamline/manifest_scan.h"
#include "streamline/streamline_messages.h"
#include "support/special_files.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace tw;

class RecordingView final : public StreamlineScanView {
  public:
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
        return cancelAt >= 0 && int(events.size()) > cancelAt ? ProgressAnswer::Cancel
                                                              : ProgressAnswer::Continue;
    }
    int showMessage(const Message& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message.id);
        return kIdOk;
    }
    void showNoticeLater(const Message& message) override {
        std::lock_guard lock(mutex);
        notices.push_back(message.id);
    }
    std::mutex mutex;
    std::vector<ProgressEvent> events;
    std::vector<int> messages;
    std::vector<int> notices;
    int cancelAt = -1;
};

const QString kToken = QStringLiteral("31bf3856ad364e35");

std::string Sorted(QStringList names) {
    names.sort();
    return names.join(' ').toStdString();
}

class StreamlineScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        host = env.addDrive('D');
        state.root = QStringLiteral("D:\\");
        ASSERT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/Manifests"));
    }
    // A version of a component: its manifest (with content for abbreviated names) and its
    // folder; returns the folder's host path.
    QString Version(const QString& arch, const QString& name, const QString& version,
                    const QString& culture = "none", const QByteArray& manifest = {}) {
        const QString folder = QStringLiteral("%1_%2_%3_%4_%5_%6")
                                   .arg(arch, name, kToken, version, culture,
                                        QString("%1").arg(++hashes, 16, 16, QChar('0')));
        EXPECT_TRUE(tw::testing::WriteHostFile(
            host + "/Windows/WinSxS/Manifests/" + folder + ".manifest", manifest));
        EXPECT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/" + folder));
        return host + "/Windows/WinSxS/" + folder;
    }
    QString Driver(const QString& name, const QByteArray& inf) {
        const QString folder = Version("amd64", name, "6.1.7601.17514");
        EXPECT_TRUE(tw::testing::WriteHostFile(folder + "/" + name, inf));
        return folder;
    }
    StreamlineScanResult Scan() {
        StreamlineTimings timings;
        timings.progressPause = 0;
        return ScanManifests(state, view, &tree, timings);
    }
    QStringList Titles() const {
        QStringList titles;
        for (const auto& c : state.categories) titles << c.title;
        return titles;
    }
    const StreamlineCategory* Category(const QString& title) const {
        for (const auto& c : state.categories)
            if (c.title == title) return &c;
        return nullptr;
    }
    static QStringList GroupNames(const StreamlineCategory* c) {
        QStringList names;
        if (c)
            for (const auto& g : c->groups) names << g.name;
        return names;
    }
    static QStringList Members(const StreamlineCategory* c, const QString& group) {
        QStringList names;
        if (c)
            for (const auto& g : c->groups)
                if (g.name == group)
                    for (const auto& f : g.members) names << f.name;
        return names;
    }
    QStringList PoolNames() const {
        QStringList names;
        for (const auto& f : state.pool) names << f.name;
        return names;
    }
    QString Log() const {
        QFile file(host + "/Test.log");
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_TRUE(bytes.startsWith("\xFF\xFE"));
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                                  (bytes.size() - 2) / 2);
    }

    tw::testing::TestEnvironment env;
    QString host;
    StreamlineState state;
    RecordingView view;
    QList<StreamlineTreeCategory> tree;
    int hashes = 0;
};

TEST_F(StreamlineScanTest, DriversAreOfferedByClassUnlessTheSystemProvidesThem) {
    QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    Driver("msdisp.inf", "[Version]\r\nClass = Display\r\nProvider = %MSFT%\r\n");
    Driver("contoso.inf",
           utf16(QStringLiteral("; a comment\r\n[version]\r\nProvider = \"Contoso\" ; maker\r\n"
                                "Class=Display\r\n")));
    Driver("acmenet.inf", "[Version]\r\nClassGuid={4d36e972}\r\nClass=Net\r\nProvider=Acme\r\n");
    Driver("acmehdc.inf", "[Version]\r\nClass=HDC\r\nProvider=Acme\r\n");
    Driver("noclass.inf", "[Version]\r\nProvider=Acme\r\n");
    Driver("noprov.inf", "[Version]\r\nClass=Usb\r\n");
    Version("amd64", "noinf.inf", "6.1.7601.17514");  // a folder without an INF
    ASSERT_EQ(Scan(), StreamlineScanResult::Loaded);

    ASSERT_EQ(Titles(), QStringList{"驱动"});
    const StreamlineCategory* drivers = Category("驱动");
    // The known classes first, in their table's order, then the others as found.
    const QStringList groups = GroupNames(drivers);
    ASSERT_EQ(groups.size(), 4);
    EXPECT_EQ(groups.mid(0, 2), QStringList({"硬盘控制器", "显示适配器"}));
    EXPECT_EQ(QSet<QString>(groups.begin() + 2, groups.end()), QSet<QString>({"net", ""}));
    EXPECT_EQ(Members(drivers, "显示适配器"), QStringList{"contoso.inf"});
    EXPECT_EQ(Members(drivers, "net"), QStringList{"acmenet.inf"});
    EXPECT_EQ(Members(drivers, ""), QStringList{"noclass.inf"});
    // The INF without a provider is logged and noticed once; the folder without one stays.
    EXPECT_TRUE(Log().contains(QStringLiteral("该文件无法识别Provider！D:\\Windows\\WinSxS\\")));
    EXPECT_EQ(view.notices, std::vector<int>{int(StreamlineMessage::UnreadableFilesSkipped)});
    ASSERT_EQ(state.drivers.size(), 1);
    EXPECT_EQ(state.drivers[0].name, "noinf.inf");
}

TEST_F(StreamlineScanTest, NamesThatAreDroppedKeptAndReadFromTheManifest) {
    // Read for its identity name: abbreviated names only.
    Version("x86", "microsoft-windows-a..ence-mitigations", "6.1.7601.17514", "none",
            "<?xml version=\"1.0\"?>\r\n<assembly>\r\n<assemblyIdentity name=\"Microsoft-Windows-"
            "Application-Experience-Mitigations-Speech\" version=\"6.1.7601.17514\"/>\r\n");
    Version("x86", "microsoft-windows-b..ression-unreadable", "6.1.7601.17514", "none",
            "<assembly/>");
    Version("x86", "microsoft-windows-plain-speech", "6.1.7601.17514", "none", "not xml at all");
    // A five-digit build with a four-digit revision is dropped, a four-digit build kept.
    Version("x86", "microsoft-windows-privatebuild-speech", "6.1.12345.6789");
    Version("x86", "microsoft-windows-publicbuild-speech", "6.1.7601.23456");
    Version("x86", "0123456789abcdef0123456789abcdef", "6.1.7601.17514");  // hashed
    Version("x86", "microsoft-windows-font-truetype-simsun", "6.1.7601.17514");
    Version("x86", "microsoft-windows-font-truetype-arial", "6.1.7601.17514");
    Version("x86", "microsoft-windows-b..core-fonts-chs-boot", "6.1.7601.17514", "none",
            "<assemblyIdentity name=\"Microsoft-Windows-Boot-Core-Fonts-CHS-Boot\"/>");
    Version("x86", "microsoft-windows-b..core-fonts-jpn-boot", "6.1.7601.17514", "none",
            "<assemblyIdentity name=\"Microsoft-Windows-Boot-Core-Fonts-JPN-Boot\"/>");
    Version("x86", "microsoft-windows-kernel", "6.1.7601.17514");
    ASSERT_EQ(Scan(), StreamlineScanResult::Loaded);

    const StreamlineCategory* programs = Category("不常用的程序");
    EXPECT_EQ(Sorted(Members(programs, "语音控制")),
              "microsoft-windows-a..ence-mitigations microsoft-windows-plain-speech "
              "microsoft-windows-publicbuild-speech");
    EXPECT_EQ(Sorted(GroupNames(Category("字体"))), "arial jpn-boot");
    EXPECT_EQ(Sorted(PoolNames()),
              "microsoft-windows-b..core-fonts-chs-boot microsoft-windows-kernel");
    const QString log = Log();
    EXPECT_TRUE(log.contains("microsoft-windows-b..ression-unreadable")) << log.toStdString();
    EXPECT_FALSE(log.contains("plain-speech"));
}

TEST_F(StreamlineScanTest, CategoriesInTheirOrderWithTheirGroups) {
    Version("x86", "microsoft-windows-tabletpc-inputpanel", "6.1.7601.17514");
    Version("x86", "microsoft-windows-defender-core", "6.1.7601.17514");
    Version("x86", "microsoft-windows-wab-app", "6.1.7601.17514");
    Version("x86", "microsoft-windows-naturallanguage6-base", "6.1.7601.17514");
    Version("x86", "microsoft-windows-ime-korean-core", "6.1.7601.17514");
    Version("x86", "microsoft-windows-ime-japanese-tip", "6.1.7601.17514");
    Version("x86", "microsoft-windows-font-truetype-arial", "6.1.7601.17514");
    Version("x86", "microsoft-windows-help", "6.1.7601.17514", "de-de");
    Version("x86", "microsoft-windows-help", "6.1.7601.17514", "zh-cn");
    Driver("acme.inf", "[Version]\r\nClass=Usb\r\nProvider=Acme\r\n");
    ASSERT_EQ(Scan(), StreamlineScanResult::Loaded);
    EXPECT_EQ(Titles(), QStringList({"驱动", "语言", "字体", "输入法", "不常用的程序",
                                     "TabletPC（删除后会无法使用Metro App）"}));
    EXPECT_EQ(GroupNames(Category("驱动")), QStringList{"USB 驱动"});
    EXPECT_EQ(GroupNames(Category("语言")), QStringList{"de-de"});
    EXPECT_EQ(GroupNames(Category("输入法")), QStringList({"korean", "japanese"}));
    EXPECT_EQ(
        GroupNames(Category("不常用的程序")),
        QStringList({"自然语言", "Windows Mail（会影响Outlook的正常使用）", "Windows Defender"}));
    EXPECT_EQ(GroupNames(Category("TabletPC（删除后会无法使用Metro App）")),
              QStringList{"inputpanel"});
    EXPECT_EQ(Log(), QStringLiteral("开始检查manifest(高级制定)。\r\n\r\n开始筛选驱动文件\r\n"
                                    "筛选驱动文件成功，开始将驱动分类\r\n"
                                    "驱动文件分类成功，开始挑选语言文件\r\n"
                                    "语言文件挑选完成，开始字体文件\r\n"
                                    "字体文件完成，开始装载任务\r\n装载任务完成\r\n"));
    EXPECT_TRUE(view.notices.empty());
    // The tree: texts and estimates of every level, in the same order.
    ASSERT_EQ(tree.size(), state.categories.size());
    EXPECT_EQ(tree[0].text, "驱动\t:" + QString("14KB"));
    EXPECT_EQ(tree[0].groups[0].families[0].text, "14KB :acme.inf");
    EXPECT_TRUE(tree[0].groups[0].text.endsWith("      USB 驱动"));
}

TEST_F(StreamlineScanTest, SizeEstimateMeasuresTheFirstVersionForEveryVersion) {
    const QString first = Version("x86", "microsoft-windows-ime-big", "6.1.7601.17514");
    Version("x86", "microsoft-windows-ime-big", "6.1.7601.17600");
    Version("x86", "microsoft-windows-ime-big", "6.1.7601.17700");
    ASSERT_TRUE(tw::testing::WriteHostFile(first + "/big.dll", QByteArray(1 << 20, 'x')));
    ASSERT_EQ(Scan(), StreamlineScanResult::Loaded);
    ASSERT_EQ(tree.size(), 1);
    EXPECT_EQ(tree[0].groups[0].families[0].bytes, uint64_t(3 * (1048576 + 14450.5)));
    EXPECT_EQ(tree[0].groups[0].families[0].text, "3.04MB :microsoft-windows-ime-big");
}

TEST_F(StreamlineScanTest, NothingToOfferAndProgress) {
    for (int i = 0; i < 1500; ++i)
        Version("x86", QString("microsoft-windows-part%1").arg(i), "6.1.7601.17514");
    ASSERT_EQ(Scan(), StreamlineScanResult::NothingToOffer);
    EXPECT_EQ(view.messages, std::vector<int>{int(StreamlineMessage::NothingToOffer)});
    EXPECT_TRUE(tree.isEmpty());
    // 36 steps: one per 700 manifests, then the full bar, then empty.
    std::vector<uint64_t> items;
    for (const ProgressEvent& e : view.events)
        if (e.kind == ProgressKind::Item) items.push_back(e.done);
    EXPECT_EQ(view.events.front().kind, ProgressKind::Begin);
    EXPECT_EQ(view.events.front().total, 36u);
    EXPECT_EQ(items, (std::vector<uint64_t>{1, 2, 36}));
    EXPECT_EQ(view.events.back().kind, ProgressKind::Reset);
}

TEST_F(StreamlineScanTest, ACancelStopsTheScanAndAMissingLogEndsIt) {
    Version("x86", "microsoft-windows-ime-a", "6.1.7601.17514");
    view.cancelAt = 0;
    EXPECT_EQ(Scan(), StreamlineScanResult::Cancelled);
    EXPECT_TRUE(state.categories.isEmpty());
    view.cancelAt = -1;
    // Test.log cannot be created: a folder stands in its place.
    QFile::remove(host + "/Test.log");
    ASSERT_TRUE(QDir().mkpath(host + "/Test.log"));
    view.events.clear();
    EXPECT_EQ(Scan(), StreamlineScanResult::NoLog);
    EXPECT_EQ(view.messages, std::vector<int>{int(StreamlineMessage::ScanLogNotCreated)});
}

TEST_F(StreamlineScanTest, AnInfOrManifestThatIsNoPlainFileIsOneThatCannotBeOpened) {
    using tw::testing::SpecialFile;
    const SpecialFile kinds[] = {
        SpecialFile::Fifo, SpecialFile::Socket,       SpecialFile::CharacterDevice,
        SpecialFile::Link, SpecialFile::DanglingLink, SpecialFile::Sparse};
    for (SpecialFile kind : kinds) {
        SCOPED_TRACE(tw::testing::SpecialFileName(kind));
        QDir(host + "/Windows").removeRecursively();
        ASSERT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/Manifests"));
        QString why;
        const QString driver = Driver("acme.inf", "[Version]\r\nClass=Usb\r\nProvider=Acme\r\n");
        if (!tw::testing::MakeSpecialFile(driver + "/acme.inf", kind, &why)) {
            EXPECT_EQ(kind, SpecialFile::CharacterDevice) << why.toStdString();
            continue;
        }
        const QString manifest =
            Version("x86", "microsoft-windows-a..ence-mitigations", "6.1.7601.17514") + ".manifest";
        const QString manifestName = QFileInfo(manifest).fileName();
        ASSERT_TRUE(tw::testing::MakeSpecialFile(host + "/Windows/WinSxS/Manifests/" + manifestName,
                                                 kind, &why))
            << why.toStdString();
        view.notices.clear();
        ASSERT_EQ(Scan(), StreamlineScanResult::NothingToOffer);

        // Logged as the scan logs a file it cannot open, the notice given once; neither kept.
        const QString log = Log();
        const QString inf = "D:\\Windows\\WinSxS\\" + QFileInfo(driver).fileName() + "\\acme.inf";
        EXPECT_TRUE(log.contains(QStringLiteral("该文件无法打开！") + inf + "\r\n"))
            << log.toStdString();
        EXPECT_TRUE(log.contains("\r\n" + manifestName + "\r\n")) << log.toStdString();
        EXPECT_EQ(view.notices, std::vector<int>{int(StreamlineMessage::UnreadableFilesSkipped)});
        EXPECT_TRUE(state.categories.isEmpty());
        EXPECT_FALSE(PoolNames().contains("microsoft-windows-a..ence-mitigations"));
        ASSERT_EQ(state.drivers.size(), 1);  // its class is not known
    }
}

}  // namespace
