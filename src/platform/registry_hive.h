// One open hive file. Reads come from the loaded image; a key whose values or subkeys were
// written since is read from the changes kept in memory, so a write never slows the reading of
// the keys it did not touch. hivex sees the changes only when they are committed: it opens its
// copy of the loaded image on the first commit, takes the changes made since the last one and
// writes the whole hive to the file.
//
// Every call below except open(), dirty(), dueForCommit() and commit() expects mutex() to be
// held by the caller. commit() takes it only to collect the changes; hivex itself is used under
// a lock of its own, so readers and writers never wait for a commit's serialisation.
//
// The layer between the mount table (above, which decides when a hive is opened, committed
// and let go) and the image (below, the bytes as loaded). It knows nothing of mounts or key
// handles: a key here is the node of a cell, and what it gives back is plain data.
#pragma once

#include "platform/registry_image.h"
#include "platform/registry_status.h"

#include <hivex.h>

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tw::platform {

// A key: the offset of its cell in the loaded file, or for a key created since, a number
// beyond any file.
using HiveNode = uint64_t;

struct ChildList {
    std::vector<HiveNode> nodes;
    QHash<QString, qsizetype> index;  // case-folded name -> position, built on first lookup
    qsizetype lastEnumerated = -1;    // position the last RegEnumKey answered
};

struct StoredValue {
    QString name;
    uint32_t type = 0;
    QByteArray data;
};

// The values of one key, valid while the hive's lock is held and the key is not written.
struct ValueList {
    const std::vector<StoredValue>* stored = nullptr;  // written here
    size_t cell = 0;                                   // else the loaded value list
    size_t count = 0;
};

// One value of such a list, found once for its name and its data.
struct ValueRef {
    const StoredValue* stored = nullptr;
    size_t cell = 0;  // else its loaded "vk" cell
};

// A hive file as a load found it, kept to open the hive from without reading it again.
using CheckedHiveFile = std::shared_ptr<const HiveFileImage>;

class Hive {
  public:
    // Reads and checks a hive file as opening it would; null with *status (and, when reason is
    // not null, what was wrong) when it cannot be opened.
    static CheckedHiveFile check(const QString& hostPath, LSTATUS* status,
                                 QString* reason = nullptr);
    // Opens the hive file. preloaded: what check() gave earlier, used when the file is still as
    // it was then. mutex: the hive's lock, which the caller may also use for its own state of
    // the hive and which outlives the hive. ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
    // ERROR_BADDB or ERROR_NOT_ENOUGH_MEMORY when it cannot be opened; reason as for check().
    static std::shared_ptr<Hive> open(const QString& hostPath, CheckedHiveFile preloaded,
                                      std::mutex& mutex, LSTATUS* status,
                                      QString* reason = nullptr);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const QString& hostPath() const { return hostPath_; }
    bool writable() const { return writable_; }
    std::mutex& mutex() { return mutex_; }

    // --- with mutex() held ---
    bool closed() const { return closed_; }
    HiveNode root() const { return image_->root(); }
    ChildList* children(HiveNode node, LSTATUS* status);
    // Changes whenever a list children() gave may have changed or gone.
    uint64_t childrenStamp() const { return childrenStamp_; }
    // The name of a key; a name of capacity or more characters gives ERROR_MORE_DATA.
    LSTATUS keyName(HiveNode node, QString* name, uint32_t capacity = kRegUnlimited);
    LSTATUS findChild(HiveNode node, QStringView name, HiveNode* child);
    LSTATUS findChild(ChildList& list, QStringView name, HiveNode* child);
    // Asks for the cells of a loaded key ahead of their use: a key, its values and their data
    // usually lie together.
    void prefetchKey(HiveNode node) const {
        if (!isNew(node)) image_->prefetch(node, kKeyBlock);
    }
    LSTATUS addChild(HiveNode node, QStringView name, HiveNode* child);

    // Changes whenever a value of the node is written or deleted; 0 while it is as loaded.
    uint64_t valuesGeneration(HiveNode node) const;
    // Changes whenever any value of the hive is written or deleted.
    uint64_t valuesStamp() const { return generation_; }
    LSTATUS values(HiveNode node, ValueList* list);
    // Value i of the list; then its name (a name of capacity or more characters gives
    // ERROR_MORE_DATA), whether its name matches ignoring case, its type and data.
    LSTATUS value(const ValueList& list, size_t i, ValueRef* value);
    LSTATUS valueName(const ValueRef& value, QString* name, uint32_t capacity = kRegUnlimited);
    LSTATUS valueNameIs(const ValueRef& value, QStringView name, bool* matches);
    LSTATUS valueData(const ValueRef& value, uint32_t* type, QByteArray* data,
                      uint32_t capacity = kRegUnlimited);
    LSTATUS setValue(HiveNode node, const QString& name, uint32_t type, const QByteArray& data);
    LSTATUS deleteValue(HiveNode node, const QString& name);
    // What is damaged in a loaded key, after a call on it gave ERROR_REGISTRY_CORRUPT; empty
    // when nothing is (or the key was made here).
    QString describeDamage(HiveNode node) const {
        return isNew(node) ? QString() : image_->describeKey(size_t(node));
    }

    // Ends all use of the handle: later calls see closed().
    void markClosed() { closed_ = true; }
    void reopen() { closed_ = false; }

    // --- takes the locks itself ---
    bool dirty();
    // True when dirty and the writes have settled (or waited the maximum).
    bool dueForCommit(std::chrono::milliseconds settle, std::chrono::milliseconds maximum);
    // Writes the hive to a temporary file and renames it over the hive file. Success when
    // there is nothing to write. final: the handle is already marked closed by the caller.
    // reason (may be null) gets why a commit failed: hivex's or the system's error.
    LSTATUS commit(bool final = false, QString* reason = nullptr);

  private:
    static constexpr size_t kKeyBlock = 512;
    // What changed in a key since it was loaded, or all of a key created here.
    struct Changes {
        bool valuesWritten = false;
        std::vector<StoredValue> values;
        uint64_t valuesGeneration = 0;
        std::shared_ptr<ChildList> children;  // the whole list once a subkey was added
        HiveNode parent = 0;                  // of a key created here
        QString name;
    };
    // What the next commit hands to hivex.
    struct Created {
        HiveNode node = 0;
        HiveNode parent = 0;
        QString name;
    };
    struct Pending {
        std::vector<Created> created;  // in the order they were made
        std::vector<std::pair<HiveNode, std::vector<StoredValue>>> values;
    };

    explicit Hive(std::mutex& mutex) : mutex_(mutex) {}
    bool isNew(HiveNode node) const { return !image_->holds(node); }
    Changes* changesOf(HiveNode node) const;
    Changes& changesFor(HiveNode node);
    LSTATUS currentValues(HiveNode node, std::vector<StoredValue>* values);
    LSTATUS storeValues(HiveNode node, std::vector<StoredValue> values);
    void touched();  // a write happened

    // --- with commitMutex_ held ---
    LSTATUS apply(Pending& pending, QString* reason);
    hive_node_h hivexNode(HiveNode node) const;

    QString hostPath_;
    bool writable_ = false;
    std::shared_ptr<const HiveFileImage> image_;
    bool closed_ = false;

    std::mutex& mutex_;
    QHash<HiveNode, std::shared_ptr<ChildList>> childLists_;  // loaded keys, rebuilt on demand
    qsizetype cachedChildren_ = 0;
    uint64_t childrenStamp_ = 0;
    std::unordered_map<HiveNode, std::unique_ptr<Changes>> changes_;
    // A bit per group of loaded keys of which one may have changes: most lookups of a key
    // that has none end here.
    std::array<uint64_t, 64> changedFilter_{};
    HiveNode nextNew_ = 0;
    uint64_t generation_ = 0;
    std::vector<HiveNode> pendingCreated_;
    std::unordered_set<HiveNode> pendingValues_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point firstWrite_, lastWrite_;

    std::mutex commitMutex_;  // one commit at a time; taken before mutex_
    hive_h* h_ = nullptr;     // opened on the first commit
    std::unordered_map<HiveNode, hive_node_h> createdNodes_;
};

// Maps an errno of hivex to a status.
LSTATUS StatusFromHivexErrno(int err);

}  // namespace tw::platform
