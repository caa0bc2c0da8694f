// The stream line reader gives the whole-file decoding's lines, reads no further than its
// caller needs (except to choose UTF-8 or GBK), and keeps to its limits.
#include "streamline/text_lines.h"
#include "platform/files.h"
#include "streamline/inf_version.h"
#include "support/special_files.h"
#include "support/test_environment.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace tw;

// Memory handed out at most piece bytes a read, counting what was read.
class MemorySource final : public ByteSource {
  public:
    MemorySource(QByteArray bytes, int64_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    int64_t read(char* data, int64_t size) override {
        const int64_t n = std::min({size, piece_, int64_t(bytes_.size()) - at_});
        std::memcpy(data, bytes_.constData() + at_, size_t(n));
        at_ += n;
        furthest_ = std::max(furthest_, at_);
        return n;
    }
    bool seek(int64_t offset) override {
        at_ = offset;
        return offset >= 0 && offset <= bytes_.size();
    }
    int64_t furthest() const { return furthest_; }

  private:
    QByteArray bytes_;
    int64_t piece_;
    int64_t at_ = 0;
    int64_t furthest_ = 0;
};

QStringList StreamLines(const QByteArray& bytes, int64_t piece, TextReadError* error = nullptr) {
    MemorySource source(bytes, piece);
    TextLineReader reader(source);
    QStringList lines;
    QString line;
    while (reader.next(&line)) lines << line;
    if (error) *error = reader.error();
    return lines;
}

QByteArray Encoded(const char* codec, const QString& text, bool bom) {
    QStringEncoder encoder(codec,
                           bom ? QStringEncoder::Flag::WriteBom : QStringEncoder::Flag::Default);
    return encoder(text);
}

TEST(TextLineReader, GivesTheLinesOfTheWholeFileInEveryEncoding) {
    const QString inf = QStringLiteral(
        "; 版权所有 Contoso\r\n[Version]\r\nClass = Display\r\nProvider = \"某某公司\"\r\n\r\n"
        "[Strings]\r\nlast line without a break");
    // Valid UTF-8 up to its last line, then a GBK comment: the whole file is GBK.
    QByteArray gbkLate = QStringLiteral("[Version]\nClass=Net\nProvider=Acme\n").toUtf8();
    for (int i = 0; i < 5000; ++i) gbkLate += "; padding line that is plain ASCII\n";
    gbkLate += Encoded("GBK", QStringLiteral("; 中文注释\n"), false);
    // Valid UTF-8 throughout, with non-ASCII from its first line on.
    QByteArray utf8Late = QStringLiteral("; ©\n").toUtf8();
    for (int i = 0; i < 5000; ++i) utf8Late += "; padding\r\n";
    utf8Late += QStringLiteral("Provider=某某\n").toUtf8();
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"UTF-16LE", Encoded("UTF-16LE", inf, true)},
        {"UTF-16BE", Encoded("UTF-16BE", inf, true)},
        {"UTF-16LE odd last byte", Encoded("UTF-16LE", inf, true) + 'x'},
        {"UTF-8 with its mark, and a second one", "\xEF\xBB\xBF\xEF\xBB\xBF" + inf.toUtf8()},
        {"UTF-8", inf.toUtf8()},
        {"UTF-8 with a mark inside a line",
         "a\n\xEF\xBB\xBF"
         "b\r\n"},
        {"GBK", Encoded("GBK", inf, false)},
        {"GBK after a long UTF-8 start", gbkLate},
        {"UTF-8 with non-ASCII at both ends", utf8Late},
        {"cut UTF-8 sequences", "line\n\xE4\xB8\r\nx\xE4"},
        {"CR LF, LF, bare CR and empty lines", "a\r\n\nb\rc\r\n\r\n"},
        {"empty", ""},
        {"no break at all", "one line"},
    };
    for (const auto& c : cases) {
        const QStringList whole = SplitLines(DecodeTextFile(c.bytes));
        for (int64_t piece :
             {int64_t(1), int64_t(3), int64_t(7), int64_t(4096), int64_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            TextReadError error = TextReadError::LineTooLong;
            EXPECT_EQ(StreamLines(c.bytes, piece, &error), whole);
            EXPECT_EQ(error, TextReadError::None);
        }
    }
    // The GBK case is decoded as GBK, not taken for UTF-8 from its first lines.
    EXPECT_TRUE(SplitLines(DecodeTextFile(gbkLate)).last().contains(QStringLiteral("中文注释")));
}

TEST(TextLineReader, ReadsNoFurtherThanItsCallerWants) {
    // A manifest's identity line first, then far more than a line.
    QByteArray manifest =
        "<?xml version=\"1.0\"?>\r\n<assembly>\r\n<assemblyIdentity name=\"Contoso-Driver\"/>\r\n";
    const qsizetype head = manifest.size();
    manifest += QByteArray(8 << 20, ';') + '\n';
    for (const QByteArray& bytes :
         {manifest, Encoded("UTF-16LE", QString::fromLatin1(manifest), true)}) {
        MemorySource source(bytes, 4096);
        TextLineReader reader(source);
        IdentityNameReader identity;
        QString line;
        while (reader.next(&line) && identity.feed(line)) {
        }
        EXPECT_EQ(identity.result(), std::optional<QString>("contoso-driver"));
        EXPECT_LE(source.furthest(), 2 * head + 64 * 1024);
    }
    // The choice between UTF-8 and GBK reads on from the first non-ASCII line only.
    QByteArray inf = "[Version]\nClass=Net\nProvider=Acme\n";
    inf += QByteArray(8 << 20, 'x') + "\n; \xC4\xE3\n";
    MemorySource source(inf, 4096);
    TextLineReader reader(source);
    InfVersionReader version;
    QString line;
    while (reader.next(&line) && version.feed(line)) {
    }
    EXPECT_EQ(version.result().className, std::optional<QString>("net"));
    EXPECT_EQ(version.result().provider, std::optional<QString>("acme"));
    EXPECT_LE(source.furthest(), 64 * 1024);
}

TEST(TextLineReader, StopsAtItsLimits) {
    // A line longer than allowed ends the read; the lines before it were given.
    const QByteArray longLine = "first\n" + QByteArray(kMaxTextLineBytes + 1, 'x') + "\nlast\n";
    TextReadError error = TextReadError::None;
    EXPECT_EQ(StreamLines(longLine, 65536, &error), QStringList{"first"});
    EXPECT_EQ(error, TextReadError::LineTooLong);
    // A line of exactly the limit is still a line, in UTF-16 as well.
    const QByteArray atLimit = QByteArray(kMaxTextLineBytes - 1, 'y') + "\r\n";
    EXPECT_EQ(StreamLines(atLimit, 65536, &error),
              QStringList{QString(kMaxTextLineBytes - 1, 'y')});
    EXPECT_EQ(error, TextReadError::None);
    const QByteArray wide = Encoded("UTF-16LE", QString(kMaxTextLineBytes / 2 + 1, 'z'), true);
    EXPECT_TRUE(StreamLines(wide, 65536, &error).isEmpty());
    EXPECT_EQ(error, TextReadError::LineTooLong);

    MemorySource source(QByteArray(4096, '\n'), 512);
    TextLineReader bounded(source, 1000);
    QString line;
    int lines = 0;
    while (bounded.next(&line)) ++lines;
    EXPECT_EQ(bounded.error(), TextReadError::TooLarge);
    EXPECT_LE(lines, 1000);
}

class TextFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        drive = env.addDrive(QLatin1Char('D'));
    }
    tw::testing::TestEnvironment env;
    QString drive;
};

TEST_F(TextFilesTest, WhatIsNoPlainFileOrTooLargeCannotBeRead) {
    using tw::testing::SpecialFile;
    const struct {
        SpecialFile kind;
        platform::Error error;
    } cases[] = {
        {SpecialFile::Fifo, platform::Error::AccessDenied},
        {SpecialFile::Socket, platform::Error::AccessDenied},
        {SpecialFile::CharacterDevice, platform::Error::AccessDenied},
        {SpecialFile::Link, platform::Error::AccessDenied},
        {SpecialFile::DanglingLink, platform::Error::AccessDenied},
        {SpecialFile::Sparse, platform::Error::FileTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tw::testing::SpecialFileName(c.kind));
        QString why;
        if (!tw::testing::MakeSpecialFile(drive + "/x.inf", c.kind, &why)) {
            EXPECT_EQ(c.kind, SpecialFile::CharacterDevice) << why.toStdString();
            continue;
        }
        int lines = 0;
        EXPECT_FALSE(ForEachTextLine("D:\\x.inf", [&lines](const QString&) {
            ++lines;
            return true;
        }));
        EXPECT_EQ(platform::LastError(), c.error);
        EXPECT_EQ(lines, 0);
    }
    // A file of one endless line is refused at the line limit.
    ASSERT_TRUE(tw::testing::WriteHostFile(drive + "/long.inf",
                                           "[Version]\n" + QByteArray(kMaxTextLineBytes + 2, 'x')));
    QStringList lines;
    EXPECT_FALSE(ReadTextLines("D:\\long.inf", &lines));
    EXPECT_EQ(platform::LastError(), platform::Error::FileTooLarge);
    ASSERT_TRUE(tw::testing::WriteHostFile(drive + "/ok.inf", "[Version]\r\nClass=Net\r\n"));
    EXPECT_TRUE(ReadTextLines("D:\\ok.inf", &lines));
    EXPECT_EQ(lines, QStringList({"[Version]", "Class=Net"}));
}

}  // namespace
