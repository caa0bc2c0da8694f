// Pieces of the file semantics shared by files_internal.cpp, file_attributes.cpp,
// file_moves.cpp, enumeration.cpp, file.cpp, volumes.cpp and open_folder.cpp; not for other code.
#pragma once

#include "platform/files.h"
#include "platform/paths.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace tw::platform::internal {

inline constexpr const char* kNtfsAttribute = "system.ntfs_attrib";  // ntfs-3g's (and ntfs3's)
inline constexpr const char* kDosAttribute = "user.DOSATTRIB";       // as Samba and Wine keep it
inline constexpr uint32_t kStoredBits = kAttrHidden | kAttrSystem | kAttrArchive;

bool Succeed();
bool Fail(int err);

// True when a test's fault hook is installed (cheap; no lock).
bool FaultHookInstalled();
// Asks the fault hook; true (and the last error set) when it fails the operation.
bool Injected(FileOperation op, const QString& windowsPath);

// Resolves a Windows path; on refusal records InvalidName (or PathNotFound for an unmapped
// drive) and returns false. With stat, also the lstat of the host path (from resolution when
// it made one).
bool Resolve(const QString& path, QByteArray* host, HostStat* stat = nullptr);

// A regular file without any write bit: the read-only attribute.
bool IsReadOnlyFile(const struct stat& st);
uint32_t AttributesFromStat(const struct stat& st);
FindEntry MakeEntry(const QString& name, const struct stat& st);

// Whether the file system of an open folder can keep ntfs-3g's attribute, decided afresh.
bool NtfsAttributesPossibleAt(int folderFd);
// Whether ntfs-3g's attribute can exist for a host path, settled once per mount.
bool NtfsAttributesPossible(const char* host, const HostStat& stat);
// ntfs-3g's attribute of a host path, read without asking whether it can exist.
std::optional<uint32_t> ReadNtfsAttributesOf(const char* host);
// The same, where the file system can keep it.
std::optional<uint32_t> ReadNtfsAttributes(const char* host, const HostStat& stat);
// Every attribute of a host path: ntfs-3g's where it can be kept, else the mode and the
// stored hidden/system/archive bits.
uint32_t FullAttributes(const char* host, const struct stat& st, bool ntfsPossible);

// A host path opened for its inode flags, never through a link.
int OpenForFlags(const char* host);
// The immutable or append-only flag is set.
bool HostHasProtection(const char* host);

}  // namespace tw::platform::internal
