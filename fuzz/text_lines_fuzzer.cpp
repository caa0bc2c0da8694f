// Manifests and INF files come from the target. The stream reader must give exactly the lines
// of the whole-file decoding, whatever pieces the source hands out, and stop within its limits.
// Input: a byte choosing the piece size, a byte choosing the line limit, then the file.
#include "streamline/inf_version.h"
#include "streamline/text_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Memory handed out at most piece bytes a read.
class PieceSource final : public tw::ByteSource {
  public:
    PieceSource(const char* data, int64_t size, int64_t piece)
        : data_(data), size_(size), piece_(piece) {}
    int64_t read(char* out, int64_t size) override {
        const int64_t n = std::min({size, piece_, size_ - at_});
        std::memcpy(out, data_ + at_, size_t(n));
        at_ += n;
        return n;
    }
    bool seek(int64_t offset) override {
        if (offset < 0 || offset > size_) std::abort();  // only back to what was read
        at_ = offset;
        return true;
    }

  private:
    const char* data_;
    int64_t size_;
    int64_t piece_;
    int64_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int64_t piece = data[0] >= 0xF0 ? 65536 : 1 + data[0] % 97;
    const int64_t maxLine = data[1] < 0x80 ? tw::kMaxTextLineBytes : 1 + (data[1] & 0x7F);
    const char* text = reinterpret_cast<const char*>(data + 2);
    const int64_t length = int64_t(size - 2);
    const QStringList whole = tw::SplitLines(tw::DecodeTextFile(QByteArrayView(text, length)));

    PieceSource source(text, length, piece);
    tw::TextLineReader reader(source, tw::kMaxTextFileBytes, maxLine);
    QStringList lines;
    QString line;
    while (reader.next(&line)) lines.append(line);
    // Every line handed out is the whole form's; all of them unless a line was too long.
    if (lines.size() > whole.size() || lines != whole.mid(0, lines.size())) std::abort();
    if (reader.error() == tw::TextReadError::None && lines != whole) std::abort();
    if (reader.error() != tw::TextReadError::None &&
        reader.error() != tw::TextReadError::LineTooLong)
        std::abort();
    if (maxLine == tw::kMaxTextLineBytes && reader.error() != tw::TextReadError::None) std::abort();

    // A reader that stops where its rules stop gives what the whole list gives.
    if (reader.error() == tw::TextReadError::None) {
        PieceSource again(text, length, piece);
        tw::TextLineReader stream(again, tw::kMaxTextFileBytes, maxLine);
        tw::InfVersionReader inf;
        tw::IdentityNameReader identity;
        bool infReading = true, identityReading = true;
        while ((infReading || identityReading) && stream.next(&line)) {
            if (infReading) infReading = inf.feed(line);
            if (identityReading) identityReading = identity.feed(line);
        }
        const tw::InfVersion fromList = tw::ReadInfVersion(whole);
        if (inf.result().className != fromList.className ||
            inf.result().provider != fromList.provider)
            std::abort();
        if (identity.result() != tw::ReadIdentityName(whole)) std::abort();
    }

    // A text larger than the reader allows ends with TooLarge, never more lines than it has.
    if (length > 4) {
        PieceSource small(text, length, piece);
        tw::TextLineReader bounded(small, length / 2, maxLine);
        QStringList some;
        while (bounded.next(&line)) some.append(line);
        if (some.size() > whole.size() || some != whole.mid(0, some.size())) std::abort();
        if (bounded.error() == tw::TextReadError::None && some != whole) std::abort();
    }
    return 0;
}
