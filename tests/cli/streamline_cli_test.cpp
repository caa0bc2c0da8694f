// streamline and repair run as the real program on built targets: the JSON shapes, the names
// moved with all their links into the backup folder and back, the source's versions set aside.
#include "cli/json_texts.h"
#include "target/target_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using tw::clitest::MessageTexts;
using tw::clitest::Texts;

using namespace tw::testing;

// The folder sits directly under the target root. Host paths and expected Windows paths are both
// built from this name, so it has to match the program's spelling exactly.
const QString kBackup = QStringLiteral("精简备份文件");
// FilesBelow lower-cases its keys and the journal is looked up among them with this constant, so
// the name has to stay in lower case here.
const QString kJournal = QStringLiteral("$tarnwick-moves.journal");
// Compared as a whole message, so a change of wording or punctuation in the program makes the
// count zero.
const QString kNotice = QStringLiteral(
    "你的电脑上部分文件无法识别，已经自动跳过，如果需要请上传位于系统根目录的Test.log！");

// What one run left behind. json is an empty object when standard output held no JSON object, so
// lookups in it then give empty values rather than fail.
struct CliResult {
    int exitCode = -1;
    QJsonObject json;
    QString err;
};

// Identity of a name on the host file system: hard links to one file share it, and a rename within
// the file system keeps it. lstat looks at a symbolic link itself instead of its target. 0 stands
// for a name that cannot be read.
ino_t InodeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Turns a relative Windows path into a host path, working on a copy: Windows\inf\a.inf below /t
// becomes /t/Windows/inf/a.inf. Letter case is kept, so the caller must give the spelling found on
// disk.
QString Host(const QString& root, const QString& relative) {
    return root + u'/' + QString(relative).replace(u'\\', u'/');
}

// Lower-case relative paths of the files below dir, with their inodes.
QHash<QString, ino_t> FilesBelow(const QString& dir) {
    // Keys that differ only in letter case would fall together, the later one replacing the
    // earlier. A folder that does not exist gives an empty hash.
    QHash<QString, ino_t> files;
    QDirIterator it(dir, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The extra 1 drops the slash after dir, so dir must be passed without a trailing slash.
        files.insert(path.mid(dir.size() + 1).toLower(), InodeOf(path));
    }
    return files;
}

// The host path of a relative Windows path whose components match in any letter case, or
// empty.
QString FindInsensitive(const QString& root, const QString& relative) {
    QString path = root;
    // Walks down one component at a time, each step listing the real folder reached so far. With
    // windows\fonts, the first step may settle on Windows, and the second then searches inside
    // Windows for any spelling of fonts.
    for (const QString& part : relative.split(u'\\')) {
        const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::System |
                                                         QDir::Hidden | QDir::NoDotAndDotDot);
        qsizetype at = -1;
        for (qsizetype i = 0; i < entries.size() && at < 0; ++i)
            if (entries[i].compare(part, Qt::CaseInsensitive) == 0) at = i;
        // One missing component is enough to make the whole path absent.
        if (at < 0) return {};
        path += u'/' + entries[at];
    }
    return path;
}

// Each test gets a temporary directory of its own that holds its built targets and the program's
// state folder, so successive runs within a test see the same state and separate tests share
// nothing.
class StreamlineCliTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // An ASSERT leaves only the function it stands in, so a failed build is recorded here but the
    // calling test goes on with whatever the manifest holds.
    void Build(const QString& name, const TargetOptions& options, TargetManifest* m) {
        QString error;
        ASSERT_TRUE(BuildTarget(dir.path() + u'/' + name, options, m, &error))
            << error.toStdString();
    }
    // Runs the program to its end with D: mapped to the given host folder and --json added after
    // the caller's arguments. The checks inside are EXPECTs because ASSERT cannot be used in a
    // function that returns a value.
    CliResult Tarnwick(const QString& target, const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", dir.path() + "/state");
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        // A value inherited from the developer's own shell would otherwise reach the program
        // alongside the --drive mapping.
        env.remove("TARNWICK_DRIVES");
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                      QStringList{"--drive", "D:=" + target} + args + QStringList{"--json"});
        // The program sees end of input at once, so a question on standard input cannot hold the
        // test up.
        process.closeWriteChannel();
        // Five minutes, in milliseconds; the default of QProcess is 30 seconds.
        EXPECT_TRUE(process.waitForFinished(300000));
        CliResult run;
        run.exitCode = process.exitCode();
        run.err = QString::fromUtf8(process.readAllStandardError());
        // Standard output must be one JSON document and nothing else: a stray line of text before
        // or after it is a parse error, and the whole output is then shown.
        QJsonParseError error;
        const QByteArray out = process.readAllStandardOutput();
        run.json = QJsonDocument::fromJson(out, &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << out.toStdString();
        return run;
    }
    QTemporaryDir dir;
};

// Compares the tree the program prints with what the builder's manifest says should be offered.
// Contents are compared as sorted lists, while the order of categories and of the known driver
// groups is checked separately.
TEST_F(StreamlineCliTest, TheTreeAsJsonInTreeOrder) {
    TargetOptions o;
    o.seed = 3;
    o.families = 20;
    o.withOptionalFamilies = true;
    TargetManifest m;
    Build("t", o, &m);
    const CliResult run = Tarnwick(m.hostDir, {"streamline", "D:\\"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.json["root"].toString(), "D:\\");
    EXPECT_EQ(run.json["hostPath"].toString(), m.hostDir);

    // What the builder planned to be offered, as "title/group/family versions".
    QStringList expected;
    for (const TargetFamily& f : m.families) {
        // An empty category marks a family the builder does not expect to see offered; leaving
        // these out of the list makes the final comparison fail if the program offers one.
        if (f.offeredCategory.isEmpty()) continue;
        QStringList versions;
        for (const TargetVersion& v : f.versions) versions << f.majorMinor + u'.' + v.buildRevision;
        // Sorted as text, so 6.1.10 comes before 6.1.9. The program's versions are joined below in
        // the order they arrive, which means it has to report them in this same text order.
        versions.sort();
        expected << f.offeredCategory + u'/' + f.offeredGroup + u'/' + f.name + u' ' +
                        versions.join(u',');
    }
    QStringList found, titles;
    const QJsonArray categories = run.json["categories"].toArray();
    for (const QJsonValue& c : categories) {
        titles << c["title"].toString();
        // JSON numbers arrive as doubles. Whole byte counts up to 2^53 are exact in them, so the
        // sums can be compared by plain equality.
        double categoryBytes = 0;
        for (const QJsonValue& g : c["groups"].toArray()) {
            double groupBytes = 0;
            for (const QJsonValue& f : g["families"].toArray()) {
                found << c["title"].toString() + u'/' + g["name"].toString() + u'/' +
                             f["name"].toString() + u' ' +
                             Texts(f["versions"].toArray()).join(u',');
                EXPECT_GT(f["bytes"].toDouble(), 0);
                EXPECT_FALSE(f["size"].toString().isEmpty());
                groupBytes += f["bytes"].toDouble();
                // Abbreviated names carry the identity name read from their manifest.
                const QString name = f["name"].toString();
                // Holds in both directions: a name containing two dots must come with an identity
                // name, and a name without them must not have one.
                EXPECT_EQ(f["identityName"].toString().isEmpty(), !name.contains(".."))
                    << name.toStdString();
            }
            EXPECT_EQ(g["bytes"].toDouble(), groupBytes);
            categoryBytes += groupBytes;
        }
        EXPECT_EQ(c["bytes"].toDouble(), categoryBytes);
    }
    // Not sorted before the comparison, so this fixes the order of the categories as well as their
    // titles.
    EXPECT_EQ(titles, QStringList({"驱动", "语言", "字体", "输入法", "不常用的程序",
                                   "TabletPC（删除后会无法使用Metro App）"}));
    // The known driver classes lead their category, in their order.
    QStringList driverGroups;
    for (const QJsonValue& g : categories[0]["groups"].toArray())
        driverGroups << g["name"].toString();
    const QStringList known = {"硬盘控制器", "显示适配器", "调制解调器",  "USB 驱动",
                               "打印机驱动", "摄像头驱动", "SCSI 适配器", "系统设备"};
    QStringList knownFound;
    // Keeps the known groups in the order the program gave them, whatever stands between them.
    for (const QString& g : driverGroups)
        if (known.contains(g)) knownFound << g;
    // With three known groups found, the first three groups of the category must be exactly those;
    // an unknown group among them would shift one out and fail. This says nothing yet about their
    // order among themselves.
    EXPECT_EQ(driverGroups.mid(0, knownFound.size()), knownFound);
    // The same groups again, this time in the order of the known list. Classes this target lacks
    // are simply left out, so the comparison does not need all eight.
    QStringList knownInOrder;
    for (const QString& g : known)
        if (knownFound.contains(g)) knownInOrder << g;
    EXPECT_EQ(knownFound, knownInOrder);

    // Family order within the tree is not under test here, only that both lists hold the same
    // entries equally often.
    found.sort();
    expected.sort();
    EXPECT_EQ(found, expected);
    // The INF without a provider and the one that cannot be opened: one notice.
    EXPECT_EQ(MessageTexts(run.json).count(kNotice), 1);
}

// A target with too little in it to offer anything: the program still succeeds, gives an empty
// tree and says so in a single message.
TEST_F(StreamlineCliTest, NothingToOffer) {
    TargetOptions o;
    o.families = 3;  // the servicing stack, the task manager, the explorer
    o.driverFamilies = 0;
    TargetManifest m;
    Build("t", o, &m);
    const CliResult run = Tarnwick(m.hostDir, {"streamline", "D:\\"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // toArray also gives an empty array for a missing key, so the type is checked first to prove
    // that the key is there.
    EXPECT_TRUE(run.json["categories"].isArray());
    EXPECT_TRUE(run.json["categories"].toArray().isEmpty());
    EXPECT_EQ(MessageTexts(run.json), QStringList{"没有发现可以精简的项目！"});
}

// Takes one target through two rounds of moving and undoing. Inode numbers recorded beforehand
// show that every name is moved rather than copied and that hard links are still joined
// afterwards; a snapshot of the backup folder shows that its older contents are left alone.
TEST_F(StreamlineCliTest, ChosenNamesMoveWithTheirLinksAndComeBackJoined) {
    TargetOptions o;
    o.seed = 4;
    o.families = 20;
    o.withOptionalFamilies = true;
    TargetManifest m;
    Build("t", o, &m);
    // Each entry is category and group, which chooses every family in that group.
    const QStringList items = {"驱动/摄像头驱动", "驱动/显示适配器", "字体/arial",
                               "不常用的程序/语音控制"};

    // Every name of every file of the families these items check, with its inode.
    QStringList chosen;
    QHash<QString, ino_t> names;
    // The ASSERT only leaves the lambda, but it keeps 0 out of names. Later lookups rely on that,
    // since a missing key also gives 0.
    auto addName = [&](const QString& relative) {
        const ino_t ino = InodeOf(Host(m.hostDir, relative));
        ASSERT_NE(ino, 0u) << relative.toStdString();
        names.insert(relative, ino);
    };
    for (const TargetFamily& f : m.families) {
        const QString item = f.offeredCategory + u'/' + f.offeredGroup;
        // Resource families of drivers are taken in whatever item they belong to, because they
        // move along with a chosen driver without being named in the items.
        const bool driverResources = f.name.endsWith(QLatin1String(".inf.resources"));
        if (!items.contains(item) && !driverResources) continue;
        chosen << f.name;
        for (const TargetVersion& v : f.versions) {
            addName(QStringLiteral("Windows\\WinSxS\\Manifests\\") + v.keyName + ".manifest");
            for (const TargetFile& file : v.files) {
                // The name in the store and the links outside it are recorded as separate names.
                // When they are links to one file they carry the same inode, which is how the
                // later checks notice a broken link.
                addName(QStringLiteral("Windows\\WinSxS\\") + v.keyName + u'\\' + file.name);
                for (const QString& link : file.links) addName(link);
            }
        }
        // Dropping four characters removes the extension, so fabdisp.inf gives fabdisp.pnf. The
        // result is used only for drivers, and only where the file exists.
        const QString pnf = QStringLiteral("Windows\\inf\\") + f.name.chopped(4) + ".pnf";
        if (f.kind == FamilyKind::Driver && QFile::exists(Host(m.hostDir, pnf))) addName(pnf);
    }
    // The camera driver brings its resources; one display driver has no .pnf.
    EXPECT_TRUE(chosen.contains("logicam.inf.resources"));
    // Guards the premise of the test: if the builder stopped producing a driver without a .pnf,
    // that case would silently go untested.
    EXPECT_TRUE(chosen.contains("fabdisp.inf"));
    EXPECT_FALSE(QFile::exists(Host(m.hostDir, "Windows\\inf\\fabdisp.pnf")));

    // The catalogue's location in the backup folder already holds files of an earlier run.
    const QString backup = m.hostDir + u'/' + kBackup;
    // Has to be taken before the first run, as every later check of the backup folder compares
    // against it.
    const QHash<QString, ino_t> earlier = FilesBelow(backup);
    // With an empty snapshot the checks that older files stay in place would pass without testing
    // anything.
    EXPECT_FALSE(earlier.isEmpty());

    const CliResult run = Tarnwick(
        m.hostDir, QStringList{"streamline", "D:\\", "--choose"} + items + QStringList{"--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList reported = Texts(run.json["chosen"].toArray());
    // Only the set of families matters, not the order of reporting. chosen stays sorted from here
    // on, which the comparison after the second run relies on.
    reported.sort();
    chosen.sort();
    EXPECT_EQ(reported, chosen);
    EXPECT_TRUE(run.json["left"].toArray().isEmpty());
    EXPECT_TRUE(MessageTexts(run.json).contains("操作全部完成！"));
    // The rescan's tree no longer holds them.
    for (const QJsonValue& c : run.json["categories"].toArray())
        for (const QJsonValue& g : c["groups"].toArray())
            for (const QJsonValue& f : g["families"].toArray())
                EXPECT_FALSE(chosen.contains(f["name"].toString()))
                    << f["name"].toString().toStdString();

    EXPECT_TRUE(run.json["skipped"].toArray().isEmpty());

    // Each name is now at its mirrored path in the backup folder, still the same file; the
    // move journal lists them.
    QHash<QString, ino_t> moved = FilesBelow(backup);
    // Succeeds only if the journal was there, and takes it out of the hash so that the loop over
    // the remaining files does not meet a name it cannot account for.
    EXPECT_TRUE(moved.remove(kJournal));
    for (auto it = names.begin(); it != names.end(); ++it) {
        EXPECT_FALSE(QFileInfo::exists(Host(m.hostDir, it.key()))) << it.key().toStdString();
        // Brought into the form of FilesBelow's keys: Windows\inf\A.inf is looked up as
        // windows/inf/a.inf.
        const QString mirrored = QString(it.key()).replace(u'\\', u'/').toLower();
        EXPECT_EQ(moved.value(mirrored), it.value()) << it.key().toStdString();
    }
    QSet<QString> mirroredNames;
    for (auto it = names.begin(); it != names.end(); ++it)
        mirroredNames.insert(QString(it.key()).replace(u'\\', u'/').toLower());
    // The opposite direction: whatever lies in the backup folder is either a name this run moved
    // or an older file with its inode unchanged. Without it, surplus files would go unnoticed.
    for (auto it = moved.begin(); it != moved.end(); ++it)
        EXPECT_TRUE(mirroredNames.contains(it.key()) || earlier.value(it.key()) == it.value())
            << it.key().toStdString();

    const CliResult undo = Tarnwick(m.hostDir, {"streamline", "D:\\", "--undo", "--yes"});
    ASSERT_EQ(undo.exitCode, 0) << undo.err.toStdString();
    EXPECT_EQ(undo.json["root"].toString(), "D:\\");
    EXPECT_TRUE(undo.json["left"].toArray().isEmpty());
    EXPECT_TRUE(undo.json["skipped"].toArray().isEmpty());
    // Store folders go back as whole folders, every other name one by one.
    for (const QString& path : Texts(undo.json["restored"].toArray()))
        EXPECT_FALSE(FindInsensitive(m.hostDir, path).isEmpty()) << path.toStdString();
    // The exact original spelling must be back, since Host does not adjust letter case, and it
    // must lead to the same file as before the move.
    for (auto it = names.begin(); it != names.end(); ++it)
        EXPECT_EQ(InodeOf(Host(m.hostDir, it.key())), it.value()) << it.key().toStdString();
    // What the backup folder held before the run was not moved there by it: it stays, and
    // nothing of it appears in the target (Windows\Fonts\font0.ttf ... never existed).
    EXPECT_EQ(FilesBelow(backup), earlier);
    // The snapshot's keys are lower case with forward slashes, so they are turned back to
    // backslashes and searched without regard to case.
    for (auto it = earlier.begin(); it != earlier.end(); ++it)
        EXPECT_TRUE(FindInsensitive(m.hostDir, QString(it.key()).replace(u'/', u'\\')).isEmpty())
            << it.key().toStdString();

    // Nothing left to undo: nothing moves, nothing is left.
    const CliResult nothing = Tarnwick(m.hostDir, {"streamline", "D:\\", "--undo", "--yes"});
    EXPECT_EQ(nothing.exitCode, 0) << nothing.err.toStdString();
    EXPECT_TRUE(nothing.json["restored"].toArray().isEmpty());
    EXPECT_TRUE(nothing.json["left"].toArray().isEmpty());
    // Equality with the snapshot also means that no journal and no moved file is left in the
    // folder.
    EXPECT_EQ(FilesBelow(backup), earlier);

    // Back in place, the families are offered again, and a second run moves them again.
    const CliResult again = Tarnwick(m.hostDir, {"streamline", "D:\\"});
    QStringList offered;
    for (const QJsonValue& c : again.json["categories"].toArray())
        for (const QJsonValue& g : c["groups"].toArray())
            for (const QJsonValue& f : g["families"].toArray()) offered << f["name"].toString();
    // Resource families are in chosen but are not expected in the tree under their own names.
    for (const QString& name : chosen)
        if (!name.endsWith(".resources")) {
            EXPECT_TRUE(offered.contains(name)) << name.toStdString();
        }
    const CliResult second = Tarnwick(
        m.hostDir, QStringList{"streamline", "D:\\", "--choose"} + items + QStringList{"--yes"});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    // A full second round shows that the undo left nothing behind that would change what gets
    // chosen or moved.
    reported = Texts(second.json["chosen"].toArray());
    reported.sort();
    EXPECT_EQ(reported, chosen);
    for (auto it = names.begin(); it != names.end(); ++it)
        EXPECT_FALSE(QFileInfo::exists(Host(m.hostDir, it.key()))) << it.key().toStdString();
    const CliResult undoAgain = Tarnwick(m.hostDir, {"streamline", "D:\\", "--undo", "--yes"});
    ASSERT_EQ(undoAgain.exitCode, 0) << undoAgain.err.toStdString();
    for (auto it = names.begin(); it != names.end(); ++it)
        EXPECT_EQ(InodeOf(Host(m.hostDir, it.key())), it.value()) << it.key().toStdString();
    // The second undo must return the folder to the same snapshot as the first, so nothing builds
    // up from round to round.
    EXPECT_EQ(FilesBelow(backup), earlier);
}

// Places a foreign file where a link would have to go in the backup folder. The run must report
// failure, name that path as skipped and in a message, list the family as left, and overwrite
// nothing.
TEST_F(StreamlineCliTest, AnotherFileInTheBackupIsNamedAsSkippedAndInTheBox) {
    TargetOptions o;
    o.seed = 4;
    o.families = 20;
    o.withOptionalFamilies = true;
    TargetManifest m;
    Build("t", o, &m);
    // The first name outside the store of a file of an offered family that is not a driver:
    // another file already has its path in the backup folder.
    QString name, item, family;
    for (const TargetFamily& f : m.families) {
        // Once item is set, the remaining families are passed over, so name, item and family all
        // come from the same one.
        if (f.offeredCategory.isEmpty() || f.kind == FamilyKind::Driver || !item.isEmpty())
            continue;
        for (const TargetVersion& v : f.versions)
            for (const TargetFile& file : v.files)
                if (name.isEmpty() && !file.links.isEmpty()) name = file.links.first();
        if (!name.isEmpty()) {
            // Three parts here, category, group and family, so that this one family is chosen and
            // not its whole group.
            item = f.offeredCategory + u'/' + f.offeredGroup + u'/' + f.name;
            family = f.name;
        }
    }
    ASSERT_FALSE(name.isEmpty());
    const QString blocking = Host(m.hostDir, kBackup + u'\\' + name);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(blocking).path()));
    {
        // The inner block closes the file, and with that writes out its buffer, before the program
        // runs. The 12 is the length of the text, so a short write fails the test.
        QFile another(blocking);
        ASSERT_TRUE(another.open(QIODevice::WriteOnly) && another.write("another file") == 12);
    }

    const CliResult run = Tarnwick(m.hostDir, {"streamline", "D:\\", "--choose", item, "--yes"});
    EXPECT_NE(run.exitCode, 0);
    const QString path = "D:\\" + kBackup + u'\\' + name;
    const QStringList skipped = Texts(run.json["skipped"].toArray());
    // Stops the test before the index below could reach into an empty list.
    ASSERT_EQ(skipped.size(), 1) << skipped.join('\n').toStdString();
    // Only the end is compared; the entry may carry other text before the path.
    EXPECT_TRUE(skipped[0].endsWith(path)) << skipped[0].toStdString();
    EXPECT_TRUE(
        MessageTexts(run.json).contains(QStringLiteral("备份文件夹中已有另一个同名文件：\r\n") +
                                        path + QStringLiteral("\r\n请先将它移走，然后再继续。")))
        << MessageTexts(run.json).join('\n').toStdString();
    // The whole family counts as left because of a single blocked name.
    EXPECT_EQ(Texts(run.json["left"].toArray()), QStringList{family});
    QFile file(blocking);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "another file");
    // The blocked name must still be in its original place, since it had nowhere to go.
    EXPECT_TRUE(QFileInfo::exists(Host(m.hostDir, name)));
}

// Builds two related trees and repairs one from the other. Source families with more or fewer
// versions than the target must move, with their manifests, to a backup folder on the source's
// side; families found in only one tree must stay.
TEST_F(StreamlineCliTest, RepairSetsAsideTheSourceVersionsThatDiffer) {
    TargetOptions o;
    o.seed = 9;
    o.families = 40;
    TargetManifest target, source;
    Build("t", o, &target);
    // Switched on only after the target is built. Seed and family count stay the same for both
    // trees, and the source's manifest carries the lists of differences.
    o.repairSource = true;
    Build("s", o, &source);

    const CliResult run =
        Tarnwick(target.hostDir, {"repair", "D:\\", "--source", source.hostDir, "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.json["root"].toString(), "D:\\");
    const QString sourceRoot = run.json["source"].toString();
    ASSERT_TRUE(sourceRoot.endsWith(u'\\'));
    const QString backupFolder = run.json["backupFolder"].toString();
    ASSERT_TRUE(backupFolder.startsWith(sourceRoot + "LDR_File_BackUp\\"))
        << backupFolder.toStdString();
    // Cuts off the reported root and puts the host folder in its place. For a root of three
    // characters such as E:\, the rest starts at LDR_File_BackUp.
    const QString backupHost = Host(source.hostDir, backupFolder.mid(sourceRoot.size()));
    // The host folders of the two roots and of the backup folder.
    EXPECT_EQ(run.json["hostPath"].toString(), target.hostDir);
    EXPECT_EQ(run.json["sourceHostPath"].toString(), source.hostDir);
    // The reported Windows path ends in a backslash and the host path does not, hence the added
    // slash. backupHost keeps its own, so the paths below are joined to it directly.
    EXPECT_EQ(run.json["backupFolderHostPath"].toString() + u'/', backupHost);
    EXPECT_TRUE(MessageTexts(run.json).contains("操作完成！"));

    // Every version of each differing source family, and nothing else.
    QStringList expected;
    for (const TargetFamily& f : source.families) {
        if (!source.sourceMoreVersions.contains(f.name) &&
            !source.sourceFewerVersions.contains(f.name))
            continue;
        // All versions of such a family are expected, including those the target has too.
        for (const TargetVersion& v : f.versions) expected << v.keyName;
    }
    QStringList moved;
    for (const QJsonValue& entry : run.json["moved"].toArray()) {
        const QString folder = entry["folder"].toString();
        moved << folder;
        EXPECT_EQ(entry["manifest"].toString(), folder + ".manifest");
        // The family name must stand between underscores in the folder name, so a mere part of a
        // longer name does not pass.
        EXPECT_TRUE(folder.contains(u'_' + entry["family"].toString() + u'_'));
        EXPECT_TRUE(QFileInfo(backupHost + "Windows/WinSxS/" + folder).isDir())
            << folder.toStdString();
        EXPECT_TRUE(
            QFileInfo(backupHost + "Windows/WinSxS/Manifests/" + folder + ".manifest").isFile());
        // Together with the checks above this shows a move, not a copy.
        EXPECT_FALSE(QFileInfo::exists(source.hostDir + "/Windows/WinSxS/" + folder));
    }
    moved.sort();
    expected.sort();
    EXPECT_EQ(moved, expected);
    // The families only in one tree stay where they are.
    for (const TargetFamily& f : source.families) {
        if (!source.sourceOnly.contains(f.name)) continue;
        for (const TargetVersion& v : f.versions)
            EXPECT_TRUE(QFileInfo(source.hostDir + "/Windows/WinSxS/" + v.keyName).isDir());
    }
    // The names come from the source's manifest, which holds the lists for both sides, while the
    // versions come from the target's own families.
    for (const TargetFamily& f : target.families) {
        if (!source.targetOnly.contains(f.name)) continue;
        for (const TargetVersion& v : f.versions)
            EXPECT_TRUE(QFileInfo(target.hostDir + "/Windows/WinSxS/" + v.keyName).isDir());
    }
}

}  // namespace
