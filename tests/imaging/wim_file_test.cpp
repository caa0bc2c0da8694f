// WIM files, image information and directory-mode capture and apply.
#include "imaging/imaging_support.h"
#include "imaging/wimgapi.h"
#include "platform/files.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <csignal>

namespace {

using namespace tw::imaging;
using namespace tw::imaging::test;
using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

// Exercises WIM files with plain folders as drives: D: is the source and E: holds the WIM files.
// Tests open a file, capture D: into it, then check the result through the API as well as with
// separate wimlib tools that read the file under its host path, and in one case apply it to F:. A
// Recorder created before an operation collects its messages and can exclude paths or abort. Where
// a capture is aborted or killed, the images already in the file must survive and the next capture
// must still work. The caller closes both file and image handles.
class WimFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        source = env.addDrive('D');
        backups = env.addDrive('E');
    }
    // Asks for write access first and falls back to reading, so a handle that is not null may
    // still refuse a capture. Tests about write access call WIMCreateFile directly. A missing file
    // is created; null means that both attempts failed.
    WimHandle Open(const QString& path = "E:\\sys.wim") {
        WimHandle h = WIMCreateFile(path, GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS,
                                    WIM_FLAG_SHARE_WRITE, WIM_COMPRESS_LZX, nullptr);
        if (!h)
            h = WIMCreateFile(path, GENERIC_READ, WIM_OPEN_ALWAYS, WIM_FLAG_SHARE_WRITE,
                              WIM_COMPRESS_LZX, nullptr);
        return h;
    }
    // On failure this records a test failure and returns an empty text, so the caller carries on.
    QString Info(WimHandle image) {
        QString text;
        EXPECT_TRUE(WIMGetImageInformationText(image, &text));
        return text;
    }
    // Builds one example of each thing the capture test looks at: a hard link, a relative symbolic
    // link, a stored attribute, and names that look special. A failed ASSERT leaves only this
    // method, not the test that called it.
    void BuildTree() {
        ASSERT_TRUE(
            WriteHostFile(source + "/Windows/System32/kernel32.dll", QByteArray(9000, 'k')));
        ASSERT_TRUE(WriteHostFile(source + "/Windows/Temp/x.tmp", "tmp"));
        ASSERT_TRUE(WriteHostFile(source + "/pagefile.sys", QByteArray(4000, 'p')));
        // Shares its beginning with the page file, so an exclusion that matched by prefix would
        // wrongly drop it.
        ASSERT_TRUE(WriteHostFile(source + "/pagefile.sys.bak", "bak"));
        ASSERT_TRUE(WriteHostFile(source + "/hiberfil.sys", "hib"));
        QDir().mkpath(source + "/System Volume Information");
        QDir().mkpath(source + "/Windows/WinSxS/x86_a");
        // Needs both the file written above and the folder made just before, as link() creates no
        // folders.
        ASSERT_EQ(::link(QFile::encodeName(source + "/Windows/System32/kernel32.dll"),
                         QFile::encodeName(source + "/Windows/WinSxS/x86_a/kernel32.dll")),
                  0);
        ASSERT_EQ(::symlink("Windows/System32", QFile::encodeName(source + "/sys32link")), 0);
        // Length 3 stores the text 0x6 without a terminating zero; the capture test expects the
        // same three bytes back after the apply.
        ASSERT_EQ(::setxattr(QFile::encodeName(source + "/pagefile.sys.bak"), "user.DOSATTRIB",
                             "0x6", 3, 0),
                  0);
    }
    TestEnvironment env;
    QString source, backups;
};

TEST_F(WimFileTest, MissingFileIsCreatedEmptyAndListedByWiminfo) {
    // A start value that shows the call really wrote its result.
    uint32_t created = 99;
    WimHandle wim = WIMCreateFile("E:\\new.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS,
                                  WIM_FLAG_SHARE_WRITE, WIM_COMPRESS_LZX, &created);
    ASSERT_NE(wim, nullptr) << WIMGetLastError();
    EXPECT_EQ(created, WIM_CREATED_NEW);
    WIM_INFO info;
    ASSERT_TRUE(WIMGetAttributes(wim, &info, sizeof info));
    EXPECT_EQ(info.ImageCount, 0u);
    EXPECT_EQ(info.CompressionType, WIM_COMPRESS_LZX);
    EXPECT_EQ(QString::fromUtf16(info.WimPath), "E:\\new.wim");
    // 100 bytes is less than a WIM_INFO needs, so the call must refuse it rather than fill part of
    // the structure.
    EXPECT_FALSE(WIMGetAttributes(wim, &info, 100));
    EXPECT_TRUE(WIMSetTemporaryPath(wim, "D:\\"));
    // The temporary path has to be an existing folder; it is not created on demand.
    EXPECT_FALSE(WIMSetTemporaryPath(wim, "D:\\missing"));
    // Images count from 1, but the new file has none, so even the first index is out of range.
    EXPECT_EQ(WIMLoadImage(wim, 1), nullptr);
    EXPECT_EQ(WIMGetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(WIMCloseHandle(wim));
    // A second close of the same handle must be reported as an invalid handle.
    EXPECT_FALSE(WIMCloseHandle(wim));
    EXPECT_EQ(WIMGetLastError(), ERROR_INVALID_HANDLE);

    QString out;
    EXPECT_EQ(RunTool("wiminfo", {backups + "/new.wim"}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("Image Count:\\s+0"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("Compression:\\s+LZX"))) << out.toStdString();

    // Opening again finds it; without write access a write-only request fails over to read.
    wim = WIMCreateFile("E:\\new.wim", GENERIC_READ, WIM_OPEN_EXISTING, 0, 0, &created);
    ASSERT_NE(wim, nullptr);
    EXPECT_EQ(created, WIM_OPENED_EXISTING);
    WIMCloseHandle(wim);
    // WIM_OPEN_EXISTING never creates a file, unlike the WIM_OPEN_ALWAYS used at the start.
    EXPECT_EQ(WIMCreateFile("E:\\none.wim", GENERIC_READ, WIM_OPEN_EXISTING, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(WIMGetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(WriteHostFile(backups + "/bad.wim", "not a wim file at all"));
    // WIM_OPEN_ALWAYS creates only what is missing. A file that exists but holds something else is
    // an error.
    EXPECT_EQ(WIMCreateFile("E:\\bad.wim", GENERIC_READ, WIM_OPEN_ALWAYS, 0, 2, nullptr), nullptr);
    EXPECT_EQ(WIMGetLastError(), ERROR_INVALID_DATA);
}

TEST_F(WimFileTest, CaptureSendsEveryPathAndLeavesOutWhatTheCallbackExcludes) {
    BuildTree();
    WimHandle wim = Open();
    ASSERT_NE(wim, nullptr);
    WimHandle image = nullptr;
    Recorder recorder;
    // Excludes one file and one folder. For the folder the whole subtree goes, so x.tmp inside it
    // is not even reported.
    recorder.exclude = [](const QString& path) {
        return path.compare("D:\\pagefile.sys", Qt::CaseInsensitive) == 0 ||
               path.compare("D:\\Windows\\Temp", Qt::CaseInsensitive) == 0;
    };
    image = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(image, nullptr) << WIMGetLastError();
    const QStringList processed = recorder.processed();
    EXPECT_TRUE(processed.contains("D:\\Windows\\System32\\kernel32.dll"));
    // Reported although excluded, because the callback decides on the path it is sent.
    EXPECT_TRUE(processed.contains("D:\\pagefile.sys"));
    EXPECT_TRUE(processed.contains("D:\\pagefile.sys.bak"));
    // The library's own defaults exclude nothing.
    EXPECT_TRUE(processed.contains("D:\\hiberfil.sys"));
    EXPECT_TRUE(processed.contains("D:\\System Volume Information"));
    EXPECT_FALSE(processed.contains("D:\\Windows\\Temp\\x.tmp"));  // below an excluded folder
    const auto progress = recorder.of(WIM_MSG_PROGRESS);
    // Guards the back() below, which is undefined on an empty list.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().value, 100u);
    // Progress may repeat a value but must never fall; starting at 1 gives each entry a
    // predecessor.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].value, progress[i - 1].value);
    EXPECT_EQ(WIMGetImageCount(wim), 1u);

    QString out;
    ASSERT_EQ(RunTool("wimdir", {backups + "/sys.wim", "1"}, &out), 0) << out.toStdString();
    // Split into lines so that contains() compares whole paths. In the raw text, /pagefile.sys
    // would also be found inside /pagefile.sys.bak.
    const QStringList listed = out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(listed.contains("/pagefile.sys.bak"));
    EXPECT_FALSE(listed.contains("/pagefile.sys"));
    EXPECT_FALSE(listed.contains("/Windows/Temp"));
    EXPECT_TRUE(listed.contains("/hiberfil.sys"));
    EXPECT_TRUE(listed.contains("/System Volume Information"));
    EXPECT_TRUE(listed.contains("/sys32link"));

    // Applied to an empty folder: hard links, the link as a link, the attribute xattr.
    const QString target = env.addDrive('F');
    ASSERT_TRUE(WIMApplyImage(image, "F:\\", WIM_FLAG_VERIFY | WIM_FLAG_INDEX))
        << WIMGetLastError();
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(target + "/Windows/WinSxS/x86_a/kernel32.dll"), &st), 0);
    // Two links mean that the apply joined the names again instead of writing two copies.
    EXPECT_EQ(st.st_nlink, 2u);
    // readlink and getxattr add no terminating zero, so both buffers are zeroed and read with one
    // byte to spare.
    char linkTarget[64] = {};
    ASSERT_GT(::readlink(QFile::encodeName(target + "/sys32link"), linkTarget, 63), 0);
    // The relative target must come back unchanged, not resolved to an absolute path.
    EXPECT_STREQ(linkTarget, "Windows/System32");
    char attr[8] = {};
    EXPECT_EQ(
        ::getxattr(QFile::encodeName(target + "/pagefile.sys.bak"), "user.DOSATTRIB", attr, 7), 3);
    EXPECT_STREQ(attr, "0x6");
    EXPECT_FALSE(QFile::exists(target + "/pagefile.sys"));
    EXPECT_TRUE(QDir(target + "/Windows/Temp").exists() == false);
    WIMCloseHandle(image);
    WIMCloseHandle(wim);
}

// Two captures get the same name on purpose: equal names must not be refused or merged. The test
// also covers the XML text that callers read, extend and write back.
TEST_F(WimFileTest, InformationKeepsTheLibraryFieldsAndStoresSameNameTwice) {
    ASSERT_TRUE(WriteHostFile(source + "/a.txt", QByteArray(10000, 'a')));
    // Same size and content as a.txt but a separate file. Both count in TOTALBYTES (2 x 10000 =
    // 20000), and HARDLINKBYTES stays 0, since equal content is not a hard link.
    ASSERT_TRUE(WriteHostFile(source + "/b.txt", QByteArray(10000, 'a')));
    WimHandle wim = Open();
    ASSERT_NE(wim, nullptr);
    for (int round = 0; round < 2; ++round) {
        WimHandle image = WIMCaptureImage(wim, "D:", 0);
        ASSERT_NE(image, nullptr) << WIMGetLastError();
        void* buffer = nullptr;
        uint32_t bytes = 0;
        ASSERT_TRUE(WIMGetImageInformation(image, &buffer, &bytes));
        // The size is in bytes and the text is UTF-16, hence half as many characters. fromUtf16
        // copies them, so the buffer can be freed right after.
        const QString text = QString::fromUtf16(static_cast<const char16_t*>(buffer), bytes / 2);
        LocalFree(buffer);
        // The index counts from 1, so round 0 gives image 1 and round 1 gives image 2.
        EXPECT_TRUE(text.startsWith(QString("<IMAGE INDEX=\"%1\">").arg(round + 1)))
            << text.toStdString();
        EXPECT_TRUE(text.endsWith("</IMAGE>"));
        EXPECT_TRUE(text.contains("<TOTALBYTES>20000</TOTALBYTES>")) << text.toStdString();
        EXPECT_TRUE(text.contains("<HARDLINKBYTES>0</HARDLINKBYTES>")) << text.toStdString();
        EXPECT_TRUE(text.contains(QRegularExpression(
            "<CREATIONTIME><HIGHPART>0x[0-9A-F]{8}</HIGHPART><LOWPART>0x[0-9A-F]{8}</LOWPART>"
            "</CREATIONTIME>")))
            << text.toStdString();
        // The engine's rewrite: its five texts inserted before the end, one with a '<'.
        QString rewritten = text;
        // The closing </IMAGE> is 8 characters long, so this position lies just before it and the
        // new elements end up inside the image.
        rewritten.insert(rewritten.size() - 8,
                         "<NAME>Windows 7 Ultimate</NAME><DESCRIPTION>Windows 7 Ultimate"
                         "</DESCRIPTION><FLAGS>Ultimate</FLAGS><DISPLAYNAME>Windows 7 旗舰版"
                         "</DISPLAYNAME><DISPLAYDESCRIPTION>before <after & more"
                         "</DISPLAYDESCRIPTION>");
        ASSERT_TRUE(
            WIMSetImageInformation(image, rewritten.utf16(), uint32_t(rewritten.size() * 2)))
            << WIMGetLastError();
        const QString back = Info(image);
        EXPECT_TRUE(back.contains("<NAME>Windows 7 Ultimate</NAME>")) << back.toStdString();
        EXPECT_TRUE(back.contains("<DISPLAYNAME>Windows 7 旗舰版</DISPLAYNAME>"));
        // A raw < ends the value, so "before <after & more" is kept as "before " with its trailing
        // space, and the elements around it stay intact.
        EXPECT_TRUE(back.contains("<DISPLAYDESCRIPTION>before </DISPLAYDESCRIPTION>"))
            << back.toStdString();
        EXPECT_TRUE(back.contains("<FLAGS>Ultimate</FLAGS>"));
        WIMCloseHandle(image);
    }
    WIMCloseHandle(wim);
    QString out;
    ASSERT_EQ(RunTool("wiminfo", {backups + "/sys.wim"}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("Image Count:\\s+2")));
    // Both images carry the name, which shows that the second write did not replace the first.
    EXPECT_EQ(out.count(QRegularExpression("Name:\\s+Windows 7 Ultimate")), 2) << out.toStdString();

    // Read-only open: listing works, writing the information is refused.
    wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ, WIM_OPEN_EXISTING, 0, 0, nullptr);
    ASSERT_NE(wim, nullptr);
    WimHandle image = WIMLoadImage(wim, 2);
    ASSERT_NE(image, nullptr);
    const QString text = Info(image);
    // Even unchanged text is refused: the access the file was opened with decides, not the
    // content.
    EXPECT_FALSE(WIMSetImageInformation(image, text.utf16(), uint32_t(text.size() * 2)));
    EXPECT_EQ(WIMGetLastError(), ERROR_ACCESS_DENIED);
    // The image handle keeps the file open after the file handle is closed.
    EXPECT_TRUE(WIMCloseHandle(wim));
    EXPECT_EQ(Info(image), text);
    EXPECT_TRUE(WIMCloseHandle(image));
}

// The first image is the state that must survive. Two aborts at different stages follow on the
// same handle, and after each one the file must hold that image alone and have its old size.
TEST_F(WimFileTest, AbortedCaptureLeavesExactlyTheOldImages) {
    ASSERT_TRUE(WriteHostFile(source + "/first.txt", "first"));
    WimHandle wim = Open();
    ASSERT_NE(wim, nullptr);
    WimHandle first = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(first, nullptr);
    WIMCloseHandle(first);
    // The size catches leftover data at the end of the file, which an image count of 1 would not
    // reveal.
    const qint64 sizeBefore = QFileInfo(backups + "/sys.wim").size();
    // Fifty files of 20000 bytes, each filled with its own byte value, so that equal contents are
    // not stored just once and there is something to write.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(
            WriteHostFile(source + QString("/more/%1.bin").arg(i), QByteArray(20000, char(i))));
    struct Case {
        const char* name;
        std::function<bool(const Message&)> abort;
    };
    // The first case stops when a path below the new folder is reported; the second needs progress
    // above 0, so writing has begun.
    const Case cases[] = {
        {"while scanning",
         [](const Message& m) { return m.id == WIM_MSG_PROCESS && m.path.contains("more"); }},
        {"while writing", [](const Message& m) { return m.id == WIM_MSG_PROGRESS && m.value > 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.abort = c.abort;
        EXPECT_EQ(WIMCaptureImage(wim, "D:", 0), nullptr);
        EXPECT_EQ(WIMGetLastError(), ERROR_REQUEST_ABORTED);
        EXPECT_TRUE(recorder.of(WIM_MSG_ERROR).empty());
        EXPECT_EQ(WIMGetImageCount(wim), 1u);
        QString out;
        ASSERT_EQ(RunTool("wiminfo", {backups + "/sys.wim"}, &out), 0) << out.toStdString();
        EXPECT_TRUE(out.contains(QRegularExpression("Image Count:\\s+1"))) << out.toStdString();
        // Checked inside the loop, so the second abort starts from a file proven to be restored.
        EXPECT_EQ(QFileInfo(backups + "/sys.wim").size(), sizeBefore);
    }
    // The handle still works for the next capture.
    WimHandle second = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(second, nullptr) << WIMGetLastError();
    EXPECT_EQ(WIMGetImageCount(wim), 2u);
    WIMCloseHandle(second);
    WIMCloseHandle(wim);
}

// An abort lets the library tidy up, a kill does not. The child therefore stops in the middle of
// writing and is killed there, and the parent checks what is left on disk.
TEST_F(WimFileTest, ProcessKilledDuringCaptureLeavesReadableFileWithOldImages) {
    ASSERT_TRUE(WriteHostFile(source + "/first.txt", "first"));
    {
        WimHandle wim = Open();
        ASSERT_NE(wim, nullptr);
        WimHandle first = WIMCaptureImage(wim, "D:", 0);
        ASSERT_NE(first, nullptr);
        WIMCloseHandle(first);
        WIMCloseHandle(wim);
    }
    // Incompressible data, so that the library has written part of it when the child stops.
    QByteArray noise(1 << 20, '\0');
    uint32_t x = 12345;
    // A fixed start value gives the same bytes on each run. Unsigned overflow wraps by definition,
    // and the top byte is used because the low bits of such a generator repeat after short
    // periods.
    for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
    // The number appended to each file makes its content unique; otherwise the 24 files of about 1
    // MiB could be stored as one.
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(
            WriteHostFile(source + QString("/big/%1.bin").arg(i), noise + QByteArray::number(i)));
    // The pipe tells the parent when the child has reached the middle of the write, which no fixed
    // delay could guarantee.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        WimHandle wim = Open();
        Recorder recorder;
        recorder.abort = [&](const Message& m) {
            // From 30 percent on, the child sends one byte and then sleeps for good, so it cannot
            // finish the file before the kill arrives.
            if (m.id == WIM_MSG_PROGRESS && m.value >= 30) {
                const char ready = 1;
                (void)!::write(pipeFds[1], &ready, 1);
                for (;;) ::pause();  // killed here, in the middle of the write
            }
            return false;
        };
        WIMCaptureImage(wim, "D:", 0);
        ::_exit(3);
    }
    ::close(pipeFds[1]);
    char ready = 0;
    // The parent has closed its own write end, so if the child exits without reaching the
    // callback, this read returns 0 and the test fails instead of waiting forever.
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ::close(pipeFds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Shows that the child died from a signal and did not leave through _exit(3), which would mean
    // the capture had ended.
    ASSERT_TRUE(WIFSIGNALED(status));

    QString out;
    ASSERT_EQ(RunTool("wiminfo", {backups + "/sys.wim"}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("Image Count:\\s+1"))) << out.toStdString();
    WimHandle wim = Open();
    ASSERT_NE(wim, nullptr) << WIMGetLastError();
    EXPECT_EQ(WIMGetImageCount(wim), 1u);
    // And the next capture appends properly.
    WimHandle second = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(second, nullptr) << WIMGetLastError();
    WIMCloseHandle(second);
    WIMCloseHandle(wim);
    // The image count says nothing about the data, so the tool also checks the stored contents,
    // old and appended.
    ASSERT_EQ(RunTool("wimlib-imagex", {"verify", backups + "/sys.wim"}, &out), 0)
        << out.toStdString();
}

// The null handle registers for the whole process. One function has one entry: registering it
// again returns the same index, so a single unregister removes it and the second one fails.
TEST_F(WimFileTest, CallbacksAreProcessWide) {
    // A lambda without captures converts to a plain function pointer, which is what lets the same
    // callback be named again to unregister it.
    auto cb = [](uint32_t, uintptr_t, intptr_t, void*) -> uint32_t { return 0; };
    EXPECT_EQ(WIMRegisterMessageCallback(nullptr, nullptr, nullptr), INVALID_CALLBACK_VALUE);
    const uint32_t index = WIMRegisterMessageCallback(nullptr, cb, nullptr);
    EXPECT_NE(index, INVALID_CALLBACK_VALUE);
    EXPECT_EQ(WIMRegisterMessageCallback(nullptr, cb, nullptr), index);
    EXPECT_TRUE(WIMUnregisterMessageCallback(nullptr, cb));
    EXPECT_FALSE(WIMUnregisterMessageCallback(nullptr, cb));
}

// A FIFO has no content to read, so the capture must record it by type; opening it for data could
// block.
TEST_F(WimFileTest, SpecialFilesOfAFolderAreKeptWithTheirUnixData) {
    ASSERT_TRUE(WriteHostFile(source + "/ok.txt", "ok"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(source + "/pipe"), 0644), 0);
    WimHandle wim = Open();
    Recorder recorder;
    WimHandle image = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(image, nullptr) << WIMGetLastError();
    WIMCloseHandle(image);
    WIMCloseHandle(wim);
    // Captured with its UNIX data, a FIFO is kept, not dropped.
    QString out;
    ASSERT_EQ(RunTool("wimdir", {backups + "/sys.wim", "1"}, &out), 0);
    EXPECT_TRUE(out.split('\n').contains("/pipe")) << out.toStdString();
    // INFO is the message sent when the capture leaves something out, as with its own WIM file, so
    // none may come here.
    EXPECT_TRUE(recorder.of(WIM_MSG_INFO).empty());
}

TEST_F(WimFileTest, TheWimFileInsideTheCapturedFolderIsLeftOutWithAMessage) {
    ASSERT_TRUE(WriteHostFile(source + "/a.txt", "a"));
    // Lies in the folder being captured, so the capture would otherwise try to store the file it
    // is writing.
    WimHandle wim = Open("D:\\self.wim");
    ASSERT_NE(wim, nullptr);
    Recorder recorder;
    WimHandle image = WIMCaptureImage(wim, "D:", 0);
    ASSERT_NE(image, nullptr) << WIMGetLastError();
    // Asserted first, because the next line indexes the list.
    ASSERT_EQ(recorder.of(WIM_MSG_INFO).size(), 1u);
    EXPECT_EQ(recorder.of(WIM_MSG_INFO)[0].path, "D:\\self.wim");
    WIMCloseHandle(image);
    WIMCloseHandle(wim);
    QString out;
    ASSERT_EQ(RunTool("wimdir", {source + "/self.wim", "1"}, &out), 0);
    // The exact list, so it shows that self.wim is missing and also that nothing else was lost or
    // added.
    EXPECT_EQ(out.split('\n', Qt::SkipEmptyParts), QStringList({"/", "/a.txt"}));
}

TEST_F(WimFileTest, AFileThatCannotBeWrittenOpensReadOnly) {
    WimHandle wim = Open();
    ASSERT_NE(wim, nullptr);
    WIMCloseHandle(wim);
    // An immutable file refuses writing even to root, which ordinary permission bits would not.
    // Not every file system supports the flag, hence the skip.
    if (!tw::platform::SetProtectionFlags("E:\\sys.wim", true, false))
        GTEST_SKIP() << "no immutable flag here";
    // Called directly, because Open() would fall back to read access and hide the refusal.
    EXPECT_EQ(WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS,
                            WIM_FLAG_SHARE_WRITE, WIM_COMPRESS_LZX, nullptr),
              nullptr);
    EXPECT_EQ(WIMGetLastError(), ERROR_ACCESS_DENIED);
    wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ, WIM_OPEN_ALWAYS, WIM_FLAG_SHARE_WRITE,
                        WIM_COMPRESS_LZX, nullptr);
    ASSERT_NE(wim, nullptr) << WIMGetLastError();
    ASSERT_TRUE(WriteHostFile(source + "/a.txt", "a"));
    // The file opens for reading, so the missing write access has to be caught by the capture
    // itself.
    EXPECT_EQ(WIMCaptureImage(wim, "D:", 0), nullptr);
    EXPECT_EQ(WIMGetLastError(), ERROR_ACCESS_DENIED);
    WIMCloseHandle(wim);
    // An immutable file cannot be deleted either, so the flag must go before the environment
    // removes its folders.
    EXPECT_TRUE(tw::platform::ClearProtectionFlags("E:\\sys.wim"));
}

}  // namespace
