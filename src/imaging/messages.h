// Sending messages to the process-wide callbacks, and the operation state that wimlib's
// progress function turns into messages.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

struct wimlib_dir_entry;

namespace tw::imaging {

// Sends one message to every registered callback; WIM_MSG_ABORT_IMAGE when one asked to
// abort. A path message carries the path as a terminated UTF-16 string.
uint32_t SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
uint32_t SendPathMessage(uint32_t message, const QString& path, uint32_t code);
// A PROCESS message; *include is cleared when a callback leaves the path out.
uint32_t SendProcessMessage(const QString& path, bool* include);

// Windows error codes from errno (the platform's map; 0 is ERROR_GEN_FAILURE) and from
// wimlib's codes (errno read for system failures).
uint32_t ErrorFromErrno(int err);
uint32_t ErrorFromWimlib(int code, int err);

}  // namespace tw::imaging
