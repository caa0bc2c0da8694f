// The roots no target may have: the running system tree, what lies in it or holds it, under
// any of their names (links, bind mounts), and the host's "/".
#include "platform/drives.h"
#include "platform/system.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace {

using namespace tw::platform;
using tw::testing::TestEnvironment;

// A bind mount for the length of a test; not made when the host refuses it.
class BindMount {
  public:
    BindMount(const QString& source, const QString& point) : point_(point) {
        QDir().mkpath(point);
        made_ = ::mount(QFile::encodeName(source).constData(), QFile::encodeName(point).constData(),
                        nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (made_) ::umount2(QFile::encodeName(point_).constData(), MNT_DETACH);
    }
    bool made() const { return made_; }

  private:
    QString point_;
    bool made_ = false;
};

TEST(ReservedRoot, TheTreeWhatLiesInItOrHoldsItAndTheHostRootUnderAnyName) {
    TestEnvironment env;
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    const QString tree = DriveMap::instance().hostDir('C');
    const QString state = env.stateDir();
    const QString other = env.makeFolder("other");
    const QString links = env.makeFolder("links");
    ASSERT_TRUE(QFile::link(tree + "/Windows", links + "/windows"));
    ASSERT_TRUE(QFile::link(state, links + "/state"));
    ASSERT_TRUE(QFile::link("/", links + "/root"));
    BindMount boundState(state, env.makeFolder("bound-state"));
    BindMount boundWindows(tree + "/Windows", env.makeFolder("bound-windows"));

    const struct {
        QString path;
        ReservedRoot expected;
        bool needsBind = false;
    } cases[] = {
        {tree, ReservedRoot::RunningSystem},
        {tree + "/", ReservedRoot::RunningSystem},
        {tree + "/Windows/System32", ReservedRoot::RunningSystem},
        {state, ReservedRoot::RunningSystem},
        {QFileInfo(state).path(), ReservedRoot::RunningSystem},
        {links + "/windows", ReservedRoot::RunningSystem},
        {links + "/state", ReservedRoot::RunningSystem},
        {env.makeFolder("bound-state"), ReservedRoot::RunningSystem, true},
        {env.makeFolder("bound-windows") + "/System32", ReservedRoot::RunningSystem, true},
        {"/", ReservedRoot::HostRoot},
        {links + "/root", ReservedRoot::HostRoot},
        {other, ReservedRoot::None},
        {links, ReservedRoot::None},
        {other + "/missing", ReservedRoot::None},
    };
    for (const auto& c : cases) {
        if (c.needsBind && !(boundState.made() && boundWindows.made())) continue;
        EXPECT_EQ(int(ReservedTargetRoot(c.path)), int(c.expected)) << c.path.toStdString();
    }
    // The state directory's own tree counts even while C: names another marked tree.
    const QString second = env.makeFolder("second");
    ASSERT_TRUE(QFile(second + "/" + RunningSystemMarkerName()).open(QIODevice::WriteOnly));
    DriveMap::instance().setDrive('C', second);
    EXPECT_EQ(ReservedTargetRoot(tree + "/Windows"), ReservedRoot::RunningSystem);
    EXPECT_EQ(ReservedTargetRoot(second), ReservedRoot::RunningSystem);
}

}  // namespace
