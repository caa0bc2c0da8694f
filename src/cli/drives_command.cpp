#include "cli/cli.h"
#include "platform/drives.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tw::cli {

int RunDrives(const Invocation& invocation, Output& output) {
    if (!invocation.arguments.isEmpty()) {
        output.err << "usage: tarnwick drives [--json]\n";
        return kExitUsage;
    }
    const platform::DriveMap& map = platform::DriveMap::instance();
    QJsonArray rows;
    for (const QString& root : map.logicalDriveStrings()) {
        const QString letter = root.left(2);
        const QString dir = map.hostDir(root.at(0));
        if (invocation.json)
            rows.append(QJsonObject{{"drive", letter}, {"dir", dir}});
        else
            output.out << letter << ' ' << dir << '\n';
    }
    if (invocation.json) output.out << QJsonDocument(rows).toJson(QJsonDocument::Indented);
    return kExitDone;
}

}  // namespace tw::cli
