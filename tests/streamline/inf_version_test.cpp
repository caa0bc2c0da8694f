/*
 * Feeds lines and bytes held in memory through the text readers and compares the results with
 * fixed expectations. A table of .inf line lists goes through ReadInfVersion, single manifest
 * lines go through ReadIdentityName, and one text in five encodings goes through DecodeTextFile
 * and then SplitLines. The fields come back as optionals, so a key that was not found and a key
 * with an empty value are different results.
 */
#include "streamline/inf_version.h"
#include "streamline/text_lines.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

namespace {

using tw::InfVersion;

// One row of the table: nullopt expects that the key was not found, an empty string that it was
// found with nothing left after trimming and unquoting.
struct InfCase {
    const char* name;
    QStringList lines;
    std::optional<QString> className;
    std::optional<QString> provider;
};

// Values are expected in lower case and without their wrapping, so "%MSFT%" gives "msft" and "HDC
// \t; x" gives "hdc". Where the first Provider line has the word class in its comment, the second
// one is expected.
TEST(InfVersion, ReadsClassAndProviderFromTheVersionSection) {
    const InfCase cases[] = {
        {"plain", {"[Version]", "Class = Display", "Provider = %MSFT%"}, "display", "msft"},
        {"quoted provider with a comment",
         {"[version]", "Provider = \"Contoso\" ; the maker", "Class=Display"},
         "display",
         "contoso"},
        {"ClassGuid gives no class, a later Class does",
         {"[Version]", "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}", "Class=Net",
          "Provider=Acme"},
         "net",
         "acme"},
        {"lines before the section are ignored",
         {"Class=Wrong", "Provider=Wrong", "[Version]", "Class=Usb", "Provider=Acme"},
         "usb",
         "acme"},
        {"the next section ends it",
         {"[Version]", "Class=Usb", "[Strings]", "Provider=Acme"},
         "usb",
         std::nullopt},
        {"no section", {"Class=Usb", "Provider=Acme"}, std::nullopt, std::nullopt},
        {"tabs and trailing blanks",
         {"[version]", "\tclass\t=\t HDC \t; x", "provider=%m%"},
         "hdc",
         "m"},
        {"a quoted class loses both quotes",
         {"[Version]", "Class=\"Image\"", "Provider=\"A\""},
         "image",
         "a"},
        {"something before the key skips the line",
         {"[Version]", "x Class=Net", "Provider=P ; class", "Provider=Q"},
         std::nullopt,
         "q"},
        {"a byte-order mark at a line's start",
         {QString(QChar(0xFEFF)) + "[Version]", "Class=Printer", "Provider=Acme"},
         "printer",
         "acme"},
        {"an empty value", {"[Version]", "Class=", "Provider=\"\""}, "", ""},
        {"a key without =",
         {"[Version]", "Class Display", "Provider Acme"},
         std::nullopt,
         std::nullopt},
    };
    for (const InfCase& c : cases) {
        const InfVersion v = tw::ReadInfVersion(c.lines);
        // A failed EXPECT lets the loop go on, so one run reports each wrong row by its name.
        EXPECT_EQ(v.className, c.className) << c.name;
        EXPECT_EQ(v.provider, c.provider) << c.name;
    }
}

TEST(ManifestIdentity, ReadsTheNameOfTheFirstAssemblyIdentityLine) {
    EXPECT_EQ(tw::ReadIdentityName({"<?xml version=\"1.0\"?>",
                                    "<assembly><assemblyIdentity name=\"Microsoft-Windows-"
                                    "Application-Experience-Mitigations\" version=\"6.1\"/>"}),
              QString("microsoft-windows-application-experience-mitigations"));
    // Only that line counts: a name on a later line is not looked for.
    EXPECT_EQ(tw::ReadIdentityName({"<assemblyIdentity", "name=\"later\"/>"}), std::nullopt);
    EXPECT_EQ(tw::ReadIdentityName({"<assembly>", "</assembly>"}), std::nullopt);
    // processorArchitecture="x86" name="..." on one line: the name attribute.
    EXPECT_EQ(tw::ReadIdentityName({"  <assemblyIdentity processorArchitecture=\"x86\" "
                                    "name=\"A\" />"}),
              QString("a"));
    // A name without its closing quote is none; an empty one is empty (the scan skips it).
    EXPECT_EQ(tw::ReadIdentityName({"<assemblyIdentity name=\"unfinished />"}), std::nullopt);
    EXPECT_EQ(tw::ReadIdentityName({"<assemblyIdentity name=\"\" />"}), QString(""));
}

// The Chinese characters make the last step of the decoding matter: 显 is CF D4 in GBK, and D4
// cannot follow CF in UTF-8, so the bytes fail as UTF-8 and are left for GBK.
TEST(TextLines, DecodesByByteOrderMarkThenUtf8ThenGbk) {
    const QString text = QStringLiteral("[Version]\r\nClass=显示\r\n");
    QStringEncoder le(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    QStringEncoder be(QStringEncoder::Utf16BE, QStringEncoder::Flag::WriteBom);
    // GBK is not among Qt's built-in encodings, so this encoder depends on a Qt with ICU support.
    QStringEncoder gbk("GBK");
    const QByteArray forms[] = {le(text), be(text), "\xEF\xBB\xBF" + text.toUtf8(), text.toUtf8(),
                                gbk(text)};
    for (const QByteArray& bytes : forms) {
        // The text ends in a line break, yet two lines are expected: no empty third line, and no
        // carriage return left on the others.
        const QStringList lines = tw::SplitLines(tw::DecodeTextFile(bytes));
        EXPECT_EQ(lines, QStringList({"[Version]", QStringLiteral("Class=显示")}))
            << bytes.toHex().toStdString();
    }
}

}  // namespace
