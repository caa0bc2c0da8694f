// A folder held open while names from elsewhere on its drive are moved into it (or out of it):
// listed once, its names kept (lower case -> on disk) and kept up to date as names come and
// go, so that a move into it need not list the folder again to learn that a name is free
// there, as resolving the missing name of a Windows path must, and a move out of it need not
// resolve the folder's path again.
#pragma once

#include "platform/files.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace tw::platform {

// moveIn has exactly the semantics of MoveFile(source, pathOf(name), 0), fault hook included:
// whatever the direct rename cannot settle (a name already there in any spelling, a source
// that is not there, any refusal) is handed to MoveFile. Names others add to the folder after
// it was listed are found by the rename, which never replaces. One thread at a time.
class MoveInFolder {
  public:
    MoveInFolder() = default;
    ~MoveInFolder();
    MoveInFolder(const MoveInFolder&) = delete;
    MoveInFolder& operator=(const MoveInFolder&) = delete;

    // The folder at a Windows path, listed once. False when it is no folder (a link to a
    // folder is none) or cannot be read.
    bool open(const QString& windowsPath);
    bool isOpen() const { return fd_ >= 0; }

    const QString& path() const { return path_; }
    QString pathOf(const QString& name) const { return path_ + QLatin1Char('\\') + name; }
    // Whether the folder holds name in any spelling, as listed and as names were moved in.
    bool contains(const QString& name) const;

    // MoveFile(source, pathOf(name), 0).
    bool moveIn(const QString& source, const QString& name);
    // MoveFile(from.pathOf(fromName), pathOf(name), 0).
    bool moveIn(MoveInFolder& from, const QString& fromName, const QString& name);

  private:
    void close();
    // The on-disk name of name when it is listed in exactly that spelling.
    std::optional<QByteArray> listedAs(const QString& name) const;

    QString path_;
    int fd_ = -1;
    QHash<QString, QByteArray> byLowerName_;  // every listed name, lower case -> on disk
};

}  // namespace tw::platform
