// What a start of the program does for runs that were interrupted: from now on SIGINT,
// SIGTERM and SIGHUP stop imaging work through its abort answer, mount its volumes back and
// detach its disk images; the disk images a killed run left attached are detached now, and
// the volumes it left unmounted are mounted back.
#pragma once

#include "toolkit/messages.h"

#include <vector>

namespace tw {

// Called once by every front end right after the platform has started, before any command or
// dialog. One message for each image and each volume of a killed run (detached or mounted
// back, or why not); what is undone is forgotten, so it is told of once.
std::vector<Message> RecoverInterruptedRuns();

}  // namespace tw
