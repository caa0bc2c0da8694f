// Every name (hard link) of one file on its volume.
#pragma once

#include <QByteArray>

#include <vector>

namespace tw::tools {

// Finds every name of the file at hostPath inside volumeRoot, the host directory that
// stands for the volume's root (hostPath lies below it). Names are relative to volumeRoot,
// components separated by '/', in byte order. The search walks volumeRoot (the volume walk of
// the platform: folders in parallel, never into another file system or through a link) and
// stops once the file's link count is reached; a file with one link, or a folder, is not
// searched for. Returns 0 or an errno.
int FindAllNames(const QByteArray& volumeRoot, const QByteArray& hostPath,
                 std::vector<QByteArray>* names);

}  // namespace tw::tools
