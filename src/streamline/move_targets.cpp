#include "streamline/move_targets.h"

#include "toolkit/forced_removal.h"

namespace tw {

namespace {

// Folders held open at a time: each holds a descriptor.
constexpr qsizetype kHeldFolders = 256;

}  // namespace

std::shared_ptr<platform::MoveInFolder> MoveTargets::folder(const QString& windowsFolder,
                                                            bool create) {
    const QString key = windowsFolder.toLower();
    if (auto it = folders_.constFind(key); it != folders_.constEnd() && (*it || !create))
        return *it;
    if (folders_.size() >= kHeldFolders) folders_.clear();
    if (create) {
        // Folders about to be made are not in the listings of the folders above them.
        for (auto it = folders_.begin(); it != folders_.end();)
            it = key.startsWith(it.key() + u'\\') ? folders_.erase(it) : std::next(it);
    }
    std::shared_ptr<platform::MoveInFolder> folder;
    if (!create || EnsureParentFolders(windowsFolder + u'\\')) {
        folder = std::make_shared<platform::MoveInFolder>();
        if (!folder->open(windowsFolder)) folder.reset();
    }
    folders_.insert(key, folder);
    return folder;
}

}  // namespace tw
