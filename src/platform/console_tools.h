// The console-tool stand-ins as the running system's Windows\System32 holds them.
#pragma once

#include <QString>
#include <QStringList>

namespace tw::platform {

// takeown.exe, cacls.exe, fsutil.exe, reg.exe.
QStringList ConsoleToolNames();
// The multi-call program behind them: $TARNWICK_TOOLS, beside this executable, in the
// installed lib/tarnwick folder, or the build's bin folder. Empty when none is found.
QString ConsoleToolsProgram();
// Links every tool name in the folder to the program; false when the program is missing.
bool InstallConsoleTools(const QString& system32HostDir);

}  // namespace tw::platform
