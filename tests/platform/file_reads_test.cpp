// Opening files of a target: only regular files, so nothing found in a target (a FIFO, a
// socket, a device, a link) can block a read or be written through; whole-file reads bounded.
#include "platform/files.h"
#include "support/special_files.h"
#include "support/test_environment.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace tw::platform;
using tw::testing::MakeSpecialFile;
using tw::testing::SpecialFile;
using tw::testing::SpecialFileName;

class FileReadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        drive = env.addDrive(QLatin1Char('D'));
    }
    // The kind of what is at a host path, without following a link.
    static mode_t KindOf(const QString& host) {
        struct stat st {};
        return ::lstat(QFile::encodeName(host).constData(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
    tw::testing::TestEnvironment env;
    QString drive;
};

TEST_F(FileReadsTest, OnlyARegularFileIsEverOpened) {
    const SpecialFile kinds[] = {SpecialFile::Fifo, SpecialFile::Socket,
                                 SpecialFile::CharacterDevice, SpecialFile::Link,
                                 SpecialFile::DanglingLink};
    const struct {
        OpenMode mode;
        bool write;
    } opens[] = {
        {OpenMode::OpenExisting, false},    {OpenMode::OpenExisting, true},
        {OpenMode::OpenAlways, true},       {OpenMode::CreateAlways, true},
        {OpenMode::TruncateExisting, true},
    };
    ASSERT_TRUE(QFile::exists("/dev/null"));
    for (SpecialFile kind : kinds) {
        const QString host = drive + "/Windows/thing.bin";
        QString why;
        if (!MakeSpecialFile(host, kind, &why)) {
            // Device nodes need the right to make them.
            EXPECT_EQ(kind, SpecialFile::CharacterDevice) << why.toStdString();
            continue;
        }
        const mode_t before = KindOf(host);
        for (const auto& o : opens) {
            SCOPED_TRACE(std::string(SpecialFileName(kind)) + " mode " +
                         std::to_string(int(o.mode)) + (o.write ? " write" : " read"));
            File file;
            EXPECT_FALSE(file.open("D:\\Windows\\thing.bin", o.mode, o.write));
            EXPECT_EQ(LastError(), Error::AccessDenied);
            EXPECT_FALSE(file.isOpen());
            // Refused before it was opened: it is what it was, a link's file untouched.
            EXPECT_EQ(KindOf(host), before);
        }
        if (kind == SpecialFile::Link) {
            EXPECT_EQ(QFileInfo(host + ".target").size(), 11);
        }
        QByteArray bytes = "left";
        EXPECT_FALSE(ReadWholeFile("D:\\Windows\\thing.bin", &bytes));
        EXPECT_EQ(LastError(), Error::AccessDenied);
        EXPECT_FALSE(WriteWholeFile("D:\\Windows\\thing.bin", "data"));
        EXPECT_EQ(KindOf(host), before);
    }
    // A folder is no file either.
    File folder;
    EXPECT_FALSE(folder.open("D:\\Windows", OpenMode::OpenExisting, false));
    EXPECT_EQ(LastError(), Error::AccessDenied);
}

TEST_F(FileReadsTest, ARegularFileReadsBlockingAsBefore) {
    ASSERT_TRUE(tw::testing::WriteHostFile(drive + "/plain.txt", "plain"));
    File file;
    ASSERT_TRUE(file.open("D:\\plain.txt", OpenMode::OpenExisting, false));
    EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(file.readAll(), "plain");
    File created;
    ASSERT_TRUE(created.open("D:\\new.txt", OpenMode::CreateNew, true));
    EXPECT_TRUE(created.write(QByteArray("new")));
    EXPECT_EQ(::fcntl(created.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(FileReadsTest, WholeFileReadsStopAtTheirLimit) {
    const struct {
        int64_t bytes;
        uint64_t limit;
        bool read;
    } cases[] = {
        {0, 0, true},        {999, 1000, true},     {1000, 1000, true},
        {1001, 1000, false}, {70000, 65536, false}, {70000, kNoReadLimit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, limit " + std::to_string(c.limit));
        const QByteArray content(c.bytes, 'x');
        ASSERT_TRUE(tw::testing::WriteHostFile(drive + "/sized.bin", content));
        QByteArray bytes = "left";
        EXPECT_EQ(ReadWholeFile("D:\\sized.bin", &bytes, c.limit), c.read);
        if (c.read) {
            EXPECT_EQ(bytes, content);
        } else {
            EXPECT_EQ(LastError(), Error::FileTooLarge);
            EXPECT_TRUE(bytes.isEmpty());
        }
        File file;
        ASSERT_TRUE(file.open("D:\\sized.bin", OpenMode::OpenExisting, false));
        EXPECT_EQ(file.readAll(&bytes, c.limit), c.read);
    }
    // Far larger than memory should hold: refused by its length, nothing read.
    QString why;
    ASSERT_TRUE(MakeSpecialFile(drive + "/huge.bin", SpecialFile::Sparse, &why))
        << why.toStdString();
    QByteArray bytes;
    EXPECT_FALSE(ReadWholeFile("D:\\huge.bin", &bytes, uint64_t(32) << 20));
    EXPECT_EQ(LastError(), Error::FileTooLarge);
    EXPECT_TRUE(bytes.isEmpty());
}

}  // namespace
