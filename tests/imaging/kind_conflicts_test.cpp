// An apply over entries of another kind than the image's, onto a folder drive and onto a
// mounted NTFS volume: each is moved aside, never deleted, into one dated folder at the
// target's root, and the apply succeeds; when anything cannot be moved aside, nothing is
// written and the target is exactly as it was.
#include "imaging/kind_conflicts.h"
#include "imaging/imaging_support.h"
#include "imaging/messages.h"
#include "imaging/wimgapi.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/image_volume.h"
#include "support/test_environment.h"
#include "support/tree_digest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using namespace tw::imaging;
using namespace tw::imaging::test;
using tw::testing::DigestDifference;
using tw::testing::DigestTree;
using tw::testing::NtfsVolume;
using tw::testing::TestEnvironment;
using tw::testing::TreeDigest;
using tw::testing::WriteHostFile;
namespace fs = tw::platform;

// Junction appears just in image layouts, since those are built on the NTFS volume; a plain folder
// target could not take the reparse attribute. Link appears just among the disk entries.
enum class Kind { File, Folder, Junction, Link };

// Parent folders are implied: "a/f.txt" also makes "a" a folder, and that alone can be the
// conflict.
struct Entry {
    const char* path;  // below the folder "w"
    Kind kind;
    const char* content = "";  // of a file
};

// What the image holds below "w", and what the target holds there before the apply: every
// entry of the target conflicts with one of the image's.
struct Layout {
    std::vector<Entry> image;
    std::vector<Entry> disk;
};

// The conflict lies on a parent here. The disk's file "a" must make way before "a/f.txt" can be
// written, and has to turn up aside with "disk a" in it.
const Layout kFileWhereFolder{{{"a/f.txt", Kind::File, "image f"}}, {{"a", Kind::File, "disk a"}}};
const Layout kFolderWhereFile{
    {{"a", Kind::File, "image a"}},
    {{"a/inner/keep.txt", Kind::File, "keep"}, {"a/k.txt", Kind::File, "k"}}};
// Even a folder with nothing in it has to be moved aside and not just replaced: the digest of the
// aside folder is compared with the old tree.
const Layout kEmptyFolderWhereFile{{{"a", Kind::File, "image a"}}, {{"a", Kind::Folder}}};
// The file "b.txt" conflicts with nothing and shows that ordinary entries are still written beside
// a conflict.
const Layout kFolderWhereJunction{{{"a", Kind::Junction}, {"b.txt", Kind::File, "b"}},
                                  {{"a/keep.txt", Kind::File, "keep"}}};
// The link leads to the folder outside the target. An apply that followed it would write "f.txt"
// there, which the digest of that folder would show.
const Layout kLinkWhereFolder{{{"a/f.txt", Kind::File, "image f"}}, {{"a", Kind::Link}}};
// A folder that became a file, and a file that became a folder holding one file.
const Layout kSwapped{{{"fid/compdir/x.txt", Kind::File, "x"}, {"file", Kind::File, "image file"}},
                      {{"fid", Kind::File, "was a folder"}, {"file/one.txt", Kind::File, "one"}}};

// Each value but None makes the apply fail. Those cases share the swapped layout because it has
// two conflicts, "fid" and "file", so that one can be moved before the other is refused.
enum class Fault {
    None,
    AsideFolder,  // the aside folder cannot be made
    SecondMove,   // the second entry cannot be moved: the first comes back
    WimInside,    // the WIM file lies in a conflicting folder
};

struct Case {
    const char* name;
    const Layout* layout;
    Fault fault;
};

// Params() hands out pointers into this array, and the entries point at the layouts above, so all
// of them need static storage.
const Case kCases[] = {
    {"FileWhereTheImageHasAFolder", &kFileWhereFolder, Fault::None},
    {"FolderWhereTheImageHasAFile", &kFolderWhereFile, Fault::None},
    {"EmptyFolderWhereTheImageHasAFile", &kEmptyFolderWhereFile, Fault::None},
    {"FolderWhereTheImageHasAJunction", &kFolderWhereJunction, Fault::None},
    {"LinkWhereTheImageHasAFolder", &kLinkWhereFolder, Fault::None},
    {"FolderAndFileSwapped", &kSwapped, Fault::None},
    {"AsideFolderCannotBeMade", &kSwapped, Fault::AsideFolder},
    {"SecondEntryCannotBeMoved", &kSwapped, Fault::SecondMove},
    {"WimFileInAConflictingFolder", &kSwapped, Fault::WimInside},
};

enum class Mode { Folder, Ntfs };

struct Param {
    const Case* c;
    Mode mode;
};

// Nine cases in two modes give 18 tests. The loop takes each case by reference so that &c is an
// address in kCases and not that of a loop copy.
std::vector<Param> Params() {
    std::vector<Param> params;
    for (const Case& c : kCases)
        for (Mode mode : {Mode::Folder, Mode::Ntfs}) params.push_back({&c, mode});
    return params;
}

void PrintTo(const Param& p, std::ostream* os) {
    *os << p.c->name << (p.mode == Mode::Ntfs ? " onto an NTFS volume" : " onto a folder");
}

// GoogleTest accepts just letters, digits and underscores in a parameter name, so the readable
// wording is left to PrintTo. A name looks like "Ntfs_FolderAndFileSwapped".
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
    return std::string(info.param.mode == Mode::Ntfs ? "Ntfs_" : "Folder_") + info.param.c->name;
}

// A path that cannot be examined gets mode 0, which fails the S_ISREG, S_ISDIR and S_ISLNK checks
// alike. Links are reported as links and not followed.
struct stat LinkStat(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) st.st_mode = 0;
    return st;
}

// The word "missing" keeps an unreadable file apart from an empty one; no layout uses it as
// content.
QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
}

QByteArray ReparseData(const QString& path) {
    char data[4096];
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), "system.ntfs_reparse_data",
                                  data, sizeof data);
    return n < 0 ? QByteArray() : QByteArray(data, int(n));
}

// SetUp captures the image layout, lays out the conflicting target and takes its digests. The test
// body then applies the image and compares against those digests, so nothing may touch the target
// between the two.
class KindConflictsTest : public ::testing::TestWithParam<Param> {
  protected:
    // In Ntfs mode one volume serves twice: it is captured as D:, emptied of "w" and then filled
    // with the disk layout as the target. In Folder mode the volume is just the source S:, and D:
    // is a separate folder.
    void SetUp() override {
        const Param& p = GetParam();
        // The image comes from an NTFS volume, so that it can hold a junction.
        volume = std::make_unique<NtfsVolume>(NtfsVolume::Kind::Ntfs, 16);
        // A skip returns from SetUp at once with env still null. TearDown runs all the same, so it
        // must not use env.
        if (!volume->mounted()) GTEST_SKIP() << volume->reason().toStdString();
        const QString drive = (p.mode == Mode::Ntfs ? "D:=" : "S:=") + volume->mountPoint();
        env = std::make_unique<TestEnvironment>(QStringList{drive});
        ASSERT_TRUE(env->ok()) << env->error().toStdString();
        root = p.mode == Mode::Ntfs ? volume->mountPoint() : env->addDrive('D');
        backups = env->addDrive('E');
        // This folder must exist before the first Build, which points its links at it.
        outside = env->makeFolder("outside");
        ASSERT_TRUE(WriteHostFile(outside + "/o.txt", "outside"));

        // The assertions in Build return from Build alone. This wrapper makes a failure there end
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(Build(volume->mountPoint() + "/w", p.c->layout->image));
        WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS,
                                      0, WIM_COMPRESS_LZX, nullptr);
        ASSERT_NE(wim, nullptr) << WIMGetLastError();
        WimHandle captured = WIMCaptureImage(wim, p.mode == Mode::Ntfs ? "D:" : "S:", 0);
        ASSERT_NE(captured, nullptr) << WIMGetLastError();
        WIMCloseHandle(captured);
        WIMCloseHandle(wim);

        if (p.mode == Mode::Ntfs) {
            // What the image was captured from has to go, or its entries would mix with the disk
            // layout and the intended conflicts would not arise.
            ASSERT_EQ(RunTool("rm", {"-rf", root + "/w"}), 0);
        }
        ASSERT_NO_FATAL_FAILURE(Build(root + "/w", p.c->layout->disk));
        wimPath = "E:\\sys.wim";
        if (p.c->fault == Fault::WimInside) {
            // The copy is taken after both handles are closed and before the digests, so that the
            // WIM file counts as part of the target that must stay unchanged. Its folder "w/file"
            // comes from the disk layout's "file/one.txt".
            ASSERT_TRUE(QFile::copy(backups + "/sys.wim", root + "/w/file/sys.wim"));
            wimPath = "D:\\w\\file\\sys.wim";
        }
        before = DigestTree(root);
        // A digest of "w" alone can be compared directly with the "w" found below the aside folder
        // later.
        beforeW = DigestTree(root + "/w");
        outsideBefore = DigestTree(outside);
    }

    // The hook is global and one of them captures this fixture. An assertion that ends the test
    // early skips the reset in its body, so the hook is cleared here as well.
    void TearDown() override { fs::SetFaultHook(nullptr); }

    // Making an existing folder again counts as success, so entries may share parents in any
    // order. Being fatal, the checks need a void function and a caller that looks for failures.
    void Build(const QString& folder, const std::vector<Entry>& entries) {
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const Entry& e : entries) {
            const QString path = folder + '/' + e.path;
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
            switch (e.kind) {
                case Kind::File:
                    ASSERT_TRUE(WriteHostFile(path, e.content));
                    break;
                case Kind::Folder:
                    ASSERT_TRUE(QDir().mkpath(path));
                    break;
                case Kind::Junction:
                    ASSERT_TRUE(QDir().mkpath(path));
                    ASSERT_TRUE(SetXattr(path, "system.ntfs_reparse_data",
                                         JunctionReparseData(QStringLiteral("C:\\Users"))));
                    break;
                case Kind::Link:
                    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                                        QFile::encodeName(path).constData()),
                              0);
                    break;
            }
        }
    }

    // Each path is examined without following links, so a link left where a file or folder belongs
    // fails the check.
    void ExpectImageEntries() {
        for (const Entry& e : GetParam().c->layout->image) {
            const QString path = root + "/w/" + e.path;
            SCOPED_TRACE(path.toStdString());
            const struct stat st = LinkStat(path);
            switch (e.kind) {
                case Kind::File:
                    EXPECT_TRUE(S_ISREG(st.st_mode));
                    EXPECT_EQ(Contents(path), e.content);
                    break;
                case Kind::Folder:
                    EXPECT_TRUE(S_ISDIR(st.st_mode));
                    break;
                // The reparse tag 0xA0000003 is stored low byte first, so its four bytes read
                // 030000a0 in hex.
                case Kind::Junction:
                    // A reparse point on the volume, a link in a folder.
                    if (GetParam().mode == Mode::Ntfs)
                        EXPECT_EQ(ReparseData(path).left(4).toHex(), "030000a0");
                    else
                        EXPECT_TRUE(S_ISLNK(st.st_mode));
                    break;
                case Kind::Link:
                    EXPECT_TRUE(S_ISLNK(st.st_mode));
                    break;
            }
        }
    }

    // Members are destroyed in reverse order, so the environment that maps a drive to the mount
    // point goes before the volume does.
    std::unique_ptr<NtfsVolume> volume;
    std::unique_ptr<TestEnvironment> env;
    QString root, backups, outside, wimPath;
    QStringList moves;  // what the fault hook saw moved
    TreeDigest before, beforeW, outsideBefore;
};

TEST_P(KindConflictsTest, MovedAsideOrNothingChanges) {
    const Case& c = *GetParam().c;
    switch (c.fault) {
        case Fault::AsideFolder:
            // The folder's name ends in the time of the apply, which the test cannot know, so the
            // hook matches the beginning. Other folders can still be made.
            fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
                return op == fs::FileOperation::CreateDirectory &&
                               path.startsWith(QStringLiteral("D:\\还原前的文件"))
                           ? fs::Error::AccessDenied
                           : fs::Error::None;
            });
            break;
        case Fault::SecondMove:
            // Each move is noted by its source path before the answer is given, so the refused one
            // is in the list too.
            fs::SetFaultHook([this](fs::FileOperation op, const QString& path) {
                if (op != fs::FileOperation::Move) return fs::Error::None;
                moves << path;
                return path == QStringLiteral("D:\\w\\file") ? fs::Error::SharingViolation
                                                             : fs::Error::None;
            });
            break;
        case Fault::None:
        case Fault::WimInside:
            break;
    }
    WimHandle wim = WIMCreateFile(wimPath, GENERIC_READ, WIM_OPEN_EXISTING, 0, 0, nullptr);
    ASSERT_NE(wim, nullptr) << WIMGetLastError();
    WimHandle image = WIMLoadImage(wim, 1);
    ASSERT_NE(image, nullptr) << WIMGetLastError();
    // Created after the image is loaded, so it is not registered while the WIM is opened.
    Recorder recorder;
    // A starting value that is not empty shows that a failed apply clears the string and does not
    // merely leave it alone.
    QString aside = "not set";
    const bool applied = WIMApplyImage(image, "D:\\", WIM_FLAG_VERIFY | WIM_FLAG_INDEX, &aside);
    // The code is fetched right after the apply, before closing the handles can change it.
    const uint32_t error = WIMGetLastError();
    fs::SetFaultHook(nullptr);
    WIMCloseHandle(image);
    WIMCloseHandle(wim);
    const std::vector<Message> errors = recorder.of(WIM_MSG_ERROR);

    const TreeDigest outsideNow = DigestTree(outside);
    EXPECT_TRUE(outsideNow == outsideBefore)
        << DigestDifference(outsideBefore, outsideNow).toStdString();

    if (c.fault != Fault::None) {
        EXPECT_FALSE(applied);
        EXPECT_TRUE(aside.isEmpty()) << aside.toStdString();
        const TreeDigest now = DigestTree(root);
        EXPECT_TRUE(now == before) << DigestDifference(before, now).toStdString();
        // The checks below index errors[0], so a wrong count has to end the test here.
        ASSERT_EQ(errors.size(), 1u);
        switch (c.fault) {
            case Fault::AsideFolder:
                EXPECT_EQ(error, ERROR_ACCESS_DENIED);
                EXPECT_TRUE(errors[0].path.startsWith(QStringLiteral("D:\\还原前的文件 ")))
                    << errors[0].path.toStdString();
                break;
            case Fault::SecondMove:
                // The first entry went aside, and came back.
                ASSERT_EQ(moves.size(), 3) << moves.join(" | ").toStdString();
                // The three moves are "fid" going aside, "file" being refused, and "fid" coming
                // back from the aside folder, which is why the third source path lies there.
                EXPECT_EQ(moves[0], "D:\\w\\fid");
                EXPECT_TRUE(moves[2].startsWith(QStringLiteral("D:\\还原前的文件 ")) &&
                            moves[2].endsWith(QStringLiteral("\\w\\fid")))
                    << moves[2].toStdString();
                [[fallthrough]];
            // No hook is set for this case: the refusal comes from the open WIM file in the
            // folder. It must look the same as the injected sharing violation, hence the shared
            // checks.
            case Fault::WimInside:
                EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
                EXPECT_EQ(errors[0].path, "D:\\w\\file");
                break;
            case Fault::None:
                break;
        }
        EXPECT_EQ(errors[0].value, error);
        return;
    }

    ASSERT_TRUE(applied) << error;
    // A successful apply must not report errors either; each one is listed so that a failure names
    // its path.
    for (const Message& m : errors)
        ADD_FAILURE() << "error " << m.path.toStdString() << " " << m.value;
    // The pattern is the fixed name, a date and a time with dots, since Windows names cannot hold
    // colons. Its end anchor also rules out a suffix such as " (2)", which has no cause here.
    static const QRegularExpression name(
        QStringLiteral("^D:\\\\还原前的文件 \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d$"));
    ASSERT_TRUE(name.match(aside).hasMatch()) << aside.toStdString();
    // Every conflicting entry below the aside folder as it was, at its own path.
    const QString asideHost = root + '/' + aside.mid(3);
    // The aside path is a Windows one; dropping its first three characters, "D:\", leaves the part
    // to add to the host root.
    const TreeDigest moved = DigestTree(asideHost + "/w");
    EXPECT_TRUE(moved == beforeW) << DigestDifference(beforeW, moved).toStdString();
    EXPECT_EQ(QDir(asideHost).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList{"w"});
    ExpectImageEntries();
}

INSTANTIATE_TEST_SUITE_P(Conflicts, KindConflictsTest, ::testing::ValuesIn(Params()), ParamName);

// The aside folder never takes a name the image holds at its root: the image's folder of
// that name is written as it is, and what was moved aside stays apart from it.
TEST(AsideFolderTest, NameTheImageHoldsIsLeftToTheImage) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString root = env.addDrive('D');
    const QString source = env.addDrive('S');
    env.addDrive('E');
    // Every name the next minute and a half could give.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList taken;
    // Names change once a second, so 93 of them, from two seconds back to 90 ahead, cover the
    // apply as long as it starts within that time.
    for (int s = -2; s <= 90; ++s) taken << AsideFolderName(now.addSecs(s));
    for (const QString& name : taken)
        ASSERT_TRUE(WriteHostFile(source + '/' + name + "/img.txt", "img"));
    ASSERT_TRUE(WriteHostFile(source + "/a/f.txt", "image f"));
    ASSERT_TRUE(WriteHostFile(root + "/a", "disk a"));
    WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS, 0,
                                  WIM_COMPRESS_LZX, nullptr);
    ASSERT_NE(wim, nullptr) << WIMGetLastError();
    WimHandle image = WIMCaptureImage(wim, "S:", 0);
    ASSERT_NE(image, nullptr) << WIMGetLastError();
    QString aside;
    const bool applied = WIMApplyImage(image, "D:\\", 0, &aside);
    WIMCloseHandle(image);
    WIMCloseHandle(wim);
    ASSERT_TRUE(applied) << WIMGetLastError();
    ASSERT_TRUE(aside.endsWith(" (2)")) << aside.toStdString();
    // Taking "D:\" off the front and the four characters of " (2)" off the end must leave one of
    // the image's names. That shows the suffix came from a real clash.
    EXPECT_TRUE(taken.contains(aside.mid(3).chopped(4))) << aside.toStdString();
    EXPECT_EQ(Contents(root + '/' + aside.mid(3) + "/a"), "disk a");
    EXPECT_EQ(Contents(root + "/a/f.txt"), "image f");
    // A single entry in each of these folders shows that nothing moved aside landed in one of
    // them.
    for (const QString& name : taken)
        EXPECT_EQ(QDir(root + '/' + name).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{"img.txt"})
            << name.toStdString();
}

// A folder made below the aside folder for a conflict's path is no more open to others than
// the folder it stands for: what was closed to them stays closed.
TEST(AsideFolderTest, FolderOnTheWayIsNoMoreOpenThanItsOriginal) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString root = env.addDrive('D');
    const QString source = env.addDrive('S');
    env.addDrive('E');
    ASSERT_TRUE(WriteHostFile(source + "/closed/a/f.txt", "image f"));
    ASSERT_TRUE(WriteHostFile(root + "/closed/a", "disk a"));
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/closed").constData(), 0710), 0);
    WimHandle wim = WIMCreateFile("E:\\sys.wim", GENERIC_READ | GENERIC_WRITE, WIM_OPEN_ALWAYS, 0,
                                  WIM_COMPRESS_LZX, nullptr);
    ASSERT_NE(wim, nullptr) << WIMGetLastError();
    WimHandle image = WIMCaptureImage(wim, "S:", 0);
    ASSERT_NE(image, nullptr) << WIMGetLastError();
    QString aside;
    // The image's own mode for the folder comes with it: only the aside folder is looked at.
    const bool applied = WIMApplyImage(image, "D:\\", 0, &aside);
    WIMCloseHandle(image);
    WIMCloseHandle(wim);
    ASSERT_TRUE(applied) << WIMGetLastError();
    ASSERT_FALSE(aside.isEmpty());
    const QString closed = root + '/' + aside.mid(3) + "/closed";
    // The mask 0777 & ~0710 is 0067, the bits the original withholds. A mode of 0700 passes and
    // 0755 fails with 0045. A missing folder has mode 0 and passes here, but the content check
    // after it fails.
    EXPECT_EQ(LinkStat(closed).st_mode & 0777 & ~0710, 0u) << std::oct << LinkStat(closed).st_mode;
    EXPECT_EQ(Contents(closed + "/a"), "disk a");
}

// The imaging names host failures with the platform's own codes.
TEST(ImagingErrors, ErrnoCodesAreThePlatformsOwn) {
    // Even an errno of 0 must turn into an error code, so that a failure is not reported as
    // success.
    EXPECT_EQ(ErrorFromErrno(0), ERROR_GEN_FAILURE);
    EXPECT_EQ(ErrorFromErrno(ENOTEMPTY), ERROR_DIR_NOT_EMPTY);
    for (int err = 1; err < 134; ++err)
        EXPECT_EQ(ErrorFromErrno(err), fs::WindowsErrorFromErrno(err)) << err;
}

}  // namespace
