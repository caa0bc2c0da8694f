// Update repair on two small real trees: the source's versions that differ from the target's
// are moved into the time-stamped folder under the source's LDR_File_BackUp.
#include "viewer/repair.h"
#include "platform/files.h"
#include "support/test_environment.h"
#include "viewer/repair_messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace tw;

const QString kToken = QStringLiteral("31bf3856ad364e35");
const QDateTime kTime(QDate(2014, 1, 5), QTime(9, 5));
const QString kStamp = QStringLiteral("2014年-1月-5日 9点 5分");

class RecordingRepairView final : public RepairView {
  public:
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        std::lock_guard lock(mutex);
        if (event.kind == ProgressKind::Status) statuses << event.text;
        return ProgressAnswer::Continue;
    }
    int showMessage(const Message& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message);
        return kIdOk;
    }
    std::vector<int> ids() {
        std::lock_guard lock(mutex);
        std::vector<int> result;
        for (const Message& m : messages) result.push_back(m.id);
        return result;
    }
    std::mutex mutex;
    std::vector<Message> messages;
    QStringList statuses;
};

class RepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        target = env.addDrive('D');
        source = env.addDrive('E');
    }
    void TearDown() override { platform::SetFaultHook(nullptr); }
    // A version in a tree: manifest and folder with one file; the hash follows the tree.
    static QString Version(const QString& host, const QString& name, const QString& version,
                           const QByteArray& manifest = "<assembly/>") {
        const QString folder =
            QStringLiteral("x86_%1_%2_%3_none_%4")
                .arg(name, kToken, version, QString::number(qHash(host + version), 16).right(8))
                .replace(QStringLiteral("_none_"), QStringLiteral("_none_00000000"));
        EXPECT_TRUE(tw::testing::WriteHostFile(
            host + "/Windows/WinSxS/Manifests/" + folder + ".manifest", manifest));
        EXPECT_TRUE(tw::testing::WriteHostFile(host + "/Windows/WinSxS/" + folder + "/a.dll",
                                               folder.toUtf8()));
        return folder;
    }
    RepairResult Run() { return RunRepair("D:\\", "E:\\", view, kTime); }
    QString Backup() const { return source + "/LDR_File_BackUp/" + kStamp; }
    bool Moved(const QString& folder) const {
        return QFileInfo(Backup() + "/Windows/WinSxS/" + folder).isDir() &&
               QFileInfo::exists(Backup() + "/Windows/WinSxS/Manifests/" + folder + ".manifest") &&
               !QFileInfo::exists(source + "/Windows/WinSxS/" + folder) &&
               !QFileInfo::exists(source + "/Windows/WinSxS/Manifests/" + folder + ".manifest");
    }
    bool InPlace(const QString& folder) const {
        return QFileInfo(source + "/Windows/WinSxS/" + folder).isDir() &&
               QFileInfo::exists(source + "/Windows/WinSxS/Manifests/" + folder + ".manifest");
    }

    tw::testing::TestEnvironment env;
    QString target, source;
    RecordingRepairView view;
};

TEST_F(RepairTest, TheBackupFolderIsNamedByTheLocalTime) {
    EXPECT_EQ(RepairBackupFolder("E:\\", kTime), "E:\\LDR_File_BackUp\\" + kStamp + "\\");
}

TEST_F(RepairTest, OnlyFamiliesOfBothTreesWithOtherVersionsMove) {
    // Same versions; only in the source; only in the target; A+B against A; A against A+B.
    Version(target, "same", "6.1.7601.17514");
    const QString same = Version(source, "same", "6.1.7601.17514");
    const QString onlySource = Version(source, "onlysource", "6.1.7601.17514");
    Version(target, "onlytarget", "6.1.7601.17514");
    Version(target, "targetmore", "6.1.7600.16385");
    Version(target, "targetmore", "6.1.7601.17514");
    const QString lessA = Version(source, "targetmore", "6.1.7600.16385");
    Version(target, "sourcemore", "6.1.7600.16385");
    const QString moreA = Version(source, "sourcemore", "6.1.7600.16385");
    const QString moreB = Version(source, "sourcemore", "6.1.7601.17514");

    const RepairResult result = Run();
    EXPECT_EQ(result.backupFolder, "E:\\LDR_File_BackUp\\" + kStamp + "\\");
    EXPECT_TRUE(InPlace(same));
    EXPECT_TRUE(InPlace(onlySource));
    EXPECT_TRUE(Moved(lessA));
    EXPECT_TRUE(Moved(moreA));
    EXPECT_TRUE(Moved(moreB));
    EXPECT_EQ(result.moved.size(), 3);
    EXPECT_EQ(view.ids(), std::vector<int>{int(RepairMessage::Done)});
    // The target is never touched.
    EXPECT_EQ(QDir(target + "/Windows/WinSxS/Manifests").count(), 2 + 5);
}

TEST_F(RepairTest, SameVersionsMoveNothingButTheFoldersAreMade) {
    Version(target, "same", "6.1.7601.17514");
    const QString same = Version(source, "same", "6.1.7601.17514");
    const RepairResult result = Run();
    EXPECT_TRUE(result.moved.isEmpty());
    EXPECT_TRUE(InPlace(same));
    for (const char* folder :
         {"Windows/System32/DriverStore/FileRepository", "Windows/WinSxS/Manifests"})
        EXPECT_TRUE(QFileInfo(Backup() + "/" + folder).isDir()) << folder;
    EXPECT_EQ(view.ids(), std::vector<int>{int(RepairMessage::Done)});
}

TEST_F(RepairTest, AnUnreadableAbbreviatedManifestIsNotCompared) {
    const QByteArray identity =
        "<assembly>\r\n  <assemblyIdentity name=\"Microsoft-Windows-Audio-Mitigations\" />\r\n";
    Version(target, "microsoft-windows-a..ence-mitigations", "6.1.7600.16385", identity);
    Version(target, "microsoft-windows-a..ence-mitigations", "6.1.7601.17514", identity);
    const QString readable =
        Version(source, "microsoft-windows-a..ence-mitigations", "6.1.7600.16385", identity);
    // Read as the same family: it differs and moves.
    Run();
    EXPECT_TRUE(Moved(readable));

    // The same source manifest, now unreadable: the family is skipped.
    QDir(source).removeRecursively();
    source = env.addDrive('F');
    const QString unreadable =
        Version(source, "microsoft-windows-a..ence-mitigations", "6.1.7600.16385", identity);
    platform::SetFaultHook([](platform::FileOperation op, const QString& path) {
        return op == platform::FileOperation::Open && path.startsWith("F:") &&
                       path.endsWith(".manifest")
                   ? platform::Error::AccessDenied
                   : platform::Error::None;
    });
    const RepairResult result = RunRepair("D:\\", "F:\\", view, kTime);
    platform::SetFaultHook(nullptr);
    EXPECT_TRUE(result.moved.isEmpty());
    EXPECT_TRUE(InPlace(unreadable));
}

TEST_F(RepairTest, TheSourceMustHoldWindowsAndDifferFromTheTargetText) {
    ASSERT_TRUE(QDir().mkpath(target + "/Windows"));
    EXPECT_FALSE(IsRepairSource("D:\\", "D:\\"));
    EXPECT_TRUE(IsRepairSource("D:\\", "d:\\"));   // letter case makes it another text
    EXPECT_FALSE(IsRepairSource("D:\\", "E:\\"));  // no Windows folder
    ASSERT_TRUE(QDir().mkpath(source + "/Windows"));
    EXPECT_TRUE(IsRepairSource("D:\\", "E:\\"));

    // d: against D: is the same tree: every family is the same, nothing moves.
    const QString same = Version(target, "same", "6.1.7601.17514");
    const RepairResult result = RunRepair("D:\\", "d:\\", view, kTime);
    EXPECT_TRUE(result.moved.isEmpty());
    EXPECT_TRUE(QFileInfo(target + "/Windows/WinSxS/" + same).isDir());
}

TEST_F(RepairTest, AnEarlierRunsFileInTheBackupIsNotReplaced) {
    Version(target, "fam", "6.1.7600.16385");
    const QString a = Version(source, "fam", "6.1.7601.17514");
    // The same minute's folder already holds another manifest of that name.
    ASSERT_TRUE(tw::testing::WriteHostFile(
        Backup() + "/Windows/WinSxS/Manifests/" + a + ".manifest", "earlier"));
    const RepairResult result = Run();
    QFile earlier(Backup() + "/Windows/WinSxS/Manifests/" + a + ".manifest");
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), "earlier");
    EXPECT_TRUE(QFileInfo::exists(source + "/Windows/WinSxS/Manifests/" + a + ".manifest"));
    ASSERT_EQ(result.moved.size(), 1);
    EXPECT_EQ(result.moved[0].folder, a);
    EXPECT_TRUE(result.moved[0].manifest.isEmpty());
}

TEST_F(RepairTest, AManifestWithoutAWholeNameIsSkippedAndLogged) {
    const QByteArray identity =
        "<assembly>\r\n  <assemblyIdentity name=\"Microsoft-Windows-Audio-Mitigations\" />\r\n";
    Version(target, "microsoft-windows-a..ence-mitigations", "6.1.7600.16385", identity);
    struct Case {
        const char* name;
        QByteArray manifest;
    };
    const Case cases[] = {
        {"an empty name", "<assembly>\r\n  <assemblyIdentity name=\"\" />\r\n"},
        {"no closing quote", "<assembly>\r\n  <assemblyIdentity name=\"Microsoft-Windows-A\r\n"},
    };
    char drive = 'F';
    for (const Case& c : cases) {
        source = env.addDrive(QChar(drive));
        const QString root = QString(QChar(drive++)) + ":\\";
        const QString unnamed =
            Version(source, "microsoft-windows-a..ence-mitigations", "6.1.7601.17514", c.manifest);
        const RepairResult result = RunRepair("D:\\", root, view, kTime);
        // Not compared, so not moved; the file is named in the log and the result.
        EXPECT_TRUE(result.moved.isEmpty()) << c.name;
        EXPECT_TRUE(InPlace(unnamed)) << c.name;
        ASSERT_EQ(result.skipped.size(), 1) << c.name;
        EXPECT_TRUE(result.skipped[0].endsWith(root + "Windows\\WinSxS\\Manifests\\" + unnamed +
                                               ".manifest"))
            << result.skipped[0].toStdString();
        EXPECT_TRUE(view.statuses.contains(result.skipped[0])) << c.name;
    }
}

TEST_F(RepairTest, AVersionPutBackAndRepairedAgainInTheSameMinuteNamesWhatBlocksIt) {
    Version(target, "fam", "6.1.7600.16385");
    const QString a = Version(source, "fam", "6.1.7601.17514");
    ASSERT_EQ(Run().moved.size(), 1);
    ASSERT_TRUE(Moved(a));
    // The user copies the version back; the same minute's backup still holds it.
    const QString folder = "/Windows/WinSxS/" + a;
    const QString manifest = "/Windows/WinSxS/Manifests/" + a + ".manifest";
    ASSERT_TRUE(QDir().mkpath(source + folder));
    ASSERT_TRUE(QFile::copy(Backup() + folder + "/a.dll", source + folder + "/a.dll"));
    ASSERT_TRUE(QFile::copy(Backup() + manifest, source + manifest));
    view.messages.clear();

    const RepairResult again = Run();
    EXPECT_TRUE(again.moved.isEmpty());
    EXPECT_TRUE(InPlace(a));
    const QString blocking = "E:\\LDR_File_BackUp\\" + kStamp + "\\Windows\\WinSxS\\" + a;
    ASSERT_EQ(view.messages.size(), 2);
    EXPECT_EQ(view.messages[0].id, int(RepairMessage::BlockedInBackup));
    EXPECT_TRUE(view.messages[0].text.contains(blocking)) << view.messages[0].text.toStdString();
    EXPECT_EQ(view.messages[1].id, int(RepairMessage::Done));
    ASSERT_EQ(again.skipped.size(), 1);
    EXPECT_TRUE(again.skipped[0].endsWith(blocking));

    // Only the manifest copied back: its own destination blocks it, named the same way.
    ASSERT_TRUE(QDir(source + folder).removeRecursively());
    view.messages.clear();
    const RepairResult manifestOnly = Run();
    ASSERT_EQ(view.messages.size(), 2);
    EXPECT_EQ(view.messages[0].id, int(RepairMessage::BlockedInBackup));
    EXPECT_TRUE(view.messages[0].text.contains("Manifests\\" + a + ".manifest"));
    EXPECT_TRUE(QFileInfo::exists(source + manifest));
    EXPECT_TRUE(manifestOnly.moved.isEmpty());
}

TEST_F(RepairTest, AFolderThatCannotBeCreatedStopsTheMoves) {
    Version(target, "fam", "6.1.7600.16385");
    const QString a = Version(source, "fam", "6.1.7601.17514");
    // A file where LDR_File_BackUp should be.
    ASSERT_TRUE(tw::testing::WriteHostFile(source + "/LDR_File_BackUp", "x"));
    const RepairResult result = Run();
    EXPECT_TRUE(result.moved.isEmpty());
    EXPECT_TRUE(InPlace(a));
    ASSERT_EQ(view.messages.size(), 2);
    EXPECT_EQ(view.messages[0].text, "E:\\LDR_File_BackUp\\  临时目录无法创建，请检查权限！");
    EXPECT_EQ(view.messages[0].caption, "错误");
    EXPECT_EQ(view.messages[1].text, "操作完成！");
}

}  // namespace
