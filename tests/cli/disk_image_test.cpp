// Disk images as targets, through the real program: each format and partition table against
// the same target in a folder, command by command. The results must be the folder's (rows,
// Test.log, the component hive's marks, the tree with its hard links), the image must check
// clean with QEMU's and ntfs-3g's own tools afterwards, and nothing may stay attached.
#include "cli/disk_image_support.h"
#include "cli/json_texts.h"
#include "target/target_builder.h"
#include "target/target_image.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace tw::testing;
using namespace tw::clitest;

// One row of the table of image kinds. The name goes into the test name, the format goes to the
// image builder and later to QemuImageCheck, the extension ends the image's file name, and the
// table picks the partition layout the builder writes.
struct Format {
    const char* name;
    const char* format;  // qemu-img's name
    const char* extension;
    PartitionTableKind table;
};

// Raw stands here twice, once for each partition table and with a different extension. Names must
// differ, since a test name is made of the format and command names and gtest refuses duplicates.
const Format kFormats[] = {
    {"RawMbr", "raw", "img", PartitionTableKind::Mbr},
    {"RawGpt", "raw", "raw", PartitionTableKind::Gpt},
    {"Qcow2", "qcow2", "qcow2", PartitionTableKind::Mbr},
    {"Vhdx", "vhdx", "vhdx", PartitionTableKind::Gpt},
    {"Vmdk", "vmdk", "vmdk", PartitionTableKind::Mbr},
};

enum class Command { Targets, ScanPreview, Clean, Backup, Restore, Streamline };

// Cases() walks this table, so a command that is only in the enum gets no test. A new one needs a
// row here and a branch in the test's switch.
const std::pair<Command, const char*> kCommands[] = {
    {Command::Targets, "Targets"}, {Command::ScanPreview, "ScanPreview"},
    {Command::Clean, "Clean"},     {Command::Backup, "Backup"},
    {Command::Restore, "Restore"}, {Command::Streamline, "Streamline"},
};

// The format pointer leads into kFormats, which lives as long as the program, so copies of a Case
// stay valid.
struct Case {
    const Format* format;
    Command command;
    const char* commandName;
};

// Crosses the two tables, formats outermost: 5 formats by 6 commands give 30 cases, from RawMbr
// with Targets to Vmdk with Streamline.
std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Format& format : kFormats)
        for (const auto& [command, name] : kCommands) cases.push_back({&format, command, name});
    return cases;
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.format->name << ' ' << c.commandName;
}

// Gives names such as Qcow2_Clean, which can be used in a test filter. gtest takes only letters,
// digits and underscores here, so both name tables must keep to them.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.format->name) + '_' + info.param.commandName;
}

// The Streamline case passes this to --choose and expects a non-empty "chosen" list, so it must
// name something that a target built with optional families offers.
const QString kChosenItem = QStringLiteral("驱动/打印机驱动");

// Reads the file through the hash piece by piece, so a large image is never held in memory whole.
// The result is empty when the file cannot be opened.
QByteArray FileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// The rows of a scan as comparable lines, the run's root written as ROOT.
QStringList RowLines(const QJsonObject& json) {
    QStringList lines;
    const QString root = json["root"].toString();
    for (const QJsonValue& row : json["rows"].toArray())
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(row["id"].toString())
                     .arg(qint64(row["bytes"].toDouble()))
                     .arg(row["checked"].toBool())
                     .arg(row["path"].toString().replace(root, QStringLiteral("ROOT\\")));
    return lines;
}

// Takes its list by value, so the caller's stays as it was. Repeated lines are kept, so a line
// written twice on one side only still shows as a difference.
QStringList Sorted(QStringList lines) {
    lines.sort();
    return lines;
}

// Each case gets a fresh folder and image of the same target. The test body runs the command on
// both through OnFolder and OnImage, and looks into the image through HandAttached.
class DiskImageTableTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp also keeps the test body from running, so the body
        // can rely on both targets being there and alike.
        if (const QString missing = MissingImageTools(); !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir.isValid());
        folder = dir.path() + "/folder";
        image = dir.path() + "/win7." + GetParam().format->extension;
        // The same options object goes to BuildTarget and BuildTargetImage. Change it only before
        // the first of them, or the trees differ from the start.
        options.seed = 11;
        options.families = 24;
        options.removedEvery = 5;
        options.withOptionalFamilies = GetParam().command == Command::Streamline;
        QString error;
        TargetManifest manifest;
        ASSERT_TRUE(BuildTarget(folder, options, &manifest, &error)) << error.toStdString();
        TargetImageOptions imageOptions;
        imageOptions.format = QString::fromUtf8(GetParam().format->format);
        imageOptions.table = GetParam().format->table;
        ASSERT_TRUE(BuildTargetImage(image, options, imageOptions, &manifest, &built, &error))
            << error.toStdString();
        // Built from one seed, the two trees start alike.
        HandAttached before(built);
        // This attachment is local to SetUp, so it is gone before the test body runs a command on
        // the image.
        ASSERT_TRUE(before.ok()) << before.error().toStdString();
        const QStringList inImage = TreeShape(before.mountPoint()), inFolder = TreeShape(folder);
        ASSERT_TRUE(inImage == inFolder) << LinesDifference(inFolder, inImage);
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/wim-folder"));
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/wim-image"));
    }

    // The command on the folder and on the image, each in a state directory of its own.
    CliRun OnFolder(const QStringList& args) {
        // W: is wim-folder here and wim-image in OnImage, so the same argument W:\sys.wim makes
        // two separate archives that can be compared afterwards.
        return RunTarnwick(dir.path() + "/state-folder",
                           {"--drive", "W:=" + dir.path() + "/wim-folder"}, args);
    }
    CliRun OnImage(const QStringList& args) {
        return RunTarnwick(dir.path() + "/state-image",
                           {"--drive", "W:=" + dir.path() + "/wim-image"}, args);
    }

    // Uses expectations, not assertions, so one run reports every difference. Two empty row lists
    // also count as alike, which is why ScanPreview checks for rows itself.
    void ExpectAlike(const CliRun& onFolder, const CliRun& onImage) {
        EXPECT_EQ(onImage.exitCode, onFolder.exitCode) << onImage.err.toStdString();
        EXPECT_EQ(RowLines(onImage.json), RowLines(onFolder.json));
        EXPECT_EQ(onImage.json["supersededFamilies"], onFolder.json["supersededFamilies"]);
    }

    // Holds everything the case makes: targets, state directories and archives. It is deleted with
    // the fixture, after the test body's own attachments have been destroyed.
    QTemporaryDir dir;
    QString folder, image;
    TargetOptions options;
    TargetImage built;
};

TEST_P(DiskImageTableTest, SameResultsAsInAFolder) {
    // Taken after SetUp has attached the image by hand, so the comparison at the end covers the
    // tested command alone.
    const QString imageHashBefore = QString::fromLatin1(FileHash(image));
    bool writes = true;
    switch (GetParam().command) {
        case Command::Targets: {
            writes = false;
            const CliRun onFolder =
                RunTarnwick(dir.path() + "/state-folder", {"--drive", "D:=" + folder}, {"targets"});
            const CliRun onImage =
                RunTarnwick(dir.path() + "/state-image", {}, {"targets", "--image", image});
            ASSERT_EQ(onImage.exitCode, 0) << onImage.err.toStdString();
            // The folder's listing is a bare JSON array, so it is parsed from the raw output,
            // while the image's is an object with a "partitions" list.
            const QJsonArray folderRows = QJsonDocument::fromJson(onFolder.out).array();
            ASSERT_EQ(folderRows.size(), 1) << onFolder.err.toStdString();
            const QJsonObject expected = folderRows[0].toObject();
            int windows = 0;
            for (const QJsonValue& value : onImage.json["partitions"].toArray()) {
                const QJsonObject part = value.toObject();
                if (!part["windows"].toBool()) continue;
                ++windows;
                EXPECT_TRUE(part["chosen"].toBool());
                EXPECT_EQ(part["partition"].toInt(), built.partition);
                // For partition 2 of win7.qcow2 the target is the image's full path followed by
                // #2, and the label is win7.qcow2#2.
                EXPECT_EQ(part["target"].toString(),
                          image + QStringLiteral("#%1").arg(built.partition));
                EXPECT_EQ(part["label"].toString(),
                          QFileInfo(image).fileName() + QStringLiteral("#%1").arg(built.partition));
                for (const char* key : {"productName", "version", "architecture"})
                    EXPECT_EQ(part[key], expected[key]) << key;
            }
            // Without this count a listing with no Windows partition would pass, because the loop
            // would skip all its checks.
            EXPECT_EQ(windows, 1);
            break;
        }
        case Command::ScanPreview: {
            writes = false;
            const CliRun onFolder = OnFolder({"scan", folder, "--preview"});
            const CliRun onImage = OnImage({"scan", image, "--preview"});
            ASSERT_EQ(onImage.exitCode, 0) << onImage.err.toStdString();
            ExpectAlike(onFolder, onImage);
            EXPECT_FALSE(onImage.json["rows"].toArray().isEmpty());
            break;
        }
        case Command::Clean: {
            const QStringList args{"--recommended", "--item", "superseded-components", "--yes"};
            const CliRun onFolder = OnFolder(QStringList{"clean", folder} + args);
            const CliRun onImage = OnImage(QStringList{"clean", image} + args);
            ASSERT_EQ(onImage.exitCode, 0) << onImage.err.toStdString();
            EXPECT_TRUE(onImage.json["cleaned"].toBool());
            ExpectAlike(onFolder, onImage);
            // Lives only in this branch's block, so it is destroyed before the checks after the
            // switch attach the image again.
            HandAttached after(built);
            ASSERT_TRUE(after.ok()) << after.error().toStdString();
            // Sorted on both sides, so the logs must hold the same lines equally often, but not in
            // the same order.
            const QStringList logInImage =
                Sorted(Utf16File(after.mountPoint() + "/Test.log").split(u'\n'));
            const QStringList logInFolder = Sorted(Utf16File(folder + "/Test.log").split(u'\n'));
            EXPECT_TRUE(logInImage == logInFolder) << LinesDifference(logInFolder, logInImage);
            const QString hive = "/Windows/System32/config/COMPONENTS";
            const QStringList marksInImage = ComponentMarks(after.mountPoint() + hive);
            EXPECT_TRUE(marksInImage == ComponentMarks(folder + hive))
                << LinesDifference(ComponentMarks(folder + hive), marksInImage);
            // Keeps two empty lists of marks from passing as equal.
            EXPECT_FALSE(ComponentMarks(folder + hive).isEmpty());
            break;
        }
        // A restore needs an archive, so the Restore case first makes and checks the same backup
        // as the Backup case, which leaves at the break below.
        case Command::Backup:
        case Command::Restore: {
            const QStringList wim{"--wim", "W:\\sys.wim", "--yes"};
            const CliRun onFolder = OnFolder(QStringList{"backup", folder} + wim);
            const CliRun onImage = OnImage(QStringList{"backup", image} + wim);
            ASSERT_EQ(onImage.exitCode, 0) << onImage.err.toStdString();
            for (const char* key : {"name", "displayName", "flags"})
                EXPECT_EQ(onImage.json["image"][key], onFolder.json["image"][key]) << key;
            const QStringList wimOfImage = WimPaths(dir.path() + "/wim-image/sys.wim");
            const QStringList wimOfFolder = WimPaths(dir.path() + "/wim-folder/sys.wim");
            EXPECT_TRUE(wimOfImage == wimOfFolder) << LinesDifference(wimOfFolder, wimOfImage);
            if (GetParam().command == Command::Backup) break;
            const QStringList restore{"--wim", "W:\\sys.wim", "--image", "1", "--yes"};
            // Each side restores from the archive it has just written, using the same state
            // directory and W: as its backup.
            const CliRun restoredFolder = OnFolder(QStringList{"restore", folder} + restore);
            const CliRun restoredImage = OnImage(QStringList{"restore", image} + restore);
            // Expectations here, so the checks after the switch still look at the image when a
            // restore fails.
            EXPECT_EQ(restoredImage.exitCode, restoredFolder.exitCode)
                << restoredImage.err.toStdString();
            EXPECT_EQ(restoredImage.exitCode, 0) << restoredImage.err.toStdString();
            break;
        }
        case Command::Streamline: {
            const QStringList args{"--choose", kChosenItem, "--yes"};
            const CliRun onFolder = OnFolder(QStringList{"streamline", folder} + args);
            const CliRun onImage = OnImage(QStringList{"streamline", image} + args);
            ASSERT_EQ(onImage.exitCode, 0) << onImage.err.toStdString();
            EXPECT_EQ(onImage.exitCode, onFolder.exitCode);
            EXPECT_FALSE(Texts(onImage.json["chosen"].toArray()).isEmpty());
            EXPECT_EQ(Texts(onImage.json["chosen"].toArray()),
                      Texts(onFolder.json["chosen"].toArray()));
            EXPECT_EQ(Texts(onImage.json["left"].toArray()),
                      Texts(onFolder.json["left"].toArray()));
            EXPECT_EQ(onImage.json["categories"], onFolder.json["categories"]);
            break;
        }
    }
    // Read-only commands open the image read-only: not a byte of it changes.
    if (!writes) {
        EXPECT_EQ(QString::fromLatin1(FileHash(image)), imageHashBefore);
    }
    ExpectNothingAttached(dir.path() + "/state-image");
    EXPECT_EQ(QemuImageCheck(image, QString::fromUtf8(GetParam().format->format)), QString());
    // Attached anew after the command, so the tree and the ntfsfix result come from the image
    // itself and not from the program's own report.
    HandAttached after(built);
    ASSERT_TRUE(after.ok()) << after.error().toStdString();
    EXPECT_EQ(after.ntfsfix(), QString());
    // The tree with its hard links: the relinked files are one file as in the folder.
    const QStringList inImage = TreeShape(after.mountPoint()), inFolder = TreeShape(folder);
    EXPECT_TRUE(inImage == inFolder) << LinesDifference(inFolder, inImage);
}

// Full names read like Formats/DiskImageTableTest.SameResultsAsInAFolder/Vhdx_Restore.
INSTANTIATE_TEST_SUITE_P(Formats, DiskImageTableTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
