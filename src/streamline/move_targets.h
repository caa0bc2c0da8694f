// The folders a run moves names out of and into, each held open once while the run lasts, so
// that a move into a folder that fills up does not list it again for every name, and no move
// resolves a folder's path again.
#pragma once

#include "platform/move_in_folder.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>

namespace tw {

class MoveTargets {
  public:
    // The folder at windowsFolder (no trailing "\"), made with the folders above it when
    // missing and create is set; null when it is not there or cannot be made or opened (the
    // caller then works on paths).
    std::shared_ptr<platform::MoveInFolder> folder(const QString& windowsFolder, bool create);

  private:
    struct Held {
        std::shared_ptr<platform::MoveInFolder> folder;  // null: not there, or not opened
        uint64_t used = 0;
    };
    QHash<QString, Held> folders_;  // by lower-case path
    uint64_t uses_ = 0;
};

}  // namespace tw
