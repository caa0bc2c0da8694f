// What a drive is across runs: the identity a volume keeps whatever letter or mount point it
// has, as Windows keeps it in MountedDevices.
#pragma once

#include <QString>

namespace tw::platform {

// "uuid:<UUID>" for the root of a mounted volume whose file system names itself (libblkid on
// the device, or on the image file an ntfs-3g mount holds), else "folder:<dev>:<ino>:<path>"
// for the host folder itself (canonical path). Empty when the folder cannot be read.
QString VolumeIdentityOf(const QString& hostDir);

// The file system's UUID (or serial) of a block device or image file, read from its superblock;
// empty when it names none or cannot be read.
QString FileSystemUuidOf(const QString& device);

// Whether an identity is a folder's, and the parts of one.
bool IsFolderIdentity(const QString& identity);
struct FolderIdentityParts {
    QString path;
    quint64 device = 0;
    quint64 inode = 0;
};
bool ParseFolderIdentity(const QString& identity, FolderIdentityParts* parts);

}  // namespace tw::platform
