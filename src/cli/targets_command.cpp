/*
 * Runs the targets and check commands. Plain targets finds the Windows roots and describes them in
 * parallel; with --image it attaches one disk image read-only and lists its NTFS partitions. Both
 * listings take their display columns from TargetRowTexts and print either tab-separated text or
 * JSON. The check command opens one target through OpenTargetRoot and runs the environment check
 * on it. Results go to output.out and command errors to output.err, and the returned number is the
 * exit status.
 */
#include "app/environment_check.h"
#include "app/target_system.h"
#include "cli/cli.h"
#include "cli/host_path.h"
#include "toolkit/identification.h"
#include "toolkit/startup_state.h"
#include "toolkit/tasks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <vector>

namespace tw::cli {

namespace {

std::vector<TargetSystem> RefreshTargets() {
    QStringList added;
    const QStringList roots = FindTargetRoots(&added);
    // The vector has its full size before the work starts, so each call writes only its own slot:
    // no lock is needed, and the result keeps the order of roots whichever call ends first.
    std::vector<TargetSystem> targets(size_t(roots.size()));
    // The lambda refers to the local vector, so this relies on ParallelFor returning only after
    // its last call has ended.
    ParallelFor(roots.size(), [&](int64_t i) {
        TargetSystem& target = targets[size_t(i)];
        target = DescribeTarget(roots[i]);
        IdentifySystem(target.root, target.productName, target.version);
    });
    return targets;
}

// The facts about one NTFS partition, gathered in a first pass. Printing waits until the rows are
// complete, because whether a row is the chosen one depends on the others.
struct ImageRow {
    imaging::DiskPartition partition;
    TargetSystem target;
    bool windows = false;
};

// targets --image FILE: every NTFS partition of the image, looked at read-only, with the
// Windows it holds.
int RunImageTargets(const Invocation& invocation, const QString& file, Output& output) {
    imaging::AttachError error;
    const std::unique_ptr<imaging::DiskImage> image =
        imaging::DiskImage::attach(file, imaging::ImageAccess::ReadOnly, &error);
    // An image that cannot be attached counts as a wrong argument and ends with kExitUsage, while
    // trouble with a single partition or with detaching ends with kExitFailure.
    if (!image) {
        output.err << "tarnwick: " << file << ": " << imaging::AttachErrorText(error) << '\n';
        return kExitUsage;
    }
    std::vector<ImageRow> rows;
    bool failed = false;
    for (const imaging::DiskPartition& part : image->table().partitions) {
        if (!part.ntfs) continue;
        const std::optional<imaging::MountedPartition> mounted =
            image->mountPartition(part.number, &error, true);
        if (!mounted) {
            output.err << "tarnwick: " << image->partitionLabel(part.number) << ": "
                       << imaging::AttachErrorText(error) << '\n';
            // The partition loses its row but the listing goes on; the flag turns the exit status
            // into a failure at the end.
            failed = true;
            continue;
        }
        ImageRow row;
        row.partition = part;
        // A data partition gets a row too, with its sizes and label. Only the product name and
        // version are left out, as there is no Windows to read them from.
        row.windows = IsSystemRoot(mounted->root);
        row.target = DescribeTarget(mounted->root);
        if (row.windows)
            IdentifySystem(row.target.root, row.target.productName, row.target.version);
        rows.push_back(row);
    }
    // Counted before printing for the "chosen" field, which marks the partition a command would
    // take when FILE is given without a number. That needs exactly one Windows, as in
    // WindowsPartition: with Windows on two partitions, both rows have windows true and chosen
    // false.
    const int windows = int(
        std::count_if(rows.begin(), rows.end(), [](const ImageRow& row) { return row.windows; }));
    // The name a command takes for each partition: FILE#N as given.
    const auto targetName = [&](int number) { return file + u'#' + QString::number(number); };
    if (invocation.json) {
        QJsonArray list;
        for (const ImageRow& row : rows) {
            const TargetSystem& t = row.target;
            // The indexes into these texts follow the column order of the table header: 1 is the
            // volume label, 3 the architecture, 4 the total and 5 the used size. A change to the
            // columns of TargetRowTexts has to be carried over to each of them.
            const QStringList texts = TargetRowTexts(t, true);
            list.append(QJsonObject{{"target", targetName(row.partition.number)},
                                    {"partition", row.partition.number},
                                    {"label", image->partitionLabel(row.partition.number)},
                                    {"windows", row.windows},
                                    {"chosen", row.windows && windows == 1},
                                    {"root", t.root},
                                    {"volumeLabel", t.volumeLabel},
                                    {"productName", t.productName},
                                    {"version", t.version},
                                    {"architecture", row.windows ? t.architecture : QString()},
                                    {"offset", double(row.partition.offset)},
                                    {"bytes", double(row.partition.size)},
                                    {"totalBytes", double(t.totalBytes)},
                                    {"usedBytes", double(t.usedBytes)},
                                    {"total", texts[4]},
                                    {"used", texts[5]}});
        }
        output.out << QJsonDocument(QJsonObject{{"image", image->file()},
                                                {"format", imaging::FormatDriver(image->format())},
                                                {"table", image->table().label},
                                                {"partitions", list}})
                          .toJson(QJsonDocument::Indented);
    } else {
        output.out << "== " << image->file() << " (" << imaging::FormatDriver(image->format())
                   << (image->table().label.isEmpty() ? QString()
                                                      : QStringLiteral(", ") + image->table().label)
                   << ")\n";
        output.out << "分区\t盘符\t卷标\t操作系统\t构架\t总容量\t已使用\n";
        for (const ImageRow& row : rows) {
            QStringList texts = TargetRowTexts(row.target, true);
            // The partition's label takes the place of the volume label. The architecture is
            // cleared for a partition without Windows, which matches the empty "architecture" in
            // the JSON. The FILE#N name is written in front of the joined texts, so the printed
            // columns stand one place further right than the indexes here.
            texts[1] = image->partitionLabel(row.partition.number);
            if (!row.windows) texts[3].clear();
            output.out << targetName(row.partition.number) << '\t' << texts.join('\t') << '\n';
        }
    }
    // Detached by hand rather than left to the destructor, so that a failure can be reported and
    // change the exit status. It comes after the output, which still asks the image for its labels
    // and format.
    QString detachError;
    if (!image->detach(&detachError)) {
        output.err << "tarnwick: " << image->file() << " could not be detached (" << detachError
                   << "); the next start detaches it\n";
        return kExitFailure;
    }
    return failed ? kExitFailure : kExitDone;
}

}  // namespace

// Takes either no arguments or exactly "--image FILE"; "--image" without a file falls through to
// the usage line.
int RunTargets(const Invocation& invocation, Output& output) {
    const QStringList& args = invocation.arguments;
    if (args.size() == 2 && args[0] == QLatin1String("--image"))
        return RunImageTargets(invocation, args[1], output);
    if (!invocation.arguments.isEmpty()) {
        output.err << "usage: tarnwick targets [--image FILE] [--json]\n";
        return kExitUsage;
    }
    const std::vector<TargetSystem> targets = RefreshTargets();
    if (invocation.json) {
        QJsonArray rows;
        for (const TargetSystem& t : targets) {
            const QStringList texts = TargetRowTexts(t, true);
            rows.append(QJsonObject{{"root", t.root},
                                    {"hostPath", HostPathValue(t.root)},
                                    {"mounted", t.mounted},
                                    {"volumeLabel", texts[1]},
                                    {"productName", t.productName},
                                    {"version", t.version},
                                    {"architecture", t.architecture},
                                    {"totalBytes", double(t.totalBytes)},
                                    {"usedBytes", double(t.usedBytes)},
                                    {"total", texts[4]},
                                    {"used", texts[5]}});
        }
        output.out << QJsonDocument(rows).toJson(QJsonDocument::Indented);
        return kExitDone;
    }
    // The host path lines form a block of their own ahead of the table, hence two passes over the
    // targets.
    for (const TargetSystem& t : targets) output.out << HostPathLine(t.root) << '\n';
    output.out << "盘符\t卷标\t操作系统\t构架\t总容量\t已使用\n";
    for (const TargetSystem& t : targets) output.out << TargetRowTexts(t, true).join('\t') << '\n';
    return kExitDone;
}

// Ends with kExitDone when the environment passes, kExitFailure when it does not, and kExitUsage
// when the target could not be opened.
int RunCheck(const Invocation& invocation, Output& output) {
    if (invocation.arguments.size() != 1) {
        output.err << "usage: tarnwick check ROOT\n";
        return kExitUsage;
    }
    // Opened for writing, so an image is attached read-write and restart operations waiting for
    // its volume run before the check. The local variable also keeps the image attached until the
    // function returns.
    const TargetRoot target =
        OpenTargetRoot(invocation.arguments[0], TargetUse::Writing, output.err);
    const QString& root = target.root;
    // OpenTargetRoot has already written the reason to err.
    if (root.isEmpty()) return kExitUsage;
    const StartupState state = ComputeStartupState();
    QString productName, version;
    IdentifySystem(root, productName, version);
    output.out << HostPathLine(root) << '\n';
    const EnvironmentCheckResult result =
        CheckEnvironment(root, version, state.toolsPresent, state.linkToolPresent);
    if (result.passed) return kExitDone;
    // The outcome of a failed check is the command's result, so it goes to out and not to err.
    output.out << result.message.caption << '\n' << result.message.text << '\n';
    return kExitFailure;
}

}  // namespace tw::cli
