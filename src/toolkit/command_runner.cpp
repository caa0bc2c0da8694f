#include "toolkit/command_runner.h"

#include "platform/code_page.h"
#include "platform/process.h"
#include "platform/trace.h"

namespace tw {

namespace {

// Each read asks for at most this many bytes, and what it brings is taken up to its first
// NUL byte.
constexpr size_t kReadSize = 1023;

void TraceCommand(const QString& commandLine, const QString& reason) {
    if (platform::TraceEnabled(platform::TraceChannel::Commands))
        platform::TraceLine(platform::TraceChannel::Commands, "RunCommand", commandLine, reason);
}

std::optional<QString> Quoted(const QString& prefix, const QString& path,
                              const QString& suffix = QString()) {
    if (path.contains(QLatin1Char('"'))) {
        TraceCommand(prefix + path + suffix, QStringLiteral("refused: the path holds '\"'"));
        return std::nullopt;
    }
    return prefix + QLatin1Char('"') + path + QLatin1Char('"') + suffix;
}

QString RunIfAccepted(const std::optional<QString>& commandLine) {
    return commandLine ? RunCommand(*commandLine) : QString();
}

}  // namespace

QString RunCommand(const QString& commandLine) {
    QStringList argv = platform::SplitCommandLine(commandLine);
    if (argv.isEmpty()) return {};
    const QString program = platform::FindProgram(argv.first());
    if (program.isEmpty()) {
        TraceCommand(commandLine, QStringLiteral("program not found"));
        return {};
    }
    argv.first() = program;

    QByteArray collected;
    const platform::ProcessResult result = platform::RunProcess(
        program, argv,
        [&collected](QByteArrayView chunk) {
            const qsizetype nul = chunk.indexOf('\0');
            collected.append(nul < 0 ? chunk : chunk.first(nul));
        },
        kReadSize);
    if (!result.started) {
        TraceCommand(commandLine, QStringLiteral("not started: ") + qt_error_string(result.error));
        return {};
    }
    if (result.exitCode != 0)
        TraceCommand(commandLine, QStringLiteral("exit code %1").arg(result.exitCode));
    return platform::DecodeAnsi(collected);
}

std::optional<QString> TakeOwnCommandLine(const QString& path) {
    return Quoted(QStringLiteral("takeown /f "), path);
}

std::optional<QString> TakeOwnTreeCommandLine(const QString& path) {
    return Quoted(QStringLiteral("takeown /r /f "), path);
}

std::optional<QString> TakeOwnBeforeListCommandLine(const QString& path) {
    return Quoted(QStringLiteral("takeown  /f "), path);
}

std::optional<QString> GrantEveryoneCommandLine(const QString& path) {
    return Quoted(QStringLiteral("cacls "), path, QStringLiteral(" /e /g everyone:f "));
}

std::optional<QString> GrantEveryoneTreeCommandLine(const QString& path) {
    return Quoted(QStringLiteral("cacls "), path, QStringLiteral(" /t /e /g everyone:f "));
}

std::optional<QString> ListHardLinksCommandLine(const QString& path) {
    return Quoted(QStringLiteral("fsutil hardlink list "), path);
}

QString UnloadSoftwareHiveCommandLine() {
    return QStringLiteral("reg unload hklm\\t123");
}

std::optional<QString> LoadSoftwareHiveCommandLine(const QString& root) {
    return Quoted(QStringLiteral("reg load hklm\\t123 "),
                  root + QStringLiteral("Windows\\System32\\config\\software"));
}

QString TakeOwn(const QString& path) {
    return RunIfAccepted(TakeOwnCommandLine(path));
}

QString TakeOwnTree(const QString& path) {
    return RunIfAccepted(TakeOwnTreeCommandLine(path));
}

QString TakeOwnBeforeList(const QString& path) {
    return RunIfAccepted(TakeOwnBeforeListCommandLine(path));
}

QString GrantEveryone(const QString& path) {
    return RunIfAccepted(GrantEveryoneCommandLine(path));
}

QString GrantEveryoneTree(const QString& path) {
    return RunIfAccepted(GrantEveryoneTreeCommandLine(path));
}

QString ListHardLinksOutput(const QString& path) {
    return RunIfAccepted(ListHardLinksCommandLine(path));
}

QString UnloadSoftwareHive() {
    return RunCommand(UnloadSoftwareHiveCommandLine());
}

QString LoadSoftwareHive(const QString& root) {
    return RunIfAccepted(LoadSoftwareHiveCommandLine(root));
}

}  // namespace tw
