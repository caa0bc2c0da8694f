// The bytes of a hive file as loaded, read in place. The file is checked once, as hivex checks
// a hive it opens (base block, bins, cell sizes, the root key), and the start of every used
// cell is noted; every cell a key, list or value refers to must be one of them, so a damaged
// hive gives errors, never a read outside the file.
//
// The lowest layer of the registry: bytes and cells only. It knows nothing of the hive's
// edits, the mount table or key handles.
#pragma once

#include "platform/registry_status.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>
#include <QStringView>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tw::platform {

// A name as a cell holds it: Latin-1 bytes or UTF-16 code units (little endian, as the host).
struct CellName {
    const char* data = nullptr;
    qsizetype length = 0;  // characters
    bool latin1 = true;

    bool operator==(QStringView name) const;
    bool equalsIgnoringCase(QStringView name) const;
    // Writes the name into *out, reusing its buffer when it can.
    void assignTo(QString* out) const;
};

// One state of a file: a file with the same stamp is taken to hold the same bytes.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const struct stat& st);

class HiveFileImage {
  public:
    // Reads and checks the file. ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (also for a folder),
    // ERROR_BADDB when hivex would not open it or its bins are cut short, ERROR_NOT_ENOUGH_MEMORY.
    // reason (may be null) gets what was wrong: the system's error, or the offset and what the
    // check found there.
    static std::shared_ptr<const HiveFileImage> read(const QString& hostPath, LSTATUS* status,
                                                     QString* reason = nullptr);

    const QByteArray& bytes() const { return bytes_; }
    const FileStamp& stamp() const { return stamp_; }
    size_t root() const { return root_; }
    int minorVersion() const { return minorVersion_; }
    // Whether the offset lies inside the file (keys created later lie beyond).
    bool holds(uint64_t offset) const { return offset < uint64_t(bytes_.size()); }

    // Asks the processor for the bytes from offset on before they are read.
    void prefetch(uint64_t offset, size_t length) const {
        const auto size = uint64_t(bytes_.size());
        for (uint64_t at = offset; at < offset + length && at < size; at += 64)
            __builtin_prefetch(bytes_.constData() + at);
    }

    // --- keys: offsets of "nk" cells ---
    bool isKey(size_t key) const;
    LSTATUS keyName(size_t key, CellName* name) const;
    // The subkeys in the order of the key's index, as hivex lists them. Whether each is a key
    // cell is left to the calls that use it.
    LSTATUS subkeys(size_t key, std::vector<uint64_t>* children) const;
    // The key's value list; count 0 gives list 0.
    LSTATUS valueList(size_t key, size_t* list, size_t* count) const;
    // Whether the key refers to a security cell (a new subkey shares it).
    bool hasSecurity(size_t key) const;

    // --- values: entry i of a value list, then its "vk" cell ---
    LSTATUS valueAt(size_t list, size_t index, size_t* value) const;
    LSTATUS valueName(size_t value, CellName* name) const;
    // The type, and the data when data is not null. Data longer than capacity gives
    // ERROR_MORE_DATA with *data emptied.
    LSTATUS valueData(size_t value, uint32_t* type, QByteArray* data, uint32_t capacity) const;

    // What is damaged in a key as its reads meet it: the key cell, its name, its subkey lists
    // and subkeys, its values and their data, in that order; the first fault found, or empty
    // when there is none. For error paths only: it visits the whole key.
    QString describeKey(size_t key) const;

  private:
    HiveFileImage() = default;
    LSTATUS check(QString* reason);
    bool isCell(size_t offset) const;
    bool isCell(size_t offset, const char id[2]) const;
    size_t cellLength(size_t offset) const;  // of a used cell
    const char* at(size_t offset) const { return bytes_.constData() + offset; }
    LSTATUS addList(size_t list, bool indexRoot, size_t limit, std::vector<uint64_t>* out) const;

    QByteArray bytes_;
    std::vector<uint8_t> used_;  // one bit per four bytes: a used cell starts there
    FileStamp stamp_;
    size_t root_ = 0;
    int minorVersion_ = 3;
};

}  // namespace tw::platform
