// A synthetic Windows target written into an NTFS partition of a virtual machine's disk
// image (raw, qcow2, VHD, VHDX, VMDK), laid out as Windows setup lays out a disk: on an MBR a
// small "System Reserved" NTFS partition before the Windows one, on a GPT an EFI system
// partition and an MSR partition before it. The tools are the independent ones: mkntfs and
// ntfs-3g write the volume, sfdisk the table, qemu-img the format.
#pragma once

#include "target/target_builder.h"

#include <QString>

#include <cstdint>

namespace tw::testing {

enum class PartitionTableKind { Mbr, Gpt };

struct TargetImageOptions {
    // qemu-img's format name: "raw", "qcow2", "vpc", "vhdx", "vmdk".
    QString format = QStringLiteral("raw");
    PartitionTableKind table = PartitionTableKind::Mbr;
    // The Windows partition's size; 0: enough for the target with room to spare.
    uint64_t volumeBytes = 0;
    QString label = QStringLiteral("Windows");
};

struct TargetImage {
    QString file;
    int partition = 0;  // the Windows partition's number (2 on an MBR, 3 on a GPT)
    uint64_t offset = 0;
    uint64_t bytes = 0;
    QString format;
};

// The format of an image file name's extension (.img and .raw raw, .qcow2, .vhd as "vpc",
// .vhdx, .vmdk); empty for any other name.
QString ImageFormatOfName(const QString& file);

// Builds the target into the image file (which must not exist). out->hostDir is the folder
// the target was built in, gone once the image is written.
bool BuildTargetImage(const QString& file, const TargetOptions& options,
                      const TargetImageOptions& imageOptions, TargetManifest* out,
                      TargetImage* image, QString* error);

// qemu-img convert from one image file to another of the given format.
bool ConvertImage(const QString& from, const QString& to, const QString& format, QString* error);

}  // namespace tw::testing
