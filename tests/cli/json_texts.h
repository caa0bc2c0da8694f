// What the CLI tests read back from a run: texts of its JSON arrays and message boxes, and the
// UTF-16 files it writes to a target.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tw::clitest {

// The strings of a JSON array.
QStringList Texts(const QJsonArray& array);
// The texts of the message boxes a run's JSON lists under "messages".
QStringList MessageTexts(const QJsonObject& json);
// A UTF-16LE file at a host path, its byte-order mark dropped; empty when it cannot be read.
QString Utf16File(const QString& hostPath);

}  // namespace tw::clitest
