// Capture and apply of a real NTFS volume (an image file mounted with ntfs-3g).
#include "imaging/imaging_support.h"
#include "imaging/volume_mounts.h"
#include "imaging/wimgapi.h"
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>

namespace {

using namespace tw::imaging;
using namespace tw::imaging::test;
using tw::testing::NtfsVolume;
using tw::testing::TestEnvironment;

// Checks that a capture of a mounted NTFS volume stores its metadata and leaves the volume as it
// was, and that an apply brings that metadata back. SetUp maps the volume to D:, a backup folder
// to E:, builds a tree and stores its state in original. Tests then run CaptureVolume, damage,
// format or remount the volume, apply the image, and compare with ExpectOriginal(Now()). A capture
// takes the volume down and mounts it back, so tests look the mount up afresh by its mount point
// instead of trusting an earlier lookup. The loop device test uses no fixture and builds its own
// volume and environment.
class NtfsModeTest : public ::testing::Test {
  protected:
    // A skip or a failed ASSERT here also keeps the test body from running, so tests can rely on a
    // mounted volume, a working env and a filled original.
    void SetUp() override {
        if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
        env = std::make_unique<TestEnvironment>(QStringList{"D:=" + volume.mountPoint()});
        ASSERT_TRUE(env->ok()) << env->error().toStdString();
        backups = env->addDrive('E');
        QString step;
        ASSERT_TRUE(BuildNtfsTree(volume.mountPoint(), &step)) << step.toStdString();
        // Reading once first: the reads of the snapshot then move no access time.
        Snapshot();
        original = Snapshot();
        // Proves that the page file was really there. Without this, the tests that expect it to be
        // left out of the image could pass for the wrong reason.
        ASSERT_TRUE(original.count("pagefile.sys"));
        // CaptureVolume excludes this file, so no apply can bring it back and it must not be among
        // the expected paths.
        original.erase("pagefile.sys");
    }

    // Lists the tree as it is at this moment, so files that were added show up too. Listing reads
    // the folders, which can move their access times, so comparisons go through Now() instead.
    std::map<QString, NtfsData> Snapshot() { return Read(TreePaths(volume.mountPoint())); }
    // The data of the original paths now, read before anything lists the folders.
    std::map<QString, NtfsData> Now() {
        // The paths come from original and not from the disk. Read makes an entry for each path it
        // is given, so a file that has vanished still has a key for the at() in ExpectOriginal and
        // shows up as differences there.
        QStringList paths;
        for (const auto& [path, unused] : original) paths << path;
        return Read(paths);
    }
    // Reads in two passes over the same paths: first the metadata of them all, then the contents.
    // Reading a file can move its access time, so merging the loops could change times that are
    // still to be recorded.
    std::map<QString, NtfsData> Read(const QStringList& paths) {
        std::map<QString, NtfsData> data;
        for (const QString& path : paths)
            data[path] = ReadNtfsData(volume.mountPoint() + '/' + path, false);
        // Only the content is taken from this second read; the times and the other fields stay as
        // the first pass found them.
        for (const QString& path : paths)
            data[path].content = ReadNtfsData(volume.mountPoint() + '/' + path).content;
        return data;
    }
    // Compares field by field with EXPECT, so one run reports every difference, with the path from
    // the trace. Binary values are compared as hex to keep failure output readable. Only paths in
    // original are looked at: an extra file on the volume goes unnoticed here, and a test that
    // cares must compare TreePaths as well.
    void ExpectOriginal(const std::map<QString, NtfsData>& now) {
        for (const auto& [path, before] : original) {
            SCOPED_TRACE(path.toStdString());
            const NtfsData& after = now.at(path);
            EXPECT_EQ(after.acl.toHex().toStdString(), before.acl.toHex().toStdString());
            EXPECT_EQ(after.attrib.toHex().toStdString(), before.attrib.toHex().toStdString());
            EXPECT_EQ(after.dosName.toStdString(), before.dosName.toStdString());
            EXPECT_EQ(after.reparse.toHex().toStdString(), before.reparse.toHex().toStdString());
            EXPECT_EQ(after.times.toHex().toStdString(), before.times.toHex().toStdString());
            EXPECT_EQ(after.streams, before.streams);
            EXPECT_EQ(after.links, before.links);
            EXPECT_EQ(after.content, before.content);
        }
    }
    // Captures D: into E:\sys.wim and returns the image handle, which the caller must close, or
    // null on failure. It also fills processed and warnings, which describe this capture alone and
    // not a later apply.
    WimHandle CaptureVolume() {
        WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS,
                                      WIM_FLAG_SHARE_WRITE, WIM_COMPRESS_LZX, nullptr);
        // EXPECT and a plain return, because the fatal ASSERT macros can only be used in functions
        // that return void.
        EXPECT_NE(wim, nullptr);
        if (!wim) return nullptr;
        // The capture is not handed this object, so it has to exist before WIMCaptureImage starts.
        // It is local, which is why its messages are copied into the fields before the return.
        Recorder recorder;
        recorder.exclude = [](const QString& path) {
            // The whole path is compared, not a prefix, so D:\pagefile.sys.bak is still captured.
            return path.compare("D:\\pagefile.sys", Qt::CaseInsensitive) == 0;
        };
        WimHandle image = WIMCaptureImage(wim, "D:", 0);
        EXPECT_NE(image, nullptr) << WIMGetLastError();
        processed = recorder.processed();
        warnings = recorder.of(WIM_MSG_WARNING);
        // The file handle can go now: an open image handle keeps the WIM file open by itself.
        WIMCloseHandle(wim);
        return image;
    }

    // Declared before env, so it is built first and destroyed last: the environment that maps D:
    // to the mount point goes away while the volume still exists.
    NtfsVolume volume{NtfsVolume::Kind::Ntfs, 48};
    std::unique_ptr<TestEnvironment> env;
    QString backups;
    // Expected state, keyed by the path relative to the mount point with forward slashes. It is
    // set once in SetUp and only read afterwards.
    std::map<QString, NtfsData> original;
    QStringList processed;
    std::vector<Message> warnings;
};

TEST_F(NtfsModeTest, CaptureKeepsEveryNtfsDatumAndMountsTheVolumeBack) {
    // Taken before the capture, as the baseline for the options that the remount must reproduce.
    const std::optional<NtfsMount> before = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->source, volume.image());
    WimHandle image = CaptureVolume();
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(warnings.empty());
    QString info;
    ASSERT_TRUE(WIMGetImageInformationText(image, &info));
    // The second names of kernel32.dll and of the api set library.
    EXPECT_TRUE(info.contains("<HARDLINKBYTES>74000</HARDLINKBYTES>")) << info.toStdString();
    EXPECT_TRUE(processed.contains("D:\\Windows\\System32\\kernel32.dll"));
    EXPECT_TRUE(processed.contains("D:\\Documents and Settings"));
    // An excluded file is still reported, since the callback has to see a path in order to refuse
    // it. That it is missing from the image is checked further down.
    EXPECT_TRUE(processed.contains("D:\\pagefile.sys"));

    // Mounted back as it was.
    const std::optional<NtfsMount> after = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->source, before->source);
    EXPECT_EQ(after->mountOptions, before->mountOptions);
    EXPECT_EQ(after->superOptions, before->superOptions);
    EXPECT_EQ(after->daemonOptions, before->daemonOptions);
    // The capture must not change its source either, so the same fields, times included, are
    // compared on the volume that was just captured.
    ExpectOriginal(Now());

    QString out;
    ASSERT_EQ(RunTool("wimlib-imagex", {"dir", backups + "/sys.wim", "1", "--detailed"}, &out), 0);
    // One block per file, from its "Full Path" line to the next.
    std::map<QString, QString> blocks;
    // The dashed rule separates the entries in the tool's output. Pieces without a "Full Path"
    // line, such as a header, match nothing below and are dropped.
    const QStringList parts =
        out.split("----------------------------------------------------------------------------");
    for (const QString& part : parts) {
        const QRegularExpressionMatch m =
            QRegularExpression("Full Path\\s+=\\s+\"([^\"]*)\"").match(part);
        if (m.hasMatch()) blocks[m.captured(1)] = part;
    }
    // If the output had another layout, the map would be empty and the check that the page file is
    // absent would pass without proving anything.
    ASSERT_FALSE(blocks.empty()) << out.left(3000).toStdString();
    EXPECT_FALSE(blocks.count("/pagefile.sys"));
    // Asserted before use because operator[] on a map inserts an empty text for a missing key. In
    // the checks further down, a missing path therefore fails as an empty block.
    ASSERT_TRUE(blocks.count("/pagefile.sys.bak"));
    ASSERT_TRUE(blocks.count("/Program Files/LongFileName.txt"));
    // The short name is the first six letters in upper case, ~1 and the extension:
    // LongFileName.txt gives LONGFI~1.TXT.
    EXPECT_TRUE(blocks["/Program Files/LongFileName.txt"].contains(
        QRegularExpression("Short Name\\s+=\\s+\"LONGFI~1.TXT\"")))
        << blocks["/Program Files/LongFileName.txt"].toStdString();
    EXPECT_TRUE(blocks["/Users/Public/readme.txt"].contains("Zone.Identifier"))
        << blocks["/Users/Public/readme.txt"].toStdString();
    // The case is ignored because the tag contains a hex letter, which may be printed as a or A.
    EXPECT_TRUE(blocks["/Documents and Settings"].contains(QRegularExpression(
        "Reparse Tag\\s+=\\s+0xa0000003", QRegularExpression::CaseInsensitiveOption)))
        << blocks["/Documents and Settings"].toStdString();
    EXPECT_TRUE(blocks["/bootmgr"].contains("FILE_ATTRIBUTE_HIDDEN"));
    EXPECT_TRUE(blocks["/bootmgr"].contains("FILE_ATTRIBUTE_SYSTEM"));
    // The two links are the name in System32 and the one in the WinSxS folder; both must lead to
    // one stored file.
    EXPECT_TRUE(blocks["/Windows/System32/kernel32.dll"].contains(
        QRegularExpression("Link Count\\s+=\\s+2")));
    EXPECT_TRUE(blocks["/Windows/System32/drivers/etc/hosts"].contains("Security Descriptor"));
    // This file has both a short name and a second hard link, a combination that the plain long
    // name above does not cover.
    EXPECT_TRUE(blocks["/Windows/System32/api-ms-win-core-console-l1-1-0.dll"].contains(
        QRegularExpression("Short Name\\s+=\\s+\"API-MS~1.DLL\"")))
        << blocks["/Windows/System32/api-ms-win-core-console-l1-1-0.dll"].toStdString();
    WIMCloseHandle(image);
}

// The image alone must be enough to rebuild the volume: after the format nothing of the old tree
// is left to build on, so each datum compared at the end comes from the WIM file.
TEST_F(NtfsModeTest, ApplyAfterFormatGivesBackEveryDatum) {
    WimHandle image = CaptureVolume();
    ASSERT_NE(image, nullptr);
    // Change the volume, then format it as the format step does.
    ASSERT_TRUE(QFile::remove(volume.mountPoint() + "/bootmgr"));
    ASSERT_TRUE(tw::testing::WriteHostFile(volume.mountPoint() + "/junk.txt", "junk"));
    // Must be looked up while the volume is still mounted. The record then serves three steps: the
    // unmount, the device to format, and the apply, which uses it to mount the volume back.
    const std::optional<NtfsMount> mount = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(mount);
    QString error;
    ASSERT_TRUE(UnmountNtfsVolume(*mount, {}, &error)) << error.toStdString();
    QString out;
    // Runs only after the unmount, since formatting under a live mount would destroy a file system
    // in use. The -F is needed because mkntfs otherwise refuses a target that is not a block
    // device.
    ASSERT_EQ(RunTool("mkntfs", {"-F", "-q", "-L", "TWTEST", mount->device}, &out), 0)
        << out.toStdString();
    // Created after the capture, so it holds the messages of the apply alone.
    Recorder recorder;
    ASSERT_TRUE(WIMApplyImageToVolume(image, *mount, WIM_FLAG_VERIFY | WIM_FLAG_INDEX))
        << WIMGetLastError();
    EXPECT_TRUE(recorder.of(WIM_MSG_WARNING).empty());
    // Calling back() on an empty list is undefined, so an apply without progress messages must
    // stop the test here.
    ASSERT_FALSE(recorder.of(WIM_MSG_PROGRESS).empty());
    EXPECT_EQ(recorder.of(WIM_MSG_PROGRESS).back().value, 100u);
    ASSERT_TRUE(FindNtfsMount(volume.mountPoint()));
    ExpectOriginal(Now());
    // A std::map iterates in key order, so this list is sorted, and the comparison expects the
    // same order from TreePaths. It also finds extras: neither junk.txt nor the excluded
    // pagefile.sys may be on the volume.
    QStringList expected;
    for (const auto& [path, unused] : original) expected << path;
    EXPECT_EQ(TreePaths(volume.mountPoint()), expected);
    WIMCloseHandle(image);
}

// Each change below spoils a different datum (content, security descriptor, attributes, streams,
// short name, reparse point, hard links), so that a field the apply fails to restore shows up in
// ExpectOriginal. One file that the image does not know must survive.
TEST_F(NtfsModeTest, ApplyOverChangedFilesKeepsEveryDatumAndOtherFiles) {
    WimHandle image = CaptureVolume();
    ASSERT_NE(image, nullptr);
    const QString root = volume.mountPoint();
    ASSERT_TRUE(tw::testing::WriteHostFile(root + "/Windows/System32/kernel32.dll", "changed"));
    ASSERT_TRUE(SetXattr(root + "/Windows/System32/drivers/etc/hosts", "system.ntfs_acl",
                         SecurityDescriptor(0x1F01FF)));
    // Read-only files and folders of the volume are replaced too.
    const uint32_t readOnly = 0x21;
    // The attribute value is four raw bytes in the machine's own order. The explicit length
    // matters, because three of the bytes of 0x21 are zero and a text constructor would stop at
    // the first of them.
    ASSERT_TRUE(SetXattr(root + "/Windows/System32/drivers/etc/hosts", "system.ntfs_attrib",
                         QByteArray(reinterpret_cast<const char*>(&readOnly), 4)));
    ASSERT_TRUE(SetXattr(root + "/pagefile.sys.bak", "system.ntfs_attrib",
                         QByteArray(reinterpret_cast<const char*>(&readOnly), 4)));
    // Takes the hidden and system attributes away from bootmgr, which the apply has to set again.
    const uint32_t normal = 0x20;
    ASSERT_TRUE(SetXattr(root + "/bootmgr", "system.ntfs_attrib",
                         QByteArray(reinterpret_cast<const char*>(&normal), 4)));
    // Here the named stream is reached as an extended attribute in the user namespace. Removing it
    // leaves the file and its main content in place.
    ASSERT_EQ(::lremovexattr(QFile::encodeName(root + "/Users/Public/readme.txt"),
                             "user.Zone.Identifier"),
              0);
    // A stream the image does not have. ExpectOriginal compares the full set of streams, so the
    // apply must remove this one as well as restore Zone.Identifier.
    ASSERT_TRUE(SetXattr(root + "/Users/Public/readme.txt", "user.Other", "other"));
    // Deleted and written anew rather than overwritten, so that the short name goes away with the
    // old file.
    ASSERT_TRUE(QFile::remove(root + "/Program Files/LongFileName.txt"));
    ASSERT_TRUE(tw::testing::WriteHostFile(root + "/Program Files/LongFileName.txt", "new"));
    // Without its reparse data the junction is an ordinary folder, which the apply must turn back
    // into a link. The l variant acts on the entry itself and does not follow it.
    ASSERT_EQ(::lremovexattr(QFile::encodeName(root + "/Documents and Settings"),
                             "system.ntfs_reparse_data"),
              0);
    // Leaves kernel32.dll with a single name, so the apply has to create the second one as a hard
    // link and not as a copy.
    ASSERT_TRUE(QFile::remove(
        root + "/Windows/WinSxS/amd64_kernel32_31bf3856ad364e35_6.1.7601.17514_none/kernel32.dll"));
    ASSERT_TRUE(tw::testing::WriteHostFile(root + "/Users/new.txt", "stays"));
    // The linked file with a short name comes back as two names without one.
    const QString api = root + "/Windows/System32/api-ms-win-core-console-l1-1-0.dll";
    const QString apiLink = root +
                            "/Windows/WinSxS/amd64_kernel32_31bf3856ad364e35_6.1.7601.17514_none/"
                            "api-ms-win-core-console-l1-1-0.dll";
    ASSERT_TRUE(QFile::remove(api) && QFile::remove(apiLink));
    ASSERT_TRUE(tw::testing::WriteHostFile(api, QByteArray(4000, 'a')));
    ASSERT_EQ(::link(QFile::encodeName(api), QFile::encodeName(apiLink)), 0);
    // Confirms the starting point: one file under two names. The apply must restore the short name
    // without breaking that link.
    ASSERT_EQ(ReadNtfsData(api).links, 2u);

    Recorder recorder;
    ASSERT_TRUE(WIMApplyImage(image, "D:\\", WIM_FLAG_VERIFY | WIM_FLAG_INDEX))
        << WIMGetLastError();
    // Reports each warning by path and code, which says more on failure than a check for an empty
    // list.
    for (const Message& m : recorder.of(WIM_MSG_WARNING))
        ADD_FAILURE() << "warning " << m.path.toStdString() << " " << m.value;
    EXPECT_TRUE(recorder.processed().contains("D:\\Program Files\\LongFileName.txt"));
    std::map<QString, NtfsData> now = Now();
    ExpectOriginal(now);
    QFile stays(root + "/Users/new.txt");
    ASSERT_TRUE(stays.open(QIODevice::ReadOnly));
    EXPECT_EQ(stays.readAll(), "stays");
    WIMCloseHandle(image);
}

// A plain folder has no NTFS metadata, so the attributes go into an extended attribute and the
// junction becomes a symbolic link. What has no place there must be reported as a warning and must
// not fail the apply.
TEST_F(NtfsModeTest, ApplyToAFolderKeepsAttributesAndWarnsOfWhatAFolderCannotHold) {
    WimHandle image = CaptureVolume();
    ASSERT_NE(image, nullptr);
    const QString folder = env->addDrive('F');
    Recorder recorder;
    ASSERT_TRUE(WIMApplyImage(image, "F:\\", 0)) << WIMGetLastError();
    // Extended attribute values carry no terminating zero. The zeroed buffer and the limit of 15
    // out of 16 bytes guarantee one for the string comparison.
    char text[16] = {};
    ASSERT_GT(::lgetxattr(QFile::encodeName(folder + "/bootmgr"), "user.DOSATTRIB", text, 15), 0);
    // 0x26 is 0x20 for archive plus 0x4 for system plus 0x2 for hidden; the last two are the
    // attributes the capture test finds on bootmgr.
    EXPECT_STREQ(text, "0x26");
    // readlink does not terminate its result either, hence one byte is kept free.
    char target[64] = {};
    EXPECT_GT(::readlink(QFile::encodeName(folder + "/Documents and Settings"), target, 63), 0);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/Windows/System32/kernel32.dll"), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    QStringList warned;
    for (const Message& m : recorder.of(WIM_MSG_WARNING)) {
        EXPECT_EQ(m.value, ERROR_NOT_SUPPORTED);
        warned << m.path;
    }
    // Sorted so that the check does not depend on the order in which the apply sends its warnings.
    warned.sort();
    // One warning names the target root, two name the files with a short name, and one names the
    // stream as path:stream. Joined into one text, a missing, extra or repeated warning fails the
    // comparison.
    EXPECT_EQ(warned.join('|').toStdString(),
              "F:\\|F:\\Program Files\\LongFileName.txt|"
              "F:\\Users\\Public\\readme.txt:Zone.Identifier|"
              "F:\\Windows\\System32\\api-ms-win-core-console-l1-1-0.dll");
    WIMCloseHandle(image);
}

// Two ways to stop a capture, before and after the unmount. In both the volume must end up mounted
// and unchanged, and the WIM file must stay valid with no images.
TEST_F(NtfsModeTest, BusyVolumeIsRetriedAndAbortsLeaveItMountedAndTheFileAsItWas) {
    WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS, 0,
                                  WIM_COMPRESS_LZX, nullptr);
    ASSERT_NE(wim, nullptr);
    const std::optional<NtfsMount> before = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(before);
    {
        // An open file keeps the volume busy: RETRY messages until the callback aborts.
        QFile held(volume.mountPoint() + "/bootmgr");
        // The inner scope matters: held closes at its end, and without that the second capture
        // could not unmount the volume either.
        ASSERT_TRUE(held.open(QIODevice::ReadOnly));
        Recorder recorder;
        // Aborts at the first RETRY, which is why exactly one such message is expected below.
        recorder.abort = [](const Message& m) { return m.id == WIM_MSG_RETRY; };
        EXPECT_EQ(WIMCaptureImage(wim, "D:", 0), nullptr);
        EXPECT_EQ(WIMGetLastError(), ERROR_REQUEST_ABORTED);
        const auto retries = recorder.of(WIM_MSG_RETRY);
        ASSERT_EQ(retries.size(), 1u);
        EXPECT_EQ(retries[0].path, "D:\\");
        EXPECT_EQ(retries[0].value, ERROR_BUSY);
        EXPECT_TRUE(FindNtfsMount(volume.mountPoint()));
    }
    {
        // Aborted while the volume is down: it is mounted back as it was.
        Recorder recorder;
        recorder.abort = [](const Message& m) {
            return m.id == WIM_MSG_PROCESS && m.path == "D:\\Windows\\System32\\kernel32.dll";
        };
        EXPECT_EQ(WIMCaptureImage(wim, "D:", 0), nullptr);
        EXPECT_EQ(WIMGetLastError(), ERROR_REQUEST_ABORTED);
        // An abort asked for by the callback shows only in the last error and is not sent as an
        // ERROR message too.
        EXPECT_TRUE(recorder.of(WIM_MSG_ERROR).empty());
    }
    const std::optional<NtfsMount> after = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->daemonOptions, before->daemonOptions);
    EXPECT_EQ(after->mountOptions, before->mountOptions);
    ExpectOriginal(Now());
    // Checked twice: here through the open handle, and after the close by a separate tool that
    // reads the file on disk.
    EXPECT_EQ(WIMGetImageCount(wim), 0u);
    WIMCloseHandle(wim);
    QString out;
    ASSERT_EQ(RunTool("wiminfo", {backups + "/sys.wim"}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("Image Count:\\s+0"))) << out.toStdString();
}

TEST_F(NtfsModeTest, MountOptionsAreKeptAndWhatTheMountCannotTakeIsAWarning) {
    WimHandle image = CaptureVolume();
    ASSERT_NE(image, nullptr);
    // Mounted again without a streams interface.
    std::optional<NtfsMount> mount = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(mount);
    QString error;
    ASSERT_TRUE(UnmountNtfsVolume(*mount, {}, &error)) << error.toStdString();
    QString out;
    // Starts the same daemon program by hand on the same source and mount point, so only the
    // option differs from the mount before.
    ASSERT_EQ(RunTool(mount->daemonProgram,
                      {"-o", "streams_interface=none", mount->source, mount->mountPoint}, &out),
              0)
        << out.toStdString();
    mount = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->daemonOptions, QStringList{"streams_interface=none"});
    {
        Recorder recorder;
        ASSERT_TRUE(WIMApplyImage(image, "D:\\", 0)) << WIMGetLastError();
        // This local hides the fixture's field of the same name, which still holds the warnings of
        // CaptureVolume.
        const auto warnings = recorder.of(WIM_MSG_WARNING);
        // Exactly one: without a streams interface only the named stream is lost, while the rest
        // of the image is applied without complaint.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].path, "D:\\Users\\Public\\readme.txt:Zone.Identifier");
        EXPECT_EQ(warnings[0].value, ERROR_NOT_SUPPORTED);
    }
    // A capture puts the mount back with the same options.
    WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_EXISTING, 0,
                                  0, nullptr);
    ASSERT_NE(wim, nullptr);
    WimHandle second = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(second, nullptr) << WIMGetLastError();
    const std::optional<NtfsMount> after = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->daemonOptions, QStringList{"streams_interface=none"});
    // One image from CaptureVolume and one from the capture just made; the second was appended to
    // the first.
    EXPECT_EQ(WIMGetImageCount(wim), 2u);
    WIMCloseHandle(second);
    WIMCloseHandle(wim);
    WIMCloseHandle(image);
}

TEST_F(NtfsModeTest, StreamsGoThroughTheWindowsInterfaceWhenMountedSo) {
    WimHandle image = CaptureVolume();
    ASSERT_NE(image, nullptr);
    std::optional<NtfsMount> mount = FindNtfsMount(volume.mountPoint());
    ASSERT_TRUE(mount);
    QString error, out;
    ASSERT_TRUE(UnmountNtfsVolume(*mount, {}, &error)) << error.toStdString();
    ASSERT_EQ(RunTool(mount->daemonProgram,
                      {"-o", "streams_interface=windows", mount->source, mount->mountPoint}, &out),
              0)
        << out.toStdString();
    // With the windows interface a stream is opened as file:stream. Removing that path deletes
    // only the stream, so readme.txt itself remains.
    const QString stream = volume.mountPoint() + "/Users/Public/readme.txt:Zone.Identifier";
    ASSERT_TRUE(QFile::remove(stream));
    ASSERT_FALSE(QFile::exists(stream));
    Recorder recorder;
    ASSERT_TRUE(WIMApplyImage(image, "D:\\", 0)) << WIMGetLastError();
    EXPECT_TRUE(recorder.of(WIM_MSG_WARNING).empty());
    QFile file(stream);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "[ZoneTransfer]\r\nZoneId=3\r\n");
    WIMCloseHandle(image);
}

// The capture has to take D: down, which cannot work while the WIM file being written lies on it.
// It must therefore fail with an error naming that file, leaving the volume mounted. A folder
// capture merely leaves its own WIM file out.
TEST_F(NtfsModeTest, WimFileOnTheCapturedVolumeIsRefusedAtOnce) {
    WimHandle wim = WIMCreateFile("D:\\backup.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS,
                                  0, WIM_COMPRESS_LZX, nullptr);
    ASSERT_NE(wim, nullptr) << WIMGetLastError();
    Recorder recorder;
    EXPECT_EQ(WIMCaptureImage(wim, "D:", 0), nullptr);
    EXPECT_EQ(WIMGetLastError(), ERROR_SHARING_VIOLATION);
    ASSERT_EQ(recorder.of(WIM_MSG_ERROR).size(), 1u);
    EXPECT_EQ(recorder.of(WIM_MSG_ERROR)[0].path, "D:\\backup.wim");
    EXPECT_TRUE(FindNtfsMount(volume.mountPoint()));
    WIMCloseHandle(wim);
}

// Covers both kinds of target, since a folder and a mounted volume receive their data in different
// ways.
TEST_F(NtfsModeTest, AbortFromTheCallbackStopsAnApply) {
    WimHandle image = CaptureVolume();
    ASSERT_NE(image, nullptr);
    env->addDrive('F');
    struct Case {
        const char* name;
        QString target;
        std::function<bool(const Message&)> abort;
    };
    // The first case stops at whatever message comes first, the second once data is being written,
    // and the third at one named file on the NTFS volume.
    const Case cases[] = {
        {"folder, at the start", "F:\\", [](const Message&) { return true; }},
        {"folder, while writing data", "F:\\",
         [](const Message& m) { return m.id == WIM_MSG_PROGRESS; }},
        {"mounted volume, while writing NTFS data", "D:\\",
         [](const Message& m) { return m.id == WIM_MSG_PROCESS && m.path == "D:\\bootmgr"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case keeps the messages of one abort out of the checks of the
        // next.
        Recorder recorder;
        recorder.abort = c.abort;
        EXPECT_FALSE(WIMApplyImage(image, c.target, 0));
        EXPECT_EQ(WIMGetLastError(), ERROR_REQUEST_ABORTED);
        EXPECT_TRUE(recorder.of(WIM_MSG_ERROR).empty());
    }
    // The last case aborted an apply to D:, and even then the volume must be mounted again.
    EXPECT_TRUE(FindNtfsMount(volume.mountPoint()));
    // The image handle still applies.
    EXPECT_TRUE(WIMApplyImage(image, "F:\\", 0)) << WIMGetLastError();
    WIMCloseHandle(image);
}

// A volume on a loop device (fuseblk) is found, captured and mounted back on the same
// device.
TEST(NtfsLoopDeviceTest, CaptureOfAVolumeOnALoopDevice) {
    // Declared first, so it is removed last, after Cleanup has unmounted the volume and released
    // the loop device that uses the image file in it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.path() + "/loop.img";
    const QString point = dir.path() + "/mnt";
    QDir().mkpath(point);
    {
        // Makes a file of 32 << 20 = 33554432 bytes (32 MiB) without writing data. The block
        // closes it before mkntfs opens it.
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(qint64(32) << 20));
    }
    QString out;
    // The second attempt is for systems where /usr/sbin is not on the search path of the user.
    if (RunTool("mkntfs", {"-F", "-q", image}, &out) != 0 &&
        RunTool("/usr/sbin/mkntfs", {"-F", "-q", image}, &out) != 0)
        GTEST_SKIP() << "mkntfs: " << out.toStdString();
    // With --show the tool prints the device it picked, with a line break that trimmed() removes
    // below. Setting one up usually takes root rights, so a failure skips the test.
    if (RunTool("losetup", {"-f", "--show", image}, &out) != 0)
        GTEST_SKIP() << "no loop device: " << out.toStdString();
    const QString device = out.trimmed();
    // Taken down for good, past the test's state directory: nothing for the mount journal.
    struct Cleanup {
        QString device, point;
        // Runs on early returns from a failed ASSERT too. The unmount must come before the detach,
        // because a mounted device is still in use; the check covers a mount that never succeeded.
        ~Cleanup() {
            if (tw::testing::IsMountPoint(point)) RunTool("umount", {point});
            RunTool("losetup", {"-d", device});
        }
    } cleanup{device, point};
    ASSERT_EQ(RunTool("ntfs-3g", {device, point}, &out), 0) << out.toStdString();
    ASSERT_TRUE(tw::testing::WriteHostFile(point + "/Windows/win.ini", "[fonts]\r\n"));

    // Built after cleanup and so destroyed before it: the D: mapping is gone when the volume is
    // taken down.
    TestEnvironment env({"D:=" + point});
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    env.addDrive('E');
    const std::optional<NtfsMount> before = FindNtfsMount(point);
    ASSERT_TRUE(before);
    // The kernel reports fuseblk for a FUSE mount backed by a block device, so the mount lookup
    // has to recognise this type as well.
    EXPECT_EQ(before->fileSystem, "fuseblk");
    EXPECT_EQ(before->device, device);
    WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS, 0,
                                  WIM_COMPRESS_LZX, nullptr);
    ASSERT_NE(wim, nullptr);
    Recorder recorder;
    WimHandle captured = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(captured, nullptr) << WIMGetLastError();
    EXPECT_TRUE(recorder.processed().contains("D:\\Windows\\win.ini"));
    const std::optional<NtfsMount> after = FindNtfsMount(point);
    ASSERT_TRUE(after);
    // The volume must come back on the loop device itself and not on the image file behind it.
    EXPECT_EQ(after->source, device);
    EXPECT_EQ(after->fileSystem, "fuseblk");
    QFile ini(point + "/Windows/win.ini");
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_EQ(ini.readAll(), "[fonts]\r\n");
    WIMCloseHandle(captured);
    WIMCloseHandle(wim);
}

}  // namespace
