#include "platform/registry.h"

#include "platform/code_page.h"
#include "platform/errors.h"

#include <QtEndian>

namespace tw::platform {

QByteArray RegStringData(const QString& text) {
    QByteArray data = EncodeUtf16Le(text);
    data.append(2, '\0');
    return data;
}

QByteArray RegMultiStringData(const QStringList& strings) {
    QByteArray data;
    for (const QString& s : strings) data += RegStringData(s);
    data.append(2, '\0');
    return data;
}

QByteArray RegDwordData(uint32_t value) {
    QByteArray data(4, '\0');
    qToLittleEndian(value, data.data());
    return data;
}

namespace {

QString Utf16(const QByteArray& data) {
    const qsizetype units = data.size() / 2;
    QString text(units, Qt::Uninitialized);
    for (qsizetype i = 0; i < units; ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(data.constData() + 2 * i));
    return text;
}

}  // namespace

QString RegDataToString(const QByteArray& data) {
    QString text = Utf16(data);
    const qsizetype nul = text.indexOf(QChar(0));
    if (nul >= 0) text.truncate(nul);
    return text;
}

QStringList RegDataToMultiString(const QByteArray& data) {
    QString text = Utf16(data);
    // "a\0b\0\0": every string ends with a NUL and one more NUL ends the list.
    if (text.endsWith(QChar(0))) text.chop(1);
    if (text.isEmpty() || text == QChar(0)) return {};
    if (text.endsWith(QChar(0))) text.chop(1);
    return text.split(QChar(0));
}

bool RegDataToDword(const QByteArray& data, uint32_t* value) {
    if (data.size() != 4) return false;
    *value = qFromLittleEndian<quint32>(data.constData());
    return true;
}

LSTATUS RegQueryString(HKEY key, const QString& valueName, QString* text) {
    QByteArray data;
    const LSTATUS s = RegQueryValueEx(key, valueName, nullptr, &data);
    if (s == ERROR_SUCCESS) *text = RegDataToString(data);
    return s;
}

LSTATUS RegQueryMultiString(HKEY key, const QString& valueName, QStringList* strings) {
    QByteArray data;
    const LSTATUS s = RegQueryValueEx(key, valueName, nullptr, &data);
    if (s == ERROR_SUCCESS) *strings = RegDataToMultiString(data);
    return s;
}

LSTATUS RegQueryDword(HKEY key, const QString& valueName, uint32_t* value) {
    QByteArray data;
    const LSTATUS s = RegQueryValueEx(key, valueName, nullptr, &data);
    if (s != ERROR_SUCCESS) return s;
    return RegDataToDword(data, value) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

LSTATUS RegSetString(HKEY key, const QString& valueName, const QString& text, uint32_t type) {
    return RegSetValueEx(key, valueName, type, RegStringData(text));
}

LSTATUS RegSetMultiString(HKEY key, const QString& valueName, const QStringList& strings) {
    return RegSetValueEx(key, valueName, REG_MULTI_SZ, RegMultiStringData(strings));
}

LSTATUS RegSetDword(HKEY key, const QString& valueName, uint32_t value) {
    return RegSetValueEx(key, valueName, REG_DWORD, RegDwordData(value));
}

QString RegErrorText(LSTATUS status) {
    return SystemErrorText(status);
}

}  // namespace tw::platform
