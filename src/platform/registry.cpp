/*
 * Implements the registry calls on top of mounted hives: a call names a predefined root or an open
 * key, and ends as an operation on one hive node. Open and create split the path, take the hive
 * from the mounts, walk down node by node and give the result a slot in the key table of the
 * hive's place, whose number is packed into the returned handle. Later calls decode that handle,
 * lock the place, check both generations and only then touch the key. Each open key holds its
 * hive, so closing the last one hands the hive back to the mounts. Failures leave a per-thread
 * reason text, while successes do not touch it.
 */
#include "platform/registry.h"

#include "platform/paths.h"
#include "platform/registry_hive.h"
#include "platform/registry_mounts.h"

#include <QVarLengthArray>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace tw::platform {

namespace {

// Counted in UTF-16 units for each name of a path, not for the path as a whole.
constexpr qsizetype kMaxKeyNameLength = 255;

// What one open handle remembers. Two handles to the same node have separate rights and separate
// caches, and every cache here is checked against a stamp or generation of the hive before it is
// used.
struct Key {
    HiveNode node = 0;
    // The rights given at opening. MAXIMUM_ALLOWED is not kept here, because openBelow replaces it
    // with KEY_ALL_ACCESS or KEY_READ first.
    REGSAM access = 0;

    // The key's subkey and value lists as last looked up, while the hive reports them
    // unchanged.
    ChildList* children = nullptr;
    // Means something only while children is non-null; a failed lookup leaves children null, so
    // the next call asks the hive again.
    uint64_t childrenStamp = 0;
    bool valuesKnown = false;
    uint64_t valuesStamp = 0;
    ValueList values;

    // Case-folded value names of a key with many values, for lookups by name; rebuilt when
    // the hive reports a change of the key's values.
    bool indexed = false;
    // Compared with the hive's generation for this one key, whereas the two stamps above are asked
    // of the hive without naming a key.
    uint64_t indexGeneration = 0;
    QHash<QString, qsizetype> valueIndex;
};

// The open keys of one place of the hives in use, under the place's lock. The table belongs
// to the hive that holds the place in generation; a later hive starts it afresh.
struct KeyTable {
    // Slots are reused but not removed while the hive stays, so an index in a handle keeps its
    // meaning. The vector may move its slots when it grows, so a Key pointer must not be used
    // after a slot has been added.
    struct KeySlot {
        Key key;
        // Goes up at each close, which is what makes older handles to this slot fail in keyOf.
        uint32_t generation = 1;
        bool used = false;
    };
    uint32_t placeGeneration = 0;
    std::vector<KeySlot> keys;
    // Indexes of closed slots, used last in, first out, before the table grows.
    std::vector<uint32_t> freeKeys;
};

// A key handle: a tag, the hive's place and its generation, the key's place and generation. A
// closed handle stays invalid when its places are used again.
struct Handle {
    // The four widths add up to 62 bits, which leaves the top two for the tag. If one width
    // changes, the shifts in value() and decode() must change with it.
    static constexpr unsigned kHiveBits = 6, kHiveGenerationBits = 10, kKeyBits = 20,
                              kKeyGenerationBits = 26;
    static constexpr uint64_t kTag = uint64_t(1) << 62;
    // Handles carry only the low 10 bits of a place's generation: 1027 is stored as 3. That is why
    // the place's own generation is masked before the two are compared.
    static constexpr uint32_t kHiveGenerationMask = (1u << kHiveGenerationBits) - 1;
    static constexpr uint32_t kKeyGenerationMask = (1u << kKeyGenerationBits) - 1;
    size_t hive = 0;
    uint32_t hiveGeneration = 0;
    size_t key = 0;
    uint32_t keyGeneration = 0;

    // Packs the fields from the top down: tag, hive at bit 56, hive generation at 46, key at 26,
    // key generation at 0. For example hive 2, generation 3, key 5, key generation 1 give
    // 0x4200C00014000001. The hive and key numbers are not masked, so they must already fit their
    // widths.
    HKEY value() const {
        return HKEY{uintptr_t(kTag | uint64_t(hive) << 56 |
                              uint64_t(hiveGeneration & kHiveGenerationMask) << 46 |
                              uint64_t(key) << 26 | (keyGeneration & kKeyGenerationMask))};
    }
    // Undoes value(). It checks the tag alone, so a true result means only that the number has the
    // right form; keyOf decides whether it names an open key.
    static bool decode(HKEY handle, Handle* h) {
        const auto v = uint64_t(uintptr_t(handle));
        // Bit 62 must be set and bit 63 clear. A null handle gives 0 here and is refused.
        if ((v >> 62) != 1) return false;
        h->hive = size_t(v >> 56) & ((1u << kHiveBits) - 1);
        h->hiveGeneration = uint32_t(v >> 46) & kHiveGenerationMask;
        h->key = size_t(v >> 26) & ((1u << kKeyBits) - 1);
        h->keyGeneration = uint32_t(v) & kKeyGenerationMask;
        return true;
    }
};
static_assert(sizeof(uintptr_t) == 8, "key handles need 64 bits");
static_assert(HiveMounts::kPlaces <= size_t(1) << Handle::kHiveBits,
              "a handle names every place of a hive");
// 1,048,576 slots, so that the highest index still fits the 20 key bits of a handle.
constexpr size_t kMaxKeysPerHive = size_t(1) << Handle::kKeyBits;

// Gives the key's subkey list, asking the hive only when nothing is cached or the hive's stamp has
// moved. Returns null on failure, with the cause in status; status is set on the cached path too,
// so callers may read it either way.
ChildList* ChildrenOf(Hive& hive, Key& key, LSTATUS* status) {
    if (!key.children || key.childrenStamp != hive.childrenStamp()) {
        key.children = hive.children(key.node, status);
        key.childrenStamp = hive.childrenStamp();
        return key.children;
    }
    *status = ERROR_SUCCESS;
    return key.children;
}

// Copies the key's value list into list, reading it from the hive again when the stamp differs. On
// failure the stamp is not updated, so an outdated list is not taken for a current one at the next
// call.
LSTATUS ValuesOf(Hive& hive, Key& key, ValueList* list) {
    if (!key.valuesKnown || key.valuesStamp != hive.valuesStamp()) {
        if (LSTATUS s = hive.values(key.node, &key.values); s != ERROR_SUCCESS) return s;
        key.valuesKnown = true;
        key.valuesStamp = hive.valuesStamp();
    }
    *list = key.values;
    return ERROR_SUCCESS;
}

// These roots have no slot in a key table: closing them does nothing, and they must be told apart
// before a handle is decoded.
bool IsPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CLASSES_ROOT;
}

// "HKLM" / "HKU" for those roots, empty for others.
QString MountRootName(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return QStringLiteral("HKLM");
    if (root == HKEY_USERS) return QStringLiteral("HKU");
    return {};
}

// The names of a key path; empty names (doubled or outer '\\') are skipped.
using PathParts = QVarLengthArray<QStringView, 8>;
// The parts are views into the caller's text, so that string must outlive them. For example
// "\Run\\Once\" gives "Run" and "Once", and an empty path or a lone backslash gives no parts.
PathParts SplitPath(QStringView subKey) {
    PathParts parts;
    if (!subKey.contains(u'\\')) {  // the usual single name
        if (!subKey.isEmpty()) parts.push_back(subKey);
        return parts;
    }
    for (QStringView part : subKey.tokenize(u'\\', Qt::SkipEmptyParts)) parts.push_back(part);
    return parts;
}

// Why the last failed registry call of this thread failed, when a layer below knew more than
// the status.
thread_local QString tReason;

// Every entry point's failure passes here, with what the layers below said of it. Out of the
// way of the calls that succeed.
[[gnu::cold, gnu::noinline]] LSTATUS Failed(LSTATUS status, QString reason = {}) {
    tReason = std::move(reason);
    return status;
}

// A call on a key failed; damage met there is described.
[[gnu::cold, gnu::noinline]] LSTATUS FailedOn(const Hive& hive, HiveNode node, LSTATUS status) {
    return Failed(status, status == ERROR_REGISTRY_CORRUPT ? hive.describeDamage(node) : QString());
}

// The status of an entry point; a failure is recorded with its reason.
LSTATUS Outcome(LSTATUS status, QString&& reason = {}) {
    return status == ERROR_SUCCESS ? status : Failed(status, std::move(reason));
}

// The one registry of the process. It joins the mounts, which own the hives, with the key tables,
// which give meaning to handles.
class Registry {
  public:
    // Built at the first call from any thread; the language makes concurrent first calls wait for
    // that one construction.
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    HiveMounts& mounts() { return mounts_; }

    // --- mounts ---

    LSTATUS load(HKEY root, const QString& name, const QString& file) {
        const QString rootName = MountRootName(root);
        if (rootName.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('\\')) ||
            name.size() > kMaxKeyNameLength)
            return Failed(ERROR_INVALID_PARAMETER);
        // Checked before the path is resolved, so a built-in name gives the same status whether or
        // not the file exists.
        if (IsBuiltinHive(rootName, name)) return Failed(ERROR_SHARING_VIOLATION);
        const ResolvedPath resolved = ResolvePath(file);
        if (!resolved)
            return Failed(resolved.error == PathError::BadComponent ? ERROR_INVALID_NAME
                                                                    : ERROR_PATH_NOT_FOUND);
        QString reason;
        const LSTATUS status = mounts_.load(rootName, name, resolved.host, file, &reason);
        return Outcome(status, std::move(reason));
    }

    LSTATUS unload(HKEY root, const QString& name) {
        const QString rootName = MountRootName(root);
        if (rootName.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('\\')))
            return Failed(ERROR_INVALID_PARAMETER);
        if (IsBuiltinHive(rootName, name)) return Failed(ERROR_ACCESS_DENIED);
        QString reason;
        const LSTATUS status = mounts_.unload(rootName, name, &reason);
        return Outcome(status, std::move(reason));
    }

    // --- keys ---

    LSTATUS open(HKEY base, const QString& subKey, REGSAM access, bool create, HKEY* result,
                 uint32_t* disposition) {
        if (!result) return Failed(ERROR_INVALID_PARAMETER);
        PathParts parts = SplitPath(subKey);
        if (base == HKEY_CLASSES_ROOT) {
            if (parts.empty()) {
                *result = base;
                if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
                return ERROR_SUCCESS;
            }
            // Each insert goes to the front, so the later one comes first: ".txt\shell" becomes
            // SOFTWARE\Classes\.txt\shell.
            parts.insert(parts.begin(), QStringView(u"Classes"));
            parts.insert(parts.begin(), QStringView(u"SOFTWARE"));
            base = HKEY_LOCAL_MACHINE;
        }
        // All names are checked before the walk starts, so an overlong last name cannot leave the
        // keys before it created.
        for (QStringView part : parts)
            if (part.size() > kMaxKeyNameLength) return Failed(ERROR_INVALID_PARAMETER);

        if (!IsPredefined(base)) {
            // Below an open key: all under the hive's lock.
            Handle h;
            if (!Handle::decode(base, &h)) return Failed(ERROR_INVALID_HANDLE);
            HivePlace& place = mounts_.place(h.hive);
            std::lock_guard lock(place.mutex);
            Key* parent = keyOf(place, h);
            if (!parent) return Failed(ERROR_INVALID_HANDLE);
            QString reason;
            // An empty path gives a second handle to the same node, with its own slot and rights;
            // both handles have to be closed.
            const LSTATUS status = openBelow(place, h, parent, parent->node, parent->access, parts,
                                             access, create, result, disposition, &reason);
            return Outcome(status, std::move(reason));
        }
        if (parts.empty()) {
            *result = base;
            if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        const QString mountName = parts.front().toString();
        parts.erase(parts.begin());
        LSTATUS status;
        QString reason;
        // base is HKLM or HKU at this point, because HKEY_CLASSES_ROOT was rewritten or returned
        // above. A non-null result is a hold that must be released on every way out.
        const std::shared_ptr<MountedHive> mounted =
            mounts_.acquire(MountRootName(base), mountName, &status, &reason);
        if (!mounted)
            return Failed((create && status == ERROR_FILE_NOT_FOUND) ? ERROR_ACCESS_DENIED : status,
                          std::move(reason));
        {
            HivePlace& place = mounts_.place(mounted->place);
            std::lock_guard lock(place.mutex);
            // Only the hive half of the handle is known yet; openBelow fills in the key half once
            // it has a slot.
            const Handle h{mounted->place, place.generation & Handle::kHiveGenerationMask, 0, 0};
            status = openBelow(place, h, nullptr, mounted->hive->root(), KEY_ALL_ACCESS, parts,
                               access, create, result, disposition, &reason);
        }
        // Must follow openBelow: the new key takes its own hold there, so the hive stays held
        // throughout. If the open failed, this gives back the only hold this call took.
        mounts_.release(mounted);  // the new key holds the hive now, if it opened
        return Outcome(status, std::move(reason));
    }

    // Frees the key's slot under the lock and then gives up its hold on the hive. It does not ask
    // whether the hive is closed, so a handle that withKey refuses for that reason can still be
    // closed here.
    LSTATUS close(HKEY handle) {
        if (IsPredefined(handle)) return ERROR_SUCCESS;
        Handle h;
        if (!Handle::decode(handle, &h)) return Failed(ERROR_INVALID_HANDLE);
        HivePlace& place = mounts_.place(h.hive);
        std::shared_ptr<MountedHive> mounted;
        {
            std::lock_guard lock(place.mutex);
            if (!keyOf(place, h)) return Failed(ERROR_INVALID_HANDLE);
            KeyTable& table = tables_[h.hive];
            KeyTable::KeySlot& k = table.keys[h.key];
            // Drops the cached lists and the name index. openBelow sets only node and access in a
            // reused slot, so without this the next key would start with this one's caches.
            k.key = Key();
            k.used = false;
            // Wraps within 26 bits, because keyOf compares the slot's generation unmasked with the
            // one from the handle.
            k.generation = (k.generation + 1) & Handle::kKeyGenerationMask;
            table.freeKeys.push_back(uint32_t(h.key));
            // While other holds remain, nothing more is needed. For the last one, the hold is kept
            // for now and a shared pointer taken, so that release() can run after the lock is let
            // go.
            if (DropHoldIfNotLast(*place.mounted)) return ERROR_SUCCESS;
            mounted = place.mounted;
        }
        QString reason;
        const LSTATUS status = mounts_.release(mounted, &reason);
        return Outcome(status, std::move(reason));
    }

    // A predefined root flushes every hive, not only those below it; an open key flushes just the
    // hive it belongs to.
    LSTATUS flush(HKEY handle) {
        if (IsPredefined(handle))
            return mounts_.flushAll() ? ERROR_SUCCESS : Failed(ERROR_REGISTRY_IO_FAILED);
        Handle h;
        if (!Handle::decode(handle, &h)) return Failed(ERROR_INVALID_HANDLE);
        std::shared_ptr<MountedHive> mounted;
        {
            HivePlace& place = mounts_.place(h.hive);
            std::lock_guard lock(place.mutex);
            if (!keyOf(place, h)) return Failed(ERROR_INVALID_HANDLE);
            // The copied pointer keeps the mounted hive alive after the lock is dropped, even if
            // another thread closes its last key meanwhile.
            mounted = place.mounted;
        }
        QString reason;
        const LSTATUS status = mounts_.flush(mounted, &reason);
        return Outcome(status, std::move(reason));
    }

    // Runs fn on the key behind a handle with its hive locked; HKCR goes to its real key.
    template <typename Fn>
    LSTATUS withKey(HKEY handle, Fn&& fn) {
        if (handle == HKEY_CLASSES_ROOT) {
            HKEY classes{};
            // MAXIMUM_ALLOWED lets this work on a read-only hive too: the key gets KEY_READ there
            // and full access on a writable one.
            LSTATUS s = open(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Classes"),
                             MAXIMUM_ALLOWED, false, &classes, nullptr);
            if (s != ERROR_SUCCESS) return s;
            // The inner call gets a real handle, so this goes one level deep. The key is opened
            // for this call alone, so its caches start empty each time.
            s = withKey(classes, fn);
            close(classes);
            return s;
        }
        Handle h;
        if (!Handle::decode(handle, &h)) return Failed(ERROR_INVALID_HANDLE);
        HivePlace& place = mounts_.place(h.hive);
        std::lock_guard lock(place.mutex);
        Key* key = keyOf(place, h);
        if (!key) return Failed(ERROR_INVALID_HANDLE);
        Hive& hive = *place.mounted->hive;
        // A handle can still match its slot when the hive has been closed; it then counts as
        // invalid.
        if (hive.closed()) return Failed(ERROR_INVALID_HANDLE);
        const LSTATUS status = fn(hive, *key);
        if (status == ERROR_SUCCESS) [[likely]]
            return status;
        return FailedOn(hive, key->node, status);
    }

    // Subkeys of HKLM / HKU themselves: the mounted names.
    static QStringList rootChildren(HKEY root) {
        QStringList names;
        const QString rootName = MountRootName(root);
        if (root == HKEY_LOCAL_MACHINE)
            names << QStringLiteral("SOFTWARE") << QStringLiteral("SYSTEM");
        for (const HiveMount& m : ListMounts())
            if (m.root == rootName) names << m.name;
        return names;
    }

  private:
    Registry() = default;

    // With the place's lock held: the key behind a handle naming this place, or null.
    Key* keyOf(HivePlace& place, const Handle& h) {
        if (!place.mounted || (place.generation & Handle::kHiveGenerationMask) != h.hiveGeneration)
            return nullptr;
        // A table left by the place's earlier hive holds no open key: a hive goes only once
        // its last key is closed.
        KeyTable& table = tables_[h.hive];
        // Decoding accepts any 20-bit key number, so the range has to be checked before indexing.
        if (h.key >= table.keys.size()) return nullptr;
        KeyTable::KeySlot& k = table.keys[h.key];
        return k.used && k.generation == h.keyGeneration ? &k.key : nullptr;
    }

    // With the place's lock held: opens (or creates) the path below node, a key of the place's
    // hive opened with parentAccess (the open key parent, if there is one), and gives the new
    // key a handle. reason gets what is damaged in a key of the path that cannot be read.
    LSTATUS openBelow(HivePlace& place, Handle h, Key* parent, HiveNode node, REGSAM parentAccess,
                      const PathParts& parts, REGSAM access, bool create, HKEY* result,
                      uint32_t* disposition, QString* reason) {
        Hive& hive = *place.mounted->hive;
        if (hive.closed()) return ERROR_INVALID_HANDLE;
        // Resolved first, so that asking for the maximum on a read-only hive gives KEY_READ
        // instead of failing at the next test.
        if (access & MAXIMUM_ALLOWED) access = hive.writable() ? KEY_ALL_ACCESS : KEY_READ;
        if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && !hive.writable())
            return ERROR_ACCESS_DENIED;
        bool created = false;
        // Steps down one name at a time, with node as the key reached so far. With no parts the
        // loop is skipped and node itself is opened.
        for (QStringView part : parts) {
            HiveNode child = 0;
            LSTATUS status;
            if (parent) {  // the parent's subkeys as it last listed them
                ChildList* list = ChildrenOf(hive, *parent, &status);
                if (list) status = hive.findChild(*list, part, &child);
                // The cached list belongs to the starting key only; from the second name on, the
                // lookup goes by node.
                parent = nullptr;
            } else {
                status = hive.findChild(node, part, &child);
            }
            if (status == ERROR_FILE_NOT_FOUND && create) {
                // The right is asked of the starting key, and only for the first key created. For
                // a missing "A\B\C", A needs it, while B and C lie below a key this call has just
                // made.
                if (!created && !(parentAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
                status = hive.addChild(node, part, &child);
                // One created key is enough for REG_CREATED_NEW_KEY: when the last name had to be
                // added to an existing path, that counts as created too.
                created = true;
            }
            if (status != ERROR_SUCCESS) {
                if (status == ERROR_REGISTRY_CORRUPT) *reason = hive.describeDamage(node);
                return status;
            }
            node = child;
        }
        KeyTable& table = tables_[h.hive];
        // Slot generations restart at 1 after this. Handles from the earlier hive are told apart
        // by the hive generation they carry.
        if (table.placeGeneration != place.generation) {  // left by the place's earlier hive
            table.keys.clear();
            table.freeKeys.clear();
            table.placeGeneration = place.generation;
        }
        size_t index;
        if (!table.freeKeys.empty()) {
            index = table.freeKeys.back();
            table.freeKeys.pop_back();
        } else {
            if (table.keys.size() >= kMaxKeysPerHive) return ERROR_NOT_ENOUGH_MEMORY;
            index = table.keys.size();
            table.keys.emplace_back();
        }
        KeyTable::KeySlot& k = table.keys[index];
        k.key.node = node;
        k.key.access = access;
        k.used = true;
        // Taken only after the last step that can fail, so error returns have no hold to undo.
        // close() gives it back.
        AddHold(*place.mounted);
        h.key = index;
        h.keyGeneration = k.generation;
        *result = h.value();
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }

    HiveMounts mounts_;  // goes last: its end commits the hives
    // Indexed by the hive's place; each table is used only with that place's mutex held.
    std::array<KeyTable, HiveMounts::kPlaces> tables_;
};

// The index of the value named name (case-insensitive) in the key's list.
LSTATUS FindValue(Hive& hive, Key& key, const ValueList& list, const QString& name, size_t* index) {
    if (list.count > 16) {
        const uint64_t generation = hive.valuesGeneration(key.node);
        if (!key.indexed || key.indexGeneration != generation) {
            key.valueIndex.clear();
            key.valueIndex.reserve(qsizetype(list.count));
            QString text;
            // Runs backwards because insert replaces an existing entry: with matching names at 2
            // and 7, 7 goes in first and 2 overwrites it, the same answer as the forward scan
            // below.
            for (size_t i = list.count; i-- > 0;) {
                ValueRef value;
                LSTATUS s = hive.value(list, i, &value);
                if (s == ERROR_SUCCESS) s = hive.valueName(value, &text);
                if (s != ERROR_SUCCESS) {
                    // A half-built index would report existing values as missing. The generation
                    // is not recorded either, so the next lookup builds it again.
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

// Belongs to the latest failure on the calling thread. Success does not clear it, so it is of use
// only straight after a call that failed.
QString RegLastErrorReason() {
    return tReason;
}

LSTATUS RegLoadKey(HKEY root, const QString& subKey, const QString& hiveFile) {
    return Registry::instance().load(root, subKey, hiveFile);
}

LSTATUS RegUnLoadKey(HKEY root, const QString& subKey) {
    return Registry::instance().unload(root, subKey);
}

// The unnamed options argument is ignored.
LSTATUS RegOpenKeyEx(HKEY key, const QString& subKey, uint32_t, REGSAM access, HKEY* result) {
    return Registry::instance().open(key, subKey, access, false, result, nullptr);
}

// Asks for full access, so on a read-only hive it fails with ERROR_ACCESS_DENIED where
// MAXIMUM_ALLOWED would still open the key.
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

// Lists subkeys by position. Under HKLM and HKU these are hive names, elsewhere the hive's own
// child list. ERROR_NO_MORE_ITEMS marks the end and is the normal way for a listing loop to stop.
LSTATUS RegEnumKey(HKEY key, uint32_t index, QString* name, uint32_t nameCapacity) {
    Registry& registry = Registry::instance();
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
        const QStringList names = Registry::rootChildren(key);
        if (index >= uint32_t(names.size())) return Failed(ERROR_NO_MORE_ITEMS);
        // The capacity includes a terminating null: "SOFTWARE" has 8 characters and needs 9.
        if (nameCapacity != kRegUnlimited && uint64_t(names[index].size()) + 1 > nameCapacity)
            return Failed(ERROR_MORE_DATA);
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
        // Noted only when the name was delivered, so a call that failed for a small buffer leaves
        // the position as it was.
        if (status == ERROR_SUCCESS) list->lastEnumerated = qsizetype(index);
        return status;
    });
}

// HKLM and HKU have no values of their own, so their list ends at index 0. The name is fetched
// before the data, so a name that does not fit fails the call with type and data not yet asked
// for.
LSTATUS RegEnumValue(HKEY key, uint32_t index, QString* name, uint32_t* type, QByteArray* data,
                     uint32_t nameCapacity, uint32_t dataCapacity) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return Failed(ERROR_NO_MORE_ITEMS);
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

// Finds the value by name, then reads it. With both type and data null it only tests whether the
// value exists.
LSTATUS RegQueryValueEx(HKEY key, const QString& valueName, uint32_t* type, QByteArray* data,
                        uint32_t dataCapacity) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return Failed(ERROR_FILE_NOT_FOUND);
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

// The key's cached value list is not touched here; ValuesOf compares stamps at the next read and
// fetches the list again if the hive reports a change.
LSTATUS RegSetValueEx(HKEY key, const QString& valueName, uint32_t type, const QByteArray& data) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return Failed(ERROR_ACCESS_DENIED);
    // Value names have their own limit, far above that of key names, and it is checked before the
    // handle is looked at.
    if (valueName.size() > 16383) return Failed(ERROR_INVALID_PARAMETER);
    return Registry::instance().withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        return hive.setValue(k.node, valueName, type, data);
    });
}

LSTATUS RegDeleteValue(HKEY key, const QString& valueName) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) return Failed(ERROR_ACCESS_DENIED);
    return Registry::instance().withKey(key, [&](Hive& hive, Key& k) -> LSTATUS {
        if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        return hive.deleteValue(k.node, valueName);
    });
}

// Both lists are read before either count is stored, so a failure leaves both outputs unchanged,
// and a caller who wants one count still gets an error from the other list.
LSTATUS RegQueryInfoKey(HKEY key, uint32_t* subKeys, uint32_t* values) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
        if (subKeys) *subKeys = uint32_t(Registry::rootChildren(key).size());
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
    Registry::instance().mounts().setCommitDelays(settleMilliseconds, maximumMilliseconds);
}

// Does the same work as RegFlushKey on a predefined root, but returns false without recording an
// error for RegLastErrorReason.
bool FlushAllHives() {
    return Registry::instance().mounts().flushAll();
}

}  // namespace tw::platform
