// The in-process index of a volume's names against the fsutil stand-in it stands in for: the
// same names in the same order for every file it answers for, and no answer where the volume
// changed since its walk.
#include "toolkit/hard_link_index.h"

#include "platform/files.h"
#include "support/test_environment.h"
#include "toolkit/folder_size.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using tw::HardLinkIndex;

uint64_t InodeOf(const QString& path) {
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

class HardLinkIndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << env.error().toStdString();
        host = env.addDrive('D');
    }
    void File(const QString& relative) {
        ASSERT_TRUE(tw::testing::WriteHostFile(host + u'/' + relative, relative.toUtf8()));
    }
    void Link(const QString& existing, const QString& name) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(host + u'/' + name).path()));
        ASSERT_EQ(::link(QFile::encodeName(host + u'/' + existing).constData(),
                         QFile::encodeName(host + u'/' + name).constData()),
                  0)
            << name.toStdString();
    }
    static QStringList Names(const std::optional<std::vector<HardLinkIndex::Link>>& links) {
        QStringList names;
        if (links)
            for (const HardLinkIndex::Link& link : *links) names << link.name;
        return names;
    }

    tw::testing::TestEnvironment env;
    QString host;
};

TEST_F(HardLinkIndexTest, GivesTheNamesTheToolListsInItsOrder) {
    const QString store = "Windows/WinSxS/x86_kernel_6.1";
    File(store + "/kernel32.dll");
    Link(store + "/kernel32.dll", "Windows/System32/kernel32.dll");
    Link(store + "/kernel32.dll", "third name.dll");
    Link(store + "/kernel32.dll", "Windows/System32/de-DE/Kernel32.DLL");
    Link(store + "/kernel32.dll", QStringLiteral("精简备份文件/Windows/System32/kernel32.dll"));
    File(store + "/single.dll");
    File(store + "/sub/deeper.dll");
    Link(store + "/sub/deeper.dll", "Other/deeper.dll");
    // A link to a folder that holds a name of the file: the walk never goes through it.
    ASSERT_EQ(::symlink(QFile::encodeName(host + "/Other").constData(),
                        QFile::encodeName(host + "/Windows/jump").constData()),
              0);
    ASSERT_EQ(
        ::symlink("kernel32.dll", QFile::encodeName(host + u'/' + store + "/alias").constData()),
        0);

    HardLinkIndex index;
    ASSERT_TRUE(index.build("D:\\Windows\\WinSxS"));
    for (const QString& file :
         {store + "/kernel32.dll", store + "/single.dll", store + "/sub/deeper.dll",
          QString("third name.dll"), QString("Windows/System32/de-DE/Kernel32.DLL")}) {
        const QString windows = "D:\\" + QString(file).replace(u'/', u'\\');
        QStringList listed;
        ASSERT_TRUE(tw::ListHardLinks(windows, &listed)) << file.toStdString();
        uint64_t inode = 0;
        const auto links = index.linksOf(windows, &inode);
        ASSERT_TRUE(links) << file.toStdString();
        EXPECT_EQ(Names(links), listed) << file.toStdString();
        EXPECT_EQ(inode, InodeOf(host + u'/' + file)) << file.toStdString();
        for (const HardLinkIndex::Link& link : *links) EXPECT_TRUE(index.stillNames(link, inode));
    }

    // The folder as FindFiles lists it, each file with the same names.
    const auto folder = index.folderLinks("D:\\Windows\\WinSxS\\x86_kernel_6.1");
    ASSERT_TRUE(folder);
    std::vector<tw::platform::FindEntry> found;
    ASSERT_TRUE(tw::platform::FindFiles("D:\\Windows\\WinSxS\\x86_kernel_6.1\\*", &found));
    ASSERT_EQ(folder->size(), found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const HardLinkIndex::FolderEntry& entry = (*folder)[i];
        EXPECT_EQ(entry.name, found[i].name);
        EXPECT_EQ(entry.folder, found[i].isFolder());
        EXPECT_EQ(entry.file, found[i].kind == tw::platform::EntryKind::File);
        EXPECT_EQ(bool(entry.links), entry.file) << entry.name.toStdString();
        if (!entry.file) continue;
        QStringList listed;
        ASSERT_TRUE(
            tw::ListHardLinks("D:\\Windows\\WinSxS\\x86_kernel_6.1\\" + entry.name, &listed));
        EXPECT_EQ(Names(entry.links), listed);
    }
    EXPECT_FALSE(index.folderLinks("D:\\Windows\\WinSxS\\x86_kernel_6.1\\alias"));
    EXPECT_FALSE(index.folderLinks("D:\\Windows\\jump"));
}

TEST_F(HardLinkIndexTest, NoAnswerWhereTheNamesChangedOrCannotBePrinted) {
    File("Windows/WinSxS/a/added.dll");
    Link("Windows/WinSxS/a/added.dll", "Windows/System32/added.dll");
    File("Windows/WinSxS/a/removed.dll");
    Link("Windows/WinSxS/a/removed.dll", "Windows/System32/removed.dll");
    Link("Windows/WinSxS/a/removed.dll", "Windows/removed.dll");
    File("Windows/WinSxS/a/outside.dll");
    File("Windows/WinSxS/a/unprintable.dll");
    // A host name that is no UTF-8: no Windows name can stand for it.
    ASSERT_EQ(::link(QFile::encodeName(host + "/Windows/WinSxS/a/unprintable.dll").constData(),
                     (QFile::encodeName(host + "/Windows/System32/") + "\xff.dll").constData()),
              0);
    HardLinkIndex index;
    ASSERT_TRUE(index.build("D:\\Windows\\WinSxS"));

    // A name made since the walk, one removed since, one outside the drive's folder (the
    // link count has it, the walk cannot), one no Windows path can name.
    Link("Windows/WinSxS/a/added.dll", "Windows/added again.dll");
    ASSERT_TRUE(QFile::remove(host + "/Windows/System32/removed.dll"));
    ASSERT_EQ(::link(QFile::encodeName(host + "/Windows/WinSxS/a/outside.dll").constData(),
                     QFile::encodeName(env.stateDir() + "/outside.dll").constData()),
              0);
    for (const char* file : {"added.dll", "removed.dll", "outside.dll", "unprintable.dll"})
        EXPECT_FALSE(index.linksOf(QString("D:\\Windows\\WinSxS\\a\\") + file)) << file;
    // The tool cannot print that name either: both give up on the file.
    QStringList listed;
    EXPECT_FALSE(tw::ListHardLinks("D:\\Windows\\WinSxS\\a\\unprintable.dll", &listed));
    const auto folder = index.folderLinks("D:\\Windows\\WinSxS\\a");
    ASSERT_TRUE(folder);
    for (const HardLinkIndex::FolderEntry& entry : *folder)
        EXPECT_FALSE(entry.links) << entry.name.toStdString();

    // A name that moved since the walk no longer names the file; what the caller says it did
    // is the answer from then on.
    File("Windows/WinSxS/a/moved.dll");
    Link("Windows/WinSxS/a/moved.dll", "Windows/System32/moved.dll");
    HardLinkIndex later;
    ASSERT_TRUE(later.build("D:\\Windows\\WinSxS"));
    uint64_t inode = 0;
    auto links = later.linksOf("D:\\Windows\\WinSxS\\a\\moved.dll", &inode);
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 2u);
    ASSERT_TRUE(QFile::rename(host + "/Windows/System32/moved.dll", host + "/Windows/moved.dll"));
    EXPECT_FALSE(later.stillNames((*links)[0], inode));
    (*links)[0] = {"\\Windows\\moved.dll", {}};
    later.update(inode, *links);
    EXPECT_EQ(Names(later.linksOf("D:\\Windows\\WinSxS\\a\\moved.dll")),
              QStringList({"\\Windows\\moved.dll", "\\Windows\\WinSxS\\a\\moved.dll"}));

    // Nothing to walk: no index.
    HardLinkIndex none;
    EXPECT_FALSE(none.build("D:\\Missing"));
    EXPECT_FALSE(none.linksOf("D:\\Windows\\WinSxS\\a\\moved.dll"));
}

}  // namespace
