// File operations with Windows semantics on host files. Paths are Windows paths; every
// function resolves them through the drive map, refuses paths that could leave their
// folder, and never follows a symbolic link. Failures return false (or an invalid value)
// and leave the reason in LastError().
#pragma once

#include "platform/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <vector>

namespace tw::platform {

class OpenFolder;

// Windows attribute bits.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFF;

bool PathExists(const QString& path);
// True when both paths exist and are names of one file (or one folder).
bool SameFile(const QString& a, const QString& b);
bool IsDirectory(const QString& path);  // false for a link to a directory

uint32_t GetFileAttributes(const QString& path);
// Sets read-only (write bits), hidden and system (extended attribute, or ntfs-3g's own).
bool SetFileAttributes(const QString& path, uint32_t attributes);

// Fails on a directory, a read-only file, an immutable or append-only file.
bool DeleteFile(const QString& path);
bool CreateDirectory(const QString& path);
// Removes an empty directory, or a link (symbolic link, junction) as a link.
bool RemoveDirectory(const QString& path);

enum MoveFlags : unsigned {
    kMoveReplaceExisting = 0x1,
    kMoveDelayUntilReboot = 0x4,
};
// Without kMoveReplaceExisting it fails on an existing destination. With
// kMoveDelayUntilReboot the move (or, with an empty destination, the deletion) is recorded
// and carried out when the platform next starts.
bool MoveFile(const QString& from, const QString& to, unsigned flags = 0);

// Another name for an existing file. Fails on an existing name, across drives, and where
// the file system has no hard links.
bool CreateHardLink(const QString& newName, const QString& existing);

enum class EntryKind { File, Folder, Link };

struct FindEntry {
    QString name;
    EntryKind kind = EntryKind::File;
    uint64_t length = 0;  // 0 for folders and links
    uint32_t attributes = 0;
    bool isFolder() const { return kind == EntryKind::Folder; }
};

enum FindFlags : unsigned {
    kFindDefault = 0,
    kFindHiddenSystem = 0x1,  // also read hidden/system bits (one more call per entry)
};

// Entries of a folder matching a wildcard ("D:\Windows\Logs\*.log"); "." and ".." and host
// names that no Windows name can stand for are not listed. Links are entries of kind Link and
// are never followed. False when the folder cannot be read.
bool FindFiles(const QString& pattern, std::vector<FindEntry>* entries,
               unsigned flags = kFindDefault);
// The same; entries left out because no Windows name can stand for their host names (see
// WindowsNameOf) go to leftOut, each named by a lossy decoding of its host name that is for a
// log only and never names a file.
bool FindFiles(const QString& pattern, std::vector<FindEntry>* entries, unsigned flags,
               std::vector<FindEntry>* leftOut);
// Streaming form: the callback returns false to stop.
bool ForEachEntry(const QString& folder, const QString& wildcard,
                  const std::function<bool(const FindEntry&)>& callback,
                  unsigned flags = kFindDefault);

// A listing by names and kinds alone: the names one after another in one text, each entry a
// view of its name there (valid while the listing or a copy of it lives).
struct NameListing {
    struct Entry {
        QStringView name;
        EntryKind kind = EntryKind::File;
        bool isFolder() const { return kind == EntryKind::Folder; }
    };
    QString names;
    std::vector<Entry> entries;
};

// The entries FindFiles(folder + "\\*" + suffix) lists, in the same order, by name and kind
// only: the kind the folder itself tells, an lstat only where it tells none. For folders of
// tens of thousands of entries that a scan needs by name. *listing is replaced. False when the
// folder cannot be read.
bool ListNames(const QString& folder, QStringView suffix, NameListing* listing);

enum class OpenMode {
    CreateAlways,  // create or truncate
    CreateNew,     // fail if it exists
    OpenExisting,
    OpenAlways,  // open or create
    TruncateExisting,
};

// No limit on a whole-file read.
inline constexpr uint64_t kNoReadLimit = UINT64_MAX;

// A plain file handle on a regular file: a link, FIFO, socket or device is never opened
// (AccessDenied), so no read can block. Read-only files cannot be opened for writing.
class File {
  public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    bool open(const QString& path, OpenMode mode, bool write);
    bool isOpen() const { return fd_ >= 0; }
    bool write(const void* data, size_t size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), size_t(bytes.size())); }
    int64_t read(void* data, size_t size);
    QByteArray readAll();  // what could be read; see the bounded form
    // The rest of the file; false on a read error or when it holds more than maxBytes
    // (FileTooLarge), with *bytes empty.
    bool readAll(QByteArray* bytes, uint64_t maxBytes);
    bool seek(int64_t offset);
    bool resize(uint64_t size);
    bool flush();  // fsync
    int64_t size() const;
    void close();
    int fd() const { return fd_; }

  private:
    friend class OpenFolder;
    bool openUntraced(const QString& path, OpenMode mode, bool write);
    // Opens the regular file name of an open folder for reading, never through a link.
    bool openForReadingAt(int folderFd, const char* name);
    // After the open: still a regular file, and reads that wait for data.
    bool finishOpen();

    int fd_ = -1;
};

// Whole-file helpers on top of File. A file of more than maxBytes is not read (FileTooLarge).
bool ReadWholeFile(const QString& path, QByteArray* bytes, uint64_t maxBytes = kNoReadLimit);
bool WriteWholeFile(const QString& path, const QByteArray& bytes);

uint64_t FileLength(const QString& path);  // 0 when it cannot be read

struct VolumeInformation {
    QString label;
    QString fileSystem;  // "NTFS", "FAT32", "exFAT", or the host's name for others
    uint32_t serial = 0;
};
bool GetVolumeInformation(const QString& root, VolumeInformation* info);

struct DiskSpace {
    uint64_t sectorsPerCluster = 0;
    uint64_t bytesPerSector = 0;
    uint64_t freeClusters = 0;
    uint64_t totalClusters = 0;
};
// GetDiskFreeSpace of a drive root ("D:\"); false when the volume cannot be read.
bool GetDiskFreeSpace(const QString& root, DiskSpace* space);

// Host-only protection: the immutable and append-only flags stand for an ACL denial.
bool HasProtectionFlags(const QString& path);
bool SetProtectionFlags(const QString& path, bool immutable, bool appendOnly);
bool ClearProtectionFlags(const QString& path);
// Makes the calling user the owner (takeown).
bool TakeOwnership(const QString& path);

// Fault injection for tests: a hook that may fail an operation on a path with an error.
enum class FileOperation {
    Delete,
    Move,
    Open,
    CreateLink,
    RemoveDirectory,
    SetAttributes,
    CreateDirectory,
};
using FaultHook = std::function<Error(FileOperation, const QString& windowsPath)>;
void SetFaultHook(FaultHook hook);

}  // namespace tw::platform
