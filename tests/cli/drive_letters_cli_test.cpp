// Drive letters across runs of the real program: a folder keeps its letter, a letter whose
// volume is away names nothing, starts at once never share a letter, restart operations wait
// for their folder, and no command reaches the running system tree or the host's root.
#include "platform/system.h"
#include "support/image_volume.h"
#include "target/target_builder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace {

struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class DriveLettersCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = QFileInfo(dir.path()).canonicalFilePath();
        state = root + "/state";
    }
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", state);
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.remove("TARNWICK_DRIVES");
        env.remove("TARNWICK_TRACE");
        return env;
    }
    ProgramRun Tarnwick(const QStringList& args) {
        QProcess process;
        process.setProcessEnvironment(Environment());
        process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    QString Folder(const QString& name) {
        const QString path = root + "/" + name;
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }
    // `tarnwick drives --json` as letter -> row.
    std::map<QString, QJsonObject> Drives() {
        const ProgramRun run = Tarnwick({"drives", "--json"});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        std::map<QString, QJsonObject> rows;
        for (const QJsonValue& row :
             QJsonDocument::fromJson(run.out.toUtf8()).object()["drives"].toArray())
            rows[row["drive"].toString()] = row.toObject();
        return rows;
    }
    QTemporaryDir dir;
    QString root;
    QString state;
};

TEST_F(DriveLettersCli, AFolderKeepsItsLetterAndALetterWhoseFolderIsAwayNamesNothing) {
    const QString a = Folder("a"), b = Folder("b"), c = Folder("c");
    // Each step: a command, then which letter shows which folder in which state.
    const struct Step {
        std::function<void()> before;
        QStringList command;
        std::map<QString, std::pair<QString, QString>> letters;  // letter -> (folder, state)
    } steps[] = {
        {{}, {"check", a}, {{"D:", {a, "mounted"}}}},
        {{}, {"check", b}, {{"D:", {a, "mounted"}}, {"E:", {b, "mounted"}}}},
        {{}, {"check", a}, {{"D:", {a, "mounted"}}, {"E:", {b, "mounted"}}}},
        // a moves away: D: stays a's; c gets the next letter no one holds.
        {[&] { ASSERT_TRUE(QDir().rename(a, a + "-away")); },
         {"check", c},
         {{"D:", {a, "not mounted"}}, {"E:", {b, "mounted"}}, {"F:", {c, "mounted"}}}},
        // Another folder at a's path is not a.
        {[&] { ASSERT_TRUE(QDir().mkpath(a)); },
         {"check", a},
         {{"D:", {a, "not mounted"}},
          {"E:", {b, "mounted"}},
          {"F:", {c, "mounted"}},
          {"G:", {a, "mounted"}}}},
        // a back: D: again; the newcomer is away now.
        {[&] {
             ASSERT_TRUE(QDir().rename(a, a + "-new"));
             ASSERT_TRUE(QDir().rename(a + "-away", a));
         },
         {"drives"},
         {{"D:", {a, "mounted"}},
          {"E:", {b, "mounted"}},
          {"F:", {c, "mounted"}},
          {"G:", {a, "not mounted"}}}},
        // A letter given for one run, then the store's again.
        {{},
         {"--drive", "D:=" + c, "drives"},
         {{"D:", {c, "this run"}},
          {"E:", {b, "mounted"}},
          {"F:", {c, "mounted"}},
          {"G:", {a, "not mounted"}}}},
    };
    int number = 0;
    for (const Step& step : steps) {
        ++number;
        if (step.before) step.before();
        if (HasFatalFailure()) return;
        const ProgramRun run = Tarnwick(step.command);
        EXPECT_NE(run.exitCode, 2) << number << ": " << run.err.toStdString();
        const QStringList prefix =
            step.command.first() == "--drive" ? step.command.mid(0, 2) : QStringList();
        const ProgramRun listing = Tarnwick(prefix + QStringList{"drives", "--json"});
        std::map<QString, std::pair<QString, QString>> seen;
        for (const QJsonValue& row :
             QJsonDocument::fromJson(listing.out.toUtf8()).object()["drives"].toArray()) {
            const QString drive = row["drive"].toString();
            if (drive == "C:" || drive == "Z:") continue;
            seen[drive] = {row["dir"].toString(), row["state"].toString()};
        }
        EXPECT_EQ(seen, step.letters) << "step " << number << "\n" << listing.out.toStdString();
    }

    // G:'s folder is away: the letter names nothing, and says whose it is.
    const QString identity = Drives()["G:"]["identity"].toString();
    ASSERT_TRUE(identity.startsWith("folder:"));
    for (const QStringList& command :
         {QStringList{"check", "G:\\"}, QStringList{"scan", "g:"},
          QStringList{"restore", "G:\\", "--image", "1", "--format", "--yes"}}) {
        const ProgramRun run = Tarnwick(command);
        EXPECT_EQ(run.exitCode, 2) << command.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains("belongs to the volume " + identity + " (last seen at " + a +
                                     "), which is not mounted"))
            << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    // Forgetting frees the letter; a mounted one is not forgotten.
    EXPECT_EQ(Tarnwick({"drives", "--forget", "E:"}).exitCode, 2);
    const ProgramRun forget = Tarnwick({"drives", "--forget", "G:"});
    EXPECT_EQ(forget.exitCode, 0) << forget.err.toStdString();
    EXPECT_EQ(Drives().count("G:"), 0u);
    const QString d = Folder("d");
    ASSERT_EQ(Tarnwick({"check", d}).exitCode, 1);
    EXPECT_EQ(Drives()["G:"]["dir"].toString(), d);
}

TEST_F(DriveLettersCli, StartsAtOnceNeverShareALetter) {
    constexpr int kRuns = 8;
    std::vector<std::unique_ptr<QProcess>> processes;
    QStringList folders;
    for (int i = 0; i < kRuns; ++i) {
        folders << Folder(QString("f%1").arg(i));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(Environment());
        process->start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"check", folders.last()});
        processes.push_back(std::move(process));
    }
    for (auto& process : processes) {
        ASSERT_TRUE(process->waitForFinished(120000));
        EXPECT_EQ(process->exitCode(), 1) << process->readAllStandardError().toStdString();
    }
    std::set<QString> letters, dirs;
    for (const auto& [drive, row] : Drives()) {
        if (drive == "C:" || drive == "Z:") continue;
        EXPECT_EQ(row["state"].toString(), "mounted") << drive.toStdString();
        letters.insert(drive);
        dirs.insert(row["dir"].toString());
    }
    EXPECT_EQ(letters.size(), size_t(kRuns));
    EXPECT_EQ(dirs, std::set<QString>(folders.begin(), folders.end()));
    EXPECT_EQ(*letters.begin(), "D:");
    EXPECT_EQ(*letters.rbegin(), "K:");
}

// Every hash of a tree's files, for "nothing changed".
QMap<QString, QByteArray> FileHashes(const QString& top) {
    QMap<QString, QByteArray> hashes;
    QDir dir(top);
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly))
            hashes[info.fileName()] =
                QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }
    return hashes;
}

TEST_F(DriveLettersCli, NoCommandTakesTheRunningSystemTreeAFolderHoldingItOrTheHostRoot) {
    // A Windows target whose folder holds the state directory, as when a restored system
    // keeps the tool's state inside.
    const QString target = root + "/target";
    tw::testing::TargetOptions options;
    options.seed = 3;
    QString error;
    tw::testing::TargetManifest manifest;
    ASSERT_TRUE(tw::testing::BuildTarget(target, options, &manifest, &error))
        << error.toStdString();
    const QString backups = Folder("backups");
    const QString outside = state;
    state = outside + "-outside";
    const QStringList drives = {"--drive", "D:=" + target, "--drive", "E:=" + backups};
    const ProgramRun backup =
        Tarnwick(drives + QStringList{"backup", "D:\\", "--wim", "E:\\sys.wim", "--json"});
    ASSERT_EQ(backup.exitCode, 0) << backup.err.toStdString();

    state = target + "/state";
    ASSERT_EQ(Tarnwick({"drives"}).exitCode, 0);
    const QString tools = state + "/system/Windows/System32";
    const QMap<QString, QByteArray> toolsBefore = FileHashes(tools);
    ASSERT_TRUE(toolsBefore.contains("reg.exe"));
    const QMap<QString, QByteArray> softwareBefore =
        FileHashes(target + "/Windows/System32/config");

    const QString running = "the running system tree (drive C:) is not a target";
    const QString holds = "it holds the running system tree";
    const QString hostRoot = "the host's root folder / is not a target";
    const QString hot = QStringLiteral("不支持热备份系统！");
    const struct {
        QStringList drives;
        QString root;
        QString refusal;
    } roots[] = {
        {{}, "C:\\", running},
        {{}, state + "/system", running},
        {{}, state + "/system/Windows", running},
        {{"--drive", "F:=" + state + "/system/Windows"}, "F:\\", running},
        {{}, target, holds},
        {drives, "D:\\", holds},
        {{}, root, holds},
        {{}, "/", hostRoot},
        {{}, "Z:\\", hostRoot},
        {{"--drive", "Y:=/"}, "Y:", hostRoot},
    };
    for (const auto& r : roots) {
        for (const QStringList& command :
             {QStringList{"check", r.root}, QStringList{"scan", r.root},
              QStringList{"clean", r.root, "--item", "0", "--yes"},
              QStringList{"components", r.root}, QStringList{"streamline", r.root},
              QStringList{"backup", r.root, "--wim", "E:\\sys2.wim", "--yes"},
              QStringList{"restore", r.root, "--image", "1", "--yes"},
              QStringList{"exclusions", r.root, "--add", "\\x"}}) {
            QStringList args = r.drives;
            if (!args.contains("E:=" + backups))
                args << "--drive"
                     << "E:=" + backups;
            const ProgramRun run = Tarnwick(args + command);
            const QString what = (r.drives + command).join(' ');
            EXPECT_NE(run.exitCode, 0) << what.toStdString();
            const bool backupCommand =
                QStringList{"backup", "restore", "exclusions"}.contains(command.first());
            // The backup commands refuse the running system with their own box.
            EXPECT_TRUE(run.err.contains(r.refusal) ||
                        (backupCommand && r.refusal != hostRoot && run.err.contains(hot)) ||
                        (backupCommand && r.refusal == hostRoot &&
                         (run.err.contains(hot) || run.err.contains(hostRoot))))
                << what.toStdString() << "\n"
                << run.err.toStdString();
            EXPECT_TRUE(run.out.isEmpty()) << what.toStdString() << "\n" << run.out.toStdString();
        }
    }
    EXPECT_EQ(FileHashes(tools), toolsBefore);
    EXPECT_EQ(FileHashes(target + "/Windows/System32/config"), softwareBefore);
    EXPECT_FALSE(QFile::exists(backups + "/sys2.wim"));
    EXPECT_FALSE(QFile::exists(target + "/Test.log"));

    // The dialogs' list (and the targets command) leaves the target out too.
    const ProgramRun targets = Tarnwick(drives + QStringList{"targets", "--json"});
    ASSERT_EQ(targets.exitCode, 0) << targets.err.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(targets.out.toUtf8()).array().isEmpty())
        << targets.out.toStdString();
    // With the state elsewhere it is a target again.
    state = outside;
    const ProgramRun listed = Tarnwick(drives + QStringList{"targets", "--json"});
    EXPECT_EQ(QJsonDocument::fromJson(listed.out.toUtf8()).array().size(), 1)
        << listed.out.toStdString();
}

}  // namespace

namespace {

// Operations recorded by one run on a folder wait, across runs of the program, for that
// folder to be their drive again.
TEST_F(DriveLettersCli, RestartOperationsWaitForTheirFolder) {
    const QString x = Folder("x"), y = Folder("y");
    for (const QString& folder : {x, y}) {
        QDir().mkpath(folder + "/Windows/Fonts");
        QDir().mkpath(folder + "/精简备份文件");
        QFile font(folder + "/Windows/Fonts/verdana.ttf");
        ASSERT_TRUE(font.open(QIODevice::WriteOnly));
        font.write("font");
    }
    // A run on x as D: records a move for the restart (in a process of its own).
    {
        const QByteArray previous = qgetenv("TARNWICK_STATE_DIR");
        qputenv("TARNWICK_STATE_DIR", state.toUtf8());
        qputenv("TARNWICK_DETECT_VOLUMES", "0");
        qunsetenv("TARNWICK_DRIVES");
        QString error;
        ASSERT_TRUE(tw::platform::InitialisePlatform({"D:=" + x}, &error)) << error.toStdString();
        ASSERT_TRUE(tw::platform::ScheduleRestartOperation(
            QStringLiteral("D:\\Windows\\Fonts\\verdana.ttf"),
            QStringLiteral("D:\\精简备份文件\\verdana.ttf")));
        qputenv("TARNWICK_STATE_DIR", previous);
    }
    auto moved = [](const QString& folder) {
        return QFile::exists(folder + "/精简备份文件/verdana.ttf") &&
               !QFile::exists(folder + "/Windows/Fonts/verdana.ttf");
    };
    // y as D: next start: nothing of y moves, x's operation waits and says so.
    const ProgramRun other = Tarnwick({"--drive", "D:=" + y, "drives", "--json"});
    ASSERT_EQ(other.exitCode, 0) << other.err.toStdString();
    EXPECT_FALSE(moved(y));
    EXPECT_FALSE(moved(x));
    const QJsonArray pending =
        QJsonDocument::fromJson(other.out.toUtf8()).object()["pending"].toArray();
    ASSERT_EQ(pending.size(), 1) << other.out.toStdString();
    EXPECT_EQ(pending[0]["from"].toString(), "D:\\Windows\\Fonts\\verdana.ttf");
    EXPECT_TRUE(pending[0]["volume"].toString().endsWith(":" + x)) << other.out.toStdString();
    EXPECT_FALSE(pending[0]["due"].toBool());
    const ProgramRun text = Tarnwick({"--drive", "D:=" + y, "drives"});
    EXPECT_TRUE(
        text.out.contains("pending restart operations:\nmove D:\\Windows\\Fonts\\verdana.ttf"
                          " to D:\\精简备份文件\\verdana.ttf\t"))
        << text.out.toStdString();
    EXPECT_TRUE(text.out.contains("waits for its volume")) << text.out.toStdString();

    // x given as a folder ROOT gets the first letter no one holds, D:, and with it its
    // operation is carried out.
    EXPECT_EQ(Tarnwick({"check", x}).exitCode, 1);
    EXPECT_TRUE(moved(x));
    EXPECT_FALSE(moved(y));
    const ProgramRun after = Tarnwick({"drives", "--json"});
    const QJsonObject listing = QJsonDocument::fromJson(after.out.toUtf8()).object();
    EXPECT_TRUE(listing["pending"].toArray().isEmpty()) << after.out.toStdString();
    EXPECT_EQ(listing["drives"].toArray()[1].toObject()["dir"].toString(), x)
        << after.out.toStdString();
}

}  // namespace

namespace {

// The console tools run with the map their caller passed down: they assign no letter, even
// with a new volume in sight that a start of the program would remember.
TEST_F(DriveLettersCli, ConsoleToolsTakeTheInheritedMapAndRememberNothing) {
    tw::testing::ImageVolume volume(tw::testing::ImageVolume::Kind::Ntfs, 8);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
    const QString a = Folder("a");
    ASSERT_EQ(Tarnwick({"check", a}).exitCode, 1);
    const QString store = state + "/drives.json";
    QFile before(store);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray remembered = before.readAll();
    before.close();

    const QString b = Folder("b");
    QFile file(b + "/file.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QProcess tool;
    QProcessEnvironment env = Environment();
    env.insert("TARNWICK_DETECT_VOLUMES", QFileInfo(volume.mountPoint()).path());
    env.insert("TARNWICK_DRIVES", "C:=" + state + "/system\nE:=" + b);
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick-tools"),
               {"takeown", "/f", "E:\\file.txt"});
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
    QFile after(store);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), remembered);

    // The program itself, started without an inherited map, remembers the volume.
    QProcess program;
    env.remove("TARNWICK_DRIVES");
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"drives"});
    ASSERT_TRUE(program.waitForFinished(60000));
    const QString listing = QString::fromUtf8(program.readAllStandardOutput());
    EXPECT_TRUE(listing.contains("E: " + volume.mountPoint() + "\tuuid:")) << listing.toStdString();
}

}  // namespace
