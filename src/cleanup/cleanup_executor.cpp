#include "cleanup/cleanup_executor.h"

#include "cleanup/cleanup_messages.h"
#include "cleanup/report.h"
#include "componentstore/relink.h"
#include "componentstore/store_cleanup.h"
#include "platform/files.h"
#include "toolkit/command_runner.h"
#include "toolkit/forced_removal.h"
#include "toolkit/sizes.h"
#include "toolkit/tasks.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace tw {

namespace fs = tw::platform;

namespace {

const QChar kBackslash = QLatin1Char('\\');

// TakeOwn and GrantEveryone: the running account owns path and Everyone has full control.
void TakeOver(const QString& path) {
    TakeOwn(path);
    GrantEveryone(path);
}

bool CreateEmptyFile(const QString& path) {
    fs::File file;
    if (!file.open(path, fs::OpenMode::CreateAlways, true)) return false;
    file.close();
    return true;
}

// Runs action on every entry path of the item in a parallel loop.
bool ForEachEntry(const CleanupItem& item, const std::function<bool(const QString&)>& action) {
    const QStringList& entries = item.entries();
    SuccessFlag success;
    const int64_t thrown = ParallelFor(entries.size(), [&](int64_t i) {
        if (!action(entries[qsizetype(i)])) success.fail();
    });
    return success.ok() && thrown == 0;
}

}  // namespace

bool ZeroFile(const QString& folder, const QString& name) {
    const QString file = folder + kBackslash + name;
    const QString placeholder = file + QStringLiteral(".290");
    if (!CreateEmptyFile(placeholder)) {
        TakeOver(folder);
        if (!CreateEmptyFile(placeholder)) {
            ForceClearAttributes(folder);
            if (!CreateEmptyFile(placeholder)) return false;
        }
    }
    if (!ForceDeleteFile(file, folder)) {
        ForceDeleteFile(placeholder, folder);
        return false;
    }
    if (fs::MoveFile(placeholder, file)) return true;
    TakeOver(folder);
    if (fs::MoveFile(placeholder, file)) return true;
    ForceClearAttributes(folder);
    return fs::MoveFile(placeholder, file);
}

bool ZeroTree(const QString& folder) {
    // Listed first: zeroing makes and renames files in the folder being walked.
    std::vector<fs::FindEntry> entries;
    if (!fs::FindFiles(folder + QStringLiteral("\\*"), &entries)) return true;
    for (const fs::FindEntry& entry : entries) {
        if (entry.kind == fs::EntryKind::Folder) {
            if (!ZeroTree(folder + kBackslash + entry.name)) return false;
        } else if (entry.kind == fs::EntryKind::File && entry.length != 0) {
            if (!ZeroFile(folder, entry.name)) return false;
        }
    }
    return true;
}

bool DeleteItemFile(const QString& folder, const QString& name) {
    const QString file = folder + kBackslash + name;
    if (fs::DeleteFile(file)) return true;
    ForceClearAttributes(file);
    if (fs::DeleteFile(file)) return true;
    TakeOver(file);
    if (fs::DeleteFile(file)) return true;
    TakeOver(folder);
    if (fs::DeleteFile(file)) return true;
    fs::MoveFile(file, QString(), fs::kMoveDelayUntilReboot);
    return false;
}

bool CleanItem(const CleanupItem& item) {
    const bool remove = item.flags & ITEM_DELETE;
    const bool folders = item.flags & ITEM_FOLDERS;
    const bool removeFolders = item.flags & ITEM_REMOVE_FOLDERS;
    const bool perEntry = !folders || (item.flags & ITEM_PRELISTED) ||
                          !item.includePatterns.isEmpty() || !item.excludePatterns.isEmpty();
    const QString& path = item.path;
    auto entryPath = [&path](const QString& entry) { return path + kBackslash + entry; };

    if (!folders) {
        if (remove)
            return ForEachEntry(item, [&](const QString& e) { return DeleteItemFile(path, e); });
        return ForEachEntry(item, [&](const QString& e) { return ZeroFile(path, e); });
    }
    if (!remove) {
        if (!perEntry) return ZeroTree(path);
        return ForEachEntry(item, [&](const QString& e) { return ZeroTree(entryPath(e)); });
    }
    if (removeFolders) {
        if (!perEntry) return RemoveFolderTree(path);
        return ForEachEntry(item, [&](const QString& e) { return RemoveFolderTree(entryPath(e)); });
    }
    if (!perEntry) return EmptyFolderTree(path);
    return ForEachEntry(item, [&](const QString& e) { return EmptyFolderTree(entryPath(e)); });
}

CleanupEnd RunCleanup(CleanupRun& run) {
    const QString& root = run.store.root;
    const int64_t startTime = int64_t(std::time(nullptr));
    const uint64_t freeBefore = DiskFreeBytes(root);

    // The work: the component-store row is row 0 when item 0 has a size.
    std::vector<const CleanupItem*> selected;
    bool componentRow = false;
    int componentCount = 0;
    const CleanupItem* storeItem = run.catalogue.empty() ? nullptr : run.catalogue.front().get();
    for (size_t row = 0; row < run.rows.size(); ++row) {
        if (!run.view.isRowChecked(int(row))) continue;
        if (row == 0 && storeItem && storeItem->size != 0 && run.rows[0] == storeItem) {
            componentRow = true;
            componentCount = int(run.store.families.size());
        } else {
            selected.push_back(run.rows[row]);
        }
    }
    run.reporter.onProgress(ProgressEvent::begin(
        ProgressStage::Clean, uint64_t(componentCount) + uint64_t(selected.size())));

    const QString scratch = root + QStringLiteral("temp147");
    if (fs::IsDirectory(scratch)) {
        SweepScratch(root);
    } else if (!fs::CreateDirectory(scratch)) {
        run.reporter.showMessage(MessageOf(CleanupMessage::ScratchNotCreated, {scratch}));
        return CleanupEnd::NotStarted;
    }

    ItemProgress items(run.reporter, ProgressStage::Clean, selected.size());
    for (const CleanupItem* item : selected) {
        if (items.cancelled()) break;
        run.reporter.onProgress(ProgressEvent::status(QStringLiteral("正在清理") + item->name));
        if (!item->IsComponentStoreItem() && !CleanItem(*item)) run.failedItems.push_back(item);
        items.step();
    }
    bool cancelled = items.cancelled();
    if (componentRow && !cancelled) {
        run.reporter.onProgress(
            ProgressEvent::status(QStringLiteral("正在清理") + run.catalogue.front()->name));
        cancelled = CleanComponentStore(run.store, run.reporter, run.log) == 2;
    }

    const uint64_t freeAfter = DiskFreeBytes(root);
    const uint64_t freed = freeAfter > freeBefore ? freeAfter - freeBefore : 0;
    // A killed store cleanup's journal outlives the scratch folder: the next store cleanup
    // needs it to finish what that run began.
    const QString journalPath = scratch + QLatin1Char('\\') + kRelinkJournalName;
    QByteArray journal;
    const bool keepJournal = fs::PathExists(journalPath) &&
                             fs::ReadWholeFile(journalPath, &journal, kMaxRelinkJournalBytes);
    RemoveFolderTree(scratch);
    if (keepJournal && (fs::IsDirectory(scratch) || fs::CreateDirectory(scratch)))
        fs::WriteWholeFile(journalPath, journal);
    const int sweepResult = SweepScratch(root);
    const int failureCount =
        int(run.failedItems.size()) + (run.failedStoreEntries.isEmpty() ? 0 : 1);
    WriteErrorLog(root, run.failedItems, run.failedStoreEntries);

    CleanupOutcome outcome;
    outcome.freed = freed;
    outcome.componentRow = componentRow;
    outcome.failureCount = failureCount;
    outcome.sweepResult = sweepResult;
    outcome.online = run.store.online;
    if (HasCleanupProblems(outcome)) {
        for (const QString& relative :
             {QStringLiteral("Windows\\SoftwareDistribution\\ReportingEvents.log"),
              QStringLiteral("Windows\\SoftwareDistribution\\DataStore\\DataStore.edb")}) {
            if (run.store.online)
                fs::MoveFile(root + relative, QString(), fs::kMoveDelayUntilReboot);
            else
                fs::DeleteFile(root + relative);
        }
    }

    if (cancelled) {
        if (run.workDone) run.workDone();
        if (run.startRescan) run.startRescan();
        return CleanupEnd::Cancelled;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (run.workDone) run.workDone();

    outcome.elapsedSeconds = int64_t(std::time(nullptr)) - startTime;
    const QString message = ComposeResult(outcome);
    if (run.startRescan) run.startRescan();
    ShowResult(run.reporter, message);
    return CleanupEnd::Finished;
}

}  // namespace tw
