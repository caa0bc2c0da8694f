/*
 * Measures folder trees with FolderSize and checks how hard-link listings are split, fetched and
 * retried after a failure. The trees are built through host paths on a test drive D: and measured
 * through Windows paths, with the default threads, on a single thread, or with read rights taken
 * away. Rights belong to a thread, so an arena observer drops them as a thread enters and restores
 * them as it leaves, and the measuring helper waits for the last one before it returns. Message
 * boxes go to a recording sink, and the external tools' command lines go to a log, so tests can
 * compare both.
 */
#include "toolkit/folder_size.h"

#include "platform/files.h"
#include "support/test_environment.h"
#include "toolkit/messages.h"
#include "toolkit/tasks.h"
#include "toolkit/tool_log.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#pragma pop_macro("emit")

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Typed as 64 bits, so products such as 5 * GiB do not overflow an int.
constexpr uint64_t GiB = uint64_t(1) << 30;

// Records every message box and answers OK.
class RecordingMessages final : public tw::MessageSink {
  public:
    int showMessage(const tw::Message& message) override {
        // Folders are walked on several threads, and more than one may report at the same time.
        // The tests read the lists without the lock, but only after the walk has returned.
        std::lock_guard lock(mutex_);
        texts.append(message.text);
        captions.append(message.caption);
        styles.append(message.style);
        return tw::kIdOk;
    }
    // The lists grow together, so the same index in each belongs to the same message.
    QStringList texts, captions;
    QList<unsigned> styles;

  private:
    std::mutex mutex_;
};

// Every thread that works in the arena gives up the right to read any folder (as root); the
// right comes back when it leaves.
class WithoutReadRights final : public tbb::task_scheduler_observer {
  public:
    explicit WithoutReadRights(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
        // libtbb calls the observer from its threads: its members are ready before that.
        tw::SanitizerRelease(this);
        // Callbacks may start as soon as this runs, so it has to stay the last statement of the
        // constructor.
        observe(true);
    }
    // Callbacks are switched off before the mutex and the counter are destroyed.
    ~WithoutReadRights() override { observe(false); }
    // setfsuid affects only the calling thread, so each thread has to make the call itself.
    // Leaving uid 0 also takes away root's power to pass file permissions, without which a folder
    // with mode 0 would still open. When the tests do not run as root, mode 0 already shuts the
    // caller out.
    void on_scheduler_entry(bool) override {
        tw::SanitizerAcquire(this);
        if (::geteuid() == 0) ::setfsuid(65534);
        std::lock_guard lock(mutex_);
        ++inside_;
    }
    void on_scheduler_exit(bool) override {
        // The rights come back before the count drops, so a waiter that sees zero knows that every
        // thread has its rights again.
        if (::geteuid() == 0) ::setfsuid(0);
        std::lock_guard lock(mutex_);
        --inside_;
        left_.notify_all();
    }
    // Waits until every thread has left the arena (and so has its rights back).
    bool waitUntilAllLeft() {
        std::unique_lock lock(mutex_);
        // The limit turns a thread that never leaves into a failed check instead of a test that
        // hangs.
        return left_.wait_for(lock, std::chrono::seconds(60), [this] { return inside_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable left_;
    // Threads now in the arena, guarded by mutex_.
    int inside_ = 0;
};

// FolderSize as a lesser user, on every thread the walk uses.
uint64_t SizeWithoutReadRights(const QString& folder, tw::MessageSink* messages) {
    // An arena of its own keeps the loss of rights away from work elsewhere in the process. The
    // observer is attached before any work enters, so no thread can walk with full rights.
    tbb::task_arena arena;
    arena.initialize();
    WithoutReadRights observer(arena);
    uint64_t size = 0;
    // Runs on a thread of its own so that the test's thread keeps root throughout; it needs those
    // rights afterwards to restore the folder modes.
    std::thread measure([&] {
        if (::geteuid() == 0) ::setfsuid(65534);
        arena.execute([&] { size = tw::FolderSize(folder, messages); });
    });
    measure.join();
    // Worker threads may linger in the arena after execute returns. Waiting here makes sure they
    // have their rights back before the observer is destroyed.
    EXPECT_TRUE(observer.waitUntilAllLeft());
    return size;
}

class Sizes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok()) << env_.error().toStdString();
        drive_ = env_.addDrive(QLatin1Char('D'));
    }
    QString host(const QString& relative) const { return drive_ + QLatin1Char('/') + relative; }
    // Creates a file of the given length without writing data, so tests can use sizes of several
    // GiB. Parent folders are made on demand.
    void file(const QString& relative, qint64 size) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(host(relative)).absolutePath()));
        QFile f(host(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));  // sparse: no blocks for the length
    }
    void hardLink(const QString& existing, const QString& relative) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(host(relative)).absolutePath()));
        ASSERT_EQ(::link(QFile::encodeName(host(existing)).constData(),
                         QFile::encodeName(host(relative)).constData()),
                  0);
    }

    tw::testing::TestEnvironment env_;
    QString drive_;
};

TEST_F(Sizes, FullSixtyFourBitSumCountingEveryNameNeverFollowingLinks) {
    // 3 GiB and 2 GiB together exceed 32 bits, so a sum kept in a narrower type would come out
    // wrong.
    file(QStringLiteral("big/a/three.bin"), qint64(3 * GiB));
    file(QStringLiteral("big/b/c/two.bin"), qint64(2 * GiB));
    file(QStringLiteral("big/small.txt"), 10);
    file(QStringLiteral("big/empty.txt"), 0);
    ASSERT_TRUE(QDir().mkpath(host(QStringLiteral("big/d/e/f"))));
    hardLink(QStringLiteral("big/small.txt"), QStringLiteral("big/d/small-again.txt"));
    // Links to outside count nothing and are not entered.
    const QString outside = env_.makeFolder(QStringLiteral("outside"));
    ASSERT_TRUE(QFile(outside + QStringLiteral("/huge")).open(QIODevice::WriteOnly));
    // The 7 GiB behind the links would stand out clearly in the total if either link were
    // followed.
    ASSERT_TRUE(QFile(outside + QStringLiteral("/huge")).resize(qint64(7 * GiB)));
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(host(QStringLiteral("big/outside"))).constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + QStringLiteral("/huge")).constData(),
                        QFile::encodeName(host(QStringLiteral("big/d/huge-link"))).constData()),
              0);

    RecordingMessages messages;
    // 5 GiB from the two big files, 10 bytes for small.txt and 10 more for its second name; the
    // empty file and the empty folders add nothing.
    const uint64_t expected = 5 * GiB + 20;
    EXPECT_EQ(tw::FolderSize(QStringLiteral("D:\\big"), &messages), expected);
    EXPECT_EQ(tw::FolderSize(QStringLiteral("D:\\big\\"), &messages), expected);
    EXPECT_EQ(tw::FolderSize(QStringLiteral("d:\\BIG"), &messages), expected);  // Windows names
    // Only the second name of small.txt counts here; huge-link in the same folder is skipped.
    EXPECT_EQ(tw::FolderSize(QStringLiteral("D:\\big\\d"), &messages), 10u);
    EXPECT_TRUE(messages.texts.isEmpty());
}

TEST_F(Sizes, NotAFolderCountsZeroSilently) {
    file(QStringLiteral("plain.bin"), 4096);
    // A link back to the drive's own root. If it were entered, the walk would go round in circles.
    ASSERT_EQ(::symlink(QFile::encodeName(drive_).constData(),
                        QFile::encodeName(host(QStringLiteral("loop"))).constData()),
              0);
    RecordingMessages messages;
    // In turn: a file, a missing path, a link to a folder, a drive that is not mapped, and a path
    // without a drive. Each gives 0 and no message.
    for (const char* path : {"D:\\plain.bin", "D:\\missing", "D:\\loop", "Q:\\", "relative"})
        EXPECT_EQ(tw::FolderSize(QString::fromUtf8(path), &messages), 0u) << path;
    EXPECT_TRUE(messages.texts.isEmpty());
    // The root of the drive can be measured too, and the link in it adds nothing to the 4096 bytes
    // of plain.bin. The sink may be null here, as there is nothing to report.
    EXPECT_EQ(tw::FolderSize(QStringLiteral("D:\\"), nullptr), 4096u);
}

TEST_F(Sizes, UnopenableFolderShowsItsMessageAndTheRestCounts) {
    file(QStringLiteral("tree/ok/a.bin"), 100);
    file(QStringLiteral("tree/shut/hidden.bin"), 1000);
    file(QStringLiteral("tree/also-shut/x.bin"), 1000);
    file(QStringLiteral("tree/b.bin"), 5);
    // Mode 0 is set only after the files inside exist, since a caller without root's rights could
    // no longer create them.
    for (const char* shut : {"tree/shut", "tree/also-shut"})
        ASSERT_EQ(::chmod(QFile::encodeName(host(QString::fromUtf8(shut))).constData(), 0), 0);

    // The temporary folders must stay passable for the lesser user.
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(drive_).absolutePath()).constData(), 0755), 0);

    RecordingMessages messages;
    const uint64_t size = SizeWithoutReadRights(QStringLiteral("D:\\tree"), &messages);
    // Opened again before the checks, so the folders can be removed whatever the result.
    for (const char* shut : {"tree/shut", "tree/also-shut"})
        ::chmod(QFile::encodeName(host(QString::fromUtf8(shut))).constData(), 0755);

    // 100 from ok/a.bin and 5 from b.bin; the two shut folders add nothing.
    EXPECT_EQ(size, 105u);
    // Both messages have the same text, so the order in which threads reach the folders does not
    // matter.
    EXPECT_EQ(messages.texts, QStringList({QStringLiteral("文件夹无法打开！"),
                                           QStringLiteral("文件夹无法打开！")}));
    EXPECT_EQ(messages.captions, QStringList({QString(), QString()}));  // the application's name
    EXPECT_EQ(messages.styles, QList<unsigned>({tw::kMbOk, tw::kMbOk}));
}

// FolderSize on one thread: the walk's tasks all run on the caller.
uint64_t SizeOnOneThread(const QString& folder, tw::MessageSink* messages) {
    // With a limit of one, the calling thread takes the only slot and no worker can join.
    tbb::task_arena single(1);
    uint64_t size = 0;
    single.execute([&] { size = tw::FolderSize(folder, messages); });
    return size;
}

// A wide and deep tree whose files have names in many subtrees, with links to folders inside
// and outside it: every name counts, no link is entered, on any number of threads.
TEST_F(Sizes, WideDeepTreeWithLinksAcrossSubtreesCountsTheSameOnAnyThreads) {
    uint64_t expected = 0;
    QStringList originals;
    for (int a = 0; a < 12; ++a) {
        QString deep = QStringLiteral("wide/a%1").arg(a);
        // Chains are 3 to 7 folders deep, which gives the subtrees uneven amounts of work.
        for (int level = 0; level < 3 + a % 5; ++level) {
            deep += QStringLiteral("/l%1").arg(level);
            for (int f = 0; f < 6; ++f) {
                // Lengths lie between 1 and 5000 and vary with the position; a=1, level=0, f=0
                // gives 1 + 7919 % 5000 = 2920. A file that is missed or counted twice therefore
                // changes the sum.
                const qint64 length = 1 + (a * 7919 + level * 104729 + f * 31) % 5000;
                file(deep + QStringLiteral("/f%1.dll").arg(f), length);
                expected += uint64_t(length);
                if (f == 0) originals << deep + QStringLiteral("/f0.dll");
            }
        }
    }
    // Each first file gets three more names in other subtrees; each name counts in full.
    for (qsizetype i = 0; i < originals.size(); ++i) {
        const qint64 length = QFileInfo(host(originals[i])).size();
        for (int k = 1; k <= 3; ++k) {
            // originals holds 57 entries, one for each folder level, and a chain has at most 7 of
            // them. Steps of 7, 14 and 21 therefore always land in another subtree.
            const QString other = originals[(i + k * 7) % originals.size()];
            // The name carries both i and k, so no two links can clash in one folder.
            hardLink(originals[i],
                     QFileInfo(other).path() + QStringLiteral("/link%1-%2.dll").arg(i).arg(k));
            expected += uint64_t(length);
        }
    }
    ASSERT_EQ(::symlink(QFile::encodeName(host(QStringLiteral("wide/a0"))).constData(),
                        QFile::encodeName(host(QStringLiteral("wide/a5/junction"))).constData()),
              0);
    // A relative target is resolved from the link's own folder: from wide/a2/l0, "../../a1" leads
    // to wide/a1.
    ASSERT_EQ(
        ::symlink("../../a1", QFile::encodeName(host(QStringLiteral("wide/a2/l0/up"))).constData()),
        0);

    RecordingMessages messages;
    EXPECT_EQ(tw::FolderSize(QStringLiteral("D:\\wide"), &messages), expected);
    EXPECT_EQ(SizeOnOneThread(QStringLiteral("D:\\wide"), &messages), expected);
    // Repeated because the split of work between threads can differ from run to run, while the sum
    // must not.
    for (int round = 0; round < 5; ++round)
        ASSERT_EQ(tw::FolderSize(QStringLiteral("D:\\wide"), &messages), expected);
    EXPECT_TRUE(messages.texts.isEmpty());
}

// Unreadable folders deep in several subtrees: one message for each, the rest counted.
TEST_F(Sizes, UnreadableFoldersDeepDownEachShowOneMessage) {
    uint64_t readable = 0;
    QStringList shut;
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 4; ++b) {
            const QString folder = QStringLiteral("tree/a%1/b%2/c").arg(a).arg(b);
            file(folder + QStringLiteral("/x.bin"), 10 + a);
            // Picks 11 of the 32 folders. The hidden 1000 bytes are left out of readable, while
            // x.bin beside each shut folder still counts.
            if ((a + b) % 3 == 0) {
                file(folder + QStringLiteral("/inner/hidden.bin"), 1000);
                shut << folder + QStringLiteral("/inner");
            }
            readable += uint64_t(10 + a);
        }
    }
    for (const QString& folder : shut)
        ASSERT_EQ(::chmod(QFile::encodeName(host(folder)).constData(), 0), 0);
    // The folder above the drive must let the lesser user pass, or the walk could not reach the
    // tree at all.
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(drive_).absolutePath()).constData(), 0755), 0);

    RecordingMessages messages;
    const uint64_t size = SizeWithoutReadRights(QStringLiteral("D:\\tree"), &messages);
    for (const QString& folder : shut) ::chmod(QFile::encodeName(host(folder)).constData(), 0755);
    EXPECT_EQ(size, readable);
    // One message for each of the 11 shut folders, none missing and none repeated.
    EXPECT_EQ(messages.texts.size(), shut.size());
    for (const QString& text : messages.texts) EXPECT_EQ(text, QStringLiteral("文件夹无法打开！"));
}

TEST(HardLinkListing, SplitsAtCarriageReturns) {
    // A line counts only when a carriage return ends it, so a tail without one is dropped. The
    // character after the return is skipped unseen: in "\x\ry\r\n" the y is lost and the next line
    // is empty.
    const struct {
        const char* output;
        QStringList lines;
    } cases[] = {
        {"\\a\\one.dll\r\n\\b\\two.dll\r\n", {"\\a\\one.dll", "\\b\\two.dll"}},
        {"\\a\r\n\\tail without CR", {"\\a"}},
        {"\\a\r\n\r\n\\b\r\n", {"\\a", "\\b"}},
        {"\\only CR\r", {"\\only CR"}},
        {"\\x\ry\r\n", {"\\x", ""}},  // the character after a CR is skipped, whatever it is
        {"", {}},
    };
    for (const auto& c : cases) {
        // Empty lines are not returned, so an empty entry in the table only marks where one arises
        // and is filtered out here.
        QStringList expected;
        for (const QString& line : c.lines)
            if (!line.isEmpty()) expected << line;
        EXPECT_EQ(tw::SplitHardLinkListing(QString::fromUtf8(c.output)), expected) << c.output;
    }
}

TEST_F(Sizes, ListHardLinksGivesEveryNameWithoutTheDrive) {
    tw::testing::ToolLog tools;
    ASSERT_TRUE(tools.ok()) << tools.error().toStdString();
    file(QStringLiteral("Windows/System32/kernel32.dll"), 300);
    hardLink(QStringLiteral("Windows/System32/kernel32.dll"),
             QStringLiteral("Windows/WinSxS/x86_kernel 1/kernel32.dll"));
    hardLink(QStringLiteral("Windows/System32/kernel32.dll"), QStringLiteral("third name.dll"));
    file(QStringLiteral("Windows/System32/other.dll"), 300);

    QStringList links;
    ASSERT_TRUE(tw::ListHardLinks(QStringLiteral("D:\\Windows\\System32\\kernel32.dll"), &links));
    // Sorted so that the check does not depend on the order in which the tool lists the names.
    links.sort();
    EXPECT_EQ(links, QStringList({QStringLiteral("\\Windows\\System32\\kernel32.dll"),
                                  QStringLiteral("\\Windows\\WinSxS\\x86_kernel 1\\kernel32.dll"),
                                  QStringLiteral("\\third name.dll")}));
    // The first attempt worked, so neither takeown nor cacls may have run.
    EXPECT_EQ(tools.take(), QStringList({QStringLiteral("fsutil.exe hardlink list "
                                                        "D:\\Windows\\System32\\kernel32.dll")}));

    ASSERT_TRUE(tw::ListHardLinks(QStringLiteral("D:\\Windows\\System32\\other.dll"), &links));
    // The three names from the previous call are gone: the list is replaced, not extended.
    EXPECT_EQ(links, QStringList({QStringLiteral("\\Windows\\System32\\other.dll")}));
    // Discards the command just logged, so the next check sees only its own.
    tools.take();

    // A file the tool may not read: ownership and access are taken, then the listing works.
    const QString denied = QStringLiteral("D:\\Windows\\System32\\other.dll");
    // Skipped quietly where the file system or the account cannot set the flag.
    if (tw::platform::SetProtectionFlags(denied, true, false)) {
        ASSERT_TRUE(tw::ListHardLinks(denied, &links));
        EXPECT_EQ(links, QStringList({QStringLiteral("\\Windows\\System32\\other.dll")}));
        // The exact sequence matters: a failed listing, ownership, then access, and one more
        // listing.
        EXPECT_EQ(tools.take(),
                  QStringList(
                      {QStringLiteral("fsutil.exe hardlink list ") + denied,
                       QStringLiteral("takeown.exe /f ") + denied,
                       QStringLiteral("cacls.exe ") + denied + QStringLiteral(" /e /g everyone:f"),
                       QStringLiteral("fsutil.exe hardlink list ") + denied}));
        // The grant normally lifts the flag already; this covers the case where it did not, so the
        // file can still be deleted.
        tw::platform::ClearProtectionFlags(denied);
    }

    // A listing that keeps failing gives up after one ownership attempt.
    links = QStringList({QStringLiteral("stale")});
    // The list starts with an old entry to show that a failure empties it, so callers cannot
    // mistake leftovers for results.
    EXPECT_FALSE(tw::ListHardLinks(QStringLiteral("D:\\missing.dll"), &links));
    EXPECT_TRUE(links.isEmpty());
    EXPECT_EQ(tools.take(),
              QStringList({QStringLiteral("fsutil.exe hardlink list D:\\missing.dll"),
                           QStringLiteral("takeown.exe /f D:\\missing.dll"),
                           QStringLiteral("cacls.exe D:\\missing.dll /e /g everyone:f"),
                           QStringLiteral("fsutil.exe hardlink list D:\\missing.dll")}));
}

}  // namespace
