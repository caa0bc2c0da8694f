/*
 * Maps an after-operation choice to a systemctl call and runs it, doing nothing quietly when there
 * is no action or no program.
 */
#include "backup/power_action.h"

#include "platform/process.h"

#include <QFileInfo>
#include <QStringList>

namespace tw {

QString SystemctlProgram() {
    // The first folder with an executable regular file wins, so the order matters.
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const QString path = QString::fromLatin1(folder) + QStringLiteral("/systemctl");
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable()) return path;
    }
    return {};
}

QStringList PowerActionArguments(AfterOperation action) {
    switch (action) {
        case AfterOperation::Reboot:
            // The list starts with the program's own name; the full path to run is passed to
            // RunProcess separately.
            return {QStringLiteral("systemctl"), QStringLiteral("reboot")};
        case AfterOperation::PowerOff:
            return {QStringLiteral("systemctl"), QStringLiteral("poweroff")};
        case AfterOperation::None:
            break;
    }
    return {};
}

void SystemPowerAction::run(AfterOperation action) {
    const QStringList argv = PowerActionArguments(action);
    if (argv.isEmpty()) return;
    const QString program = SystemctlProgram();
    if (program.isEmpty()) return;
    QByteArray output;
    platform::RunProcess(program, argv, &output);
}

}  // namespace tw
