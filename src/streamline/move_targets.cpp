#include "streamline/move_targets.h"

#include "toolkit/forced_removal.h"

#include <algorithm>
#include <vector>

namespace tw {

namespace {

// Folders held open at a time: each holds a descriptor. Past it, the half used longest ago
// is closed.
constexpr qsizetype kHeldFolders = 256;

}  // namespace

std::shared_ptr<platform::MoveInFolder> MoveTargets::folder(const QString& windowsFolder,
                                                            bool create) {
    const QString key = windowsFolder.toLower();
    if (auto it = folders_.find(key); it != folders_.end() && (it->folder || !create)) {
        it->used = ++uses_;
        return it->folder;
    }
    if (folders_.size() >= kHeldFolders) {
        std::vector<uint64_t> uses;
        for (const Held& held : folders_) uses.push_back(held.used);
        std::nth_element(uses.begin(), uses.begin() + uses.size() / 2, uses.end());
        const uint64_t median = uses[uses.size() / 2];
        folders_.removeIf([median](const auto& held) { return held.value().used < median; });
    }
    if (create) {
        // Folders about to be made are not in the listings of the folders above them.
        folders_.removeIf([&key](const auto& held) { return key.startsWith(held.key() + u'\\'); });
    }
    std::shared_ptr<platform::MoveInFolder> folder;
    if (!create || EnsureParentFolders(windowsFolder + u'\\')) {
        folder = std::make_shared<platform::MoveInFolder>();
        if (!folder->open(windowsFolder)) folder.reset();
    }
    folders_.insert(key, {folder, ++uses_});
    return folder;
}

}  // namespace tw
