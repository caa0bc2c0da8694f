// A folder held open while its files are replaced by hard links made beside them: links made
// and names moved relative to the folder's descriptor, so the folder's path is resolved once
// and not for every file.
#pragma once

#include "platform/files.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace tw::platform {

// createHardLink and replace have exactly the semantics CreateHardLink and MoveFile (with
// kMoveReplaceExisting) have on the entries' Windows paths, fault hook included: whatever the
// direct call cannot settle (a name that exists only in another case, a read-only or folder
// destination, two names of one file, any refusal) is handed to those path functions.
class LinkFolder {
  public:
    struct Entry {
        QString name;
        QByteArray hostName;  // as it is on disk
        EntryKind kind = EntryKind::File;
        bool isFolder() const { return kind == EntryKind::Folder; }
    };

    LinkFolder() = default;
    ~LinkFolder();
    LinkFolder(const LinkFolder&) = delete;
    LinkFolder& operator=(const LinkFolder&) = delete;

    // The folder at a Windows path, listed once. False when it is no folder (a link to a
    // folder is none) or cannot be read.
    bool open(const QString& windowsPath);
    // A subfolder of an open folder by name, matched as a Windows path would be.
    bool open(const LinkFolder& parent, const QString& name);
    bool isOpen() const { return fd_ >= 0; }

    const QString& path() const { return path_; }
    QString pathOf(const QString& name) const { return path_ + QLatin1Char('\\') + name; }
    // The entries in the order the platform returns them, "." and ".." left out.
    const std::vector<Entry>& entries() const { return entries_; }

    // CreateHardLink(pathOf(name), from.pathOf(existing)).
    bool createHardLink(const QString& name, const LinkFolder& from, const QString& existing);
    // Which file a name is (no link followed); none when it cannot be read.
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::optional<Identity> identity(const QString& name) const;

    // MoveFile(pathOf(source), pathOf(destination), kMoveReplaceExisting). A caller that
    // knows which file source is (a link it has just made of a file whose identity it read)
    // may say so, and the source is not looked at again.
    bool replace(const QString& source, const QString& destination,
                 std::optional<Identity> sourceIdentity = std::nullopt);
    // Tells the folder that a name of it was deleted through its path.
    void forget(const QString& name);

  private:
    bool list();
    // The on-disk name of name when it is there in exactly this spelling (or not there at
    // all): false when only another spelling is there.
    bool spelledAsListed(const QString& name) const;
    void close();

    QString path_;
    int fd_ = -1;
    std::vector<Entry> entries_;
    QHash<QString, QByteArray> byLowerName_;  // every listed name, lower case -> on disk
};

}  // namespace tw::platform
