// Cleaning the checked rows of a scan: the scratch folder, each item by its flags, the
// component store, the freed space, the error log, the result message and the rescan.
#pragma once

#include "cleanup/catalogue.h"
#include "cleanup/cleanup_item.h"
#include "cleanup/cleanup_view.h"
#include "componentstore/store_state.h"
#include "toolkit/scan_log.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace tw {

// Replaces folder\name by an empty file of the same name, made beside it as name + ".290"
// and renamed into place. False when the placeholder cannot be made, the file cannot be
// removed, or (the file then being gone) the rename fails.
bool ZeroFile(const QString& folder, const QString& name);

// ZeroFile for every file longer than 0 bytes below folder; stops at the first failure.
// A folder that cannot be listed counts as done.
bool ZeroTree(const QString& folder);

// Deletes folder\name, escalating through attributes and ownership; a file that still
// resists is left for deletion at the next restart and gives false.
bool DeleteItemFile(const QString& folder, const QString& name);

// Applies the item's action by its flags: each entry in a parallel loop, or the whole
// folder in one call. False when anything of the item could not be handled.
bool CleanItem(const CleanupItem& item);

// What one run works on: the session's members, and how it reports.
struct CleanupRun {
    ComponentStoreState& store;  // root, online state, hive key, superseded families
    const Catalogue& catalogue;
    const std::vector<CleanupItem*>& rows;  // row order
    CleanupView& view;                      // check boxes
    StoreReporter& reporter;                // progress with info texts, message boxes
    std::vector<const CleanupItem*>& failedItems;
    const QStringList& failedStoreEntries;
    ScanLog& log;  // the session's scan log, closed while cleaning
    // The work is over (before the result message): the progress may go.
    std::function<void()> workDone;
    // Starts the automatic rescan; called once the result message is composed.
    std::function<void()> startRescan;
};

enum class CleanupEnd {
    NotStarted,  // the scratch folder could not be created: nothing was touched
    Finished,    // the result message was shown
    Cancelled,   // a progress answer stopped the run: what was begun is finished, the rest
                 // left as it is, no result message
};

// The executor, on a background task. Starts the rescan unless the run did not start.
CleanupEnd RunCleanup(CleanupRun& run);

}  // namespace tw
