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

// Resolves a Windows path beneath its drive; on refusal records InvalidName (PathNotFound for
// an unmapped drive or a link on the way) and returns false.
bool Resolve(const QString& path, BeneathPath* at);
// The folder a resolved path names, opened for listing (never through a link): -1 with the
// last error set when it cannot be (a link there is "path not found", and traced).
int OpenFolderAt(const BeneathPath& at, const QString& windowsPath, int extraFlags = 0);

// A regular file without any write bit: the read-only attribute.
bool IsReadOnlyFile(const struct stat& st);
uint32_t AttributesFromStat(const struct stat& st);
FindEntry MakeEntry(const QString& name, const struct stat& st);

// Whether the file system of an open folder can keep ntfs-3g's attribute, decided afresh.
bool NtfsAttributesPossibleAt(int folderFd);
// Whether ntfs-3g's attribute can exist for a resolved path, settled once per mount.
bool NtfsAttributesPossible(const BeneathPath& at);
// ntfs-3g's attribute of an entry (a path as EntryPathAt gives it), read without asking whether
// it can exist.
std::optional<uint32_t> ReadNtfsAttributesOf(const char* entryPath);
// The same, where the file system can keep it.
std::optional<uint32_t> ReadNtfsAttributes(const BeneathPath& at);
// Every attribute of an entry: ntfs-3g's where it can be kept, else the mode and the stored
// hidden/system/archive bits.
uint32_t FullAttributes(const char* entryPath, const struct stat& st, bool ntfsPossible);

// An entry of an open folder opened for its inode flags, never through a link.
int OpenForFlags(int folderFd, const char* name);
// The immutable or append-only flag is set.
bool HostHasProtection(int folderFd, const char* name);

}  // namespace tw::platform::internal
