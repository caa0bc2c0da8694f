// Host names that no Windows name can hold, beside the real files their mangled paths would
// name: the removals never touch the real files and never record a restart operation for them.
#include "platform/files.h"
#include "platform/system.h"
#include "support/test_environment.h"
#include "toolkit/forced_removal.h"
#include "toolkit/tool_log.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

namespace fs = tw::platform;

// Names as raw host bytes, each with its content.
struct HostFile {
    QByteArray name;
    QByteArray content;
};

const HostFile kUnrepresentable[] = {
    {"back\\slash.txt", "backslash"}, {"bad\xff.log", "not text"},
    {"q\"uote.log", "quote"},         {"star*.log", "star"},
    {"line\nbreak.log", "newline"},
};

class HostNames : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.error().toStdString();
        drive_ = env_.addDrive(QLatin1Char('D'));
        tools_ = std::make_unique<tw::testing::ToolLog>();
        ASSERT_TRUE(tools_->ok()) << tools_->error().toStdString();
        logs_ = QFile::encodeName(drive_) + "/Logs";
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(logs_ + "/back")));
        for (const HostFile& f : kUnrepresentable) write(f.name, f.content);
        write("back/slash.txt", "real");         // what "D:\Logs\back\slash.txt" names
        write("bad\xef\xbf\xbd.log", "U+FFFD");  // what a lossy decoding of "bad\xff.log" names
        write("ok.txt", "ok");
    }
    void write(const QByteArray& relative, const QByteArray& content) {
        const QByteArray path = logs_ + '/' + relative;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path.constData();
        ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), content.size());
        ::close(fd);
    }
    QByteArray read(const QByteArray& relative) const {
        const int fd = ::open((logs_ + '/' + relative).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "(missing)";
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        return QByteArray(buffer, n < 0 ? 0 : qsizetype(n));
    }
    bool exists(const QByteArray& relative) const {
        struct stat st;
        return ::lstat((logs_ + '/' + relative).constData(), &st) == 0;
    }
    void expectUnrepresentableUntouched() const {
        for (const HostFile& f : kUnrepresentable)
            EXPECT_EQ(read(f.name), f.content) << f.name.toPercentEncoding().constData();
    }

    tw::testing::TestEnvironment env_;
    QString drive_;
    QByteArray logs_;
    std::unique_ptr<tw::testing::ToolLog> tools_;
};

TEST_F(HostNames, AnItemsFileDeletionNeverReachesTheFileAMangledNameWouldName) {
    std::vector<fs::FindEntry> entries;
    ASSERT_TRUE(fs::FindFiles(QStringLiteral("D:\\Logs\\*"), &entries));
    QStringList names;
    for (const fs::FindEntry& entry : entries) names << entry.name;
    names.sort();
    EXPECT_EQ(names, QStringList({"back", QStringLiteral("bad\uFFFD.log"), "ok.txt"}));

    for (const fs::FindEntry& entry : entries) {
        if (!entry.isFolder()) {
            EXPECT_TRUE(tw::ForceDeleteFile("D:\\Logs\\" + entry.name, "D:\\Logs"));
        }
    }
    EXPECT_FALSE(exists("ok.txt"));
    EXPECT_FALSE(exists("bad\xef\xbf\xbd.log"));
    EXPECT_EQ(read("back/slash.txt"), "real");
    expectUnrepresentableUntouched();
    EXPECT_TRUE(fs::PendingRestartOperations().isEmpty());
}

TEST_F(HostNames, TreeRemovalsLeaveThemAndRecordNothingForTheRestart) {
    const struct {
        const char* name;
        std::function<bool(const QString&)> run;
        bool done;  // the operation reports success (the folder itself can be kept)
    } operations[] = {
        {"EmptyFolderTree", tw::EmptyFolderTree, true},
        {"DeleteFilesInTree", tw::DeleteFilesInTree, true},
        {"RemoveFolderTree", tw::RemoveFolderTree, false},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        write("back/slash.txt", "real");
        write("ok.txt", "ok");
        EXPECT_EQ(operation.run(QStringLiteral("D:\\Logs")), operation.done);
        EXPECT_FALSE(exists("ok.txt"));
        EXPECT_FALSE(exists("back/slash.txt"));  // a file of the tree: it goes
        expectUnrepresentableUntouched();
        EXPECT_TRUE(fs::PendingRestartOperations().isEmpty());
        EXPECT_FALSE(QFile::exists(drive_ + "/temp147"));

        // A new file where the mangled name pointed survives the next start.
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(logs_ + "/back")));
        write("back/slash.txt", "new");
        QString error;
        ASSERT_TRUE(fs::InitialisePlatform({QStringLiteral("D:=") + drive_}, &error))
            << error.toStdString();
        EXPECT_EQ(read("back/slash.txt"), "new");
        expectUnrepresentableUntouched();
    }
}

}  // namespace
