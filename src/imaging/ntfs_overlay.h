// After an image has been extracted as a directory tree over a mounted NTFS volume: the NTFS
// data that a directory extraction cannot write (security descriptors, attributes, short
// names, named streams, reparse points, creation times) written through the volume's
// extended attributes, read from the image through wimlib's tree iteration. Whatever cannot
// be written is a WARNING message with its path.
#pragma once

#include "imaging/volume_mounts.h"

#include <QString>

struct WIMStruct;

namespace tw::imaging {

struct OverlayTarget {
    QString hostRoot;       // the volume's mount point
    QString windowsPrefix;  // "D:" for messages
    QString wimHostPath;    // the WIM file, for reading stream data
    NtfsMount volume;
};

// 0 on success, WIMLIB_ERR_ABORTED_BY_PROGRESS when a callback aborted, or another wimlib
// code when the image cannot be read.
int WriteNtfsData(WIMStruct* wim, int image, const OverlayTarget& target);

}  // namespace tw::imaging
