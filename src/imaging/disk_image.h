// A virtual machine's disk image (raw, qcow2, VHD, VHDX, VMDK) attached as a target: QEMU's
// block layer exports the whole disk as a file (qemu-storage-daemon, FUSE export), its MBR or
// GPT is read, a partition goes through a loop device with its offset and size limit and is
// mounted with ntfs-3g, an ordinary NTFS mount that every other part of the program handles
// as any volume. Each step is written to the mount journal before it is done and undone in
// the reverse order on detach; a later start undoes what a dead run left (DetachLeftImages).
#pragma once

#include "imaging/partition_table.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tw::imaging {

enum class ImageFormat { Raw, Qcow2, Vpc, Vhdx, Vmdk };

// QEMU's driver name of a format ("raw", "qcow2", "vpc", "vhdx", "vmdk").
QString FormatDriver(ImageFormat format);

enum class ImageAccess { ReadOnly, ReadWrite };

enum class AttachFailure {
    None,
    NotAFile,       // no regular file
    UnknownFormat,  // the name or the contents name no format QEMU is used for here
    InUse,          // another program holds the image's lock (a running virtual machine)
    ReadOnly,       // the file cannot be written (no write bits, read-only file system, flags)
    Refused,        // the image names other files: a backing file, a data file, extents elsewhere
    Damaged,        // QEMU cannot open it, or finds it corrupt
    NoPartition,    // the partition named is not there, or the disk holds no NTFS partition
    NotNtfs,        // the partition named holds no NTFS volume
    Unclean,        // Windows is hibernated or was not shut down cleanly
    ToolMissing,    // qemu-img, qemu-storage-daemon or ntfs-3g is not installed
    Failed,         // anything else (the detail says what)
};

struct AttachError {
    AttachFailure kind = AttachFailure::None;
    QString detail;
    explicit operator bool() const { return kind != AttachFailure::None; }
};

// The English sentence of an error for the command line ("is in use by another program ...").
QString AttachErrorText(const AttachError& error);

// "FILE" or "FILE#N" naming an image: the file (a regular file) and the partition (-1 when
// not named). An existing file whose name holds '#' is the file itself.
struct ImageTarget {
    QString file;
    int partition = -1;
};
std::optional<ImageTarget> ParseImageTarget(const QString& argument);

// What a drive attached from an image is across runs: the image file, the partition and its
// volume's NTFS serial number ("image:SERIAL:N:FILE"). Copies of one volume in two images, or
// in two partitions of one, keep letters of their own.
QString ImageVolumeIdentity(const QString& imageFile, int partition, const QString& serial);

// The image file's length and the bytes it takes on its file system.
struct ImageFileSize {
    uint64_t length = 0;
    uint64_t allocated = 0;
};
ImageFileSize ImageFileSizeOf(const QString& file);

struct MountedPartition {
    DiskPartition partition;
    QString loopDevice;  // /dev/loopN
    QString mountPoint;  // the host folder ntfs-3g mounts it on
    QString root;        // its drive, "E:\"
    bool readOnly = true;
};

class DiskImage {
  public:
    // Checks the image (format, lock, other files it names), starts its export and reads its
    // partition table. Null with the reason on failure, with nothing left attached.
    // holdsWork: the attachment counts as imaging work while it lives, so that a signal lets
    // the run end and detach first (the command line); otherwise a signal detaches it.
    static std::unique_ptr<DiskImage> attach(const QString& file, ImageAccess access,
                                             AttachError* error, bool holdsWork = true);
    // Detaches; what cannot be undone now stays in the journal for the next start.
    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    const QString& file() const { return file_; }
    ImageFormat format() const { return format_; }
    bool readOnly() const { return access_ == ImageAccess::ReadOnly; }
    const PartitionTable& table() const { return table_; }
    // "win7.qcow2#2": the image's file name and the partition.
    QString partitionLabel(int number) const;

    // Mounts an NTFS partition (read-only when asked, or when the image is) and maps its drive
    // letter, kept by ImageVolumeIdentity. The mounted partition, or nothing with the reason.
    std::optional<MountedPartition> mountPartition(int number, AttachError* error,
                                                   bool readOnly = false);
    // Unmounts a mounted partition and frees its loop device and letter.
    bool unmountPartition(int number, QString* error);
    const std::vector<MountedPartition>& mounted() const { return mounted_; }

    // Gives the free clusters of a mounted partition back to the image: a discard of the NTFS
    // free space through the mount, the loop device and the export, which QEMU turns into
    // holes in a raw file and dropped clusters in a qcow2. The bytes discarded.
    bool reclaimFreeSpace(int number, uint64_t* discarded, QString* error);

    // Unmounts, frees the loop devices and stops the export (which flushes the image).
    bool detach(QString* error);
    bool attached() const { return attached_; }

  private:
    DiskImage() = default;
    bool journal(QString* error);
    bool detachLocked(QString* error);

    QString file_;
    ImageFormat format_ = ImageFormat::Raw;
    ImageAccess access_ = ImageAccess::ReadOnly;
    QString folder_;
    PartitionTable table_;
    std::vector<MountedPartition> mounted_;
    QStringList mountPoints_;  // as journaled
    qint64 daemonPid_ = 0;
    quint64 daemonStart_ = 0;
    bool attached_ = false;
    struct Work;
    std::unique_ptr<Work> work_;
};

// What a start did with an image a dead run left attached.
struct DetachReport {
    QString image;
    bool detached = false;
    QString error;
};
// Undoes every attachment of the journal whose process is gone (mounts, loop devices,
// export), after what such a run left at work on them has finished.
std::vector<DetachReport> DetachLeftImages();
// Undoes what this process has attached (a signal ends it).
void DetachOwnImages();

}  // namespace tw::imaging
