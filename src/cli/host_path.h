// Which host directory a Windows path is: the drive map's folder of its letter with the rest
// of the path. Letters can differ between runs, so output names the host path beside each
// Windows root it prints.
#pragma once

#include <QJsonValue>
#include <QString>

namespace tw::cli {

// "D:\Windows\WinSxS" -> "/mnt/win7/Windows/WinSxS" (the rest as written, '\' as '/', no
// trailing '/'). Empty when the letter is not mapped or a component is "." or "..".
QString HostPathOf(const QString& windowsPath);
// The same for JSON: null when there is none.
QJsonValue HostPathValue(const QString& windowsPath);
// "D:\ = /mnt/win7", the line text output starts with ("?" when there is no host path).
QString HostPathLine(const QString& windowsPath);

}  // namespace tw::cli
