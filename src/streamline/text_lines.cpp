#include "streamline/text_lines.h"

#include "platform/files.h"

#include <algorithm>
#include <cstring>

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

// ---- the stream form ---------------------------------------------------------------------
//
// Bytes are decoded in pieces that end just after a line break (LF, or the LF code unit in
// UTF-16), where no decoder holds a partial character: a piece decodes exactly as it does
// inside the whole text. UTF-16 and GBK keep one decoder for the whole text, as the whole
// form does; UTF-8 pieces are decoded each on their own, and only the first may lose a
// byte-order mark, as the first bytes of the whole text would.

namespace {

constexpr int64_t kChunkBytes = 64 * 1024;

bool IsUtf16(QByteArrayView mark) {
    return mark == QByteArrayView("\xFF\xFE", 2) || mark == QByteArrayView("\xFE\xFF", 2);
}

}  // namespace

TextLineReader::TextLineReader(ByteSource& source, int64_t maxBytes, int64_t maxLineBytes)
    : source_(source), maxBytes_(maxBytes), maxLineBytes_(maxLineBytes) {}

void TextLineReader::fail(TextReadError error) {
    error_ = error;
    done_ = true;
    lines_.clear();
    nextLine_ = 0;
}

bool TextLineReader::next(QString* line) {
    for (;;) {
        if (nextLine_ < lines_.size()) {
            *line = std::move(lines_[nextLine_++]);
            return true;
        }
        lines_.clear();
        nextLine_ = 0;
        if (done_) return false;
        if (!atEnd_ && !fill() && error_ != TextReadError::None) return false;
        if (encoding_ == Encoding::Unknown && !detectEncoding()) continue;
        if (!decodePending()) return false;
    }
}

bool TextLineReader::fill() {
    char buffer[kChunkBytes];
    const int64_t n = source_.read(buffer, kChunkBytes);
    if (n < 0) {
        fail(TextReadError::Unreadable);
        return false;
    }
    if (n == 0) {
        atEnd_ = true;
        return false;
    }
    offset_ += n;
    if (offset_ > maxBytes_) {
        fail(TextReadError::TooLarge);
        return false;
    }
    pending_.append(buffer, qsizetype(n));
    return true;
}

bool TextLineReader::detectEncoding() {
    if (pending_.size() < 3 && !atEnd_) return false;  // a mark may still come
    const QByteArrayView start(pending_);
    if (start.size() >= 2 && IsUtf16(start.first(2))) {
        const bool little = start[0] == '\xFF';
        encoding_ = little ? Encoding::Utf16Le : Encoding::Utf16Be;
        decoder_.emplace(little ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        pending_.remove(0, 2);
    } else if (start.size() >= 3 && start.first(3) == QByteArrayView("\xEF\xBB\xBF", 3)) {
        encoding_ = Encoding::Utf8Bom;
        pending_.remove(0, 3);
    } else {
        // Plain ASCII reads the same in UTF-8 and GBK: the choice waits for the first other
        // byte.
        encoding_ = Encoding::Ascii;
    }
    return true;
}

bool TextLineReader::decodePending() {
    const bool utf16 = encoding_ == Encoding::Utf16Le || encoding_ == Encoding::Utf16Be;
    const qsizetype size = pending_.size();
    // The line breaks of what came in since the last call; no line longer than the limit.
    bool tooLong = false;
    if (utf16) {
        const char low = encoding_ == Encoding::Utf16Le ? '\n' : '\0';
        const char high = encoding_ == Encoding::Utf16Le ? '\0' : '\n';
        const qsizetype end = size - size % 2;
        for (qsizetype i = scanned_; i < end && !tooLong; i += 2) {
            if (pending_[i] != low || pending_[i + 1] != high) continue;
            tooLong = i - lineStart_ > maxLineBytes_;
            lineStart_ = i + 2;
        }
        scanned_ = end;
    } else {
        const char* data = pending_.constData();
        for (qsizetype i = scanned_; i < size && !tooLong;) {
            const void* found = std::memchr(data + i, '\n', size_t(size - i));
            if (!found) break;
            const qsizetype at = static_cast<const char*>(found) - data;
            tooLong = at - lineStart_ > maxLineBytes_;
            lineStart_ = i = at + 1;
        }
        scanned_ = size;
    }
    if (tooLong || size - lineStart_ > maxLineBytes_) {
        fail(TextReadError::LineTooLong);
        return false;
    }
    qsizetype piece = atEnd_ ? size : lineStart_;
    if (piece == 0 && !atEnd_) return true;  // no whole line yet

    if (encoding_ == Encoding::Ascii) {
        const char* data = pending_.constData();
        qsizetype other = 0;
        while (other < piece && uchar(data[other]) < 0x80) ++other;
        if (other < piece) {
            // The ASCII lines before the first other byte now; that byte's line and the rest
            // once the whole text has decided the encoding.
            qsizetype lineOfOther = other;
            while (lineOfOther > 0 && data[lineOfOther - 1] != '\n') --lineOfOther;
            if (lineOfOther > 0) {
                piece = lineOfOther;
            } else if (!chooseUtf8OrGbk()) {
                return false;
            }
        }
    }
    text_ += decode(QByteArrayView(pending_).first(piece));
    pending_.remove(0, piece);
    lineStart_ = std::max<qsizetype>(0, lineStart_ - piece);
    scanned_ = std::max<qsizetype>(0, scanned_ - piece);
    const bool end = atEnd_ && pending_.isEmpty();
    takeLines(end);
    if (end) done_ = true;
    return true;
}

bool TextLineReader::chooseUtf8OrGbk() {
    // The whole form decides by the validity of the whole text, whose ASCII prefix is valid:
    // what is pending and the rest of the source are checked, and the source goes back.
    QStringDecoder check(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    // The decoder works when its result becomes text; the text itself is not needed.
    const auto validate = [&check](QByteArrayView bytes) { (void)QString(check.decode(bytes)); };
    validate(pending_);
    const int64_t resume = offset_;
    if (!atEnd_) {
        QByteArray buffer(kChunkBytes, Qt::Uninitialized);
        while (!check.hasError()) {
            const int64_t n = source_.read(buffer.data(), kChunkBytes);
            if (n < 0) {
                fail(TextReadError::Unreadable);
                return false;
            }
            if (n == 0) break;
            offset_ += n;
            if (offset_ > maxBytes_) {
                fail(TextReadError::TooLarge);
                return false;
            }
            validate(QByteArrayView(buffer).first(qsizetype(n)));
        }
        if (!source_.seek(resume)) {
            fail(TextReadError::Unreadable);
            return false;
        }
        offset_ = resume;
    }
    // A sequence cut off by the end of the text is an error too.
    if (!check.hasError()) validate(QByteArrayView("\n", 1));
    if (!check.hasError()) {
        encoding_ = Encoding::Utf8;
        return true;
    }
    decoder_.emplace("GBK");
    if (decoder_->isValid()) {
        encoding_ = Encoding::Gbk;
    } else {
        decoder_.reset();
        encoding_ = Encoding::Utf8;  // the whole form keeps the UTF-8 text then
    }
    return true;
}

QString TextLineReader::decode(QByteArrayView bytes) {
    if (bytes.isEmpty()) return {};
    const bool first = firstPiece_;
    firstPiece_ = false;
    switch (encoding_) {
        case Encoding::Ascii:
            return QString::fromLatin1(bytes);
        case Encoding::Utf8Bom:
        case Encoding::Utf8: {
            // Only the text's first bytes lose a byte-order mark, as in the whole form.
            QStringDecoder utf8(
                QStringDecoder::Utf8,
                first ? QStringDecoder::Flag::Stateless
                      : QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
            return utf8.decode(bytes);
        }
        case Encoding::Utf16Le:
        case Encoding::Utf16Be:
        case Encoding::Gbk:
            return decoder_->decode(bytes);
        case Encoding::Unknown:
            break;
    }
    return {};
}

void TextLineReader::takeLines(bool atEnd) {
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = text_.indexOf(u'\n', start);
        if (at < 0) break;
        QString line = text_.sliced(start, at - start);
        if (line.endsWith(u'\r')) line.chop(1);
        lines_.append(std::move(line));
        start = at + 1;
    }
    text_.remove(0, start);
    if (atEnd && !text_.isEmpty()) {
        if (text_.endsWith(u'\r')) text_.chop(1);
        lines_.append(std::move(text_));
        text_.clear();
    }
}

// ---- files of a target -------------------------------------------------------------------

namespace {

class FileSource final : public ByteSource {
  public:
    explicit FileSource(platform::File& file) : file_(file) {}
    int64_t read(char* data, int64_t size) override { return file_.read(data, size_t(size)); }
    bool seek(int64_t offset) override { return file_.seek(offset); }

  private:
    platform::File& file_;
};

}  // namespace

bool ForEachTextLine(const QString& path, const std::function<bool(const QString&)>& line) {
    platform::File file;
    if (!file.open(path, platform::OpenMode::OpenExisting, false)) return false;
    return ForEachTextLine(file, line);
}

bool ForEachTextLine(platform::File& file, const std::function<bool(const QString&)>& line) {
    if (file.size() > kMaxTextFileBytes) {
        platform::SetLastError(platform::Error::FileTooLarge);
        return false;
    }
    FileSource source(file);
    TextLineReader reader(source);
    QString text;
    while (reader.next(&text))
        if (!line(text)) return true;
    switch (reader.error()) {
        case TextReadError::None:
            return true;
        case TextReadError::Unreadable:
            return false;  // the read's own error
        case TextReadError::LineTooLong:
        case TextReadError::TooLarge:
            break;
    }
    platform::SetLastError(platform::Error::FileTooLarge);
    return false;
}

bool ReadTextLines(const QString& path, QStringList* lines) {
    QStringList read;
    if (!ForEachTextLine(path, [&read](const QString& line) {
            read.append(line);
            return true;
        }))
        return false;
    *lines = std::move(read);
    return true;
}

}  // namespace tw
