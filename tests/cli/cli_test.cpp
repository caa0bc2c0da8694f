// The headless front end, run as the real program on synthetic targets.
#include "target/target_builder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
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
    // Keys are paths relative to root with a leading slash, such as "/Windows/win.ini". The
    // helpers further down match on that form.
    QMap<QString, QString> state;
    // Hidden and System bring in dot files and broken links, which the iterator would otherwise
    // leave out and a comparison would then miss.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            state[path] = QStringLiteral("gone");
            continue;
        }
        // The mode is octal and includes the file type, so a plain file of 5 bytes starts "100644
        // 5 1". The modification time reveals a file rewritten with the same contents. Access time
        // is left out, since the hashing below reads the files itself and could alter it.
        QString entry = QStringLiteral("%1 %2 %3 %4.%5")
                            .arg(st.st_mode, 0, 8)
                            .arg(qint64(st.st_size))
                            .arg(qint64(st.st_nlink))
                            .arg(qint64(st.st_mtim.tv_sec))
                            .arg(qint64(st.st_mtim.tv_nsec));
        // Only regular files are read: opening a link would hash its target, and a pipe could
        // block.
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

// Tarnwick returns these by position, so the order of the fields matters: exchanging the two
// strings would still compile.
struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Each test gets a freshly built target in its own temporary directory, because many of them clean
// or overwrite it. The directory and everything below it is deleted with the fixture.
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
    // D: is mapped to the value target has at the time of the call, so a test may point target at
    // another tree before it runs the program. The state directory is shared by the runs of one
    // test, which lets a later run see what an earlier one saved.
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
        // Closing the channel gives the program end of input after the bytes above. Otherwise a
        // question asked on stdin would wait until the timeout below.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    // Parses stdout alone. Broken output fails the test but still returns an empty object, so
    // lookups that follow yield default values instead of crashing. A top-level array also comes
    // back as an empty object, so such output has to be parsed by the caller.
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
    // In order: an unknown command, two commands without a target, an unknown option, an id that
    // is no cleanup item, a missing host folder and a letter with no drive. Exit code 2 sets these
    // apart from 1, seen below for operations that fail, and 3, for a question not answered with
    // yes.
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
    // The output is an array at the top level, so Json() does not fit here.
    const QJsonArray rows = QJsonDocument::fromJson(targets.out.toUtf8()).array();
    // Just the D: given on the command line: drives from the caller's environment were removed in
    // Tarnwick().
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]["root"].toString(), "D:\\");
    EXPECT_EQ(rows[0]["hostPath"].toString(), target);
    EXPECT_EQ(rows[0]["productName"].toString(), "Windows 7 Ultimate Service Pack 1");
    EXPECT_EQ(rows[0]["version"].toString(), "6.1");
    EXPECT_EQ(rows[0]["architecture"].toString(), "x64");

    const CliRun check = Tarnwick({"check", "D:\\"});
    EXPECT_EQ(check.exitCode, 0) << check.out.toStdString();
    // The whole output is this one line. Other commands print the same line as their heading,
    // which later tests rely on.
    EXPECT_EQ(check.out, "D:\\ = " + target + "\n");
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
    // A row with nothing to free must not be listed. The size is read as a double because it may
    // not fit an int.
    for (const auto& row : rows) EXPECT_GT(row.toObject()["bytes"].toDouble(), 0);
    EXPECT_GT(scan["supersededFamilies"].toInt(), 0);
    EXPECT_TRUE(scan["status"].toString().contains("总计耗时"))
        << scan["status"].toString().toStdString();
    // A plain scan leaves its log in the target's root, so comparisons of the tree around a scan
    // have to allow for it.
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
    // Guards the comparison below, which would pass without proving anything if the listing had
    // come back nearly empty.
    ASSERT_GT(before.size(), 100);
    const CliRun preview = Tarnwick({"scan", "D:\\", "--preview", "--json"});
    ASSERT_EQ(preview.exitCode, 0) << preview.err.toStdString();
    const QMap<QString, QString> after = TreeState(target);
    // This direction finds entries that were changed or removed; the loop after it finds new ones.
    // One expectation per entry names each offending path.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key(), QStringLiteral("missing")), it.value())
            << it.key().toStdString();
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        EXPECT_TRUE(before.contains(it.key())) << "new: " << it.key().toStdString();

    // The normal scan lists the same rows (and then does change the target).
    const CliRun scan = Tarnwick({"scan", "D:\\", "--json"});
    // The real scan has to come after both snapshots, since it deletes the runtime file and writes
    // the log.
    ASSERT_EQ(scan.exitCode, 0) << scan.err.toStdString();
    const QJsonObject previewed = Json(preview), scanned = Json(scan);
    ASSERT_FALSE(scanned["rows"].toArray().isEmpty());
    EXPECT_EQ(previewed["rows"], scanned["rows"]);
    // Without this, two missing or zero counts would also compare as equal on the next line.
    EXPECT_GT(previewed["supersededFamilies"].toInt(), 0);
    EXPECT_EQ(previewed["supersededFamilies"], scanned["supersededFamilies"]);
    EXPECT_TRUE(QFile::exists(target + "/Test.log"));
    EXPECT_FALSE(QFile::exists(target + "/Windows/DirectXRunTime.dll"));
    // Also a check on TreeState itself: it does notice the changes a real scan makes, so the
    // equality found for the preview means something.
    EXPECT_NE(TreeState(target), before);
    // The preview's hive copy is gone again.
    QDirIterator copies(dir.path() + "/state", {"preview-*"}, QDir::AllEntries | QDir::Hidden,
                        QDirIterator::Subdirectories);
    // The streamed next() is evaluated only when the expectation fails, that is, when there is an
    // entry to name.
    EXPECT_FALSE(copies.hasNext()) << copies.next().toStdString();
}

TEST_F(CliTest, CleanWithoutConsentTouchesNothing) {
    const CliRun before = Tarnwick({"scan", "D:\\", "--json"});
    // Tarnwick() closes stdin without sending anything, so the question gets no yes.
    const CliRun run = Tarnwick({"clean", "D:\\", "--json"});  // no terminal, no --yes
    EXPECT_EQ(run.exitCode, 3);
    const QJsonObject clean = Json(run);
    EXPECT_FALSE(clean["cleaned"].toBool());
    EXPECT_EQ(clean["messages"].toArray().size(), 1);  // the danger warning, answered no
    // The refused run still reports its rows, and they equal those of the earlier scan.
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
        // Index 0 is the component store row, which may remain because the store cleanup can leave
        // some components for later. Any other row still listed must be one marked to be kept.
        if (row.toObject()["index"].toInt() > 0) {
            EXPECT_EQ(row.toObject()["action"].toString(), "保留");
        }
    }
    QStringList names;
    for (const auto& row : clean["rows"].toArray()) names << row.toObject()["name"].toString();
    // These two locations were cleaned without being named by --item, so their rows must be gone
    // after the rescan.
    EXPECT_FALSE(names.contains("系统日志"));
    EXPECT_FALSE(names.contains("更新备份文件"));
}

// The host path of a Windows path below D: as the test maps it.
QString HostOf(const QString& target, const QString& windowsPath) {
    // Cuts off the drive and turns the separators: "D:\Windows\WinSxS" becomes target +
    // "/Windows/WinSxS".
    return target + QString(windowsPath.mid(2)).replace('\\', '/');
}

QStringList RowIds(const QJsonObject& json) {
    // Keeps the order of the rows; a row without an id would show up as an empty string.
    QStringList ids;
    for (const auto& row : json["rows"].toArray()) ids << row.toObject()["id"].toString();
    return ids;
}

// Entries below one folder of a tree state.
QMap<QString, QString> Below(const QMap<QString, QString>& state, const QString& folder) {
    // Pass folder with a trailing slash. "/MSOCache/" then matches neither a sibling that merely
    // begins with the same name nor the folder's own entry, whose modification time may change
    // with its contents.
    QMap<QString, QString> below;
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        if (it.key().startsWith(folder)) below.insert(it.key(), it.value());
    return below;
}

// The entries that differ between two tree states, for a readable failure.
QStringList Changed(const QMap<QString, QString>& before, const QMap<QString, QString>& after) {
    // A removed entry reads as an empty string from after and so differs from its recorded state.
    // Changed and removed paths come first, then the new ones.
    QStringList changed;
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (after.value(it.key()) != it.value()) changed << it.key();
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (!before.contains(it.key())) changed << it.key();
    return changed;
}

// A tree state without what every scan writes: the scan log and the hive's marker.
QMap<QString, QString> WithoutScanWrites(QMap<QString, QString> state) {
    state.remove("/Test.log");
    // keys() returns a separate list, so removing from the map inside the loop is fine. The prefix
    // has no trailing slash on purpose: the config folder's own entry goes too. Changes to the
    // hives are therefore invisible to comparisons that use this.
    for (const QString& key : state.keys())
        if (key.startsWith("/Windows/System32/config")) state.remove(key);
    return state;
}

TEST_F(CliTest, CleanChoosesRowsByTheirCatalogueIds) {
    const QJsonObject scan = Json(Tarnwick({"scan", "D:\\", "--json"}));
    EXPECT_EQ(scan["hostPath"].toString(), target);
    const QJsonArray rows = scan["rows"].toArray();
    ASSERT_FALSE(rows.isEmpty());
    // Catalogue ids and places, each row with the host folder of its path.
    EXPECT_EQ(rows[0]["id"].toString(), "superseded-components");
    EXPECT_EQ(rows[0]["index"].toInt(), 0);
    for (const auto& value : rows) {
        const QJsonObject row = value.toObject();
        // The row's host path must agree with its Windows path, worked out here independently by
        // HostOf.
        EXPECT_EQ(row["hostPath"].toString(), HostOf(target, row["path"].toString()));
        if (row["id"].toString() == "update-download") {
            // The index is the item's place in the catalogue and not its position in this list, so
            // it holds whichever other rows are present.
            EXPECT_EQ(row["index"].toInt(), 12);
        }
    }
    // Both rows must exist beforehand, or their absence after the clean would prove nothing.
    ASSERT_TRUE(RowIds(scan).contains("update-download"));
    ASSERT_TRUE(RowIds(scan).contains("system-logs"));

    // Taken after the scan, so what that scan wrote to the target is already part of the state.
    const QMap<QString, QString> before = TreeState(target);
    const CliRun run = Tarnwick(
        {"clean", "D:\\", "--item", "update-download", "--item", "system-logs", "--yes", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject clean = Json(run);
    EXPECT_TRUE(clean["cleaned"].toBool());
    const QStringList after = RowIds(clean);
    EXPECT_FALSE(after.contains("update-download"));
    EXPECT_FALSE(after.contains("system-logs"));
    // Nothing else was chosen: the store and the other locations are as they were.
    EXPECT_EQ(clean["supersededFamilies"], scan["supersededFamilies"]);
    const QMap<QString, QString> state = TreeState(target);
    for (const QString& folder : QStringList{"/Windows/WinSxS/Backup/", "/Windows/WinSxS/Temp/",
                                             "/Windows/softwaredistribution.bak/", "/MSOCache/"}) {
        // An empty folder would make the comparison on the next line trivially true.
        EXPECT_FALSE(Below(before, folder).isEmpty()) << folder.toStdString();
        EXPECT_EQ(Below(state, folder), Below(before, folder)) << folder.toStdString();
    }
    // The folder itself may remain; Below() looks at its contents alone.
    EXPECT_TRUE(Below(state, "/Windows/SoftwareDistribution/Download/").isEmpty());
}

// After a store cleanup its row is gone; the same id on the next run is refused and cleans
// no other location in its place.
TEST_F(CliTest, AnIdThatIsNoRowOfTheScanCleansNothing) {
    // Replaces the tree built by SetUp with one of its own; the runs below map D: to this one.
    target = dir.path() + "/plain";
    tw::testing::TargetOptions options;
    options.seed = 12;
    options.driverFamilies = 0;  // nothing the store cleanup would leave for later
    QString error;
    ASSERT_TRUE(tw::testing::BuildTarget(target, options, &manifest, &error))
        << error.toStdString();
    const CliRun first =
        Tarnwick({"clean", "D:\\", "--item", "superseded-components", "--yes", "--json"});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    ASSERT_FALSE(RowIds(Json(first)).contains("superseded-components"));
    // This row is still there to be cleaned, so it would be the likely victim if an id were
    // matched by position instead of by name.
    ASSERT_TRUE(RowIds(Json(first)).contains("update-backup"));

    // The second clean scans before it can refuse the id, so the log and the hive's marker may
    // change and are left out on both sides.
    const QMap<QString, QString> before = WithoutScanWrites(TreeState(target));
    ASSERT_FALSE(Below(before, "/Windows/WinSxS/Backup/").isEmpty());
    const CliRun again =
        Tarnwick({"clean", "D:\\", "--item", "superseded-components", "--yes", "--json"});
    EXPECT_EQ(again.exitCode, 2);
    // Even with --json nothing goes to stdout: a script reading it gets no half result, and the
    // error is on stderr.
    EXPECT_TRUE(again.out.isEmpty()) << again.out.toStdString();
    EXPECT_TRUE(again.err.contains("has no row 'superseded-components'"))
        << again.err.toStdString();
    // The refusal lists the ids that can be chosen, one per line: two spaces, the id, a tab and
    // the name.
    EXPECT_TRUE(again.err.contains("  update-backup\t更新备份文件\n")) << again.err.toStdString();
    // The leading spaces and the tab restrict the match to that list, as the id itself does occur
    // in the error message.
    EXPECT_FALSE(again.err.contains("  superseded-components\t"));
    const QStringList changed = Changed(before, WithoutScanWrites(TreeState(target)));
    EXPECT_TRUE(changed.isEmpty()) << changed.join(' ').toStdString();

    // An id of no catalogue item is refused before the target is looked at.
    const QMap<QString, QString> untouched = TreeState(target);
    // A valid id comes first to show that one bad id refuses the whole call. The "3" shows that a
    // number is not accepted in place of an id. The full state is compared this time, because the
    // refusal has to come before a scan could write its log.
    const CliRun unknown =
        Tarnwick({"clean", "D:\\", "--item", "update-backup", "--item", "3", "--yes"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains("no cleanup item '3'")) << unknown.err.toStdString();
    EXPECT_TRUE(unknown.err.contains("  old-app-versions\t")) << unknown.err.toStdString();
    const QStringList touched = Changed(untouched, TreeState(target));
    EXPECT_TRUE(touched.isEmpty()) << touched.join(' ').toStdString();
}

TEST_F(CliTest, OutputNamesTheHostFolderOfEachRoot) {
    const QString backups = dir.path() + "/backups";
    ASSERT_TRUE(QDir().mkpath(backups));
    const QStringList drive = {"--drive", "E:=" + backups};
    const QString line = "D:\\ = " + target + "\n";
    // Only the start of the output is checked, not the exit code: clean runs here without --yes
    // and so cannot succeed.
    for (const QStringList& args :
         {QStringList{"scan", "D:\\"}, QStringList{"clean", "D:\\"}, QStringList{"check", "D:\\"},
          QStringList{"streamline", "D:\\"}, QStringList{"exclusions", "D:\\"},
          QStringList{"images", "D:\\", "--wim", "E:\\sys.wim"}}) {
        const CliRun run = Tarnwick(drive + args);
        EXPECT_TRUE(run.out.startsWith(line)) << args.join(' ').toStdString() << "\n"
                                              << run.out.left(300).toStdString();
    }
    const CliRun images =
        Tarnwick(drive + QStringList{"images", "D:\\", "--wim", "E:\\sys.wim", "--json"});
    ASSERT_EQ(images.exitCode, 0) << images.err.toStdString();
    EXPECT_EQ(Json(images)["hostPath"].toString(), target);
    EXPECT_EQ(Json(images)["wimHostPath"].toString(), backups + "/sys.wim");
    // The file did not exist before this test; naming it with --wim was enough to create it.
    EXPECT_TRUE(QFile::exists(backups + "/sys.wim"));
    // A file on no drive of its own is on Z:, the host's root.
    const CliRun onZ = Tarnwick({"images", "D:\\", "--wim", backups + "/z.wim", "--json"});
    // This run gets no E: mapping, which is why the same folder is now reached through Z:.
    ASSERT_EQ(onZ.exitCode, 0) << onZ.err.toStdString();
    EXPECT_TRUE(Json(onZ)["wim"].toString().startsWith("Z:\\")) << onZ.out.toStdString();
    EXPECT_EQ(Json(onZ)["wimHostPath"].toString(), backups + "/z.wim");

    // A host folder gets a letter of this run only: the JSON says which folder it is.
    const QString other = dir.path() + "/other";
    tw::testing::TargetOptions options;
    options.seed = 2;
    options.families = 5;
    QString error;
    tw::testing::TargetManifest built;
    ASSERT_TRUE(tw::testing::BuildTarget(other, options, &built, &error)) << error.toStdString();
    const QJsonObject scan = Json(Tarnwick(drive + QStringList{"scan", other, "--json"}));
    // D: and E: are taken by the mappings above, so the folder gets F:.
    EXPECT_EQ(scan["root"].toString(), "F:\\");
    EXPECT_EQ(scan["hostPath"].toString(), other);
}

TEST_F(CliTest, ComponentsSearch) {
    const QString hostLine = "D:\\ = " + target + "\n";
    const CliRun all = Tarnwick({"components", "D:\\"});
    ASSERT_EQ(all.exitCode, 0) << all.err.toStdString();
    ASSERT_TRUE(all.out.startsWith(hostLine)) << all.out.left(200).toStdString();
    // Drops the heading so that the tree can be checked from its first line, which must be an
    // architecture.
    const QString tree = all.out.mid(hostLine.size());
    EXPECT_TRUE(tree.startsWith("amd64\n") || tree.startsWith("x86\n") ||
                tree.startsWith("wow64\n"))
        << tree.left(200).toStdString();
    EXPECT_TRUE(tree.contains("文件ID: "));
    const CliRun none = Tarnwick({"components", "D:\\", "--search", "NoSuchComponentAnywhere"});
    // A search without a hit is no error: exit code 0 and nothing but the heading.
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, hostLine);
}

}  // namespace

namespace {

TEST_F(CliTest, BackupImagesRestoreAndExclusions) {
    const QString backups = dir.path() + "/backups";
    QDir().mkpath(backups);
    const QStringList drive = {"--drive", "E:=" + backups};
    // The target's SOFTWARE hive gives the names; pagefile.sys is on the built-in list.
    ASSERT_TRUE(QFile(target + "/pagefile.sys").open(QIODevice::WriteOnly));
    // A folder and a file that the restore finds changed into each other.
    const auto write = [](const QString& path, const QByteArray& data) {
        // Creates missing parent folders first, so writing "/kept.txt/one.txt" later turns
        // kept.txt into a folder. A short write counts as failure.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(data) == data.size();
    };
    const auto read = [](const QString& path) {
        QFile file(path);
        // The word "missing" keeps a file that cannot be opened apart from an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
    };
    // Both must exist before the backup, because the conflict test at the end expects to get them
    // back from the image.
    ASSERT_TRUE(write(target + "/fid/compdir/x.txt", "x"));
    ASSERT_TRUE(write(target + "/kept.txt", "kept"));

    const CliRun excl = Tarnwick(drive + QStringList{"exclusions", "D:\\", "--add",
                                                     "D:\\Data\\A.TXT", "--remove", "0", "--json"});
    ASSERT_EQ(excl.exitCode, 0) << excl.err.toStdString();
    const QJsonArray entries = Json(excl)["entries"].toArray();
    // One entry added and one removed leave 14. The added path is stored without its drive and in
    // lower case, at the end of the list.
    ASSERT_EQ(entries.size(), 14);
    EXPECT_EQ(entries.last().toString(), "\\data\\a.txt");
    EXPECT_EQ(entries.first().toString(), "\\hiberfil.sys");
    // The same path, already in its stored form, is refused as a duplicate. This also shows that
    // the list was kept from the previous run.
    EXPECT_EQ(
        Tarnwick(drive + QStringList{"exclusions", "D:\\", "--add", "\\data\\a.txt"}).exitCode, 1);

    // The description contains markup characters because a WIM file keeps its image data as XML;
    // they must come back unchanged.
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
    // No --wim was given to this run: the path is the one the backup stored.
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
    // Kept for comparison with what the restore brings back from the image.
    const QByteArray original = software.readAll();
    software.close();
    ASSERT_TRUE(software.open(QIODevice::WriteOnly | QIODevice::Truncate));
    software.write("changed");
    software.close();
    // The changed hive names no system: the name question needs --yes.
    const CliRun refused =
        Tarnwick(drive + QStringList{"restore", "D:\\", "--image", "1", "--json"});
    // Without --yes the restore stops at the question with code 3, and the question's text is on
    // stderr even with --json.
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("他们并不相同")));
    const CliRun restore =
        Tarnwick(drive + QStringList{"restore", "D:\\", "--image", "1", "--yes", "--json"});
    ASSERT_EQ(restore.exitCode, 0) << restore.out.toStdString() << restore.err.toStdString();
    EXPECT_FALSE(Json(restore)["formatted"].toBool());
    // A file replaced by a file is simply overwritten; only a clash between a file and a folder
    // moves something aside.
    EXPECT_TRUE(Json(restore)["movedAside"].isNull());
    ASSERT_TRUE(software.open(QIODevice::ReadOnly));
    EXPECT_EQ(software.readAll(), original);
    software.close();

    // The folder now a file, the file now a folder holding one file: both moved aside into
    // the folder the result names, and the image's entries written in their places.
    ASSERT_TRUE(QDir(target + "/fid").removeRecursively());
    ASSERT_TRUE(write(target + "/fid", "a file now"));
    ASSERT_TRUE(QFile::remove(target + "/kept.txt"));
    ASSERT_TRUE(write(target + "/kept.txt/one.txt", "one"));
    const CliRun conflicts =
        Tarnwick(drive + QStringList{"restore", "D:\\", "--image", "1", "--yes", "--json"});
    ASSERT_EQ(conflicts.exitCode, 0) << conflicts.out.toStdString() << conflicts.err.toStdString();
    const QString aside = Json(conflicts)["movedAside"].toString();
    ASSERT_TRUE(aside.startsWith(QStringLiteral("D:\\还原前的文件 "))) << aside.toStdString();
    bool named = false;
    // The folder must also be named in a message, not just in the JSON field.
    for (const QJsonValue& m : Json(conflicts)["messages"].toArray())
        named |= m.toObject()["text"].toString().contains(aside);
    EXPECT_TRUE(named) << conflicts.out.toStdString();
    EXPECT_EQ(read(target + "/fid/compdir/x.txt"), "x");
    EXPECT_EQ(read(target + "/kept.txt"), "kept");
    // Drops the three characters "D:\"; what remains is a folder directly below the target's root.
    const QString asideHost = target + '/' + aside.mid(3);
    EXPECT_EQ(read(asideHost + "/fid"), "a file now");
    EXPECT_EQ(read(asideHost + "/kept.txt/one.txt"), "one");
    // An image number the file does not hold fails with 1, and does so before the question that
    // would give 3. Leaving out --image is a usage error, 2.
    EXPECT_EQ(Tarnwick(drive + QStringList{"restore", "D:\\", "--image", "5"}).exitCode, 1);
    EXPECT_EQ(Tarnwick(drive + QStringList{"restore", "D:\\"}).exitCode, 2);
}

}  // namespace
