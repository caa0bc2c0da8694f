// A scan or relocation task that ends by an exception (memory running out) ends the busy state
// of the streamline session, shows the failure, and lets the dialog close.
#include "streamline/streamline_session.h"
#include "support/test_environment.h"
#include "toolkit/toolkit_messages.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

using namespace tw;

// Throws bad_alloc from the callback named by throwIn, once it is armed.
class ThrowingView final : public StreamlineView {
  public:
    enum class Where { None, TreeCleared, Progress };
    std::atomic<Where> throwIn{Where::None};

    ProgressAnswer onProgress(const ProgressEvent&) override {
        maybeThrow(Where::Progress);
        return ProgressAnswer::Continue;
    }
    int showMessage(const Message& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message);
        return kIdOk;
    }
    void busyChanged(bool busy) override {
        std::lock_guard lock(mutex);
        busyStates.push_back(busy);
    }
    void confirmEnabled(bool) override {}
    void treeCleared() override { maybeThrow(Where::TreeCleared); }
    void treeLoaded(const QList<StreamlineTreeCategory>&) override {}

    std::mutex mutex;
    std::vector<Message> messages;
    std::vector<bool> busyStates;

  private:
    void maybeThrow(Where where) {
        Where expected = where;
        if (throwIn.compare_exchange_strong(expected, Where::None)) throw std::bad_alloc();
    }
};

TEST(StreamlineSessionFailure, AThrowingTaskEndsTheBusyStateAndIsShown) {
    tw::testing::TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString host = env.addDrive('D');
    // One font family to offer, so that a relocation can be chosen.
    const QString folder =
        "x86_microsoft-windows-font-truetype-arial_31bf3856ad364e35_6.1.7601.17514_none_"
        "0123456789abcdef";
    ASSERT_TRUE(QDir().mkpath(host + "/Windows/WinSxS/" + folder));
    ASSERT_TRUE(tw::testing::WriteHostFile(
        host + "/Windows/WinSxS/Manifests/" + folder + ".manifest", "<assembly/>"));

    for (const ThrowingView::Where where :
         {ThrowingView::Where::TreeCleared, ThrowingView::Where::Progress}) {
        SCOPED_TRACE(where == ThrowingView::Where::TreeCleared ? "scan" : "relocation");
        ThrowingView view;
        StreamlineTimings timings;
        timings.progressPause = 0;
        StreamlineSession session(view, QStringLiteral("D:\\"), timings);
        if (where == ThrowingView::Where::TreeCleared) view.throwIn = where;
        session.start();
        session.waitUntilIdle();
        if (where == ThrowingView::Where::Progress) {
            ASSERT_FALSE(session.categories().isEmpty());
            view.throwIn = where;
            ASSERT_TRUE(session.confirm([](qsizetype, qsizetype, qsizetype) { return true; }));
            session.waitUntilIdle();
        }
        EXPECT_EQ(view.throwIn.load(), ThrowingView::Where::None);  // it did throw
        EXPECT_FALSE(session.busy());
        {
            std::lock_guard lock(view.mutex);
            ASSERT_FALSE(view.busyStates.empty());
            EXPECT_FALSE(view.busyStates.back());
            ASSERT_FALSE(view.messages.empty());
            EXPECT_TRUE(view.messages.back().is(ToolkitMessage::TaskFailed));
            EXPECT_TRUE(view.messages.back().text.contains("std::bad_alloc"));
        }
        EXPECT_TRUE(session.requestClose());
    }
}

}  // namespace
