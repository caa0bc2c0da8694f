// A sealed target: a link to a folder outside the root, at each place where a command reads,
// deletes or moves, run through every command of the real program. The outside folder must
// come out exactly as it went in, and the run must say what it left alone.
#include "cli/json_texts.h"
#include "support/tree_digest.h"
#include "target/target_builder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

using tw::clitest::MessageTexts;
using tw::clitest::Texts;

using namespace tw::testing;

const QString kStreamlineBackup = QStringLiteral("精简备份文件");
const QString kScratchRefused = QStringLiteral("  临时目录无法创建，请检查权限！");
const QString kJournalRefused = QStringLiteral("无法写入移动记录：");
const QString kApplyFailed = QStringLiteral("无法释放映像到目标路径");
const QString kPathNotStored = QStringLiteral("无法保存路径！");
// The streamline item chosen: printer drivers, with files in Windows\inf and
// Windows\System32\drivers besides their store folders.
const QString kChosenItem = QStringLiteral("驱动/打印机驱动");

enum class Tree { Target, Source };

// What a run says about the link it met.
enum class Says {
    Untouched,       // it never came to the link: nothing traced there
    Traced,          // the paths trace names the link, and the run went on without it
    NotFollowed,     // the link is a last name, no folder to the platform: the run leaves it
                     // as it is, lists nothing there, and the trace says it was not followed
    ScratchRefused,  // the cleanup stops before any item: "D:\temp147  临时目录无法创建..."
    NothingOffered,  // streamlining finds nothing to offer, so the chosen item is not there
    JournalRefused,  // streamlining cannot keep its move journal below the link: nothing moves
    EarlierKept,     // the undo puts back only what its journal names: the earlier name, below
                     // the link's place, stays in the backup folder
    LeftLink,        // the undo lists the link in the backup folder's place as left
    BackupRefused,   // the repair cannot create its backup folder: "E:\LDR_File_BackUp\..."
    ImageHoldsLink,  // the backup holds the link as a link; the restore of that image puts it
                     // back, of an image with a folder there moves the link aside
    PathNotStored,  // the backup file's path cannot be stored below the link ("无法保存路径！"):
                    // the run goes on with the file it was given, the image holds the link
};

struct Place {
    const char* name;
    Tree tree;
    const char* path;  // below the root, as the system spells it
    bool relative;     // the link's text is relative to its folder (else absolute)
    Says scan, clean, streamline, undo, repair, backup;
};

using enum Says;
using enum Tree;

// clang-format off
const Place kPlaces[] = {
    // name, tree, path, relative
    //     scan       clean           streamline       undo       repair         backup
    {"Windows", Target, "Windows", false,
         Traced,    Traced,         NothingOffered,  EarlierKept, Traced,        PathNotStored},
    {"WindowsRelative", Target, "Windows", true,
         Traced,    Traced,         NothingOffered,  EarlierKept, Traced,        PathNotStored},
    {"Inf", Target, "Windows\\Inf", false,
         Untouched, Untouched,      Traced,          EarlierKept, Untouched,     ImageHoldsLink},
    {"Drivers", Target, "Windows\\System32\\Drivers", false,
         Untouched, Untouched,      Traced,          EarlierKept, Untouched,     ImageHoldsLink},
    {"DriversRelative", Target, "Windows\\System32\\Drivers", true,
         Untouched, Untouched,      Traced,          EarlierKept, Untouched,     ImageHoldsLink},
    {"WinSxS", Target, "Windows\\WinSxS", false,
         Traced,    Traced,         NothingOffered,  EarlierKept, Traced,        ImageHoldsLink},
    {"WinSxSRelative", Target, "Windows\\WinSxS", true,
         Traced,    Traced,         NothingOffered,  EarlierKept, Traced,        ImageHoldsLink},
    {"Logs", Target, "Windows\\Logs", false,
         NotFollowed, NotFollowed,        Untouched,       EarlierKept, Untouched,     ImageHoldsLink},
    {"SoftwareDistribution", Target, "Windows\\SoftwareDistribution", false,
         Traced,    Traced,         Untouched,       EarlierKept, Untouched,     ImageHoldsLink},
    {"SoftwareDistributionRelative", Target, "Windows\\SoftwareDistribution", true,
         Traced,    Traced,         Untouched,       EarlierKept, Untouched,     ImageHoldsLink},
    {"StreamlineBackup", Target, "精简备份文件", false,
         NotFollowed, NotFollowed,        JournalRefused, LeftLink,  Untouched,     ImageHoldsLink},
    {"StreamlineBackupRelative", Target, "精简备份文件", true,
         NotFollowed, NotFollowed,        JournalRefused, LeftLink,  Untouched,     ImageHoldsLink},
    {"LdrFileBackUp", Target, "LDR_File_BackUp", false,
         NotFollowed, NotFollowed,        Untouched,       EarlierKept, Untouched,     ImageHoldsLink},
    {"Temp147", Target, "temp147", false,
         Traced,    ScratchRefused, Untouched,       EarlierKept, Untouched,     ImageHoldsLink},
    {"Temp147Relative", Target, "temp147", true,
         Traced,    ScratchRefused, Untouched,       EarlierKept, Untouched,     ImageHoldsLink},
    // Only the repair reads a source tree; the other columns are not run.
    {"SourceWinSxS", Source, "Windows\\WinSxS", false,
         Untouched, Untouched,      Untouched,       Untouched, Traced,        Untouched},
    {"SourceLdrFileBackUp", Source, "LDR_File_BackUp", false,
         Untouched, Untouched,      Untouched,       Untouched, BackupRefused, Untouched},
};
// clang-format on

enum class Command { Scan, CleanRecommended, CleanEveryItem, Streamline, Repair, Backup, Restore };

const std::pair<Command, const char*> kCommands[] = {
    {Command::Scan, "Scan"},
    {Command::CleanRecommended, "CleanRecommended"},
    {Command::CleanEveryItem, "CleanEveryItem"},
    {Command::Streamline, "StreamlineAndUndo"},
    {Command::Repair, "Repair"},
    {Command::Backup, "Backup"},
    {Command::Restore, "Restore"},
};

struct Case {
    const Place* place;
    Command command;
    const char* commandName;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Place& place : kPlaces)
        for (const auto& [command, name] : kCommands)
            if (place.tree == Tree::Target || command == Command::Repair)
                cases.push_back({&place, command, name});
    return cases;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.commandName << " with a link at " << c.place->path
        << (c.place->relative ? " (relative)" : "");
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.commandName) + '_' + info.param.place->name;
}

// The clean options that check these rows of a scan (rows are named by their index).
QStringList ItemOptions(const QJsonArray& rows) {
    QStringList options;
    for (const QJsonValue& row : rows) options << "--item" << row["id"].toString();
    return options;
}

struct CliRun {
    int exitCode = -1;
    QJsonObject json;
    QString err;
};

// The host path of a relative Windows path whose components match in any letter case; the
// missing rest as given.
QString OnDisk(const QString& root, const QString& relative) {
    QString path = root;
    for (const QString& part : relative.split(u'\\')) {
        QString name = part;
        const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::System |
                                                         QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& entry : entries)
            if (entry.compare(part, Qt::CaseInsensitive) == 0) name = entry;
        path += u'/' + name;
    }
    return path;
}

bool Copy(const QString& from, const QString& to) {
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
    return cp.waitForFinished(120000) && cp.exitStatus() == QProcess::NormalExit &&
           cp.exitCode() == 0;
}

bool Write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QString LinkText(const QString& path) {
    char text[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(text, int(n)));
}

bool IsLink(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

class SealedTargetTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        target = dir.path() + "/target";
        backups = dir.path() + "/backups";
        outside = dir.path() + "/outside";
        ASSERT_TRUE(QDir().mkpath(backups));
        TargetOptions options;
        options.seed = 7;
        options.families = 20;
        options.withOptionalFamilies = true;
        QString error;
        ASSERT_TRUE(BuildTarget(target, options, &targetManifest, &error)) << error.toStdString();
        if (GetParam().command == Command::Repair) {
            source = dir.path() + "/source";
            options.repairSource = true;
            ASSERT_TRUE(BuildTarget(source, options, &sourceManifest, &error))
                << error.toStdString();
        }
        FillPlace();
    }

    const Place& place() const { return *GetParam().place; }
    QString treeRoot() const { return place().tree == Tree::Target ? target : source; }
    QString windowsRoot() const {
        return place().tree == Tree::Target ? QStringLiteral("D:\\") : QStringLiteral("E:\\");
    }
    QString linkWindowsPath() const { return windowsRoot() + QString::fromUtf8(place().path); }

    // Moves what the place holds to the outside folder (a copy: nothing inside the tree shares
    // a file with it) and puts the link in its place. An earlier streamlining's name below the
    // place waits in the backup folder.
    void PlaceLink() {
        const QString relative = QString::fromUtf8(place().path);
        link = OnDisk(treeRoot(), relative);
        ASSERT_TRUE(Copy(link, outside)) << link.toStdString();
        ASSERT_TRUE(QDir(link).removeRecursively()) << link.toStdString();
        if (place().tree == Tree::Target && relative != kStreamlineBackup) {
            earlier = kStreamlineBackup + u'\\' + link.mid(target.size() + 1).replace(u'/', u'\\') +
                      QStringLiteral("\\earlier-streamline.dat");
            ASSERT_TRUE(Write(OnDisk(target, earlier), "moved by an earlier run"));
        }
        const QString text =
            place().relative ? QFileInfo(link).dir().relativeFilePath(outside) : outside;
        ASSERT_EQ(
            ::symlink(QFile::encodeName(text).constData(), QFile::encodeName(link).constData()), 0);
        linkText = text;
        before = DigestTree(outside);
        ASSERT_GT(before.lines.size(), 2);
    }

    // What the place holds where the built tree has nothing there: in the scratch folder
    // staged links and a file moved aside, in LDR_File_BackUp a component version set aside
    // by an earlier repair.
    void FillPlace() {
        const QString name = QString::fromUtf8(place().path);
        const QString folder = OnDisk(treeRoot(), name);
        if (QFileInfo(folder).isDir() && !QDir(folder).isEmpty()) return;
        if (name == QLatin1String("temp147")) {
            ASSERT_TRUE(Write(folder + "/3f2a9c1dkernel32.dll", QByteArray(3000, 'k')));
            ASSERT_TRUE(Write(folder + "/Windows/System32/moved-aside.dll", QByteArray(2000, 'm')));
            return;
        }
        ASSERT_EQ(name, QStringLiteral("LDR_File_BackUp"));
        const TargetManifest& m = place().tree == Tree::Target ? targetManifest : sourceManifest;
        ASSERT_FALSE(m.families.isEmpty());
        const QString key = m.families.first().versions.first().keyName;
        const QString set = folder + QStringLiteral("/2014年-1月-5日 9点 5分/Windows/WinSxS");
        ASSERT_TRUE(QDir().mkpath(set + "/Manifests"));
        ASSERT_TRUE(Copy(treeRoot() + "/Windows/WinSxS/" + key, set + u'/' + key));
        ASSERT_TRUE(Copy(treeRoot() + "/Windows/WinSxS/Manifests/" + key + ".manifest",
                         set + "/Manifests/" + key + ".manifest"));
    }

    CliRun Tarnwick(const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", dir.path() + "/state");
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.insert("TARNWICK_TRACE", "paths");
        env.remove("TARNWICK_DRIVES");
        process.setProcessEnvironment(env);
        QStringList drives{"--drive", "D:=" + target, "--drive", "F:=" + backups};
        if (!source.isEmpty())
            drives << "--drive"
                   << "E:=" + source;
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                      drives + args + QStringList{"--json"});
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(300000)) << args.join(' ').toStdString();
        CliRun run;
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.err = QString::fromUtf8(process.readAllStandardError());
        run.json = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        return run;
    }

    // The outside folder is exactly as it was.
    void ExpectOutsideUnchanged(const char* after) {
        const TreeDigest now = DigestTree(outside);
        EXPECT_TRUE(now == before) << "after " << after << ":\n"
                                   << DigestDifference(before, now).toStdString();
    }

    // A line of the paths trace that names the link: its Windows path (a whole component,
    // in any letter case) or its host path.
    bool TraceNamesLink(const CliRun& run) const {
        const QString windows = linkWindowsPath();
        for (const QString& line : run.err.split(u'\n')) {
            if (!line.startsWith(QLatin1String("trace:paths:"))) continue;
            if (line.contains(link + u'/') || line.endsWith(link) || line.contains(link + u' ') ||
                line.contains(link + u':'))
                return true;
            for (qsizetype at = line.indexOf(windows, 0, Qt::CaseInsensitive); at >= 0;
                 at = line.indexOf(windows, at + 1, Qt::CaseInsensitive)) {
                const qsizetype end = at + windows.size();
                if (end == line.size() || line[end] == u'\\' || line[end] == u':' ||
                    line[end] == u' ')
                    return true;
            }
        }
        return false;
    }

    void ExpectSays(Says says, const CliRun& run, const char* what) {
        SCOPED_TRACE(what);
        const QStringList messages = MessageTexts(run.json);
        const auto context = [&] {
            return "exit " + std::to_string(run.exitCode) +
                   "\nmessages: " + messages.join(" | ").toStdString() + "\nstderr:\n" +
                   run.err.toStdString();
        };
        switch (says) {
            case Says::Untouched:
                EXPECT_FALSE(TraceNamesLink(run)) << context();
                break;
            case Says::Traced:
                EXPECT_TRUE(TraceNamesLink(run)) << context();
                break;
            case Says::NotFollowed:
                EXPECT_TRUE(TraceNamesLink(run)) << context();
                ExpectLinkAsItWas();
                for (const QJsonValue& row : run.json["rows"].toArray())
                    EXPECT_FALSE(AtOrBelowLink(row["path"].toString()))
                        << row["path"].toString().toStdString() << '\n'
                        << context();
                break;
            case Says::ScratchRefused:
                EXPECT_TRUE(messages.contains(QStringLiteral("D:\\temp147") + kScratchRefused))
                    << context();
                EXPECT_FALSE(run.json["cleaned"].toBool()) << context();
                break;
            case Says::NothingOffered:
                EXPECT_EQ(run.exitCode, 2) << context();
                EXPECT_TRUE(run.err.contains(QStringLiteral("no item '") + kChosenItem))
                    << context();
                EXPECT_TRUE(TraceNamesLink(run)) << context();
                break;
            case Says::JournalRefused:
                EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const QString& m) {
                    return m.startsWith(kJournalRefused);
                })) << context();
                EXPECT_FALSE(run.json["left"].toArray().isEmpty()) << context();
                EXPECT_EQ(run.exitCode, 1) << context();
                EXPECT_FALSE(run.json["left"].toArray().isEmpty()) << context();
                break;
            case Says::EarlierKept:
                EXPECT_TRUE(QFileInfo::exists(OnDisk(target, earlier))) << context();
                EXPECT_FALSE(
                    Texts(run.json["restored"].toArray())
                        .contains(earlier.mid(kStreamlineBackup.size() + 1), Qt::CaseInsensitive))
                    << context();
                EXPECT_EQ(run.exitCode, 0) << context();
                break;
            case Says::LeftLink:
                EXPECT_EQ(Texts(run.json["left"].toArray()), QStringList{kStreamlineBackup})
                    << context();
                EXPECT_TRUE(run.json["restored"].toArray().isEmpty()) << context();
                EXPECT_EQ(run.exitCode, 1) << context();
                ExpectLinkAsItWas();
                break;
            case Says::PathNotStored:
                EXPECT_EQ(run.exitCode, 0) << context();
                EXPECT_TRUE(run.err.contains(kPathNotStored)) << context();
                EXPECT_TRUE(TraceNamesLink(run)) << context();
                break;
            case Says::ImageHoldsLink:  // the backup and restore steps look into the image
                break;
            case Says::BackupRefused: {
                bool refused = false;
                for (const QString& text : messages)
                    refused |= text.startsWith(QStringLiteral("E:\\LDR_File_BackUp\\")) &&
                               text.endsWith(kScratchRefused);
                EXPECT_TRUE(refused) << context();
                EXPECT_TRUE(run.json["moved"].toArray().isEmpty()) << context();
                break;
            }
        }
    }

    void ExpectLinkAsItWas() {
        EXPECT_TRUE(IsLink(link)) << link.toStdString();
        EXPECT_EQ(LinkText(link), linkText);
    }

    // A Windows path at the link or below it.
    bool AtOrBelowLink(const QString& path) const {
        const QString windows = linkWindowsPath();
        return path.compare(windows, Qt::CaseInsensitive) == 0 ||
               path.startsWith(windows + u'\\', Qt::CaseInsensitive);
    }

    // The image holds the place as a link and nothing below it.
    void ExpectLinkInImage(int image) {
        QProcess wimdir;
        wimdir.start(QStringLiteral("wimdir"), {backups + "/sys.wim", QString::number(image)});
        ASSERT_TRUE(wimdir.waitForFinished(120000));
        ASSERT_EQ(wimdir.exitCode(), 0) << wimdir.readAllStandardError().toStdString();
        const QString entry = link.mid(treeRoot().size());
        bool listed = false;
        for (const QString& line : QString::fromUtf8(wimdir.readAllStandardOutput()).split(u'\n')) {
            listed |= line == entry;
            EXPECT_FALSE(line.startsWith(entry + u'/')) << line.toStdString();
        }
        EXPECT_TRUE(listed) << entry.toStdString();
    }

    QTemporaryDir dir;
    QString target, source, backups, outside;
    TargetManifest targetManifest, sourceManifest;
    QString link;      // host path of the link
    QString linkText;  // what it points to
    QString earlier;   // the earlier streamlining's name in the backup folder
    TreeDigest before;
};

TEST_P(SealedTargetTest, LeavesTheOutsideFolderAsItWas) {
    const Place& p = place();
    switch (GetParam().command) {
        case Command::Scan: {
            PlaceLink();
            const CliRun scan = Tarnwick({"scan", "D:\\"});
            // Behind a link at Windows the component hive cannot be opened, which the scan says.
            EXPECT_EQ(scan.exitCode, QString(p.path) == QLatin1String("Windows") ? 1 : 0)
                << scan.err.toStdString();
            ExpectOutsideUnchanged("scan");
            ExpectSays(p.scan, scan, "scan");
            break;
        }
        case Command::CleanRecommended: {
            PlaceLink();
            const CliRun clean = Tarnwick({"clean", "D:\\", "--recommended", "--yes"});
            ExpectOutsideUnchanged("clean --recommended");
            ExpectSays(p.clean, clean, "clean --recommended");
            break;
        }
        case Command::CleanEveryItem: {
            PlaceLink();
            const CliRun scan = Tarnwick({"scan", "D:\\"});
            ExpectOutsideUnchanged("scan");
            const CliRun clean =
                Tarnwick(QStringList{"clean", "D:\\"} + ItemOptions(scan.json["rows"].toArray()) +
                         QStringList{"--yes"});
            ExpectOutsideUnchanged("clean of every row");
            ExpectSays(p.clean, clean, "clean of every row");
            break;
        }
        case Command::Streamline: {
            PlaceLink();
            const CliRun choose =
                Tarnwick({"streamline", "D:\\", "--choose", kChosenItem, "--yes"});
            ExpectOutsideUnchanged("streamline --choose");
            ExpectSays(p.streamline, choose, "streamline --choose");
            const CliRun undo = Tarnwick({"streamline", "D:\\", "--undo", "--yes"});
            ExpectOutsideUnchanged("streamline --undo");
            ExpectSays(p.undo, undo, "streamline --undo");
            break;
        }
        case Command::Repair: {
            PlaceLink();
            const CliRun repair = Tarnwick({"repair", "D:\\", "--source", "E:\\", "--yes"});
            ExpectOutsideUnchanged("repair");
            ExpectSays(p.repair, repair, "repair");
            break;
        }
        case Command::Backup: {
            PlaceLink();
            const CliRun backup = Tarnwick({"backup", "D:\\", "--wim", "F:\\sys.wim", "--yes"});
            ExpectOutsideUnchanged("backup");
            if (p.backup == PathNotStored) ExpectSays(p.backup, backup, "backup");
            ASSERT_EQ(backup.exitCode, 0) << backup.err.toStdString();
            ExpectLinkInImage(1);
            break;
        }
        case Command::Restore: {
            // Image 1 holds the place as a folder, image 2 (where it can be made) as the link.
            const CliRun plain = Tarnwick({"backup", "D:\\", "--wim", "F:\\sys.wim", "--yes"});
            ASSERT_EQ(plain.exitCode, 0) << plain.err.toStdString();
            PlaceLink();
            const CliRun linked = Tarnwick({"backup", "D:\\", "--wim", "F:\\sys.wim", "--yes"});
            ASSERT_EQ(linked.exitCode, 0) << linked.err.toStdString();
            ExpectLinkInImage(2);

            // The file is named: below a link at Windows no stored path can be read.
            const CliRun same =
                Tarnwick({"restore", "D:\\", "--wim", "F:\\sys.wim", "--image", "2", "--yes"});
            if (p.backup == PathNotStored) ExpectSays(p.backup, same, "restore");
            EXPECT_EQ(same.exitCode, 0) << same.err.toStdString();
            ExpectOutsideUnchanged("restore of the image with the link");
            ExpectLinkAsItWas();

            // The folder of the image is never written through the link: the link is moved
            // aside as it is, the result names the folder, and the image's folder is made.
            const CliRun older =
                Tarnwick({"restore", "D:\\", "--wim", "F:\\sys.wim", "--image", "1", "--yes"});
            ExpectOutsideUnchanged("restore of the image with the folder");
            EXPECT_EQ(older.exitCode, 0) << older.err.toStdString();
            EXPECT_FALSE(MessageTexts(older.json).contains(kApplyFailed))
                << MessageTexts(older.json).join(" | ").toStdString();
            const QString aside = older.json["movedAside"].toString();
            ASSERT_TRUE(aside.startsWith(QStringLiteral("D:\\还原前的文件 ")))
                << aside.toStdString();
            bool named = false;
            for (const QString& text : MessageTexts(older.json)) named |= text.contains(aside);
            EXPECT_TRUE(named) << MessageTexts(older.json).join(" | ").toStdString();
            const QString moved = target + u'/' + aside.mid(3) + link.mid(target.size());
            EXPECT_TRUE(IsLink(moved)) << moved.toStdString();
            EXPECT_EQ(LinkText(moved), linkText);
            EXPECT_TRUE(QFileInfo(link).isDir() && !IsLink(link)) << link.toStdString();
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, SealedTargetTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
