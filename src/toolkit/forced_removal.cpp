#include "toolkit/forced_removal.h"

#include "platform/files.h"
#include "platform/open_folder.h"
#include "toolkit/command_runner.h"
#include "toolkit/tasks.h"

#include <ctime>
#include <mutex>
#include <random>
#include <vector>

namespace tw {

namespace fs = tw::platform;

namespace {

const QChar kBackslash = QLatin1Char('\\');

QString DropTrailingBackslash(const QString& folder) {
    return folder.endsWith(kBackslash) ? folder.chopped(1) : folder;
}

bool ClearAttributes(const QString& path) {
    return fs::SetFileAttributes(path, 0);
}

// Takes ownership of path and grants Everyone full control of it.
void TakeOver(const QString& path) {
    TakeOwn(path);
    GrantEveryone(path);
}

// The same for path and everything below it.
void TakeOverTree(const QString& path) {
    TakeOwnTree(path);
    GrantEveryoneTree(path);
}

// One random name part: a number of the generator's range in lowercase hexadecimal. The
// generator is seeded once per process, so move-asides in the same second draw different
// parts instead of colliding on the same names.
QString RandomNamePart() {
    static std::mutex mutex;
    static std::minstd_rand generator(
        std::random_device{}() ^ static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    std::lock_guard lock(mutex);
    return QString::number(qulonglong(generator() & 0x7fffffff), 16);
}

// Deletes one entry found in a tree: a file, or a link removed as a link. Escalates as far as
// moving it aside; commands act on the folder being enumerated.
void DeleteTreeEntry(const fs::OpenFolder& folder, const fs::OpenFolder::Entry& entry) {
    if (entry.info.kind == fs::EntryKind::Link) {
        if (folder.removeDirectory(entry)) return;
        const QString path = folder.pathOf(entry);
        TakeOverTree(folder.path());
        if (fs::RemoveDirectory(path)) return;
        MoveAside(path, MoveAsideName::Own);
        return;
    }
    if (folder.deleteFile(entry)) return;
    const QString path = folder.pathOf(entry);
    ClearAttributes(path);
    if (fs::DeleteFile(path)) return;
    TakeOverTree(folder.path());
    ClearAttributes(path);
    if (fs::DeleteFile(path)) return;
    MoveAside(path, MoveAsideName::Own);
}

// The entries of a folder in the platform's order; empty when it cannot be read.
std::vector<fs::OpenFolder::Entry> ListFolder(fs::OpenFolder& folder) {
    std::vector<fs::OpenFolder::Entry> entries;
    if (!folder.list(&entries)) entries.clear();
    return entries;
}

bool DeleteFilesBelow(fs::OpenFolder& folder) {
    for (const fs::OpenFolder::Entry& entry : ListFolder(folder)) {
        if (entry.info.isFolder()) {
            fs::OpenFolder subfolder;
            subfolder.open(folder, entry);
            if (!DeleteFilesBelow(subfolder)) return false;
        } else {
            DeleteTreeEntry(folder, entry);
        }
    }
    return true;
}

// An emptied folder that the plain removal left: its attributes cleared, then taken over.
bool RemoveResistingFolder(const QString& folder) {
    ClearAttributes(folder);
    if (fs::RemoveDirectory(folder)) return true;
    TakeOverTree(folder);
    ClearAttributes(folder);
    return fs::RemoveDirectory(folder);
}

// Everything below folder; false at the first subfolder that cannot be removed.
bool RemoveContents(fs::OpenFolder& folder) {
    for (const fs::OpenFolder::Entry& entry : ListFolder(folder)) {
        if (entry.info.isFolder()) {
            {
                fs::OpenFolder subfolder;
                subfolder.open(folder, entry);
                if (!RemoveContents(subfolder)) return false;
            }
            if (!folder.removeDirectory(entry) && !RemoveResistingFolder(folder.pathOf(entry)))
                return false;
        } else {
            DeleteTreeEntry(folder, entry);
        }
    }
    return true;
}

}  // namespace

QString ParentFolder(const QString& path) {
    const qsizetype slash = path.lastIndexOf(kBackslash);
    return slash < 0 ? path : path.left(slash);
}

QString ScratchFolderOf(const QString& path) {
    return path.left(1) + QStringLiteral(":\\temp147\\");
}

void MoveAside(const QString& file, MoveAsideName naming) {
    QString destination = ScratchFolderOf(file);
    if (naming == MoveAsideName::Own)
        destination += file.mid(file.lastIndexOf(kBackslash) + 1);
    else
        destination += RandomNamePart();
    if (fs::MoveFile(file, destination, 0)) return;
    for (int attempt = 0; attempt < 4; ++attempt) {
        destination += RandomNamePart();
        if (fs::MoveFile(file, destination, 0)) return;
    }
    fs::MoveFile(file, QString(), fs::kMoveDelayUntilReboot);
}

bool ForceClearAttributes(const QString& path) {
    if (ClearAttributes(path)) return true;
    TakeOver(path);
    if (ClearAttributes(path)) return true;
    TakeOver(fs::IsDirectory(path) ? path : ParentFolder(path));
    return ClearAttributes(path);
}

bool ForceDeleteFile(const QString& file, const QString& folder) {
    if (fs::DeleteFile(file)) return true;
    if (!ForceClearAttributes(file)) return false;
    if (fs::DeleteFile(file)) return true;
    for (const QString& target : {file, folder, ParentFolder(file)}) {
        TakeOver(target);
        if (fs::DeleteFile(file)) return true;
    }
    MoveAside(file, MoveAsideName::Random);
    return true;
}

bool DeleteFilesInTree(const QString& folder) {
    const QString path = DropTrailingBackslash(folder);
    if (!fs::IsDirectory(path)) return true;
    fs::OpenFolder top;
    top.open(path);
    return DeleteFilesBelow(top);
}

bool EmptyFolderTree(const QString& folder) {
    const QString path = DropTrailingBackslash(folder);
    if (!fs::IsDirectory(path)) return true;
    fs::OpenFolder top;
    top.open(path);
    std::vector<fs::OpenFolder::Entry> subfolders;
    for (fs::OpenFolder::Entry& entry : ListFolder(top)) {
        if (entry.info.isFolder())
            subfolders.push_back(std::move(entry));
        else
            DeleteTreeEntry(top, entry);
    }
    SuccessFlag result;
    const int64_t thrown = ParallelFor(int64_t(subfolders.size()), [&](int64_t i) {
        fs::OpenFolder subfolder;
        subfolder.open(top, subfolders[size_t(i)]);
        if (!DeleteFilesBelow(subfolder)) result.fail();
    });
    return result.ok() && thrown == 0;
}

bool RemoveFolderTree(const QString& folder) {
    const QString path = DropTrailingBackslash(folder);
    if (!fs::IsDirectory(path)) return true;
    {
        fs::OpenFolder top;
        top.open(path);
        if (!RemoveContents(top)) return false;
    }
    return fs::RemoveDirectory(path) || RemoveResistingFolder(path);
}

bool ForceMove(const QString& source, const QString& destination) {
    TakeOver(source);
    if (fs::MoveFile(source, destination, fs::kMoveReplaceExisting)) return true;
    ClearAttributes(source);
    if (fs::MoveFile(source, destination, fs::kMoveReplaceExisting)) return true;
    TakeOverTree(source);
    return fs::MoveFile(source, destination, fs::kMoveReplaceExisting);
}

bool EnsureParentFolders(const QString& filePath) {
    const QString parent = filePath.left(filePath.lastIndexOf(kBackslash) + 1);
    if (fs::IsDirectory(parent)) return true;
    for (qsizetype at = filePath.indexOf(kBackslash, 3); at >= 0;
         at = filePath.indexOf(kBackslash, at + 1)) {
        const QString folder = filePath.left(at);
        if (!fs::IsDirectory(folder) && !fs::CreateDirectory(folder)) return false;
    }
    return true;
}

}  // namespace tw
