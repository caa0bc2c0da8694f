/*
 * Pins the cleanup catalogue from two sides: the items built for a scan, and the parser that reads
 * the catalogue text. The first test compares each built item with a literal table, so an edit to
 * the built-in text that alters a row must be matched here. The parser tests take the built-in
 * text, replace one fragment, and check either the parsed rows or the error message with its line.
 * They therefore depend on the exact spelling, spacing and line breaks of that text. A refused
 * text must also leave the caller's rows as they were.
 */
#include "cleanup/catalogue_file.h"
#include "cleanup/catalogue.h"

#include "cleanup_fixture.h"

#include <gtest/gtest.h>

namespace {

// Expected values for one item, written out by hand so that they do not come from the catalogue
// text under test.
struct PinnedRow {
    const char* name;
    // Relative to the scanned root; the test puts "D:\" in front before comparing.
    const char* path;
    // Kept as a number, so a change to a bit's value in the program shows up here. Together with
    // the flag names used further down, the rows give delete 0x01, subfolders 0x02, remove-folders
    // 0x04, prelisted 0x08 and recommended 0x10. For example, "delete subfolders recommended" is
    // 0x01 + 0x02 + 0x10 = 0x13.
    uint32_t flags;
    // Both lists are compared in order, and an empty list means the item must carry no patterns of
    // that kind.
    QStringList include;
    QStringList exclude;
    const char* description;
};

// The whole catalogue as a scan of the running 6.2 system builds it, row 17 last.
// clang-format off
const PinnedRow kPinned[] = {
    {"被淘汰的更新文件", "Windows\\WinSxS", 0x18, {}, {},
     "Windows更新后淘汰的老文件，可以安全删除。另外该占用空间的结果可能不准确，仅供参考。因为涉及到大量硬链接，无法精确判断到底占用了多少空间。"},
    {"被清理的老版本系统文件", "LDR_File_BackUp", 0x07, {}, {},
     "Tarnwick在清理系统后转移出来的老版本系统文件，工具为了防止个别RP不好的人。因此没有直接删除他们，而是将他们暂时的转移到别的目录，等确定安全后再将其删除！"},
    {"被转移的精简文件", "精简备份文件", 0x07, {}, {},
     "Tarnwick精简系统后的备份文件，所以暂时将其保留，等确定安全后再将其删除！"},
    {"更新备份文件", "Windows\\WinSxS\\Backup", 0x13, {}, {},
     "Windows更新时产生的备份文件，可以安全删除，将会零字节化里面的文件。"},
    {"Office安装源", "MSOCache", 0x07, {}, {},
     "安装Office时留下的安装文件，可以安全删除。如果下次需要添加组建，可以再次从安装包释放该文件（2010以及2013可以安全删除~）。"},
    {"Visual Studio安装源", "ProgramData\\Package Cache", 0x07, {}, {},
     "安装Visual Studio时留下的安装文件，可以安全删除。如果下次需要添加组建，可以再次从安装包释放该文件。"},
    {"Update修复备份文件", "Windows\\softwaredistribution.bak", 0x17, {}, {},
     "系统更新在修复更新功能的时候留下的备份文件。可以安全删除，不过我建议你把更新记录缓冲也删除，这样才彻底。"},
    {"临时更新文件", "Windows\\WinSxS\\Temp", 0x13, {}, {},
     "Windows更新时产生的临时文件，可以安全删除。"},
    {"系统日志", "Windows\\Logs", 0x13, {}, {},
     "Windows运行时产生的日志文件。"},
    {"更新临时解压文件残留", "Windows\\WinSxS\\InstallTemp", 0x13, {}, {},
     "Windows更新时产生的临时解压文件，可以安全删除。"},
    {"Installer临时解压目录", "Windows\\Installer\\$PatchCache$", 0x07, {}, {},
     "Installer制作的临时安装包产生的解压目录，可以安全删除。但是在电脑上使用一些苹果的软件的人注意了，删除之后会造成苹果的软件无法删除以及更新。"},
    {"更新记录缓冲", "Windows\\WinSxS\\ManifestCache", 0x03, {}, {},
     "Windows在检查更新时产生的文件，可以安全删除，但是下次检查更新又会再次产生，而且会减慢更新检查速度，因此推荐封装系统的时候使用，平常使用的系统不要删除。另外，如果你检查更新遇到错误，可以尝试删除该文件，可以修复大多数检查错误问题。"},
    {"系统更新安装文件", "Windows\\SoftwareDistribution\\Download", 0x07, {}, {},
     "Windows下载的更新安装包都会存在在这里（包括Metro App安装包），可以安全删除。但是对于Windows 8删除之后会大大减慢Metro App的更新速度。"},
    {"核心态临时文件", "Windows\\System32\\config", 0x11,
     {"*.TM.blf", "*.TMContainer0000000000000000000*.regtrans-ms"}, {},
     "*.TM.blf,以及*.TMContainer0000000000000000000*.regtrans-ms，这些文件，拥有核心权限的进程产生，可以安全删除。"},
    {"英伟达驱动安装源", "Program Files\\NVIDIA Corporation\\Installer2", 0x07, {}, {},
     "安装英伟达驱动时留下的安装文件，可以安全删除。"},
    {"Adobe安装源", "Program Files (x86)\\Adobe\\Acrobat 11.0\\Setup files", 0x07, {}, {},
     "安装Adobe时留下的安装文件，可以安全删除。"},
    {"英伟达外语文件", "Windows\\Help\\nvcpl", 0x11, {"*.chm"}, {"*chs.chm"},
     "安装英伟达驱动时，还会安装其他外语帮助文件，可以安全删除他们。"},
    {"老版本Metro App（有风险）", "Program Files\\WindowsApps", 0x0F, {}, {},
     "Windows 8/RT系统在升级Metro App时留下的的老版本文件，可以安全的删除他们。"},
};
// clang-format on

class CatalogueTable : public tw::testing::CleanupTest {};

// BuildCatalogue yields the 17 fixed rows, and AddOldAppVersionsItem must append its row after
// them, because rows are matched by index. The size checks are ASSERTs since the loop uses the
// same index for both the catalogue and the table.
TEST_F(CatalogueTable, EveryRowAsTheScanBuildsIt) {
    tw::Catalogue catalogue = tw::BuildCatalogue(root());
    ASSERT_EQ(catalogue.size(), 17u);
    tw::AddOldAppVersionsItem(catalogue, root());
    ASSERT_EQ(catalogue.size(), std::size(kPinned));
    for (size_t i = 0; i < catalogue.size(); ++i) {
        const tw::CleanupItem& item = *catalogue[i];
        const PinnedRow& row = kPinned[i];
        // Names the row in each failure message, as the checks in the loop are otherwise the same
        // for all rows.
        SCOPED_TRACE(testing::Message() << "row " << i);
        EXPECT_EQ(item.name, QString::fromUtf8(row.name));
        EXPECT_EQ(item.path, QStringLiteral("D:\\") + QString::fromUtf8(row.path));
        EXPECT_EQ(item.flags, row.flags);
        EXPECT_EQ(item.includePatterns, row.include);
        EXPECT_EQ(item.excludePatterns, row.exclude);
        EXPECT_EQ(item.description, QString::fromUtf8(row.description));
        // Building the catalogue only describes the items; no entries are collected and no size is
        // counted at this point.
        EXPECT_TRUE(item.entries().isEmpty());
        EXPECT_EQ(item.size, 0u);
        // Row 0 alone is the component store. The old app versions row also has the prelisted bit,
        // in 0x0F, but must not be taken for it.
        EXPECT_EQ(item.IsComponentStoreItem(), i == 0);
    }
}

// The built-in file with one text replaced.
QByteArray Changed(const char* from, const char* to) {
    // Works on a copy and replaces only the first occurrence, so a fragment that appears in
    // several items changes the earliest one. A fragment that is not found gives an empty array
    // instead of the unchanged text, which the callers notice as a failure.
    QByteArray text = tw::BuiltInCatalogueFile();
    const qsizetype at = text.indexOf(from);
    if (at < 0) return {};
    return text.replace(at, qsizetype(qstrlen(from)), to);
}

// The line of the built-in file's first occurrence of text.
int LineOf(const char* text) {
    const QByteArray file = tw::BuiltInCatalogueFile();
    const qsizetype at = file.indexOf(text);
    return at < 0 ? -1 : int(file.left(at).count('\n')) + 1;
}

// Parses the built-in text afresh and compares it with the rows the program holds, by count, id
// and flags. The item for old app versions is kept apart from the fixed rows, which is why it is
// checked by itself.
TEST(CatalogueFile, TheBuiltInFileParsesToTheRowsInUse) {
    tw::CatalogueRows rows;
    QString error;
    ASSERT_TRUE(tw::ParseCatalogue(tw::BuiltInCatalogueFile(), &rows, &error))
        << error.toStdString();
    // The sizes are asserted equal first, because the loop reads both lists with one index.
    const tw::CatalogueRows& used = tw::BuiltInCatalogue();
    ASSERT_EQ(rows.fixed.size(), used.fixed.size());
    for (size_t i = 0; i < rows.fixed.size(); ++i) {
        EXPECT_EQ(rows.fixed[i].id, used.fixed[i].id);
        EXPECT_EQ(rows.fixed[i].flags, used.fixed[i].flags);
    }
    EXPECT_EQ(rows.oldAppVersions.id, QStringLiteral("old-app-versions"));
    EXPECT_EQ(rows.fixed[0].id, QStringLiteral("superseded-components"));
}

// Leading, trailing and repeated spaces are ignored, and order does not matter since the names are
// combined into bits. The replaced fragment first occurs in the second item, so row 1 is checked:
// 0x01 + 0x02 + 0x04 = 0x07.
TEST(CatalogueFile, FlagNamesMayBeSpacedAndInAnyOrder) {
    tw::CatalogueRows rows;
    QString error;
    ASSERT_TRUE(tw::ParseCatalogue(Changed("flags=\"delete subfolders remove-folders\"",
                                           "flags=\"  remove-folders delete   subfolders \""),
                                   &rows, &error))
        << error.toStdString();
    EXPECT_EQ(rows.fixed[1].flags, 0x07u);
}

// Each case breaks the built-in text in one way and expects a refusal that tells where and why. A
// new rule in the parser needs a case here, and a reworded message needs its fragment changed.
TEST(CatalogueFile, BrokenFilesAreRefusedWithTheLineAndTheFault) {
    struct Case {
        // Shown in failure messages. The text "an empty file" is also compared in the loop, so
        // renaming that case means changing the check there.
        const char* what;
        // The complete changed text, built when the table is initialised.
        QByteArray file;
        int line;  // 0: any
        // Only a part of the message; it may appear anywhere in the error.
        const char* message;
    };
    // These three fragments serve several cases, both as the text to replace and as the text whose
    // line is expected. Each must match the built-in text byte for byte.
    const char* const store = "flags=\"prelisted recommended\"";
    const char* const logs = "name=\"系统日志\"";
    const char* const nvcpl = "<exclude pattern=\"*chs.chm\"/>";
    const Case cases[] = {
        {"an unknown flag",
         Changed("flags=\"delete subfolders recommended\"",
                 "flags=\"delete subfolder recommended\""),
         LineOf("flags=\"delete subfolders recommended\""), "unknown flag \"subfolder\""},
        {"a bare flag number", Changed(store, "flags=\"0x18\""), LineOf(store),
         "unknown flag \"0x18\""},
        {"a flag twice", Changed(store, "flags=\"prelisted recommended prelisted\""), LineOf(store),
         "flag \"prelisted\" is given twice"},
        {"no flags attribute", Changed(store, ""), LineOf(store), "lacks its flags attribute"},
        {"no name", Changed(logs, ""), LineOf(logs), "lacks its name attribute"},
        {"no path", Changed("path=\"MSOCache\"", ""), LineOf("path=\"MSOCache\""),
         "lacks its path attribute"},
        {"no id", Changed("id=\"system-logs\"", ""), LineOf("id=\"system-logs\""),
         "lacks its id attribute"},
        {"an unknown attribute", Changed(logs, "name=\"系统日志\" size=\"1\""), LineOf(logs),
         "unknown attribute \"size\" of <item>"},
        {"no description", Changed("<description>Windows运行时产生的日志文件。</description>", ""),
         LineOf(logs), "item \"system-logs\" has no <description>"},
        {"an empty description",
         Changed("<description>Windows运行时产生的日志文件。</description>",
                 "<description></description>"),
         0, "the description of item \"system-logs\" is empty"},
        {"two descriptions",
         Changed("<description>Windows运行时产生的日志文件。</description>",
                 "<description>a</description><description>b</description>"),
         0, "a second <description>"},
        {"an unknown element", Changed(nvcpl, "<exclude-pattern>*chs.chm</exclude-pattern>"),
         LineOf(nvcpl), "unknown element <exclude-pattern> in <item>"},
        {"an unknown item element",
         Changed("<item id=\"system-logs\"", "<entry id=\"system-logs\""),
         LineOf("<item id=\"system-logs\""), "unknown element <entry> in <catalogue>"},
        {"a pattern without its attribute", Changed(nvcpl, "<exclude/>"), LineOf(nvcpl),
         "<exclude> lacks its pattern attribute"},
        {"an empty pattern", Changed(nvcpl, "<exclude pattern=\"\"/>"), LineOf(nvcpl),
         "a pattern is empty"},
        {"a pattern leading out of the folder", Changed(nvcpl, "<exclude pattern=\"..\\*.chm\"/>"),
         LineOf(nvcpl), "pattern \"..\\*.chm\" holds a path separator"},
        {"a pattern with the old separator", Changed(nvcpl, "<exclude pattern=\"*.chm|\"/>"),
         LineOf(nvcpl), "pattern \"*.chm|\" holds a path separator"},
        {"a pattern of \"..\"", Changed(nvcpl, "<exclude pattern=\"..\"/>"), LineOf(nvcpl),
         "pattern \"..\" names no entry"},
        {"text in a pattern element", Changed(nvcpl, "<exclude pattern=\"*chs.chm\">x</exclude>"),
         LineOf(nvcpl), "text \"x\" outside an element that takes text"},
        {"a path climbing out of the root", Changed("path=\"MSOCache\"", "path=\"..\\MSOCache\""),
         LineOf("path=\"MSOCache\""), "path \"..\\MSOCache\" holds \".\" or \"..\""},
        {"an absolute path", Changed("path=\"MSOCache\"", "path=\"\\MSOCache\""),
         LineOf("path=\"MSOCache\""), "has an empty part"},
        {"a path ending in a separator", Changed("path=\"MSOCache\"", "path=\"MSOCache\\\""),
         LineOf("path=\"MSOCache\""), "has an empty part"},
        {"a drive in the path", Changed("path=\"MSOCache\"", "path=\"C:\\MSOCache\""),
         LineOf("path=\"MSOCache\""), "a character no Windows name holds"},
        {"an empty path", Changed("path=\"MSOCache\"", "path=\"\""), LineOf("path=\"MSOCache\""),
         "the path is empty"},
        {"an id twice", Changed("id=\"system-logs\"", "id=\"update-temp\""),
         LineOf("id=\"system-logs\""), "id \"update-temp\" is given twice"},
        {"an id not in lower case", Changed("id=\"system-logs\"", "id=\"System-Logs\""),
         LineOf("id=\"system-logs\""), "id \"System-Logs\" is not lower-case"},
        {"a name twice", Changed(logs, "name=\"临时更新文件\""), LineOf(logs),
         "name \"临时更新文件\" is given twice"},
        {"an empty name", Changed(logs, "name=\"\""), LineOf(logs), "has an empty name"},
        {"patterns on a pre-listed item",
         Changed("flags=\"delete recommended\">\n    <include pattern=\"*.chm\"/>",
                 "flags=\"delete prelisted subfolders\">\n    <include pattern=\"*.chm\"/>"),
         LineOf("id=\"nvidia-help-languages\""), "is prelisted: it uses no patterns"},
        {"the component store not first", Changed(store, "flags=\"delete subfolders\""),
         LineOf(store), "the first item is the component store"},
        {"a second component-store item",
         Changed("flags=\"delete subfolders recommended\"", "flags=\"prelisted\""),
         LineOf("flags=\"delete subfolders recommended\""),
         "only the first item has the component store's flags"},
        {"an unknown condition", Changed("only=\"running-6.2\"", "only=\"running-6.3\""),
         LineOf("only=\"running-6.2\""), "unknown value \"running-6.3\" of only"},
        {"no conditional item", Changed(" only=\"running-6.2\"", ""), 0,
         "18 fixed items; the program expects 17"},
        {"two conditional items", Changed(logs, "name=\"系统日志\" only=\"running-6.2\""),
         LineOf("only=\"running-6.2\""), "a second item with only=\"running-6.2\""},
        {"an item missing",
         Changed("  <item id=\"system-logs\" name=\"系统日志\" path=\"Windows\\Logs\" "
                 "flags=\"delete subfolders recommended\">\n"
                 "    <description>Windows运行时产生的日志文件。</description>\n  </item>\n",
                 ""),
         0, "16 fixed items; the program expects 17"},
        {"a wrong outer element", Changed("<catalogue>", "<cleaners>"), LineOf("<catalogue>"),
         "the outer element is <cleaners>, not <catalogue>"},
        {"an unclosed element", Changed("</catalogue>", ""), 0, "Premature end of document"},
        {"a mismatched end tag", Changed("</description>\n  </item>", "</description>\n  </itme>"),
         0, "Opening and ending tag mismatch"},
        {"an entity declaration",
         Changed("<catalogue>", "<!DOCTYPE catalogue [<!ENTITY x \"y\">]>\n<catalogue>"), 0,
         "a document type declaration is not allowed"},
        {"text between items",
         Changed("<item id=\"system-logs\"", "stray <item id=\"system-logs\""),
         LineOf("<item id=\"system-logs\""), "text \"stray\" outside an element"},
        {"an empty file", QByteArray(), 0, "line 1:"},
        {"a second root", tw::BuiltInCatalogueFile() + "<catalogue/>", 0, "Extra content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty text would be refused anyway, so a fragment that no longer matches could
        // otherwise look like a partly working case. Only the case meant to be empty may be. The
        // byte array view makes this a comparison of contents, not of pointers.
        ASSERT_TRUE(c.file.isEmpty() == (QByteArrayView(c.what) == "an empty file"));
        tw::CatalogueRows rows;
        // Puts a recognisable row into the output beforehand, so that a parser which cleared or
        // partly filled it before failing would be caught.
        rows.fixed.resize(1);
        rows.fixed[0].id = QStringLiteral("untouched");
        QString error;
        EXPECT_FALSE(tw::ParseCatalogue(c.file, &rows, &error));
        // The message is converted from UTF-8, as some fragments contain Chinese item names.
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.message))) << error.toStdString();
        // Holds for all cases, including those where the XML itself is malformed, so the reader of
        // an error can always find a place to look.
        EXPECT_TRUE(error.startsWith(QStringLiteral("line "))) << error.toStdString();
        if (c.line > 0) {
            EXPECT_TRUE(error.startsWith(QStringLiteral("line %1: ").arg(c.line)))
                << error.toStdString();
        }
        // Asserted before the row is read, because a cleared list would make the next access run
        // past its end.
        ASSERT_EQ(rows.fixed.size(), 1u);
        EXPECT_EQ(rows.fixed[0].id, QStringLiteral("untouched"));
    }
}

}  // namespace
