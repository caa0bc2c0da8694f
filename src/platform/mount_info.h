// The host's mount table as /proc/self/mountinfo gives it.
#pragma once

#include <QString>

#include <vector>

namespace tw::platform {

struct MountInfoLine {
    QString root;  // the part of the source file system mounted here
    QString mountPoint;
    QString mountOptions;
    QString fileSystem;
    QString source;
    QString superOptions;  // the file system's own options; may be empty
};

// Every mount of this process's namespace, in mount order; empty when it cannot be read.
std::vector<MountInfoLine> ReadMountInfo();

}  // namespace tw::platform
