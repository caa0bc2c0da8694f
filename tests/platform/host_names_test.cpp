#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "support/test_environment.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace tw::platform;
using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

TEST(WindowsNames, OnlyNamesThatMapBackToThemselves) {
    const struct {
        QByteArray host;
        const char16_t* windows;  // nullptr: no Windows name
    } cases[] = {
        {"plain.txt", u"plain.txt"},
        {"with space and.dots.", u"with space and.dots."},
        {"\xe7\xbb\x84\xe4\xbb\xb6.dll", u"组件.dll"},
        {"\xef\xbf\xbd", u"\uFFFD"},  // U+FFFD itself is a name like any other
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"back\\slash", nullptr},
        {"bad\xff", nullptr},
        {"\xc0\xaf", nullptr},      // overlong '/'
        {"\xed\xa0\x80", nullptr},  // an encoded surrogate
        {"\xe7\xbb", nullptr},      // cut short
        {"a:b", nullptr},
        {"a*b", nullptr},
        {"a?b", nullptr},
        {"a\"b", nullptr},
        {"a<b", nullptr},
        {"a>b", nullptr},
        {"a|b", nullptr},
        {"tab\there", nullptr},
        {"\x1f", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<QString> name = WindowsNameOf(c.host);
        if (c.windows)
            EXPECT_EQ(name, QString::fromUtf16(c.windows)) << c.host.toPercentEncoding().data();
        else
            EXPECT_FALSE(name) << c.host.toPercentEncoding().data();
    }
}

TEST(WindowsNames, EveryAsciiCharacterInAName) {
    const QByteArray refused = QByteArrayLiteral("\\/:*?\"<>|");
    for (int c = 1; c < 0x80; ++c) {
        const QByteArray host = QByteArray("a") + char(c) + "b";
        const bool allowed = c >= 0x20 && !refused.contains(char(c));
        EXPECT_EQ(WindowsNameOf(host).has_value(), allowed) << c;
        if (allowed) {
            EXPECT_EQ(WindowsNameOf(host), QString::fromLatin1(host)) << c;
        }
    }
}

TEST(WindowsNames, HalfAUtf16PairNeverResolvesToTheReplacementCharacter) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString drive = env.addDrive(QLatin1Char('D'));
    ASSERT_TRUE(WriteHostFile(drive + QStringLiteral("/bad\uFFFD.log"), "kept"));
    const QString half = QStringLiteral("D:\\bad") + QChar(0xD800) + QStringLiteral(".log");
    const QString halfInFolder = QStringLiteral("D:\\x") + QChar(0xDC00) + QStringLiteral("\\y");

    EXPECT_EQ(ResolvePath(half).error, PathError::BadComponent);
    EXPECT_EQ(ResolvePath(halfInFolder).error, PathError::BadComponent);
    EXPECT_TRUE(ResolvePath(QStringLiteral("D:\\pair\U0001F600.log")));
    EXPECT_FALSE(DeleteFile(half));
    EXPECT_EQ(LastError(), Error::InvalidName);
    EXPECT_FALSE(MoveFile(half, QString(), kMoveDelayUntilReboot));
    EXPECT_FALSE(CreateHardLink(QStringLiteral("D:\\link.log"), half));
    EXPECT_TRUE(PendingRestartOperations().isEmpty());

    // A recorded operation that holds such a path (written by anything) changes nothing.
    ASSERT_TRUE(ScheduleRestartOperation(half, QString()));
    EXPECT_EQ(RunPendingRestartOperations(), 0);
    EXPECT_TRUE(QFile::exists(drive + QStringLiteral("/bad\uFFFD.log")));
    EXPECT_FALSE(QFile::exists(drive + QStringLiteral("/link.log")));
}

TEST(WindowsNames, ListingsLeaveOutHostNamesWithoutAWindowsName) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString drive = env.addDrive(QLatin1Char('D'));
    ASSERT_TRUE(WriteHostFile(drive + "/x/a.txt", "a"));
    const QByteArray invalid = QFile::encodeName(drive) + "/x/b\xfe.txt";
    const int fd = ::open(invalid.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(WriteHostFile(drive + "/x/c\\d.txt", "c"));
    ASSERT_TRUE(WriteHostFile(drive + "/x/e:f.txt", "e"));
    std::vector<FindEntry> entries;
    ASSERT_TRUE(FindFiles(QStringLiteral("D:\\x\\*.txt"), &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.txt");
}

}  // namespace
