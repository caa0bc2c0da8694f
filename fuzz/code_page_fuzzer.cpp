// Console tools print in the ANSI code page named by TARNWICK_ANSI_CODEPAGE. The input's first
// line is the setting, the rest the bytes: decoding and encoding never fault, and UTF-16
// encoded and decoded again is unchanged when the code page is UTF-8.
#include "platform/code_page.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray setting = newline < 0 ? QByteArray() : input.left(newline);
    const QByteArray bytes = newline < 0 ? input : input.mid(newline + 1);
    if (setting.contains('\0')) return 0;
    qputenv("TARNWICK_ANSI_CODEPAGE", setting);
    const QString codec = tw::platform::AnsiCodePage();
    if (codec.isEmpty()) std::abort();
    const QString text = tw::platform::DecodeAnsi(bytes);
    const QByteArray encoded = tw::platform::EncodeAnsi(text);
    if (codec == QLatin1String("UTF-8") && tw::platform::DecodeAnsi(encoded) != text) std::abort();
    return 0;
}
