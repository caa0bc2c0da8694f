#include "toolkit/messages.h"

#include <QtGlobal>

namespace tw {

QString FormatMessageText(const char16_t* text, const QStringList& args) {
    const QString source = QString::fromUtf16(text);
    QString out;
    out.reserve(source.size());
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QChar c = source[i];
        if (c == QLatin1Char('%') && i + 1 < source.size() && source[i + 1] >= QLatin1Char('1') &&
            source[i + 1] <= QLatin1Char('9')) {
            const qsizetype index = source[i + 1].unicode() - '1';
            if (index < args.size()) {
                out += args[index];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

Message MessageFromTable(std::span<const MessageEntry> table, int id, const QStringList& args) {
    Q_ASSERT(!table.empty());
    const size_t index = size_t(id - table.front().id);
    Q_ASSERT(index < table.size() && table[index].id == id);
    const MessageEntry& entry = table[index];
    return {entry.id, FormatMessageText(entry.text, args), QString::fromUtf16(entry.caption),
            entry.style};
}

}  // namespace tw
