// tarnwick: with a command it runs the engine headless on the terminal.
#include "app/ui/application.h"
#include "cli/cli.h"
#include "platform/system.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

void PrintUsage(QTextStream& err) {
    err << "usage: tarnwick [--drive X:=DIR]... COMMAND [ARGS]\n"
           "  targets [--json]\n"
           "  check ROOT\n"
           "  scan ROOT [--preview] [--json]\n"
           "  clean ROOT [--item INDEX]... [--recommended] [--yes] [--json]\n"
           "  components ROOT [--search TEXT]\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Without a command the dialogs run.
    if (const auto driveOptions = tw::ApplicationDriveOptions(argc, argv))
        return tw::RunApplication(argc, argv, *driveOptions);
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    tw::cli::Output output{out, err};

    const QStringList args = app.arguments().mid(1);
    QStringList driveOptions;
    tw::cli::Invocation invocation;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--drive")) {
            if (i + 1 >= args.size()) {
                PrintUsage(err);
                return tw::cli::kExitUsage;
            }
            driveOptions << args[++i];
        } else if (arg.startsWith(QLatin1String("--drive="))) {
            driveOptions << arg.mid(8);
        } else if (arg == QLatin1String("--json")) {
            invocation.json = true;
        } else if (invocation.command.isEmpty() && !arg.startsWith(QLatin1String("--"))) {
            invocation.command = arg;
        } else {
            invocation.arguments << arg;
        }
    }
    QString error;
    if (!tw::platform::InitialisePlatform(driveOptions, &error)) {
        err << "tarnwick: " << error << '\n';
        return tw::cli::kExitUsage;
    }
    if (invocation.command == QLatin1String("targets"))
        return tw::cli::RunTargets(invocation, output);
    if (invocation.command == QLatin1String("check")) return tw::cli::RunCheck(invocation, output);
    if (invocation.command == QLatin1String("scan")) return tw::cli::RunScan(invocation, output);
    if (invocation.command == QLatin1String("clean")) return tw::cli::RunClean(invocation, output);
    if (invocation.command == QLatin1String("components"))
        return tw::cli::RunComponents(invocation, output);
    PrintUsage(err);
    return tw::cli::kExitUsage;
}
