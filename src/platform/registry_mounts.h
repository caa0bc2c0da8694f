// The hives this process has in use, over the machine-wide table of mounted hives.
//
// The table is a small JSON file in the state directory that the program and the reg console
// tool share. Changes are made under an exclusive flock of a lock file beside it and written
// atomically. A process that opens keys of a mounted hive is recorded as a holder of the
// mount; holders that have ended (the process is gone) no longer count, so a mount left by an
// interrupted run can be unloaded.
//
// HiveMounts is the layer between the key handles (above) and a hive (below): it loads and
// unloads mounts, opens a mount's hive on first use in a place of its own, counts the holds
// on it, commits it in the background once writes settle and lets it go with a final commit
// when the last hold goes. It knows nothing of key handles; what it gives back is plain data.
#pragma once

#include "platform/registry_hive.h"
#include "platform/registry_status.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tw::platform {

struct MountHolder {
    qint64 pid = 0;
    quint64 startTime = 0;  // the process's start time in clock ticks after boot
    bool operator==(const MountHolder&) const = default;
};

struct HiveMount {
    QString root;         // "HKLM" or "HKU"
    QString name;         // the mount name as loaded
    QString hiveFile;     // host path of the hive file
    QString windowsPath;  // the path given to RegLoadKey
    QList<MountHolder> holders;
};

MountHolder CurrentProcessHolder();
bool HolderAlive(const MountHolder& holder);

// Host path of the table (in the state directory).
QString MountTablePath();

// Every mount, in the order they were made.
QList<HiveMount> ListMounts();
std::optional<HiveMount> FindMount(const QString& root, const QString& name);

// Adds a mount. ERROR_SHARING_VIOLATION when root\name is mounted or when the hive file is
// mounted under any name.
LSTATUS AddMount(const HiveMount& mount);
// Removes a mount. ERROR_INVALID_PARAMETER when it is not there, ERROR_ACCESS_DENIED while a
// live process other than this one holds it.
LSTATUS RemoveMount(const QString& root, const QString& name);
// Records or drops this process as a holder. False when the mount is gone.
bool AddMountHolder(const QString& root, const QString& name);
void RemoveMountHolder(const QString& root, const QString& name);

// Whether root\name ("HKLM" / "HKU") is one of the running system's own hives: HKLM\SOFTWARE
// and HKLM\SYSTEM, which are never in the table.
bool IsBuiltinHive(const QString& root, const QString& name);

// A hive in use by this process under its mount name.
struct MountedHive {
    QString root;  // "HKLM" / "HKU"
    QString name;
    bool inTable = false;  // false for the running system's own hives
    size_t place = 0;      // its place in HiveMounts
    std::shared_ptr<Hive> hive;
    // Holds on the hive: the open keys of the layer above and calls under way. With the
    // place's lock held.
    int holds = 0;
};

// A place for a hive in use. Places outlive the hives that take them one after another, and a
// place's lock is the lock of its hive: the layer above keeps its own state of the place (its
// open keys) under the same lock, so a call on a key takes one lock.
struct HivePlace {
    std::mutex mutex;
    uint32_t generation = 1;  // changes whenever a hive leaves the place
    std::shared_ptr<MountedHive>
        mounted;  // null while free; set and cleared under the mount lock too
};

class HiveMounts {
  public:
    // As many hives in use at once as places.
    static constexpr size_t kPlaces = 64;

    HiveMounts() = default;
    // Stops the background commits, commits every hive and drops this process's holds.
    ~HiveMounts();
    HiveMounts(const HiveMounts&) = delete;
    HiveMounts& operator=(const HiveMounts&) = delete;

    // Mounts the hive file (hostPath; windowsPath as the caller gave it) as root\name after
    // checking it. ERROR_SHARING_VIOLATION for the running system's hive files and as
    // AddMount; the check's status otherwise. reason (may be null) gets why a check failed.
    LSTATUS load(const QString& root, const QString& name, const QString& hostPath,
                 const QString& windowsPath, QString* reason = nullptr);
    // Commits and unmounts. ERROR_ACCESS_DENIED while the hive is held, as RemoveMount
    // otherwise.
    LSTATUS unload(const QString& root, const QString& name, QString* reason = nullptr);

    // The mount's hive, opened in a place of its own on first use, with one hold taken for the
    // caller. ERROR_FILE_NOT_FOUND when nothing is mounted as root\name, the hive's status
    // when it cannot be opened, ERROR_NOT_ENOUGH_MEMORY when every place is taken.
    std::shared_ptr<MountedHive> acquire(const QString& root, const QString& name, LSTATUS* status,
                                         QString* reason = nullptr);
    // Gives back one hold; the last one commits and lets the hive go (a failed final commit
    // keeps it, and its writes, for the background commit and unload to try again).
    LSTATUS release(const std::shared_ptr<MountedHive>& mounted, QString* reason = nullptr);
    // Commits the hive now.
    LSTATUS flush(const std::shared_ptr<MountedHive>& mounted, QString* reason = nullptr);
    // Commits every hive in use; false when a commit failed.
    bool flushAll();

    HivePlace& place(size_t index) { return places_[index]; }

    // How long writes must settle before the background commit and the longest a write may
    // wait while writes keep coming.
    void setCommitDelays(int settleMilliseconds, int maximumMilliseconds);

  private:
    static QString mountId(const QString& root, const QString& name);
    // With mutex_ held.
    std::shared_ptr<MountedHive> activate(const QString& root, const QString& name, LSTATUS* status,
                                          QString* reason);
    LSTATUS retire(const std::shared_ptr<MountedHive>& mounted, QString* reason);
    void forget(const std::shared_ptr<MountedHive>& mounted);
    void freePlace(const std::shared_ptr<MountedHive>& mounted);
    std::vector<std::shared_ptr<MountedHive>> activeHives();
    void startFlusher();
    void flusherLoop();

    std::mutex mutex_;  // activation, release, load, unload; taken before a place's lock
    QHash<QString, std::shared_ptr<MountedHive>> active_;
    // The file the last load checked, until its mount is opened or unloaded.
    struct Loaded {
        QString id;
        QString hostPath;
        CheckedHiveFile file;
    } loaded_;

    std::array<HivePlace, kPlaces> places_;

    std::atomic<int> settleMs_{1500};
    std::atomic<int> maximumMs_{5000};
    std::mutex flusherMutex_;
    std::condition_variable flusherWake_;
    bool stopping_ = false;
    std::thread flusher_;
};

// With the place's lock held: takes one more hold on the hive.
inline void AddHold(MountedHive& mounted) {
    ++mounted.holds;
}
// With the place's lock held: gives back one hold when it is not the last, without the mount
// lock. False for the last one, which goes through HiveMounts::release().
inline bool DropHoldIfNotLast(MountedHive& mounted) {
    if (mounted.holds <= 1) return false;
    --mounted.holds;
    return true;
}

}  // namespace tw::platform
