// One walk over the folders of a volume, for the names of files with several links: every
// folder of one file system below a drive's host directory, never through a link and never
// into another mount, subfolders in parallel. The fsutil stand-in finds the names of one file
// with it; the streamline relocation builds its index of every name from one such walk.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace tw::platform {

// An entry of a walked folder that is no folder (a file, a link, ...).
struct VolumeWalkEntry {
    QByteArray name;
    uint64_t inode = 0;      // as the listing gives it (d_ino)
    unsigned char type = 0;  // the listing's DT_ type; DT_UNKNOWN when it does not say
};

// A folder while its callback runs.
struct VolumeWalkFolder {
    int fd;                                       // the folder, open
    const QByteArray& path;                       // below the walk's root: "" or "a/b/"
    const std::vector<VolumeWalkEntry>& entries;  // its entries that are no folders
};

// Walks the folders of the file system `device` below root (a host directory): from the
// highest folder on the way from root down to below (a host folder inside root) that lies on
// that file system, every folder under it on the same mount. onFolder is called once for
// each folder, from several threads at once; when it returns false the walk ends as soon as
// it can. Folders that cannot be opened are left out. False when no folder on the way lies on
// the device or the walk was ended early.
bool WalkVolumeFolders(const QByteArray& root, const QByteArray& below, dev_t device,
                       const std::function<bool(const VolumeWalkFolder&)>& onFolder);

// A name below a volume's root as the fsutil stand-in prints it: "\" + the components with '\'
// separators. Empty when the name cannot be written as a Windows path that leads back to it (a
// character no Windows name holds, bytes that are not UTF-8, characters the ANSI code page
// lacks).
QString VolumeWindowsName(const QByteArray& relative);

}  // namespace tw::platform
