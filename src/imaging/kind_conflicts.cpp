#include "imaging/kind_conflicts.h"

#include "imaging/messages.h"
#include "imaging/wimgapi.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <wimlib.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::imaging {

namespace {

struct Walk {
    KindConflicts* found;
    // For the entry at each depth of the current branch: its folder on disk (O_PATH), or -1
    // where the disk holds no folder of the image's there.
    std::vector<int> folders;
    int error = 0;

    void leaveTo(size_t depth) {
        while (folders.size() > depth) {
            if (folders.back() >= 0) ::close(folders.back());
            folders.pop_back();
        }
    }
    int fail(const wimlib_dir_entry* d, int code) {
        error = errno;
        found->unreadable = QByteArray(d->full_path ? d->full_path + 1 : "");
        return code;
    }
};

// The iteration is depth first, each folder before what it holds.
int VisitEntry(const wimlib_dir_entry* d, void* context) {
    auto* walk = static_cast<Walk*>(context);
    const size_t depth = size_t(d->depth);
    if (depth == 0) return 0;
    walk->leaveTo(depth);
    const int parent = walk->folders.size() == depth ? walk->folders.back() : -1;
    int self = -1;
    if (depth == 1 && d->filename) walk->found->rootNames << QString::fromUtf8(d->filename);
    if (parent >= 0 && d->filename && d->full_path) {
        struct stat st;
        int rc = ::fstatat(parent, d->filename, &st, AT_SYMLINK_NOFOLLOW);
        // Through FUSE, an entry whose kind changed since the kernel cached it (a reparse
        // point written or removed through ntfs-3g) fails once, and is looked up afresh.
        if (rc != 0 && errno == EIO) rc = ::fstatat(parent, d->filename, &st, AT_SYMLINK_NOFOLLOW);
        if (rc == 0) {
            // The extraction writes a reparse point as a link (or, over a volume, as the
            // reparse point itself): never as a folder that holds files.
            const bool imageFolder = (d->attributes & WIMLIB_FILE_ATTRIBUTE_DIRECTORY) &&
                                     !(d->attributes & WIMLIB_FILE_ATTRIBUTE_REPARSE_POINT);
            const bool diskFolder = S_ISDIR(st.st_mode);
            if (imageFolder != diskFolder) {
                walk->found->paths.push_back(QByteArray(d->full_path + 1));
            } else if (imageFolder) {
                self = ::openat(parent, d->filename, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (self < 0) return walk->fail(d, WIMLIB_ERR_OPENDIR);
            }
        } else if (errno != ENOENT) {
            return walk->fail(d, WIMLIB_ERR_STAT);
        }
    }
    walk->folders.push_back(self);
    return 0;
}

QString WindowsRelative(const QByteArray& path) {
    QString relative = QString::fromUtf8(path);
    relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return relative;
}

// Only a path whose every name is a Windows name is handed to the platform: another would
// name another entry, or none.
bool AllWindowsNames(const QByteArray& path) {
    for (const QByteArray& name : path.split('/'))
        if (name.isEmpty() || !platform::WindowsNameOf(name)) return false;
    return true;
}

uint32_t LastErrorCode() {
    return platform::WindowsErrorCode(platform::LastError());
}

uint32_t Report(const QString& path, uint32_t code) {
    SendPathMessage(WIM_MSG_ERROR, path, code);
    return code;
}

// The aside folder at the target's root: dated, and a name neither the image nor the target
// holds there. Empty (after an ERROR message) when none can be made.
QString MakeAsideFolder(const ConflictTarget& target, const QStringList& rootNames,
                        uint32_t* code) {
    const QString base = AsideFolderName(QDateTime::currentDateTime());
    for (int n = 1; n <= 100; ++n) {
        const QString name = n == 1 ? base : base + QStringLiteral(" (%1)").arg(n);
        if (rootNames.contains(name, Qt::CaseInsensitive)) continue;
        const QString path = target.windowsPrefix + QLatin1Char('\\') + name;
        if (platform::CreateDirectory(path)) return path;
        if (platform::LastError() != platform::Error::AlreadyExists) {
            *code = Report(path, LastErrorCode());
            return {};
        }
    }
    *code = Report(target.windowsPrefix + QLatin1Char('\\') + base, ERROR_ALREADY_EXISTS);
    return {};
}

// A folder made in the aside folder is no more open to others than the folder it stands for,
// so that nothing moved into it becomes reachable where it was not.
void NoMoreOpenThan(const QString& made, const QString& original) {
    platform::BeneathPath mine, theirs;
    if (!platform::ResolveBeneath(made, &mine) || !mine.stat.exists() ||
        !platform::ResolveBeneath(original, &theirs) || !theirs.stat.exists())
        return;
    const mode_t now = mine.stat.st.st_mode & 07777;
    const mode_t allowed = theirs.stat.st.st_mode & 07777;
    if (now & ~allowed & 0777)
        ::fchmodat(mine.parentFd, mine.leaf.constData(), now & allowed, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

QString AsideFolderName(const QDateTime& when) {
    return QStringLiteral("还原前的文件 ") + when.toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"));
}

int FindKindConflicts(WIMStruct* wim, int image, const QString& hostRoot, KindConflicts* found) {
    *found = {};
    Walk walk{found, {}};
    const int root = ::open(QFile::encodeName(hostRoot).constData(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return WIMLIB_ERR_OPENDIR;
    walk.folders.push_back(root);
    const int rc =
        wimlib_iterate_dir_tree(wim, image, WIMLIB_WIM_ROOT_PATH,
                                WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE, VisitEntry, &walk);
    const int err = walk.error ? walk.error : errno;
    walk.leaveTo(0);
    errno = err;
    return rc;
}

uint32_t SetKindConflictsAside(WIMStruct* wim, int image, const ConflictTarget& target,
                               QString* asideFolder) {
    asideFolder->clear();
    const auto windowsPath = [&target](const QByteArray& relative) {
        return target.windowsPrefix + QLatin1Char('\\') + WindowsRelative(relative);
    };
    KindConflicts found;
    if (const int rc = FindKindConflicts(wim, image, target.hostRoot, &found)) {
        const int err = errno;
        return Report(found.unreadable.isEmpty() ? target.windowsPrefix + QLatin1Char('\\')
                                                 : windowsPath(found.unreadable),
                      ErrorFromWimlib(rc, err));
    }
    if (found.paths.empty()) return ERROR_SUCCESS;

    // Refused before anything changes: a path the platform cannot name, the WIM file itself.
    const QByteArray root = QFile::encodeName(target.hostRoot);
    const QByteArray wimFile = QFile::encodeName(QFileInfo(target.wimHostPath).canonicalFilePath());
    for (const QByteArray& path : found.paths) {
        if (!AllWindowsNames(path)) return Report(windowsPath(path), ERROR_INVALID_NAME);
        const QByteArray host = root + '/' + path;
        if (wimFile == host || wimFile.startsWith(host + '/'))
            return Report(windowsPath(path), ERROR_SHARING_VIOLATION);
    }

    uint32_t failure = ERROR_SUCCESS;
    const QString folder = MakeAsideFolder(target, found.rootNames, &failure);
    if (folder.isEmpty()) return failure;
    std::vector<QString> made{folder};
    QSet<QString> madeSet;
    std::vector<std::pair<QString, QString>> moved;
    QString failedPath;
    for (const QByteArray& path : found.paths) {
        const QString relative = WindowsRelative(path);
        const QStringList names = relative.split(QLatin1Char('\\'));
        QString at = folder, original = target.windowsPrefix;
        for (qsizetype i = 0; i + 1 < names.size() && failure == ERROR_SUCCESS; ++i) {
            at += QLatin1Char('\\') + names[i];
            original += QLatin1Char('\\') + names[i];
            if (madeSet.contains(at)) continue;
            if (platform::CreateDirectory(at)) {
                made.push_back(at);
                madeSet.insert(at);
                NoMoreOpenThan(at, original);
            } else if (platform::LastError() != platform::Error::AlreadyExists ||
                       !platform::IsDirectory(at)) {
                failure = LastErrorCode();
                failedPath = at;
            }
        }
        if (failure != ERROR_SUCCESS) break;
        const QString from = windowsPath(path);
        const QString to = folder + QLatin1Char('\\') + relative;
        if (!platform::MoveFile(from, to)) {
            failure = LastErrorCode();
            failedPath = from;
            break;
        }
        moved.emplace_back(from, to);
    }
    platform::ClearPathCache();
    if (failure == ERROR_SUCCESS) {
        *asideFolder = folder;
        return ERROR_SUCCESS;
    }

    // Everything back where it was, and the folders made for it gone.
    Report(failedPath, failure);
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        platform::MoveFile(it->second, it->first);
    for (auto it = made.rbegin(); it != made.rend(); ++it) platform::RemoveDirectory(*it);
    platform::ClearPathCache();
    if (platform::PathExists(folder)) *asideFolder = folder;
    return failure;
}

}  // namespace tw::imaging
