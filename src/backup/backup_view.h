// What the backup engine needs from its front end: its state (work under way, the commands
// open), the status text, the image rows, the choices only the user can make (the file, the
// description, the chosen row, the after-operation item, the format), and (inherited)
// progress events and message boxes. It names no control. Every method may be called from
// any thread unless it says otherwise.
#pragma once

#include "backup/format_drive.h"
#include "backup/power_action.h"
#include "toolkit/messages.h"
#include "toolkit/progress.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace tw {

struct BackupViewState {
    bool busy = false;  // a capture or apply runs: the progress shows
    bool canBackup = true;
    bool canBrowse = true;
    bool canExclusions = true;
    bool canRestore = false;  // opened only by a click that leaves a row chosen
    bool operator==(const BackupViewState&) const = default;
};

class BackupView : public ProgressListener, public MessageSink {
  public:
    virtual void stateChanged(const BackupViewState& state) = 0;
    virtual void statusChanged(const QString& text) = 0;
    // The image list: every row withdrawn, or one row appended (its index is the image
    // number less one).
    virtual void rowsCleared() = 0;
    virtual void rowAdded(int index, const std::array<QString, 3>& texts) = 0;
    // The first row both selected and focused, or -1.
    virtual int chosenRow() = 0;
    virtual AfterOperation afterOperation() = 0;
    // The file chooser of "浏览": a WIM file path, or nullopt when cancelled.
    virtual std::optional<QString> chooseImageFile() = 0;
    // The backup-information dialog: the description, or nullopt unless it ended with OK.
    virtual std::optional<QString> askDescription() = 0;
    // The format step for the target's drive (after the format question was answered OK).
    virtual FormatResult formatTarget(const QString& root, const QString& wimPath) = 0;
    // The dialog closes itself (a file that cannot be read).
    virtual void closeDialog() = 0;
    // Runs work on the front end's own thread and returns when it has run: imaging messages
    // are handled there.
    virtual void sendToUi(const std::function<void()>& work) = 0;
};

}  // namespace tw
