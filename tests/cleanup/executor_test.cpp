#include "cleanup/cleanup_executor.h"

#include "cleanup/catalogue.h"
#include "cleanup/report.h"
#include "cleanup_fixture.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/system.h"
#include "scripted_view.h"
#include "support/image_volume.h"
#include "toolkit/sizes.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

namespace fs = tw::platform;
using tw::CleanupItem;

QByteArray Utf16(const QString& text) {
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    return bytes;
}

bool PendingDeletion(const QString& path) {
    for (const auto& [from, to] : fs::PendingRestartOperations())
        if (from.compare(path, Qt::CaseInsensitive) == 0 && to.isEmpty()) return true;
    return false;
}

class ItemActions : public tw::testing::CleanupTest {
  protected:
    // Files as "path=length" and folders as "path/", below a folder, sorted.
    QStringList tree(const QString& relative) const {
        QStringList out;
        const QString base = host(relative);
        QDirIterator it(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            const QString rel = QDir(base).relativeFilePath(path);
            out << (info.isDir() ? rel + QLatin1Char('/')
                                 : rel + QLatin1Char('=') + QString::number(info.size()));
        }
        out.sort();
        return out;
    }
};

TEST_F(ItemActions, ZeroFileLeavesAnEmptyFileOfTheSameName) {
    file(QStringLiteral("X\\a.log"), QByteArray(100, 'a'));
    file(QStringLiteral("X\\ro.log"), QByteArray(100, 'r'));
    ASSERT_TRUE(fs::SetFileAttributes(QStringLiteral("D:\\X\\ro.log"), fs::kAttrReadOnly));
    EXPECT_TRUE(tw::ZeroFile(QStringLiteral("D:\\X"), QStringLiteral("a.log")));
    EXPECT_TRUE(tw::ZeroFile(QStringLiteral("D:\\X"), QStringLiteral("ro.log")));
    EXPECT_EQ(tree(QStringLiteral("X")), (QStringList{"a.log=0", "ro.log=0"}));
}

TEST_F(ItemActions, ZeroFileFailuresLeaveTheFileOrSayItIsGone) {
    file(QStringLiteral("X\\a.log"), QByteArray(100, 'a'));
    // The placeholder cannot be made: nothing changes.
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::Open && path.endsWith(QStringLiteral(".290"))
                   ? fs::Error::AccessDenied
                   : fs::Error::None;
    });
    EXPECT_FALSE(tw::ZeroFile(QStringLiteral("D:\\X"), QStringLiteral("a.log")));
    EXPECT_EQ(tree(QStringLiteral("X")), QStringList{"a.log=100"});

    // The file's attributes cannot be cleared: the placeholder goes again.
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return (op == fs::FileOperation::Delete || op == fs::FileOperation::SetAttributes) &&
                       path.endsWith(QStringLiteral("a.log"))
                   ? fs::Error::AccessDenied
                   : fs::Error::None;
    });
    EXPECT_FALSE(tw::ZeroFile(QStringLiteral("D:\\X"), QStringLiteral("a.log")));
    EXPECT_EQ(tree(QStringLiteral("X")), QStringList{"a.log=100"});

    // The rename fails after the file went: it is gone, the placeholder keeps its name.
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::Move && path.endsWith(QStringLiteral(".290"))
                   ? fs::Error::AccessDenied
                   : fs::Error::None;
    });
    EXPECT_FALSE(tw::ZeroFile(QStringLiteral("D:\\X"), QStringLiteral("a.log")));
    EXPECT_EQ(tree(QStringLiteral("X")), QStringList{"a.log.290=0"});
}

TEST_F(ItemActions, ZeroTreeSkipsEmptyFiles) {
    file(QStringLiteral("X\\e1"), QByteArray());
    file(QStringLiteral("X\\sub\\e2"), QByteArray());
    const QStringList before = tree(QStringLiteral("X"));
    EXPECT_TRUE(tw::ZeroTree(QStringLiteral("D:\\X")));
    EXPECT_EQ(tree(QStringLiteral("X")), before);

    file(QStringLiteral("X\\sub\\deep\\f"), QByteArray(5, 'f'));
    EXPECT_TRUE(tw::ZeroTree(QStringLiteral("D:\\X")));
    EXPECT_EQ(tree(QStringLiteral("X")),
              (QStringList{"e1=0", "sub/", "sub/deep/", "sub/deep/f=0", "sub/e2=0"}));
    EXPECT_TRUE(tw::ZeroTree(QStringLiteral("D:\\Missing")));
}

TEST_F(ItemActions, DeleteItemFileEscalatesThenLeavesItForTheRestart) {
    file(QStringLiteral("X\\ro.dat"));
    ASSERT_TRUE(fs::SetFileAttributes(QStringLiteral("D:\\X\\ro.dat"), fs::kAttrReadOnly));
    EXPECT_TRUE(tw::DeleteItemFile(QStringLiteral("D:\\X"), QStringLiteral("ro.dat")));
    EXPECT_FALSE(exists(QStringLiteral("X\\ro.dat")));

    file(QStringLiteral("X\\locked.dat"));
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::Delete && path.endsWith(QStringLiteral("locked.dat"))
                   ? fs::Error::SharingViolation
                   : fs::Error::None;
    });
    EXPECT_FALSE(tw::DeleteItemFile(QStringLiteral("D:\\X"), QStringLiteral("locked.dat")));
    EXPECT_TRUE(exists(QStringLiteral("X\\locked.dat")));  // never moved aside
    EXPECT_TRUE(PendingDeletion(QStringLiteral("D:\\X\\locked.dat")));
}

TEST_F(ItemActions, CleanItemByFlags) {
    struct Case {
        uint32_t flags;
        const char* patterns;
        QStringList listed;  // entries of a pre-listed item
        QStringList after;
    };
    const Case cases[] = {
        // Whole folder: files below go, folders stay.
        {0x13, "", {}, {"sub/", "sub/deep/"}},
        {0x03, "", {}, {"sub/", "sub/deep/"}},
        // Whole folder removed.
        {0x07, "", {}, {}},
        // Whole folder zeroed.
        {0x02,
         "",
         {},
         {"a.log=0", "empty.log=0", "keep.txt=0", "sub/", "sub/b.log=0", "sub/deep/",
          "sub/deep/c.log=0"}},
        // Matched files deleted.
        {0x11,
         "*.log|",
         {},
         {"keep.txt=40", "sub/", "sub/b.log=20", "sub/deep/", "sub/deep/c.log=30"}},
        // Matched files longer than 0 bytes zeroed.
        {0x10,
         "*.log|",
         {},
         {"a.log=0", "empty.log=0", "keep.txt=40", "sub/", "sub/b.log=20", "sub/deep/",
          "sub/deep/c.log=30"}},
        // Listed subfolders removed.
        {0x0F, "", {"sub"}, {"a.log=10", "empty.log=0", "keep.txt=40"}},
        // Matched subfolders emptied, removed, zeroed.
        {0x03, "su*|", {}, {"a.log=10", "empty.log=0", "keep.txt=40", "sub/", "sub/deep/"}},
        {0x07, "su*|", {}, {"a.log=10", "empty.log=0", "keep.txt=40"}},
        {0x02,
         "su*|",
         {},
         {"a.log=10", "empty.log=0", "keep.txt=40", "sub/", "sub/b.log=0", "sub/deep/",
          "sub/deep/c.log=0"}},
    };
    for (const Case& c : cases) {
        QDir(host(QStringLiteral("X"))).removeRecursively();
        file(QStringLiteral("X\\a.log"), QByteArray(10, 'a'));
        file(QStringLiteral("X\\empty.log"), QByteArray());
        file(QStringLiteral("X\\keep.txt"), QByteArray(40, 'k'));
        file(QStringLiteral("X\\sub\\b.log"), QByteArray(20, 'b'));
        file(QStringLiteral("X\\sub\\deep\\c.log"), QByteArray(30, 'c'));
        ASSERT_TRUE(fs::SetFileAttributes(QStringLiteral("D:\\X\\sub\\b.log"), fs::kAttrReadOnly));

        CleanupItem item(QStringLiteral("D:\\X"), QStringLiteral("x"), {}, c.flags,
                         QString::fromLatin1(c.patterns));
        for (const QString& entry : c.listed) item.AddEntry(entry);
        item.Measure();
        EXPECT_TRUE(tw::CleanItem(item)) << c.flags << " " << c.patterns;
        EXPECT_EQ(tree(QStringLiteral("X")), c.after) << c.flags << " " << c.patterns;
        if (c.after.isEmpty()) {
            EXPECT_FALSE(exists(QStringLiteral("X"))) << c.flags;
        }
    }
}

TEST_F(ItemActions, CleanItemProcessesEveryEntryWhenOneFails) {
    for (int i = 0; i < 40; ++i) file(QStringLiteral("X\\f%1.chm").arg(i), QByteArray(10, 'x'));
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::Delete && path.endsWith(QStringLiteral("\\f7.chm"))
                   ? fs::Error::SharingViolation
                   : fs::Error::None;
    });
    CleanupItem item(QStringLiteral("D:\\X"), QStringLiteral("x"), {}, 0x11,
                     QStringLiteral("*.chm|"));
    item.Measure();
    ASSERT_EQ(item.entries().size(), 40);
    EXPECT_FALSE(tw::CleanItem(item));
    EXPECT_EQ(tree(QStringLiteral("X")), QStringList{"f7.chm=10"});

    CleanupItem none(QStringLiteral("D:\\X"), QStringLiteral("x"), {}, 0x11,
                     QStringLiteral("*.none|"));
    none.Measure();
    EXPECT_TRUE(tw::CleanItem(none));
}

// RunCleanup on a measured catalogue, with the rows a scan would list.
class Executor : public ItemActions {
  protected:
    void measure() {
        catalogue = tw::BuildCatalogue(state.root);
        for (size_t i = 1; i < catalogue.size(); ++i) catalogue[i]->Measure();
        rows.clear();
        view.rowsWithdrawn();
        std::vector<tw::CleanupRow> shown;
        for (const auto& item : catalogue) {
            if (item->size == 0) continue;
            shown.push_back({item->name, {}, {}, item->path, item->flags, item->size});
            rows.push_back(item.get());
        }
        view.rowsPublished(shown);
    }
    bool run() {
        tw::CleanupRun context{state,
                               catalogue,
                               rows,
                               view,
                               view,
                               failed,
                               storeEntries,
                               log,
                               [this] { boxesAtWorkDone = int(view.boxes().size()); },
                               [this] {
                                   ++rescans;
                                   boxesAtRescan = int(view.boxes().size());
                               }};
        return tw::RunCleanup(context) != tw::CleanupEnd::NotStarted;
    }
    void writeLocations() {
        file(QStringLiteral("Windows\\Logs\\CBS\\CBS.log"), QByteArray(1000, 'l'));
        file(QStringLiteral("Windows\\Help\\nvcpl\\a.chm"), QByteArray(100, 'a'));
        file(QStringLiteral("Windows\\Help\\nvcpl\\b.chm"), QByteArray(100, 'b'));
        file(QStringLiteral("Windows\\Help\\nvcpl\\c.chm"), QByteArray(100, 'c'));
        file(QStringLiteral("Windows\\Help\\nvcpl\\d_chs.chm"), QByteArray(100, 'd'));
        file(QStringLiteral("Windows\\WinSxS\\Backup\\x.manifest"), QByteArray(300, 'm'));
        file(QStringLiteral("MSOCache\\office.cab"), QByteArray(400, 'o'));  // not recommended
    }
    void writeHistory() {
        file(QStringLiteral("Windows\\SoftwareDistribution\\ReportingEvents.log"));
        file(QStringLiteral("Windows\\SoftwareDistribution\\DataStore\\DataStore.edb"));
    }
    bool historyPresent() const {
        return exists(QStringLiteral("Windows\\SoftwareDistribution\\ReportingEvents.log")) &&
               exists(QStringLiteral("Windows\\SoftwareDistribution\\DataStore\\DataStore.edb"));
    }
    QString resultText() const {
        for (const tw::testing::RecordedBox& box : view.boxes())
            if (box.caption == QStringLiteral("温馨提示提示")) return box.text;
        return {};
    }

    tw::ComponentStoreState state{QStringLiteral("D:\\"), QStringLiteral("6.1"), false, {}, {}, {}};
    tw::Catalogue catalogue;
    std::vector<CleanupItem*> rows;
    tw::testing::ScriptedView view;
    std::vector<const CleanupItem*> failed;
    QStringList storeEntries;
    tw::ScanLog log;
    int rescans = 0;
    int boxesAtRescan = -1;
    int boxesAtWorkDone = -1;
};

TEST_F(Executor, ScratchFolderThatCannotBeCreatedStopsBeforeAnything) {
    writeLocations();
    file(QStringLiteral("temp147"));  // a file where the folder should be
    measure();
    EXPECT_FALSE(run());
    ASSERT_EQ(view.boxes().size(), 1);
    EXPECT_EQ(view.boxes()[0].text, QStringLiteral("D:\\temp147  临时目录无法创建，请检查权限！"));
    EXPECT_EQ(view.boxes()[0].caption, QStringLiteral("错误"));
    EXPECT_EQ(rescans, 0);
    EXPECT_TRUE(exists(QStringLiteral("Windows\\Logs\\CBS\\CBS.log")));
    EXPECT_EQ(filesBelow(QStringLiteral("Windows\\Help\\nvcpl")).size(), 4);
    EXPECT_TRUE(exists(QStringLiteral("Windows\\WinSxS\\Backup\\x.manifest")));
    EXPECT_FALSE(exists(QStringLiteral("错误日志.txt")));
    EXPECT_EQ(view.steps(), 0);
}

TEST_F(Executor, FailingItemIsLoggedAndTheOthersAreCleaned) {
    writeLocations();
    writeHistory();
    folder(QStringLiteral("temp147\\left\\over"));
    file(QStringLiteral("temp147\\old.tmp"));
    measure();
    ASSERT_EQ(view.rowNames(),
              (QStringList{"更新备份文件", "Office安装源", "系统日志", "英伟达外语文件"}));
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::Delete && path.endsWith(QStringLiteral("nvcpl\\b.chm"))
                   ? fs::Error::SharingViolation
                   : fs::Error::None;
    });

    EXPECT_TRUE(run());
    EXPECT_EQ(view.range(), 3u);  // the three checked rows
    EXPECT_EQ(view.steps(), 3);
    EXPECT_EQ(filesBelow(QStringLiteral("Windows\\Logs")), QStringList{});
    EXPECT_TRUE(QFileInfo(host(QStringLiteral("Windows\\Logs\\CBS"))).isDir());
    EXPECT_EQ(filesBelow(QStringLiteral("Windows\\Help\\nvcpl")),
              (QStringList{"b.chm", "d_chs.chm"}));
    EXPECT_TRUE(PendingDeletion(QStringLiteral("D:\\Windows\\Help\\nvcpl\\b.chm")));
    EXPECT_EQ(filesBelow(QStringLiteral("Windows\\WinSxS\\Backup")), QStringList{});
    EXPECT_TRUE(exists(QStringLiteral("MSOCache\\office.cab")));  // unchecked
    EXPECT_FALSE(exists(QStringLiteral("temp147")));
    EXPECT_FALSE(exists(QStringLiteral("rgf.bak")));

    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->name, QStringLiteral("英伟达外语文件"));
    EXPECT_EQ(read(QStringLiteral("错误日志.txt")),
              "\xFF\xFE" +
                  Utf16(QStringLiteral(
                      "以下是一些附加错误的清理失败项目，可能是权限不足，或者文件正在被占用。\r\n"
                      "项目：英伟达外语文件\t路径：D:\\Windows\\Help\\nvcpl\r\n\r\n\r\n")));
    // Offline with a failure: the update history goes at once.
    EXPECT_FALSE(exists(QStringLiteral("Windows\\SoftwareDistribution\\ReportingEvents.log")));
    EXPECT_FALSE(exists(QStringLiteral("Windows\\SoftwareDistribution\\DataStore\\DataStore.edb")));

    EXPECT_EQ(rescans, 1);
    EXPECT_EQ(boxesAtRescan, 0);  // the rescan starts before the result is shown
    const QString result = resultText();
    EXPECT_TRUE(result.startsWith(QStringLiteral("清理完成……\r\n总计耗时：")))
        << result.toStdString();
    EXPECT_TRUE(
        result.endsWith(QStringLiteral("的空间！其中1项无法正常处理！请你运行我的错误诊断程序获得错"
                                       "误原因，有关错误请参见错误日志~")))
        << result.toStdString();
    EXPECT_EQ(boxesAtWorkDone, 0);  // the progress goes before the result is shown
    EXPECT_EQ(view.statusText(), QStringLiteral("正在清理英伟达外语文件"));
}

TEST_F(Executor, CleanRunLeavesTheHistoryAndRemovesAnOldErrorLog) {
    writeLocations();
    writeHistory();
    file(QStringLiteral("错误日志.txt"), "old");
    measure();
    EXPECT_TRUE(run());
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(historyPresent());
    EXPECT_FALSE(exists(QStringLiteral("错误日志.txt")));
    const QString result = resultText();
    EXPECT_TRUE(result.endsWith(QStringLiteral("的空间！"))) << result.toStdString();
}

TEST_F(Executor, OnlineFailureLeavesTheHistoryForTheRestart) {
    state.online = true;  // as if D:\ were the running system
    writeLocations();
    writeHistory();
    measure();
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::Delete && path.endsWith(QStringLiteral("nvcpl\\a.chm"))
                   ? fs::Error::SharingViolation
                   : fs::Error::None;
    });
    EXPECT_TRUE(run());
    EXPECT_TRUE(historyPresent());
    EXPECT_TRUE(
        PendingDeletion(QStringLiteral("D:\\Windows\\SoftwareDistribution\\ReportingEvents.log")));
    EXPECT_TRUE(PendingDeletion(
        QStringLiteral("D:\\Windows\\SoftwareDistribution\\DataStore\\DataStore.edb")));
    EXPECT_TRUE(resultText().endsWith(
        QStringLiteral("\r\n由于部分文件正在被使用，无法正常处理，程序会在重启后自动删除。")));
}

TEST_F(Executor, OnlyTheComponentStoreRowChecked) {
    writeLocations();
    measure();
    // A store item with a size has row 0; three superseded families.
    catalogue[0]->size = 50000;
    rows.insert(rows.begin(), catalogue[0].get());
    view.insertRow(0, {catalogue[0]->name, {}, {}, catalogue[0]->path, tw::ITEM_RECOMMENDED});
    view.checkOnly({catalogue[0]->name});
    for (int i = 0; i < 3; ++i) state.families.append(tw::ComponentFamily{});

    EXPECT_TRUE(run());
    EXPECT_EQ(view.range(), 3u);  // the families only
    EXPECT_EQ(view.statusText(), QStringLiteral("正在清理被淘汰的更新文件"));
    // The store cleanup ran: without a mounted hive it cannot open the component list.
    EXPECT_TRUE(view.captions().contains(QStringLiteral("错误提示")));
    EXPECT_TRUE(exists(QStringLiteral("Windows\\Logs\\CBS\\CBS.log")));
    EXPECT_TRUE(resultText().endsWith(
        QStringLiteral("部分文件被转移到了系统目录下的LDR_File_Backup文件夹中。")));
}

class ExecutorOnVolume : public Executor {
  protected:
    void SetUp() override {
        Executor::SetUp();
        if (!volume.mounted()) GTEST_SKIP() << volume.reason().toStdString();
        fs::DriveMap::instance().setDrive(QLatin1Char('E'), volume.mountPoint());
        state.root = QStringLiteral("E:\\");
    }
    void eFile(const QString& relative, uint64_t bytes) {
        ASSERT_TRUE(tw::testing::WriteHostFile(
            volume.mountPoint() + QLatin1Char('/') +
                QString(relative).replace(QLatin1Char('\\'), QLatin1Char('/')),
            QByteArray(qsizetype(bytes), 'v')));
    }
    tw::testing::ImageVolume volume{tw::testing::ImageVolume::Kind::Ntfs, 48};
};

TEST_F(ExecutorOnVolume, FreedSpaceIsTheGainOfTheVolumesFreeSpace) {
    eFile(QStringLiteral("Windows\\Logs\\big.log"), 4u << 20);
    eFile(QStringLiteral("Windows\\Logs\\small.log"), 3000);
    measure();
    const uint64_t before = tw::DiskFreeBytes(state.root);
    EXPECT_TRUE(run());
    const uint64_t gain = tw::DiskFreeBytes(state.root) - before;
    EXPECT_GE(gain, uint64_t(4u << 20));
    EXPECT_TRUE(resultText().endsWith(QStringLiteral("这次清理，释放了") + tw::FormatSize(gain) +
                                      QStringLiteral("的空间！")))
        << resultText().toStdString();
}

TEST_F(ExecutorOnVolume, SpaceTakenDuringTheRunFreesNothing) {
    eFile(QStringLiteral("Windows\\Logs\\big.log"), 1u << 20);
    measure();
    const QString other = volume.mountPoint() + QStringLiteral("/other.bin");
    std::atomic<bool> written{false};
    fs::SetFaultHook([&](fs::FileOperation op, const QString&) {
        if (op == fs::FileOperation::Delete && !written.exchange(true))
            tw::testing::WriteHostFile(other, QByteArray(8 << 20, 'w'));
        return fs::Error::None;
    });
    EXPECT_TRUE(run());
    EXPECT_TRUE(resultText().endsWith(QStringLiteral("这次清理，释放了") + tw::FormatSize(0) +
                                      QStringLiteral("的空间！")))
        << resultText().toStdString();
}

TEST_F(Executor, ScratchFolderOfAnEarlierRunIsSweptBeforeTheItems) {
    writeLocations();
    // What an earlier run left: files, read-only files, subfolders, and the relink journal of
    // a killed store cleanup with the link it had staged.
    file(QStringLiteral("temp147\\old.tmp"), "old");
    file(QStringLiteral("temp147\\ro.tmp"), "read-only");
    file(QStringLiteral("temp147\\sub\\deep\\x.tmp"), "x");
    file(QStringLiteral("temp147\\sub\\ro2.tmp"), "read-only too");
    folder(QStringLiteral("temp147\\empty"));
    ASSERT_TRUE(fs::SetFileAttributes(QStringLiteral("D:\\temp147\\ro.tmp"), fs::kAttrReadOnly));
    ASSERT_TRUE(
        fs::SetFileAttributes(QStringLiteral("D:\\temp147\\sub\\ro2.tmp"), fs::kAttrReadOnly));
    file(QStringLiteral("temp147\\$tarnwick-relink.journal"), "+Windows\\WinSxS\\amd64_x\n");
    file(QStringLiteral("Windows\\WinSxS\\amd64_x\\keep.dll"), "keep");
    file(QStringLiteral("Windows\\WinSxS\\amd64_x\\$tarnwick-staged.1"), "staged");
    measure();
    std::mutex mutex;
    QStringList deletions;
    fs::SetFaultHook([&](fs::FileOperation op, const QString& path) {
        if (op == fs::FileOperation::Delete) {
            std::lock_guard lock(mutex);
            deletions.append(path);
        }
        return fs::Error::None;
    });

    EXPECT_TRUE(run());
    fs::SetFaultHook({});
    const qsizetype firstItem =
        deletions.indexOf(QStringLiteral("D:\\Windows\\Logs\\CBS\\CBS.log"));
    ASSERT_GE(firstItem, 0) << deletions.join(u'\n').toStdString();
    for (const char* swept : {"D:\\temp147\\old.tmp", "D:\\temp147\\ro.tmp",
                              "D:\\Windows\\WinSxS\\amd64_x\\$tarnwick-staged.1"}) {
        const qsizetype at = deletions.indexOf(QString::fromLatin1(swept));
        EXPECT_GE(at, 0) << swept;
        EXPECT_LT(at, firstItem) << swept;
    }
    // The items are cleaned, the old scratch folder is gone with everything in it but the
    // killed run's journal: the next store cleanup needs it to finish that run's work.
    EXPECT_EQ(filesBelow(QStringLiteral("Windows\\Logs")), QStringList{});
    EXPECT_EQ(filesBelow(QStringLiteral("temp147")),
              QStringList{QStringLiteral("$tarnwick-relink.journal")});
    EXPECT_FALSE(exists(QStringLiteral("rgf.bak")));
    EXPECT_FALSE(exists(QStringLiteral("rgf.bak2")));
    EXPECT_EQ(filesBelow(QStringLiteral("Windows\\WinSxS\\amd64_x")),
              QStringList{QStringLiteral("keep.dll")});
    EXPECT_EQ(failed.size(), 0u);
}

}  // namespace
