// A folder held open while a tree walk works in it.
#pragma once

#include "platform/files.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <dirent.h>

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
class OpenFolder {
  public:
    static constexpr int kHeldLevels = 32;

    // A file carries its kind only: deleteFile looks at the file itself when it deletes it.
    struct Entry {
        FindEntry info;
        QByteArray hostName;  // the name as it is on disk
        bool direct = false;  // its Windows path names exactly this entry of the open folder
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
    bool list(std::vector<Entry>* entries);

    // DeleteFile(pathOf(entry)).
    bool deleteFile(const Entry& entry) const;
    // RemoveDirectory(pathOf(entry)): an empty folder, or a link as a link.
    bool removeDirectory(const Entry& entry) const;

  private:
    enum class State { Closed, Open, ByPath, Unreadable };

    void openHost(int parentFd, const QByteArray& name);

    State state_ = State::Closed;
    QString path_;
    QByteArray host_;
    DIR* dir_ = nullptr;
    int depth_ = 0;
    bool ntfsPossible_ = true;
};

}  // namespace tw::platform
