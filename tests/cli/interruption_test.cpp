// The real program interrupted at several points of a capture, an apply and a format on an
// ntfs-3g volume, by each signal and by Ctrl-C at its terminal: the volume is mounted again at
// the same point with the same options and is clean, at once for a signal the program can
// catch and at its next start after SIGKILL, which says so once.
#include "cli/terminal_child.h"
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace {

using tw::cli::test::LastPercent;
using tw::cli::test::TerminalChild;
using tw::testing::ImageVolume;
using tw::testing::IsMountPoint;

const QString kProgram = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick");
// Searched for in the standard error of a start; the number of hits is the number of times that
// start said it had mounted a volume back.
const QString kRemounted = QStringLiteral("已重新挂载到");

// Describes the mount at a point by its mount options, file system type, source and super options;
// empty when nothing is mounted there. Mount IDs and the device number are left out because a new
// mount may get others, so equal lines mean mounted the same way.
QString MountLine(const QString& point) {
    QFile file("/proc/self/mountinfo");
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString found;
    // The kernel lists resolved paths, so a temporary folder reached through a link would not
    // match as given.
    const QByteArray canonical = QFile::encodeName(QFileInfo(point).canonicalFilePath());
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The number of optional fields before the dash varies. In "40 29 7:0 / /tmp/v rw shared:1
        // - fuseblk /dev/loop0 rw" the dash is field 7 and the result is "rw fuseblk /dev/loop0
        // rw". The empty last line gives -1 and is passed over before fields[4] is read.
        const int dash = int(fields.indexOf("-"));
        if (dash < 6 || fields[4] != canonical) continue;
        // The loop goes on after a match, so of several mounts at one point the last listed
        // counts.
        found = QString::fromUtf8(fields[5] + ' ' + fields.mid(dash + 1).join(' '));
    }
    return found;
}

// Tests the condition at least once and gives up after 120 seconds. The condition runs again on
// each round, so it may also collect output, as in StartDialogs.
bool PollUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The tool's exit code, or -1 when it did not start, ran past two minutes or crashed. Both output
// channels are merged so that a failed check can show the error text too.
int RunTool(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(120000)) return -1;
    if (output) *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A missing file counts as 0 images, the state before a first capture; -1 means that the file is
// there but cannot be read as an image file.
int ImageCount(const QString& wim) {
    QString out;
    if (!QFile::exists(wim)) return 0;
    if (RunTool("wimlib-imagex", {"info", wim}, &out) != 0) return -1;
    const QRegularExpressionMatch m = QRegularExpression("Image Count:\\s+(\\d+)").match(out);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The size must be a multiple of 4, since whole 32-bit words are filled. Random content hardly
// compresses, so a capture cannot shorten its writing that way.
QByteArray RandomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          size / qsizetype(sizeof(quint32)));
    return bytes;
}

// Each marker is observed in another place: Down in the mount table, Progress in the terminal
// output, Mkntfs in the mount journal.
enum class Marker {
    Down,      // the volume is unmounted
    Progress,  // a progress line has been shown
    Mkntfs,    // the volume is being formatted
};

// One point of interruption: the command runs until its marker is seen, and then the ending
// strikes.
struct Phase {
    const char* name;
    QStringList command;  // after the drive options
    bool needsImage;      // a backup is made first
    Marker marker;
    QStringList nextStart;  // after SIGKILL; empty: the dialogs
};

// The signal is also the one the program must be seen to die of, so a typed ending needs it
// although nothing sends it directly.
struct Ending {
    const char* name;
    int signal;
    bool typed;  // Ctrl-C at the terminal
};

// K: is the test volume and E: the backups folder, so E:\k.wim is the file the test counts images
// in. Rows with the same command differ in the marker, which picks the moment.
const Phase kPhases[] = {
    {"capture_volume_down",
     {"backup", "K:\\", "--wim", "E:\\k.wim"},
     false,
     Marker::Down,
     {"drives"}},
    {"capture_writing", {"backup", "K:\\", "--wim", "E:\\k.wim"}, false, Marker::Progress, {}},
    {"apply_over_the_volume",
     {"restore", "K:\\", "--wim", "E:\\k.wim", "--image", "1", "--yes"},
     true,
     Marker::Progress,
     {"images", "K:\\", "--wim", "E:\\k.wim"}},
    {"apply_remounting",
     {"restore", "K:\\", "--wim", "E:\\k.wim", "--image", "1", "--yes"},
     true,
     Marker::Down,
     {"drives"}},
    {"format_volume_down",
     {"restore", "K:\\", "--wim", "E:\\k.wim", "--image", "1", "--format", "--yes"},
     true,
     Marker::Down,
     {"drives"}},
    {"format_mkntfs",
     {"restore", "K:\\", "--wim", "E:\\k.wim", "--image", "1", "--format", "--yes"},
     true,
     Marker::Mkntfs,
     {}},
    {"format_then_apply",
     {"restore", "K:\\", "--wim", "E:\\k.wim", "--image", "1", "--format", "--yes"},
     true,
     Marker::Progress,
     {"drives"}},
};

const Ending kEndings[] = {{"SIGKILL", SIGKILL, false},
                           {"SIGTERM", SIGTERM, false},
                           {"SIGINT", SIGINT, false},
                           {"SIGHUP", SIGHUP, false},
                           {"CtrlC", SIGINT, true}};

// The two parameters are indexes into kPhases and kEndings. Every case has its own volume and
// state folder, so the journal holds nothing from another case.
class InterruptionTest : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    void SetUp() override {
        if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
        ASSERT_TRUE(dir.isValid());
        point = volume.mountPoint();
        backups = dir.path() + "/backups";
        ASSERT_TRUE(QDir().mkpath(backups));
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TARNWICK_STATE_DIR", dir.path() + "/state");
        environment.insert("TARNWICK_DETECT_VOLUMES", "0");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_RUNTIME_DIR", dir.path());
        // Inherited drive mappings would join the two that the test passes itself.
        environment.remove("TARNWICK_DRIVES");
        drives = {"--drive", "K:=" + point, "--drive", "E:=" + backups};
        ASSERT_TRUE(Fill());
        // Taken once the volume is filled and before the program first runs; later mounts are
        // compared with this line.
        before = MountLine(point);
        ASSERT_FALSE(before.isEmpty());
    }
    // A system-like tree with enough data that writing it takes a while.
    bool Fill() {
        for (int i = 0; i < 300; ++i)
            if (!tw::testing::WriteHostFile(point + QStringLiteral("/Windows/f%1.txt").arg(i),
                                            QByteArray::number(i)))
                return false;
        return tw::testing::WriteHostFile(point + "/Windows/System32/big.bin",
                                          RandomBytes(24 << 20));
    }
    // One start of the program as a user would run it; its standard error.
    QString Start(const QStringList& command, int* exitCode = nullptr) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(kProgram, drives + command);
        // A fatal assertion needs a void function, so a timeout is only recorded here and the
        // caller goes on.
        EXPECT_TRUE(process.waitForFinished(120000));
        if (exitCode) *exitCode = process.exitCode();
        return QString::fromUtf8(process.readAllStandardError());
    }
    // The dialogs' start: its standard error once it has said what it did (it then waits at
    // its message box, or shows the main dialog).
    QString StartDialogs() {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(kProgram, drives);
        QByteArray err;
        // Without an event loop, QProcess notices output and exit only inside its wait calls,
        // hence the short wait on each round. If neither the message nor an exit comes in time,
        // the caller's count of messages fails.
        PollUntil([&] {
            process.waitForReadyRead(5);
            err += process.readAllStandardError();
            return err.contains(kRemounted.toUtf8()) || process.state() == QProcess::NotRunning;
        });
        process.kill();
        process.waitForFinished();
        return QString::fromUtf8(err);
    }
    // The raw text, which the Mkntfs marker searches with exactly one space after the colon; a
    // change in how the journal is laid out would hide the marker.
    QByteArray JournalText() {
        QFile file(dir.path() + "/state/imaging/mounts.json");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    int JournalEntries() {
        QFile file(dir.path() + "/state/imaging/mounts.json");
        if (!file.open(QIODevice::ReadOnly)) return 0;
        return int(QJsonDocument::fromJson(file.readAll())["volumes"].toArray().size());
    }

    ImageVolume volume{ImageVolume::Kind::Ntfs, 64, QStringLiteral("SYSVOL")};
    QTemporaryDir dir;
    QString point, backups, before;
    QProcessEnvironment environment;
    QStringList drives;
};

TEST_P(InterruptionTest, TheVolumeIsMountedAgainAsItWasAndClean) {
    const Phase& phase = kPhases[std::get<0>(GetParam())];
    const Ending& ending = kEndings[std::get<1>(GetParam())];
    const QString wim = backups + "/k.wim";
    if (phase.needsImage) {
        int rc = -1;
        const QString err = Start({"backup", "K:\\", "--wim", "E:\\k.wim"}, &rc);
        ASSERT_EQ(rc, 0) << err.toStdString();
        ASSERT_EQ(MountLine(point), before);
        // The apply has something to write.
        ASSERT_TRUE(QFile::remove(point + "/Windows/System32/big.bin"));
    }
    // For the capture phases this is 0, as the file does not exist yet; after the interruption it
    // must still count 0, so a half-written image may not be listed.
    const int images = ImageCount(wim);
    ASSERT_GE(images, 0);

    TerminalChild child(kProgram, drives + phase.command, environment);
    ASSERT_TRUE(child.started());
    const bool reached = child.waitFor([&](const QByteArray& shown) {
        switch (phase.marker) {
            case Marker::Down:
                return !IsMountPoint(point);
            case Marker::Progress:
                return LastPercent(shown) >= 0;
            case Marker::Mkntfs:
                // The journal marks the volume while the format runs.
                return JournalText().contains("\"formatting\": true");
        }
        return false;
    });
    ASSERT_TRUE(reached) << "never reached; it showed: " << child.shown().toStdString();
    // These two values serve only the report line; the volume may change state between this look
    // and the signal.
    const bool downAtSignal = !IsMountPoint(point);
    const int percentAtSignal = LastPercent(child.shown());
    if (ending.typed)
        child.typeInterrupt();
    else
        ::kill(child.pid(), ending.signal);
    const int status = child.wait();
    // The program has to die of the signal and not exit with a code of its own: after Ctrl-C, an
    // exit with 130 fails here.
    ASSERT_TRUE(WIFSIGNALED(status))
        << "exit " << WEXITSTATUS(status) << ": " << child.shown().toStdString();
    EXPECT_EQ(WTERMSIG(status), ending.signal);
    // Read before the program is started again, since the next start may itself mount the volume.
    const bool mountedAfterEnd = MountLine(point) == before;

    QString told;
    // No handler runs on SIGKILL, so the volume may be left down or mounted, and either is
    // accepted. The next start must speak once in the first case and stay silent in the second.
    if (ending.signal == SIGKILL) {
        // The dialogs are started for a volume to mount back (they then wait at the box).
        told = phase.nextStart.isEmpty() && !mountedAfterEnd
                   ? StartDialogs()
                   : Start(phase.nextStart.isEmpty() ? QStringList{"drives"} : phase.nextStart);
        EXPECT_EQ(told.count(kRemounted), mountedAfterEnd ? 0 : 1) << told.toStdString();
        // A further start has nothing left to mount back and must not repeat the message.
        EXPECT_FALSE(Start({"drives"}).contains(kRemounted)) << "told twice";
    } else {
        EXPECT_TRUE(mountedAfterEnd) << child.shown().toStdString();
    }
    EXPECT_EQ(MountLine(point), before) << told.toStdString();
    // An entry left behind would have a later start deal with a volume that is already back.
    EXPECT_EQ(JournalEntries(), 0);
    if (!phase.needsImage) {
        EXPECT_EQ(ImageCount(wim), images) << "the file keeps its images";
    }

    // The check reads the image file directly, so the volume is unmounted first. With -n ntfsfix
    // writes nothing, and its result describes the volume as the program left it.
    ASSERT_TRUE(volume.unmount());
    QString check;
    const int clean = RunTool("ntfsfix", {"-n", volume.image()}, &check);
    EXPECT_EQ(clean, 0) << check.toStdString();
    std::printf(
        "interruption %-22s %-7s | at the signal: %s, %d%% | ended by %s | %s%s | "
        "ntfsfix -n %s\n",
        phase.name, ending.name, downAtSignal ? "down" : "mounted", percentAtSignal,
        strsignal(WTERMSIG(status)), mountedAfterEnd ? "mounted again at once" : "down",
        ending.signal == SIGKILL
            ? (mountedAfterEnd ? ", next start silent" : ", mounted by the next start")
            : "",
        clean == 0 ? "clean" : "NOT clean");
    ASSERT_TRUE(volume.mount());
}

// 7 phases by 5 endings give 35 cases, named like capture_writing_CtrlC. Row names must stay
// unique and hold only letters, digits and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Matrix, InterruptionTest,
                         ::testing::Combine(::testing::Range(0, int(std::size(kPhases))),
                                            ::testing::Range(0, int(std::size(kEndings)))),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::string(kPhases[std::get<0>(info.param)].name) + "_" +
                                    kEndings[std::get<1>(info.param)].name;
                         });

}  // namespace
