#include "cleanup/cleanup_session.h"

#include "cleanup_fixture.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "scripted_view.h"
#include "toolkit/messages.h"
#include "toolkit/sizes.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace fs = tw::platform;
using namespace std::chrono_literals;
using tw::testing::RecordedBox;

QByteArray Utf16(const QString& text) {
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    return bytes;
}

QByteArray ScanLogBytes(const QStringList& lines) {
    QByteArray bytes("\xFF\xFE");
    for (const QString& line : lines) bytes += Utf16(line);
    return bytes;
}

const QString kOfflineWarning = QStringLiteral(
    "发现你正在使用离线清理，如果你的计算机安装有Windows 8，我建议你先启动Windows 8，"
    "在系统里面选择重新启动，在使用本工具清理，不如你会为你现在愚蠢的行为付出代价的！你确定要继续吗"
    "？");
const QString kDangerWarning = QStringLiteral(
    "本工具有一定的危险性，我只能保证几乎不会有问题，很安全，但是有些人天生RP不好。"
    "希望请你在清理之前预先做好备份，如果发生意外我概不负责！另外使用前请安装好所有的补丁在继续，你"
    "确定要继续吗？");

ino_t Inode(const QString& hostPath) {
    struct stat st;
    return ::lstat(QFile::encodeName(hostPath).constData(), &st) == 0 ? st.st_ino : 0;
}

// Blocks file operations on paths ending with a suffix until released.
class Gate {
  public:
    Gate(fs::FileOperation op, QString suffix) : op_(op), suffix_(std::move(suffix)) {
        fs::SetFaultHook([this](fs::FileOperation op, const QString& path) {
            if (op == op_ && path.endsWith(suffix_, Qt::CaseInsensitive)) {
                entered_ = true;
                while (!released_) std::this_thread::sleep_for(5ms);
            }
            return fs::Error::None;
        });
    }
    ~Gate() { release(); }
    bool waitEntered() const {
        for (int i = 0; i < 6000 && !entered_; ++i) std::this_thread::sleep_for(10ms);
        return entered_;
    }
    void release() { released_ = true; }

  private:
    fs::FileOperation op_;
    QString suffix_;
    std::atomic<bool> entered_{false};
    std::atomic<bool> released_{false};
};

// A pause of the session's task chains that lasts until the test releases it.
class HeldPause {
  public:
    std::function<void(int)> function() {
        return [this](int) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return open_; });
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    ~HeldPause() { release(); }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

class Session : public tw::testing::CleanupTest {
  protected:
    void TearDown() override {
        fs::SetFaultHook({});
        CleanupTest::TearDown();
    }
    // Waits for the end of a scan: the buttons it enables.
    bool waitScanEnd(int scans = 1) {
        return view.waitFor([&] { return view.count(QStringLiteral("viewer 1")) >= scans; });
    }
    void writeLocations() {
        file(QStringLiteral("Windows\\Logs\\CBS\\CBS.log"), QByteArray(1000, 'l'));
        file(QStringLiteral("Windows\\Help\\nvcpl\\x.chm"), QByteArray(100, 'x'));
        file(QStringLiteral("MSOCache\\office.cab"), QByteArray(400, 'o'));
        folder(QStringLiteral("LDR_File_BackUp"));
    }
    QList<RecordedBox> boxesWithCaption(const QString& caption) const {
        QList<RecordedBox> out;
        for (const RecordedBox& box : view.boxes())
            if (box.caption == caption) out << box;
        return out;
    }
    bool hiveMounted() const {
        fs::HKEY key{};
        if (fs::RegOpenKeyEx(fs::HKEY_USERS, QStringLiteral("123"), 0, fs::KEY_READ, &key) !=
            fs::ERROR_SUCCESS)
            return false;
        fs::RegCloseKey(key);
        return true;
    }

    tw::testing::ScriptedView view;
};

TEST_F(Session, ScanCleanAndRescanOfAnOfflineTarget) {
    writeSupersededComponent();
    writeLocations();
    file(QStringLiteral("Windows\\DirectXRunTime.dll"));
    file(QStringLiteral("Windows\\SoftwareDistribution\\ReportingEvents.log"));

    HeldPause held;
    tw::CleanupTimings timings;
    timings.pause = held.function();
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"), timings);
    EXPECT_FALSE(exists(QStringLiteral("Windows\\DirectXRunTime.dll")));
    EXPECT_FALSE(session.online());
    EXPECT_EQ(session.infoText(), tw::CleanupSession::TipText());

    session.start();
    ASSERT_TRUE(waitScanEnd());
    // Until the post-scan reset's first wait is over the dialog is still busy.
    EXPECT_TRUE(session.busy());
    EXPECT_TRUE(session.resetPending());
    EXPECT_FALSE(session.requestClose());
    ASSERT_EQ(boxesWithCaption(QStringLiteral("温馨提醒")).size(), 1);
    EXPECT_EQ(boxesWithCaption(QStringLiteral("温馨提醒"))[0].text,
              QStringLiteral("请你等待当前工作完成……"));

    const QString done = view.statusText();
    EXPECT_TRUE(done.startsWith(QStringLiteral("正在检查完成……\r\n总计耗时：")))
        << done.toStdString();
    EXPECT_TRUE(done.endsWith(
        QStringLiteral("秒\r\n什么检查速度太慢？清理遇到问题，那来反馈吧~~ o(>_<)o")));
    EXPECT_TRUE(view.state().canClean);
    EXPECT_EQ(view.range(), 17u + 35u);

    const auto rows = view.rows();
    ASSERT_EQ(view.rowNames(), (QStringList{"被淘汰的更新文件", "被清理的老版本系统文件",
                                            "Office安装源", "系统日志", "英伟达外语文件"}));
    EXPECT_EQ(rows[0].texts.action, QStringLiteral("删除"));
    EXPECT_TRUE(rows[0].checked);
    EXPECT_EQ(rows[0].texts.size, tw::FormatSize(14450 + 3000));
    EXPECT_EQ(rows[0].texts.path, QStringLiteral("D:\\Windows\\WinSxS"));
    EXPECT_EQ(rows[1].texts.action, QStringLiteral("保留"));
    EXPECT_FALSE(rows[1].checked);
    EXPECT_EQ(rows[1].texts.size, tw::FormatSize(1));  // the empty LDR_File_BackUp folder
    EXPECT_FALSE(rows[2].checked);
    EXPECT_TRUE(rows[3].checked);
    EXPECT_EQ(rows[3].texts.size, tw::FormatSize(1000));
    EXPECT_EQ(rows[3].texts.path, QStringLiteral("D:\\Windows\\Logs"));

    EXPECT_EQ(read(QStringLiteral("Test.log")),
              ScanLogBytes({QStringLiteral("开始检查第三方清理项。\r\n"),
                            QStringLiteral("检查Manifests文件。\r\n"),
                            QStringLiteral("\r\n挂载注册表成功。开始检查Deployments\r\n"),
                            QStringLiteral("\r\n开始检查Components\r\n"),
                            QStringLiteral("\r\n开始整理数据\r\n"), QStringLiteral("\r\n完成\r\n"),
                            QStringLiteral("ClosureFlags\r\n达到本机更新状态最小的更新列表("
                                           "某些挂起的更新可能需要其他依赖更新)：\r\n"),
                            QStringLiteral("\r\n"), QStringLiteral("开始识别Manifests 容量。\r\n"),
                            QStringLiteral("Manifests 容量识别成功！。\r\n"),
                            QStringLiteral("第三方清理项检查完成。\r\n"),
                            QStringLiteral("正在提交任务！。\r\n"),
                            QStringLiteral("任务提交完成！。\r\n")}));

    // The post-scan reset: bar hidden, busy cleared, the tip back.
    held.release();
    session.waitUntilIdle();
    EXPECT_FALSE(session.resetPending());
    EXPECT_FALSE(session.busy());
    EXPECT_FALSE(view.state().working);
    EXPECT_EQ(view.position(), 0);
    EXPECT_EQ(session.infoText(), tw::CleanupSession::TipText());
    EXPECT_EQ(view.statusText(), tw::CleanupSession::TipText());

    session.showDescription(3);
    EXPECT_EQ(view.statusText(), QStringLiteral("Windows运行时产生的日志文件。"));
    session.showDescription(-1);
    session.showDescription(99);
    EXPECT_EQ(session.infoText(), QStringLiteral("Windows运行时产生的日志文件。"));

    // Clean the recommended rows.
    const QString oldFolder =
        host(QStringLiteral("Windows\\WinSxS\\") +
             tw::testing::ComponentKeyName(QStringLiteral("microsoft-windows-notepad"),
                                           QStringLiteral("7601.17514"), 1));
    const QString keptFolder =
        host(QStringLiteral("Windows\\WinSxS\\") +
             tw::testing::ComponentKeyName(QStringLiteral("microsoft-windows-notepad"),
                                           QStringLiteral("7601.18000"), 2));
    const int boxesBefore = int(view.boxes().size());
    ASSERT_TRUE(session.startCleaning());
    session.waitUntilIdle();

    const auto boxes = view.boxes().mid(boxesBefore);
    ASSERT_GE(boxes.size(), 3);
    EXPECT_EQ(boxes[0].text, kDangerWarning);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("警告"));
    EXPECT_EQ(boxes[0].style, unsigned(tw::kMbOkCancel | tw::kMbIconExclamation));
    EXPECT_EQ(boxes[1].text, kOfflineWarning);
    EXPECT_EQ(boxes[1].caption, QStringLiteral("警告"));
    const auto results = boxesWithCaption(QStringLiteral("温馨提示提示"));
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0].text.startsWith(QStringLiteral("清理完成……\r\n总计耗时：")));
    EXPECT_TRUE(results[0].text.endsWith(
        QStringLiteral("的空间！部分文件被转移到了系统目录下的LDR_File_Backup文件夹中。")))
        << results[0].text.toStdString();

    // The superseded version is now a link of the kept one; the catalogue rows are clean.
    EXPECT_EQ(Inode(oldFolder + QStringLiteral("/notepad.exe")),
              Inode(keptFolder + QStringLiteral("/notepad.exe")));
    EXPECT_EQ(filesBelow(QStringLiteral("Windows\\Logs")), QStringList{});
    EXPECT_FALSE(exists(QStringLiteral("Windows\\Help\\nvcpl\\x.chm")));
    EXPECT_TRUE(exists(QStringLiteral("MSOCache\\office.cab")));
    EXPECT_TRUE(exists(QStringLiteral("LDR_File_BackUp")));
    EXPECT_TRUE(exists(QStringLiteral("Windows\\SoftwareDistribution\\ReportingEvents.log")));
    EXPECT_FALSE(exists(QStringLiteral("temp147")));
    EXPECT_FALSE(exists(QStringLiteral("错误日志.txt")));

    // The rescan ran and reset: the relinked version counts as removed.
    EXPECT_EQ(view.count(QStringLiteral("viewer 1")), 2);
    EXPECT_EQ(view.rowNames(), (QStringList{"被清理的老版本系统文件", "Office安装源"}));
    EXPECT_FALSE(session.busy());
    EXPECT_EQ(session.infoText(), tw::CleanupSession::TipText());

    EXPECT_TRUE(hiveMounted());
    EXPECT_TRUE(session.requestClose());
    EXPECT_FALSE(hiveMounted());
}

TEST_F(Session, CancelAtTheOfflineWarningChangesNothing) {
    writeLocations();
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"));
    session.start();
    session.waitUntilIdle();
    ASSERT_EQ(view.rowNames(), (QStringList{"被清理的老版本系统文件", "Office安装源", "系统日志",
                                            "英伟达外语文件"}));

    view.setScript([](const RecordedBox& box) {
        return box.text == kOfflineWarning ? int(tw::kIdCancel) : int(tw::kIdOk);
    });
    const int events = view.count(QStringLiteral("clean 0"));
    ASSERT_TRUE(session.startCleaning());
    session.waitUntilIdle();
    EXPECT_EQ(view.captions().count(QStringLiteral("警告")), 2);
    EXPECT_EQ(view.captions().count(QStringLiteral("温馨提示提示")), 0);
    EXPECT_EQ(view.count(QStringLiteral("clean 0")), events);
    EXPECT_TRUE(view.state().canClean);
    EXPECT_TRUE(view.state().canOpenViewer);
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(exists(QStringLiteral("Windows\\Logs\\CBS\\CBS.log")));
    EXPECT_TRUE(exists(QStringLiteral("Windows\\Help\\nvcpl\\x.chm")));
    EXPECT_FALSE(exists(QStringLiteral("temp147")));

    // Cancel at the danger warning: no task at all.
    view.setScript([](const RecordedBox&) { return int(tw::kIdCancel); });
    EXPECT_FALSE(session.startCleaning());

    // Nothing checked.
    view.checkOnly({});
    EXPECT_FALSE(session.startCleaning());
    EXPECT_EQ(view.boxes().last().text, QStringLiteral("如果要清理清理，应该至少选择一个项目！"));
    EXPECT_EQ(view.boxes().last().caption, QStringLiteral("温馨提示"));
}

TEST_F(Session, TargetWithNothingToCleanListsNoRows) {
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"));
    session.start();
    session.waitUntilIdle();
    EXPECT_TRUE(view.rows().isEmpty());
    EXPECT_FALSE(view.state().canClean);
    EXPECT_TRUE(view.state().canAdvanced);
    EXPECT_TRUE(view.state().canScan);
    EXPECT_TRUE(view.state().canOpenViewer);
    EXPECT_FALSE(session.startCleaning());  // the button is disabled
    // The hive could not be opened: no hive lines in the log.
    EXPECT_TRUE(view.boxes().size() >= 1);
    EXPECT_EQ(view.boxes()[0].text, QStringLiteral("打开注册表失败！"));
    EXPECT_EQ(read(QStringLiteral("Test.log")),
              ScanLogBytes({QStringLiteral("开始检查第三方清理项。\r\n"),
                            QStringLiteral("检查Manifests文件。\r\n"),
                            QStringLiteral("开始识别Manifests 容量。\r\n"),
                            QStringLiteral("Manifests 容量识别成功！。\r\n"),
                            QStringLiteral("第三方清理项检查完成。\r\n"),
                            QStringLiteral("正在提交任务！。\r\n"),
                            QStringLiteral("任务提交完成！。\r\n")}));
    EXPECT_TRUE(session.requestClose());
}

TEST_F(Session, ScanLogThatCannotBeCreatedEndsTheScanAndTheBusyState) {
    writeLocations();
    fs::SetFaultHook([](fs::FileOperation op, const QString& path) {
        return op == fs::FileOperation::Open && path.endsWith(QStringLiteral("Test.log"))
                   ? fs::Error::AccessDenied
                   : fs::Error::None;
    });
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"));
    session.start();
    session.waitUntilIdle();
    ASSERT_EQ(view.boxes().size(), 1);
    EXPECT_EQ(view.boxes()[0].text, QStringLiteral("无法创建日志文件。"));
    EXPECT_EQ(view.boxes()[0].caption, QStringLiteral("错误"));
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(view.rows().isEmpty());
    EXPECT_FALSE(view.state().canClean);
    EXPECT_TRUE(session.requestClose());
}

TEST_F(Session, ClicksAndCloseDuringARescan) {
    writeLocations();
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"));
    session.start();
    session.waitUntilIdle();
    ASSERT_EQ(session.rowCount(), 4);

    // The second scan stops at its log until released: the rows are withdrawn meanwhile.
    Gate gate(fs::FileOperation::Open, QStringLiteral("\\Test.log"));
    session.scanCommand();
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_TRUE(session.busy());
    EXPECT_EQ(session.rowCount(), 0);
    session.showDescription(2);
    EXPECT_EQ(session.infoText(), tw::CleanupSession::TipText());
    EXPECT_FALSE(session.requestClose());
    EXPECT_FALSE(session.startCleaning());  // disabled while scanning
    gate.release();

    ASSERT_TRUE(waitScanEnd(2));
    EXPECT_EQ(session.rowCount(), 4);
    session.showDescription(2);
    EXPECT_EQ(session.infoText(), QStringLiteral("Windows运行时产生的日志文件。"));
    session.waitUntilIdle();
    EXPECT_EQ(boxesWithCaption(QStringLiteral("温馨提醒")).size(), 1);
    EXPECT_TRUE(session.requestClose());
}

TEST_F(Session, CleanupStartedRightAfterTheScanKeepsItsState) {
    file(QStringLiteral("Windows\\Logs\\a.log"), QByteArray(1000, 'l'));
    HeldPause held;
    tw::CleanupTimings timings;
    timings.pause = held.function();
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"), timings);
    Gate gate(fs::FileOperation::Delete, QStringLiteral("\\a.log"));
    session.start();
    ASSERT_TRUE(waitScanEnd());
    ASSERT_TRUE(session.resetPending());
    ASSERT_TRUE(session.startCleaning());
    ASSERT_TRUE(gate.waitEntered());

    // The scan's reset wakes while the cleanup runs and leaves everything to it.
    held.release();
    ASSERT_TRUE(view.waitFor([&] { return !session.resetPending(); }));
    EXPECT_TRUE(session.busy());
    EXPECT_TRUE(view.state().working);
    EXPECT_FALSE(session.requestClose());
    EXPECT_EQ(session.infoText(), QStringLiteral("正在清理系统日志"));
    EXPECT_TRUE(session.busy());
    gate.release();

    session.waitUntilIdle();
    EXPECT_FALSE(exists(QStringLiteral("Windows\\Logs\\a.log")));
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(session.requestClose());
}

TEST_F(Session, CancelledScanPublishesNothingAndMayRunAgain) {
    writeSupersededComponent();
    writeLocations();
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"));
    std::atomic<int> items{0};
    view.setProgressScript([&](const tw::ProgressEvent& event) {
        if (event.kind != tw::ProgressKind::Item) return tw::ProgressAnswer::Continue;
        return ++items == 3 ? tw::ProgressAnswer::Cancel : tw::ProgressAnswer::Continue;
    });
    session.start();
    ASSERT_TRUE(view.waitFor([&] { return view.state().canScan; }));
    session.waitUntilIdle();
    EXPECT_EQ(items.load(), 3);  // nothing reported after the answer
    EXPECT_TRUE(view.rows().isEmpty());
    EXPECT_EQ(session.rowCount(), 0);
    EXPECT_TRUE(session.storeState().families.isEmpty());
    EXPECT_FALSE(session.busy());
    EXPECT_FALSE(view.state().working);
    EXPECT_FALSE(view.state().canClean);
    EXPECT_EQ(view.position(), 0);

    // Answered Continue, the next scan lists what is there.
    view.setProgressScript({});
    session.scanCommand();
    ASSERT_TRUE(waitScanEnd());
    session.waitUntilIdle();
    EXPECT_EQ(view.rowNames(), (QStringList{"被淘汰的更新文件", "被清理的老版本系统文件",
                                            "Office安装源", "系统日志", "英伟达外语文件"}));
    EXPECT_TRUE(session.requestClose());
}

TEST_F(Session, CancelledCleanupStopsAfterTheItemAndRescans) {
    writeLocations();
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"));
    session.start();
    session.waitUntilIdle();
    view.checkOnly({QStringLiteral("系统日志"), QStringLiteral("英伟达外语文件"),
                    QStringLiteral("Office安装源")});
    std::atomic<bool> cleaning{false};
    view.setProgressScript([&](const tw::ProgressEvent& event) {
        if (event.kind == tw::ProgressKind::Begin)
            cleaning = event.stage == tw::ProgressStage::Clean;
        return cleaning && event.kind == tw::ProgressKind::Item ? tw::ProgressAnswer::Cancel
                                                                : tw::ProgressAnswer::Continue;
    });
    ASSERT_TRUE(session.startCleaning());
    session.waitUntilIdle();
    // The first checked row (list order) was cleaned, the others left; no result box.
    EXPECT_FALSE(exists(QStringLiteral("MSOCache\\office.cab")));
    EXPECT_TRUE(exists(QStringLiteral("Windows\\Logs\\CBS\\CBS.log")));
    EXPECT_TRUE(exists(QStringLiteral("Windows\\Help\\nvcpl\\x.chm")));
    EXPECT_FALSE(exists(QStringLiteral("temp147")));
    EXPECT_EQ(boxesWithCaption(QStringLiteral("温馨提示提示")).size(), 0);
    // The rescan lists what is left, and the commands are open again.
    EXPECT_EQ(view.rowNames(),
              (QStringList{"被清理的老版本系统文件", "系统日志", "英伟达外语文件"}));
    EXPECT_TRUE(view.state().canClean);
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(session.requestClose());
}

TEST_F(Session, AScanOrCleanupThatThrowsEndsTheBusyStateAndIsShown) {
    for (const tw::ProgressStage stage : {tw::ProgressStage::Scan, tw::ProgressStage::Clean}) {
        SCOPED_TRACE(stage == tw::ProgressStage::Scan ? "scan" : "cleanup");
        writeLocations();
        tw::testing::ScriptedView failing;
        // Memory runs out at the stage's first item, once.
        std::atomic<bool> armed{true};
        std::atomic<tw::ProgressStage> running{tw::ProgressStage::None};
        failing.setProgressScript([&](const tw::ProgressEvent& event) {
            if (event.kind == tw::ProgressKind::Begin) running = event.stage;
            if (running == stage && event.kind == tw::ProgressKind::Item && armed.exchange(false))
                throw std::bad_alloc();
            return tw::ProgressAnswer::Continue;
        });
        tw::CleanupSession session(failing, root(), QStringLiteral("6.1"));
        session.start();
        session.waitUntilIdle();
        if (stage == tw::ProgressStage::Clean) {
            ASSERT_TRUE(failing.state().canClean);
            failing.checkOnly({QStringLiteral("系统日志")});
            ASSERT_TRUE(session.startCleaning());
            session.waitUntilIdle();
        }
        EXPECT_FALSE(armed.load());
        const QList<RecordedBox> boxes = failing.boxes();
        ASSERT_FALSE(boxes.isEmpty());
        EXPECT_TRUE(boxes.last().text.contains(QStringLiteral("std::bad_alloc")))
            << boxes.last().text.toStdString();
        EXPECT_EQ(boxes.last().caption, QStringLiteral("错误"));
        EXPECT_FALSE(session.busy());
        EXPECT_FALSE(failing.state().working);
        EXPECT_FALSE(failing.state().canClean);
        EXPECT_TRUE(session.requestClose());
        EXPECT_FALSE(hiveMounted());
    }
}

TEST_F(Session, FakeWarningShowsTwoBoxesAndNothingElse) {
    tw::CleanupTimings timings;
    timings.fakeWarning = 100;
    tw::CleanupSession session(view, root(), QStringLiteral("6.1"), timings);
    session.start();
    session.waitUntilIdle();
    const int before = int(view.boxes().size());
    const QStringList status = view.statusTexts();
    session.fakeWarning();
    session.waitUntilIdle();
    const auto boxes = view.boxes().mid(before);
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("Microcoft Windows 计算机内存不足 若要还原足够的内存以使程序正确工作,"
                             "请保存文件,然后关闭或重新启动。"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("警告"));
    EXPECT_EQ(boxes[0].style, unsigned(tw::kMbOk | tw::kMbIconExclamation));
    EXPECT_EQ(boxes[1].text, QStringLiteral("哈哈，被骗了吧。电脑将会在10秒钟后自动关机，赶快保存下"
                                            "你的文件吧，\r\no(∩_∩)o，我不吓人。"));
    EXPECT_EQ(boxes[1].caption, QStringLiteral("温馨提示"));
    EXPECT_EQ(view.statusTexts(), status);
    EXPECT_FALSE(session.busy());
}

TEST_F(Session, OnlySixPointTwoRunningSystemGetsTheAppVersionsItem) {
    struct Case {
        QString root;
        QString version;
        uint32_t range;
    };
    const Case cases[] = {
        {QStringLiteral("C:\\"), QStringLiteral("6.2"), 18 + 35},
        {QStringLiteral("C:\\"), QStringLiteral("6.1"), 17 + 35},
        {QStringLiteral("D:\\"), QStringLiteral("6.2"), 17 + 35},
    };
    for (const Case& c : cases) {
        tw::testing::ScriptedView caseView;
        tw::CleanupSession session(caseView, c.root, c.version);
        EXPECT_EQ(session.online(), c.root == fs::RunningSystemRoot());
        session.start();
        session.waitUntilIdle();
        EXPECT_EQ(caseView.range(), c.range)
            << c.root.toStdString() << " " << c.version.toStdString();
        EXPECT_TRUE(session.requestClose());
    }
}

}  // namespace
