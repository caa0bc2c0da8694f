#include "platform/registry_mounts.h"

#include "platform/paths.h"
#include "platform/registry_storage.h"
#include "platform/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>

namespace tw::platform {

namespace {

QString TableFolder() {
    return StateDirectory() + QStringLiteral("/registry");
}

// An flock on the table's lock file for the life of the object.
class TableLock {
  public:
    explicit TableLock(bool exclusive) {
        QDir().mkpath(TableFolder());
        const QByteArray path = QFile::encodeName(TableFolder() + QStringLiteral("/mounts.lock"));
        fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~TableLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

QList<HiveMount> ReadTable() {
    QList<HiveMount> mounts;
    QFile file(MountTablePath());
    if (!file.open(QIODevice::ReadOnly)) return mounts;
    const QJsonArray array =
        QJsonDocument::fromJson(file.readAll()).object().value(u"mounts").toArray();
    for (const QJsonValue& value : array) {
        const QJsonObject o = value.toObject();
        HiveMount m;
        m.root = o.value(u"root").toString();
        m.name = o.value(u"name").toString();
        m.hiveFile = o.value(u"file").toString();
        m.windowsPath = o.value(u"windowsPath").toString();
        for (const QJsonValue& h : o.value(u"holders").toArray()) {
            const QJsonObject ho = h.toObject();
            // A pid that is no whole number in range (the file is outside input) holds nothing.
            m.holders.append({ho.value(u"pid").toInteger(-1),
                              ho.value(u"start").toString().toULongLong()});
        }
        if (!m.root.isEmpty() && !m.name.isEmpty()) mounts.append(m);
    }
    return mounts;
}

// durable: a change of the mounts themselves, which must survive a power loss; the holders
// are live processes and mean nothing after a restart.
bool WriteTable(const QList<HiveMount>& mounts, bool durable = true) {
    QJsonArray array;
    for (const HiveMount& m : mounts) {
        QJsonArray holders;
        for (const MountHolder& h : m.holders)
            holders.append(QJsonObject{{QStringLiteral("pid"), double(h.pid)},
                                       {QStringLiteral("start"), QString::number(h.startTime)}});
        array.append(QJsonObject{{QStringLiteral("root"), m.root},
                                 {QStringLiteral("name"), m.name},
                                 {QStringLiteral("file"), m.hiveFile},
                                 {QStringLiteral("windowsPath"), m.windowsPath},
                                 {QStringLiteral("holders"), holders}});
    }
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("mounts"), array}}).toJson();
    return WriteFileAtomically(MountTablePath(), bytes, nullptr, durable);
}

bool SameName(const HiveMount& m, const QString& root, const QString& name) {
    return m.root.compare(root, Qt::CaseInsensitive) == 0 &&
           m.name.compare(name, Qt::CaseInsensitive) == 0;
}

QString CanonicalFile(const QString& hostPath) {
    const QString canonical = QFileInfo(hostPath).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(hostPath).absoluteFilePath())
                               : canonical;
}

quint64 ProcessStartTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return 0;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Field 22 of the line is the start time; fields[0] here is field 3.
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

QString BuiltinHivePath(const QString& name) {
    return HostPath(QStringLiteral("C:\\Windows\\System32\\config\\") + name.toUpper());
}

}  // namespace

MountHolder CurrentProcessHolder() {
    static const MountHolder self{qint64(::getpid()), ProcessStartTime(::getpid())};
    return self;
}

bool HolderAlive(const MountHolder& holder) {
    if (holder.pid <= 0) return false;
    if (::kill(pid_t(holder.pid), 0) != 0 && errno != EPERM) return false;
    return ProcessStartTime(holder.pid) == holder.startTime;
}

QString MountTablePath() {
    return TableFolder() + QStringLiteral("/mounts.json");
}

QList<HiveMount> ListMounts() {
    TableLock lock(false);
    return ReadTable();
}

std::optional<HiveMount> FindMount(const QString& root, const QString& name) {
    for (const HiveMount& m : ListMounts())
        if (SameName(m, root, name)) return m;
    return std::nullopt;
}

LSTATUS AddMount(const HiveMount& mount) {
    TableLock lock(true);
    if (!lock.ok()) return ERROR_ACCESS_DENIED;
    QList<HiveMount> mounts = ReadTable();
    const QString file = CanonicalFile(mount.hiveFile);
    for (const HiveMount& m : mounts) {
        if (SameName(m, mount.root, mount.name) || CanonicalFile(m.hiveFile) == file)
            return ERROR_SHARING_VIOLATION;
    }
    HiveMount added = mount;
    added.hiveFile = file;
    added.holders.clear();
    mounts.append(added);
    return WriteTable(mounts) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

LSTATUS RemoveMount(const QString& root, const QString& name) {
    TableLock lock(true);
    if (!lock.ok()) return ERROR_ACCESS_DENIED;
    QList<HiveMount> mounts = ReadTable();
    const MountHolder self = CurrentProcessHolder();
    for (qsizetype i = 0; i < mounts.size(); ++i) {
        if (!SameName(mounts[i], root, name)) continue;
        for (const MountHolder& h : mounts[i].holders)
            if (!(h == self) && HolderAlive(h)) return ERROR_ACCESS_DENIED;
        mounts.removeAt(i);
        return WriteTable(mounts) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_INVALID_PARAMETER;
}

bool AddMountHolder(const QString& root, const QString& name) {
    TableLock lock(true);
    QList<HiveMount> mounts = ReadTable();
    const MountHolder self = CurrentProcessHolder();
    for (HiveMount& m : mounts) {
        if (!SameName(m, root, name)) continue;
        // Drop holders that have ended while we are here.
        m.holders.removeIf([&](const MountHolder& h) { return h == self || !HolderAlive(h); });
        m.holders.append(self);
        return WriteTable(mounts, false);
    }
    return false;
}

void RemoveMountHolder(const QString& root, const QString& name) {
    TableLock lock(true);
    QList<HiveMount> mounts = ReadTable();
    const MountHolder self = CurrentProcessHolder();
    for (HiveMount& m : mounts) {
        if (SameName(m, root, name) && m.holders.removeAll(self) > 0) {
            WriteTable(mounts, false);
            return;
        }
    }
}

bool IsBuiltinHive(const QString& root, const QString& name) {
    return root == u"HKLM" && (name.compare(u"SOFTWARE", Qt::CaseInsensitive) == 0 ||
                               name.compare(u"SYSTEM", Qt::CaseInsensitive) == 0);
}

// --- the hives in use ---

HiveMounts::~HiveMounts() {
    {
        std::lock_guard lock(flusherMutex_);
        stopping_ = true;
    }
    flusherWake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    flushAll();
    for (const std::shared_ptr<MountedHive>& m : activeHives())
        if (m->inTable) RemoveMountHolder(m->root, m->name);
}

QString HiveMounts::mountId(const QString& root, const QString& name) {
    return root + QLatin1Char('\\') + name.toCaseFolded();
}

LSTATUS HiveMounts::load(const QString& root, const QString& name, const QString& hostPath,
                         const QString& windowsPath, QString* reason) {
    LSTATUS status;
    CheckedHiveFile file = Hive::check(hostPath, &status, reason);
    if (!file) return status;
    const QString canonical = CanonicalFile(hostPath);
    for (const char16_t* builtin : {u"SOFTWARE", u"SYSTEM"}) {
        const QString path = BuiltinHivePath(QString::fromUtf16(builtin));
        if (!path.isEmpty() && CanonicalFile(path) == canonical) return ERROR_SHARING_VIOLATION;
    }
    std::lock_guard lock(mutex_);
    status = AddMount({root, name, canonical, windowsPath, {}});
    // A hive is usually opened right after it is loaded: the checked file serves then.
    if (status == ERROR_SUCCESS) loaded_ = {mountId(root, name), canonical, std::move(file)};
    return status;
}

LSTATUS HiveMounts::unload(const QString& root, const QString& name, QString* reason) {
    std::lock_guard lock(mutex_);
    const QString id = mountId(root, name);
    if (loaded_.id == id) loaded_ = {};
    if (auto it = active_.find(id); it != active_.end()) {
        std::shared_ptr<MountedHive> mounted = *it;
        HivePlace& place = places_[mounted->place];
        {
            std::lock_guard placeLock(place.mutex);
            if (mounted->holds > 0) return ERROR_ACCESS_DENIED;
            mounted->hive->markClosed();
        }
        if (mounted->hive->commit(true, reason) != ERROR_SUCCESS) {
            std::lock_guard placeLock(place.mutex);
            mounted->hive->reopen();
            return ERROR_REGISTRY_IO_FAILED;
        }
        forget(mounted);
    }
    return RemoveMount(root, name);
}

std::shared_ptr<MountedHive> HiveMounts::acquire(const QString& root, const QString& name,
                                                 LSTATUS* status, QString* reason) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<MountedHive> mounted = activate(root, name, status, reason);
    if (!mounted) return nullptr;
    std::lock_guard placeLock(places_[mounted->place].mutex);
    AddHold(*mounted);  // holds the hive until the caller gives it back
    return mounted;
}

std::shared_ptr<MountedHive> HiveMounts::activate(const QString& root, const QString& name,
                                                  LSTATUS* status, QString* reason) {
    const QString id = mountId(root, name);
    if (auto it = active_.constFind(id); it != active_.constEnd()) {
        *status = ERROR_SUCCESS;
        return *it;
    }
    auto mounted = std::make_shared<MountedHive>();
    mounted->root = root;
    QString hostPath;
    if (IsBuiltinHive(root, name)) {
        mounted->name = name.toUpper();
        hostPath = BuiltinHivePath(mounted->name);
        if (hostPath.isEmpty()) {
            *status = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
    } else {
        const std::optional<HiveMount> mount = FindMount(root, name);
        if (!mount) {
            *status = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        mounted->name = mount->name;
        mounted->inTable = true;
        hostPath = mount->hiveFile;
    }
    CheckedHiveFile preloaded;
    if (loaded_.id == id && loaded_.hostPath == hostPath) preloaded = std::move(loaded_.file);
    loaded_ = {};
    const auto free = std::find_if(places_.begin(), places_.end(),
                                   [](const HivePlace& place) { return !place.mounted; });
    if (free == places_.end()) {
        *status = ERROR_NOT_ENOUGH_MEMORY;  // as many hives in use as there are places
        if (reason) *reason = QStringLiteral("%1 hives are in use already").arg(kPlaces);
        return nullptr;
    }
    mounted->place = size_t(free - places_.begin());
    mounted->hive = Hive::open(hostPath, std::move(preloaded), free->mutex, status, reason);
    if (!mounted->hive) return nullptr;
    if (mounted->inTable && !AddMountHolder(root, mounted->name)) {
        *status = ERROR_FILE_NOT_FOUND;  // unloaded meanwhile by another process
        return nullptr;
    }
    {
        std::lock_guard lock(free->mutex);
        free->mounted = mounted;
    }
    active_.insert(id, mounted);
    startFlusher();
    *status = ERROR_SUCCESS;
    return mounted;
}

LSTATUS HiveMounts::release(const std::shared_ptr<MountedHive>& mounted, QString* reason) {
    HivePlace& place = places_[mounted->place];
    {
        // Not the last hold: no need for the mount lock.
        std::lock_guard placeLock(place.mutex);
        if (DropHoldIfNotLast(*mounted)) return ERROR_SUCCESS;
    }
    std::lock_guard lock(mutex_);
    {
        std::lock_guard placeLock(place.mutex);
        if (--mounted->holds > 0) return ERROR_SUCCESS;
        mounted->hive->markClosed();
    }
    return retire(mounted, reason);
}

LSTATUS HiveMounts::flush(const std::shared_ptr<MountedHive>& mounted, QString* reason) {
    return mounted->hive->commit(false, reason);
}

bool HiveMounts::flushAll() {
    bool ok = true;
    for (const std::shared_ptr<MountedHive>& m : activeHives())
        ok = m->hive->commit() == ERROR_SUCCESS && ok;
    return ok;
}

void HiveMounts::setCommitDelays(int settleMilliseconds, int maximumMilliseconds) {
    settleMs_ = settleMilliseconds;
    maximumMs_ = maximumMilliseconds;
}

// With mutex_ held and the hive marked closed: final commit, then forget it.
LSTATUS HiveMounts::retire(const std::shared_ptr<MountedHive>& mounted, QString* reason) {
    if (mounted->hive->commit(true, reason) != ERROR_SUCCESS) {
        // Keep the writes in memory; the flusher and unload try again.
        std::lock_guard placeLock(places_[mounted->place].mutex);
        mounted->hive->reopen();
        return ERROR_REGISTRY_IO_FAILED;
    }
    forget(mounted);
    return ERROR_SUCCESS;
}

// With mutex_ held, after the final commit.
void HiveMounts::forget(const std::shared_ptr<MountedHive>& mounted) {
    const QString id = mountId(mounted->root, mounted->name);
    if (auto it = active_.find(id); it != active_.end() && *it == mounted) active_.erase(it);
    if (mounted->inTable) RemoveMountHolder(mounted->root, mounted->name);
    freePlace(mounted);
}

// With mutex_ held, once the hive is gone: its place is free for another.
void HiveMounts::freePlace(const std::shared_ptr<MountedHive>& mounted) {
    HivePlace& place = places_[mounted->place];
    std::lock_guard lock(place.mutex);
    if (place.mounted != mounted) return;
    place.mounted.reset();
    ++place.generation;
}

std::vector<std::shared_ptr<MountedHive>> HiveMounts::activeHives() {
    std::lock_guard lock(mutex_);
    return {active_.cbegin(), active_.cend()};
}

void HiveMounts::startFlusher() {
    std::lock_guard lock(flusherMutex_);
    if (!flusher_.joinable() && !stopping_) flusher_ = std::thread([this] { flusherLoop(); });
}

void HiveMounts::flusherLoop() {
    std::unique_lock lock(flusherMutex_);
    while (!stopping_) {
        flusherWake_.wait_for(lock, std::chrono::milliseconds(200));
        if (stopping_) break;
        lock.unlock();
        for (const std::shared_ptr<MountedHive>& m : activeHives()) {
            if (!m->hive->dueForCommit(std::chrono::milliseconds(settleMs_.load()),
                                       std::chrono::milliseconds(maximumMs_.load())))
                continue;
            if (m->hive->commit() != ERROR_SUCCESS) continue;
            // A hive kept only because its final commit had failed can go now.
            std::lock_guard mountLock(mutex_);
            bool idle;
            {
                std::lock_guard placeLock(places_[m->place].mutex);
                idle = m->holds == 0 && !m->hive->closed();
                if (idle) m->hive->markClosed();
            }
            if (idle) retire(m, nullptr);
        }
        lock.lock();
    }
}

}  // namespace tw::platform
