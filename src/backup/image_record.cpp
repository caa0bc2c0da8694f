/*
 * Reads and writes an image's information text by plain searches for tag strings, without an XML
 * parser, and turns the record into texts for display. Parsing cuts out what stands between an
 * opening tag and the next '<'; writing replaces that same span, so a value without a '<' is read
 * back unchanged. Times are held as seconds since 1970 and become local time when a text is made.
 * No state is kept between calls.
 */
#include "backup/image_record.h"

#include "toolkit/sizes.h"

#include <ctime>

namespace tw {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11644473600LL;

// The text after the tag up to the next '<' (or the end); null when the tag is missing.
QStringView ElementText(QStringView text, QStringView tag, qsizetype from = 0) {
    const qsizetype at = text.indexOf(tag, from);
    if (at < 0) return {};
    const qsizetype start = at + tag.size();
    qsizetype end = text.indexOf(u'<', start);
    if (end < 0) end = text.size();
    return text.mid(start, end - start);
}

// Characters that are not digits are skipped, so blanks around a number do no harm, and an empty
// or null view gives 0. A value beyond 64 bits wraps around.
uint64_t DecimalOf(QStringView digits) {
    uint64_t value = 0;
    for (QChar c : digits)
        if (c >= u'0' && c <= u'9') value = value * 10 + (c.unicode() - u'0');
    return value;
}

// Appends the hexadecimal digits to value, four bits each.
void AppendHex(QStringView digits, uint64_t& value) {
    for (QChar c : digits) {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            value = (value << 4) | (u - u'0');
        else if (u >= u'A' && u <= u'F')
            value = (value << 4) | (u - u'A' + 10);
        else if (u >= u'a' && u <= u'f')
            value = (value << 4) | (u - u'a' + 10);
    }
}

QString Field(QStringView text, QStringView tag) {
    return ElementText(text, tag).toString();
}

// localtime_r need not look at the time zone setting itself, so tzset comes first. On false, out
// holds no usable time.
bool LocalTime(int64_t seconds, std::tm* out) {
    tzset();
    const std::time_t t = std::time_t(seconds);
    return localtime_r(&t, out) != nullptr;
}

}  // namespace

int32_t ArchitectureFlagOf(const QString& text) {
    const QStringView windows = ElementText(text, u"<WINDOWS>");
    // Test for null, not for empty: when a child tag follows WINDOWS directly, the text up to the
    // next '<' is empty although the element is there.
    if (windows.isNull()) return 1;
    const qsizetype at = text.indexOf(u"<WINDOWS>");
    const qsizetype end = text.indexOf(u"</WINDOWS>", at);
    const QStringView arch = ElementText(text, u"<ARCH>", at);
    // An ARCH that stands after the closing WINDOWS tag belongs to something else and does not
    // count. Without a closing tag the first ARCH after WINDOWS is taken.
    if (arch.isNull() || (end >= 0 && text.indexOf(u"<ARCH>", at) > end)) return 1;
    const QString digits = arch.trimmed().toString();
    bool ok = false;
    const int value = digits.toInt(&ok);
    if (!ok) return 1;
    return (value == 6 || value == 9 || value == 12) ? 0 : 1;
}

ImageRecord ParseImageInformation(const QString& text) {
    ImageRecord record;
    const uint64_t total = DecimalOf(ElementText(text, u"<TOTALBYTES>"));
    const uint64_t links = DecimalOf(ElementText(text, u"<HARDLINKBYTES>"));
    // Compared before subtracting, because an unsigned difference below zero would wrap to a huge
    // size.
    record.size = total >= links ? total - links : 0;

    const qsizetype creation = text.indexOf(u"<CREATIONTIME>");
    if (creation >= 0) {
        uint64_t fileTime = 0;
        const qsizetype high = text.indexOf(u"<HIGHPART>0x", creation);
        if (high >= 0) {
            // The high half goes in first and each digit of the low half pushes it up four bits,
            // so the low half needs all its eight digits: 01D00000 followed by 00000000 gives
            // 0x01D0000000000000.
            AppendHex(ElementText(text, u"<HIGHPART>0x", creation), fileTime);
            if (text.indexOf(u"<LOWPART>0x", high) >= 0)
                AppendHex(ElementText(text, u"<LOWPART>0x", high), fileTime);
        }
        // File times count 100 ns steps: 116444736000000000 / 10000000 is 11644473600, which
        // becomes 0, the start of 1970. A CREATIONTIME without a high part leaves fileTime at 0
        // and gives -11644473600, the start of 1601.
        record.creationTime = int64_t(fileTime / 10000000ULL) - kFileTimeEpochSeconds;
    }

    // The opening bracket is part of each search, so NAME is not found inside DISPLAYNAME.
    record.name = Field(text, u"<NAME>");
    record.description = Field(text, u"<DESCRIPTION>");
    record.flags = Field(text, u"<FLAGS>");
    record.displayName = Field(text, u"<DISPLAYNAME>");
    record.displayDescription = Field(text, u"<DISPLAYDESCRIPTION>");
    record.architectureFlag = ArchitectureFlagOf(text);
    return record;
}

QString WriteImageInformation(const QString& text, const ImageRecord& record) {
    struct Step {
        const char16_t* element;
        const QString* value;
    };
    const Step steps[] = {
        {u"DESCRIPTION", &record.description},
        {u"NAME", &record.name},
        {u"FLAGS", &record.flags},
        {u"DISPLAYDESCRIPTION", &record.displayDescription},
        {u"DISPLAYNAME", &record.displayName},
    };
    QString out = text;
    // Each step searches the text as the steps before it left it. Missing elements go in directly
    // before the closing IMAGE tag, so they end up in the order of the table; an empty value still
    // produces an element.
    for (const Step& step : steps) {
        const QString element = QString::fromUtf16(step.element);
        const QString open = QLatin1Char('<') + element + QLatin1Char('>');
        const qsizetype at = out.indexOf(open);
        if (at >= 0) {
            const qsizetype start = at + open.size();
            qsizetype end = out.indexOf(QLatin1Char('<'), start);
            if (end < 0) end = out.size();
            out.replace(start, end - start, *step.value);
        } else {
            const QString inserted =
                open + *step.value + QStringLiteral("</") + element + QLatin1Char('>');
            const qsizetype close = out.indexOf(QStringLiteral("</IMAGE>"));
            if (close >= 0)
                out.insert(close, inserted);
            else
                out += inserted;
        }
    }
    return out;
}

std::array<QString, 3> ImageRowTexts(const ImageRecord& record) {
    QString time;
    std::tm tm{};
    // When the conversion fails the time column stays empty and the other two are still filled.
    if (LocalTime(record.creationTime, &tm)) {
        char buffer[64];
        std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M", &tm);
        time = QString::fromLatin1(buffer);
    }
    return {time, FormatSize(record.size), record.displayDescription};
}

QString EditionName(const QString& edition) {
    struct Row {
        const char16_t* edition;
        const char16_t* name;
    };
    static constexpr Row kRows[] = {
        {u"Enterprise", u"企业版"},
        {u"HomeBasic", u"家庭普通版"},
        {u"HomePremium", u"家庭高级版"},
        {u"Professional", u"专业版"},
        {u"Ultimate", u"旗舰版"},
        {u"Starter", u"入门版"},
        {u"Core", u"核心版"},
    };
    for (const Row& row : kRows)
        if (edition == QStringView(row.edition)) return QString::fromUtf16(row.name);
    return edition;
}

QString DisplayNameOf(const QString& productName, const QString& edition) {
    // The product name is not checked for really ending in the edition; only the length counts.
    // For "Windows 7 Ultimate" 18 - 8 leaves the 10 characters "Windows 7 ", and an edition longer
    // than the product name leaves nothing of it.
    return productName.left(std::max<qsizetype>(0, productName.size() - edition.size())) +
           EditionName(edition);
}

QString BackupTimeText(int64_t secondsSince1970) {
    std::tm tm{};
    if (!LocalTime(secondsSince1970, &tm)) return {};
    // tm counts years from 1900 and months from 0, hence the two additions. Five minutes past nine
    // reads "9:5".
    return QStringLiteral("%1年%2月%3日 %4:%5")
        .arg(tm.tm_year + 1900)
        .arg(tm.tm_mon + 1)
        .arg(tm.tm_mday)
        .arg(tm.tm_hour)
        .arg(tm.tm_min);
}

}  // namespace tw
