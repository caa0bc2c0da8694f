// Command lines are split as Windows does. Any text splits without fault, and arguments
// quoted the standard way split back to themselves.
#include "platform/process.h"

#include <cstdint>
#include <cstdlib>

namespace {

// One argument as a Windows program's caller quotes it.
QString Quote(const QString& argument) {
    if (!argument.isEmpty() && !argument.contains(QLatin1Char(' ')) &&
        !argument.contains(QLatin1Char('\t')) && !argument.contains(QLatin1Char('\n')) &&
        !argument.contains(QLatin1Char('\v')) && !argument.contains(QLatin1Char('"')))
        return argument;
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted += QString(backslashes * 2 + 1, QLatin1Char('\\'));
        else
            quoted += QString(backslashes, QLatin1Char('\\'));
        backslashes = 0;
        quoted += c;
    }
    quoted += QString(backslashes * 2, QLatin1Char('\\'));
    quoted += QLatin1Char('"');
    return quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QStringList tokens = tw::platform::SplitCommandLine(line);
    if (tokens.size() < 2) return 0;
    QStringList expected{QStringLiteral("prog")};
    expected += tokens.mid(1);
    QString rebuilt = QStringLiteral("prog");
    for (qsizetype i = 1; i < expected.size(); ++i)
        rebuilt += QLatin1Char(' ') + Quote(expected[i]);
    if (tw::platform::SplitCommandLine(rebuilt) != expected) std::abort();
    return 0;
}
