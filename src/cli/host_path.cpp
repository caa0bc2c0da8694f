/*
 * Translates Windows paths to host paths through the drive map; the JSON and text forms both take
 * an empty result as "no host path".
 */
#include "cli/host_path.h"

#include "platform/drives.h"
#include "platform/paths.h"

#include <QStringList>

namespace tw::cli {

QString HostPathOf(const QString& windowsPath) {
    const QChar letter = platform::DriveLetterOf(windowsPath);
    if (letter.isNull()) return {};
    QString dir = platform::DriveMap::instance().hostDir(letter);
    if (dir.isEmpty()) return {};
    // Skipping empty parts drops doubled and trailing backslashes.
    const QStringList parts = windowsPath.mid(2).split(u'\\', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..")) return {};
        // A drive mapped to "/" already ends in a slash, so Z:\home becomes "/home", not "//home".
        if (!dir.endsWith(u'/')) dir += u'/';
        dir += part;
    }
    return dir;
}

QJsonValue HostPathValue(const QString& windowsPath) {
    const QString host = HostPathOf(windowsPath);
    return host.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(host);
}

QString HostPathLine(const QString& windowsPath) {
    const QString host = HostPathOf(windowsPath);
    return windowsPath + QStringLiteral(" = ") + (host.isEmpty() ? QStringLiteral("?") : host);
}

}  // namespace tw::cli
