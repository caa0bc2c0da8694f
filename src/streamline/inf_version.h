// The device class and the provider of a driver, from the [version] section of its INF file.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tw {

struct InfVersion {
    std::optional<QString> className;  // lower case
    std::optional<QString> provider;   // lower case
};

InfVersion ReadInfVersion(const QStringList& lines);

// The full component name from an abbreviated manifest: the name attribute of its first
// <assemblyIdentity line, lower case. Nothing when that line has none or there is no such line.
std::optional<QString> ReadIdentityName(const QStringList& lines);

}  // namespace tw
