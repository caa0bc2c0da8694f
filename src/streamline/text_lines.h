// Text files of a target (manifests, INF files) as lines, decoded by their byte-order mark:
// UTF-16LE, UTF-16BE or UTF-8; without one as UTF-8 when the bytes are valid UTF-8, else in
// the ANSI code page of Chinese systems (GBK). Real INF files are often UTF-16LE.
#pragma once

#include "platform/files.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace tw {

// Limits of a text file read as lines, far above any real manifest or INF file: the bytes of
// one line in the file (without its line break), and of the whole file.
inline constexpr int64_t kMaxTextLineBytes = int64_t(1) << 20;
inline constexpr int64_t kMaxTextFileBytes = int64_t(256) << 20;

QString DecodeTextFile(QByteArrayView bytes);
// The decoded text split at LF, each line without its CR LF or LF.
QStringList SplitLines(const QString& text);

// Where a line reader takes its bytes from: an open file, or memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to size bytes from the current position: 0 at the end, -1 on an error.
    virtual int64_t read(char* data, int64_t size) = 0;
    // Back to an offset that has been read.
    virtual bool seek(int64_t offset) = 0;
};

enum class TextReadError { None, Unreadable, LineTooLong, TooLarge };

// The lines of a text, exactly as SplitLines(DecodeTextFile(all bytes)) gives them, read and
// decoded a piece at a time, so that a caller that stops early reads no further. Only a text
// without a byte-order mark that is not plain ASCII needs more than the lines asked for:
// from its first line with a non-ASCII byte on it is read to its end once, to choose between
// UTF-8 and GBK as the whole-text form does.
class TextLineReader {
  public:
    explicit TextLineReader(ByteSource& source, int64_t maxBytes = kMaxTextFileBytes,
                            int64_t maxLineBytes = kMaxTextLineBytes);
    TextLineReader(const TextLineReader&) = delete;
    TextLineReader& operator=(const TextLineReader&) = delete;

    // The next line; false at the end of the text or on an error (error() says which).
    bool next(QString* line);
    TextReadError error() const { return error_; }

  private:
    enum class Encoding { Unknown, Utf16Le, Utf16Be, Utf8Bom, Utf8, Ascii, Gbk };

    bool fill();  // more bytes into pending_; false at the end or on an error
    void fail(TextReadError error);
    bool detectEncoding();
    // Decodes the complete lines of pending_ (all of it at the end) into lines_.
    bool decodePending();
    bool chooseUtf8OrGbk();
    QString decode(QByteArrayView bytes);
    void takeLines(bool atEnd);

    ByteSource& source_;
    const int64_t maxBytes_;
    const int64_t maxLineBytes_;
    Encoding encoding_ = Encoding::Unknown;
    std::optional<QStringDecoder> decoder_;  // UTF-16 and GBK: one decoder for the whole text
    bool firstPiece_ = true;                 // nothing decoded yet
    int64_t offset_ = 0;                     // bytes taken from the source
    QByteArray pending_;                     // bytes not yet decoded, from a line's start
    qsizetype scanned_ = 0;                  // bytes of pending_ already searched for breaks
    qsizetype lineStart_ = 0;                // where the last line of pending_ begins
    QString text_;                           // decoded text not yet split into lines
    QStringList lines_;
    qsizetype nextLine_ = 0;
    bool atEnd_ = false;
    bool done_ = false;
    TextReadError error_ = TextReadError::None;
};

// Opens a text file of a target (a Windows path; a regular file only) and hands its lines to
// line until line returns false. False when the file cannot be opened or read, or is larger
// than the limits (FileTooLarge); platform::LastError() says why.
bool ForEachTextLine(const QString& path, const std::function<bool(const QString&)>& line);
// The same for a file already open for reading.
bool ForEachTextLine(platform::File& file, const std::function<bool(const QString&)>& line);
// All lines of such a file.
bool ReadTextLines(const QString& path, QStringList* lines);

}  // namespace tw
