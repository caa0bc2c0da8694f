// A folder held open while a tree walk works in it.
#pragma once

#include "platform/files.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace tw::platform {

// The listing gives every entry with the kind the directory itself tells (an fstatat only where
// it tells none). deleteFile looks at the file (one fstatat, as DeleteFile does) and unlinks it
// relative to the open folder; removeDirectory removes relative to it. Both have exactly the
// semantics DeleteFile and RemoveDirectory have on the entry's Windows path: whatever the plain
// call cannot settle (a read-only file, a refusal, an entry that changed since the listing) is
// handed to those path functions, so every escalation works on Windows paths. A subfolder is
// opened relative to its parent and never through a link.
//
// Where the folder cannot be held open (no descriptors left, deeper than kHeldLevels below the
// walk's top) it works through the path functions alone. A host name that no Windows name can
// stand for is left out of the listing (and traced), as ForEachEntry leaves it out.
//
// Several threads may open subfolders of one open folder and delete its entries at the same
// time; list() belongs to the thread that opened it.
class OpenFolder {
  public:
    static constexpr int kHeldLevels = 32;

    // What list() finds out about each entry.
    enum class Detail {
        Kinds,    // a file carries its kind only: deleteFile looks at it when it deletes it
        Removal,  // each entry is looked at: whether its plain removal can settle it
    };

    struct Entry {
        FindEntry info;
        QByteArray hostName;  // the name as it is on disk
        bool direct = false;  // its Windows path names exactly this entry of the open folder
        // Detail::Removal only. Plain: the folder is held open, writable and not protected,
        // the entry is neither immutable nor append-only nor a mount point and no fault hook
        // is installed, so removing it relative to the folder is expected to succeed with
        // nothing else done.
        bool plain = false;
        bool readOnly = false;  // a file with the read-only attribute (mode or ntfs-3g's)
    };

    OpenFolder() = default;
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // The folder at a Windows path. A link is not opened; the listing is then empty.
    void open(const QString& windowsPath);
    // A subfolder from the parent's listing.
    void open(const OpenFolder& parent, const Entry& entry);
    void close();

    const QString& path() const { return path_; }
    QString pathOf(const Entry& entry) const;

    // The entries in the order the platform returns them, "." and ".." left out (read once per
    // opening). False when the folder cannot be read.
    bool list(std::vector<Entry>* entries, Detail detail = Detail::Kinds);
    // The subfolders alone, in the platform's order, and the lengths of the files summed into
    // *fileBytes (links count nothing and are not listed). False when it cannot be read.
    bool listFolders(std::vector<Entry>* folders, uint64_t* fileBytes);

    // File::open(path() + "\\" + name, OpenMode::OpenExisting, false) relative to the folder:
    // a regular file of it opened for reading, never through a link and never a FIFO, socket or
    // device. Whatever the folder cannot settle itself (it is not held open, the name is not
    // one entry of it or is not there as given, a test's fault hook is installed) the path
    // function does.
    bool openFile(const QString& name, File* file) const;

    // DeleteFile(pathOf(entry)).
    bool deleteFile(const Entry& entry) const;
    // RemoveDirectory(pathOf(entry)): an empty folder, or a link as a link.
    bool removeDirectory(const Entry& entry) const;
    // Unlinks a plain file relative to the folder and nothing else: false (the entry left as
    // it was) where that cannot be done, for the caller to go on with deleteFile's steps.
    bool unlinkPlain(const Entry& entry) const;

  private:
    enum class State { Closed, Open, ByPath, Unreadable };

    void openHost(int parentFd, const QByteArray& name);
    void adopt(int fd);
    void failed(int err);
    // Whether plain removals of its entries can succeed (Detail::Removal); own gets the
    // folder's own statx.
    bool entriesRemovable(struct statx* own) const;

    State state_ = State::Closed;
    QString path_;
    QByteArray host_;
    DIR* dir_ = nullptr;
    int depth_ = 0;
    bool ntfsPossible_ = true;
};

}  // namespace tw::platform
