// After an image has been extracted as a directory tree over a mounted NTFS volume: the NTFS
// data that a directory extraction cannot write (security descriptors, attributes, short
// names, named streams, reparse points, creation times) written through the volume's
// extended attributes, read from the image through wimlib's tree iteration. Whatever cannot
// be written is a WARNING message with its path.
#pragma once

#include "imaging/volume_mounts.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

struct WIMStruct;

namespace tw::imaging {

struct OverlayTarget {
    QString hostRoot;       // the volume's mount point
    QString windowsPrefix;  // "D:" for messages
    QString wimHostPath;    // the WIM file, for reading stream data
    NtfsMount volume;
};

// Takes the reparse points (and what is below them) out of the image in memory, so that the
// extraction leaves them to WriteNtfsData. The WIMStruct must be read again afterwards.
int DropReparsePoints(WIMStruct* wim, int image);

// 0 on success, WIMLIB_ERR_ABORTED_BY_PROGRESS when a callback aborted, or another wimlib
// code when the image cannot be read.
// The times of every file, written last.
struct NtfsTimes {
    struct Entry {
        QByteArray path;
        uint64_t times[3];  // creation, last write, last access (ntfs-3g's order)
    };
    std::vector<Entry> entries;
};

// Everything but the times, which go to *times. (The kernel's cache of the mount shows a
// new reparse point as it was until the volume is mounted again.)
int WriteNtfsData(WIMStruct* wim, int image, const OverlayTarget& target, NtfsTimes* times);
// The times; to be written once nothing else is pending on the volume (ntfs-3g writes an
// access time when a folder handle is released, which the kernel sends asynchronously).
int WriteNtfsTimes(const NtfsTimes& times, const OverlayTarget& target);

// After an image without UNIX data has been extracted into a folder: its hidden, system and
// archive attributes kept as the platform keeps them (user.DOSATTRIB); a WARNING for each
// named stream and short name, and one for the folder when the image has security
// descriptors, which a folder cannot hold.
int WriteFolderData(WIMStruct* wim, int image, const OverlayTarget& target);

}  // namespace tw::imaging
