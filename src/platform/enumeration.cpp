// Folder listings: FindFirstFile-style wildcards, links never followed; listings by name.
#include "platform/files.h"

#include "platform/files_internal.h"
#include "platform/trace.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace tw::platform {

using namespace internal;

namespace {

bool HasWildcard(QStringView text) {
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?'));
}

}  // namespace

namespace {

// Opens the folder once and works on its descriptor, taking each entry through the name
// conversion, the wildcard and the attributes before the callback. A callback that returns false
// ends the listing, which still counts as success; false is returned only when the folder cannot
// be opened.
bool ForEachEntryUntraced(const QString& folder, const QString& wildcard,
                          const std::function<bool(const FindEntry&)>& callback, unsigned flags,
                          std::vector<FindEntry>* leftOut) {
    BeneathPath at;
    if (!Resolve(folder, &at)) return false;
    const int fd = OpenFolderAt(at, folder, O_NONBLOCK);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // close may overwrite errno, so it is saved first. fdopendir takes over the descriptor
        // only on success, so it must be closed here.
        const int err = errno;
        ::close(fd);
        return Fail(err);
    }
    const QByteArray host = QFile::encodeName(at.host);
    const int dfd = ::dirfd(dir);
    // Full attributes need a real stat of each entry, so this flag also turns off the d_type
    // shortcuts below.
    const bool readStored = flags & kFindHiddenSystem;
    const bool ntfsPossible = readStored && NtfsAttributesPossibleAt(dfd);
    // As on Windows, *.* also matches names that have no dot.
    const bool matchAll =
        wildcard.isEmpty() || wildcard == QLatin1String("*") || wildcard == QLatin1String("*.*");
    // Without a wildcard the pattern is one name, compared whole. The loop still reads on after a
    // match, because host names may differ only in case.
    const bool exact = !matchAll && !HasWildcard(wildcard);
    while (dirent* d = ::readdir(dir)) {
        const char* raw = d->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        const std::optional<QString> windowsName = WindowsNameOf(raw);
        if (!windowsName) {
            TraceLeftOutName("ForEachEntry", folder, raw);
            if (!leftOut) continue;
        }
        // A left-out entry is named by a lossy decoding, for the caller's log only.
        const QString name = windowsName ? *windowsName : QFile::decodeName(raw);
        if (!matchAll) {
            if (exact ? name.compare(wildcard, Qt::CaseInsensitive) != 0
                      : !WildcardMatch(wildcard, name))
                continue;
        }
        struct stat st;
        // For a folder or link d_type is enough, which saves a stat; MakeEntry then gets a mode
        // alone, with size and times zero.
        if (d->d_type == DT_DIR && !readStored) {
            st = {};
            st.st_mode = S_IFDIR | 0755;
        } else if (d->d_type == DT_LNK && !readStored) {
            st = {};
            st.st_mode = S_IFLNK | 0777;
        } else if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // vanished while listing
        }
        FindEntry entry = MakeEntry(name, st);
        if (readStored) {
            const QByteArray full = EntryPathAt(dfd, QByteArray(raw), host);
            entry.attributes = FullAttributes(full.constData(), st, ntfsPossible);
        }
        // leftOut is not null here, since without it such an entry was skipped above.
        if (!windowsName) {
            leftOut->push_back(std::move(entry));
            continue;
        }
        if (!callback(entry)) break;
    }
    ::closedir(dir);
    return Succeed();
}

}  // namespace

bool ForEachEntry(const QString& folder, const QString& wildcard,
                  const std::function<bool(const FindEntry&)>& callback, unsigned flags) {
    if (ForEachEntryUntraced(folder, wildcard, callback, flags, nullptr)) return true;
    TracePathFailure("ForEachEntry", folder);
    return false;
}

namespace {

char16_t AsciiFold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

// Whether name matches "*" + suffix as WildcardMatch matches it, for a suffix without
// wildcards that does not end with '.': its last characters case-fold to the suffix's.
bool EndsWithFolded(QStringView name, QStringView suffix) {
    if (name.size() < suffix.size()) return false;
    const QStringView tail = name.last(suffix.size());
    for (qsizetype i = 0; i < suffix.size(); ++i) {
        const char16_t a = tail[i].unicode(), b = suffix[i].unicode();
        if (a == b) continue;
        // Two ASCII characters take the short way. A mixed pair needs the full folding, as a
        // character beyond ASCII can fold to an ASCII one: the Kelvin sign folds to k.
        if (a < 0x80 && b < 0x80 ? AsciiFold(a) != AsciiFold(b)
                                 : tail[i].toCaseFolded() != suffix[i].toCaseFolded())
            return false;
    }
    return true;
}

// Appends each name to one shared text and cuts it off again if it is not wanted, so there is no
// string per entry. The listing is emptied first, so a failure to open the folder leaves it empty.
bool ListNamesUntraced(const QString& folder, QStringView suffix, NameListing* listing) {
    *listing = {};
    BeneathPath at;
    if (!Resolve(folder, &at)) return false;
    const int fd = OpenFolderAt(at, folder, O_NONBLOCK);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return Fail(err);
    }
    // EndsWithFolded stands in for WildcardMatch only on such plain suffixes; the others go
    // through the pattern.
    const bool plainSuffix = !HasWildcard(suffix) && !suffix.endsWith(u'.');
    const QString pattern = QLatin1Char('*') + suffix.toString();
    const int dfd = ::dirfd(dir);
    // Where each name ends in the text; the views are made once the text has stopped growing.
    struct Listed {
        qsizetype end;
        EntryKind kind;
    };
    std::vector<Listed> listed;
    QString& names = listing->names;
    while (dirent* d = ::readdir(dir)) {
        const char* raw = d->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        const qsizetype start = names.size();
        // A failed append must leave the text as it was: nothing is cut off here, and leftover
        // characters would become part of the next kept name.
        if (!AppendWindowsNameOf(raw, &names)) {
            TraceLeftOutName("ListNames", folder, raw);
            continue;
        }
        // This view holds only until the text changes, so it is not kept beyond the match.
        const QStringView name = QStringView(names).sliced(start);
        if (!(plainSuffix ? EndsWithFolded(name, suffix) : WildcardMatch(pattern, name))) {
            names.truncate(start);
            continue;
        }
        EntryKind kind = EntryKind::File;
        switch (d->d_type) {
            case DT_DIR:
                kind = EntryKind::Folder;
                break;
            case DT_LNK:
                kind = EntryKind::Link;
                break;
            case DT_UNKNOWN: {
                struct stat st;
                // Only entries of unreported type cost a stat here.
                if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {  // vanished
                    names.truncate(start);
                    continue;
                }
                kind = MakeEntry(QString(), st).kind;
                break;
            }
            // Sockets, pipes and devices are listed as files.
            default:
                break;
        }
        listed.push_back({names.size(), kind});
    }
    ::closedir(dir);
    listing->entries.reserve(listed.size());
    // Each name runs from the previous end to its own: ends 3 and 5 give characters 0 to 2 and 3
    // to 4. The entries point into listing->names, so changing that text afterwards would leave
    // them dangling.
    qsizetype start = 0;
    for (const Listed& l : listed) {
        listing->entries.push_back({QStringView(names).sliced(start, l.end - start), l.kind});
        start = l.end;
    }
    return Succeed();
}

}  // namespace

bool ListNames(const QString& folder, QStringView suffix, NameListing* listing) {
    if (ListNamesUntraced(folder, suffix, listing)) return true;
    TracePathFailure("ListNames", folder);
    return false;
}

bool FindFiles(const QString& pattern, std::vector<FindEntry>* entries, unsigned flags) {
    return FindFiles(pattern, entries, flags, nullptr);
}

bool FindFiles(const QString& pattern, std::vector<FindEntry>* entries, unsigned flags,
               std::vector<FindEntry>* leftOut) {
    const qsizetype slash = pattern.lastIndexOf(QLatin1Char('\\'));
    if (slash < 0) {
        SetLastError(Error::InvalidName);
        TracePathFailure("FindFiles", pattern);
        return false;
    }
    const QString folder = pattern.left(slash + 1);
    const QString wildcard = pattern.mid(slash + 1);
    const auto collect = [entries](const FindEntry& entry) {
        // Found entries are added to what the vector already holds.
        entries->push_back(entry);
        return true;
    };
    // ForEachEntry has no place for leftOut, so the untraced form is called and the failure is
    // traced here.
    if (ForEachEntryUntraced(folder, wildcard, collect, flags, leftOut)) return true;
    TracePathFailure("ForEachEntry", folder);
    return false;
}

}  // namespace tw::platform
