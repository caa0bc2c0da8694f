// A walk of a subfolder that ends by an exception is a failure of the whole removal.
#include "platform/files.h"
#include "support/test_environment.h"
#include "toolkit/forced_removal.h"

#include <QFile>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace fs = tw::platform;

TEST(ParallelRemoval, ASubfolderWalkThatThrowsFailsTheEmptying) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString drive = env.addDrive(QLatin1Char('D'));
    for (const char* name : {"a/one.log", "b/two.log", "c/three.log", "top.log"})
        ASSERT_TRUE(tw::testing::WriteHostFile(drive + "/Logs/" + name, "x"));
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        if (op == fs::FileOperation::Delete && path == QLatin1String("D:\\Logs\\b\\two.log"))
            throw std::runtime_error("walk broke");
        return fs::Error::None;
    });
    EXPECT_FALSE(tw::EmptyFolderTree(QStringLiteral("D:\\Logs")));
    fs::SetFaultHook({});
    EXPECT_TRUE(QFile::exists(drive + "/Logs/b/two.log"));
    EXPECT_FALSE(QFile::exists(drive + "/Logs/a/one.log"));
    EXPECT_FALSE(QFile::exists(drive + "/Logs/c/three.log"));
    EXPECT_FALSE(QFile::exists(drive + "/Logs/top.log"));

    // Without the fault the same tree empties.
    EXPECT_TRUE(tw::EmptyFolderTree(QStringLiteral("D:\\Logs")));
    EXPECT_FALSE(QFile::exists(drive + "/Logs/b/two.log"));
}

}  // namespace
