// The component-store item of the cleanup: its size estimate, and relinking every superseded
// version to its family's kept version with the version marked "Removed" in the hive.
#pragma once

#include "componentstore/store_state.h"
#include "platform/registry.h"
#include "toolkit/scan_log.h"
#include "toolkit/tasks.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tw {

// The reclaimable size of the store: 14450.5 bytes per family (the total truncated), plus
// for each family the size of its version 0 folder once per active superseded version.
uint64_t EstimateStoreCapacity(const ComponentStoreState& state, StoreReporter& reporter,
                               ScanLog& log);

// What the per-family workers share.
class RelinkJournal;

struct StoreCleanupContext {
    ComponentFamily* families = nullptr;  // state.families, detached before the loop
    int64_t familyCount = 0;
    StoreReporter* reporter = nullptr;
    ItemProgress* progress = nullptr;  // one Item event per family begun
    QString root;                      // target root, ends with "\"
    QString winsxs;                    // root + "Windows\WinSxS\"
    QString driverStore;               // root + "Windows\System32\DriverStore\FileRepository\"
    OneWayFlag driverSkipped;
    platform::HKEY components{};       // DerivedData\Components, open for writing
    RelinkJournal* journal = nullptr;  // none when temp147 cannot hold it
};

// Relinks every superseded version of every family in parallel and marks each relinked
// version "Removed". The folders are recorded in the relink journal while they are worked on,
// and the journal is deleted once the marks are committed, so that a run after a killed one
// finishes its work. Shows "无法读取注册表！" and returns 1 when DerivedData\Components cannot
// be opened for writing; otherwise 0, after the closing message when a driver family was
// skipped; 2 when a progress answer cancelled the run (the families not yet begun are left
// as they are). Kept versions leave their families' version lists.
int CleanComponentStore(ComponentStoreState& state, StoreReporter& reporter, ScanLog& log);

// The worker for one family: its driver packages first (a driver family), then each
// superseded version folder, from the last to the first. A kept .inf linked into several
// packages names the package in use when all but one of them were relinked by an earlier run
// (the journal's record).
void CleanFamily(StoreCleanupContext& context, int64_t index);

// The driver-store package folders (lower case) into which the first .inf file of the kept
// version folder is hard-linked. Empty when there is no .inf or its links cannot be listed.
QStringList FindLinkedDriverPackages(const QString& keptFolder);

}  // namespace tw
