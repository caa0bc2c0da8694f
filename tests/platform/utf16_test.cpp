#include "platform/code_page.h"

#include <gtest/gtest.h>

namespace {

using namespace tw::platform;

TEST(Utf16LittleEndian, CodeUnitsLowByteFirstOnAnyHost) {
    const struct {
        const char16_t* text;
        QByteArray bytes;
    } cases[] = {
        {u"", QByteArray()},
        {u"A", QByteArray("A\0", 2)},
        {u"\r\n", QByteArray("\r\0\n\0", 4)},
        {u"关联", QByteArray("\x73\x51\x54\x80", 4)},
        {u"x\uFEFF", QByteArray("x\0\xFF\xFE", 4)},
        {u"\U0001F600", QByteArray("\x3D\xD8\x00\xDE", 4)},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(EncodeUtf16Le(text), c.bytes) << text.toStdString();
        EXPECT_EQ(DecodeUtf16Le(c.bytes), text) << text.toStdString();
    }
    EXPECT_EQ(DecodeUtf16Le(QByteArray("A\0B", 3)), QStringLiteral("A"));
}

}  // namespace
