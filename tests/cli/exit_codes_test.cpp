// Every command's exit code as the real program gives it: 1 after an error box (decided by the
// box, also when the work was done), 3 after a question answered no (here: not asked, as
// there is no terminal and no --yes), 0 on success.
#include "target/target_builder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The folders of one case: the target (D:), a backup folder (E:), a repair source (F:).
struct Place {
    QString target;
    QString backups;
    QString source;
    QString state;

    ProgramRun run(const QStringList& args) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", state);
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.remove("TARNWICK_DRIVES");
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                      QStringList{"--drive", "D:=" + target, "--drive", "E:=" + backups, "--drive",
                                  "F:=" + source} +
                          args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(300000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
};

// Replaces whatever is at path by a folder or by a file.
bool FolderAt(const QString& path) {
    QDir(path).removeRecursively();
    QFile::remove(path);
    return QDir().mkpath(path);
}
bool FileAt(const QString& path, const QByteArray& bytes) {
    QDir(path).removeRecursively();
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}
QByteArray Junk() {
    return QByteArray(8192, '\x5a');
}

struct ExitCase {
    const char* name;
    bool source;  // F: is a repair source built from the target's seed
    std::function<bool(const Place&)> prepare;
    QStringList args;
    int exitCode;
    QStringList shown;  // texts the run prints
};

bool Nothing(const Place&) {
    return true;
}
bool ScanLogIsAFolder(const Place& p) {
    return FolderAt(p.target + "/Test.log");
}
bool ComponentsHiveDamaged(const Place& p) {
    return FileAt(p.target + "/Windows/System32/config/COMPONENTS", Junk());
}
bool SoftwareHiveDamaged(const Place& p) {
    return FileAt(p.target + "/Windows/System32/config/SOFTWARE", Junk());
}
bool ScratchIsAFile(const Place& p) {
    return FileAt(p.target + "/temp147", "in the way");
}
bool SearchReportIsAFolder(const Place& p) {
    // The running system tree exists after a first run.
    return p.run({"drives"}).exitCode == 0 && FolderAt(p.state + "/system/Serch.txt");
}
bool RepairBackupIsAFile(const Place& p) {
    return FileAt(p.source + "/LDR_File_BackUp", "in the way");
}
bool SourceIsEmpty(const Place& p) {
    return QDir(p.source).removeRecursively() && QDir().mkpath(p.source);
}
bool BadBackupFile(const Place& p) {
    return FileAt(p.backups + "/sys.wim", Junk());
}
bool BackedUp(const Place& p) {
    return p.run({"backup", "D:\\", "--wim", "E:\\sys.wim"}).exitCode == 0;
}
bool BackedUpThenRenamed(const Place& p) {
    return BackedUp(p) && SoftwareHiveDamaged(p);  // the image's name is no longer the target's
}

const QString kHiveFailed = QStringLiteral("打开注册表失败！");
const QString kNoScanLog = QStringLiteral("无法创建日志文件。");
const QString kNoFolder = QStringLiteral("临时目录无法创建，请检查权限！");
const QString kNoWim = QStringLiteral("无法打开Wim文件！");

const ExitCase kCases[] = {
    {"targets", false, Nothing, {"targets"}, 0, {}},
    {"check", false, Nothing, {"check", "D:\\"}, 0, {}},
    {"check_unsupported", false, SoftwareHiveDamaged, {"check", "D:\\"}, 1, {"是不被支持的"}},
    {"scan", false, Nothing, {"scan", "D:\\"}, 0, {}},
    {"scan_no_log", false, ScanLogIsAFolder, {"scan", "D:\\"}, 1, {kNoScanLog}},
    {"scan_damaged_hive",
     false,
     ComponentsHiveDamaged,
     {"scan", "D:\\", "--json"},
     1,
     {kHiveFailed}},
    {"clean", false, Nothing, {"clean", "D:\\", "--item", "update-download", "--yes"}, 0, {}},
    {"clean_declined", false, Nothing, {"clean", "D:\\", "--item", "update-download"}, 3, {}},
    {"clean_no_scratch", false, ScratchIsAFile, {"clean", "D:\\", "--yes"}, 1, {kNoFolder}},
    // The row is cleaned ("cleaned": true), and still the run reported an error.
    {"clean_damaged_hive",
     false,
     ComponentsHiveDamaged,
     {"clean", "D:\\", "--item", "update-download", "--yes", "--json"},
     1,
     {kHiveFailed, "\"cleaned\": true"}},
    {"components", false, Nothing, {"components", "D:\\"}, 0, {}},
    {"components_damaged_hive",
     false,
     ComponentsHiveDamaged,
     {"components", "D:\\"},
     1,
     {kHiveFailed}},
    {"components_no_report",
     false,
     SearchReportIsAFolder,
     {"components", "D:\\", "--search", "windows"},
     1,
     {"无法创建搜索文件。"}},
    {"streamline", false, Nothing, {"streamline", "D:\\"}, 0, {}},
    {"streamline_no_log", false, ScanLogIsAFolder, {"streamline", "D:\\"}, 1, {kNoScanLog}},
    {"streamline_choose",
     false,
     Nothing,
     {"streamline", "D:\\", "--choose", "字体/arial", "--yes"},
     0,
     {"操作全部完成！"}},
    {"streamline_choose_declined",
     false,
     Nothing,
     {"streamline", "D:\\", "--choose", "字体/arial"},
     3,
     {}},
    {"streamline_undo", false, Nothing, {"streamline", "D:\\", "--undo", "--yes"}, 0, {}},
    {"streamline_undo_declined", false, Nothing, {"streamline", "D:\\", "--undo"}, 3, {}},
    {"repair", true, Nothing, {"repair", "D:\\", "--source", "F:\\", "--yes"}, 0, {"操作完成！"}},
    {"repair_declined", true, Nothing, {"repair", "D:\\", "--source", "F:\\"}, 3, {}},
    {"repair_no_folder",
     true,
     RepairBackupIsAFile,
     {"repair", "D:\\", "--source", "F:\\", "--yes"},
     1,
     {kNoFolder}},
    {"repair_no_source",
     true,
     SourceIsEmpty,
     {"repair", "D:\\", "--source", "F:\\", "--yes"},
     1,
     {"请正确设置源目录！"}},
    {"images", false, Nothing, {"images", "D:\\", "--wim", "E:\\sys.wim"}, 0, {}},
    {"images_bad_file",
     false,
     BadBackupFile,
     {"images", "D:\\", "--wim", "E:\\sys.wim"},
     1,
     {kNoWim}},
    {"backup", false, Nothing, {"backup", "D:\\", "--wim", "E:\\sys.wim"}, 0, {}},
    {"backup_bad_file",
     false,
     BadBackupFile,
     {"backup", "D:\\", "--wim", "E:\\sys.wim"},
     1,
     {kNoWim}},
    {"restore", false, BackedUp, {"restore", "D:\\", "--image", "1", "--yes"}, 0, {}},
    {"restore_declined",
     false,
     BackedUpThenRenamed,
     {"restore", "D:\\", "--image", "1"},
     3,
     {"他们并不相同"}},
    // The image is applied, but the format that was asked for could not be done.
    {"restore_format_refused",
     false,
     BackedUp,
     {"restore", "D:\\", "--image", "1", "--format", "--yes"},
     1,
     {"是一个文件夹，不是一个分区"}},
    {"exclusions", false, Nothing, {"exclusions", "D:\\", "--add", "D:\\Data\\A.TXT"}, 0, {}},
    {"exclusions_entry_exists",
     false,
     Nothing,
     {"exclusions", "D:\\", "--add", "\\pagefile.sys"},
     1,
     {"当前已经存在此列表！"}},
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, FollowWhatTheRunShowed) {
    const ExitCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Place place{dir.path() + "/target", dir.path() + "/backups", dir.path() + "/source",
                dir.path() + "/state"};
    tw::testing::TargetOptions options;
    options.seed = 4;
    options.families = 20;
    options.withOptionalFamilies = true;
    tw::testing::TargetManifest manifest;
    QString error;
    ASSERT_TRUE(tw::testing::BuildTarget(place.target, options, &manifest, &error))
        << error.toStdString();
    if (c.source) {
        options.repairSource = true;
        ASSERT_TRUE(tw::testing::BuildTarget(place.source, options, &manifest, &error))
            << error.toStdString();
    } else {
        ASSERT_TRUE(QDir().mkpath(place.source));
    }
    ASSERT_TRUE(QDir().mkpath(place.backups));
    ASSERT_TRUE(c.prepare(place));

    const ProgramRun run = place.run(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString() << run.err.toStdString();
    const QString printed = run.out + run.err;
    for (const QString& text : c.shown)
        EXPECT_TRUE(printed.contains(text)) << text.toStdString() << "\n" << printed.toStdString();
    if (c.exitCode == 3) {
        EXPECT_TRUE(printed.contains("-> no (no terminal; --yes answers yes)"))
            << printed.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, ExitCodes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
