// tarnwick: with a command it runs the engine headless on the terminal.
#include "app/ui/application.h"
#include "backup/interrupted_runs.h"
#include "cli/cli.h"
#include "cli/command_help.h"
#include "imaging/disk_image.h"
#include "imaging/mount_journal.h"
#include "platform/system.h"

#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>

namespace {

int UsageError(QTextStream& err, const QString& message) {
    err << message << '\n';
    return tw::cli::kExitUsage;
}

// The command's exit code, once nothing it attached is left: an image it could not detach
// is tried once more, and then left to the next start.
int Finished(int code, QTextStream& err) {
    // Entries that IsOwnAttachment turns down have no influence on the exit code.
    bool left = false;
    for (const tw::imaging::AttachEntry& entry : tw::imaging::ReadAttachments())
        left = left || tw::imaging::IsOwnAttachment(entry);
    if (!left) return code;
    tw::imaging::DetachOwnImages();
    // The list is read again, because the first reading predates the detach. What is still there
    // is reported image by image.
    for (const tw::imaging::AttachEntry& entry : tw::imaging::ReadAttachments()) {
        if (!tw::imaging::IsOwnAttachment(entry)) continue;
        err << "tarnwick: " << entry.image << " is still attached; the next start detaches it\n";
        // Raises the code and never lowers it: a finished command becomes kExitFailure, while a
        // higher code stays as it is.
        code = std::max(code, int(tw::cli::kExitFailure));
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a command the dialogs run.
    if (const auto driveOptions = tw::ApplicationDriveOptions(argc, argv))
        return tw::RunApplication(argc, argv, *driveOptions,
                                  tw::ApplicationAllCommands(argc, argv));
    // Created on the command path alone, after the dialogs' branch has returned: Qt allows one
    // application object per process.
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
            // The increment consumes the value, so the loop does not take it for the command.
            driveOptions << args[++i];
        } else if (arg.startsWith(QLatin1String("--drive="))) {
            // 8 is the length of "--drive=".
            driveOptions << arg.mid(8);
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            help = true;
        } else if (arg == QLatin1String("--version")) {
            version = true;
        } else if (arg == QLatin1String("--complete-images") && command.isEmpty()) {
            // Answered at once, before the platform is initialised, and with no message when the
            // file name is missing.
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
    // May be null here: version and help are served first and work without a known command.
    const tw::cli::CommandHelp* known = tw::cli::FindCommand(command);
    if (version) {
        out << tw::cli::VersionText() << '\n';
        return tw::cli::kExitDone;
    }
    if (help) {
        // Help after an unknown command prints the general text and counts as success.
        out << (known ? tw::cli::CommandHelpText(*known) : tw::cli::HelpText());
        return tw::cli::kExitDone;
    }
    if (command.isEmpty())
        return UsageError(err, QStringLiteral("tarnwick: no command given\n") + seeHelp);
    if (!known)
        return UsageError(err, QStringLiteral("tarnwick: unknown command '") + command +
                                   QStringLiteral("'\n") + seeHelp);
    // Checked before the platform is initialised and interrupted runs are recovered, so a mistyped
    // command line sets neither going.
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
    // The drive options take effect here, so this must come before the recovery and the commands,
    // which work with mapped paths.
    if (!tw::platform::InitialisePlatform(driveOptions, &error)) {
        err << "tarnwick: " << error << '\n';
        return tw::cli::kExitUsage;
    }
    // Recovery runs before the command. Its messages go to the error stream, which keeps JSON on
    // standard output parseable.
    for (const tw::Message& message : tw::RecoverInterruptedRuns())
        err << "[" << message.caption << "] " << message.text << '\n';
    // QTextStream buffers; without the flush these lines could appear after the command's own
    // output.
    err.flush();
    // Each command's result passes through Finished. The Run function has returned by then, so the
    // disk images its local objects held have been let go before the attachments are read. A new
    // command needs a branch here besides its entry in the command table.
    if (command == QLatin1String("targets"))
        return Finished(tw::cli::RunTargets(invocation, output), err);
    if (command == QLatin1String("check"))
        return Finished(tw::cli::RunCheck(invocation, output), err);
    if (command == QLatin1String("scan"))
        return Finished(tw::cli::RunScan(invocation, output), err);
    if (command == QLatin1String("clean"))
        return Finished(tw::cli::RunClean(invocation, output), err);
    if (command == QLatin1String("components"))
        return Finished(tw::cli::RunComponents(invocation, output), err);
    if (command == QLatin1String("drives"))
        return Finished(tw::cli::RunDrives(invocation, output), err);
    if (command == QLatin1String("streamline"))
        return Finished(tw::cli::RunStreamline(invocation, output), err);
    if (command == QLatin1String("repair"))
        return Finished(tw::cli::RunRepair(invocation, output), err);
    if (command == QLatin1String("images"))
        return Finished(tw::cli::RunImages(invocation, output), err);
    if (command == QLatin1String("backup"))
        return Finished(tw::cli::RunBackup(invocation, output), err);
    if (command == QLatin1String("restore"))
        return Finished(tw::cli::RunRestore(invocation, output), err);
    if (command == QLatin1String("exclusions"))
        return Finished(tw::cli::RunExclusions(invocation, output), err);
    // Reached by a command that FindCommand knows but that has no branch above.
    return UsageError(err, QStringLiteral("tarnwick: unknown command '") + command +
                               QStringLiteral("'\n") + seeHelp);
}
