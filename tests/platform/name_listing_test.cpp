// Listings by name (ListNames) against FindFiles, and files opened relative to an open folder
// (OpenFolder::openFile) against File::open on their paths.
#include "platform/files.h"
#include "platform/open_folder.h"
#include "support/special_files.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace tw::platform;
using tw::testing::MakeSpecialFile;
using tw::testing::SpecialFile;
using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

std::string Listed(const std::vector<std::pair<QString, EntryKind>>& entries) {
    std::string text;
    for (const auto& [name, kind] : entries)
        text += name.toStdString() + "/" + std::to_string(int(kind)) + " ";
    return text;
}

class NameListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        drive = env.addDrive(QLatin1Char('D'));
        folder = drive + "/x";
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    void TearDown() override { SetFaultHook(nullptr); }
    void Special(const QString& name, SpecialFile kind) {
        QString why;
        ASSERT_TRUE(MakeSpecialFile(folder + "/" + name, kind, &why)) << why.toStdString();
    }

    TestEnvironment env;
    QString drive;
    QString folder;
};

TEST_F(NameListingTest, TheEntriesFindFilesListsInItsOrder) {
    for (const char* name : {"a.manifest", "B.MANIFEST", "c.Manifest", "d.manifest.bak",
                             "e.manifest.", "f.inf", "g.INF", "h.txt", "abc", "x.abc"})
        ASSERT_TRUE(WriteHostFile(folder + "/" + name, "text"));
    // A long s case-folds to s: the wildcard matches it.
    ASSERT_TRUE(WriteHostFile(folder + QString::fromUtf8("/i.manife\xc5\xbft"), "text"));
    ASSERT_TRUE(
        WriteHostFile(folder + QString::fromUtf8("/\xe7\xbb\x84\xe4\xbb\xb6.manifest"), "t"));
    ASSERT_TRUE(QDir().mkpath(folder + "/folder.manifest"));
    Special("link.manifest", SpecialFile::Link);
    Special("dangling.manifest", SpecialFile::DanglingLink);
    Special("fifo.manifest", SpecialFile::Fifo);
    Special("socket.inf", SpecialFile::Socket);
    // Host names no Windows name stands for are left out.
    ASSERT_TRUE(WriteHostFile(folder + "/e:f.manifest", "text"));
    const QByteArray invalid = QFile::encodeName(folder) + "/bad\xfe.manifest";
    const int fd = ::open(invalid.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);

    for (const char16_t* suffix :
         {u".manifest", u".inf", u"", u".*", u"?.manifest", u"abc", u"abc.", u".MANIFEST."}) {
        const QString text = QString::fromUtf16(suffix);
        SCOPED_TRACE(text.toStdString());
        std::vector<FindEntry> found;
        ASSERT_TRUE(FindFiles("D:\\x\\*" + text, &found));
        std::vector<std::pair<QString, EntryKind>> want, got;
        for (const FindEntry& e : found) want.emplace_back(e.name, e.kind);
        NameListing listed;
        ASSERT_TRUE(ListNames("D:\\x", text, &listed));
        for (const NameListing::Entry& e : listed.entries)
            got.emplace_back(e.name.toString(), e.kind);
        EXPECT_EQ(Listed(got), Listed(want));
        EXPECT_FALSE(want.empty());
    }
}

TEST_F(NameListingTest, AFolderThatCannotBeListedFailsAsFindFilesFails) {
    Special("link", SpecialFile::Link);
    ASSERT_TRUE(WriteHostFile(folder + "/file", "text"));
    for (const char* path : {"D:\\missing", "D:\\x\\link", "D:\\x\\file", "D:\\x\\..\\x"}) {
        SCOPED_TRACE(path);
        std::vector<FindEntry> found;
        const bool findFiles = FindFiles(QString(path) + "\\*", &found);
        const Error findError = LastError();
        NameListing listed;
        listed.entries.push_back({u"earlier", EntryKind::File});
        EXPECT_EQ(ListNames(path, u"", &listed), findFiles);
        EXPECT_EQ(LastError(), findError);
        EXPECT_TRUE(listed.entries.empty());
    }
}

TEST_F(NameListingTest, OpenFileIsFileOpenOfItsPath) {
    ASSERT_TRUE(WriteHostFile(folder + "/plain.txt", "plain text"));
    ASSERT_TRUE(WriteHostFile(folder + "/Upper.txt", "upper"));
    ASSERT_TRUE(WriteHostFile(drive + "/outside.txt", "outside"));
    ASSERT_TRUE(WriteHostFile(folder + QString::fromUtf8("/\xe7\xbb\x84.txt"), "wide"));
    ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
    ASSERT_TRUE(WriteHostFile(folder + "/sub/inner.txt", "inner"));
    Special("link.txt", SpecialFile::Link);
    Special("dangling.txt", SpecialFile::DanglingLink);
    Special("fifo.txt", SpecialFile::Fifo);
    Special("socket.txt", SpecialFile::Socket);
    OpenFolder open;
    open.open("D:\\x");
    for (const QString& name :
         {QStringLiteral("plain.txt"), QStringLiteral("upper.TXT"),
          QString::fromUtf8("\xe7\xbb\x84.txt"), QStringLiteral("sub"), QStringLiteral("link.txt"),
          QStringLiteral("dangling.txt"), QStringLiteral("fifo.txt"), QStringLiteral("socket.txt"),
          QStringLiteral("missing.txt"), QStringLiteral("sub\\inner.txt"),
          QStringLiteral("sub/inner.txt"), QStringLiteral("..\\outside.txt"), QStringLiteral(".."),
          QStringLiteral("a:b"), QString()}) {
        SCOPED_TRACE(name.toStdString());
        File byPath;
        const bool opened = byPath.open("D:\\x\\" + name, OpenMode::OpenExisting, false);
        const Error pathError = LastError();
        File relative;
        SetLastError(Error::None);
        ASSERT_EQ(open.openFile(name, &relative), opened);
        EXPECT_EQ(relative.isOpen(), opened);
        if (opened)
            EXPECT_EQ(relative.readAll(), byPath.readAll());
        else
            EXPECT_EQ(LastError(), pathError);
    }
}

TEST_F(NameListingTest, OpenFileAsksTheFaultHookAndWorksWhereTheFolderIsNotHeld) {
    ASSERT_TRUE(WriteHostFile(folder + "/plain.txt", "plain text"));
    OpenFolder open;
    open.open("D:\\x");
    SetFaultHook([](FileOperation op, const QString& path) {
        return op == FileOperation::Open && path == "D:\\x\\plain.txt" ? Error::SharingViolation
                                                                       : Error::None;
    });
    File file;
    EXPECT_FALSE(open.openFile("plain.txt", &file));
    EXPECT_EQ(LastError(), Error::SharingViolation);
    SetFaultHook(nullptr);
    EXPECT_TRUE(open.openFile("plain.txt", &file));

    // A folder that could not be opened leaves the name to the path function.
    OpenFolder missing;
    missing.open("D:\\missing");
    EXPECT_FALSE(file.open("D:\\missing\\plain.txt", OpenMode::OpenExisting, false));
    const Error pathError = LastError();
    EXPECT_FALSE(missing.openFile("plain.txt", &file));
    EXPECT_EQ(LastError(), pathError);
    EXPECT_FALSE(file.isOpen());
}

}  // namespace
