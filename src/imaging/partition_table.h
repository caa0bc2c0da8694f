// The partitions of a disk (an image's export file), read from its MBR or GPT with libfdisk.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace tw::imaging {

struct DiskPartition {
    int number = 0;       // as the table numbers it, from 1; 0: no table, the disk is one volume
    uint64_t offset = 0;  // bytes from the disk's start
    uint64_t size = 0;    // bytes
    QString type;         // the table's type: "7" (MBR), a type GUID (GPT); empty for number 0
    bool ntfs = false;    // an NTFS boot sector at its start
};

struct PartitionTable {
    QString label;                          // "dos", "gpt", or empty when the disk has none
    std::vector<DiskPartition> partitions;  // in table order; extended (container) ones left out
};

// Reads the table of a disk file (opened read-only). A disk without a table whose first
// sector is an NTFS boot sector is one partition numbered 0; a partition that does not lie
// within the disk is left out. False with the reason when the file cannot be read.
bool ReadPartitionTable(const QString& diskFile, PartitionTable* table, QString* error);

// The partition of a number, or null.
const DiskPartition* FindPartition(const PartitionTable& table, int number);

// Whether 512 bytes at offset of the file are an NTFS boot sector.
bool NtfsBootSectorAt(const QString& file, uint64_t offset);

}  // namespace tw::imaging
