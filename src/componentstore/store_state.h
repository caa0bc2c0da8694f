// What the component-store engine works on: the state a cleanup dialog (or the CLI) holds
// for one target, and how the engine reports back to it.
#pragma once

#include "componentstore/component_family.h"
#include "platform/registry.h"
#include "toolkit/messages.h"
#include "toolkit/progress.h"

#include <QList>
#include <QString>

namespace tw {

// Progress (status texts included) and message boxes of the engine's operations.
class StoreReporter : public ProgressListener, public MessageSink {};

struct ComponentStoreState {
    QString root;         // ends with "\"
    QString version;      // "6.0", "6.1", "6.2"
    bool online = false;  // root equals SystemRoot
    // The mounted COMPONENTS hive's root key: 0 until the first successful scan, then open
    // for the life of the dialog.
    platform::HKEY hiveKey{};
    // A preview's copy of the COMPONENTS hive (a Windows path outside the target): the scan
    // loads it in place of the target's own and writes nothing to it. Empty otherwise.
    QString hiveCopy;
    // The families with superseded versions, after the retention filtering.
    QList<ComponentFamily> families;
};

}  // namespace tw
