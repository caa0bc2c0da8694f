/*
 * Turns a run's JSON and UTF-16 files into Qt strings; absent input gives empty results, not
 * errors.
 */
#include "cli/json_texts.h"

#include <QFile>
#include <QJsonValue>

namespace tw::clitest {

QStringList Texts(const QJsonArray& array) {
    QStringList texts;
    for (const QJsonValue& v : array) texts << v.toString();
    return texts;
}

QStringList MessageTexts(const QJsonObject& json) {
    QStringList texts;
    for (const QJsonValue& m : json["messages"].toArray()) texts << m["text"].toString();
    return texts;
}

QString Utf16File(const QString& hostPath) {
    QFile file(hostPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xFF\xFE")) bytes.remove(0, 2);
    // The length is in 16-bit units: FF FE 41 00 leaves two bytes, one unit, "A".
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()),
                              bytes.size() / 2);
}

}  // namespace tw::clitest
