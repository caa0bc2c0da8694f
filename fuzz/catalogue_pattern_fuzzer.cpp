// The pattern text of a cleanup item ("a|" include, "b^" exclude) is split into wildcard
// patterns, which are then matched against the names found on the target.
#include "cleanup/cleanup_item.h"
#include "platform/paths.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const tw::CleanupItem item(QStringLiteral("D:\\Windows\\Temp"), QStringLiteral("fuzz"),
                               QString(), tw::ITEM_DELETE, text);
    qsizetype characters = 0;
    for (const QStringList* list : {&item.includePatterns, &item.excludePatterns}) {
        for (const QString& pattern : *list) {
            if (pattern.contains(QLatin1Char('|')) || pattern.contains(QLatin1Char('^')))
                std::abort();
            characters += pattern.size();
            // A pattern without wildcards matches itself; every pattern is matched against
            // the whole text as a name.
            if (!pattern.contains(QLatin1Char('*')) && !pattern.contains(QLatin1Char('?')) &&
                !tw::platform::WildcardMatch(pattern, pattern))
                std::abort();
            tw::platform::WildcardMatch(pattern, text);
        }
    }
    if (characters > text.size()) std::abort();
    return 0;
}
