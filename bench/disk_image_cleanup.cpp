// A store cleanup (tarnwick clean --item superseded-components) of the same synthetic target
// three ways, each from a fresh copy: on a qcow2 image given as ROOT (the program attaches
// and detaches it), on the same qcow2 image attached by hand with the same tools
// (qemu-storage-daemon's FUSE export, a loop device with the partition's offset and size,
// ntfs-3g with the same options) and detached by hand afterwards, which is the floor, and in
// a folder on the host's file system. Prints the ratio against the floor (goal: at most 1.1)
// and the one against the folder. Arguments: the number of families (default 1,000), the
// number of runs of each (default 3).
#include "bench_support.h"

#include "target/target_builder.h"
#include "target/target_image.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {

using tw::bench::Clock;
using tw::bench::SecondsSince;

// Looks in PATH first and then in /usr/sbin and /sbin, because an ordinary user's PATH often lacks
// these two while losetup usually lives there. The result is empty when none of them has the
// program.
QString Find(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty()) path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"});
    return path;
}

// Success means a normal exit status with code 0. Output and errors arrive merged in one trimmed
// text, and the trimming matters to CleanByHand: it passes what losetup prints on as a device
// name, which a trailing newline would spoil.
bool Run(const QString& name, const QStringList& args, QString* output = nullptr,
         const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A name with a leading slash is taken as a path and skips the search.
    process.start(name.startsWith(u'/') ? name : Find(name), args);
    // Standard input is closed so that a program reading it sees the end of the file at once; the
    // wait below has no time limit and would otherwise hang with it.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    const QString text = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (output) *output = text;
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s %s: %s\n", qPrintable(name), qPrintable(args.join(' ')),
                     qPrintable(text.right(2000)));
    return ok;
}

// True when another process has the file open, found by comparing the link behind each descriptor
// in /proc with the file's canonical path. This process is left out, and processes whose
// descriptor folder this user may not list cannot be seen.
bool Held(const QString& file) {
    const QString target = QFileInfo(file).canonicalFilePath();
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        // Entries that are not numbers, such as "self" or "sys", convert to 0 and are skipped here
        // together with this process.
        if (pid.toLongLong() <= 0 || pid.toLongLong() == QCoreApplication::applicationPid())
            continue;
        const QString fds = "/proc/" + pid + "/fd";
        // QDir::System is needed because AllEntries alone leaves out device files, and the file
        // asked about is a loop device.
        for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::AllEntries))
            if (QFileInfo(fds + u'/' + fd).symLinkTarget() == target) return true;
    }
    return false;
}

// Polls every 2 ms with no upper limit. Unmounting a FUSE file system can return before its server
// process has ended and closed the device, so a finished umount does not yet mean that the loop
// device is free.
void WaitUnheld(const QString& file) {
    while (Held(file)) QThread::msleep(2);
}

// Starts from the caller's environment but gives each clean its own state folder and drops an
// inherited TARNWICK_DRIVES, so that the three ways run under the same settings.
QProcessEnvironment Environment(const QString& state) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARNWICK_STATE_DIR", state);
    env.insert("TARNWICK_DETECT_VOLUMES", "0");
    env.remove("TARNWICK_DRIVES");
    return env;
}

const QString kProgram = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick");

// All three ways go through this one call and differ just in the root and the state folder. Since
// Run closes standard input, a question could not be answered, hence --yes.
bool Clean(const QString& root, const QString& state) {
    return Run(kProgram, {"clean", root, "--item", "superseded-components", "--yes"}, nullptr,
               Environment(state));
}

// The attach by hand: the export, the loop device, the mount, the same clean, and the way
// back, with the tools and options the program uses.
bool CleanByHand(const QString& image, const tw::testing::TargetImage& built, const QString& work,
                 const QString& state) {
    const QString exportFile = work + "/disk", point = work + "/mnt", pidFile = work + "/qsd.pid";
    // The export is mounted over an existing regular file, so an empty one has to be there before
    // the daemon starts.
    QFile(exportFile).open(QIODevice::WriteOnly);
    QDir().mkpath(point);
    // Two nodes are stacked: this one reads and writes the image file on the host, and the qcow2
    // node below refers to it by its node name "file". Both set discard to unmap, as space freed
    // inside the image is handed down to the host file only if each layer passes it on.
    const QString blockdevFile =
        QString(
            R"({"driver":"file","node-name":"file","filename":"%1","locking":"on","discard":"unmap"})")
            .arg(image);
    const QString blockdevDisk =
        R"({"driver":"qcow2","node-name":"disk","file":"file","discard":"unmap","backing":null})";
    const QString exportNode =
        QString(
            R"({"type":"fuse","id":"export","node-name":"disk","mountpoint":"%1","writable":true,"allow-other":"off"})")
            .arg(exportFile);
    QString loop;
    // Each step needs the one before it. The && chain also puts off building the ntfs-3g arguments
    // until losetup has filled in the loop device's name.
    bool ok =
        Run("qemu-storage-daemon", {"--blockdev", blockdevFile, "--blockdev", blockdevDisk,
                                    "--export", exportNode, "--pidfile", pidFile, "--daemonize"}) &&
        Run("losetup",
            {"-f", "--show", "-o", QString::number(built.offset), "--sizelimit",
             QString::number(built.bytes), exportFile},
            &loop) &&
        Run("ntfs-3g", {"-o", "nodev,nosuid,noatime,windows_names", loop, point}) &&
        Clean(point, state);
    // The way back runs whether or not the clean succeeded, in reverse order of the attach: mount,
    // loop device, daemon. Its results do not change the return value.
    Run("umount", {point});
    if (!loop.isEmpty()) {
        // Detaching a loop device that is still open merely marks it for release at the last
        // close, so the export could stay in use after losetup returns.
        WaitUnheld(loop);
        Run("losetup", {"-d", loop});
    }
    // The daemon has put itself in the background, so the process Run waited for is not the one to
    // stop; its number comes from the pid file.
    QFile pid(pidFile);
    if (pid.open(QIODevice::ReadOnly)) {
        const pid_t daemon = pid_t(pid.readAll().trimmed().toInt());
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            // SIGTERM just asks for the shutdown. Waiting until the process's exe link is gone
            // keeps the closing of the image inside the measured time, and has the daemon finished
            // with the files before the run's folder is removed.
            while (QFile::exists(QStringLiteral("/proc/%1/exe").arg(daemon)) &&
                   !QFileInfo(QStringLiteral("/proc/%1/exe").arg(daemon)).symLinkTarget().isEmpty())
                QThread::msleep(2);
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int families = argc > 1 ? std::atoi(argv[1]) : 1000;
    // At least one run is forced, also for an argument that is not a number, because Median
    // indexes into its vector and must not get an empty one.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir dir;
    tw::testing::TargetOptions options;
    // The same options, with a fixed seed, build both the master image here and the folder target
    // of each run.
    options.seed = 9;
    options.families = families;
    options.catalogueBytes = 0;
    tw::testing::TargetImageOptions imageOptions;
    imageOptions.format = "qcow2";
    tw::testing::TargetManifest manifest;
    tw::testing::TargetImage built;
    QString error;
    const QString master = dir.path() + "/master.qcow2";
    if (!tw::testing::BuildTargetImage(master, options, imageOptions, &manifest, &built, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::vector<double> attached, byHand, folder;
    for (int run = 0; run < runs; ++run) {
        const QString work = dir.path() + QStringLiteral("/run%1").arg(run);
        QDir().mkpath(work + "/hand");
        const QString image = work + "/win7.qcow2", handImage = work + "/hand.qcow2";
        // A clean changes its target, so each way needs its own copy. Sparse copying keeps the
        // image's empty ranges from taking up disk space.
        if (!Run("cp", {"--sparse=always", master, image}) ||
            !Run("cp", {"--sparse=always", master, handImage}))
            return 1;
        tw::testing::TargetManifest m;
        if (!tw::testing::BuildTarget(work + "/folder", options, &m, &error)) return 1;
        // Writes out what the copying and building left in memory, so that this is not charged to
        // the first way timed.
        Run("sync", {});

        auto start = Clock::now();
        if (!Clean(image, work + "/state-image")) return 1;
        attached.push_back(SecondsSince(start));

        start = Clock::now();
        // The partition's offset and size were found for the master and hold for its copy too, as
        // the bytes are the same.
        tw::testing::TargetImage hand = built;
        hand.file = handImage;
        if (!CleanByHand(handImage, hand, work + "/hand", work + "/state-hand")) return 1;
        byHand.push_back(SecondsSince(start));

        start = Clock::now();
        if (!Clean(work + "/folder", work + "/state-folder")) return 1;
        folder.push_back(SecondsSince(start));
        // Happens after the last clock reading, so the removal is not timed, and it frees the
        // space before the next run makes its copies.
        QDir(work).removeRecursively();
    }
    // Median sorts and takes the element at size / 2: index 1, the middle one, for three runs, and
    // also index 1, the slower one, for two.
    const double a = tw::bench::Median(attached), h = tw::bench::Median(byHand),
                 f = tw::bench::Median(folder);
    std::printf("store cleanup of %d families (%d superseded versions), median of %d runs\n",
                families, manifest.supersededVersions(), runs);
    std::printf("  qcow2 image as ROOT:       %.2f s\n", a);
    std::printf("  the same attached by hand: %.2f s (floor)\n", h);
    std::printf("  the same target in a folder: %.2f s\n", f);
    std::printf("ratio against the floor: %.3f (goal <= 1.1); against the folder: %.2f\n", a / h,
                a / f);
    return 0;
}
