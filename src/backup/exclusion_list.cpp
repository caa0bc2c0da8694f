/*
 * Keeps the paths a backup leaves out, in memory and in a file under the target root, together
 * with the stored path of the backup file. Text for a new entry passes through the entry-text
 * helpers and AddExclusionEntry into the list, and IsExcluded later tests reported paths against a
 * copy of the entries. The list guards its entries with one mutex and hands out copies, so a
 * caller can walk them without holding the lock. Both files hold raw UTF-16LE text and are read
 * whole, under a size limit.
 */
#include "backup/exclusion_list.h"

#include "platform/files.h"

namespace tw {

namespace fs = tw::platform;

ExclusionList& ExclusionList::instance() {
    static ExclusionList list;
    return list;
}

// The entries are all lower case because IsExcluded folds only the reported path, not the entry.
QStringList ExclusionList::BuiltIn() {
    return {
        QStringLiteral("\\$recycle.bin\\"),
        QStringLiteral("\\hiberfil.sys"),
        QStringLiteral("\\pagefile.sys"),
        QStringLiteral("\\swapfile.sys"),
        QStringLiteral("\\windows\\logs\\"),
        QStringLiteral("\\windows\\csc\\"),
        QStringLiteral("\\windows\\temp\\"),
        QStringLiteral("\\system volume information\\"),
        QStringLiteral("\\windows\\winsxs\\backup\\"),
        QStringLiteral("\\windows\\installer\\$patchcache$\\"),
        QStringLiteral("\\windows\\winsxs\\manifestcache\\"),
        QStringLiteral("\\windows\\winsxs\\temp\\inflight\\"),
        QStringLiteral("\\windows\\winsxs\\temp\\pendingdeletes\\"),
        QStringLiteral("\\windows\\winsxs\\temp\\pendingrenames\\"),
    };
}

QStringList ExclusionList::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void ExclusionList::setEntries(const QStringList& entries) {
    std::lock_guard lock(mutex_);
    entries_ = entries;
}

int ExclusionList::size() const {
    std::lock_guard lock(mutex_);
    return int(entries_.size());
}

bool ExclusionList::append(const QString& entry) {
    std::lock_guard lock(mutex_);
    // The search and the append share one lock, so two threads cannot both add the same entry.
    if (entries_.contains(entry, Qt::CaseSensitive)) return false;
    entries_.append(entry);
    return true;
}

bool ExclusionList::removeAt(int index) {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= entries_.size()) return false;
    entries_.removeAt(index);
    return true;
}

AddEntryResult AddExclusionEntry(ExclusionList& list, const QString& text, QString* added) {
    if (text.isEmpty()) return AddEntryResult::Empty;
    // Must stay: an entry with a capital would match only that capital in a path, never the small
    // letter.
    QString entry = text.toLower();
    // "C:\Temp\" becomes "\temp\". The size test keeps entry[1] in range for a text of one
    // character.
    if (!entry.startsWith(QLatin1Char('\\')) && entry.size() > 1 && entry[1] == QLatin1Char(':'))
        entry.remove(0, 2);
    // Set before the append, so the caller also gets the normalized text of an entry that is
    // already listed.
    if (added) *added = entry;
    return list.append(entry) ? AddEntryResult::Added : AddEntryResult::Exists;
}

// "D:\Data" gives "\Data\"; the case is left for AddExclusionEntry to lower.
QString FolderEntryText(const QString& folder) {
    QString text = folder;
    if (!text.endsWith(QLatin1Char('\\'))) text += QLatin1Char('\\');
    return text.mid(2);
}

QString FileEntryText(const QString& file) {
    return file.mid(2);
}

// With prefix 2, "C:\Windows\Temp\a.txt" is compared as "\Windows\Temp\a.txt" and falls under
// "\windows\temp\". "C:\Windows\Temp" does not: its 13 remaining characters are fewer than the
// entry's 14.
bool IsExcluded(const QStringList& entries, QStringView path, qsizetype prefixLength) {
    if (path.size() < prefixLength) return false;
    const QStringView rest = path.mid(prefixLength);
    const auto matches = [](QChar p, QChar e) {
        if (p == e) return true;
        const char16_t u = p.unicode();
        return u >= u'A' && u <= u'Z' && char16_t(u + 32) == e.unicode();
    };
    for (const QString& entry : entries) {
        // An empty entry would otherwise match a path that consists of the prefix alone.
        if (entry.isEmpty()) continue;
        const bool folder = entry.endsWith(QLatin1Char('\\'));
        // A folder entry needs only to be a beginning of the path, a file entry must have its
        // exact length. Either way rest[i] below stays in range.
        if (folder ? rest.size() < entry.size() : rest.size() != entry.size()) continue;
        bool equal = true;
        for (qsizetype i = 0; i < entry.size() && equal; ++i) equal = matches(rest[i], entry[i]);
        if (equal) return true;
    }
    return false;
}

QString ListFilePath(const QString& root) {
    return root + QStringLiteral("Windows\\List.bin");
}

QString BackupPathFilePath(const QString& root) {
    return root + QStringLiteral("Windows\\BackUp.bin");
}

namespace {

// An odd last byte is dropped by the division. The uint8_t casts stop a byte above 0x7F from being
// sign-extended: 2D 4E gives 0x4E2D.
QString FromUtf16Le(const QByteArray& bytes) {
    QString text;
    text.resize(bytes.size() / 2);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8)));
    return text;
}

QByteArray ToUtf16Le(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// The whole file, or why not.
StoredFileRead ReadStoredFile(const QString& path, uint64_t maxBytes, QByteArray* bytes) {
    if (fs::ReadWholeFile(path, bytes, maxBytes)) return StoredFileRead::Read;
    // The error must be asked for right after the failed read, before another platform call can
    // replace it.
    return fs::LastError() == fs::Error::FileTooLarge ? StoredFileRead::TooLarge
                                                      : StoredFileRead::Unreadable;
}

}  // namespace

QStringList ReadExclusionEntries(const QString& root, StoredFileRead* read) {
    QByteArray bytes;
    const StoredFileRead how = ReadStoredFile(ListFilePath(root), kMaxListFileBytes, &bytes);
    if (read) *read = how;
    // Only a failed read brings the built-in list; a readable but empty file gives an empty list.
    if (how != StoredFileRead::Read) return ExclusionList::BuiltIn();
    QStringList entries;
    const QString text = FromUtf16Le(bytes);
    // "a\r\nb\r\n" splits into "a\r", "b\r" and an empty piece, which is skipped, leaving "a" and
    // "b".
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (!line.isEmpty()) entries.append(line);
    }
    return entries;
}

StoredFileRead LoadExclusionList(ExclusionList& list, const QString& root) {
    StoredFileRead read = StoredFileRead::Read;
    list.setEntries(ReadExclusionEntries(root, &read));
    return read;
}

QByteArray ExclusionListBytes(const QStringList& entries) {
    QString text;
    for (const QString& entry : entries) text += entry + QStringLiteral("\r\n");
    return ToUtf16Le(text);
}

bool SaveExclusionList(const ExclusionList& list, const QString& root) {
    fs::File file;
    if (!file.open(ListFilePath(root), fs::OpenMode::OpenAlways, true)) return false;
    // Checked before resize(0), the step that empties the file, so an oversized file keeps its
    // content.
    if (uint64_t(file.size()) > kMaxListFileBytes) {
        fs::SetLastError(fs::Error::FileTooLarge);
        return false;
    }
    return file.resize(0) && file.write(ExclusionListBytes(list.entries()));
}

std::optional<QString> ReadBackupPath(const QString& root, StoredFileRead* read) {
    QByteArray bytes;
    const StoredFileRead how =
        ReadStoredFile(BackupPathFilePath(root), kMaxBackupPathFileBytes, &bytes);
    if (read) *read = how;
    if (how != StoredFileRead::Read) return std::nullopt;
    const QString text = FromUtf16Le(bytes);
    QString path = text.section(QLatin1Char('\n'), 0, 0);
    if (path.isEmpty()) return std::nullopt;
    if (path.size() > 1) {
        if (path.endsWith(QLatin1Char('\r'))) path.chop(1);
        if (!fs::PathExists(path)) {
            // A stored "E:\b.wim" whose volume is now F is found as "F:\b.wim", unless an earlier
            // letter has the same path.
            for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
                QString candidate = path;
                candidate[0] = QChar(letter);
                if (fs::PathExists(candidate)) {
                    path = candidate;
                    break;
                }
            }
        }
    }
    return path;
}

bool WriteBackupPath(const QString& root, const QString& path) {
    return fs::WriteWholeFile(BackupPathFilePath(root), ToUtf16Le(path));
}

}  // namespace tw
