/*
 * Checks the exclusion list in three layers: the decision whether a path is excluded, the rules
 * for adding entries, and the two stored files, List.bin and BackUp.bin, below the target's
 * Windows folder. The first two layers work in memory; the StoredFiles tests map D: to a host
 * folder and compare exact bytes there. Both files hold UTF-16LE text without a byte order mark. A
 * missing, unreadable or oversized List.bin leads to the built-in list, while an empty one means
 * an empty list.
 */
#include "backup/exclusion_list.h"

#include "support/special_files.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using tw::ExclusionList;

QByteArray ReadHost(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// section() with the end at -2 drops the last path component, so "/t/Windows/List.bin" creates
// "/t/Windows" before the file is opened. Existing content is replaced.
void WriteHost(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Writes the low byte first and no byte order mark: "\a" becomes 5C 00 61 00. Built by hand so
// that the expected bytes do not come from the code under test.
QByteArray Utf16Le(const QString& text) {
    QByteArray bytes;
    for (QChar c : text) bytes.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    return bytes;
}

TEST(ExclusionDecision, Table) {
    const QStringList entries = ExclusionList::BuiltIn();
    struct Case {
        const char* path;
        bool excluded;
    } cases[] = {
        {"C:\\PAGEFILE.SYS", true},
        {"C:\\pagefile.sys", true},
        {"C:\\pagefile.sys.bak", false},
        {"C:\\Windows\\Temp\\a.log", true},
        {"C:\\Windows\\Temp", false},
        {"C:\\Windows\\Temp\\", true},
        {"C:\\Windows\\Tempo\\a.log", false},
        {"C:\\Windows\\WinSxS\\Temp\\InFlight\\x\\y.dll", true},
        {"C:\\Windows\\WinSxS\\Temp\\x.dll", false},
        {"C:\\$Recycle.Bin\\S-1-5\\x", true},
        {"C:\\System Volume Information\\{guid}", true},
        {"C:\\Windows\\System32\\hiberfil.sys", false},
        {"C:", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tw::IsExcluded(entries, QString::fromUtf8(c.path)), c.excluded) << c.path;
    // Entries are lower case: a lower-case path character never matches an upper-case entry.
    EXPECT_FALSE(tw::IsExcluded({QStringLiteral("\\Data\\")}, u"C:\\data\\x"));
    // A character that is the same in both matches as it stands, so an entry with a capital still
    // works for a path that has the same capital there.
    EXPECT_TRUE(tw::IsExcluded({QStringLiteral("\\Data\\")}, u"C:\\Data\\x"));
    // Non-ASCII letters are compared as they are.
    EXPECT_FALSE(tw::IsExcluded({QStringLiteral("\\ä")}, u"C:\\Ä"));
    // A folder root's own prefix is skipped.
    EXPECT_TRUE(tw::IsExcluded(entries, u"D:\\Mount\\pagefile.sys", 8));
}

TEST(ExclusionAdd, Rules) {
    ExclusionList list;
    QString entry;
    // The call needs no tw:: because the compiler finds the function through the namespace of its
    // ExclusionList argument.
    EXPECT_EQ(AddExclusionEntry(list, QString(), &entry), tw::AddEntryResult::Empty);
    // Adding removes the drive and turns the rest to lower case, the form that the decision
    // expects: "C:\Data\A.TXT" is stored as "\data\a.txt".
    EXPECT_EQ(AddExclusionEntry(list, QStringLiteral("C:\\Data\\A.TXT"), &entry),
              tw::AddEntryResult::Added);
    EXPECT_EQ(entry, QStringLiteral("\\data\\a.txt"));
    // Repeats are found after this conversion. The output argument may be left out.
    EXPECT_EQ(AddExclusionEntry(list, QStringLiteral("C:\\Data\\A.TXT")),
              tw::AddEntryResult::Exists);
    // A folder gets its closing backslash from FolderEntryText, which makes the entry cover the
    // contents. The lower case comes only from the adding: "D:\Temp" gives "\Temp\", then
    // "\temp\".
    EXPECT_EQ(AddExclusionEntry(list, tw::FolderEntryText(QStringLiteral("D:\\Temp")), &entry),
              tw::AddEntryResult::Added);
    EXPECT_EQ(tw::FolderEntryText(QStringLiteral("D:\\Temp")), QStringLiteral("\\Temp\\"));
    EXPECT_EQ(entry, QStringLiteral("\\temp\\"));
    EXPECT_EQ(tw::FileEntryText(QStringLiteral("D:\\x\\Y.sys")), QStringLiteral("\\x\\Y.sys"));
    // Text without a drive is taken whole, spaces and explanation included; only the case of its
    // letters changes.
    const QString hint =
        QStringLiteral("\\$RECYCLE.BIN     例如这样，表示排除根目录的$RECYCLE.BIN");
    EXPECT_EQ(AddExclusionEntry(list, hint, &entry), tw::AddEntryResult::Added);
    EXPECT_EQ(entry, hint.toLower());
    EXPECT_EQ(list.entries(), (QStringList{QStringLiteral("\\data\\a.txt"),
                                           QStringLiteral("\\temp\\"), hint.toLower()}));
    EXPECT_TRUE(list.removeAt(0));
    // An index past the end changes nothing and returns false. After the first removal two entries
    // are left, so 5 is out of range.
    EXPECT_FALSE(list.removeAt(5));
    EXPECT_EQ(list.entries().first(), QStringLiteral("\\temp\\"));
}

// Maps D: to a fresh host folder with a Windows folder in it, because the stored files are placed
// there. target_ is the host's name for the root that the code under test knows as D:\.
class StoredFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.error().toStdString();
        target_ = env_.addDrive(u'D');
        QDir().mkpath(target_ + QStringLiteral("/Windows"));
    }
    tw::testing::TestEnvironment env_;
    QString target_;
};

TEST_F(StoredFiles, BuiltInListWithoutListFileAndItsBytesOnceSaved) {
    ExclusionList list;
    tw::LoadExclusionList(list, QStringLiteral("D:\\"));
    EXPECT_EQ(list.entries(), ExclusionList::BuiltIn());
    EXPECT_EQ(list.size(), 14);
    // Loading does not create the file; only saving does.
    EXPECT_FALSE(QFile::exists(target_ + QStringLiteral("/Windows/List.bin")));
    ASSERT_TRUE(tw::SaveExclusionList(list, QStringLiteral("D:\\")));
    QString expected;
    // Every entry, the last one included, is followed by CR LF.
    for (const QString& e : ExclusionList::BuiltIn()) expected += e + QStringLiteral("\r\n");
    EXPECT_EQ(ReadHost(target_ + QStringLiteral("/Windows/List.bin")), Utf16Le(expected));
    // Loading twice gives the same list, without repeats.
    tw::LoadExclusionList(list, QStringLiteral("D:\\"));
    tw::LoadExclusionList(list, QStringLiteral("D:\\"));
    EXPECT_EQ(list.entries(), ExclusionList::BuiltIn());
}

TEST_F(StoredFiles, ListFileLinesAsTheyStand) {
    // One sample with several line forms: CR LF, an empty line, a bare LF and non-ASCII text. The
    // empty line is dropped, both line ends are accepted, and "\A\" keeps its capital, since
    // reading does not convert entries.
    WriteHost(target_ + QStringLiteral("/Windows/List.bin"),
              Utf16Le(QStringLiteral("\\A\\\r\n\r\n\\b.sys\n\\中文\r\n")));
    EXPECT_EQ(tw::ReadExclusionEntries(QStringLiteral("D:\\")),
              (QStringList{QStringLiteral("\\A\\"), QStringLiteral("\\b.sys"),
                           QStringLiteral("\\中文")}));
    // Saving an empty list leaves a file of zero bytes, and reading it gives no entries. A user
    // who removed every entry does not get the built-in list back.
    ExclusionList empty;
    ASSERT_TRUE(tw::SaveExclusionList(empty, QStringLiteral("D:\\")));
    EXPECT_EQ(ReadHost(target_ + QStringLiteral("/Windows/List.bin")), QByteArray());
    EXPECT_TRUE(tw::ReadExclusionEntries(QStringLiteral("D:\\")).isEmpty());
}

TEST_F(StoredFiles, UnwritableListFileIsAFailure) {
    ExclusionList list;
    list.setEntries({QStringLiteral("\\x")});
    // The missing folder is not created. The list in memory stays, so the entries are not lost
    // with the failed save.
    EXPECT_FALSE(tw::SaveExclusionList(list, QStringLiteral("D:\\NoSuchFolder\\")));
    EXPECT_EQ(list.entries(), QStringList{QStringLiteral("\\x")});
}

TEST_F(StoredFiles, BackupPathBytesAndDriveLetterSearch) {
    EXPECT_FALSE(tw::ReadBackupPath(QStringLiteral("D:\\")).has_value());
    // An empty file counts as no stored path, the same as a missing file.
    WriteHost(target_ + QStringLiteral("/Windows/BackUp.bin"), QByteArray());
    EXPECT_FALSE(tw::ReadBackupPath(QStringLiteral("D:\\")).has_value());

    // The backup file now lives on F:, the stored path names E:.
    const QString f = env_.addDrive(u'F');
    QDir().mkpath(f + QStringLiteral("/Backup"));
    WriteHost(f + QStringLiteral("/Backup/sys.wim"), "wim");
    const QString stored = QStringLiteral("E:\\Backup\\sys.wim");
    // Nothing is mapped to E:, so reading has to try the other drives with the rest of the path
    // and finds the file on F:. The file keeps the path as it was written; only the result has the
    // new letter.
    ASSERT_TRUE(tw::WriteBackupPath(QStringLiteral("D:\\"), stored));
    EXPECT_EQ(ReadHost(target_ + QStringLiteral("/Windows/BackUp.bin")), Utf16Le(stored));
    EXPECT_EQ(tw::ReadBackupPath(QStringLiteral("D:\\")), QStringLiteral("F:\\Backup\\sys.wim"));

    // On no drive: the path stays as read; a final CR is dropped.
    WriteHost(target_ + QStringLiteral("/Windows/BackUp.bin"),
              Utf16Le(QStringLiteral("E:\\Elsewhere\\sys.wim\r\nmore")));
    // Only the first line counts: the text after the line end is ignored.
    EXPECT_EQ(tw::ReadBackupPath(QStringLiteral("D:\\")), QStringLiteral("E:\\Elsewhere\\sys.wim"));
}

// What the host has at a path: its kind and length, without following a link.
std::pair<mode_t, off_t> KindAndLength(const QString& host) {
    struct stat st {};
    if (::lstat(QFile::encodeName(host).constData(), &st) != 0) return {0, 0};
    // The mask drops the permission bits, so two results differ only in the kind of file or its
    // length. A path with nothing there gives zeros.
    return {st.st_mode & S_IFMT, st.st_size};
}

TEST_F(StoredFiles, StoredFilesThatAreNoPlainFilesOrTooLargeAreNeitherReadNorWritten) {
    using tw::StoredFileRead;
    using tw::testing::SpecialFile;
    const struct {
        SpecialFile kind;
        StoredFileRead read;
    } cases[] = {
        {SpecialFile::Fifo, StoredFileRead::Unreadable},
        {SpecialFile::Socket, StoredFileRead::Unreadable},
        {SpecialFile::CharacterDevice, StoredFileRead::Unreadable},
        {SpecialFile::Link, StoredFileRead::Unreadable},
        {SpecialFile::DanglingLink, StoredFileRead::Unreadable},
        {SpecialFile::Sparse, StoredFileRead::TooLarge},
    };
    const QString list = target_ + QStringLiteral("/Windows/List.bin");
    const QString path = target_ + QStringLiteral("/Windows/BackUp.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(tw::testing::SpecialFileName(c.kind));
        QString why;
        // Making a device node usually needs privileges, so this kind alone may fail and is then
        // passed over. A failure for another kind fails the test.
        if (!tw::testing::MakeSpecialFile(list, c.kind, &why) ||
            !tw::testing::MakeSpecialFile(path, c.kind, &why)) {
            EXPECT_EQ(c.kind, SpecialFile::CharacterDevice) << why.toStdString();
            continue;
        }
        const auto listBefore = KindAndLength(list);
        ExclusionList loaded;
        // The entry set beforehand shows that a failed load does not keep the old list but puts
        // the built-in one in its place.
        loaded.setEntries({QStringLiteral("\\old")});
        EXPECT_EQ(tw::LoadExclusionList(loaded, QStringLiteral("D:\\")), c.read);
        EXPECT_EQ(loaded.entries(), ExclusionList::BuiltIn());
        // Written over neither through the link nor in place of what could not be read.
        EXPECT_FALSE(tw::SaveExclusionList(loaded, QStringLiteral("D:\\")));
        EXPECT_EQ(KindAndLength(list), listBefore);
        // For a link, the length of the file it points to is checked too, since writing through
        // the link would change that file and leave the link as it was.
        if (c.kind == SpecialFile::Link) {
            EXPECT_EQ(QFileInfo(list + ".target").size(), 11);
        }

        // Starts with a value that no case expects, so a function that forgot to set it would fail
        // the comparison.
        StoredFileRead read = StoredFileRead::Read;
        EXPECT_FALSE(tw::ReadBackupPath(QStringLiteral("D:\\"), &read).has_value());
        EXPECT_EQ(read, c.read);
    }
    // The largest List.bin that is read is read whole; one byte more is too large.
    QFile::remove(list);
    QByteArray bytes = Utf16Le(QStringLiteral("\\a\r\n"));
    // Fills the file up to the exact limit. Two 'b' bytes make one UTF-16 character, none of them
    // a line end, so the filling is a single long second entry and two entries are expected.
    bytes += QByteArray(qsizetype(tw::kMaxListFileBytes) - bytes.size(), 'b');
    WriteHost(list, bytes);
    tw::StoredFileRead read = tw::StoredFileRead::Unreadable;
    const QStringList entries = tw::ReadExclusionEntries(QStringLiteral("D:\\"), &read);
    EXPECT_EQ(read, tw::StoredFileRead::Read);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0], QStringLiteral("\\a"));
    // Goes over the limit by two bytes, one whole UTF-16 unit, so the size is what differs and not
    // an odd length.
    WriteHost(list, bytes + "bb");
    EXPECT_EQ(tw::ReadExclusionEntries(QStringLiteral("D:\\"), &read), ExclusionList::BuiltIn());
    EXPECT_EQ(read, tw::StoredFileRead::TooLarge);
}

}  // namespace
