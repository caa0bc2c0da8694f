#include "toolkit/sizes.h"
#include "platform/drives.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace {

constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;

TEST(FormatSize, Table) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0KB"},
        {1023, "0KB"},
        {1536, "1KB"},
        {MiB, "1024KB"},
        {1025 * KiB, "1MB"},
        {GiB, "1024MB"},
        {GiB + GiB / 2, "1.5GB"},
        {12 * GiB + GiB / 2, "12.5GB"},
        {3 * TiB, "3072GB"},
        {100 * GiB + 512, "100GB"},                    // 100.00 -> 100
        {uint64_t(12.05 * GiB) + MiB / 4, "12.05GB"},  // a zero inside the decimals stays
        {1000 * MiB, "1000MB"},
        {uint64_t(1.1 * MiB), "1.1MB"},
        {~uint64_t(0), "17179869184GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::FormatSize(c.bytes).toStdString(), c.text) << c.bytes << " bytes";
}

TEST(DiskSpace, MountedFolderCountsAsItsDrive) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString host = env.addDrive(QLatin1Char('E'));
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(host.toUtf8().constData(), &vfs), 0);
    const uint64_t total = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    EXPECT_EQ(tw::DiskTotalBytes(QStringLiteral("E:\\Mount\\")), total);
    EXPECT_EQ(tw::DiskTotalBytes(QStringLiteral("E:\\")), total);
    EXPECT_GT(total, 0u);
    // Used is the capacity less the free space. Other processes write on the same volume:
    // compare only a reading during which the free space stood still.
    bool steady = false;
    for (int attempt = 0; attempt < 1000 && !steady; ++attempt) {
        const uint64_t freeBefore = tw::DiskFreeBytes(QStringLiteral("E:\\Mount\\"));
        const uint64_t used = tw::DiskUsedBytes(QStringLiteral("E:\\Mount\\"));
        const uint64_t freeAfter = tw::DiskFreeBytes(QStringLiteral("E:\\Mount\\"));
        const uint64_t usedAfter = tw::DiskUsedBytes(QStringLiteral("E:\\Mount\\"));
        if (freeBefore != freeAfter || used != usedAfter) continue;
        steady = true;
        EXPECT_EQ(used + freeAfter, total);
    }
    EXPECT_TRUE(steady) << "the volume's free space never stood still";
    EXPECT_EQ(total % vfs.f_frsize, 0u);
}

TEST(DiskSpace, UnreadableVolumeCountsAsZero) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok());
    tw::platform::DriveMap::instance().removeDrive(QLatin1Char('Q'));
    for (const QString& path : {QStringLiteral("Q:\\"), QString(), QStringLiteral("?:\\x")}) {
        EXPECT_EQ(tw::DiskTotalBytes(path), 0u);
        EXPECT_EQ(tw::DiskFreeBytes(path), 0u);
        EXPECT_EQ(tw::DiskUsedBytes(path), 0u);
    }
    EXPECT_EQ(tw::FormatSize(tw::DiskTotalBytes(QStringLiteral("Q:\\"))), QStringLiteral("0KB"));
}

}  // namespace
