// What a start of the program does for runs that were interrupted: from now on SIGINT,
// SIGTERM and SIGHUP stop imaging work through its abort answer and mount its volumes back,
// and the volumes a killed run left unmounted are mounted back now.
#pragma once

#include "toolkit/messages.h"

#include <vector>

namespace tw {

// Called once by every front end right after the platform has started, before any command or
// dialog. One message for each volume of a killed run (mounted back, or why not); a volume
// mounted back is forgotten, so it is told of once.
std::vector<Message> RecoverInterruptedRuns();

}  // namespace tw
