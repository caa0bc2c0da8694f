// The checks a target must pass before it may be scanned or streamlined.
#pragma once

#include "app/app_messages.h"

#include <QString>

namespace tw {

struct EnvironmentCheckResult {
    bool passed = false;
    Message message;  // the failing test's box (caption kEnvironmentCheckCaption, OK button)
    bool enableScan = false;        // the main dialog's scan button
    bool enableStreamline = false;  // the main dialog's streamline button
};

// Version gate, tools, a write test and a hard-link test at the root, in that order; the
// first failing test ends the check. The test files ttt.123 and ttt2.123 are removed again.
EnvironmentCheckResult CheckEnvironment(const QString& root, const QString& version,
                                        bool toolsPresent, bool linkToolPresent);

// The gate of the backup command: the running system cannot be backed up or restored.
// Returns the refusal (AppMessage::HotBackupRefused), or a message of id 0.
Message BackupTargetRefusal(const QString& root, const QString& systemRoot);

}  // namespace tw
