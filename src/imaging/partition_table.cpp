/*
 * Lists the partitions of a disk file through libfdisk and marks those that begin with an NTFS
 * boot sector. ReadPartitionTable resets the result, reads the label and then converts each usable
 * entry from sectors to bytes. The boot sector check opens the file on its own, so it also works
 * without a libfdisk context and serves for a disk that has no table.
 */
#include "imaging/partition_table.h"

#include <QFile>

#include <libfdisk/libfdisk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace tw::imaging {

namespace {

// The three deleters let unique_ptr hold libfdisk's objects, so that every early return releases
// them.
struct ContextDeleter {
    void operator()(fdisk_context* cxt) const { fdisk_unref_context(cxt); }
};
struct TableDeleter {
    void operator()(fdisk_table* tb) const { fdisk_unref_table(tb); }
};
struct IterDeleter {
    void operator()(fdisk_iter* it) const { fdisk_free_iter(it); }
};

// 0 stands for a failed stat as well as for an empty file; the caller rejects both with the same
// message.
uint64_t FileSize(const QString& file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) return 0;
    return uint64_t(st.st_size);
}

}  // namespace

bool NtfsBootSectorAt(const QString& file, uint64_t offset) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    unsigned char sector[512] = {};
    // A read that reaches the end of the file comes back short and counts as no boot sector.
    const ssize_t n = ::pread(fd, sector, sizeof sector, off_t(offset));
    ::close(fd);
    return n == ssize_t(sizeof sector) && std::memcmp(sector + 3, "NTFS    ", 8) == 0 &&
           sector[510] == 0x55 && sector[511] == 0xAA;
}

bool ReadPartitionTable(const QString& diskFile, PartitionTable* table, QString* error) {
    *table = PartitionTable{};
    const uint64_t diskSize = FileSize(diskFile);
    if (diskSize == 0) {
        if (error) *error = QStringLiteral("%1 is empty or cannot be read").arg(diskFile);
        return false;
    }
    std::unique_ptr<fdisk_context, ContextDeleter> cxt(fdisk_new_context());
    if (!cxt) {
        if (error) *error = QStringLiteral("libfdisk: out of memory");
        return false;
    }
    // Keeps libfdisk from asking questions, which nobody could answer here.
    fdisk_disable_dialogs(cxt.get(), 1);
    const QByteArray path = QFile::encodeName(diskFile);
    // The last argument opens the file read-only. Errors come back as negative errno values, hence
    // the sign change before strerror.
    const int rc = fdisk_assign_device(cxt.get(), path.constData(), 1);
    if (rc != 0) {
        if (error)
            *error = QStringLiteral("cannot read the partition table of %1: %2")
                         .arg(diskFile, QString::fromLocal8Bit(std::strerror(-rc)));
        return false;
    }
    if (!fdisk_has_label(cxt.get())) {
        // A volume written straight onto the disk, without a table.
        if (NtfsBootSectorAt(diskFile, 0)) table->partitions.push_back({0, 0, diskSize, {}, true});
        return true;
    }
    if (const fdisk_label* label = fdisk_get_label(cxt.get(), nullptr))
        table->label = QString::fromUtf8(fdisk_label_get_name(label));
    const uint64_t sectorSize = fdisk_get_sector_size(cxt.get());
    fdisk_table* raw = nullptr;
    // A table whose entries cannot be listed still succeeds, with its label and no partitions.
    if (fdisk_get_partitions(cxt.get(), &raw) != 0 || !raw) return true;
    std::unique_ptr<fdisk_table, TableDeleter> partitions(raw);
    std::unique_ptr<fdisk_iter, IterDeleter> it(fdisk_new_iter(FDISK_ITER_FORWARD));
    fdisk_partition* pa = nullptr;
    while (it && fdisk_table_next_partition(partitions.get(), it.get(), &pa) == 0) {
        if (!fdisk_partition_is_used(pa) || fdisk_partition_is_container(pa) ||
            !fdisk_partition_has_start(pa))
            continue;
        DiskPartition part;
        // libfdisk counts partitions from 0.
        part.number = int(fdisk_partition_get_partno(pa)) + 1;
        // A start at sector 2048 with 512-byte sectors gives offset 1048576. The range check below
        // subtracts the offset from the disk size instead of adding offset and size, as that sum
        // could wrap.
        part.offset = uint64_t(fdisk_partition_get_start(pa)) * sectorSize;
        part.size = uint64_t(fdisk_partition_get_size(pa)) * sectorSize;
        // What lies outside the disk is no partition of it.
        if (part.size == 0 || part.offset >= diskSize || part.size > diskSize - part.offset)
            continue;
        // GPT types have a string, the GUID. MBR types are plain codes, written in hexadecimal
        // without a prefix, so 0x07 becomes "7".
        if (const fdisk_parttype* type = fdisk_partition_get_type(pa)) {
            if (const char* text = fdisk_parttype_get_string(type))
                part.type = QString::fromUtf8(text);
            else
                part.type = QString::number(fdisk_parttype_get_code(type), 16);
        }
        part.ntfs = NtfsBootSectorAt(diskFile, part.offset);
        table->partitions.push_back(part);
    }
    return true;
}

const DiskPartition* FindPartition(const PartitionTable& table, int number) {
    for (const DiskPartition& part : table.partitions)
        if (part.number == number) return &part;
    return nullptr;
}

}  // namespace tw::imaging
