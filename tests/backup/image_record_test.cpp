/*
 * Checks how image information text becomes an ImageRecord, how a record is written back into such
 * text, and which strings are shown for it. Most tests wrap a few elements with Information, parse
 * the result and compare single fields; the writing tests also compare the whole text or parse it
 * again. Expected values are exact, so element order and unescaped characters count as part of the
 * behaviour. The time zone is process-wide state, so the one test that depends on it changes it
 * through a scoped object.
 */
#include "backup/image_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using tw::ImageRecord;
using tw::ParseImageInformation;

// An image's information as the imaging library records it.
QString Information(const QString& inner) {
    // The inner text sits directly before the closing tag. That lets the writing test build its
    // expected result with this same helper, since new elements belong in that spot.
    return QStringLiteral("<IMAGE INDEX=\"1\"><DIRCOUNT>3</DIRCOUNT><FILECOUNT>9</FILECOUNT>") +
           inner + QStringLiteral("</IMAGE>");
}

// Sets TZ for the test and puts the old value back.
class ZoneScope {
  public:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive a change to the environment. The tzset call makes the C library pick up the new
    // zone.
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // again, not set to an empty string.
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::string old_;
    bool had_ = false;
};

// 10737418240 - 2147483648 = 8589934592, which is 8 << 30 and is shown as 8GB.
TEST(ImageRecord, SizeIsTotalLessHardLinkBytes) {
    const QString text =
        Information(QStringLiteral("<TOTALBYTES>10737418240</TOTALBYTES><HARDLINKBYTES>2147483648"
                                   "</HARDLINKBYTES>"));
    const ImageRecord record = ParseImageInformation(text);
    EXPECT_EQ(record.size, 8ULL << 30);
    EXPECT_EQ(tw::ImageRowTexts(record)[1], QStringLiteral("8GB"));
}

// With 100 total and 300 hard-link bytes, an unsigned subtraction would wrap to a huge number; the
// size must be 0 instead. Absent elements give 0 too.
TEST(ImageRecord, MissingOrOddNumbersGiveNoWrappedSize) {
    EXPECT_EQ(ParseImageInformation(Information({})).size, 0u);
    const QString more = Information(
        QStringLiteral("<TOTALBYTES>100</TOTALBYTES><HARDLINKBYTES>300</HARDLINKBYTES>"));
    EXPECT_EQ(ParseImageInformation(more).size, 0u);
}

TEST(ImageRecord, CreationTimeShownInLocalTime) {
    // 2013-04-28 01:49:01 UTC as a FILETIME.
    const uint64_t fileTime = (1367113741ULL + 11644473600ULL) * 10000000ULL;
    // Pads each 32-bit half to eight digits. Only the digits are upper-cased; the 0x prefix stays
    // lower-case.
    const auto hex = [](uint32_t v) {
        return QStringLiteral("0x") + QString::number(v, 16).rightJustified(8, u'0').toUpper();
    };
    // The modification time carries the same HIGHPART and LOWPART tags with other values, so
    // reading the wrong pair would change the result.
    const QString text = Information(
        QStringLiteral("<CREATIONTIME><HIGHPART>%1</HIGHPART><LOWPART>%2</LOWPART>"
                       "</CREATIONTIME><LASTMODIFICATIONTIME><HIGHPART>0x00000000</HIGHPART>"
                       "<LOWPART>0x00000001</LOWPART></LASTMODIFICATIONTIME>")
            .arg(hex(uint32_t(fileTime >> 32)), hex(uint32_t(fileTime))));
    const ImageRecord record = ParseImageInformation(text);
    EXPECT_EQ(record.creationTime, 1367113741);
    // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC and 01:49 becomes
    // 09:49. The row text pads month and hour; BackupTimeText does not.
    ZoneScope zone("CST-8");
    EXPECT_EQ(tw::ImageRowTexts(record)[0], QStringLiteral("2013/04/28 09:49"));
    EXPECT_EQ(tw::BackupTimeText(record.creationTime), QStringLiteral("2013年4月28日 9:49"));
}

TEST(ImageRecord, TextsEndAtTheNextTagAndAreNotDecoded) {
    const QString text = Information(
        QStringLiteral("<NAME>Windows 7 Ultimate</NAME><DESCRIPTION>a &amp; b</DESCRIPTION>"
                       "<FLAGS>Ultimate</FLAGS><DISPLAYNAME>Windows 7 旗舰版</DISPLAYNAME>"
                       "<DISPLAYDESCRIPTION><b>x</DISPLAYDESCRIPTION>"));
    const ImageRecord record = ParseImageInformation(text);
    EXPECT_EQ(record.name, QStringLiteral("Windows 7 Ultimate"));
    EXPECT_EQ(record.description, QStringLiteral("a &amp; b"));
    EXPECT_EQ(record.flags, QStringLiteral("Ultimate"));
    EXPECT_EQ(record.displayName, QStringLiteral("Windows 7 旗舰版"));
    EXPECT_EQ(record.displayDescription, QString());  // ends at its own "<b>"
}

// The exact comparison fixes the order of the added elements as well as their place, whatever
// order the fields were set in.
TEST(ImageRecord, FreshInformationGetsTheFiveElementsBeforeTheEnd) {
    ImageRecord record;
    record.description = QStringLiteral("Windows 7 Ultimate");
    record.name = QStringLiteral("Windows 7 Ultimate");
    record.flags = QStringLiteral("Ultimate");
    record.displayDescription = QStringLiteral("在此处添加说明！");
    record.displayName = QStringLiteral("Windows 7 旗舰版");
    const QString written = tw::WriteImageInformation(Information({}), record);
    EXPECT_EQ(written,
              Information(QStringLiteral(
                  "<DESCRIPTION>Windows 7 Ultimate</DESCRIPTION><NAME>Windows 7 Ultimate</NAME>"
                  "<FLAGS>Ultimate</FLAGS><DISPLAYDESCRIPTION>在此处添加说明！"
                  "</DISPLAYDESCRIPTION><DISPLAYNAME>Windows 7 旗舰版</DISPLAYNAME>")));
    const ImageRecord back = ParseImageInformation(written);
    EXPECT_EQ(back.displayDescription, QStringLiteral("在此处添加说明！"));
    EXPECT_EQ(tw::ImageRowTexts(back)[2], QStringLiteral("在此处添加说明！"));
    EXPECT_EQ(back.name, record.name);
    EXPECT_EQ(back.displayName, record.displayName);
}

// The elements here stand in a different order from the one used for fresh information, with
// TOTALBYTES among them. Only the changed value may differ afterwards; nothing is moved or added
// twice.
TEST(ImageRecord, RewriteReplacesInPlace) {
    const QString text = Information(
        QStringLiteral("<DISPLAYDESCRIPTION>old</DISPLAYDESCRIPTION><TOTALBYTES>5</TOTALBYTES>"
                       "<NAME>n</NAME><DESCRIPTION>d</DESCRIPTION><FLAGS>f</FLAGS>"
                       "<DISPLAYNAME>dn</DISPLAYNAME>"));
    ImageRecord record = ParseImageInformation(text);
    record.displayDescription = QStringLiteral("new");
    EXPECT_EQ(tw::WriteImageInformation(text, record),
              QString(text).replace(QStringLiteral(">old<"), QStringLiteral(">new<")));
}

// Writing does not escape, and parsing stops at the next "<", so this text comes back shortened to
// "before".
TEST(ImageRecord, LessThanInADescriptionIsWrittenAsIs) {
    ImageRecord record;
    record.displayDescription = QStringLiteral("before<after");
    const QString written = tw::WriteImageInformation(Information({}), record);
    EXPECT_TRUE(written.contains(QStringLiteral("<DISPLAYDESCRIPTION>before<after")));
    EXPECT_EQ(ParseImageInformation(written).displayDescription, QStringLiteral("before"));
}

// Flag 0 is expected for the values 9, 12 and 6, and 1 for the rest, including no value at all. In
// the last case ARCH stands after the WINDOWS element has closed, so its 9 must not count.
TEST(ImageRecord, ArchitectureFlagFromTheWindowsElement) {
    struct Case {
        const char* inner;
        int flag;
    } cases[] = {
        {"<WINDOWS><ARCH>9</ARCH></WINDOWS><NAME>x</NAME>", 0},  // x64
        {"<WINDOWS><ARCH>12</ARCH></WINDOWS>", 0},               // ARM64
        {"<WINDOWS><ARCH>6</ARCH></WINDOWS>", 0},                // IA-64
        {"<WINDOWS><ARCH>0</ARCH></WINDOWS><NAME>x</NAME>", 1},  // x86
        {"<WINDOWS><ARCH>5</ARCH></WINDOWS>", 1},                // ARM
        {"<NAME>x</NAME>", 1},                                   // not a Windows image
        {"<WINDOWS><PRODUCTTYPE>x</PRODUCTTYPE></WINDOWS><ARCH>9</ARCH>", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseImageInformation(Information(QString::fromUtf8(c.inner))).architectureFlag,
                  c.flag)
            << c.inner;
}

TEST(ImageRecord, DisplayNameOfTheEdition) {
    EXPECT_EQ(tw::DisplayNameOf(QStringLiteral("Windows 7 Ultimate"), QStringLiteral("Ultimate")),
              QStringLiteral("Windows 7 旗舰版"));
    // "Professional" has 12 letters and the name 13, so cutting 12 from the end leaves only "W"
    // before the translated edition. An edition without a translation leaves the name whole, as
    // the next check shows.
    EXPECT_EQ(tw::DisplayNameOf(QStringLiteral("Windows 8 Pro"), QStringLiteral("Professional")),
              QStringLiteral("W专业版"));  // the rule cuts by the edition's length
    EXPECT_EQ(tw::DisplayNameOf(QStringLiteral("Windows 7 Foo"), QStringLiteral("Foo")),
              QStringLiteral("Windows 7 Foo"));
    EXPECT_EQ(tw::EditionName(QStringLiteral("ultimate")), QStringLiteral("ultimate"));
}

}  // namespace
