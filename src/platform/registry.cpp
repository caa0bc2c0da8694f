#include "platform/registry.h"

#include "platform/paths.h"
#include "platform/registry_hive.h"
#include "platform/registry_mounts.h"

#include <QFileInfo>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

namespace tw::platform {

namespace {

constexpr qsizetype kMaxKeyNameLength = 255;

// A hive in use by this process under its mount name.
struct Mounted {
    QString root;  // "HKLM" / "HKU"
    QString name;
    bool inTable = false;  // false for the running system's own hives
    size_t slot = 0;       // its place in the table of hives in use
    std::shared_ptr<Hive> hive;
};

struct Key {
    HiveNode node = 0;
    REGSAM access = 0;

    // The key's subkey and value lists as last looked up, while the hive reports them
    // unchanged.
    ChildList* children = nullptr;
    uint64_t childrenStamp = 0;
    bool valuesKnown = false;
    uint64_t valuesStamp = 0;
    ValueList values;

    // Case-folded value names of a key with many values, for lookups by name; rebuilt when
    // the hive reports a change of the key's values.
    bool indexed = false;
    uint64_t indexGeneration = 0;
    QHash<QString, qsizetype> valueIndex;
};

// A place in the table of hives in use. Places outlive the hives that take them one after
// another, and a place's lock is the lock of its hive: it also guards the hive's open keys,
// so a call on a key takes one lock.
struct HiveSlot {
    struct KeySlot {
        Key key;
        uint32_t generation = 1;
        bool used = false;
    };
    std::mutex mutex;
    uint32_t generation = 1;
    std::shared_ptr<Mounted> mounted;  // null while free; set and cleared under mountMutex_ too
    std::vector<KeySlot> keys;
    std::vector<uint32_t> freeKeys;
};

// A key handle: a tag, the hive's place and its generation, the key's place and generation. A
// closed handle stays invalid when its places are used again.
struct Handle {
    static constexpr unsigned kHiveBits = 6, kHiveGenerationBits = 10, kKeyBits = 20,
                              kKeyGenerationBits = 26;
    static constexpr uint64_t kTag = uint64_t(1) << 62;
    static constexpr uint32_t kHiveGenerationMask = (1u << kHiveGenerationBits) - 1;
    static constexpr uint32_t kKeyGenerationMask = (1u << kKeyGenerationBits) - 1;
    size_t hive = 0;
    uint32_t hiveGeneration = 0;
    size_t key = 0;
    uint32_t keyGeneration = 0;

    HKEY value() const {
        return HKEY{uintptr_t(kTag | uint64_t(hive) << 56 |
                              uint64_t(hiveGeneration & kHiveGenerationMask) << 46 |
                              uint64_t(key) << 26 | (keyGeneration & kKeyGenerationMask))};
    }
    static bool decode(HKEY handle, Handle* h) {
        const auto v = uint64_t(uintptr_t(handle));
        if ((v >> 62) != 1) return false;
        h->hive = size_t(v >> 56) & ((1u << kHiveBits) - 1);
        h->hiveGeneration = uint32_t(v >> 46) & kHiveGenerationMask;
        h->key = size_t(v >> 26) & ((1u << kKeyBits) - 1);
        h->keyGeneration = uint32_t(v) & kKeyGenerationMask;
        return true;
    }
};
static_assert(sizeof(uintptr_t) == 8, "key handles need 64 bits");
constexpr size_t kHiveSlots = size_t(1) << Handle::kHiveBits;
constexpr size_t kMaxKeysPerHive = size_t(1) << Handle::kKeyBits;

ChildList* ChildrenOf(Hive& hive, Key& key, LSTATUS* status) {
    if (!key.children || key.childrenStamp != hive.childrenStamp()) {
        key.children = hive.children(key.node, status);
        key.childrenStamp = hive.childrenStamp();
        return key.children;
    }
    *status = ERROR_SUCCESS;
    return key.children;
}

LSTATUS ValuesOf(Hive& hive, Key& key, ValueList* list) {
    if (!key.valuesKnown || key.valuesStamp != hive.valuesStamp()) {
        if (LSTATUS s = hive.values(key.node, &key.values); s != ERROR_SUCCESS) return s;
        key.valuesKnown = true;
        key.valuesStamp = hive.valuesStamp();
    }
    *list = key.values;
    return ERROR_SUCCESS;
}

bool IsPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CLASSES_ROOT;
}

bool IsBuiltinHive(const QString& root, const QString& name) {
    return root == u"HKLM" && (name.compare(u"SOFTWARE", Qt::CaseInsensitive) == 0 ||
                               name.compare(u"SYSTEM", Qt::CaseInsensitive) == 0);
}

QString BuiltinHivePath(const QString& name) {
    return HostPath(QStringLiteral("C:\\Windows\\System32\\config\\") + name.toUpper());
}

QString CanonicalFile(const QString& hostPath) {
    const QFileInfo info(hostPath);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// The names of a key path; empty names (doubled or outer '\\') are skipped.
using PathParts = QVarLengthArray<QStringView, 8>;
PathParts SplitPath(QStringView subKey) {
    PathParts parts;
    if (!subKey.contains(u'\\')) {  // the usual single name
        if (!subKey.isEmpty()) parts.push_back(subKey);
        return parts;
    }
    for (QStringView part : subKey.tokenize(u'\\', Qt::SkipEmptyParts)) parts.push_back(part);
    return parts;
}

std::atomic<int> gSettleMs{1500};
std::atomic<int> gMaximumMs{5000};

class Registry {
  public:
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    ~Registry() {
        {
            std::lock_guard lock(flusherMutex_);
            stopping_ = true;
        }
        flusherWake_.notify_all();
        if (flusher_.joinable()) flusher_.join();
        flushAll();
        for (const std::shared_ptr<Mounted>& m : activeHives())
            if (m->inTable) RemoveMountHolder(m->root, m->name);
    }

    // --- mounts ---

    LSTATUS load(HKEY root, const QString& name, const QString& file) {
        const QString rootName = MountRootName(root);
        if (rootName.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('\\')) ||
            name.size() > kMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
        if (IsBuiltinHive(rootName, name)) return ERROR_SHARING_VIOLATION;
        const ResolvedPath resolved = ResolvePath(file);
        if (!resolved)
            return resolved.error == PathError::BadComponent ? ERROR_INVALID_NAME
                                                             : ERROR_PATH_NOT_FOUND;
        LSTATUS status;
        std::shared_ptr<const HiveFileImage> image = HiveFileImage::read(resolved.host, &status);
        if (!image) return status;
        const QString canonical = CanonicalFile(resolved.host);
        for (const char16_t* builtin : {u"SOFTWARE", u"SYSTEM"}) {
            const QString path = BuiltinHivePath(QString::fromUtf16(builtin));
            if (!path.isEmpty() && CanonicalFile(path) == canonical) return ERROR_SHARING_VIOLATION;
        }
        std::lock_guard lock(mountMutex_);
        status = AddMount({rootName, name, canonical, file, {}});
        // A hive is usually opened right after it is loaded: the checked image serves then.
        if (status == ERROR_SUCCESS)
            loaded_ = {mountId(rootName, name), canonical, std::move(image)};
        return status;
    }

    LSTATUS unload(HKEY root, const QString& name) {
        const QString rootName = MountRootName(root);
        if (rootName.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('\\')))
            return ERROR_INVALID_PARAMETER;
        if (IsBuiltinHive(rootName, name)) return ERROR_ACCESS_DENIED;
        std::lock_guard lock(mountMutex_);
        const QString id = mountId(rootName, name);
        if (loaded_.id == id) loaded_ = {};
        if (auto it = active_.find(id); it != active_.end()) {
            std::shared_ptr<Mounted> mounted = *it;
            {
                std::lock_guard hiveLock(mounted->hive->mutex());
                if (mounted->hive->openKeys > 0) return ERROR_ACCESS_DENIED;
                mounted->hive->markClosed();
            }
            if (mounted->hive->commit(true) != ERROR_SUCCESS) {
                std::lock_guard hiveLock(mounted->hive->mutex());
                mounted->hive->reopen();
                return ERROR_REGISTRY_IO_FAILED;
            }
            forget(mounted);
        }
        return RemoveMount(rootName, name);
    }

    // --- keys ---

    LSTATUS open(HKEY base, const QString& subKey, REGSAM access, bool create, HKEY* result,
                 uint32_t* disposition) {
        if (!result) return ERROR_INVALID_PARAMETER;
        PathParts parts = SplitPath(subKey);
        if (base == HKEY_CLASSES_ROOT) {
            if (parts.empty()) {
                *result = base;
                if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
                return ERROR_SUCCESS;
            }
            parts.insert(parts.begin(), QStringView(u"Classes"));
            parts.insert(parts.begin(), QStringView(u"SOFTWARE"));
            base = HKEY_LOCAL_MACHINE;
        }
        for (QStringView part : parts)
            if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;

        if (!IsPredefined(base)) {
            // Below an open key: all under the hive's lock.
            Handle h;
            if (!Handle::decode(base, &h)) return ERROR_INVALID_HANDLE;
            HiveSlot& slot = slots_[h.hive];
            std::lock_guard lock(slot.mutex);
            Key* parent = keyOf(slot, h);
            if (!parent) return ERROR_INVALID_HANDLE;
            return openBelow(slot, h, parent, parent->node, parent->access, parts, access, create,
                             result, disposition);
        }
        if (parts.empty()) {
            *result = base;
            if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        const QString mountName = parts.front().toString();
        parts.erase(parts.begin());
        std::shared_ptr<Mounted> mounted;
        {
            std::lock_guard lock(mountMutex_);
            LSTATUS status;
            mounted = activate(MountRootName(base), mountName, &status);
            if (!mounted)
                return (create && status == ERROR_FILE_NOT_FOUND) ? ERROR_ACCESS_DENIED : status;
            std::lock_guard hiveLock(slots_[mounted->slot].mutex);
            ++mounted->hive->openKeys;  // holds the hive until the key is in place
        }
        HiveSlot& slot = slots_[mounted->slot];
        LSTATUS status;
        {
            std::lock_guard lock(slot.mutex);
            const Handle h{mounted->slot, slot.generation & Handle::kHiveGenerationMask, 0, 0};
            status = openBelow(slot, h, nullptr, mounted->hive->root(), KEY_ALL_ACCESS, parts,
                               access, create, result, disposition);
        }
        release(mounted);  // the new key holds the hive now, if it opened
        return status;
    }

    LSTATUS close(HKEY handle) {
        if (IsPredefined(handle)) return ERROR_SUCCESS;
        Handle h;
        if (!Handle::decode(handle, &h)) return ERROR_INVALID_HANDLE;
        HiveSlot& slot = slots_[h.hive];
        std::shared_ptr<Mounted> mounted;
        {
            std::lock_guard lock(slot.mutex);
            if (!keyOf(slot, h)) return ERROR_INVALID_HANDLE;
            HiveSlot::KeySlot& k = slot.keys[h.key];
            k.key = Key();
            k.used = false;
            k.generation = (k.generation + 1) & Handle::kKeyGenerationMask;
            slot.freeKeys.push_back(uint32_t(h.key));
            Hive& hive = *slot.mounted->hive;
            if (hive.openKeys > 1) {  // not the last key: no need for the mount lock
                --hive.openKeys;
                return ERROR_SUCCESS;
            }
            mounted = slot.mounted;
        }
        return release(mounted);
    }

    LSTATUS flush(HKEY handle) {
        if (IsPredefined(handle)) return flushAll() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
        Handle h;
        if (!Handle::decode(handle, &h)) return ERROR_INVALID_HANDLE;
        std::shared_ptr<Mounted> mounted;
        {
            HiveSlot& slot = slots_[h.hive];
            std::lock_guard lock(slot.mutex);
            if (!keyOf(slot, h)) return ERROR_INVALID_HANDLE;
            mounted = slot.mounted;
        }
        return mounted->hive->commit();
    }

    bool flushAll() {
        bool ok = true;
        for (const std::shared_ptr<Mounted>& m : activeHives())
            ok = m->hive->commit() == ERROR_SUCCESS && ok;
        return ok;
    }

    // Runs fn on the key behind a handle with its hive locked; HKCR goes to its real key.
    template <typename Fn>
    LSTATUS withKey(HKEY handle, Fn&& fn) {
        if (handle == HKEY_CLASSES_ROOT) {
            HKEY classes{};
            LSTATUS s = open(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Classes"),
                             MAXIMUM_ALLOWED, false, &classes, nullptr);
            if (s != ERROR_SUCCESS) return s;
            s = withKey(classes, fn);
            close(classes);
            return s;
        }
        Handle h;
        if (!Handle::decode(handle, &h)) return ERROR_INVALID_HANDLE;
        HiveSlot& slot = slots_[h.hive];
        std::lock_guard lock(slot.mutex);
        Key* key = keyOf(slot, h);
        if (!key) return ERROR_INVALID_HANDLE;
        Hive& hive = *slot.mounted->hive;
        if (hive.closed()) return ERROR_INVALID_HANDLE;
        return fn(hive, *key);
    }

    // Subkeys of HKLM / HKU themselves: the mounted names.
    QStringList rootChildren(HKEY root) {
        QStringList names;
        const QString rootName = MountRootName(root);
        if (root == HKEY_LOCAL_MACHINE)
            names << QStringLiteral("SOFTWARE") << QStringLiteral("SYSTEM");
        for (const HiveMount& m : ListMounts())
            if (m.root == rootName) names << m.name;
        return names;
    }

    void startFlusher() {
        std::lock_guard lock(flusherMutex_);
        if (!flusher_.joinable() && !stopping_) flusher_ = std::thread([this] { flusherLoop(); });
    }

  private:
    Registry() = default;

    static QString mountId(const QString& root, const QString& name) {
        return root + QLatin1Char('\\') + name.toCaseFolded();
    }

    // With mountMutex_ held.
    std::shared_ptr<Mounted> activate(const QString& root, const QString& name, LSTATUS* status) {
        const QString id = mountId(root, name);
        if (auto it = active_.constFind(id); it != active_.constEnd()) {
            *status = ERROR_SUCCESS;
            return *it;
        }
        auto mounted = std::make_shared<Mounted>();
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
        std::shared_ptr<const HiveFileImage> preloaded;
        if (loaded_.id == id && loaded_.hostPath == hostPath) preloaded = std::move(loaded_.image);
        loaded_ = {};
        const auto free = std::find_if(slots_.begin(), slots_.end(),
                                       [](const HiveSlot& slot) { return !slot.mounted; });
        if (free == slots_.end()) {
            *status = ERROR_NOT_ENOUGH_MEMORY;  // as many hives in use as handles can name
            return nullptr;
        }
        mounted->slot = size_t(free - slots_.begin());
        mounted->hive = Hive::open(hostPath, std::move(preloaded), free->mutex, status);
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

    // With the slot's lock held: the key behind a handle naming this slot, or null.
    static Key* keyOf(HiveSlot& slot, const Handle& h) {
        if (!slot.mounted || (slot.generation & Handle::kHiveGenerationMask) != h.hiveGeneration ||
            h.key >= slot.keys.size())
            return nullptr;
        HiveSlot::KeySlot& k = slot.keys[h.key];
        return k.used && k.generation == h.keyGeneration ? &k.key : nullptr;
    }

    // With the slot's lock held: opens (or creates) the path below node, a key of the slot's
    // hive opened with parentAccess (the open key parent, if there is one), and gives the new
    // key a handle.
    LSTATUS openBelow(HiveSlot& slot, Handle h, Key* parent, HiveNode node, REGSAM parentAccess,
                      const PathParts& parts, REGSAM access, bool create, HKEY* result,
                      uint32_t* disposition) {
        Hive& hive = *slot.mounted->hive;
        if (hive.closed()) return ERROR_INVALID_HANDLE;
        if (access & MAXIMUM_ALLOWED) access = hive.writable() ? KEY_ALL_ACCESS : KEY_READ;
        if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && !hive.writable())
            return ERROR_ACCESS_DENIED;
        bool created = false;
        for (QStringView part : parts) {
            HiveNode child = 0;
            LSTATUS status;
            if (parent) {  // the parent's subkeys as it last listed them
                ChildList* list = ChildrenOf(hive, *parent, &status);
                if (list) status = hive.findChild(*list, part, &child);
                parent = nullptr;
            } else {
                status = hive.findChild(node, part, &child);
            }
            if (status == ERROR_FILE_NOT_FOUND && create) {
                if (!created && !(parentAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
                status = hive.addChild(node, part, &child);
                created = true;
            }
            if (status != ERROR_SUCCESS) return status;
            node = child;
        }
        size_t index;
        if (!slot.freeKeys.empty()) {
            index = slot.freeKeys.back();
            slot.freeKeys.pop_back();
        } else {
            if (slot.keys.size() >= kMaxKeysPerHive) return ERROR_NOT_ENOUGH_MEMORY;
            index = slot.keys.size();
            slot.keys.emplace_back();
        }
        HiveSlot::KeySlot& k = slot.keys[index];
        k.key.node = node;
        k.key.access = access;
        k.used = true;
        ++hive.openKeys;
        h.key = index;
        h.keyGeneration = k.generation;
        *result = h.value();
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }

    // With mountMutex_ held, once the hive is gone: its place is free for another.
    void freeSlot(const std::shared_ptr<Mounted>& mounted) {
        HiveSlot& slot = slots_[mounted->slot];
        std::lock_guard lock(slot.mutex);
        if (slot.mounted != mounted) return;
        slot.mounted.reset();
        slot.generation = (slot.generation + 1) & Handle::kHiveGenerationMask;
        slot.keys.clear();
        slot.freeKeys.clear();
    }

    // Gives back one key of the hive; the last one commits and drops the hive.
    LSTATUS release(const std::shared_ptr<Mounted>& mounted) {
        HiveSlot& slot = slots_[mounted->slot];
        {
            // Not the last key: no need for the mount lock.
            std::lock_guard hiveLock(slot.mutex);
            if (mounted->hive->openKeys > 1) {
                --mounted->hive->openKeys;
                return ERROR_SUCCESS;
            }
        }
        std::lock_guard lock(mountMutex_);
        {
            std::lock_guard hiveLock(slot.mutex);
            if (--mounted->hive->openKeys > 0) return ERROR_SUCCESS;
            mounted->hive->markClosed();
        }
        return retire(mounted);
    }

    // With mountMutex_ held and the hive marked closed: final commit, then forget it.
    LSTATUS retire(const std::shared_ptr<Mounted>& mounted) {
        if (mounted->hive->commit(true) != ERROR_SUCCESS) {
            // Keep the writes in memory; the flusher and unload try again.
            std::lock_guard hiveLock(mounted->hive->mutex());
            mounted->hive->reopen();
            return ERROR_REGISTRY_IO_FAILED;
        }
        forget(mounted);
        return ERROR_SUCCESS;
    }

    // With mountMutex_ held, after the final commit.
    void forget(const std::shared_ptr<Mounted>& mounted) {
        const QString id = mountId(mounted->root, mounted->name);
        if (auto it = active_.find(id); it != active_.end() && *it == mounted) active_.erase(it);
        if (mounted->inTable) RemoveMountHolder(mounted->root, mounted->name);
        freeSlot(mounted);
    }

    std::vector<std::shared_ptr<Mounted>> activeHives() {
        std::lock_guard lock(mountMutex_);
        return {active_.cbegin(), active_.cend()};
    }

    void flusherLoop() {
        std::unique_lock lock(flusherMutex_);
        while (!stopping_) {
            flusherWake_.wait_for(lock, std::chrono::milliseconds(200));
            if (stopping_) break;
            lock.unlock();
            for (const std::shared_ptr<Mounted>& m : activeHives()) {
                if (!m->hive->dueForCommit(std::chrono::milliseconds(gSettleMs.load()),
                                           std::chrono::milliseconds(gMaximumMs.load())))
                    continue;
                if (m->hive->commit() != ERROR_SUCCESS) continue;
                // A hive kept only because its final commit had failed can go now.
                std::lock_guard mountLock(mountMutex_);
                bool idle;
                {
                    std::lock_guard hiveLock(m->hive->mutex());
                    idle = m->hive->openKeys == 0 && !m->hive->closed();
                    if (idle) m->hive->markClosed();
                }
                if (idle) retire(m);
            }
            lock.lock();
        }
    }

    std::mutex mountMutex_;  // activation, release, load, unload; taken before a hive's mutex
    QHash<QString, std::shared_ptr<Mounted>> active_;
    // The image the last load checked, until its mount is opened or unloaded.
    struct Loaded {
        QString id;
        QString hostPath;
        std::shared_ptr<const HiveFileImage> image;
    } loaded_;

    std::array<HiveSlot, kHiveSlots> slots_;

    std::mutex flusherMutex_;
    std::condition_variable flusherWake_;
    bool stopping_ = false;
    std::thread flusher_;
};

// The index of the value named name (case-insensitive) in the key's list.
LSTATUS FindValue(Hive& hive, Key& key, const ValueList& list, const QString& name, size_t* index) {
    if (list.count > 16) {
        const uint64_t generation = hive.valuesGeneration(key.node);
        if (!key.indexed || key.indexGeneration != generation) {
            key.valueIndex.clear();
            key.valueIndex.reserve(qsizetype(list.count));
            QString text;
            for (size_t i = list.count; i-- > 0;) {
                ValueRef value;
                LSTATUS s = hive.value(list, i, &value);
                if (s == ERROR_SUCCESS) s = hive.valueName(value, &text);
                if (s != ERROR_SUCCESS) {
                    key.valueIndex.clear();
                    return s;
                }
                key.valueIndex.insert(text.toCaseFolded(), qsizetype(i));
            }
            key.indexed = true;
            key.indexGeneration = generation;
        }
        const auto it = key.valueIndex.constFind(name.toCaseFolded());
        if (it == key.valueIndex.constEnd()) return ERROR_FILE_NOT_FOUND;
        *index = size_t(*it);
        return ERROR_SUCCESS;
    }
    for (size_t i = 0; i < list.count; ++i) {
        bool matches = false;
        ValueRef value;
        LSTATUS s = hive.value(list, i, &value);
        if (s == ERROR_SUCCESS) s = hive.valueNameIs(value, name, &matches);
        if (s != ERROR_SUCCESS) return s;
        if (matches) {
            *index = i;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace

LSTATUS RegLoadKey(HKEY root, const QString& subKey, const QString& hiveFile) {
    return Registry::instance().load(root, subKey, hiveFile);
}

LSTATUS RegUnLoadKey(HKEY root, const QString& subKey) {
    return Registry::instance().unload(root, subKey);
}

LSTATUS RegOpenKeyEx(HKEY key, const QString& subKey, uint32_t, REGSAM access, HKEY* result) {
    return Registry::instance().open(key, subKey, access, false, result, nullptr);
}

LSTATUS RegOpenKey(HKEY key, const QString& subKey, HKEY* result) {
    return RegOpenKeyEx(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LSTATUS RegCreateKeyEx(HKEY key, const QString& subKey, REGSAM access, HKEY* result,
                       uint32_t* disposition) {
    return Registry::instance().open(key, subKey, access, true, result, disposition);
}

LSTATUS RegCreateKey(HKEY key, const QString& subKey, HKEY* result) {
    return RegCreateKeyEx(key, subKey, KEY_ALL_ACCESS, result);
}

LSTATUS RegCloseKey(HKEY key) {
    return Registry::instance().close(key);
}

LSTATUS RegFlushKey(HKEY key) {
    return Registry::instance().flush(key);
}

LSTATUS RegEnumKey(HKEY key, uint32_t index, QString* name, uint32_t nameCapacity) {
    Registry& registry = Registry::instance();
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
        const QStringList names = registry.rootChildren(key);
        if (index >= uint32_t(names.size())) return ERROR_NO_MORE_ITEMS;
        if (nameCapacity != kRegUnlimited && uint64_t(names[index].size()) + 1 > nameCapacity)
            return ERROR_MORE_DATA;
        if (name) *name = names[index];
        return ERROR_SUCCESS;
    }
    return registry.withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        LSTATUS status;
        ChildList* list = ChildrenOf(hive, k, &status);
        if (!list) return status;
        if (index >= list->nodes.size()) return ERROR_NO_MORE_ITEMS;
        // Keys are mostly listed in order: the next one is asked for now.
        if (index + 1 < list->nodes.size()) hive.prefetchKey(list->nodes[index + 1]);
        status = hive.keyName(list->nodes[index], name, nameCapacity);
        if (status == ERROR_SUCCESS) list->lastEnumerated = qsizetype(index);
        return status;
    });
}

LSTATUS RegEnumValue(HKEY key, uint32_t index, QString* name, uint32_t* type, QByteArray* data,
                     uint32_t nameCapacity, uint32_t dataCapacity) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return ERROR_NO_MORE_ITEMS;
    return Registry::instance().withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        ValueList list;
        if (LSTATUS s = ValuesOf(hive, k, &list); s != ERROR_SUCCESS) return s;
        if (index >= list.count) return ERROR_NO_MORE_ITEMS;
        ValueRef value;
        if (LSTATUS s = hive.value(list, index, &value); s != ERROR_SUCCESS) return s;
        if (LSTATUS s = hive.valueName(value, name, nameCapacity); s != ERROR_SUCCESS) return s;
        if (!type && !data) return ERROR_SUCCESS;
        return hive.valueData(value, type, data, dataCapacity);
    });
}

LSTATUS RegQueryValueEx(HKEY key, const QString& valueName, uint32_t* type, QByteArray* data,
                        uint32_t dataCapacity) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return ERROR_FILE_NOT_FOUND;
    return Registry::instance().withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        ValueList list;
        if (LSTATUS s = ValuesOf(hive, k, &list); s != ERROR_SUCCESS) return s;
        size_t index = 0;
        if (LSTATUS s = FindValue(hive, k, list, valueName, &index); s != ERROR_SUCCESS) return s;
        if (!type && !data) return ERROR_SUCCESS;
        ValueRef value;
        if (LSTATUS s = hive.value(list, index, &value); s != ERROR_SUCCESS) return s;
        return hive.valueData(value, type, data, dataCapacity);
    });
}

LSTATUS RegSetValueEx(HKEY key, const QString& valueName, uint32_t type, const QByteArray& data) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return ERROR_ACCESS_DENIED;
    if (valueName.size() > 16383) return ERROR_INVALID_PARAMETER;
    return Registry::instance().withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        return hive.setValue(k.node, valueName, type, data);
    });
}

LSTATUS RegDeleteValue(HKEY key, const QString& valueName) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return ERROR_ACCESS_DENIED;
    return Registry::instance().withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        return hive.deleteValue(k.node, valueName);
    });
}

LSTATUS RegQueryInfoKey(HKEY key, uint32_t* subKeys, uint32_t* values) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
        if (subKeys) *subKeys = uint32_t(Registry::instance().rootChildren(key).size());
        if (values) *values = 0;
        return ERROR_SUCCESS;
    }
    return Registry::instance().withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        LSTATUS status;
        ChildList* list = ChildrenOf(hive, k, &status);
        if (!list) return status;
        ValueList valueList;
        if (LSTATUS s = ValuesOf(hive, k, &valueList); s != ERROR_SUCCESS) return s;
        if (subKeys) *subKeys = uint32_t(list->nodes.size());
        if (values) *values = uint32_t(valueList.count);
        return ERROR_SUCCESS;
    });
}

void SetRegistryCommitDelays(int settleMilliseconds, int maximumMilliseconds) {
    gSettleMs = settleMilliseconds;
    gMaximumMs = maximumMilliseconds;
}

bool FlushAllHives() {
    return Registry::instance().flushAll();
}

}  // namespace tw::platform
