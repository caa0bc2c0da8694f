// Window operations, queries, data exchange and message boxes issued from task threads.
#include "framework/controls.h"
#include "framework/framework_support.h"
#include "framework/list_ctrl.h"
#include "framework/sinks.h"
#include "framework/ui_service.h"

#include <QPlainTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tw::framework {
namespace {

using namespace test;

class TaskDialog : public CDialog {
  public:
    TaskDialog() : CDialog(103) {}
    CListCtrl list;
    CProgressCtrl progress;
    QString info;
    QString root;

  protected:
    void DoDataExchange(CDataExchange& dx) override {
        DDX_Control(dx, 1013, list);
        DDX_Control(dx, 1004, progress);
        DDX_Text(dx, 1005, info);
        DDX_Text(dx, 1014, root);
    }
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        list.InsertColumn(0, QStringLiteral("项目名称"), LVCFMT_LEFT, 200);
        list.InsertColumn(1, QStringLiteral("占用空间"), LVCFMT_LEFT, 80);
        return true;
    }
};

// Records the thread on which a widget's state changes arrive.
class ThreadProbe : public QObject {
  public:
    explicit ThreadProbe(QWidget* w) { w->installEventFilter(this); }
    std::vector<QThread*> threads;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::EnabledChange || e->type() == QEvent::ShowToParent ||
            e->type() == QEvent::HideToParent)
            threads.push_back(QThread::currentThread());
        return false;
    }
};

// Runs body on a new thread while the UI thread keeps processing events, then lets the UI
// thread handle what the task posted last.
void RunTask(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        body();
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    worker.join();
    QCoreApplication::processEvents();
}

TEST(TaskOperations, QueuedOperationsReachTheWidgetsOnTheUiThread) {
    TaskDialog dialog;
    ASSERT_TRUE(dialog.Create());
    ThreadProbe probe(Widget(dialog, 1007));
    ThreadProbe barProbe(Widget(dialog, 1004));
    int rowIndex = -2;
    bool enabledSeen = true, visibleSeen = false;
    RunTask([&] {
        dialog.EnableWindow(1007, false);
        dialog.ShowWindow(1004, true);
        dialog.SetDlgItemText(1005, QStringLiteral("正在扫描"));
        dialog.progress.SetRange(0, 50);
        dialog.progress.SetPos(20);
        rowIndex = dialog.list.InsertItem(5, QStringLiteral("Windows 更新缓存"));
        dialog.list.SetItemText(rowIndex, 1, QStringLiteral("1.5GB"));
        // Queries see every operation this thread issued before them.
        enabledSeen = dialog.IsWindowEnabled(1007);
        visibleSeen = dialog.IsWindowVisible(1004);
    });
    EXPECT_EQ(rowIndex, 0);  // past the end appends
    EXPECT_FALSE(enabledSeen);
    EXPECT_TRUE(visibleSeen);
    EXPECT_FALSE(Widget(dialog, 1007)->isEnabled());
    EXPECT_TRUE(Widget(dialog, 1004)->isVisible());
    EXPECT_EQ(dialog.GetDlgItemText(1005), QStringLiteral("正在扫描"));
    EXPECT_EQ(WidgetAs<QPlainTextEdit>(dialog, 1005)->toPlainText(), QStringLiteral("正在扫描"));
    EXPECT_EQ(dialog.progress.GetPos(), 20);
    EXPECT_EQ(dialog.list.GetItemText(0, 1), QStringLiteral("1.5GB"));
    ASSERT_FALSE(probe.threads.empty());
    ASSERT_FALSE(barProbe.threads.empty());
    for (QThread* t : probe.threads) EXPECT_EQ(t, QCoreApplication::instance()->thread());
    for (QThread* t : barProbe.threads) EXPECT_EQ(t, QCoreApplication::instance()->thread());
    dialog.DestroyWindow();
}

TEST(TaskOperations, ManyThreadsFillOneListInTheirOwnRows) {
    TaskDialog dialog;
    ASSERT_TRUE(dialog.Create());
    constexpr int kRows = 40;
    for (int i = 0; i < kRows; ++i) dialog.list.InsertItem(i, QStringLiteral("row %1").arg(i));
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = t; i < kRows; i += 4) {
                dialog.list.SetItemText(i, 1, QString::number(i * 10));
                dialog.progress.StepIt();
            }
            ++done;
        });
    }
    EXPECT_TRUE(WaitUntil([&] { return done.load() == 4; }));
    for (auto& w : workers) w.join();
    for (int i = 0; i < kRows; ++i)
        EXPECT_EQ(dialog.list.GetItemText(i, 1), QString::number(i * 10));
    dialog.DestroyWindow();
}

TEST(TaskOperations, OperationsWithoutAWindowAreHarmless) {
    TaskDialog dialog;  // never opened
    RunTask([&] {
        dialog.EnableWindow(1007, false);
        dialog.SetDlgItemText(1005, QStringLiteral("x"));
        EXPECT_FALSE(dialog.IsWindowEnabled(1007));
        EXPECT_EQ(dialog.GetDlgItemText(1005), QString());
        EXPECT_EQ(dialog.list.InsertItem(0, QStringLiteral("x")), -1);
        EXPECT_FALSE(dialog.UpdateData(true));
    });
    EXPECT_EQ(dialog.GetDlgItem(4711), nullptr);
    ASSERT_NE(dialog.GetDlgItem(1007), nullptr);
    EXPECT_FALSE(dialog.GetDlgItem(1007)->IsWindowVisible());
}

TEST(TaskMessageBox, BlocksTheTaskUntilAnsweredWhileTheUiThreadRuns) {
    ScriptedUi ui;
    TaskDialog dialog;
    ASSERT_TRUE(dialog.Create());
    std::atomic<bool> returned{false};
    std::atomic<int> answer{0};
    bool blockedWhileShown = false, timerRan = false, otherTaskLanded = false;
    ui.answerWith([&](const MessageRequest&) {
        // The "user" looks at the box: the UI thread keeps running timers and other tasks'
        // operations, and the asking task stays blocked.
        QTimer::singleShot(0, [&] { timerRan = true; });
        std::thread other([&] { dialog.SetDlgItemText(1005, QStringLiteral("仍在工作")); });
        otherTaskLanded = WaitUntil([&] {
            return timerRan && WidgetText(Widget(dialog, 1005)) == QStringLiteral("仍在工作");
        });
        other.join();
        Pump(50);
        blockedWhileShown = !returned.load();
        return kIdYes;
    });
    std::thread task([&] {
        answer = dialog.MessageBox(QStringLiteral("你确定要继续吗？"), QStringLiteral("警告"),
                                   kMbYesNo | kMbIconExclamation);
        returned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    task.join();
    EXPECT_TRUE(blockedWhileShown);
    EXPECT_TRUE(timerRan);
    EXPECT_TRUE(otherTaskLanded);
    EXPECT_EQ(answer.load(), kIdYes);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].caption, QStringLiteral("警告"));
    EXPECT_EQ(ui.messages()[0].text, QStringLiteral("你确定要继续吗？"));
    EXPECT_EQ(ui.messages()[0].style, kMbYesNo | kMbIconExclamation);
    EXPECT_EQ(ui.messages()[0].ownerTemplate, 103);
    dialog.DestroyWindow();
}

TEST(TaskMessageBox, EmptyCaptionShowsTheApplicationNameAndSinksForward) {
    ScriptedUi ui;
    ui.answer(kIdOk);
    ui.answer(kIdCancel);
    ui.answer(kIdOk);
    TaskDialog dialog;
    ASSERT_TRUE(dialog.Create());
    DialogMessageSink sink(dialog);
    int first = 0, second = 0, third = 0;
    RunTask([&] {
        first = dialog.MessageBox(QStringLiteral("无法创建搜索文件。"));
        second = sink.showMessage({0, QStringLiteral("当前正在处理中，你确定要关闭应用程序？"),
                                   QStringLiteral("温馨提示"), kMbOkCancel | kMbIconExclamation});
        third = AfxMessageBox(QStringLiteral("操作完成！"));
    });
    EXPECT_EQ(first, kIdOk);
    EXPECT_EQ(second, kIdCancel);
    EXPECT_EQ(third, kIdOk);
    const auto shown = ui.messages();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].caption, QStringLiteral("Tarnwick"));
    EXPECT_EQ(shown[1].caption, QStringLiteral("温馨提示"));
    EXPECT_EQ(shown[2].caption, QStringLiteral("Tarnwick"));
    EXPECT_EQ(shown[2].ownerTemplate, 0);
    // Without an answer left the box gets its Esc answer and is counted.
    EXPECT_EQ(dialog.MessageBox(QStringLiteral("x"), QString(), kMbYesNo), kIdNo);
    EXPECT_EQ(ui.unanswered(), 1);
    dialog.DestroyWindow();
}

TEST(TaskDataExchange, UpdateDataFromATaskPushesTheMembersAsTheyWere) {
    TaskDialog dialog;
    ASSERT_TRUE(dialog.Create());
    RunTask([&] {
        dialog.info = QStringLiteral("扫描完成，用时 3 秒");
        dialog.root = QStringLiteral("E:\\");
        dialog.UpdateData(false);
        // Changed after the push: the controls keep what was pushed.
        dialog.info = QStringLiteral("later");
    });
    Pump(20);
    EXPECT_EQ(dialog.GetDlgItemText(1005), QStringLiteral("扫描完成，用时 3 秒"));
    EXPECT_EQ(dialog.GetDlgItemText(1014), QStringLiteral("E:\\"));
    dialog.UpdateData(false);
    EXPECT_EQ(dialog.GetDlgItemText(1005), QStringLiteral("later"));

    // The other direction from a task runs on the UI thread and fills the members.
    WidgetAs<QPlainTextEdit>(dialog, 1005)->setPlainText(QStringLiteral("第一行\n第二行"));
    bool ok = false;
    RunTask([&] { ok = dialog.UpdateData(true); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(dialog.info, QStringLiteral("第一行\r\n第二行"));
    dialog.DestroyWindow();
}

TEST(TaskProgress, EventsReachTheBarWithThe16BitRange) {
    TaskDialog dialog;
    ASSERT_TRUE(dialog.Create());
    DialogProgressBar bar(dialog, 1004);
    RunTask([&] {
        bar.onProgress(ProgressEvent::begin(ProgressStage::Scan, 65536 + 10));
        // Out of order, as parallel workers may send them: every item is one step.
        for (uint64_t done : {1, 2, 4, 3, 5, 6, 7, 8, 9, 10, 11, 12})
            bar.onProgress(ProgressEvent::item(ProgressStage::Scan, done, 65536 + 10));
    });
    int lo = -1, hi = -1;
    dialog.progress.GetRange(lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 10);
    EXPECT_EQ(dialog.progress.GetPos(), 2);  // 11 and 12 are past 10: starts over
    RunTask([&] { bar.onProgress(ProgressEvent::reset()); });
    EXPECT_EQ(dialog.progress.GetPos(), 0);
    RunTask([&] { bar.onProgress(ProgressEvent::bytes(ProgressStage::Backup, 250, 1000)); });
    dialog.progress.GetRange(lo, hi);
    EXPECT_EQ(hi, 1000);
    EXPECT_EQ(dialog.progress.GetPos(), 250);
    dialog.DestroyWindow();
}

}  // namespace
}  // namespace tw::framework
