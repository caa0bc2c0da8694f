#include "platform/trace.h"

#include "platform/console_tools.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/test_environment.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace tw::platform;
using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

// Standard error of this process while it lives, read back as text.
class CapturedStandardError {
  public:
    CapturedStandardError() {
        file_.open();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~CapturedStandardError() { restore(); }
    QString text() {
        restore();
        QFile read(file_.fileName());
        return read.open(QIODevice::ReadOnly) ? QString::fromUtf8(read.readAll()) : QString();
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        drive = env.addDrive(QLatin1Char('D'));
    }
    void TearDown() override { SetTraceChannels(0); }
    TestEnvironment env;
    QString drive;
};

TEST(TraceChannels, CommaListAndAll) {
    const unsigned platform = unsigned(TraceChannel::Platform);
    const unsigned registry = unsigned(TraceChannel::Registry);
    const unsigned every = unsigned(TraceChannel::Platform) | unsigned(TraceChannel::Paths) |
                           unsigned(TraceChannel::Commands) | unsigned(TraceChannel::Drives) |
                           registry;
    const struct {
        const char* value;
        unsigned channels;
    } cases[] = {
        {"", 0},
        {"platform", platform},
        {"platform,registry", platform | registry},
        {" Registry , platform ,", platform | registry},
        {"all", every},
        {"bogus,paths", unsigned(TraceChannel::Paths)},
        {"commands,drives", unsigned(TraceChannel::Commands) | unsigned(TraceChannel::Drives)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseTraceChannels(QString::fromUtf8(c.value)), c.channels) << c.value;
}

TEST_F(TraceTest, FailingCallsWriteOneLineEachWithPathAndError) {
    ASSERT_TRUE(WriteHostFile(drive + "/ro.txt", "x"));
    ASSERT_TRUE(SetFileAttributes("D:\\ro.txt", kAttrReadOnly));
    SetTraceChannels(unsigned(TraceChannel::Platform) | unsigned(TraceChannel::Paths));
    QString text;
    {
        CapturedStandardError captured;
        EXPECT_FALSE(DeleteFile("D:\\ro.txt"));
        EXPECT_TRUE(PathExists("D:\\ro.txt"));  // succeeds: no line
        EXPECT_FALSE(MoveFile("D:\\gone.txt", "D:\\there.txt"));
        EXPECT_FALSE(DeleteFile("D:\\a\\..\\ro.txt"));
        text = captured.text();
    }
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << text.toStdString();
    EXPECT_EQ(lines[0],
              "trace:platform:DeleteFile D:\\ro.txt (" + drive + "/ro.txt): 拒绝访问 (5)");
    EXPECT_EQ(lines[1], "trace:platform:MoveFile D:\\gone.txt (" + drive +
                            "/gone.txt) -> D:\\there.txt (" + drive +
                            "/there.txt): 系统找不到指定的文件 (2)");
    EXPECT_EQ(lines[2], "trace:paths:ResolvePath D:\\a\\..\\ro.txt: " +
                            PathErrorText(PathError::BadComponent));
    EXPECT_TRUE(lines[3].startsWith("trace:platform:DeleteFile D:\\a\\..\\ro.txt: "))
        << lines[3].toStdString();
    EXPECT_TRUE(lines[3].endsWith("(123)")) << lines[3].toStdString();
}

TEST_F(TraceTest, NothingIsWrittenWhenTheChannelIsOff) {
    SetTraceChannels(unsigned(TraceChannel::Registry));
    QString text;
    {
        CapturedStandardError captured;
        EXPECT_FALSE(DeleteFile("D:\\missing.txt"));
        text = captured.text();
    }
    EXPECT_TRUE(text.isEmpty()) << text.toStdString();
}

TEST_F(TraceTest, TheSwitchInTheEnvironmentReachesAChildProcess) {
    const QString tools = ConsoleToolsProgram();
    ASSERT_FALSE(tools.isEmpty()) << "the console tools (tarnwick-tools) are not built";
    ASSERT_TRUE(WriteHostFile(drive + "/kept.txt", "x"));
    const auto run = [&](const char* trace) {
        qputenv("TARNWICK_TRACE", trace);
        QByteArray output;
        const ProcessResult result = RunProcess(
            tools, {tools, "fsutil", "hardlink", "create", "D:\\link.txt", "D:\\missing.txt"},
            &output);
        qunsetenv("TARNWICK_TRACE");
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 1);
        return QString::fromUtf8(output);
    };
    const QString traced = run("commands,platform");
    EXPECT_TRUE(traced.contains("trace:platform:CreateHardLink D:\\link.txt (" + drive +
                                "/link.txt) -> D:\\missing.txt (" + drive +
                                "/missing.txt): 系统找不到指定的文件 (2)\n"))
        << traced.toStdString();
    const QString quiet = run("");
    EXPECT_FALSE(quiet.contains("trace:")) << quiet.toStdString();
    EXPECT_FALSE(QFile::exists(drive + "/link.txt"));
}

}  // namespace
