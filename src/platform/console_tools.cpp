/*
 * Finds the one program behind a set of tool names and puts a symbolic link to it under each name
 * in a folder. InstallConsoleTools gets the program from ConsoleToolsProgram first and changes
 * nothing without it. Links that already point to it are kept, so a repeated run leaves them
 * alone.
 */
#include "platform/console_tools.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace tw::platform {

QStringList ConsoleToolNames() {
    return {QStringLiteral("takeown.exe"), QStringLiteral("cacls.exe"),
            QStringLiteral("fsutil.exe"), QStringLiteral("reg.exe")};
}

QString ConsoleToolsProgram() {
    QStringList candidates;
    const QString fromEnvironment = QString::fromLocal8Bit(qgetenv("TARNWICK_TOOLS"));
    if (!fromEnvironment.isEmpty()) candidates << fromEnvironment;
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!self.isEmpty()) {
        const QString dir = QFileInfo(self).absolutePath();
        candidates << dir + QStringLiteral("/tarnwick-tools")
                   << dir + QStringLiteral("/../bin/tarnwick-tools")
                   << dir + QStringLiteral("/../lib/tarnwick/tarnwick-tools");  // installed
    }
#ifdef TARNWICK_BIN_DIR
    candidates << QStringLiteral(TARNWICK_BIN_DIR "/tarnwick-tools");
#endif
    // The order of the list decides, and a candidate that is no executable file is passed over,
    // the environment's too.
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) return info.canonicalFilePath();
    }
    return {};
}

bool InstallConsoleTools(const QString& system32HostDir) {
    const QString program = ConsoleToolsProgram();
    if (program.isEmpty()) return false;
    bool ok = true;
    for (const QString& name : ConsoleToolNames()) {
        const QString link = system32HostDir + QLatin1Char('/') + name;
        const QFileInfo info(link);
        if (info.isSymLink() && info.symLinkTarget() == program) continue;
        // exists() follows a link, so a dangling one is seen only by isSymLink(); symlink() fails
        // on a name still in place.
        if (info.exists() || info.isSymLink()) QFile::remove(link);
        // The call stands before ok, so one failure does not keep the remaining links from being
        // made.
        ok = ::symlink(QFile::encodeName(program).constData(),
                       QFile::encodeName(link).constData()) == 0 &&
             ok;
    }
    return ok;
}

}  // namespace tw::platform
