// The trace switch: TARNWICK_TRACE=platform,registry,... (or "all") writes one line to standard
// error for each failing call of the named channels, as
//   trace:platform:DeleteFile D:\x\y (/host/x/y): 拒绝访问 (5)
// Off, a check costs one load of a flag.
#pragma once

#include "platform/errors.h"

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <atomic>
#include <cstdint>

namespace tw::platform {

enum class TraceChannel : unsigned {
    Platform = 1u << 0,  // file operations
    Paths = 1u << 1,     // Windows paths the stand-in refuses
    Commands = 1u << 2,  // programs and console commands
    Drives = 1u << 3,    // the drive map
    Registry = 1u << 4,
};

namespace internal {
inline constexpr unsigned kTraceUnread = 1u << 31;
extern std::atomic<unsigned> traceChannels;
unsigned ReadTraceSwitch();
extern thread_local bool writingTrace;  // a trace line is being made on this thread
}  // namespace internal

// Whether the channel is on; TARNWICK_TRACE is read on the first call.
inline bool TraceEnabled(TraceChannel channel) {
    unsigned channels = internal::traceChannels.load(std::memory_order_relaxed);
    if (channels & internal::kTraceUnread) [[unlikely]]
        channels = internal::ReadTraceSwitch();
    return channels & unsigned(channel);
}

// The channels a value of TARNWICK_TRACE names: channel names separated by commas, "all" for
// every one; unknown names are ignored.
unsigned ParseTraceChannels(QStringView value);
// Replaces the channels in force (TARNWICK_TRACE is then no longer read).
void SetTraceChannels(unsigned channels);
QString TraceChannelName(TraceChannel channel);

// "trace:<channel>:<function> <subject>: <reason>", written with one call.
void TraceLine(TraceChannel channel, const char* function, const QString& subject,
               const QString& reason);
// A failure whose reason is a Windows error code: "<text> (<code>)".
void TraceError(TraceChannel channel, const char* function, const QString& subject, int64_t code);
// A failed file call on a Windows path: subject "D:\x (/host/x)", reason the last error.
void TracePathFailure(const char* function, const QString& windowsPath);
void TracePathFailure(const char* function, const QString& from, const QString& to);
// A host entry of a listed folder that no Windows name can stand for, left out of the listing
// (its bytes shown with \xNN escapes outside printable ASCII).
void TraceLeftOutName(const char* function, const QString& folder, QByteArrayView hostName);

}  // namespace tw::platform
