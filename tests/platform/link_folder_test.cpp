// A held-open folder links and moves exactly as the path functions do: every case is run both
// ways on two copies of one tree, and the answers, the errors and the trees must agree.
#include "platform/link_folder.h"

#include "platform/files.h"
#include "support/test_environment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tw::platform;
using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

enum class Op { Link, Replace };

struct Case {
    const char* name;
    Op op;
    const char* first;   // Link: the new name in t; Replace: the source in t
    const char* second;  // Link: the existing name in ref; Replace: the destination in t
    FileOperation refused = FileOperation::Open;  // the fault hook refuses this (Open: none)
    bool sourceKnown = false;  // Replace: the caller says the source is a link of ref\x.dll
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

bool Link(const QString& from, const QString& to) {
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// t: Dest.dll, ro.dll (read-only), dir/, same.dll and stage (names of ref/x.dll), other.dll;
// ref: x.dll, sub/.
bool BuildTree(const QString& host) {
    return WriteHostFile(host + "/t/Dest.dll", "dest") && WriteHostFile(host + "/t/ro.dll", "ro") &&
           ::chmod(QFile::encodeName(host + "/t/ro.dll").constData(), 0444) == 0 &&
           QDir().mkpath(host + "/t/dir") && WriteHostFile(host + "/ref/x.dll", "x") &&
           QDir().mkpath(host + "/ref/sub") && Link(host + "/ref/x.dll", host + "/t/same.dll") &&
           Link(host + "/ref/x.dll", host + "/t/stage") &&
           WriteHostFile(host + "/t/other.dll", "other");
}

// Every file: its content and the first name of its data.
QMap<QString, QString> Tree(const QString& host) {
    QMap<QString, QString> tree;
    QMap<ino_t, QString> first;
    QStringList names;
    QDirIterator it(host, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) names.append(QDir(host).relativeFilePath(it.next()));
    names.sort();
    for (const QString& name : names) {
        struct stat st;
        ::lstat(QFile::encodeName(host + "/" + name).constData(), &st);
        if (!first.contains(st.st_ino)) first.insert(st.st_ino, name);
        QFile file(host + "/" + name);
        file.open(QIODevice::ReadOnly);
        tree.insert(name, QString::fromUtf8(file.readAll()) + " @" + first.value(st.st_ino));
    }
    return tree;
}

class LinkFolderTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << env.error().toStdString(); }
    void TearDown() override { SetFaultHook(nullptr); }
    TestEnvironment env;
};

TEST_P(LinkFolderTest, AgreesWithThePathFunctions) {
    const Case c = GetParam();
    const QString held = env.addDrive(QLatin1Char('D'));
    const QString paths = env.addDrive(QLatin1Char('E'));
    ASSERT_TRUE(BuildTree(held));
    ASSERT_TRUE(BuildTree(paths));
    const QString first = QString::fromLatin1(c.first);
    const QString second = QString::fromLatin1(c.second);
    int asked = 0;
    if (c.refused != FileOperation::Open)
        SetFaultHook([&](FileOperation op, const QString&) {
            if (op != c.refused) return Error::None;
            ++asked;
            return Error::SharingViolation;
        });

    LinkFolder t, ref;
    ASSERT_TRUE(t.open(QStringLiteral("D:\\t")));
    ASSERT_TRUE(ref.open(QStringLiteral("D:\\ref")));
    const bool heldResult =
        c.op == Op::Link
            ? t.createHardLink(first, ref, second)
            : t.replace(first, second,
                        c.sourceKnown ? ref.identity(QStringLiteral("x.dll")) : std::nullopt);
    const Error heldError = LastError();
    const int heldAsked = asked;
    asked = 0;
    const bool pathResult =
        c.op == Op::Link ? CreateHardLink(QStringLiteral("E:\\t\\") + first,
                                          QStringLiteral("E:\\ref\\") + second)
                         : MoveFile(QStringLiteral("E:\\t\\") + first,
                                    QStringLiteral("E:\\t\\") + second, kMoveReplaceExisting);
    const Error pathError = LastError();
    SetFaultHook(nullptr);

    EXPECT_EQ(heldResult, pathResult);
    EXPECT_EQ(heldError, pathError);
    if (c.refused != FileOperation::Open) {
        EXPECT_FALSE(heldResult);
        EXPECT_EQ(heldAsked, 1);
    }
    EXPECT_EQ(Tree(held), Tree(paths));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFolderTest,
    ::testing::Values(Case{"LinkNewName", Op::Link, "new.dll", "x.dll"},
                      Case{"LinkOverAName", Op::Link, "Dest.dll", "x.dll"},
                      Case{"LinkOverANameInAnotherCase", Op::Link, "DEST.DLL", "x.dll"},
                      Case{"LinkOfAMissingFile", Op::Link, "new.dll", "missing.dll"},
                      Case{"LinkOfAFolder", Op::Link, "new", "sub"},
                      Case{"LinkOfAnotherCase", Op::Link, "new.dll", "X.DLL"},
                      Case{"LinkRefused", Op::Link, "new.dll", "x.dll", FileOperation::CreateLink},
                      Case{"ReplaceAFile", Op::Replace, "stage", "Dest.dll"},
                      Case{"ReplaceAFileInAnotherCase", Op::Replace, "stage", "dest.DLL"},
                      Case{"ReplaceAReadOnlyFile", Op::Replace, "stage", "ro.dll"},
                      Case{"ReplaceAFolder", Op::Replace, "stage", "dir"},
                      Case{"ReplaceANameOfTheSameFile", Op::Replace, "stage", "same.dll"},
                      Case{"ReplaceANameOfTheSameFileKnown", Op::Replace, "stage", "same.dll",
                           FileOperation::Open, true},
                      Case{"ReplaceAFileKnown", Op::Replace, "stage", "Dest.dll",
                           FileOperation::Open, true},
                      Case{"MoveToANewName", Op::Replace, "stage", "fresh.dll"},
                      Case{"MoveAMissingName", Op::Replace, "gone", "Dest.dll"},
                      Case{"MoveAnotherCaseOfTheSource", Op::Replace, "STAGE", "other.dll"},
                      Case{"MoveRefused", Op::Replace, "stage", "other.dll", FileOperation::Move}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LinkFolder, OpensFoldersOnlyAndSubfoldersInAnyCase) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok());
    const QString host = env.addDrive(QLatin1Char('D'));
    ASSERT_TRUE(WriteHostFile(host + "/top/Sub/a.dll", "a"));
    ASSERT_TRUE(WriteHostFile(host + "/top/file", "f"));
    ASSERT_TRUE(QFile::link(host + "/top/Sub", host + "/top/link"));
    LinkFolder top, sub, other;
    ASSERT_TRUE(top.open(QStringLiteral("D:\\TOP")));
    EXPECT_EQ(top.entries().size(), 3u);
    EXPECT_TRUE(sub.open(top, QStringLiteral("sub")));
    ASSERT_EQ(sub.entries().size(), 1u);
    EXPECT_EQ(sub.entries()[0].name, QStringLiteral("a.dll"));
    EXPECT_EQ(sub.path(), QStringLiteral("D:\\TOP\\sub"));
    EXPECT_FALSE(other.open(top, QStringLiteral("link")));  // never through a link
    EXPECT_FALSE(other.open(top, QStringLiteral("file")));
    EXPECT_FALSE(other.open(top, QStringLiteral("missing")));
    EXPECT_FALSE(other.open(QStringLiteral("D:\\top\\link")));
    EXPECT_FALSE(other.open(QStringLiteral("Q:\\unmapped")));
}

}  // namespace
