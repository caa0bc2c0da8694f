/*
 * Checks how IdentityName turns the raw bytes of a component identity into the lower-case name
 * that ends at the first comma or NUL. The bytes are read in the code page named by
 * TARNWICK_ANSI_CODEPAGE, which the fixture sets to 936 for each test and removes afterwards. One
 * test walks a table of lengths and cut places, the other changes the code page between two calls.
 */
#include "componentstore/component_identity.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

namespace {

using tw::IdentityName;

class ComponentIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override { qputenv("TARNWICK_ANSI_CODEPAGE", "936"); }
    void TearDown() override { qunsetenv("TARNWICK_ANSI_CODEPAGE"); }
};

// Identities of every length and with the comma (or a NUL) at every place around the blocks
// the conversion works in.
TEST_F(ComponentIdentityTest, NamesOfEveryLengthAndCommaPlace) {
    QStringEncoder gbk("GBK");
    const QByteArray component = gbk.encode(QStringLiteral("组件"));
    // Without a GBK codec in Qt the encoder returns no bytes, and the Chinese cases would lose the
    // text they are about.
    ASSERT_FALSE(component.isEmpty());
    const QByteArray letters("Microsoft-Windows-Component-With-A-Long-Name");
    // lower(15), for example, is "microsoft-windo". The lengths 15, 16, 17, 32 and 33 lie on and
    // beside multiples of 16.
    const auto lower = [&](qsizetype n) { return QString::fromLatin1(letters.left(n)).toLower(); };
    const struct {
        QByteArray identity;
        QString expected;
    } cases[] = {
        {"", ""},
        {"A", "a"},
        {letters.left(15), lower(15)},
        {letters.left(16), lower(16)},
        {letters.left(17), lower(17)},
        {letters.left(32), lower(32)},
        {letters.left(33), lower(33)},
        {", Culture=neutral", ""},
        {letters.left(15) + ", Version=6.1", lower(15)},
        {letters.left(16) + ",", lower(16)},
        {letters.left(17) + ",x", lower(17)},
        {letters.left(31) + QByteArray("\0Tail", 5), lower(31)},
        {letters.left(40) + QByteArray("\0Tail,", 6), lower(40)},
        {"Abc,\xd7\xe9", "abc"},  // beyond the comma nothing counts
        {component, QStringLiteral("组件")},
        {component + "Ab", QStringLiteral("组件ab")},
        {letters.left(20) + component + ", Culture=neutral", lower(20) + QStringLiteral("组件")},
        {letters.left(40) + component, lower(40) + QStringLiteral("组件")},
        {"@[`{Zz", "@[`{zz"},  // only A to Z are lowered
    };
    for (const auto& c : cases) {
        QString text;
        IdentityName(c.identity, &text);
        EXPECT_EQ(text, c.expected) << c.identity.toHex().toStdString();
        // A buffer that held a longer name before gives the same.
        QString reused = QStringLiteral("a much longer name that was here before this one, x");
        IdentityName(c.identity, &reused);
        EXPECT_EQ(reused, c.expected) << c.identity.toHex().toStdString();
    }
}

TEST_F(ComponentIdentityTest, BytesBeyondAsciiFollowTheCodePage) {
    QStringEncoder gbk("GBK");
    const QByteArray chinese = gbk.encode(QStringLiteral("微软-Windows-组件, Culture=neutral"));
    QString text;
    IdentityName(chinese, &text);
    EXPECT_EQ(text, QStringLiteral("微软-windows-组件"));

    // 65001 is UTF-8. The variable has to be read again for this call, not kept from the one
    // above. Here Ü becomes ü, so lowering beyond ASCII is expected as well.
    qputenv("TARNWICK_ANSI_CODEPAGE", "65001");
    IdentityName(QStringLiteral("Ünïcode-Part,x").toUtf8(), &text);
    EXPECT_EQ(text, QStringLiteral("ünïcode-part"));
}

}  // namespace
