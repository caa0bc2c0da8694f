// A small real volume in an image file, mounted through FUSE: NTFS (mkntfs, ntfs-3g) or
// FAT (mkfs.vfat, fusefat; a file system without hard links).
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tw::testing {

class ImageVolume {
  public:
    enum class Kind { Ntfs, Fat };
    // mountOptions: the mounting program's -o options ("ro", ...).
    explicit ImageVolume(Kind kind = Kind::Ntfs, int megabytes = 32,
                         const QString& label = QStringLiteral("TWTEST"),
                         const QStringList& mountOptions = {});
    ~ImageVolume();
    ImageVolume(const ImageVolume&) = delete;
    ImageVolume& operator=(const ImageVolume&) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted (no FUSE, a missing tool, ...).
    QString reason() const { return reason_; }
    QString mountPoint() const { return dir_.path() + QStringLiteral("/mnt"); }
    QString image() const { return dir_.path() + QStringLiteral("/volume.img"); }

    // Takes the volume down (waiting until its FUSE daemon has gone, so that the image can be
    // checked or changed) and puts it back with the options it was made with; whoever has
    // mounted it, and whether it is mounted, does not matter.
    bool unmount(QString* output = nullptr);
    bool mount(QString* output = nullptr);

  private:
    QTemporaryDir dir_;
    bool ntfs_ = true;
    QStringList mountOptions_;
    bool mounted_ = false;
    QString reason_;
};

// Whether a host folder is a mount point now.
bool IsMountPoint(const QString& hostDir);

using NtfsVolume = ImageVolume;

}  // namespace tw::testing
