/*
 * Converts text between UTF-16 and bytes, either in the code page an environment variable picks or
 * in little-endian UTF-16. CodecForSetting turns the variable's text into a codec name. DecodeAnsi
 * and EncodeAnsi ask for that name on every call, so a changed variable counts from the next
 * conversion, and both use UTF-8 when Qt has no converter for the name.
 */
#include "platform/code_page.h"

#include <QtEndian>

#include <QStringDecoder>
#include <QStringEncoder>

namespace tw::platform {

namespace {

const QString kUtf8 = QStringLiteral("UTF-8");

bool IsKnownCodec(const QString& name) {
    return QStringDecoder(name.toLatin1().constData()).isValid();
}

QString CodecForSetting(const QString& setting) {
    const QString value = setting.trimmed();
    if (value.isEmpty()) return kUtf8;
    bool isNumber = false;
    const int number = value.toInt(&isNumber);
    if (isNumber) {
        if (number == 65001) return kUtf8;
        if (number == 936) return QStringLiteral("GBK");
        // The first spelling Qt knows wins: 1252 tries windows-1252, then cp1252.
        for (const QString& candidate :
             {QStringLiteral("windows-%1").arg(number), QStringLiteral("cp%1").arg(number)})
            if (IsKnownCodec(candidate)) return candidate;
        return kUtf8;
    }
    const QString lower = value.toLower();
    if (lower == QLatin1String("utf-8") || lower == QLatin1String("utf8")) return kUtf8;
    if (lower == QLatin1String("gbk") || lower == QLatin1String("cp936"))
        return QStringLiteral("GBK");
    return IsKnownCodec(value) ? value : kUtf8;
}

}  // namespace

QString AnsiCodePage() {
    return CodecForSetting(qEnvironmentVariable("TARNWICK_ANSI_CODEPAGE"));
}

QString DecodeAnsi(QByteArrayView bytes) {
    const QString codec = AnsiCodePage();
    if (codec == kUtf8) return QString::fromUtf8(bytes);
    // Stateless treats each call as a whole text, so a character split between two calls is not
    // joined.
    QStringDecoder decoder(codec.toLatin1().constData(), QStringConverter::Flag::Stateless);
    // CodecForSetting returns GBK without asking Qt for it, so the decoder can still be invalid
    // here.
    if (!decoder.isValid()) return QString::fromUtf8(bytes);
    return decoder.decode(bytes);
}

QByteArray EncodeAnsi(QStringView text) {
    const QString codec = AnsiCodePage();
    if (codec == kUtf8) return text.toUtf8();
    QStringEncoder encoder(codec.toLatin1().constData(), QStringConverter::Flag::Stateless);
    if (!encoder.isValid()) return text.toUtf8();
    return encoder.encode(text);
}

QByteArray EncodeUtf16Le(QStringView text) {
    if (text.isEmpty()) return {};  // a null view has no code units to copy
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    return bytes;
}

QString DecodeUtf16Le(QByteArrayView bytes) {
    if (bytes.size() < 2) return {};
    QString text(bytes.size() / 2, Qt::Uninitialized);
    // The count is in code units, not bytes: 5 bytes give 2 units.
    qFromLittleEndian<char16_t>(bytes.data(), text.size(), text.data());
    return text;
}

}  // namespace tw::platform
