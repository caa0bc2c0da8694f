// The application object and the entry of the interactive program.
#pragma once

#include "framework/win_app.h"
#include "toolkit/messages.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tw {

class CVelkaApp : public framework::CWinApp {
  public:
    // allCommands: the main dialog shows its streamline button and repair menu item.
    // startMessages: boxes shown before the main dialog (what start-up did for an interrupted
    // run).
    explicit CVelkaApp(bool allCommands = false, std::vector<Message> startMessages = {});
    // Shows the main dialog modally and returns false: the program ends with the dialog.
    bool InitInstance() override;

  private:
    bool allCommands_ = false;
    std::vector<Message> startMessages_;
};

// The drive options ("X:=DIR") of a command line that names no command, as the interactive
// program takes it (tarnwick [--drive X:=DIR | --drive=X:=DIR]...); nothing when the line
// holds anything else. --all-commands may stand among them.
std::optional<QStringList> ApplicationDriveOptions(int argc, char** argv);
// Whether the command line holds --all-commands.
bool ApplicationAllCommands(int argc, char** argv);

// Runs the interactive program: restarts it through pkexec when not running as root (where
// pkexec exists), sets up the platform, creates the QApplication and runs the application
// object. Returns the process's exit code.
int RunApplication(int argc, char** argv, const QStringList& driveOptions,
                   bool allCommands = false);

}  // namespace tw
