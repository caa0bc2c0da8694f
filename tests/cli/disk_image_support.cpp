/*
 * Runs the program under test and examines what it did to a disk image by other means: qemu-img,
 * losetup, ntfsfix, ntfs-3g, and the kernel's own lists under /proc and /sys. HandAttached exposes
 * an image's partition as a read-only mount, which must be released in the reverse order of its
 * making. Folder trees, registry exports and WIM listings are turned into plain text lines, so
 * that two states can be compared with LinesDifference. Checks that return text use an empty
 * result for success and otherwise hand back the tool's output.
 */
#include "cli/disk_image_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tw::clitest {

namespace {

// The sbin folders are often missing from an ordinary user's PATH, though tools such as losetup
// live there. Empty when the tool is in neither place.
QString Find(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

// Success takes both a normal exit and code 0. The output holds standard output and error
// together, trimmed, and is filled on failure too, so callers can pass it on as the error. A tool
// still going after five minutes is killed and reaped.
bool Run(const QString& name, const QStringList& args, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(Find(name), args);
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        *output = name + QStringLiteral(" timed out");
        return false;
    }
    *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Reads to the end instead of asking for a size, as files under /proc report none. An unreadable
// file, such as that of a process that has just gone, counts as empty.
QByteArray ReadSmall(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The state letter follows the command name, which is in parentheses and may itself contain some,
// hence the search from the end. In "812 (a) b) S 1" the last one is at 9 and the state S at 11.
// Zombies (Z) and dead processes (X) do not count as alive, nor does a pid without a stat file.
bool Alive(const QString& pid) {
    const QByteArray stat = ReadSmall(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The fifth field of a mountinfo line is the mount point: in "36 35 98:0 / /mnt/x rw" index 4 is
// /mnt/x. The kernel lists resolved paths, so the point is resolved before comparing.
bool Mounted(const QString& point) {
    const QByteArray canonical = QFile::encodeName(QFileInfo(point).canonicalFilePath());
    for (const QByteArray& line : ReadSmall(QStringLiteral("/proc/self/mountinfo")).split('\n'))
        if (line.split(' ').value(4) == canonical) return true;
    return false;
}

// Until no process but this one holds the file.
void WaitUnheld(const QString& file) {
    const QString target = QFileInfo(file).canonicalFilePath();
    // Rounds are 5 ms apart, so it gives up after 150 seconds or somewhat more, without telling
    // the caller.
    for (int round = 0; round < 30000; ++round) {
        bool held = false;
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            // Names that are not numbers convert to 0, which drops the other folders of /proc.
            if (pid.toLongLong() <= 0 || pid.toLongLong() == QCoreApplication::applicationPid())
                continue;
            const QString fds = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
            // QDir leaves out device files unless System is asked for, and the loop device waited
            // for is one.
            for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::AllEntries))
                held = held || QFileInfo(fds + u'/' + fd).symLinkTarget() == target;
            if (held) break;
        }
        if (!held) return;
        QThread::msleep(5);
    }
}

}  // namespace

// Names the first thing missing, as a text fit for a skip message; empty means that all were
// found. It looks only for existence, not for the right to use the devices.
QString MissingImageTools() {
    for (const char* tool : {"qemu-img", "qemu-storage-daemon", "ntfs-3g", "mkntfs", "ntfsfix",
                             "sfdisk", "losetup", "reged", "wimdir"})
        if (Find(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(tool);
    for (const char* device : {"/dev/fuse", "/dev/loop-control"})
        if (!QFile::exists(QString::fromLatin1(device)))
            return QStringLiteral("the kernel offers no %1").arg(device);
    return {};
}

// Global options come before the command, and --json goes last so that the output can be parsed
// for the caller.
CliRun RunTarnwick(const QString& stateDir, const QStringList& globalOptions,
                   const QStringList& args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARNWICK_STATE_DIR", stateDir);
    env.insert("TARNWICK_DETECT_VOLUMES", "0");
    env.remove("TARNWICK_DRIVES");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                  globalOptions + args + QStringList{"--json"});
    // A program that reads standard input meets its end at once instead of waiting for an answer
    // nobody types.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(600000)) << args.join(' ').toStdString();
    CliRun run;
    // A run ended by a signal gives -1, which no normal exit can produce.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.err = QString::fromUtf8(process.readAllStandardError());
    run.out = process.readAllStandardOutput();
    // Output that is not a JSON object leaves this empty, so a lookup such as
    // json["cleaned"].toBool() is then false.
    run.json = QJsonDocument::fromJson(run.out).object();
    return run;
}

// Each step needs the one before it, and a failed one stores the tool's output in error_. An early
// return leaves loop_ empty, which tells the destructor that there is no device to detach.
HandAttached::HandAttached(const testing::TargetImage& image) {
    QString output;
    QString raw = image.file;
    // A loop device shows a file's bytes as they are, so any other format is first unpacked into a
    // raw copy.
    if (image.format != QLatin1String("raw")) {
        raw = dir_.path() + QStringLiteral("/disk.raw");
        if (!Run(QStringLiteral("qemu-img"),
                 {"convert", "-f", image.format, "-O", "raw", image.file, raw}, &output)) {
            error_ = output;
            return;
        }
    }
    // Read-only, and limited to the partition: with an offset of 1048576, byte 0 of the device is
    // byte 1048576 of the file, and the size limit keeps later partitions out.
    if (!Run(QStringLiteral("losetup"),
             {"-r", "-f", "--show", "-o", QString::number(image.offset), "--sizelimit",
              QString::number(image.bytes), raw},
             &output)) {
        error_ = output;
        return;
    }
    loop_ = output;
    // A dry run (-n), made before the volume is mounted. Its complaints are kept apart from
    // error_, because a damaged volume is a finding for the test and not a failure to attach.
    if (!Run(QStringLiteral("ntfsfix"), {"-n", loop_}, &output)) ntfsfix_ = output;
    QDir().mkpath(mountPoint());
    if (!Run(QStringLiteral("ntfs-3g"), {"-o", "ro", loop_, mountPoint()}, &output))
        error_ = output;
}

// umount can return before the ntfs-3g process has closed the loop device, so the detaching waits
// for that. The temporary folder with the raw copy goes last, since members are destroyed after
// this body.
HandAttached::~HandAttached() {
    QString output;
    if (Mounted(mountPoint())) Run(QStringLiteral("umount"), {mountPoint()}, &output);
    if (!loop_.isEmpty()) {
        WaitUnheld(loop_);
        Run(QStringLiteral("losetup"), {"-d", loop_}, &output);
    }
}

// Gives a line of path, kind, size and first hard-link name for each entry. Inode numbers differ
// between volumes, so linked files are tied by name: if a/x and b/y are one file of 10 bytes, the
// lines are "a/x f 10 a/x" and "b/y f 10 a/x".
QStringList TreeShape(const QString& root) {
    struct Entry {
        QString path;
        char kind;
        qint64 size;
        quint64 inode;
        quint64 links;
    };
    std::vector<Entry> entries;
    QMap<quint64, QString> firstName;
    QDirIterator it(root, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Drops the root and one slash, so the root must be passed without a trailing slash.
        const QString relative = path.mid(root.size() + 1);
        // The volume's own files, and the journals, which record inode numbers.
        if (relative.startsWith(QLatin1String("System Volume Information")) ||
            relative.startsWith(QLatin1Char('$')) ||
            it.fileName().startsWith(QLatin1String("$tarnwick-")))
            continue;
        struct stat st {};
        // lstat looks at a link itself, so a link whose target is missing still gets its line.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        const char kind = S_ISDIR(st.st_mode)    ? 'd'
                          : S_ISLNK(st.st_mode)  ? 'l'
                          : S_ISREG(st.st_mode)  ? 'f'
                          : S_ISSOCK(st.st_mode) ? 's'
                                                 : 'o';
        // Only regular files carry a size; what a folder or link reports depends on the file
        // system.
        entries.push_back({relative, kind, kind == 'f' ? qint64(st.st_size) : 0, quint64(st.st_ino),
                           quint64(st.st_nlink)});
    }
    // Must come before the first names are chosen: the iterator promises no order, and only
    // sorting makes the first name the same for equal trees.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    for (const Entry& e : entries)
        if (e.kind == 'f' && e.links > 1 && !firstName.contains(e.inode))
            firstName.insert(e.inode, e.path);
    QStringList lines;
    for (const Entry& e : entries)
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(e.path)
                     .arg(e.kind)
                     .arg(e.size)
                     .arg(e.kind == 'f' && e.links > 1 ? firstName.value(e.inode) : QString());
    return lines;
}

// From x, y against y, z it makes "- x" and "+ z". Membership alone counts, so a different order
// or a repeated line shows no difference. The text is cut at 8000 characters.
std::string LinesDifference(const QStringList& a, const QStringList& b) {
    QString text;
    const QSet<QString> inA(a.begin(), a.end()), inB(b.begin(), b.end());
    for (const QString& line : a)
        if (!inB.contains(line)) text += QStringLiteral("- ") + line + u'\n';
    for (const QString& line : b)
        if (!inA.contains(line)) text += QStringLiteral("+ ") + line + u'\n';
    return text.left(8000).toStdString();
}

// Exports the key to a text file in a folder that vanishes on return. If no file comes out, the
// list is empty.
QStringList ComponentMarks(const QString& hiveFile) {
    QTemporaryDir dir;
    const QString out = dir.path() + QStringLiteral("/marks.reg");
    QString output;
    Run(QStringLiteral("reged"),
        {"-x", hiveFile, "HKEY_LOCAL_MACHINE\\COMPONENTS", "\\DerivedData\\Components", out},
        &output);
    return QString::fromUtf8(ReadSmall(out)).split(u'\n', Qt::SkipEmptyParts);
}

QStringList WimPaths(const QString& wimFile) {
    QString output;
    // A failed listing returns the tool's message as the only line, so that it turns up in a
    // comparison.
    if (!Run(QStringLiteral("wimdir"), {wimFile, "1"}, &output)) return {output};
    QStringList paths = output.split(u'\n', Qt::SkipEmptyParts);
    // What NTFS keeps of its own is no file of the target.
    paths.removeIf([](const QString& p) {
        return p.startsWith(QLatin1String("/System Volume Information")) ||
               p.startsWith(QLatin1String("/$"));
    });
    paths.sort();
    return paths;
}

// Starts the tool itself instead of through Run, which reduces the exit code to yes or no, while
// 63 has to be told from real errors here.
QString QemuImageCheck(const QString& file, const QString& format) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(Find(QStringLiteral("qemu-img")), {"check", "-f", format, file});
    process.waitForFinished(300000);
    const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
    // 63: the format has no check (raw, vpc).
    if (process.exitCode() == 0 || process.exitCode() == 63) return {};
    return output;
}

QStringList AttachedBelow(const QString& stateDir) {
    QStringList found;
    // The closing slash keeps a neighbour out: /tmp/a/state2 does not start with /tmp/a/state/.
    const QString state = QFileInfo(stateDir).absoluteFilePath() + u'/';
    for (const QString& name :
         QDir(QStringLiteral("/sys/block")).entryList({"loop*"}, QDir::Dirs | QDir::System)) {
        // A loop device with nothing bound to it has no backing_file, reads as empty and is passed
        // over.
        const QString backing = QString::fromUtf8(
            ReadSmall(QStringLiteral("/sys/block/") + name + QStringLiteral("/loop/backing_file"))
                .trimmed());
        if (backing.startsWith(state)) found << name + QStringLiteral(" on ") + backing;
    }
    for (const QByteArray& line : ReadSmall(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QString point = QString::fromUtf8(line.split(' ').value(4));
        if (point.startsWith(state)) found << QStringLiteral("mount ") + point;
    }
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toLongLong() <= 0 || !Alive(pid)) continue;
        const QByteArray cmdline =
            ReadSmall(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        // The arguments are separated by zero bytes, which a QByteArray searches across. A daemon
        // counts if it was started by the full path Find gives and names something below the state
        // folder.
        if (cmdline.startsWith(QFile::encodeName(Find(QStringLiteral("qemu-storage-daemon")))) &&
            cmdline.contains(QFile::encodeName(state)))
            found << QStringLiteral("qemu-storage-daemon ") + pid;
    }
    return found;
}

// Compares lists instead of testing for emptiness, so a failure prints what is still attached.
void ExpectNothingAttached(const QString& stateDir) {
    EXPECT_EQ(AttachedBelow(stateDir), QStringList{});
}

}  // namespace tw::clitest
