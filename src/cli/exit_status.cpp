/*
 * Turns the boxes a command showed into its exit code. Each record is judged by id, style and
 * answer; its caption and text play no part. An error outranks a declined question, and both
 * outrank the command's own word on whether it finished.
 */
#include "cli/exit_status.h"

#include "backup/backup_messages.h"
#include "cleanup/cleanup_messages.h"
#include "cli/cli.h"
#include "componentstore/store_messages.h"
#include "streamline/streamline_messages.h"
#include "toolkit/toolkit_messages.h"
#include "viewer/repair_messages.h"
#include "viewer/viewer_messages.h"

#include <algorithm>
#include <iterator>

namespace tw::cli {

namespace {

// A style packs the button set into the low four bits and the icon into the next four: 0x24 splits
// into buttons 0x04 and icon 0x20.
constexpr unsigned kButtonMask = 0x0F;
constexpr unsigned kIconMask = 0xF0;

// The boxes that report a failure without the error icon. "无法保存路径！" is none: the run goes
// on with the file it was given.
const int kErrorIds[] = {
    int(ToolkitMessage::FolderNotOpened),
    int(StoreMessage::HiveNotLoaded),
    int(StoreMessage::OtherEngineMarker),
    int(StoreMessage::ComponentsNotOpened),
    int(StoreMessage::ComponentsNotWritable),
    int(CleanupMessage::ScanLogNotCreated),
    int(CleanupMessage::ScratchNotCreated),
    int(ViewerMessage::SearchReportNotCreated),
    int(StreamlineMessage::ScanLogNotCreated),
    int(StreamlineMessage::RestartForDriverFiles),
    int(StreamlineMessage::RestartToContinue),
    int(BackupMessage::WimNotOpened),
    int(BackupMessage::TemporaryPathFailed),
    int(BackupMessage::AttributesFailed),
    int(BackupMessage::InformationFailed),
    int(BackupMessage::CallbackFailed),
    int(BackupMessage::CaptureFailed),
    int(BackupMessage::InformationUnreadable),
    int(BackupMessage::InformationNotWritten),
    int(BackupMessage::CloseHandleFailed),
    int(BackupMessage::UnregisterFailed),
    int(BackupMessage::RestoreCallbackFailed),
    int(BackupMessage::ApplyFailed),
    int(BackupMessage::ListNotSaved),
    int(BackupMessage::EmptyEntry),
    int(BackupMessage::EntryExists),
    int(BackupMessage::HotBackup),
    int(BackupMessage::FormatFolderDrive),
    int(RepairMessage::SourceInvalid),
    int(RepairMessage::FolderNotCreated),
    int(RepairMessage::FolderNotMoved),
};

}  // namespace

bool ReportsError(int id, unsigned style) {
    if ((style & kIconMask) == kMbIconError) return true;
    return std::find(std::begin(kErrorIds), std::end(kErrorIds), id) != std::end(kErrorIds);
}

bool Declined(const MessageRecord& record) {
    const unsigned buttons = record.style & kButtonMask;
    // A negative answer to these button sets is not a refusal of consent.
    if (buttons == kMbOk || buttons == kMbAbortRetryIgnore) return false;
    if (record.id == int(BackupMessage::FormatQuestion)) return false;
    return record.answer == kIdNo || record.answer == kIdCancel;
}

// The first error ends the walk, so the order of the boxes does not matter: a decline followed by
// an error still gives kExitFailure. The done flag counts when there was neither, so a declined
// question gives kExitDeclined even with done set.
int ExitCodeOf(const std::vector<MessageRecord>& shown, bool done) {
    bool declined = false;
    for (const MessageRecord& record : shown) {
        if (ReportsError(record.id, record.style)) return kExitFailure;
        declined = declined || Declined(record);
    }
    if (declined) return kExitDeclined;
    return done ? kExitDone : kExitFailure;
}

}  // namespace tw::cli
