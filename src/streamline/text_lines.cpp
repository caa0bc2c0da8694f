#include "streamline/text_lines.h"

#include "platform/files.h"

#include <QStringDecoder>

namespace tw {

QString DecodeTextFile(QByteArrayView bytes) {
    const auto startsWith = [&](const char* mark, qsizetype length) {
        return bytes.size() >= length && std::equal(mark, mark + length, bytes.data());
    };
    if (startsWith("\xFF\xFE", 2)) {
        QStringDecoder decoder(QStringDecoder::Utf16LE);
        return decoder(bytes.sliced(2));
    }
    if (startsWith("\xFE\xFF", 2)) {
        QStringDecoder decoder(QStringDecoder::Utf16BE);
        return decoder(bytes.sliced(2));
    }
    if (startsWith("\xEF\xBB\xBF", 3)) return QString::fromUtf8(bytes.sliced(3));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError()) return text;
    QStringDecoder gbk("GBK");
    return gbk.isValid() ? gbk(bytes) : text;
}

QStringList SplitLines(const QString& text) {
    QStringList lines = text.split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();  // the final break
    for (QString& line : lines)
        if (line.endsWith(u'\r')) line.chop(1);
    return lines;
}

bool ReadTextLines(const QString& path, QStringList* lines) {
    QByteArray bytes;
    if (!platform::ReadWholeFile(path, &bytes)) return false;
    *lines = SplitLines(DecodeTextFile(bytes));
    return true;
}

}  // namespace tw
