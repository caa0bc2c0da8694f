// Reading the target's COMPONENTS hive: mounting it, the engine marker, and every installed
// component version of DerivedData\Components collected into families.
#pragma once

#include "componentstore/store_state.h"
#include "toolkit/scan_log.h"

#include <QString>

namespace tw {

// root + "Windows\System32\config\COMPONENTS".
QString ComponentsHiveFile(const QString& root);

// Fills state.families with the families that have superseded versions. On the first call
// of a state (hiveKey 0) the hive is mounted (HKLM\COMPONENTS for the running system,
// HKU\123 for any other target, a stale "123" mount unloaded first), the engine marker
// "Tarnwick" is checked and written, and the hive root stays open in state.hiveKey. On
// failure a message has been shown and the family list is empty. With state.hiveCopy set the
// copy is mounted under a name of this process and the marker is only checked. A cancelled
// scan leaves the family list empty.
void ScanComponentsHive(ComponentStoreState& state, StoreReporter& reporter, ScanLog& log);

// Closes the hive key (harmless when it was never opened) and, for a target that is not the
// running system, unloads HKU\123 afterwards.
void CloseComponentsHive(ComponentStoreState& state);

}  // namespace tw
