// The paths a backup leaves out (Windows\List.bin of the target) and the stored path of the
// backup file (Windows\BackUp.bin), with the rules that add an entry and decide whether a
// reported path is left out.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>
#include <optional>

namespace tw {

// One ordered list of entries below a volume root, each beginning with "\": an entry ending
// with "\" stands for a folder and everything below it, any other for one file.
class ExclusionList {
  public:
    // The process-wide list the backup dialog and the exclusion dialog share.
    static ExclusionList& instance();

    static QStringList BuiltIn();

    QStringList entries() const;
    void setEntries(const QStringList& entries);
    int size() const;
    // Appends an entry; false when an equal entry is listed (case-sensitive).
    bool append(const QString& entry);
    // Removes the entry at index; false when there is none.
    bool removeAt(int index);

  private:
    mutable std::mutex mutex_;
    QStringList entries_;
};

// The result of the add rules on an edit box's text.
enum class AddEntryResult { Added, Empty, Exists };
// Lower-cases text, drops a leading "X:" when it does not begin with "\", and appends it.
AddEntryResult AddExclusionEntry(ExclusionList& list, const QString& text,
                                 QString* entry = nullptr);
// The edit box's text for a chosen folder: a final "\" added, the drive letter and colon
// dropped. For a chosen file only the first two characters are dropped.
QString FolderEntryText(const QString& folder);
QString FileEntryText(const QString& file);

// Whether a path reported during a capture is left out: its first prefixLength characters
// (the drive letter and colon of a drive root) are skipped and the rest compared with each
// entry in order. A path character matches an entry character when equal, or when it is an
// ASCII capital whose lower case equals it.
bool IsExcluded(const QStringList& entries, QStringView path, qsizetype prefixLength = 2);

// root + "Windows\List.bin" and root + "Windows\BackUp.bin".
QString ListFilePath(const QString& root);
QString BackupPathFilePath(const QString& root);

// The largest List.bin and BackUp.bin that are read, far above any real one (List.bin: some
// hundred thousand entries; BackUp.bin: a path).
inline constexpr uint64_t kMaxListFileBytes = uint64_t(32) << 20;
inline constexpr uint64_t kMaxBackupPathFileBytes = uint64_t(1) << 20;

// How a stored file was read: TooLarge is a file over its limit, which is not read at all.
enum class StoredFileRead { Read, Unreadable, TooLarge };

// The list's entries from List.bin (UTF-16LE lines, CR LF, empty lines skipped), or the
// built-in list when the file cannot be read. Nothing is written.
QStringList ReadExclusionEntries(const QString& root, StoredFileRead* read = nullptr);
StoredFileRead LoadExclusionList(ExclusionList& list, const QString& root);
// Writes List.bin: every entry and CR LF, UTF-16LE, no byte-order mark. False when the file
// cannot be written (the list is unchanged either way). A List.bin over the limit, which the
// list could not have been read from, is never written over.
bool SaveExclusionList(const ExclusionList& list, const QString& root);
QByteArray ExclusionListBytes(const QStringList& entries);

// The stored backup file path: the first line of BackUp.bin without a final CR. A path that
// does not exist has its drive letter tried as A .. Z, the first letter that gives an existing
// path being kept; when none does, the path stays as read. nullopt when nothing is stored.
std::optional<QString> ReadBackupPath(const QString& root, StoredFileRead* read = nullptr);
// Writes BackUp.bin: the path's characters, UTF-16LE, nothing else.
bool WriteBackupPath(const QString& root, const QString& path);

}  // namespace tw
