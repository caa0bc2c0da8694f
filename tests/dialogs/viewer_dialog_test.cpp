// The component viewer on real widgets: the tree by architecture, the search and its report.
#include "dialogs/dialog_support.h"
#include "framework/ui_service.h"
#include "platform/system.h"
#include "viewer/ui/component_viewer.h"

#include <QDir>
#include <QFile>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace tw::dialogs::test {
namespace {

using framework::IDCANCEL;
using framework::ScriptedUi;
using framework::TreeView;

ComponentFamily Family(const QString& arch, const QString& name, const QString& identity,
                       int keepIndex = 1) {
    ComponentFamily f;
    f.arch = arch;
    f.name = name;
    f.identityName = identity;
    f.publicKeyToken = "31bf3856ad364e35";
    f.majorMinor = "6.1";
    f.culture = "none";
    f.buildRevisions = {"7601.17514", "7601.18000"};
    f.hashes = {"0123456789abcdef", "fedcba9876543210"};
    f.versionFlags = {0, 0};
    f.keepIndex = keepIndex;
    // Must fit the two entries in the lists above.
    f.activeCount = 2;
    return f;
}

// Direct children only, in tree order, so comparisons check the order as well as the texts.
QStringList Children(const QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
    return texts;
}

QStringList TopLevel(const TreeView* tree) {
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) texts << tree->topLevelItem(i)->text(0);
    return texts;
}

// The report's text after its byte-order mark; empty with a failure when it is not UTF-16 LE.
QString Report() {
    QFile file(platform::RunningSystemTree() + "/Serch.txt");
    // "missing" differs from the empty text of a report without matches, so an absent file cannot
    // pass for an empty report.
    if (!file.open(QIODevice::ReadOnly)) return "missing";
    const QByteArray bytes = file.readAll();
    if (!bytes.startsWith("\xFF\xFE")) {
        ADD_FAILURE() << "no byte-order mark";
        return {};
    }
    // Skips the two bytes of the mark and counts in 16-bit units: a file of 10 bytes holds (10 -
    // 2) / 2 = 4, and one with the mark alone holds none.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                              (bytes.size() - 2) / 2);
}

// Builds the expected report in the order of the list given. Each family contributes both its
// folder names, which is why Family() fills exactly two versions, followed by an empty section for
// related files.
QString ReportFor(const QList<ComponentFamily>& shown) {
    QString text;
    for (const ComponentFamily& f : shown) {
        text += f.FolderName(0) + "\r\n" + f.FolderName(1) + "\r\n";
        text += "\r\n关联文件：\r\n\r\n\r\n\r\n\r\n";
    }
    return text;
}

TEST(ViewerDialog, TreeByArchitectureAndSearch) {
    DialogEnvironment env;
    ASSERT_TRUE(env.ok());
    ScriptedUi ui;
    const ComponentFamily fooBar = Family("x86", "foo.bar", "microsoft-windows-foo.bar");
    // The identity name is empty here, so the tree has to show the plain name instead.
    const ComponentFamily fooLib = Family("amd64", "microsoft-windows-myfoolib", "", 0);
    const ComponentFamily other = Family("x86", "other", "microsoft-windows-other");
    // Only the identity name holds "foo", so this family is found only if the search looks there
    // too.
    const ComponentFamily fooThing = Family("x86", "bar", "microsoft-windows-foothing");
    const QList<ComponentFamily> families{fooBar, fooLib, other, fooThing};

    CWinSxSShow viewer(families);
    const int result = RunModal(viewer, [&] {
        auto* tree = WidgetAs<TreeView>(viewer, IDC_COMPONENT_TREE);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(WindowOf(viewer)->windowTitle(), "WinSxS组建查看（仅显示需要删除的文件）");
        EXPECT_TRUE(Widget(viewer, IDC_SHOW_ALL)->isHidden());

        // Opened with an empty search: every family.
        ASSERT_EQ(TopLevel(tree), QStringList({"x86", "amd64"}));
        QTreeWidgetItem* x86 = tree->topLevelItem(0);
        EXPECT_EQ(Children(x86), QStringList({"文件ID: microsoft-windows-foo.bar",
                                              "文件ID: microsoft-windows-other",
                                              "文件ID: microsoft-windows-foothing"}));
        EXPECT_EQ(Children(tree->topLevelItem(1)),
                  QStringList{"文件ID: microsoft-windows-myfoolib"});
        QTreeWidgetItem* first = x86->child(0);
        EXPECT_EQ(Children(first), QStringList({"前缀：foo.bar", "密钥：31bf3856ad364e35",
                                                "语言：none", "主版本：6.1", "版本细节："}));
        EXPECT_EQ(Children(first->child(4)),
                  QStringList({"版本号：7601.17514    散列值：0123456789abcdef",
                               "*版本号：7601.18000    散列值：fedcba9876543210"}));
        EXPECT_FALSE(x86->isExpanded());
        // The report is written on opening already, before any search is started.
        EXPECT_EQ(Report(), ReportFor(families));

        // "Foo" finds the names and identity names holding "foo".
        QWidget* search = Widget(viewer, IDC_SEARCH_TEXT);
        // The click gives the field the focus before the typing.
        MouseClick(search, search->rect().center());
        TypeText(search, "Foo");
        ClickButton(viewer, framework::IDOK);
        EXPECT_EQ(TopLevel(tree), QStringList({"x86", "amd64"}));
        // "other" drops out. The items are fetched from the tree again rather than through x86,
        // since a search fills the tree anew.
        EXPECT_EQ(Children(tree->topLevelItem(0)),
                  QStringList(
                      {"文件ID: microsoft-windows-foo.bar", "文件ID: microsoft-windows-foothing"}));
        EXPECT_EQ(Report(), ReportFor({fooBar, fooLib, fooThing}));

        // Enter searches too; nothing matches: an empty tree, a report of its mark only.
        framework::SetWidgetText(search, "zzz");
        KeyClick(search, Qt::Key_Return);
        EXPECT_EQ(tree->topLevelItemCount(), 0);
        // The file from the search before must have been overwritten: its text is gone, yet the
        // mark is still there, as Report() would otherwise fail.
        EXPECT_EQ(Report(), QString());
        // Enter must start the search without closing the dialog.
        EXPECT_TRUE(WindowOf(viewer)->isVisible());

        ClickButton(viewer, IDCANCEL);
        WaitUntil([&] { return !WindowOf(viewer)->isVisible(); });
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(ui.messages().empty());
}

TEST(ViewerDialog, ReportThatCannotBeWrittenLeavesTheTreeEmpty) {
    DialogEnvironment env;
    ASSERT_TRUE(env.ok());
    ScriptedUi ui;
    // A folder where the report file should be.
    ASSERT_TRUE(QDir().mkpath(platform::RunningSystemTree() + "/Serch.txt"));
    // The family would match the empty search on opening, so an empty tree can only come from the
    // report that could not be created.
    CWinSxSShow viewer({Family("x86", "foo", "")});
    RunModal(viewer, [&] {
        EXPECT_EQ(WidgetAs<TreeView>(viewer, IDC_COMPONENT_TREE)->topLevelItemCount(), 0);
        ClickButton(viewer, IDCANCEL);
        WaitUntil([&] { return !WindowOf(viewer)->isVisible(); });
    });
    const auto messages = ui.messages();
    // Exactly one box: the failure is reported once, on opening, and closing adds nothing.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "无法创建搜索文件。");
    EXPECT_EQ(messages[0].caption, "Tarnwick");
}

}  // namespace
}  // namespace tw::dialogs::test
