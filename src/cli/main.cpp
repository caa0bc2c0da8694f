// tarnwick: with a command it runs the engine headless on the terminal.
#include "app/ui/application.h"
#include "backup/interrupted_runs.h"
#include "cli/cli.h"
#include "cli/command_help.h"
#include "platform/system.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

int UsageError(QTextStream& err, const QString& message) {
    err << message << '\n';
    return tw::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a command the dialogs run.
    if (const auto driveOptions = tw::ApplicationDriveOptions(argc, argv))
        return tw::RunApplication(argc, argv, *driveOptions,
                                  tw::ApplicationAllCommands(argc, argv));
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    tw::cli::Output output{out, err};
    const QString seeHelp = QStringLiteral("See 'tarnwick --help'.");

    const QStringList args = app.arguments().mid(1);
    QStringList driveOptions;
    QStringList commandWords;  // what follows the command
    QString command;
    bool help = false, version = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--drive")) {
            if (i + 1 >= args.size())
                return UsageError(err, QStringLiteral("tarnwick: option '--drive' needs a value "
                                                      "(X:=DIR)\n") +
                                           seeHelp);
            driveOptions << args[++i];
        } else if (arg.startsWith(QLatin1String("--drive="))) {
            driveOptions << arg.mid(8);
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            help = true;
        } else if (arg == QLatin1String("--version")) {
            version = true;
        } else if (arg == QLatin1String("--complete-images") && command.isEmpty()) {
            if (i + 1 >= args.size()) return tw::cli::kExitUsage;
            return tw::cli::PrintImageNumbers(args[i + 1], output);
        } else if (command.isEmpty() && arg == QLatin1String("--json")) {
            commandWords << arg;  // checked against the command's options below
        } else if (command.isEmpty() && !arg.startsWith(u'-')) {
            command = arg;
        } else if (command.isEmpty()) {
            return UsageError(err, QStringLiteral("tarnwick: unknown option '") + arg +
                                       QStringLiteral("'\n") + seeHelp);
        } else {
            commandWords << arg;
        }
    }
    const tw::cli::CommandHelp* known = tw::cli::FindCommand(command);
    if (version) {
        out << tw::cli::VersionText() << '\n';
        return tw::cli::kExitDone;
    }
    if (help) {
        out << (known ? tw::cli::CommandHelpText(*known) : tw::cli::HelpText());
        return tw::cli::kExitDone;
    }
    if (command.isEmpty())
        return UsageError(err, QStringLiteral("tarnwick: no command given\n") + seeHelp);
    if (!known)
        return UsageError(err, QStringLiteral("tarnwick: unknown command '") + command +
                                   QStringLiteral("'\n") + seeHelp);
    if (const auto problem = tw::cli::CheckCommandLine(*known, commandWords))
        return UsageError(err, *problem);

    tw::cli::Invocation invocation;
    invocation.command = command;
    for (const QString& word : commandWords) {
        if (word == QLatin1String("--json"))
            invocation.json = true;
        else
            invocation.arguments << word;
    }
    QString error;
    if (!tw::platform::InitialisePlatform(driveOptions, &error)) {
        err << "tarnwick: " << error << '\n';
        return tw::cli::kExitUsage;
    }
    for (const tw::Message& message : tw::RecoverInterruptedRuns())
        err << "[" << message.caption << "] " << message.text << '\n';
    err.flush();
    if (command == QLatin1String("targets")) return tw::cli::RunTargets(invocation, output);
    if (command == QLatin1String("check")) return tw::cli::RunCheck(invocation, output);
    if (command == QLatin1String("scan")) return tw::cli::RunScan(invocation, output);
    if (command == QLatin1String("clean")) return tw::cli::RunClean(invocation, output);
    if (command == QLatin1String("components")) return tw::cli::RunComponents(invocation, output);
    if (command == QLatin1String("drives")) return tw::cli::RunDrives(invocation, output);
    if (command == QLatin1String("streamline")) return tw::cli::RunStreamline(invocation, output);
    if (command == QLatin1String("repair")) return tw::cli::RunRepair(invocation, output);
    if (command == QLatin1String("images")) return tw::cli::RunImages(invocation, output);
    if (command == QLatin1String("backup")) return tw::cli::RunBackup(invocation, output);
    if (command == QLatin1String("restore")) return tw::cli::RunRestore(invocation, output);
    if (command == QLatin1String("exclusions")) return tw::cli::RunExclusions(invocation, output);
    return UsageError(err, QStringLiteral("tarnwick: unknown command '") + command +
                               QStringLiteral("'\n") + seeHelp);
}
