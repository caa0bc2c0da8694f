// Text files of a target (manifests, INF files) as lines, decoded by their byte-order mark:
// UTF-16LE, UTF-16BE or UTF-8; without one as UTF-8 when the bytes are valid UTF-8, else in
// the ANSI code page of Chinese systems (GBK). Real INF files are often UTF-16LE.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace tw {

QString DecodeTextFile(QByteArrayView bytes);
// The decoded text split at LF, each line without its CR LF or LF.
QStringList SplitLines(const QString& text);
// Reads and decodes a whole file (a Windows path); false when it cannot be read.
bool ReadTextLines(const QString& path, QStringList* lines);

}  // namespace tw
