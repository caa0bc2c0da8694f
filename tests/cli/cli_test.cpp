// The headless front end, run as the real program on synthetic targets.
#include "target/target_builder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Every entry below root, links not followed: its kind, size, link count, modification time
// to the nanosecond and (for a file) the hash of its contents.
QMap<QString, QString> TreeState(const QString& root) {
    QMap<QString, QString> state;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            state[path] = QStringLiteral("gone");
            continue;
        }
        QString entry = QStringLiteral("%1 %2 %3 %4.%5")
                            .arg(st.st_mode, 0, 8)
                            .arg(qint64(st.st_size))
                            .arg(qint64(st.st_nlink))
                            .arg(qint64(st.st_mtim.tv_sec))
                            .arg(qint64(st.st_mtim.tv_nsec));
        if (S_ISREG(st.st_mode)) {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            entry +=
                QLatin1Char(' ') +
                QString::fromLatin1(
                    QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        }
        state[path.mid(root.size())] = entry;
    }
    return state;
}

struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        target = dir.path() + "/target";
        tw::testing::TargetOptions options;
        options.seed = 11;
        QString error;
        ASSERT_TRUE(tw::testing::BuildTarget(target, options, &manifest, &error))
            << error.toStdString();
    }
    CliRun Tarnwick(const QStringList& args, const QByteArray& input = {}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", dir.path() + "/state");
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.remove("TARNWICK_DRIVES");
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                      QStringList{"--drive", "D:=" + target} + args);
        process.write(input);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    QJsonObject Json(const CliRun& run) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(run.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
        return doc.object();
    }
    QTemporaryDir dir;
    QString target;
    tw::testing::TargetManifest manifest;
};

TEST_F(CliTest, UsageErrorsExitWithTwo) {
    for (const QStringList& args :
         {QStringList{"frobnicate"}, QStringList{"scan"}, QStringList{"check"},
          QStringList{"scan", "D:\\", "--bogus"}, QStringList{"clean", "D:\\", "--item", "x"},
          QStringList{"scan", "/definitely/not/here"}, QStringList{"scan", "Q:\\"}}) {
        const CliRun run = Tarnwick(args);
        EXPECT_EQ(run.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_FALSE(run.err.isEmpty());
    }
}

TEST_F(CliTest, TargetsAndCheck) {
    const CliRun targets = Tarnwick({"targets", "--json"});
    ASSERT_EQ(targets.exitCode, 0) << targets.err.toStdString();
    const QJsonArray rows = QJsonDocument::fromJson(targets.out.toUtf8()).array();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]["root"].toString(), "D:\\");
    EXPECT_EQ(rows[0]["productName"].toString(), "Windows 7 Ultimate Service Pack 1");
    EXPECT_EQ(rows[0]["version"].toString(), "6.1");
    EXPECT_EQ(rows[0]["architecture"].toString(), "x64");

    const CliRun check = Tarnwick({"check", "D:\\"});
    EXPECT_EQ(check.exitCode, 0) << check.out.toStdString();
    EXPECT_TRUE(check.out.isEmpty());
    // A host folder becomes a drive of its own.
    EXPECT_EQ(Tarnwick({"check", target}).exitCode, 0);
}

TEST_F(CliTest, ScanListsRowsAndWritesTheLog) {
    const CliRun run = Tarnwick({"scan", "D:\\", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject scan = Json(run);
    const QJsonArray rows = scan["rows"].toArray();
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows[0]["name"].toString(), "被淘汰的更新文件");
    EXPECT_EQ(rows[0]["action"].toString(), "删除");
    EXPECT_TRUE(rows[0]["checked"].toBool());
    EXPECT_EQ(rows[0]["path"].toString(), "D:\\Windows\\WinSxS");
    for (const auto& row : rows) EXPECT_GT(row.toObject()["bytes"].toDouble(), 0);
    EXPECT_GT(scan["supersededFamilies"].toInt(), 0);
    EXPECT_TRUE(scan["status"].toString().contains("总计耗时"))
        << scan["status"].toString().toStdString();
    EXPECT_TRUE(QFile::exists(target + "/Test.log"));
}

TEST_F(CliTest, PreviewListsTheScanRowsAndChangesNothing) {
    // What a scan would change: the runtime file, a scratch folder to sweep, the marker.
    QFile directX(target + "/Windows/DirectXRunTime.dll");
    ASSERT_TRUE(directX.open(QIODevice::WriteOnly));
    directX.write("dx");
    directX.close();
    ASSERT_TRUE(QDir().mkpath(target + "/temp147/left"));
    QFile left(target + "/temp147/left/over.tmp");
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.write("left over");
    left.close();

    const QMap<QString, QString> before = TreeState(target);
    ASSERT_GT(before.size(), 100);
    const CliRun preview = Tarnwick({"scan", "D:\\", "--preview", "--json"});
    ASSERT_EQ(preview.exitCode, 0) << preview.err.toStdString();
    const QMap<QString, QString> after = TreeState(target);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key(), QStringLiteral("missing")), it.value())
            << it.key().toStdString();
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        EXPECT_TRUE(before.contains(it.key())) << "new: " << it.key().toStdString();

    // The normal scan lists the same rows (and then does change the target).
    const CliRun scan = Tarnwick({"scan", "D:\\", "--json"});
    ASSERT_EQ(scan.exitCode, 0) << scan.err.toStdString();
    const QJsonObject previewed = Json(preview), scanned = Json(scan);
    ASSERT_FALSE(scanned["rows"].toArray().isEmpty());
    EXPECT_EQ(previewed["rows"], scanned["rows"]);
    EXPECT_GT(previewed["supersededFamilies"].toInt(), 0);
    EXPECT_EQ(previewed["supersededFamilies"], scanned["supersededFamilies"]);
    EXPECT_TRUE(QFile::exists(target + "/Test.log"));
    EXPECT_FALSE(QFile::exists(target + "/Windows/DirectXRunTime.dll"));
    EXPECT_NE(TreeState(target), before);
    // The preview's hive copy is gone again.
    QDirIterator copies(dir.path() + "/state", {"preview-*"}, QDir::AllEntries | QDir::Hidden,
                        QDirIterator::Subdirectories);
    EXPECT_FALSE(copies.hasNext()) << copies.next().toStdString();
}

TEST_F(CliTest, CleanWithoutConsentTouchesNothing) {
    const CliRun before = Tarnwick({"scan", "D:\\", "--json"});
    const CliRun run = Tarnwick({"clean", "D:\\", "--json"});  // no terminal, no --yes
    EXPECT_EQ(run.exitCode, 1);
    const QJsonObject clean = Json(run);
    EXPECT_FALSE(clean["cleaned"].toBool());
    EXPECT_EQ(clean["messages"].toArray().size(), 1);  // the danger warning, answered no
    EXPECT_EQ(Json(before)["rows"], clean["rows"]);
}

TEST_F(CliTest, CleanWithYesCleansAndRescans) {
    const CliRun run = Tarnwick({"clean", "D:\\", "--yes", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString() << run.out.toStdString();
    const QJsonObject clean = Json(run);
    EXPECT_TRUE(clean["cleaned"].toBool());
    EXPECT_TRUE(clean["result"].toString().startsWith("清理完成……\r\n总计耗时："));
    EXPECT_TRUE(clean["result"].toString().contains("这次清理，释放了"));
    // The rescan finds only what was not recommended, plus what the store cleanup skipped.
    for (const auto& row : clean["rows"].toArray()) {
        if (row.toObject()["index"].toInt() > 0) {
            EXPECT_EQ(row.toObject()["action"].toString(), "保留");
        }
    }
    QStringList names;
    for (const auto& row : clean["rows"].toArray()) names << row.toObject()["name"].toString();
    EXPECT_FALSE(names.contains("系统日志"));
    EXPECT_FALSE(names.contains("更新备份文件"));
}

TEST_F(CliTest, ComponentsSearch) {
    const CliRun all = Tarnwick({"components", "D:\\"});
    ASSERT_EQ(all.exitCode, 0) << all.err.toStdString();
    EXPECT_TRUE(all.out.startsWith("amd64\n") || all.out.startsWith("x86\n") ||
                all.out.startsWith("wow64\n"))
        << all.out.left(200).toStdString();
    EXPECT_TRUE(all.out.contains("文件ID: "));
    const CliRun none = Tarnwick({"components", "D:\\", "--search", "NoSuchComponentAnywhere"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_TRUE(none.out.isEmpty());
}

}  // namespace

namespace {

TEST_F(CliTest, BackupImagesRestoreAndExclusions) {
    const QString backups = dir.path() + "/backups";
    QDir().mkpath(backups);
    const QStringList drive = {"--drive", "E:=" + backups};
    // The target's SOFTWARE hive gives the names; pagefile.sys is on the built-in list.
    ASSERT_TRUE(QFile(target + "/pagefile.sys").open(QIODevice::WriteOnly));

    const CliRun excl = Tarnwick(drive + QStringList{"exclusions", "D:\\", "--add",
                                                     "D:\\Data\\A.TXT", "--remove", "0", "--json"});
    ASSERT_EQ(excl.exitCode, 0) << excl.err.toStdString();
    const QJsonArray entries = Json(excl)["entries"].toArray();
    ASSERT_EQ(entries.size(), 14);
    EXPECT_EQ(entries.last().toString(), "\\data\\a.txt");
    EXPECT_EQ(entries.first().toString(), "\\hiberfil.sys");
    EXPECT_EQ(
        Tarnwick(drive + QStringList{"exclusions", "D:\\", "--add", "\\data\\a.txt"}).exitCode, 1);

    const CliRun backup =
        Tarnwick(drive + QStringList{"backup", "D:\\", "--wim", "E:\\sys.wim", "--description",
                                     "<b>one</b> & two", "--json"});
    ASSERT_EQ(backup.exitCode, 0) << backup.out.toStdString() << backup.err.toStdString();
    const QJsonObject image = Json(backup)["image"].toObject();
    EXPECT_EQ(image["index"].toInt(), 1);
    EXPECT_EQ(image["name"].toString(), "Windows 7 Ultimate");
    EXPECT_EQ(image["displayName"].toString(), "Windows 7 旗舰版");
    EXPECT_EQ(image["flags"].toString(), "Ultimate");
    EXPECT_EQ(image["description"].toString(), "<b>one</b> & two");
    EXPECT_GT(image["bytes"].toDouble(), 0);

    const CliRun images = Tarnwick(drive + QStringList{"images", "D:\\", "--json"});
    ASSERT_EQ(images.exitCode, 0) << images.err.toStdString();
    EXPECT_EQ(Json(images)["wim"].toString(), "E:\\sys.wim");
    ASSERT_EQ(Json(images)["images"].toArray().size(), 1);

    // Hot backup: the running system is never a target.
    const CliRun hot = Tarnwick({"backup", "C:\\"});
    EXPECT_EQ(hot.exitCode, 1);
    EXPECT_TRUE(hot.err.contains(QStringLiteral("不支持热备份系统！")));

    // Restore without --format over a changed file.
    const QString file = target + "/Windows/System32/config/SOFTWARE";
    QFile software(file);
    ASSERT_TRUE(software.open(QIODevice::ReadOnly));
    const QByteArray original = software.readAll();
    software.close();
    ASSERT_TRUE(software.open(QIODevice::WriteOnly | QIODevice::Truncate));
    software.write("changed");
    software.close();
    // The changed hive names no system: the name question needs --yes.
    const CliRun refused =
        Tarnwick(drive + QStringList{"restore", "D:\\", "--image", "1", "--json"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("他们并不相同")));
    const CliRun restore =
        Tarnwick(drive + QStringList{"restore", "D:\\", "--image", "1", "--yes", "--json"});
    ASSERT_EQ(restore.exitCode, 0) << restore.out.toStdString() << restore.err.toStdString();
    EXPECT_FALSE(Json(restore)["formatted"].toBool());
    ASSERT_TRUE(software.open(QIODevice::ReadOnly));
    EXPECT_EQ(software.readAll(), original);
    EXPECT_EQ(Tarnwick(drive + QStringList{"restore", "D:\\", "--image", "5"}).exitCode, 1);
    EXPECT_EQ(Tarnwick(drive + QStringList{"restore", "D:\\"}).exitCode, 2);
}

}  // namespace
