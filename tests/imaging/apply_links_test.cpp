// An apply over a target that holds a link where the image has a folder, a file or a link:
// nothing is ever written through the link, onto a folder drive or onto a mounted NTFS volume;
// a link where the image has a folder is moved aside.
#include "imaging/imaging_support.h"
#include "imaging/wimgapi.h"
#include "support/image_volume.h"
#include "support/test_environment.h"
#include "support/tree_digest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <memory>

namespace {

using namespace tw::imaging;
using namespace tw::imaging::test;
using tw::testing::DigestDifference;
using tw::testing::DigestTree;
using tw::testing::NtfsVolume;
using tw::testing::TestEnvironment;
using tw::testing::WriteHostFile;

// What the image holds at "a", and what the target holds there before the apply.
enum class InImage { Folder, FolderBelow, File, Link };
enum class OnDisk { AbsoluteLink, RelativeLink, HardLink };

struct LinkCase {
    const char* name;
    InImage image;
    OnDisk disk;
};

const LinkCase kCases[] = {
    {"FolderOverLink", InImage::Folder, OnDisk::AbsoluteLink},
    {"FolderOverRelativeLink", InImage::Folder, OnDisk::RelativeLink},
    {"FolderBelowLink", InImage::FolderBelow, OnDisk::AbsoluteLink},
    {"FileOverLink", InImage::File, OnDisk::AbsoluteLink},
    {"LinkOverLink", InImage::Link, OnDisk::RelativeLink},
    {"FileOverHardLink", InImage::File, OnDisk::HardLink},
};

enum class Mode { Folder, Ntfs };

struct ApplyCase {
    const LinkCase* link;
    Mode mode;
};

std::vector<ApplyCase> Cases() {
    std::vector<ApplyCase> cases;
    for (const LinkCase& c : kCases)
        for (Mode mode : {Mode::Folder, Mode::Ntfs})
            // A hard link cannot reach from the volume to a folder outside it.
            if (!(mode == Mode::Ntfs && c.disk == OnDisk::HardLink)) cases.push_back({&c, mode});
    return cases;
}

void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.link->name << (c.mode == Mode::Ntfs ? " onto an NTFS volume" : " onto a folder");
}

std::string CaseName(const ::testing::TestParamInfo<ApplyCase>& info) {
    return std::string(info.param.mode == Mode::Ntfs ? "Ntfs_" : "Folder_") + info.param.link->name;
}

QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
}

struct stat LinkStat(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) st.st_mode = 0;
    return st;
}

QByteArray ReparseData(const QString& path) {
    char data[4096];
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), "system.ntfs_reparse_data",
                                  data, sizeof data);
    return n < 0 ? QByteArray() : QByteArray(data, int(n));
}

QString LinkText(const QString& path) {
    char text[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(text, int(n)));
}

class ApplyLinksTest : public ::testing::TestWithParam<ApplyCase> {
  protected:
    void SetUp() override {
        const ApplyCase& c = GetParam();
        if (c.mode == Mode::Ntfs) {
            volume = std::make_unique<NtfsVolume>(NtfsVolume::Kind::Ntfs, 16);
            if (!volume->mounted()) GTEST_SKIP() << volume->reason().toStdString();
            env = std::make_unique<TestEnvironment>(QStringList{"D:=" + volume->mountPoint()});
            ASSERT_TRUE(env->ok()) << env->error().toStdString();
            root = volume->mountPoint();
        } else {
            env = std::make_unique<TestEnvironment>();
            ASSERT_TRUE(env->ok()) << env->error().toStdString();
            root = env->addDrive('D');
        }
        source = env->addDrive('S');
        env->addDrive('E');
        outside = env->makeFolder("outside");

        // The image: "a" as the case says, and a file beside it.
        ASSERT_TRUE(WriteHostFile(source + "/beside.txt", "beside"));
        switch (c.link->image) {
            case InImage::Folder:
                ASSERT_TRUE(WriteHostFile(source + "/a/f.txt", "image f"));
                ASSERT_TRUE(WriteHostFile(source + "/a/sub/g.txt", "image g"));
                break;
            case InImage::FolderBelow:
                ASSERT_TRUE(WriteHostFile(source + "/a/b/f.txt", "image f"));
                break;
            case InImage::File:
                ASSERT_TRUE(WriteHostFile(source + "/a", "image a"));
                break;
            case InImage::Link:
                ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(source + "/a").constData()), 0);
                break;
        }
        WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS,
                                      WIM_FLAG_SHARE_WRITE, WIM_COMPRESS_LZX, nullptr);
        ASSERT_NE(wim, nullptr) << WIMGetLastError();
        file = wim;
        WimHandle captured = WIMCaptureImage(wim, "S:", 0);
        ASSERT_NE(captured, nullptr) << WIMGetLastError();
        WIMCloseHandle(captured);

        // Outside: what the image would overwrite if the apply went through the link.
        ASSERT_TRUE(WriteHostFile(outside + "/f.txt", "outside f"));
        ASSERT_TRUE(WriteHostFile(outside + "/sub/g.txt", "outside g"));
        ASSERT_TRUE(WriteHostFile(outside + "/b/f.txt", "outside b f"));
        ASSERT_TRUE(WriteHostFile(outside + "/other.txt", "outside other"));
        const QString link = root + "/a";
        switch (c.link->disk) {
            case OnDisk::AbsoluteLink:
                linkText = c.link->image == InImage::File ? outside + "/f.txt" : outside;
                break;
            case OnDisk::RelativeLink:
                linkText = QDir(root).relativeFilePath(outside);
                break;
            case OnDisk::HardLink:
                ASSERT_EQ(::link(QFile::encodeName(outside + "/f.txt").constData(),
                                 QFile::encodeName(link).constData()),
                          0);
                break;
        }
        if (!linkText.isEmpty()) {
            ASSERT_EQ(::symlink(QFile::encodeName(linkText).constData(),
                                QFile::encodeName(link).constData()),
                      0)
                << std::strerror(errno);
        }
        before = DigestTree(outside);
    }

    void TearDown() override {
        if (file) WIMCloseHandle(file);
    }

    WimHandle file = nullptr;
    std::unique_ptr<NtfsVolume> volume;
    std::unique_ptr<TestEnvironment> env;
    QString root, source, outside, linkText;
    tw::testing::TreeDigest before;
};

TEST_P(ApplyLinksTest, NeverWritesThroughTheLink) {
    const ApplyCase& c = GetParam();
    WimHandle image = WIMLoadImage(file, 1);
    ASSERT_NE(image, nullptr) << WIMGetLastError();
    Recorder recorder;
    QString aside;
    const bool applied = WIMApplyImage(image, "D:\\", WIM_FLAG_VERIFY | WIM_FLAG_INDEX, &aside);
    const uint32_t error = WIMGetLastError();
    WIMCloseHandle(image);

    // Only the target's own name of a hard-linked outside file goes: the file keeps its data.
    tw::testing::TreeDigest expected = before;
    if (c.link->disk == OnDisk::HardLink)
        for (QString& line : expected.lines)
            if (line.startsWith(QLatin1String("f.txt "))) line.replace(" links=2 ", " links=1 ");
    const tw::testing::TreeDigest now = DigestTree(outside);
    EXPECT_TRUE(now == expected) << DigestDifference(expected, now).toStdString();

    const QString a = root + "/a";
    const bool imageFolder =
        c.link->image == InImage::Folder || c.link->image == InImage::FolderBelow;
    ASSERT_TRUE(applied) << error;
    EXPECT_TRUE(recorder.of(WIM_MSG_ERROR).empty());
    EXPECT_EQ(Contents(root + "/beside.txt"), "beside");
    if (imageFolder) {
        // In both modes the link is a kind conflict: moved aside as the link it is, and the
        // folder made in its place.
        ASSERT_TRUE(aside.startsWith(QStringLiteral("D:\\还原前的文件 "))) << aside.toStdString();
        const QString moved = root + '/' + aside.mid(3) + "/a";
        EXPECT_TRUE(S_ISLNK(LinkStat(moved).st_mode));
        EXPECT_EQ(LinkText(moved), linkText);
    } else {
        EXPECT_TRUE(aside.isEmpty()) << aside.toStdString();
    }
    switch (c.link->image) {
        case InImage::Folder:
            EXPECT_TRUE(S_ISDIR(LinkStat(a).st_mode));
            EXPECT_EQ(Contents(a + "/f.txt"), "image f");
            EXPECT_EQ(Contents(a + "/sub/g.txt"), "image g");
            break;
        case InImage::FolderBelow:
            EXPECT_TRUE(S_ISDIR(LinkStat(a).st_mode));
            EXPECT_EQ(Contents(a + "/b/f.txt"), "image f");
            break;
        case InImage::File: {
            // The file takes the name's place, a new file of its own.
            const struct stat st = LinkStat(a);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(Contents(a), "image a");
            break;
        }
        case InImage::Link:
            EXPECT_TRUE(S_ISLNK(LinkStat(a).st_mode));
            if (c.mode == Mode::Folder) {
                EXPECT_EQ(LinkText(a).toStdString(), "elsewhere");
            } else {
                // The image's reparse point (this ntfs-3g shows no relative symbolic link).
                const QByteArray data = ReparseData(a);
                ASSERT_GE(data.size(), 8);
                EXPECT_EQ(data.left(4).toHex(), "0c0000a0");
                EXPECT_TRUE(
                    data.contains(QByteArray(reinterpret_cast<const char*>(u"elsewhere"), 18)));
            }
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ApplyLinksTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
