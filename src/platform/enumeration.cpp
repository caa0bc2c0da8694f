// Folder listings: FindFirstFile-style wildcards, links never followed.
#include "platform/files.h"

#include "platform/files_internal.h"
#include "platform/trace.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tw::platform {

using namespace internal;

namespace {

bool HasWildcard(const QString& text) {
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?'));
}

}  // namespace

namespace {

bool ForEachEntryUntraced(const QString& folder, const QString& wildcard,
                          const std::function<bool(const FindEntry&)>& callback, unsigned flags,
                          std::vector<FindEntry>* leftOut) {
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
    const QByteArray host = QFile::encodeName(at.host);
    const int dfd = ::dirfd(dir);
    const bool readStored = flags & kFindHiddenSystem;
    const bool ntfsPossible = readStored && NtfsAttributesPossibleAt(dfd);
    const bool matchAll =
        wildcard.isEmpty() || wildcard == QLatin1String("*") || wildcard == QLatin1String("*.*");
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
        entries->push_back(entry);
        return true;
    };
    if (ForEachEntryUntraced(folder, wildcard, collect, flags, leftOut)) return true;
    TracePathFailure("ForEachEntry", folder);
    return false;
}

}  // namespace tw::platform
