#include "viewer/component_tree.h"
#include "support/test_environment.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

struct RecordingMessages : tw::MessageSink {
    QStringList texts;
    int showMessage(const tw::Message& message) override {
        texts << message.text;
        return tw::kIdOk;
    }
};

tw::ComponentFamily Family(const QString& arch, const QString& name, const QString& identity,
                           int64_t keep = 1, QList<int32_t> flags = {0, 0}) {
    QList<tw::ComponentFamily> list;
    for (int v = 0; v < flags.size(); ++v) {
        auto f = tw::ParseComponentName(arch + "_" + name + "_31bf3856ad364e35_6.1.7601.1" +
                                            QString::number(7000 + v) + "_none_0123456789abcde" +
                                            QString::number(v),
                                        identity);
        EXPECT_TRUE(f.has_value());
        tw::InsertOrMerge(list, *f);
    }
    list[0].versionFlags = flags;
    list[0].keepIndex = keep;
    return list[0];
}

QByteArray Utf16(const QString& text) {
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

class ViewerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok());
        families = {Family("x86", "microsoft-windows-foo", "microsoft-windows-foo"),
                    Family("amd64", "microsoft-windows-bar", ""),
                    Family("x86", "microsoft-windows-a..ence-mitigations",
                           "microsoft-windows-foobar-appcompat", 0, {0, 16})};
    }
    QByteArray Report() {
        QFile file(env.stateDir() + "/system/Serch.txt");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
    }
    tw::testing::TestEnvironment env;
    QList<tw::ComponentFamily> families;
    RecordingMessages messages;
};

TEST_F(ViewerTest, TreeGroupsByArchitectureInOrderOfAppearance) {
    QList<tw::TreeItem> roots;
    ASSERT_TRUE(tw::FillTree(families, "", &roots, messages));
    ASSERT_EQ(roots.size(), 2);
    EXPECT_EQ(roots[0].text, "x86");
    EXPECT_EQ(roots[1].text, "amd64");
    ASSERT_EQ(roots[0].children.size(), 2);
    EXPECT_EQ(roots[0].children[0].text, "文件ID: microsoft-windows-foo");
    EXPECT_EQ(roots[1].children[0].text, "文件ID: microsoft-windows-bar");  // no identity: name

    const tw::TreeItem& foo = roots[0].children[0];
    QStringList labels;
    for (const auto& child : foo.children) labels << child.text;
    EXPECT_EQ(labels, QStringList({"前缀：microsoft-windows-foo", "密钥：31bf3856ad364e35",
                                   "语言：none", "主版本：6.1", "版本细节："}));
    const auto& versions = foo.children[4].children;
    ASSERT_EQ(versions.size(), 2);
    EXPECT_EQ(versions[0].text, "版本号：7601.17000    散列值：0123456789abcde0");
    EXPECT_EQ(versions[1].text, "*版本号：7601.17001    散列值：0123456789abcde1");
    // A version already marked "Removed" shows its mark.
    const auto& marked = roots[0].children[1].children[4].children;
    EXPECT_EQ(marked[0].text, "*版本号：7601.17000    散列值：0123456789abcde0");
    EXPECT_EQ(marked[1].text, "版本号：7601.17001    散列值：0123456789abcde1  标记：16");
}

TEST_F(ViewerTest, SearchIsLowerCasedAndMatchesNameOrIdentity) {
    QList<tw::TreeItem> roots;
    ASSERT_TRUE(tw::FillTree(families, "Foo", &roots, messages));
    ASSERT_EQ(roots.size(), 1);
    ASSERT_EQ(roots[0].children.size(), 2);  // "foo" by name, "foobar" by identity
    EXPECT_EQ(roots[0].children[1].text, "文件ID: microsoft-windows-foobar-appcompat");

    ASSERT_TRUE(tw::FillTree(families, "BAR-APPCOMPAT", &roots, messages));
    ASSERT_EQ(roots.size(), 1);
    EXPECT_EQ(roots[0].children.size(), 1);
}

TEST_F(ViewerTest, ReportHoldsFolderNamesOfShownFamilies) {
    QList<tw::TreeItem> roots;
    ASSERT_TRUE(tw::FillTree(families, "microsoft-windows-foo", &roots, messages));
    // "microsoft-windows-foo" is also inside the third family's identity.
    const tw::ComponentFamily& f = families[0];
    QByteArray expected("\xFF\xFE", 2);
    expected += Utf16(f.FolderName(0) + "\r\n" + f.FolderName(1) + "\r\n" + "\r\n关联文件：\r\n" +
                      "\r\n\r\n" + "\r\n\r\n");
    const tw::ComponentFamily& g = families[2];
    expected += Utf16(g.FolderName(0) + "\r\n" + g.FolderName(1) + "\r\n" + "\r\n关联文件：\r\n" +
                      "\r\n\r\n" + "\r\n\r\n");
    EXPECT_EQ(Report(), expected);

    ASSERT_TRUE(tw::FillTree(families, "nothing-like-this", &roots, messages));
    EXPECT_TRUE(roots.isEmpty());
    EXPECT_EQ(Report(), QByteArray("\xFF\xFE", 2));
    EXPECT_TRUE(messages.texts.isEmpty());
}

TEST_F(ViewerTest, ReportThatCannotBeCreatedLeavesTheTreeEmpty) {
    QList<tw::TreeItem> roots{{"stale", {}}};
    EXPECT_FALSE(tw::FillTree(families, "", &roots, messages, "C:\\no-such-folder\\Serch.txt"));
    EXPECT_TRUE(roots.isEmpty());
    EXPECT_EQ(messages.texts, QStringList{"无法创建搜索文件。"});
}

}  // namespace
