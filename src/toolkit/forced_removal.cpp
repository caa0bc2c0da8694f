#include "toolkit/forced_removal.h"

#include "platform/files.h"
#include "platform/open_folder.h"
#include "toolkit/command_runner.h"
#include "toolkit/subtree_tasks.h"
#include "toolkit/tasks.h"

#include <ctime>
#include <exception>
#include <memory>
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

// A folder's entries as a look ahead found them, with the look of each subfolder.
struct Probe {
    std::vector<fs::OpenFolder::Entry> entries;
    std::vector<std::unique_ptr<Probe>> subfolders;  // one per entry; set for folders
    bool clean = false;  // every entry below goes by its plain removal, nothing else done

    bool entryClean(size_t i) const {
        return entries[i].plain &&
               (!entries[i].info.isFolder() || (subfolders[i] && subfolders[i]->clean));
    }
};

// Looks at the whole tree below folder, subfolders in parallel, and changes nothing.
std::unique_ptr<Probe> ProbeFolder(fs::OpenFolder& folder) {
    auto probe = std::make_unique<Probe>();
    if (!folder.list(&probe->entries, fs::OpenFolder::Detail::Removal)) {
        probe->entries.clear();
        return probe;  // nothing to remove in it, and not clean
    }
    probe->subfolders.resize(probe->entries.size());
    std::vector<size_t> folders;
    for (size_t i = 0; i < probe->entries.size(); ++i) {
        // Not clean whatever lies below: a folder that is not clean is looked at afresh.
        if (!probe->entries[i].plain) return probe;
        if (probe->entries[i].info.isFolder()) folders.push_back(i);
    }
    ForEachSubtree(
        folders.size(),
        [&](size_t k) {
            fs::OpenFolder subfolder;
            subfolder.open(folder, probe->entries[folders[k]]);
            probe->subfolders[folders[k]] = ProbeFolder(subfolder);
        },
        [](size_t) {});  // a subfolder without its look is not clean
    probe->clean = true;
    for (size_t i = 0; i < probe->entries.size() && probe->clean; ++i)
        probe->clean = probe->entryClean(i);
    return probe;
}

bool RemoveLookingAhead(fs::OpenFolder& folder);
bool RemoveCleanRun(const fs::OpenFolder& folder, const Probe& probe, size_t begin, size_t end);

// body(), or fail() when it throws: nothing leaves a task of the walk.
template <typename Body, typename Fail>
void Guarded(const Body& body, const Fail& fail) {
    try {
        body();
    } catch (const std::exception& e) {
        qWarning("a folder removal ended by an exception: %s", e.what());
        fail();
    } catch (...) {
        qWarning("a folder removal ended by an exception");
        fail();
    }
}

// A subfolder with everything in it, then the subfolder itself. A clean look is trusted; a
// folder without one is looked at afresh when its turn comes, as earlier steps (an ownership
// change above it) may have changed what it holds and allows.
bool RemoveSubfolder(const fs::OpenFolder& folder, const fs::OpenFolder::Entry& entry,
                     const Probe* clean) {
    {
        fs::OpenFolder subfolder;
        subfolder.open(folder, entry);
        if (clean) {
            if (!RemoveCleanRun(subfolder, *clean, 0, clean->entries.size())) return false;
        } else if (!RemoveLookingAhead(subfolder)) {
            return false;
        }
    }
    return folder.removeDirectory(entry) || RemoveResistingFolder(folder.pathOf(entry));
}

// A file or link of a clean run. A plain removal that fails after all goes on with the full
// steps in place.
void RemoveCleanEntry(const fs::OpenFolder& folder, const fs::OpenFolder::Entry& entry) {
    if (entry.info.kind != fs::EntryKind::Link && folder.unlinkPlain(entry)) return;
    DeleteTreeEntry(folder, entry);
}

// Entries begin .. end-1 of a folder, all clean: the files on one task, each subfolder on a
// task of its own.
bool RemoveCleanRun(const fs::OpenFolder& folder, const Probe& probe, size_t begin, size_t end) {
    std::vector<size_t> folders;
    for (size_t i = begin; i < end; ++i)
        if (probe.entries[i].info.isFolder()) folders.push_back(i);
    SuccessFlag result;
    const bool anyFiles = folders.size() < end - begin;
    ForEachSubtree(
        folders.size() + (anyFiles ? 1 : 0),
        [&](size_t k) {
            if (k == folders.size()) {
                for (size_t i = begin; i < end; ++i)
                    if (!probe.entries[i].info.isFolder())
                        RemoveCleanEntry(folder, probe.entries[i]);
                return;
            }
            const size_t i = folders[k];
            if (!RemoveSubfolder(folder, probe.entries[i], probe.subfolders[i].get()))
                result.fail();
        },
        [&](size_t) { result.fail(); });
    return result.ok();
}

// Entries from begin on; false at the first subfolder that cannot be removed. Entries go in
// the listing's order; each run of clean entries goes in parallel, as nothing in it can stop
// the removal or needs a command, and every other entry takes its full steps in its turn, so
// that commands, moves aside and restart requests happen in the order of a one-by-one walk and
// nothing after a subfolder that stops the removal is touched.
bool RemoveEntriesFrom(const fs::OpenFolder& folder, const Probe& probe, size_t begin) {
    const size_t count = probe.entries.size();
    size_t i = begin;
    while (i < count) {
        size_t end = i;
        while (end < count && probe.entryClean(end)) ++end;
        if (end > i && !RemoveCleanRun(folder, probe, i, end)) return false;
        if (end == count) break;
        const fs::OpenFolder::Entry& entry = probe.entries[end];
        if (entry.info.isFolder()) {
            if (!RemoveSubfolder(folder, entry, nullptr)) return false;
        } else {
            DeleteTreeEntry(folder, entry);
        }
        i = end + 1;
    }
    return true;
}

// Everything below folder. Its subfolders are looked at in parallel, and each entry of the
// clean run the listing starts with goes as soon as it and every entry before it are known
// to be clean, while the rest is still being looked at; from the first entry that is not
// clean on, RemoveEntriesFrom.
bool RemoveLookingAhead(fs::OpenFolder& folder) {
    Probe probe;
    if (!folder.list(&probe.entries, fs::OpenFolder::Detail::Removal)) return true;
    const size_t count = probe.entries.size();
    probe.subfolders.resize(count);
    std::vector<char> known(count, 0);
    bool anyPlain = false;
    for (size_t i = 0; i < count; ++i) {
        // A subfolder that cannot go plainly is looked at when its turn comes.
        known[i] = !probe.entries[i].info.isFolder() || !probe.entries[i].plain;
        anyPlain = anyPlain || probe.entries[i].plain;
    }
    if (!anyPlain) return RemoveEntriesFrom(folder, probe, 0);

    std::mutex mutex;
    size_t cleanUpTo = 0, started = 0;  // guarded by mutex
    SuccessFlag result;
    tbb::task_group tasks;
    // The task runtime starts and joins the tasks inside its uninstrumented library: tell the
    // thread sanitizer what it cannot see.
    char handedOff = 0, finished = 0;
    auto spawn = [&](auto task) {
        SanitizerRelease(&handedOff);
        tasks.run([&, task = std::move(task)] {
            SanitizerAcquire(&handedOff);
            task();
            SanitizerRelease(&finished);
        });
    };
    // Under the lock: starts the removal of every entry that has just become known clean.
    auto startKnownClean = [&] {
        while (cleanUpTo < count && known[cleanUpTo] && probe.entryClean(cleanUpTo)) ++cleanUpTo;
        std::vector<size_t> files;
        for (; started < cleanUpTo; ++started) {
            const size_t i = started;
            if (!probe.entries[i].info.isFolder()) {
                files.push_back(i);
                continue;
            }
            spawn([&, i] {
                Guarded(
                    [&] {
                        if (!RemoveSubfolder(folder, probe.entries[i], probe.subfolders[i].get()))
                            result.fail();
                    },
                    [&] { result.fail(); });
            });
        }
        if (!files.empty()) {
            spawn([&, files = std::move(files)] {
                Guarded(
                    [&] {
                        for (size_t i : files) RemoveCleanEntry(folder, probe.entries[i]);
                    },
                    [&] { result.fail(); });
            });
        }
    };
    tbb::this_task_arena::isolate([&] {
        {
            std::lock_guard lock(mutex);
            startKnownClean();
        }
        for (size_t i = 0; i < count; ++i) {
            if (known[i]) continue;
            spawn([&, i] {
                std::unique_ptr<Probe> look;
                Guarded(
                    [&] {
                        fs::OpenFolder subfolder;
                        subfolder.open(folder, probe.entries[i]);
                        look = ProbeFolder(subfolder);
                    },
                    [] {});  // without its look the subfolder is not clean
                std::lock_guard lock(mutex);
                probe.subfolders[i] = std::move(look);
                known[i] = 1;
                startKnownClean();
            });
        }
        tasks.wait();
    });
    SanitizerAcquire(&finished);
    if (!result.ok()) return false;
    return RemoveEntriesFrom(folder, probe, cleanUpTo);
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
        if (!RemoveLookingAhead(top)) return false;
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
