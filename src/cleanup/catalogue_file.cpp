/*
 * Reads the cleanup catalogue from XML into rows and rejects anything it does not fully
 * understand. A loader walks the document once with a stream reader: it checks the root, reads
 * each item with its attributes and child elements, and then checks the rules that span items. The
 * first problem found is kept with its line number and ends the load, and the caller's rows are
 * written only after every check has passed. The built-in copy is parsed once from the program's
 * resources, and a mistake in it ends the program.
 */
#include "cleanup/catalogue_file.h"

#include "cleanup/catalogue.h"
#include "cleanup/cleanup_item.h"

#include <QFile>
#include <QSet>
#include <QXmlStreamReader>

#include <optional>
#include <utility>

namespace tw {

namespace {

struct FlagName {
    QLatin1StringView name;
    uint32_t bit;
};

// The single place that ties the flag words of the file to item bits; ReadItem looks words up here
// and KnownFlags lists them in its error message, so a new flag needs only a new row.
const FlagName kFlagNames[] = {
    {QLatin1StringView("delete"), ITEM_DELETE},
    {QLatin1StringView("subfolders"), ITEM_FOLDERS},
    {QLatin1StringView("remove-folders"), ITEM_REMOVE_FOLDERS},
    {QLatin1StringView("prelisted"), ITEM_PRELISTED},
    {QLatin1StringView("recommended"), ITEM_RECOMMENDED},
    {QLatin1StringView("not-measured"), ITEM_NOT_MEASURED},
};

const QLatin1StringView kRunning62("running-6.2");

QString Quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString KnownFlags() {
    QStringList names;
    for (const FlagName& f : kFlagNames) names << QString(f.name);
    return names.join(QStringLiteral(", "));
}

// Covers the codes below 0x20, which include tab and line breaks, and 0x7F.
bool HasControlCharacter(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
    return false;
}

// Characters no Windows name holds (the wildcards '*' and '?' aside).
bool HasNameForbiddenCharacter(const QString& text) {
    // Wildcards pass here because patterns may use them; PathProblem rejects them separately.
    for (const QChar c : text)
        if (QStringView(u"\\/:\"<>|").contains(c)) return true;
    return HasControlCharacter(text);
}

// True for prelisted alone or prelisted with recommended, since the recommended bit is masked out
// before the comparison. Any further flag, such as delete, makes it false.
bool IsComponentStoreFlags(uint32_t flags) {
    return (flags & ~ITEM_RECOMMENDED) == ITEM_PRELISTED;
}

// What is wrong with a relative path, or nothing.
std::optional<QString> PathProblem(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("the path is empty");
    // split keeps empty parts, so "Temp\" gives "Temp" and "", and a leading or doubled backslash
    // shows up as an empty part in the same way.
    for (const QString& part : path.split(QLatin1Char('\\'))) {
        if (part.isEmpty())
            return QStringLiteral(
                       "path %1 has an empty part (a leading, trailing or doubled \"\\\")")
                .arg(Quoted(path));
        // The path is appended to the target root, so a ".." part would lead out of the folder it
        // names.
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("path %1 holds \".\" or \"..\"").arg(Quoted(path));
        if (HasNameForbiddenCharacter(part) || part.contains(QLatin1Char('*')) ||
            part.contains(QLatin1Char('?')))
            return QStringLiteral("path %1 holds a character no Windows name holds")
                .arg(Quoted(path));
    }
    return std::nullopt;
}

std::optional<QString> PatternProblem(const QString& pattern) {
    if (pattern.isEmpty()) return QStringLiteral("a pattern is empty");
    // Only the bare names are refused; a pattern such as "*.log" or ".cache" passes.
    if (pattern == QLatin1String(".") || pattern == QLatin1String(".."))
        return QStringLiteral("pattern %1 names no entry").arg(Quoted(pattern));
    if (HasNameForbiddenCharacter(pattern))
        return QStringLiteral(
                   "pattern %1 holds a path separator or a character no Windows name "
                   "holds")
            .arg(Quoted(pattern));
    return std::nullopt;
}

// Only ASCII is accepted: "temp-files2" passes, "Temp" and "temp_files" do not.
bool IsValidId(const QString& id) {
    if (id.isEmpty()) return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-')) return false;
    }
    return true;
}

// Holds the state of one pass over one document. The reader only moves forward and the sets of
// seen ids and names are not reset, so a loader serves for a single Load. Its methods return false
// once error_ is set, and NextChild also returns false at an ordinary end, which is why its
// callers look at error_ afterwards.
class Loader {
  public:
    explicit Loader(const QByteArray& data) : xml_(data) {}

    bool Load(CatalogueRows* rows) {
        // If the reader itself failed, for example on empty data, NextChild has already recorded
        // that error and FailAt keeps it instead of this message.
        if (!NextChild()) return Fail(QStringLiteral("the file holds no <catalogue> element"));
        if (xml_.name() != QLatin1String("catalogue"))
            return Fail(QStringLiteral("the outer element is <%1>, not <catalogue>")
                            .arg(xml_.name().toString()));
        if (!NoAttributes()) return false;

        CatalogueRows loaded;
        bool haveOldAppVersions = false;
        while (NextChild()) {
            if (xml_.name() != QLatin1String("item"))
                return Fail(QStringLiteral("unknown element <%1> in <catalogue>")
                                .arg(xml_.name().toString()));
            // Taken now because ReadItem moves the reader to the end of the item, while the checks
            // below should report where it starts.
            const qint64 line = xml_.lineNumber();
            CatalogueRow row;
            bool oldAppVersions = false;
            if (!ReadItem(&row, &oldAppVersions)) return false;
            // The item limited to the running 6.2 system does not count as first, so it may even
            // stand before the component store.
            const bool first = loaded.fixed.empty() && !oldAppVersions;
            // Checks both directions at once: the first fixed item must have the component store's
            // flags, and no other item may. The 6.2 item is held to the second half as well, so
            // prelisted alone is refused for it.
            if (IsComponentStoreFlags(row.flags) != first)
                return FailAt(line, first ? QStringLiteral("the first item is the component "
                                                           "store: its flags are exactly "
                                                           "prelisted, with or without recommended")
                                          : QStringLiteral("only the first item has the component "
                                                           "store's flags"));
            if (oldAppVersions) {
                if (haveOldAppVersions)
                    return FailAt(
                        line, QStringLiteral("a second item with only=%1").arg(Quoted(kRunning62)));
                haveOldAppVersions = true;
                loaded.oldAppVersions = std::move(row);
            } else {
                loaded.fixed.push_back(std::move(row));
            }
        }
        // The loop also ends when NextChild fails, so an error has to be told apart from the
        // closing tag of the catalogue.
        if (!error_.isEmpty()) return false;
        // The rest of the document: only the reader's own errors can come after the root.
        while (!xml_.atEnd()) xml_.readNext();
        if (xml_.hasError()) return Fail(xml_.errorString());

        // The count must equal the constant that BuildCatalogue reserves for, so adding or
        // removing a fixed item means changing both the file and kFixedItemCount.
        if (loaded.fixed.size() != size_t(kFixedItemCount))
            return Fail(QStringLiteral("%1 fixed items; the program expects %2")
                            .arg(loaded.fixed.size())
                            .arg(kFixedItemCount));
        if (!haveOldAppVersions)
            return Fail(QStringLiteral("no item with only=%1").arg(Quoted(kRunning62)));
        *rows = std::move(loaded);
        // Reached only with a complete set; on every failure above, the caller's rows are left as
        // they were.
        return true;
    }

    const QString& error() const { return error_; }

  private:
    bool Fail(const QString& what) { return FailAt(xml_.lineNumber(), what); }

    // Keeps the first error, because later ones are often only its consequence. Returning false
    // always lets callers report and leave in one statement.
    bool FailAt(qint64 line, const QString& what) {
        if (error_.isEmpty()) error_ = QStringLiteral("line %1: %2").arg(line).arg(what);
        return false;
    }

    // Moves to the next child element of the current one: true at its start, false at the
    // current element's end or on an error (then error_ is set).
    bool NextChild() {
        // A child that is returned must be read to its end tag before the next call; otherwise
        // that call would return the child's own children, or take the child's end for the
        // parent's.
        while (!xml_.atEnd()) {
            switch (xml_.readNext()) {
                case QXmlStreamReader::StartElement:
                    return true;
                case QXmlStreamReader::EndElement:
                    return false;
                case QXmlStreamReader::Characters:
                    // Indentation and line breaks between elements arrive as characters too and
                    // are passed over; only visible text is an error.
                    if (!xml_.isWhitespace())
                        return Fail(QStringLiteral("text %1 outside an element that takes text")
                                        .arg(Quoted(xml_.text().toString().trimmed())));
                    break;
                case QXmlStreamReader::DTD:
                    return Fail(QStringLiteral("a document type declaration is not allowed"));
                case QXmlStreamReader::EntityReference:
                    return Fail(
                        QStringLiteral("an undeclared entity &%1;").arg(xml_.name().toString()));
                default:  // the declaration, comments, processing instructions
                    break;
            }
        }
        // The reader also counts as at its end after an error, so malformed XML leaves the loop
        // here and is turned into a recorded error.
        if (xml_.hasError()) Fail(xml_.errorString());
        return false;
    }

    bool NoAttributes() {
        if (xml_.attributes().isEmpty()) return true;
        return Fail(
            QStringLiteral("<%1> takes no attribute %2")
                .arg(xml_.name().toString(), Quoted(xml_.attributes().front().name().toString())));
    }

    // Checks that the current element has exactly the allowed attributes, the required ones
    // among them.
    bool CheckAttributes(std::initializer_list<QLatin1StringView> allowed,
                         std::initializer_list<QLatin1StringView> required) {
        const QString element = xml_.name().toString();
        QSet<QString> seen;
        for (const QXmlStreamAttribute& a : xml_.attributes()) {
            const QString name = a.name().toString();
            bool known = false;
            for (const QLatin1StringView k : allowed) known = known || name == k;
            // An attribute with a namespace is refused even if its local name is known, since the
            // name alone would match.
            if (!known || !a.namespaceUri().isEmpty())
                return Fail(
                    QStringLiteral("unknown attribute %1 of <%2>").arg(Quoted(name), element));
            seen.insert(name);
        }
        // Every name was checked against the allowed list above, so only absence remains to be
        // found here.
        for (const QLatin1StringView r : required)
            if (!seen.contains(QString(r)))
                return Fail(QStringLiteral("<%1> lacks its %2 attribute").arg(element, QString(r)));
        return true;
    }

    // Reads one item from its start tag to its end tag. Attributes come first, as they belong to
    // the start tag and are gone from the reader once it moves on; the child elements follow. The
    // row must arrive empty, because flags and patterns are added to what it holds.
    bool ReadItem(CatalogueRow* row, bool* oldAppVersions) {
        using L = QLatin1StringView;
        if (!CheckAttributes({L("id"), L("name"), L("path"), L("flags"), L("only")},
                             {L("id"), L("name"), L("path"), L("flags")}))
            return false;
        // A copy, still usable after the reader has moved.
        const QXmlStreamAttributes a = xml_.attributes();
        row->id = a.value(L("id")).toString();
        row->name = a.value(L("name")).toString();
        row->relativePath = a.value(L("path")).toString();

        if (!IsValidId(row->id))
            return Fail(QStringLiteral("id %1 is not lower-case letters, digits and '-'")
                            .arg(Quoted(row->id)));
        // The set spans the whole document, so the 6.2 item may not reuse the id of a fixed item
        // either.
        if (ids_.contains(row->id))
            return Fail(QStringLiteral("id %1 is given twice").arg(Quoted(row->id)));
        ids_.insert(row->id);
        if (row->name.isEmpty())
            return Fail(QStringLiteral("item %1 has an empty name").arg(Quoted(row->id)));
        if (HasControlCharacter(row->name))
            return Fail(QStringLiteral("the name of item %1 holds a control character")
                            .arg(Quoted(row->id)));
        if (names_.contains(row->name))
            return Fail(QStringLiteral("name %1 is given twice").arg(Quoted(row->name)));
        names_.insert(row->name);
        if (const auto problem = PathProblem(row->relativePath)) return Fail(*problem);

        const QString flagText = a.value(L("flags")).toString();
        // Runs of spaces count as one separator, and an empty attribute gives no flags and no
        // error here.
        for (const QString& flag : flagText.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const FlagName* found = nullptr;
            for (const FlagName& f : kFlagNames)
                if (flag == f.name) found = &f;
            if (!found)
                return Fail(
                    QStringLiteral("unknown flag %1 (known: %2)").arg(Quoted(flag), KnownFlags()));
            // Each table row has its own word, so a bit already set means the same word came
            // before, as in "delete delete".
            if (row->flags & found->bit)
                return Fail(QStringLiteral("flag %1 is given twice").arg(Quoted(flag)));
            row->flags |= found->bit;
        }

        *oldAppVersions = false;
        if (a.hasAttribute(L("only"))) {
            const QString only = a.value(L("only")).toString();
            if (only != kRunning62)
                return Fail(QStringLiteral("unknown value %1 of only (known: %2)")
                                .arg(Quoted(only), Quoted(kRunning62)));
            *oldAppVersions = true;
        }

        // Remembered for the two checks after the loop, when the reader stands at the item's end
        // tag.
        const qint64 itemLine = xml_.lineNumber();
        bool haveDescription = false;
        while (NextChild()) {
            const QStringView child = xml_.name();
            if (child == QLatin1String("include") || child == QLatin1String("exclude")) {
                const bool include = child == QLatin1String("include");
                if (!CheckAttributes({L("pattern")}, {L("pattern")})) return false;
                const QString pattern = xml_.attributes().value(L("pattern")).toString();
                if (const auto problem = PatternProblem(pattern)) return Fail(*problem);
                // Reads on to the end tag of this element. True means a nested element, which is
                // refused; false may also be an error, so error_ is tested next.
                if (NextChild())
                    return Fail(QStringLiteral("<%1> takes no element").arg(child.toString()));
                if (!error_.isEmpty()) return false;
                (include ? row->includePatterns : row->excludePatterns) << pattern;
            } else if (child == QLatin1String("description")) {
                if (haveDescription) return Fail(QStringLiteral("a second <description>"));
                if (!NoAttributes()) return false;
                // Consumes everything up to the closing tag, so the loop goes on with the next
                // sibling. A nested element raises a reader error instead of being merged into the
                // text.
                row->description = xml_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
                if (xml_.hasError()) return Fail(xml_.errorString());
                if (row->description.isEmpty())
                    return Fail(
                        QStringLiteral("the description of item %1 is empty").arg(Quoted(row->id)));
                haveDescription = true;
            } else {
                return Fail(QStringLiteral("unknown element <%1> in <item>").arg(child.toString()));
            }
        }
        if (!error_.isEmpty()) return false;
        // Checked after the loop because the description may stand before, between or after the
        // patterns.
        if (!haveDescription)
            return FailAt(itemLine,
                          QStringLiteral("item %1 has no <description>").arg(Quoted(row->id)));
        if ((row->flags & ITEM_PRELISTED) &&
            !(row->includePatterns.isEmpty() && row->excludePatterns.isEmpty()))
            return FailAt(
                itemLine,
                QStringLiteral("item %1 is prelisted: it uses no patterns").arg(Quoted(row->id)));
        return true;
    }

    QXmlStreamReader xml_;
    QString error_;
    QSet<QString> ids_;
    QSet<QString> names_;
};

}  // namespace

// On failure, error receives the line and the reason if the caller passed a pointer, and rows
// stays unchanged.
bool ParseCatalogue(const QByteArray& data, CatalogueRows* rows, QString* error) {
    Loader loader(data);
    if (loader.Load(rows)) return true;
    if (error) *error = loader.error();
    return false;
}

QByteArray BuiltInCatalogueFile() {
    QFile file(QStringLiteral(":/tarnwick/cleanup_catalogue.xml"));
    // An empty array stands for a failed open; parsing it then fails, so BuiltInCatalogue still
    // stops with a message.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

const CatalogueRows& BuiltInCatalogue() {
    // A function-local static is initialized once, on first use, even when several threads call at
    // the same time. Later calls return the same rows without parsing, and the reference stays
    // valid until the program exits.
    static const CatalogueRows rows = [] {
        CatalogueRows parsed;
        QString error;
        // qFatal ends the program, so the rows returned below have passed every check of the
        // loader.
        if (!ParseCatalogue(BuiltInCatalogueFile(), &parsed, &error))
            qFatal("built-in cleanup catalogue: %s", qUtf8Printable(error));
        return parsed;
    }();
    return rows;
}

}  // namespace tw
