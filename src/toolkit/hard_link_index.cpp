#include "toolkit/hard_link_index.h"

#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/volume_walk.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tw {

namespace fs = tw::platform;

namespace {

QByteArray HeadOf(const QByteArray& hostRoot) {
    return hostRoot == "/" ? hostRoot : hostRoot + '/';
}

}  // namespace

bool HardLinkIndex::build(const QString& windowsFolder) {
    built_ = false;
    folders_.clear();
    entries_.clear();
    updated_.clear();
    drive_ = fs::DriveLetterOf(windowsFolder).toUpper();
    const QString hostDir = fs::DriveMap::instance().hostDir(drive_);
    if (hostDir.isEmpty()) return false;
    hostRoot_ = QFile::encodeName(hostDir);
    fs::BeneathPath at;
    if (!fs::ResolveBeneath(windowsFolder, &at) || !at.stat.exists() ||
        !S_ISDIR(at.stat.st.st_mode))
        return false;
    device_ = at.stat.st.st_dev;
    const QByteArray folder = QFile::encodeName(at.host);
    // Listings that give true inode numbers need no lstat per entry; a walk that finds one
    // that does not is made again with one.
    bool unreliable = false;
    if (!walk(folder, false, &unreliable) && (!unreliable || !walk(folder, true, nullptr)))
        return false;
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.inode != b.inode     ? a.inode < b.inode
               : a.folder != b.folder ? a.folder < b.folder
                                      : a.offset < b.offset;
    });
    built_ = true;
    return true;
}

bool HardLinkIndex::walk(const QByteArray& folder, bool statEntries, bool* unreliableListing) {
    folders_.clear();
    entries_.clear();
    std::mutex mutex;
    std::atomic<bool> unreliable{false};
    const bool complete =
        fs::WalkVolumeFolders(hostRoot_, folder, device_, [&](const fs::VolumeWalkFolder& f) {
            Folder names{f.path, {}};
            std::vector<Entry> entries;
            bool checked = statEntries;
            for (const fs::VolumeWalkEntry& entry : f.entries) {
                uint64_t inode = entry.inode;
                if (statEntries || !checked) {
                    struct stat st;
                    if (::fstatat(f.fd, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    if (!checked) {
                        // One entry of each folder tells whether its listing can be trusted.
                        checked = true;
                        if (uint64_t(st.st_ino) != entry.inode) {
                            unreliable.store(true, std::memory_order_relaxed);
                            return false;
                        }
                    }
                    if (statEntries) {
                        if (st.st_nlink <= 1 || S_ISDIR(st.st_mode) || st.st_dev != device_)
                            continue;
                        inode = uint64_t(st.st_ino);
                    }
                }
                entries.push_back({inode, 0, uint32_t(names.names.size())});
                names.names += entry.name;
                names.names += '\0';
            }
            if (entries.empty()) return true;
            std::lock_guard lock(mutex);
            const uint32_t index = uint32_t(folders_.size());
            folders_.push_back(std::move(names));
            for (Entry& entry : entries) {
                entry.folder = index;
                entries_.push_back(entry);
            }
            return true;
        });
    if (unreliableListing) *unreliableListing = unreliable.load(std::memory_order_relaxed);
    return complete && !unreliable.load(std::memory_order_relaxed);
}

std::optional<QByteArray> HardLinkIndex::belowRoot(const QString& hostPath) const {
    const QByteArray host = QFile::encodeName(hostPath);
    const QByteArray head = HeadOf(hostRoot_);
    if (host == hostRoot_) return QByteArray();
    if (!host.startsWith(head)) return std::nullopt;
    return host.mid(head.size());
}

std::optional<std::vector<HardLinkIndex::Link>> HardLinkIndex::linksOf(const QString& windowsPath,
                                                                       uint64_t* inode) const {
    if (!built_ || fs::DriveLetterOf(windowsPath).toUpper() != drive_) return std::nullopt;
    fs::BeneathPath at;
    if (!fs::ResolveBeneath(windowsPath, &at) || !at.stat.exists()) return std::nullopt;
    const struct stat& st = at.stat.st;
    if (S_ISDIR(st.st_mode) || st.st_dev != device_) return std::nullopt;
    if (inode) *inode = uint64_t(st.st_ino);
    const std::optional<QByteArray> own = belowRoot(at.host);
    if (!own) return std::nullopt;
    return linksFor(st, *own);
}

std::optional<std::vector<HardLinkIndex::FolderEntry>> HardLinkIndex::folderLinks(
    const QString& windowsFolder) const {
    if (!built_ || fs::DriveLetterOf(windowsFolder).toUpper() != drive_) return std::nullopt;
    fs::BeneathPath at;
    if (!fs::ResolveBeneath(windowsFolder, &at) || !at.reachable() || !at.stat.exists() ||
        !S_ISDIR(at.stat.st.st_mode) || at.stat.st.st_dev != device_)
        return std::nullopt;
    std::optional<QByteArray> path = belowRoot(at.host);
    if (!path) return std::nullopt;
    if (!path->isEmpty()) *path += '/';
    const int fd =
        ::openat(at.parentFd, at.leaf.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    while (dirent* d = ::readdir(dir)) {
        const char* raw = d->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        std::optional<QString> name = fs::WindowsNameOf(raw);
        struct stat st;
        if (!name || ::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FolderEntry entry;
        entry.name = std::move(*name);
        entry.folder = S_ISDIR(st.st_mode);
        entry.file = !entry.folder && !S_ISLNK(st.st_mode);
        entry.inode = uint64_t(st.st_ino);
        if (entry.file && st.st_dev == device_) entry.links = linksFor(st, *path + raw);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

std::optional<std::vector<HardLinkIndex::Link>> HardLinkIndex::linksFor(
    const struct stat& st, const QByteArray& own) const {
    if (auto it = updated_.find(uint64_t(st.st_ino)); it != updated_.end()) return it->second;
    std::vector<QByteArray> names;
    if (st.st_nlink <= 1) {
        names.push_back(own);
    } else {
        const auto [first, last] =
            std::equal_range(entries_.begin(), entries_.end(), Entry{uint64_t(st.st_ino), 0, 0},
                             [](const Entry& a, const Entry& b) { return a.inode < b.inode; });
        for (auto it = first; it != last; ++it) {
            const Folder& folder = folders_[it->folder];
            names.push_back(folder.path + (folder.names.constData() + it->offset));
        }
        if (names.size() != size_t(st.st_nlink) ||
            std::find(names.begin(), names.end(), own) == names.end())
            return std::nullopt;
        std::sort(names.begin(), names.end());
    }
    std::vector<Link> links;
    links.reserve(names.size());
    for (QByteArray& name : names) {
        QString windows = fs::VolumeWindowsName(name);
        if (windows.isEmpty()) return std::nullopt;
        links.push_back({std::move(windows), std::move(name)});
    }
    return links;
}

bool HardLinkIndex::stillNames(const Link& link, uint64_t inode) const {
    if (link.host.isEmpty()) return true;
    struct stat st;
    const QByteArray path = HeadOf(hostRoot_) + link.host;
    return ::lstat(path.constData(), &st) == 0 && uint64_t(st.st_ino) == inode &&
           st.st_dev == device_;
}

void HardLinkIndex::update(uint64_t inode, std::vector<Link> links) {
    updated_[inode] = std::move(links);
}

}  // namespace tw
