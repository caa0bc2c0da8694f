#include "app/ui/application.h"

#include "app/ui/elevation.h"
#include "app/ui/main_dialog.h"
#include "backup/interrupted_runs.h"
#include "framework/dialog.h"
#include "platform/system.h"

#include <QTextStream>

#include <cstring>

namespace tw {

CVelkaApp::CVelkaApp(bool allCommands, std::vector<Message> startMessages)
    : CWinApp(QStringLiteral("Tarnwick")),
      allCommands_(allCommands),
      startMessages_(std::move(startMessages)) {}

bool CVelkaApp::InitInstance() {
    CWinApp::InitInstance();
    for (const Message& message : startMessages_)
        framework::AfxMessageBox(message.text, message.style, message.caption);
    CVelkaDlg dialog;
    dialog.ShowAllCommands(allCommands_);
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return false;
}

std::optional<QStringList> ApplicationDriveOptions(int argc, char** argv) {
    QStringList driveOptions;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--drive") == 0) {
            if (i + 1 >= argc) return std::nullopt;
            driveOptions << QString::fromLocal8Bit(argv[++i]);
        } else if (std::strncmp(arg, "--drive=", 8) == 0) {
            driveOptions << QString::fromLocal8Bit(arg + 8);
        } else if (std::strcmp(arg, "--all-commands") == 0) {
            continue;
        } else {
            return std::nullopt;
        }
    }
    return driveOptions;
}

bool ApplicationAllCommands(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--all-commands") == 0) return true;
    return false;
}

int RunApplication(int argc, char** argv, const QStringList& driveOptions, bool allCommands) {
    if (const std::optional<int> code = RestartElevated(argc, argv)) return *code;
    QString error;
    if (!platform::InitialisePlatform(driveOptions, &error)) {
        QTextStream(stderr) << "tarnwick: " << error << '\n';
        return 2;
    }
    std::vector<Message> startMessages = RecoverInterruptedRuns();
    {
        QTextStream err(stderr);
        for (const Message& message : startMessages)
            err << "[" << message.caption << "] " << message.text << '\n';
    }
    CVelkaApp app(allCommands, std::move(startMessages));
    return app.Run(argc, argv);
}

}  // namespace tw
