// Disk images through the real program when a run ends badly or may not write: a clean on a
// qcow2 image killed, ended by a signal or by Ctrl-C at its terminal (detached by the run
// itself, or by the next start after SIGKILL; the image checks clean and a rerun completes);
// an image a running virtual machine holds (its qemu lock) and a read-only one; the
// partitions a command is given by name.
#include "cli/disk_image_support.h"
#include "cli/terminal_child.h"
#include "target/target_builder.h"
#include "target/target_image.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace tw::testing;
using namespace tw::clitest;
using tw::cli::test::TerminalChild;

const QString kProgram = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick");
// The unchanging front of the notice. The test adds the image's path and the closing word where it
// expects the notice, and searches for this part alone where no image at all may be reported.
const QString kDetached = QStringLiteral("上次运行中断时挂接的磁盘映像");

// SHA-256 in hex, fed from the open file piece by piece, so a large image is not held in memory. A
// file that does not open gives an empty result.
QByteArray FileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

class ImageFixture : public ::testing::Test {
  protected:
    // The extension goes only into the file name; the format decides what the builder writes.
    // Everything later in a test leans on what is set here: Run needs the state folder, and
    // ExpectImageClean needs the format and the partition's place from the filled TargetImage.
    void Build(const QString& extension, const QString& format, int families,
               PartitionTableKind table = PartitionTableKind::Mbr) {
        if (const QString missing = MissingImageTools(); !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir.isValid());
        state = dir.path() + "/state";
        image = dir.path() + "/win7." + extension;
        TargetOptions options;
        options.seed = 5;
        options.families = families;
        TargetImageOptions imageOptions;
        imageOptions.format = format;
        imageOptions.table = table;
        TargetManifest manifest;
        QString error;
        ASSERT_TRUE(BuildTargetImage(image, options, imageOptions, &manifest, &built, &error))
            << error.toStdString();
    }

    // Each run of one test gets the same state folder, which is how a later start can find what a
    // killed one left attached.
    CliRun Run(const QStringList& args) { return RunTarnwick(state, {}, args); }

    // The same three changes RunTarnwick makes, for a program started through TerminalChild
    // instead. Keep the two in step: with another state folder, the runs after the interrupted one
    // would not find its leftovers.
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARNWICK_STATE_DIR", state);
        env.insert("TARNWICK_DETECT_VOLUMES", "0");
        env.remove("TARNWICK_DRIVES");
        return env;
    }

    // The relink journal the store cleanup writes in the attached partition's scratch folder.
    bool RelinkUnderWay() const {
        // Looks for paths of the form
        // state/imaging/attached/FOLDER/pN/temp147/$tarnwick-relink.journal. Before anything is
        // attached the folder lists are empty and the answer is false, so it can be polled from
        // the moment the program starts.
        const QDir area(state + "/imaging/attached");
        for (const QString& folder : area.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString& point :
                 QDir(area.filePath(folder)).entryList({"p*"}, QDir::Dirs | QDir::NoDotAndDotDot))
                if (QFileInfo::exists(area.filePath(folder) + u'/' + point +
                                      "/temp147/$tarnwick-relink.journal"))
                    return true;
        return false;
    }

    // Checks two layers: the image format's own structure with qemu-img, then the NTFS volume
    // inside with a dry run of ntfsfix. Call it after ExpectNothingAttached, since an image still
    // in use could change under the checks.
    void ExpectImageClean() {
        EXPECT_EQ(QemuImageCheck(image, built.format), QString());
        HandAttached hand(built);
        ASSERT_TRUE(hand.ok()) << hand.error().toStdString();
        EXPECT_EQ(hand.ntfsfix(), QString());
    }

    // Holds the image, the state folder and the virtual machine's socket, and removes them all
    // with the fixture.
    QTemporaryDir dir;
    QString state, image;
    TargetImage built;
};

// ---- a clean that ends badly -----------------------------------------------------------------

enum class Ending { Kill, Terminate, CtrlC };

// The name becomes the last part of the test's name; the ending picks both the way to stop the run
// and the signal it must die of.
struct EndingCase {
    const char* name;
    Ending ending;
};

const EndingCase kEndings[] = {
    {"Sigkill", Ending::Kill},
    {"Sigterm", Ending::Terminate},
    {"CtrlC", Ending::CtrlC},
};

class InterruptedCleanTest : public ImageFixture,
                             public ::testing::WithParamInterface<EndingCase> {};

// The journal's appearance marks the moment to strike: the store cleanup has begun and the
// partition is mounted for writing. From there the order matters: end the run, see who detaches,
// check the image, then clean again and check once more.
TEST_P(InterruptedCleanTest, DetachedImageChecksCleanAndARerunCompletes) {
    Build("qcow2", "qcow2", 300);
    // Kept in one list so that the rerun repeats exactly the command that was interrupted.
    const QStringList clean{"clean", image, "--item", "superseded-components", "--yes"};
    {
        TerminalChild child(kProgram, clean, Environment());
        ASSERT_TRUE(child.started());
        // The child's output is ignored; the condition looks at the mounted partition instead, so
        // it does not depend on how progress is worded.
        ASSERT_TRUE(child.waitFor([&](const QByteArray&) { return RelinkUnderWay(); }))
            << child.shown().toStdString();
        // A run already over would leave nothing to interrupt, and the checks below would say
        // nothing about a broken-off clean.
        ASSERT_FALSE(child.ended()) << "the clean ended before it could be stopped";
        switch (GetParam().ending) {
            case Ending::Kill:
                ::kill(child.pid(), SIGKILL);
                break;
            case Ending::Terminate:
                ::kill(child.pid(), SIGTERM);
                break;
            case Ending::CtrlC:
                // Goes through the child's terminal, unlike the two cases above, which signal the
                // process directly.
                child.typeInterrupt();
                break;
        }
        const int status = child.wait();
        // The run must really die of the signal. One that caught SIGTERM, tidied up and exited
        // with code 143 would fail here, because WIFSIGNALED is false for a normal exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << child.shown().toStdString();
        const int expected = GetParam().ending == Ending::Kill        ? SIGKILL
                             : GetParam().ending == Ending::Terminate ? SIGTERM
                                                                      : SIGINT;
        EXPECT_EQ(WTERMSIG(status), expected);
    }
    // SIGKILL cannot be caught, so only this case leaves work for the next start.
    if (GetParam().ending == Ending::Kill) {
        // The export, the loop device and the mount outlive the killed run; the next start
        // detaches them and says so once.
        EXPECT_FALSE(AttachedBelow(state).isEmpty());
        const CliRun next = Run({"drives"});
        EXPECT_TRUE(next.err.contains(kDetached + u' ' + image + QStringLiteral(" 已卸下")))
            << next.err.toStdString();
        // A second start must stay silent: the first one has to forget the leftovers as well as
        // detach them.
        EXPECT_FALSE(Run({"drives"}).err.contains(kDetached));
    }
    // After SIGTERM or Ctrl-C no other start has come between, so here the interrupted run itself
    // must have detached everything.
    ExpectNothingAttached(state);
    ExpectImageClean();
    const CliRun rerun = Run(clean);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err.toStdString();
    EXPECT_TRUE(rerun.json["cleaned"].toBool());
    ExpectNothingAttached(state);
    ExpectImageClean();
}

// Gives names such as
// Endings/InterruptedCleanTest.DetachedImageChecksCleanAndARerunCompletes/Sigkill.
INSTANTIATE_TEST_SUITE_P(Endings, InterruptedCleanTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- images that may not be written ----------------------------------------------------------

// A virtual machine's hold on its disk: qemu's image locks, taken here by a storage daemon
// that serves the image writable over NBD, as a running guest's qemu holds it.
class RunningMachine {
  public:
    // Node f opens the file, node d reads it through the format's driver, and export e offers d
    // for writing; the writable export is what makes the daemon keep its write lock.
    explicit RunningMachine(const QString& image, const QString& format, const QString& folder) {
        const QString socket = folder + "/vm.sock";
        process_.start(
            QStandardPaths::findExecutable("qemu-storage-daemon"),
            {"--blockdev",
             QStringLiteral("{\"driver\":\"file\",\"node-name\":\"f\",\"filename\":\"%1\"}")
                 .arg(image),
             "--blockdev",
             QStringLiteral("{\"driver\":\"%1\",\"node-name\":\"d\",\"file\":\"f\"}").arg(format),
             "--nbd-server", "addr.type=unix,addr.path=" + socket, "--export",
             "type=nbd,id=e,node-name=d,writable=on"});
        // Each round waits up to a millisecond, about 20 seconds in all. The socket's appearance
        // ends the wait, and so does a daemon that quits early.
        for (int i = 0;
             i < 20000 && !QFile::exists(socket) && process_.state() != QProcess::NotRunning; ++i)
            process_.waitForFinished(1);
        running_ = QFile::exists(socket);
    }
    // Waits for the daemon to end after asking it to, because the locks last as long as it has the
    // image open and the test scans the image straight afterwards.
    ~RunningMachine() {
        process_.terminate();
        process_.waitForFinished();
    }
    // What the constructor saw, not a fresh look at the process.
    bool running() const { return running_; }

  private:
    QProcess process_;
    bool running_ = false;
};

class RefusedImageTest : public ImageFixture {};

TEST_F(RefusedImageTest, AnImageARunningMachineHoldsIsRefusedForEveryCommand) {
    Build("qcow2", "qcow2", 8);
    const QByteArray before = FileHash(image);
    {
        RunningMachine machine(image, built.format, dir.path());
        ASSERT_TRUE(machine.running());
        // Two of the three only read. A held image is refused even for those, unlike the read-only
        // image in the next test.
        for (const QStringList& args :
             {QStringList{"clean", image, "--recommended", "--yes"},
              QStringList{"scan", image, "--preview"}, QStringList{"targets", "--image", image}}) {
            const CliRun run = Run(args);
            EXPECT_EQ(run.exitCode, 2) << args.join(' ').toStdString();
            EXPECT_TRUE(run.err.contains("in use by another program")) << run.err.toStdString();
            // The machine's daemon is still running here but is not counted: its command line
            // names the image and socket beside the state folder, none inside it.
            ExpectNothingAttached(state);
        }
    }
    EXPECT_EQ(FileHash(image), before);
    // Once the machine is off, the image is the program's.
    EXPECT_EQ(Run({"scan", image, "--preview"}).exitCode, 0);
}

// A plain scan counts as a command that changes the target; only with --preview does it open the
// image for reading.
TEST_F(RefusedImageTest, AReadOnlyImageIsRefusedForWritingAndOpenedReadOnlyForReading) {
    Build("img", "raw", 8);
    // Linux lets root open a 0444 file for writing, so the mode alone proves little; the equal
    // hashes at the end show that no byte changed.
    ASSERT_EQ(::chmod(QFile::encodeName(image).constData(), 0444), 0);
    const QByteArray before = FileHash(image);
    for (const QStringList& args : {QStringList{"clean", image, "--recommended", "--yes"},
                                    QStringList{"scan", image}, QStringList{"streamline", image}}) {
        const CliRun run = Run(args);
        EXPECT_EQ(run.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains("is read-only, and this command changes the target"))
            << run.err.toStdString();
    }
    const CliRun preview = Run({"scan", image, "--preview"});
    EXPECT_EQ(preview.exitCode, 0) << preview.err.toStdString();
    EXPECT_FALSE(preview.json["rows"].toArray().isEmpty());
    EXPECT_EQ(Run({"targets", "--image", image}).exitCode, 0);
    EXPECT_EQ(FileHash(image), before);
    ExpectNothingAttached(state);
}

// ---- naming a partition ------------------------------------------------------------------------

struct NamedCase {
    const char* name;
    PartitionTableKind table;
    const char* suffix;  // after the image's path
    // 0 for a preview with rows, 1 for an NTFS partition without Windows, 2 for a partition that
    // cannot be used at all.
    int exitCode;
    const char* says;  // on standard error, or empty
};

// The suffix is glued to the path, as in win7.img#2. With none, the program has to find the
// Windows partition itself, though the MBR image also has a first partition without one. On GPT,
// Windows is number 3 instead of 2.
const NamedCase kNamed[] = {
    {"MbrWindows", PartitionTableKind::Mbr, "#2", 0, ""},
    {"MbrAlone", PartitionTableKind::Mbr, "", 0, ""},
    {"MbrReservedHoldsNoWindows", PartitionTableKind::Mbr, "#1", 1, ""},
    {"MbrMissing", PartitionTableKind::Mbr, "#9", 2, "has no such partition"},
    {"GptEfiIsNoNtfs", PartitionTableKind::Gpt, "#1", 2, "holds no NTFS volume there"},
    {"GptWindows", PartitionTableKind::Gpt, "#3", 0, ""},
};

class NamedPartitionTest : public ImageFixture, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(NamedPartitionTest, ScanPreview) {
    Build("img", "raw", 6, GetParam().table);
    const CliRun run = Run({"scan", image + QString::fromUtf8(GetParam().suffix), "--preview"});
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err.toStdString();
    // An empty text means the case makes no demand on standard error.
    if (*GetParam().says) {
        EXPECT_TRUE(run.err.contains(GetParam().says)) << run.err.toStdString();
    }
    if (run.exitCode == 0) {
        EXPECT_FALSE(run.json["rows"].toArray().isEmpty());
    }
    // Holds for the failing cases too: a refusal may come after the image was attached.
    ExpectNothingAttached(state);
}

INSTANTIATE_TEST_SUITE_P(Names, NamedPartitionTest, ::testing::ValuesIn(kNamed),
                         [](const ::testing::TestParamInfo<NamedCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
