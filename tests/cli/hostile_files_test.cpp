// What a target may hold where the program reads a file: a FIFO, a socket, a device, a link,
// a file of 1.5 GiB. Each command that reads it (streamline, repair, exclusions, images) runs
// as the real program, ends with the message it gives for a file it cannot read, and stays far
// below the size of what it found.
#include "cli/json_texts.h"
#include "support/special_files.h"
#include "target/target_builder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using tw::clitest::MessageTexts;
using tw::clitest::Utf16File;

using namespace tw::testing;

constexpr uint64_t kPeakLimitKiB = 100 * 1024;
constexpr int kDeadlineSeconds = 120;  // a run that hangs is killed here

const SpecialFile kEveryKind[] = {
    SpecialFile::Fifo, SpecialFile::Socket,       SpecialFile::CharacterDevice,
    SpecialFile::Link, SpecialFile::DanglingLink, SpecialFile::Sparse};
// Stored files are never links in these runs' reach: the same rules, fewer runs.
const SpecialFile kStoredKinds[] = {SpecialFile::Fifo, SpecialFile::Socket,
                                    SpecialFile::CharacterDevice, SpecialFile::Sparse};

mode_t KindOf(const QString& host) {
    struct stat st {};
    return ::lstat(QFile::encodeName(host).constData(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class HostileFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void Build(const QString& name, const TargetOptions& options, TargetManifest* m) {
        QString error;
        ASSERT_TRUE(BuildTarget(dir.path() + u'/' + name, options, m, &error))
            << error.toStdString();
    }
    // The program on drive D: = target; the run must end by itself, below the peak limit.
    ChildRun Tarnwick(const QString& target, const QStringList& args) {
        ChildRun run =
            RunChild(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                     QStringList{"--drive", "D:=" + target} + args + QStringList{"--json"},
                     {"TARNWICK_STATE_DIR=" + dir.path() + "/state", "TARNWICK_DETECT_VOLUMES=0"},
                     {"TARNWICK_DRIVES"}, kDeadlineSeconds);
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut) << "the run hung";
        EXPECT_LT(run.peakKiB, kPeakLimitKiB) << "peak resident set " << run.peakKiB << " KiB";
        return run;
    }
    static QJsonObject Json(const ChildRun& run) {
        QJsonParseError error;
        const QJsonObject json = QJsonDocument::fromJson(run.out, &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
        return json;
    }
    // Puts kind at host; false (the row skipped) where the host allows no device node.
    static bool Make(const QString& host, SpecialFile kind) {
        QString why;
        if (MakeSpecialFile(host, kind, &why)) return true;
        EXPECT_EQ(kind, SpecialFile::CharacterDevice) << why.toStdString();
        return false;
    }
    QTemporaryDir dir;
};

const TargetFamily* FirstAbbreviated(const TargetManifest& m) {
    for (const TargetFamily& f : m.families)
        if (f.kind == FamilyKind::Regular && f.abbreviated() && !f.abbreviatedUnreadable) return &f;
    return nullptr;
}

TEST_F(HostileFilesTest, StreamlineLogsTheInfAndTheManifestAsFilesThatCannotBeOpened) {
    TargetOptions o;
    o.seed = 5;
    o.families = 12;
    o.withOptionalFamilies = true;
    TargetManifest m;
    Build("t", o, &m);
    // An offered vendor driver (its INF in every version folder) and an abbreviated manifest.
    const TargetFamily* driver = nullptr;
    for (const TargetFamily& f : m.families)
        if (f.kind == FamilyKind::Driver && f.infForm == InfForm::Generated &&
            f.offeredCategory == QStringLiteral("驱动"))
            driver = &f;
    const TargetFamily* abbreviated = FirstAbbreviated(m);
    ASSERT_TRUE(driver && abbreviated);
    QStringList infs;  // Windows paths
    for (const TargetVersion& v : driver->versions)
        for (const TargetFile& file : v.files)
            if (file.name.endsWith(QStringLiteral(".inf")))
                infs << QStringLiteral("Windows\\WinSxS\\") + v.keyName + u'\\' + file.name;
    ASSERT_FALSE(infs.isEmpty());
    const QString manifest = abbreviated->versions[0].keyName + QStringLiteral(".manifest");

    for (SpecialFile kind : kEveryKind) {
        SCOPED_TRACE(SpecialFileName(kind));
        bool made = true;
        for (const QString& inf : infs) made = made && Make(m.hostPath(inf), kind);
        made = made && Make(m.hostPath("Windows\\WinSxS\\Manifests\\" + manifest), kind);
        if (!made) continue;
        const ChildRun run = Tarnwick(m.hostDir, {"streamline", "D:\\"});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QJsonObject json = Json(run);
        EXPECT_TRUE(MessageTexts(json).contains(QStringLiteral(
            "你的电脑上部分文件无法识别，已经自动跳过，如果需要请上传位于系统根目录的Test.log！")));
        const QString log = Utf16File(m.hostDir + "/Test.log");
        bool infLogged = false;
        for (const QString& inf : infs)
            infLogged |= log.contains(QStringLiteral("该文件无法打开！D:\\") + inf + "\r\n");
        EXPECT_TRUE(infLogged) << log.toStdString();
        EXPECT_TRUE(log.contains("\r\n" + manifest + "\r\n")) << log.toStdString();
        // The driver is offered no more.
        EXPECT_FALSE(QJsonDocument(json).toJson().contains(driver->name.toUtf8() + '"'));
    }
}

TEST_F(HostileFilesTest, RepairSkipsAManifestThatCannotBeOpenedAndLeavesIt) {
    TargetOptions o;
    o.seed = 9;
    o.families = 40;
    TargetManifest target, source;
    Build("t", o, &target);
    o.repairSource = true;
    Build("s", o, &source);
    const TargetFamily* abbreviated = FirstAbbreviated(source);
    ASSERT_TRUE(abbreviated);
    const QString manifest = source.hostPath("Windows\\WinSxS\\Manifests\\" +
                                             abbreviated->versions[0].keyName + ".manifest");
    for (SpecialFile kind : kEveryKind) {
        SCOPED_TRACE(SpecialFileName(kind));
        if (!Make(manifest, kind)) continue;
        const mode_t made = KindOf(manifest);
        const ChildRun run =
            Tarnwick(target.hostDir, {"repair", "D:\\", "--source", source.hostDir, "--yes"});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(MessageTexts(Json(run)).contains(QStringLiteral("操作完成！")));
        EXPECT_EQ(KindOf(manifest), made);
    }
}

TEST_F(HostileFilesTest, ExclusionsUseTheBuiltInListAndNeverWriteOverListBin) {
    TargetOptions o;
    o.families = 4;
    TargetManifest m;
    Build("t", o, &m);
    const QString list = m.hostPath("Windows\\List.bin");
    for (SpecialFile kind : kStoredKinds) {
        SCOPED_TRACE(SpecialFileName(kind));
        if (!Make(list, kind)) continue;
        const mode_t made = KindOf(list);
        const ChildRun run = Tarnwick(m.hostDir, {"exclusions", "D:\\", "--add", "\\extra\\"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(Json(run)["entries"].toArray().size(), 15);  // the built-in list and one
        const QString err = QString::fromUtf8(run.err);
        EXPECT_TRUE(err.contains(QStringLiteral("无法保持名单！"))) << err.toStdString();
        if (kind == SpecialFile::Sparse) {
            EXPECT_TRUE(err.contains(QStringLiteral("D:\\Windows\\List.bin 超过 32MB，无法读取！")))
                << err.toStdString();
            EXPECT_EQ(QFileInfo(list).size(), qint64(kSparseFileBytes));
        }
        EXPECT_EQ(KindOf(list), made);
    }
}

TEST_F(HostileFilesTest, ImagesAskForABackupFileWhenBackUpBinCannotBeRead) {
    TargetOptions o;
    o.families = 4;
    TargetManifest m;
    Build("t", o, &m);
    const QString stored = m.hostPath("Windows\\BackUp.bin");
    for (SpecialFile kind : kStoredKinds) {
        SCOPED_TRACE(SpecialFileName(kind));
        if (!Make(stored, kind)) continue;
        const ChildRun run = Tarnwick(m.hostDir, {"images", "D:\\"});
        EXPECT_EQ(run.exitCode, 1);
        const QString err = QString::fromUtf8(run.err);
        EXPECT_TRUE(err.contains(QStringLiteral("你的系统还没有设置备份,请在系统里设置备份路径！")))
            << err.toStdString();
        EXPECT_EQ(err.contains(QStringLiteral("BackUp.bin 超过 1024KB，无法读取备份路径！")),
                  kind == SpecialFile::Sparse)
            << err.toStdString();
    }
}

}  // namespace
