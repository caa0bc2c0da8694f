/*
 * Pulls two values out of an INF's [version] section and one attribute out of a manifest, a line
 * at a time. Each reader keeps its position and its findings between feed() calls, and a false
 * return tells the caller to hand it no more lines. The two list functions run a fresh reader over
 * lines already in memory; a caller that reads a file can drive the same reader itself.
 */
#include "streamline/inf_version.h"

namespace tw {

namespace {

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

enum class Entry { Absent, Skipped, NoValue, Value };

// "key = value ; comment" in a lower-case line: Skipped when something other than blanks
// stands before the key, NoValue when something other than blanks stands between the key
// and "=".
Entry ReadEntry(QStringView line, QStringView key, QString* value) {
    // The first occurrence of the key decides: for "class", the line "classguid = x" matches at 0
    // and gives NoValue, since "g" stands where "=" is expected.
    const qsizetype at = line.indexOf(key);
    if (at < 0) return Entry::Absent;
    for (qsizetype i = 0; i < at; ++i)
        if (!IsBlank(line[i])) return Entry::Skipped;
    qsizetype i = at + key.size();
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != u'=') return Entry::NoValue;
    ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
    qsizetype end = line.indexOf(u';', i);
    if (end < 0) end = line.size();
    while (end > i && IsBlank(line[end - 1])) --end;
    *value = line.sliced(i, end - i).toString();
    return Entry::Value;
}

}  // namespace

bool InfVersionReader::feed(QString line) {
    if (done_) return false;
    // With a byte order mark left in front, a first line of "[version]" would not be recognised.
    if (line.startsWith(QChar(0xFEFF))) line.remove(0, 1);
    line = line.toLower();
    if (!inSection_) {
        inSection_ = line.startsWith(QLatin1String("[version]"));
        return true;
    }
    if (line.startsWith(u'[')) {
        done_ = true;
        return false;
    }
    bool skipped = false;
    QString value;
    if (!result_.className) {
        const Entry entry = ReadEntry(line, u"class", &value);
        skipped = entry == Entry::Skipped;
        if (entry == Entry::Value) {
            if (value.startsWith(u'"')) {
                value.remove(0, 1);
                if (value.endsWith(u'"')) value.chop(1);
            }
            result_.className = value;
        }
    }
    if (!result_.provider && !skipped) {
        if (ReadEntry(line, u"provider", &value) == Entry::Value) {
            // "%msft%" loses its first and last characters and becomes "msft". A lone "%" becomes
            // an empty string, which still counts as a known provider.
            if (value.startsWith(u'%') || value.startsWith(u'"'))
                value = value.size() >= 2 ? value.sliced(1, value.size() - 2) : QString();
            result_.provider = value;
        }
    }
    done_ = result_.className && result_.provider;
    return !done_;
}

InfVersion ReadInfVersion(const QStringList& lines) {
    InfVersionReader reader;
    for (const QString& line : lines)
        if (!reader.feed(line)) break;
    return reader.result();
}

bool IdentityNameReader::feed(const QString& original) {
    static const QString tag = QStringLiteral("<assemblyidentity");
    static const QString attribute = QStringLiteral("name=\"");
    if (done_) return false;
    const QString line = original.toLower();
    const qsizetype at = line.indexOf(tag);
    if (at < 0) return true;
    done_ = true;
    const qsizetype name = line.indexOf(attribute, at + tag.size());
    if (name < 0) return false;
    const qsizetype start = name + attribute.size();
    // Up to the next double quote: without one there is no name.
    const qsizetype end = line.indexOf(u'"', start);
    if (end < 0) return false;
    // name="Foo.Bar" gives "foo.bar"; name="" gives a present but empty string, which differs from
    // no name.
    result_ = line.sliced(start, end - start);
    return false;
}

std::optional<QString> ReadIdentityName(const QStringList& lines) {
    IdentityNameReader reader;
    for (const QString& line : lines)
        if (!reader.feed(line)) break;
    return reader.result();
}

}  // namespace tw
