// Starting console programs: Windows command-line splitting, program lookup, and a child
// whose standard output and error share one pipe.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <functional>

namespace tw::platform {

// Splits a command line as CommandLineToArgvW does. The program name (first token) ends at
// the first blank or tab, or if it begins with '"' at the next '"', with no escapes. In
// the arguments, 2n backslashes before '"' give n backslashes and the quote opens or
// closes a quoted part, 2n+1 give n backslashes and a literal '"', backslashes elsewhere
// are literal, and "" inside a quoted part gives a literal '"' and ends the part.
QStringList SplitCommandLine(QStringView commandLine);

// The program a command names, as a host path; empty when none is found. A bare name is
// looked for in the running system's Windows\System32 (case-insensitively, ".exe"
// optional) and then on PATH; a name with a drive ("C:\x\tool.exe") goes through the drive
// map. A name holding '/' is refused.
QString FindProgram(const QString& name);

// A host program on PATH (absolute folders only); empty when none is found.
QString FindHostProgram(const QString& name);

struct ProcessResult {
    bool started = false;
    int error = 0;      // errno when it could not be started
    int exitCode = -1;  // exit status, or 128 + signal number
};

using OutputSink = std::function<void(QByteArrayView chunk)>;

// Runs the program (a host path) with argv (argv[0] included) and the current environment.
// Standard input is /dev/null; standard output and error are one pipe, which is the only
// descriptor the child inherits. Each read of at most readSize bytes goes to the sink as it
// arrives; returns once the pipe has been closed by every process that held it and the
// child has exited. Safe to call from several threads at once: calls do not wait for each
// other.
ProcessResult RunProcess(const QString& program, const QStringList& argv, const OutputSink& sink,
                         size_t readSize = 65536);

// The same, collecting the whole output.
ProcessResult RunProcess(const QString& program, const QStringList& argv, QByteArray* output);

}  // namespace tw::platform
