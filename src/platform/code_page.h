// The ANSI code page of the running system: what console tools print in.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace tw::platform {

// The codec named by TARNWICK_ANSI_CODEPAGE: a code page number ("936", "65001", "1252"),
// or a codec name ("GBK", "UTF-8"). "UTF-8" when unset or unknown.
QString AnsiCodePage();

// Bytes in the ANSI code page to UTF-16 (invalid bytes replaced as the code page does).
QString DecodeAnsi(QByteArrayView bytes);
// UTF-16 to the ANSI code page; characters it cannot hold become '?'.
QByteArray EncodeAnsi(QStringView text);

// UTF-16 little-endian bytes of a text, whatever the host's byte order: its code units, no
// byte-order mark, no terminator.
QByteArray EncodeUtf16Le(QStringView text);
// Text from UTF-16 little-endian bytes; an odd last byte is left out.
QString DecodeUtf16Le(QByteArrayView bytes);

}  // namespace tw::platform
