#include "platform/trace.h"

#include "platform/paths.h"

#include <QList>

#include <unistd.h>

#include <cerrno>

namespace tw::platform {

namespace internal {

std::atomic<unsigned> traceChannels{kTraceUnread};
thread_local bool writingTrace = false;

unsigned ReadTraceSwitch() {
    const unsigned channels = ParseTraceChannels(QString::fromLocal8Bit(qgetenv("TARNWICK_TRACE")));
    unsigned expected = kTraceUnread;
    // A value set meanwhile by SetTraceChannels wins.
    if (!traceChannels.compare_exchange_strong(expected, channels, std::memory_order_relaxed))
        return expected;
    return channels;
}

}  // namespace internal

namespace {

constexpr TraceChannel kChannels[] = {TraceChannel::Platform, TraceChannel::Paths,
                                      TraceChannel::Commands, TraceChannel::Drives,
                                      TraceChannel::Registry};

void WriteToStandardError(const QByteArray& line) {
    const char* p = line.constData();
    size_t left = size_t(line.size());
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

QString WithHost(const QString& windowsPath) {
    internal::writingTrace = true;  // a refusal was traced by the call itself
    const ResolvedPath resolved = ResolvePath(windowsPath);
    internal::writingTrace = false;
    return resolved ? windowsPath + QStringLiteral(" (") + resolved.host + QLatin1Char(')')
                    : windowsPath;
}

}  // namespace

QString TraceChannelName(TraceChannel channel) {
    switch (channel) {
        case TraceChannel::Platform:
            return QStringLiteral("platform");
        case TraceChannel::Paths:
            return QStringLiteral("paths");
        case TraceChannel::Commands:
            return QStringLiteral("commands");
        case TraceChannel::Drives:
            return QStringLiteral("drives");
        case TraceChannel::Registry:
            return QStringLiteral("registry");
    }
    return {};
}

unsigned ParseTraceChannels(QStringView value) {
    unsigned channels = 0;
    for (QStringView name : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        name = name.trimmed();
        if (name.compare(u"all", Qt::CaseInsensitive) == 0) {
            for (TraceChannel channel : kChannels) channels |= unsigned(channel);
            continue;
        }
        for (TraceChannel channel : kChannels)
            if (name.compare(TraceChannelName(channel), Qt::CaseInsensitive) == 0)
                channels |= unsigned(channel);
    }
    return channels;
}

void SetTraceChannels(unsigned channels) {
    internal::traceChannels.store(channels & ~internal::kTraceUnread, std::memory_order_relaxed);
}

void TraceLine(TraceChannel channel, const char* function, const QString& subject,
               const QString& reason) {
    QString line = QStringLiteral("trace:") + TraceChannelName(channel) + QLatin1Char(':') +
                   QLatin1String(function) + QLatin1Char(' ') + subject;
    if (!reason.isEmpty()) line += QStringLiteral(": ") + reason;
    // One line per call, whatever a name holds.
    line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    line.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    WriteToStandardError(line.toUtf8() + '\n');
}

void TraceError(TraceChannel channel, const char* function, const QString& subject, int64_t code) {
    QString text = SystemErrorText(code);
    if (text.endsWith(QChar(u'。'))) text.chop(1);
    TraceLine(channel, function, subject, QStringLiteral("%1 (%2)").arg(text).arg(code));
}

namespace {

void TraceLastError(const char* function, const QString& subject) {
    const Error error = LastError();
    if (error == Error::Other) {
        QString text = ErrorText(error);
        text.chop(1);
        TraceLine(TraceChannel::Platform, function, subject,
                  QStringLiteral("%1 (%2)").arg(text).arg(WindowsErrorCode(error)));
        return;
    }
    TraceError(TraceChannel::Platform, function, subject, WindowsErrorCode(error));
}

}  // namespace

void TracePathFailure(const char* function, const QString& windowsPath) {
    if (!TraceEnabled(TraceChannel::Platform)) return;
    const Error saved = LastError();
    const QString subject = WithHost(windowsPath);
    SetLastError(saved);  // resolving for the host path may have set it
    TraceLastError(function, subject);
}

void TracePathFailure(const char* function, const QString& from, const QString& to) {
    if (!TraceEnabled(TraceChannel::Platform)) return;
    const Error saved = LastError();
    const QString subject = WithHost(from) + QStringLiteral(" -> ") +
                            (to.isEmpty() ? QStringLiteral("(none)") : WithHost(to));
    SetLastError(saved);
    TraceLastError(function, subject);
}

void TraceLeftOutName(const char* function, const QString& folder, QByteArrayView hostName) {
    if (!TraceEnabled(TraceChannel::Platform)) return;
    QString shown;
    for (char c : hostName) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\')
            shown += QLatin1Char(c);
        else
            shown += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    TraceLine(TraceChannel::Platform, function, WithHost(folder),
              QStringLiteral("left out a host name no Windows name can hold: ") + shown);
}

}  // namespace tw::platform
