#include "tools/hard_link_finder.h"

#include "platform/volume_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tw::tools {

namespace {

// Whether readdir's inode numbers are the ones stat gives on this file system (not so on
// some FUSE and overlay mounts): compared on the file's own entry.
bool DirectoryInodesAreReliable(const QByteArray& parent, const QByteArray& name, ino_t inode) {
    DIR* dir = ::opendir(parent.constData());
    if (!dir) return false;
    bool reliable = false;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, name.constData()) == 0) {
            reliable = entry->d_ino == inode;
            break;
        }
    }
    ::closedir(dir);
    return reliable;
}

}  // namespace

int FindAllNames(const QByteArray& volumeRoot, const QByteArray& hostPath,
                 std::vector<QByteArray>* names) {
    names->clear();
    struct stat target;
    if (::lstat(hostPath.constData(), &target) != 0) return errno;

    QByteArray root = volumeRoot;
    while (root.size() > 1 && root.endsWith('/')) root.chop(1);
    QByteArray relative;
    if (hostPath != root) {
        const QByteArray head = root == "/" ? root : root + '/';
        if (!hostPath.startsWith(head)) return EINVAL;
        relative = hostPath.mid(head.size());
        while (relative.endsWith('/')) relative.chop(1);
    }
    names->push_back(relative);
    if (S_ISDIR(target.st_mode) || target.st_nlink <= 1) return 0;

    const qsizetype lastSlash = relative.lastIndexOf('/');
    const QByteArray parent =
        lastSlash < 0 ? root : (root == "/" ? QByteArray() : root) + '/' + relative.left(lastSlash);
    const QByteArray baseName = lastSlash < 0 ? relative : relative.mid(lastSlash + 1);
    const bool trustInodes = DirectoryInodesAreReliable(parent, baseName, target.st_ino);

    // Every folder of the file's own file system, until as many names as it has links.
    std::mutex mutex;
    platform::WalkVolumeFolders(
        root, parent, target.st_dev, [&](const platform::VolumeWalkFolder& folder) {
            for (const platform::VolumeWalkEntry& entry : folder.entries) {
                if (trustInodes && entry.inode != uint64_t(target.st_ino)) continue;
                struct stat st;
                if (::fstatat(folder.fd, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    st.st_ino != target.st_ino || st.st_dev != target.st_dev)
                    continue;
                const QByteArray path = folder.path + entry.name;
                if (path == relative) continue;
                std::lock_guard lock(mutex);
                names->push_back(path);
                if (names->size() >= size_t(target.st_nlink)) return false;
            }
            return true;
        });
    std::sort(names->begin(), names->end());
    return 0;
}

}  // namespace tw::tools
