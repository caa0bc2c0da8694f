// The names of the files of one volume from a single walk of it, for a caller that needs the
// links of many files: what ListHardLinks lists for a file, without a process and a walk of
// the whole volume per file. A file the index cannot answer for goes to ListHardLinks.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tw {

class HardLinkIndex {
  public:
    struct Link {
        QString name;     // "\" + the path below the drive's root, as ListHardLinks lists it
        QByteArray host;  // the host path below the drive's directory; empty for a name the
                          // caller gave (update)
    };

    // Walks the file system of windowsFolder (a folder) below its drive's directory, as the
    // fsutil stand-in sees that volume: folders in parallel, never through a link or into
    // another mount. False when the folder is no folder or the walk could not be made.
    bool build(const QString& windowsFolder);
    bool built() const { return built_; }

    // The names of the file at windowsPath in ListHardLinks' order, or nothing when the index
    // cannot answer: no file of the walked file system, its names changed since the walk (a
    // count other than its link count), or a name the tool could not print. inode (when
    // given) gets the file's inode.
    std::optional<std::vector<Link>> linksOf(const QString& windowsPath,
                                             uint64_t* inode = nullptr) const;
    // The entries of a folder as FindFiles lists them (in the listing's order, host names
    // without a Windows name left out), each file with its names as linksOf gives them
    // (nothing where it cannot answer). Nothing when the folder is no folder of the walked
    // file system: the caller then lists it through the path functions.
    struct FolderEntry {
        QString name;
        bool folder = false;
        bool file = false;  // neither a folder nor a link
        uint64_t inode = 0;
        std::optional<std::vector<Link>> links;
    };
    std::optional<std::vector<FolderEntry>> folderLinks(const QString& windowsFolder) const;
    // Whether a name the index gave still names the file (one lstat); names the caller gave
    // always do.
    bool stillNames(const Link& link, uint64_t inode) const;
    // The caller changed the names of a file the index answered for: later answers are links.
    void update(uint64_t inode, std::vector<Link> links);

    // Names held (every entry of the walk when its listing gives true inode numbers, else
    // only the names of files with several links).
    size_t size() const { return entries_.size(); }

  private:
    struct Folder {
        QByteArray path;   // below the drive's directory, "" or "a/b/"
        QByteArray names;  // the folder's names, each ended by NUL
    };
    struct Entry {
        uint64_t inode;
        uint32_t folder;
        uint32_t offset;  // into the folder's names
    };
    // One walk: every entry by the listing's inode numbers, or (statEntries) every name of
    // a file with several links by lstat. unreliableListing: a listing's inode numbers were
    // found untrue (the walk stopped).
    bool walk(const QByteArray& folder, bool statEntries, bool* unreliableListing);
    // The names of the file with this lstat whose own name (below the drive's directory) is
    // own.
    std::optional<std::vector<Link>> linksFor(const struct stat& st, const QByteArray& own) const;
    // The path below the drive's directory of a resolved host path, or nothing.
    std::optional<QByteArray> belowRoot(const QString& hostPath) const;

    bool built_ = false;
    QChar drive_;
    QByteArray hostRoot_;  // the drive's directory
    dev_t device_ = 0;
    std::vector<Folder> folders_;
    std::vector<Entry> entries_;  // by inode
    std::unordered_map<uint64_t, std::vector<Link>> updated_;
};

}  // namespace tw
