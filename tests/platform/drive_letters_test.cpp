// Drive letters kept by volume identity across runs: real NTFS image volumes mounted through
// ntfs-3g coming and going, host folders, letters given for one run, the store on disk.
#include "platform/drives.h"
#include "platform/image_mounts.h"
#include "platform/remembered_drives.h"
#include "platform/system.h"
#include "platform/volume_identity.h"
#include "support/image_volume.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>

namespace {

using namespace tw::platform;
using tw::testing::BlkidUuid;
using tw::testing::ImageVolume;
using tw::testing::MountImage;
using tw::testing::SetNtfsSerial;
using tw::testing::TestEnvironment;
using tw::testing::UnmountImage;
using tw::testing::WriteHostFile;

// A start of the program: the map as the store and the host give it, nothing inherited.
bool Start(QString* error, const QStringList& options = {}) {
    qunsetenv("TARNWICK_DRIVES");
    // Each call stands for a new run within the same process. The map must be built afresh: a
    // letter given only by an option of an earlier start must not survive into this one.
    return InitialisePlatform(options, error);
}

// The letters D: to Y: mapped now, with their folders.
std::map<QChar, QString> MappedLetters() {
    std::map<QChar, QString> letters;
    // Stops before Z:, which names the host's "/", and begins after C:, so tests can compare the
    // whole result with just the letters they expect and notice an extra one.
    for (char16_t c = u'D'; c <= u'Y'; ++c)
        if (const QString dir = DriveMap::instance().hostDir(QChar(c)); !dir.isEmpty())
            letters[QChar(c)] = dir;
    return letters;
}

class DriveLettersTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << env.error().toStdString(); }
    // The environment belongs to the process and outlives the test, so the folders set by the
    // volume test are replaced here before another test starts. This runs after a skip or a failed
    // assertion too.
    void TearDown() override { qputenv("TARNWICK_DETECT_VOLUMES", "0"); }
    TestEnvironment env;
};

// Plays a series of program starts with three volumes and four mount points. The steps share one
// store, so each depends on the letters handed out before it, and their order matters.
TEST_F(DriveLettersTest, VolumesKeepTheirLettersWhateverComesAndGoes) {
    std::vector<std::unique_ptr<ImageVolume>> volumes;
    for (int i = 0; i < 3; ++i) {
        volumes.push_back(std::make_unique<ImageVolume>(ImageVolume::Kind::Ntfs, 8));
        // Hosts that can't mount the image skip the test instead of failing it.
        if (!volumes.back()->mounted()) GTEST_SKIP() << volumes.back()->reason().toStdString();
    }
    // Mount points: each volume's own, and a spare one.
    QStringList points, detectBeneath;
    for (const auto& v : volumes) points << v->mountPoint();
    points << env.makeFolder(QStringLiteral("spare/mnt"));
    for (const QString& p : points) detectBeneath << QFileInfo(p).path();
    // Lists the folders above the mount points, joined by colons: for the spare point
    // ".../spare/mnt" it is ".../spare".
    qputenv("TARNWICK_DETECT_VOLUMES", detectBeneath.join(u':').toUtf8());
    std::map<int, int> mounted;  // volume -> point
    for (int i = 0; i < 3; ++i) mounted[i] = i;
    // The volume must be in the map: operator[] would otherwise add it with point 0 and unmount
    // whatever is there.
    auto unmount = [&](int volume) {
        UnmountImage(points[mounted[volume]]);
        mounted.erase(volume);
    };
    // Unmounts what is left even when an assertion returns early. It is declared after volumes and
    // so destroyed before them, which means the mounts go before the image objects do.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        while (!mounted.empty()) unmount(mounted.begin()->first);
    }};
    while (!mounted.empty()) unmount(mounted.begin()->first);
    // Runs only once the images are unmounted, as it changes them on disk. The bytes are 0x11,
    // 0x22 and 0x33, giving each volume a serial of its own.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(SetNtfsSerial(volumes[i]->image(), char(0x11 * (i + 1))));
    QStringList identities;
    for (const auto& v : volumes) {
        const QString uuid = BlkidUuid(v->image());
        ASSERT_FALSE(uuid.isEmpty());
        // Indexed by volume number, which the checks below rely on.
        identities << "uuid:" + uuid;
    }

    // Volume 0 gets D: in the first step, volume 1 gets E: in the second and volume 2 gets F: in
    // the fourth. After that only mount points, order and presence change, and the letters must
    // not. Inserting a step that introduces volumes in another order would shift all later
    // expectations.
    const struct Step {
        std::vector<std::pair<int, int>> mounts;  // volume at point, in mount order
        std::map<int, char> letters;              // volume -> letter
        std::string absent;                       // letters kept for volumes away
    } steps[] = {
        {{{0, 0}}, {{0, 'D'}}, ""},
        {{{0, 0}, {1, 1}}, {{0, 'D'}, {1, 'E'}}, ""},
        {{{1, 1}}, {{1, 'E'}}, "D"},
        // A newcomer never gets the letter of a volume that is away.
        {{{1, 1}, {2, 2}}, {{1, 'E'}, {2, 'F'}}, "D"},
        // Back at another point, mounted after a volume with a later letter.
        {{{2, 2}, {0, 3}}, {{0, 'D'}, {2, 'F'}}, "E"},
        // At the point another volume was last seen at.
        {{{1, 3}}, {{1, 'E'}}, "DF"},
        {{{2, 0}, {1, 1}, {0, 2}}, {{0, 'D'}, {1, 'E'}, {2, 'F'}}, ""},
    };
    int number = 0;
    for (const Step& step : steps) {
        ++number;
        std::map<int, int> wanted(step.mounts.begin(), step.mounts.end());
        // All unmounting comes before any mounting because a point can pass from one volume to
        // another: between the fifth and sixth step, point 3 goes from volume 0 to volume 1. The
        // next iterator is taken first, since unmount erases the current entry.
        for (auto it = mounted.begin(); it != mounted.end();) {
            const auto next = std::next(it);
            if (!wanted.count(it->first) || wanted[it->first] != it->second) unmount(it->first);
            it = next;
        }
        // Walks the vector, not the sorted map, to keep the mount order as written: the last step
        // mounts volumes 2, 1, 0. A volume already at its point stays mounted, so in the fifth
        // step volume 2 remains ahead of volume 0.
        for (const auto& [volume, point] : step.mounts) {
            if (mounted.count(volume)) continue;
            QString said;
            ASSERT_TRUE(MountImage(volumes[volume]->image(), points[point], &said))
                << said.toStdString();
            mounted[volume] = point;
        }
        QString error;
        ASSERT_TRUE(Start(&error)) << "step " << number << ": " << error.toStdString();
        std::map<QChar, QString> expected;
        for (const auto& [volume, letter] : step.letters)
            expected[QChar(letter)] = points[mounted[volume]];
        // Compares the whole map, so a stray extra letter fails as well as a wrong one.
        EXPECT_EQ(MappedLetters(), expected) << "step " << number;
        for (const auto& [volume, letter] : step.letters)
            EXPECT_EQ(DriveMap::instance().identityOf(QChar(letter)), identities[volume])
                << "step " << number;
        for (char letter : step.absent) {
            const auto away = DriveMap::instance().absentVolume(QChar(letter));
            ASSERT_TRUE(away.has_value()) << "step " << number << " " << letter;
            // Volume i holds the letter 'D' + i, so 'E' - 'D' = 1 finds the identity of volume 1.
            EXPECT_EQ(away->identity, identities[letter - 'D']) << "step " << number;
        }
    }
    // A copy of volume 0 (its UUID too), mounted first: no second letter, and D: stays with
    // the one at D:'s last path.
    const QString copy = QFileInfo(points[3]).path() + "/copy.img";
    ASSERT_TRUE(QFile::copy(volumes[0]->image(), copy));
    // Volume 0 has to leave its point so that the copy can be mounted ahead of it.
    unmount(0);
    QString said;
    ASSERT_TRUE(MountImage(copy, points[3], &said)) << said.toStdString();
    // The copy is not one of the numbered volumes, so the cleanup above does not know of it and it
    // needs its own guard.
    struct CopyMount {
        QString point;
        ~CopyMount() { UnmountImage(point); }
    } copyMount{points[3]};
    ASSERT_TRUE(MountImage(volumes[0]->image(), points[2], &said)) << said.toStdString();
    // Recorded so that the cleanup unmounts volume 0 again.
    mounted[0] = 2;
    QString error;
    ASSERT_TRUE(Start(&error)) << error.toStdString();
    // points[3], where the copy is mounted, must not appear under any letter, although it came
    // first and carries the identity that D: is kept for.
    EXPECT_EQ(MappedLetters(),
              (std::map<QChar, QString>{{'D', points[2]}, {'E', points[1]}, {'F', points[0]}}));

    const auto store = LoadRememberedDrives(&error);
    ASSERT_TRUE(store.has_value()) << error.toStdString();
    // The store holds the latest path for each identity, not the first: volume 2 is listed at
    // points[0], where the last step put it. The copy must have added no entry.
    const RememberedDrives expected{{QChar('D'), identities[0], points[2]},
                                    {QChar('E'), identities[1], points[1]},
                                    {QChar('F'), identities[2], points[0]}};
    EXPECT_EQ(*store, expected);
}

TEST_F(DriveLettersTest, FoldersKeepTheirLetterWhileTheyAreTheSameFolder) {
    // Canonical paths make the comparisons independent of links in the environment's own path. The
    // folder has to exist first, because canonicalFilePath returns an empty string otherwise.
    const QString x = QFileInfo(env.makeFolder("x")).canonicalFilePath();
    const QString y = QFileInfo(env.makeFolder("y")).canonicalFilePath();
    QChar letter;
    QString error;
    ASSERT_TRUE(DriveMap::instance().mapRememberedFolder(x, &letter, &error))
        << error.toStdString();
    EXPECT_EQ(letter, QChar('D'));
    ASSERT_TRUE(DriveMap::instance().mapRememberedFolder(y, &letter, &error));
    EXPECT_EQ(letter, QChar('E'));
    // Asking again for a known folder gives back its letter and uses up no new one.
    ASSERT_TRUE(DriveMap::instance().mapRememberedFolder(x, &letter, &error));
    EXPECT_EQ(letter, QChar('D'));

    // Remembered folders that are there are mapped at every start.
    ASSERT_TRUE(Start(&error)) << error.toStdString();
    EXPECT_EQ(MappedLetters(), (std::map<QChar, QString>{{'D', x}, {'E', y}}));

    // A new folder at x's path is another folder: D: stays x's and names nothing now.
    const QString identityOfX = DriveMap::instance().identityOf('D');
    // Renamed rather than deleted: while the old folder exists its inode stays taken, so the
    // folder made next at the same path must get a different one. The path is then equal and only
    // the inode tells the two apart.
    ASSERT_TRUE(QDir().rename(x, x + "-old"));
    ASSERT_TRUE(QDir().mkpath(x));
    ASSERT_TRUE(Start(&error)) << error.toStdString();
    EXPECT_EQ(MappedLetters(), (std::map<QChar, QString>{{'E', y}}));
    const auto away = DriveMap::instance().absentVolume('D');
    ASSERT_TRUE(away.has_value());
    EXPECT_EQ(away->identity, identityOfX);
    EXPECT_EQ(away->path, x);
    ASSERT_TRUE(DriveMap::instance().mapRememberedFolder(x, &letter, &error));
    // D: is still held for the old folder and E: belongs to y, so the new folder at x's path gets
    // the next free letter.
    EXPECT_EQ(letter, QChar('F'));
    EXPECT_TRUE(DriveMap::instance().hostDir('D').isEmpty());
}

TEST_F(DriveLettersTest, GivenLettersMapForTheRunOnly) {
    const QString x = QFileInfo(env.makeFolder("x")).canonicalFilePath();
    const QString other = QFileInfo(env.makeFolder("other")).canonicalFilePath();
    QChar letter;
    QString error;
    ASSERT_TRUE(DriveMap::instance().mapRememberedFolder(x, &letter, &error));
    ASSERT_EQ(letter, QChar('D'));
    // Taken before the override to show later that neither the option nor the refused mapping
    // wrote to the store.
    const auto before = LoadRememberedDrives(&error);

    ASSERT_TRUE(Start(&error, {"D:=" + other})) << error.toStdString();
    EXPECT_EQ(MappedLetters(), (std::map<QChar, QString>{{'D', other}}));
    // D: is in use by the given folder in this run, so it isn't reported as a letter whose volume
    // is away.
    EXPECT_FALSE(DriveMap::instance().absentVolume('D').has_value());
    // x keeps D:, which this run gave to another folder: no second letter for it.
    EXPECT_FALSE(DriveMap::instance().mapRememberedFolder(x, &letter, &error));
    EXPECT_TRUE(error.contains("keeps drive D:, which this run maps to " + other))
        << error.toStdString();
    EXPECT_EQ(LoadRememberedDrives(&error), before);

    // Without the option the remembered folder has its letter back.
    ASSERT_TRUE(Start(&error)) << error.toStdString();
    EXPECT_EQ(MappedLetters(), (std::map<QChar, QString>{{'D', x}}));
}

TEST_F(DriveLettersTest, EveryLetterHeldLeavesNoneForANewFolder) {
    QChar letter;
    QString error;
    // Fills the 22 letters from D: to Y:, and each new folder must get the lowest one still free.
    for (char16_t c = u'D'; c <= u'Y'; ++c) {
        const QString folder =
            QFileInfo(env.makeFolder(QString("f") + QChar(c))).canonicalFilePath();
        ASSERT_TRUE(DriveMap::instance().mapRememberedFolder(folder, &letter, &error));
        EXPECT_EQ(letter, QChar(c));
    }
    const QString last = QFileInfo(env.makeFolder("last")).canonicalFilePath();
    EXPECT_FALSE(DriveMap::instance().mapRememberedFolder(last, &letter, &error));
    EXPECT_TRUE(error.contains("no drive letter left")) << error.toStdString();
    // Z: is not handed out as a last resort and still names the host's root.
    EXPECT_TRUE(DriveMap::instance().hostDir('Z') == "/");
}

TEST_F(DriveLettersTest, ADamagedStoreStopsTheStartAndStaysAsItIs) {
    const QString store = RememberedDrivesFile();
    const QByteArray good = R"({"drives":[{"letter":"D","identity":"uuid:1234","path":"/mnt"}]})";
    // Each case breaks one rule of the store: it must be JSON, drives must be an array, letters
    // run from D to Y, identities are not empty, paths are absolute, and neither a letter nor an
    // identity may occur twice.
    const QByteArray cases[] = {
        "not json",
        R"({"drives":{}})",
        R"({"drives":[{"letter":"C","identity":"uuid:1","path":"/mnt"}]})",
        R"({"drives":[{"letter":"Z","identity":"uuid:1","path":"/mnt"}]})",
        R"({"drives":[{"letter":"D","identity":"","path":"/mnt"}]})",
        R"({"drives":[{"letter":"D","identity":"uuid:1","path":"mnt"}]})",
        R"({"drives":[{"letter":"D","identity":"uuid:1","path":"/a"},)"
        R"({"letter":"D","identity":"uuid:2","path":"/b"}]})",
        R"({"drives":[{"letter":"D","identity":"uuid:1","path":"/a"},)"
        R"({"letter":"E","identity":"uuid:1","path":"/b"}]})",
    };
    for (const QByteArray& bytes : cases) {
        ASSERT_TRUE(WriteHostFile(store, bytes));
        QString error;
        EXPECT_FALSE(Start(&error)) << bytes.toStdString();
        // The message has to name the store's path, so the user can find the file that stopped the
        // start.
        EXPECT_TRUE(error.contains(store)) << error.toStdString();
        QFile file(store);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // A failed start must not replace the file with an empty or repaired store, which would
        // lose the remembered letters.
        EXPECT_EQ(file.readAll(), bytes);
    }
    // The same layout without damage lets the start through, which shows that the refusals above
    // came from the content, and that an earlier failed start doesn't block a later one.
    ASSERT_TRUE(WriteHostFile(store, good));
    QString error;
    EXPECT_TRUE(Start(&error)) << error.toStdString();
    // The remembered volume is away: its letter names nothing.
    EXPECT_TRUE(DriveMap::instance().hostDir('D').isEmpty());
    ASSERT_TRUE(DriveMap::instance().absentVolume('D').has_value());
    EXPECT_EQ(DriveMap::instance().absentVolume('D')->identity, "uuid:1234");
}

TEST(VolumeIdentity, FoldersByPathDeviceAndInodeVolumesByTheirUuid) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok());
    const QString folder = QFileInfo(env.makeFolder("plain")).canonicalFilePath();
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    const QString identity = VolumeIdentityOf(folder);
    // A folder's identity combines device, inode and path, so a change in any of the three makes
    // it another folder.
    EXPECT_EQ(identity, QString("folder:%1:%2:%3").arg(st.st_dev).arg(st.st_ino).arg(folder));
    FolderIdentityParts parts;
    ASSERT_TRUE(ParseFolderIdentity(identity, &parts));
    EXPECT_EQ(parts.path, folder);
    EXPECT_EQ(parts.inode, quint64(st.st_ino));
    EXPECT_TRUE(VolumeIdentityOf(folder + "/missing").isEmpty());

    // A FIFO or a folder is no device: nothing is read, and nothing waits for a writer.
    const QString fifo = folder + "/fifo";
    // Opening a FIFO for reading normally waits until someone writes, so a mistake here would show
    // as a hanging test rather than a failed check.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_TRUE(FileSystemUuidOf(fifo).isEmpty());
    EXPECT_TRUE(FileSystemUuidOf(folder).isEmpty());

    ImageVolume volume(ImageVolume::Kind::Ntfs, 8);
    // Placed after the folder checks, so those still run on hosts that can't mount an image.
    if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
    const QString uuid = BlkidUuid(volume.image());
    ASSERT_FALSE(uuid.isEmpty());
    EXPECT_EQ(VolumeIdentityOf(volume.mountPoint()), "uuid:" + uuid);
    // The UUID can also be read straight from the image, which is a regular file, and must agree
    // with the one found through the mount point.
    EXPECT_EQ(FileSystemUuidOf(volume.image()), uuid);
    // A folder inside the volume is a folder.
    ASSERT_TRUE(QDir().mkpath(volume.mountPoint() + "/inner"));
    // Only the root of a mount stands for the volume. Giving inner folders the volume's UUID would
    // make them all share one identity, and so one letter.
    EXPECT_TRUE(IsFolderIdentity(VolumeIdentityOf(volume.mountPoint() + "/inner")));
}

}  // namespace
