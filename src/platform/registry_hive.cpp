/*
 * Serves keys and values straight from a loaded hive image, lays edits over it in memory, and
 * later replays those edits on hivex's copy to write a new file. Lookups try changes_ first and
 * fall back to image_, separately for a key's subkeys and its values. An edit is recorded through
 * changesFor and the pending collections; commit takes a snapshot of these and apply replays it.
 * The reading and editing methods take no lock and rely on the caller holding the mutex given to
 * open, while dirty, dueForCommit and commit lock it themselves and must be called without it.
 */
#include "platform/registry_hive.h"

#include "platform/registry_storage.h"

#include <QFile>
#include <QFileInfo>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw::platform {

namespace {

// Above this many cached subkey entries the cache of loaded keys starts afresh.
constexpr qsizetype kMaxCachedChildren = 4'000'000;
// Hives of format 1.4 and later keep larger data in big-data records, which hivex does not
// write.
constexpr qsizetype kMaxCellData = 16344;
// What hivex refuses to write: a cell larger than this, and changes to a key with more
// subkeys or values than these.
constexpr size_t kHivexMaxCell = 1'000'000;
// Compared with the length of the list before the new key goes in: 70,000 subkeys still accept one
// more, 70,001 do not.
constexpr size_t kHivexMaxSubkeys = 70'000;
constexpr size_t kHivexMaxValues = 110'000;
// Keys created here are numbered from beyond any hive file.
constexpr HiveNode kFirstNewNode = HiveNode(1) << 40;

// A name as hivex stores it, which takes it as UTF-8 up to the first NUL.
QString HivexName(QStringView name) {
    return QString::fromUtf8(name.toUtf8().constData());
}

// The order in which hivex inserts a subkey: the bytes of the UTF-8 names with ASCII letters
// upper-cased, a name before the longer names it begins.
int HivexCompare(const QByteArray& a, const QByteArray& b) {
    // Folding to upper case matters for the characters between the two cases: '_' (0x5F) lies
    // above 'A' (0x41) but below 'a' (0x61), so "aab" sorts before "a_b".
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        // Unsigned, so that bytes of non-ASCII characters (0x80 and up) sort after ASCII instead
        // of turning negative.
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'a' && ca <= 'z') ca = ca - 'a' + 'A';
        if (cb >= 'a' && cb <= 'z') cb = cb - 'a' + 'A';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The bit of changedFilter_ for a key.
size_t FilterBit(HiveNode node) {
    // The multiplication carries differences in the low bits upwards; the top 12 bits of the
    // product give 0 to 4095, used as bit % 64 of word bit / 64.
    return size_t((node * 0x9E3779B97F4A7C15ull) >> 52);  // 12 bits
}

// hivex's own copy of the loaded image, on which the changes are replayed.
hive_h* OpenHivexCopy(const QByteArray& bytes) {
    // An anonymous file in memory gives hivex a path to open, so it loads exactly the bytes of the
    // image even if the hive file on disk has changed since.
    const int fd = ::memfd_create("tarnwick-hive", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from done. A result of 0
        // counts as failure, as repeating it could loop forever.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return nullptr;
        }
        done += n;
    }
    const QByteArray fdPath = "/proc/self/fd/" + QByteArray::number(fd);
    // A writable handle reads the whole file into memory and lets go of it.
    hive_h* h = hivex_open(fdPath.constData(), HIVEX_OPEN_WRITE);
    // close may overwrite errno, and apply reports the one left by hivex_open.
    const int openErrno = errno;
    ::close(fd);
    errno = openErrno;
    return h;
}

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(strerror(err));
}

// Sets *reason when it is wanted.
void Explain(QString* reason, const QString& why) {
    if (reason) *reason = why;
}

}  // namespace

LSTATUS StatusFromHivexErrno(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
#ifdef ENOKEY
        case ENOKEY:
            return ERROR_FILE_NOT_FOUND;
#endif
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EIO:
        case ENOSPC:
            return ERROR_REGISTRY_IO_FAILED;
        // Also covers EINVAL, which apply substitutes when hivex fails without setting errno.
        default:
            return ERROR_REGISTRY_CORRUPT;
    }
}

// Reads and checks the file without making a Hive. The result can be handed to open as preloaded,
// which saves a second read while the file stays unchanged.
CheckedHiveFile Hive::check(const QString& hostPath, LSTATUS* status, QString* reason) {
    return HiveFileImage::read(hostPath, status, reason);
}

// Returns null with *status set on failure. The hive keeps a reference to mutex, which therefore
// has to outlive it.
std::shared_ptr<Hive> Hive::open(const QString& hostPath, CheckedHiveFile preloaded,
                                 std::mutex& mutex, LSTATUS* status, QString* reason) {
    const QByteArray path = QFile::encodeName(hostPath);
    struct stat st;
    // lstat does not follow symbolic links, so a link is refused below as not a regular file, even
    // when it leads to a hive.
    if (::lstat(path.constData(), &st) != 0) {
        const int err = errno;
        *status = (err == ENOENT || err == ENOTDIR) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        Explain(reason, QStringLiteral("stat: ") + ErrnoText(err));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || ::access(path.constData(), R_OK) != 0) {
        *status = ERROR_ACCESS_DENIED;
        Explain(reason, S_ISREG(st.st_mode) ? QStringLiteral("access: ") + ErrnoText(errno)
                                            : QStringLiteral("not a regular file"));
        return nullptr;
    }
    // A commit puts a new file in place by renaming, which needs write permission on the folder
    // and not just on the hive file.
    const QByteArray folder = QFile::encodeName(QFileInfo(hostPath).absolutePath());
    std::shared_ptr<Hive> hive(new Hive(mutex));
    hive->hostPath_ = hostPath;
    // Writes to a hive that is not writable are refused before they are kept.
    hive->writable_ =
        ::access(path.constData(), W_OK) == 0 && ::access(folder.constData(), W_OK) == 0;
    // The file may have been replaced since it was preloaded. The image is used only if its stamp
    // equals that of the file as it is now; otherwise the file is read again.
    if (preloaded && preloaded->stamp() == StampOf(st)) {
        hive->image_ = std::move(preloaded);
    } else {
        hive->image_ = HiveFileImage::read(hostPath, status, reason);
        if (!hive->image_) return nullptr;
    }
    hive->nextNew_ = kFirstNewNode;
    *status = ERROR_SUCCESS;
    return hive;
}

// Frees hivex's copy and writes nothing: edits still pending at this point are lost, so a final
// commit has to come first.
Hive::~Hive() {
    if (h_) hivex_close(h_);
}

// Null means the key is unedited. For keys of the file a clear filter bit settles that without a
// hash lookup; a set bit may stem from another key, so the map still decides. Created keys skip
// the filter because addChild gives them an entry at once.
Hive::Changes* Hive::changesOf(HiveNode node) const {
    if (changes_.empty()) return nullptr;
    if (!isNew(node)) {
        const size_t bit = FilterBit(node);
        if ((changedFilter_[bit / 64] & (uint64_t(1) << (bit % 64))) == 0) return nullptr;
    }
    const auto it = changes_.find(node);
    return it == changes_.end() ? nullptr : it->second.get();
}

// Entries are held by pointer, so a reference returned here stays valid when later insertions
// rearrange the map; addChild relies on this for parent. The filter bit must be set along with the
// entry, or changesOf would miss it.
Hive::Changes& Hive::changesFor(HiveNode node) {
    std::unique_ptr<Changes>& slot = changes_[node];
    if (!slot) {
        slot = std::make_unique<Changes>();
        const size_t bit = FilterBit(node);
        changedFilter_[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    return *slot;
}

// The list stays owned by changes_ or childLists_. A pointer to a cached list may dangle once the
// cache starts afresh or the key gets its first new subkey; childrenStamp_ goes up in both cases.
ChildList* Hive::children(HiveNode node, LSTATUS* status) {
    if (Changes* c = changesOf(node); c && c->children) {
        *status = ERROR_SUCCESS;
        return c->children.get();
    }
    // addChild gives a created key its own list, so a new number that gets here belongs to no key.
    if (isNew(node)) {
        *status = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (auto it = childLists_.find(node); it != childLists_.end()) {
        *status = ERROR_SUCCESS;
        return it->get();
    }
    auto list = std::make_shared<ChildList>();
    *status = image_->subkeys(size_t(node), &list->nodes);
    if (*status != ERROR_SUCCESS) return nullptr;
    // With 3,999,990 entries cached, a list of 20 would make 4,000,010: the whole cache is dropped
    // and counting restarts at 20. A single list above the limit is still cached, alone.
    if (cachedChildren_ + qsizetype(list->nodes.size()) > kMaxCachedChildren) {
        childLists_.clear();
        cachedChildren_ = 0;
        ++childrenStamp_;
    }
    cachedChildren_ += qsizetype(list->nodes.size());
    ChildList* result = list.get();
    childLists_.insert(node, std::move(list));
    return result;
}

// name may be null to test the length alone. Capacity includes the terminating NUL: a name of 5
// characters fits in 6 and gives ERROR_MORE_DATA for 5. The sum is made in 64 bits so that it
// cannot wrap.
LSTATUS Hive::keyName(HiveNode node, QString* name, uint32_t capacity) {
    if (isNew(node)) {
        const Changes* c = changesOf(node);
        if (!c) return ERROR_INVALID_HANDLE;
        if (capacity != kRegUnlimited && uint64_t(c->name.size()) + 1 > capacity)
            return ERROR_MORE_DATA;
        if (name) *name = c->name;
        return ERROR_SUCCESS;
    }
    CellName cell;
    if (LSTATUS s = image_->keyName(size_t(node), &cell); s != ERROR_SUCCESS) return s;
    if (capacity != kRegUnlimited && uint64_t(cell.length) + 1 > capacity) return ERROR_MORE_DATA;
    if (name) cell.assignTo(name);
    return ERROR_SUCCESS;
}

LSTATUS Hive::findChild(HiveNode node, QStringView name, HiveNode* child) {
    LSTATUS status;
    ChildList* list = children(node, &status);
    if (!list) return status;
    return findChild(*list, name, child);
}

// Tries the last enumerated entry, then scans a short list or looks in a case-folded index that is
// built on first need and kept with the list.
LSTATUS Hive::findChild(ChildList& children, QStringView name, HiveNode* child) {
    ChildList* list = &children;
    // Names of the listed keys, compared without copying them.
    auto matches = [&](size_t i, Qt::CaseSensitivity cs, bool* result) -> LSTATUS {
        const HiveNode n = list->nodes[i];
        if (isNew(n)) {
            const Changes* c = changesOf(n);
            *result = c && c->name.compare(name, cs) == 0;
            return ERROR_SUCCESS;
        }
        CellName cell;
        if (LSTATUS s = image_->keyName(size_t(n), &cell); s != ERROR_SUCCESS) return s;
        *result = cs == Qt::CaseSensitive ? cell == name : cell.equalsIgnoringCase(name);
        return ERROR_SUCCESS;
    };
    const qsizetype hint = list->lastEnumerated;
    // Speeds up callers that enumerate a name and then open it. The match must be exact in case,
    // so that of two names differing only in case the enumerated one is found. An error here just
    // leads on to the full search.
    if (hint >= 0 && hint < qsizetype(list->nodes.size())) {
        bool same = false;
        if (matches(size_t(hint), Qt::CaseSensitive, &same) == ERROR_SUCCESS && same) {
            *child = list->nodes[size_t(hint)];
            return ERROR_SUCCESS;
        }
    }
    if (list->nodes.size() <= 8) {
        for (size_t i = 0; i < list->nodes.size(); ++i) {
            bool same = false;
            if (LSTATUS s = matches(i, Qt::CaseInsensitive, &same); s != ERROR_SUCCESS) return s;
            if (same) {
                *child = list->nodes[i];
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    }
    // An empty index means not built yet, as a list reaching this point has more than 8 entries.
    // It is filled aside and moved in at the end, so a failed read leaves no partial index behind.
    if (list->index.isEmpty()) {
        QHash<QString, qsizetype> index;
        index.reserve(qsizetype(list->nodes.size()));
        QString text;
        // Runs backwards because insert replaces an equal key: if entries 3 and 7 fold to the same
        // text, 7 goes in first and 3 overwrites it, giving the first match just as the scan does.
        for (size_t i = list->nodes.size(); i-- > 0;) {
            if (LSTATUS s = keyName(list->nodes[i], &text); s != ERROR_SUCCESS) return s;
            index.insert(text.toCaseFolded(), qsizetype(i));
        }
        list->index = std::move(index);
    }
    const auto it = list->index.constFind(name.toString().toCaseFolded());
    if (it == list->index.constEnd()) return ERROR_FILE_NOT_FOUND;
    *child = list->nodes[size_t(*it)];
    return ERROR_SUCCESS;
}

// Does not look for a sibling of the same name; the caller has to have ruled that out, for
// instance with findChild. Checks that can fail come before the first change, so a refused call
// leaves the hive as it was.
LSTATUS Hive::addChild(HiveNode node, QStringView name, HiveNode* child) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    // hivex stores names up to a NUL, as UTF-8: a name it would change is refused.
    const QString stored = HivexName(name);
    if (stored.isEmpty() || stored != name) return ERROR_INVALID_PARAMETER;
    // hivex gives a new key the security cell of its parent.
    if (!isNew(node) && !image_->hasSecurity(size_t(node))) return ERROR_REGISTRY_CORRUPT;
    LSTATUS status;
    ChildList* list = children(node, &status);
    if (!list) return status;
    // hivex lists the subkeys first, within its limit, and refuses a list with a bad entry.
    if (list->nodes.size() > kHivexMaxSubkeys) return ERROR_REGISTRY_CORRUPT;
    for (HiveNode sibling : list->nodes)
        if (!isNew(sibling) && !image_->isKey(size_t(sibling))) return ERROR_REGISTRY_CORRUPT;

    // hivex inserts the key before the first subkey whose name sorts after it.
    const QByteArray utf8 = stored.toUtf8();
    // The list is walked from the front and not assumed to be sorted, so that the place matches
    // the one hivex will choose. Adding "Charlie" to "Alpha", "Delta", "Beta" stops at "Delta" and
    // gives position 1.
    size_t position = list->nodes.size();
    QString text;
    for (size_t i = 0; i < list->nodes.size(); ++i) {
        if (LSTATUS s = keyName(list->nodes[i], &text); s != ERROR_SUCCESS) return s;
        if (HivexCompare(utf8, text.toUtf8()) < 0) {
            position = i;
            break;
        }
    }

    // The first new subkey turns the image's list into an edited copy owned by changes_. The
    // cached list is then dropped, since children would no longer return it; list must not be used
    // after that.
    Changes& parent = changesFor(node);
    if (!parent.children) {
        auto copy = std::make_shared<ChildList>();
        copy->nodes = list->nodes;
        parent.children = std::move(copy);
        if (auto it = childLists_.find(node); it != childLists_.end()) {
            cachedChildren_ -= qsizetype((*it)->nodes.size());
            childLists_.erase(it);
        }
        ++childrenStamp_;
    }
    const HiveNode added = nextNew_++;
    Changes& created = changesFor(added);
    created.parent = node;
    created.name = stored;
    // Marks the empty value list as the real one, so that values does not look for the key in the
    // image. Nothing needs to be pending for it, as a key made by hivex starts without values.
    created.valuesWritten = true;
    created.children = std::make_shared<ChildList>();
    ChildList& siblings = *parent.children;
    siblings.nodes.insert(siblings.nodes.begin() + qsizetype(position), added);
    // The index holds positions, and those from the insertion point on have just moved up by one;
    // the enumeration hint is stale for the same reason.
    siblings.index.clear();
    siblings.lastEnumerated = -1;
    // The order of this list matters: a parent has its number before a subkey can be added to it,
    // so it is also created first in apply.
    pendingCreated_.push_back(added);
    touched();
    *child = added;
    return ERROR_SUCCESS;
}

// 0 stands for values still read from the image. storeValues draws a fresh number from a counter
// shared by the whole hive, so a changed number shows that the list was rewritten.
uint64_t Hive::valuesGeneration(HiveNode node) const {
    const Changes* c = changesOf(node);
    return c && c->valuesWritten ? c->valuesGeneration : 0;
}

// For an edited key the result points at the live vector in changes_, not at a copy. The next
// storeValues on that key replaces the contents, so the list and any ValueRef taken from it must
// not be kept across a write.
LSTATUS Hive::values(HiveNode node, ValueList* list) {
    if (Changes* c = changesOf(node); c && c->valuesWritten) {
        list->stored = &c->values;
        list->cell = 0;
        list->count = c->values.size();
        return ERROR_SUCCESS;
    }
    if (isNew(node)) return ERROR_INVALID_HANDLE;
    list->stored = nullptr;
    return image_->valueList(size_t(node), &list->cell, &list->count);
}

// i must be below list.count; the branch for edited values indexes the vector without a check.
LSTATUS Hive::value(const ValueList& list, size_t i, ValueRef* value) {
    if (list.stored) {
        *value = {&(*list.stored)[i], 0};
        return ERROR_SUCCESS;
    }
    value->stored = nullptr;
    return image_->valueAt(list.cell, i, &value->cell);
}

LSTATUS Hive::valueName(const ValueRef& value, QString* name, uint32_t capacity) {
    if (value.stored) {
        const QString& stored = value.stored->name;
        if (capacity != kRegUnlimited && uint64_t(stored.size()) + 1 > capacity)
            return ERROR_MORE_DATA;
        if (name) *name = stored;
        return ERROR_SUCCESS;
    }
    CellName cell;
    if (LSTATUS s = image_->valueName(value.cell, &cell); s != ERROR_SUCCESS) return s;
    if (capacity != kRegUnlimited && uint64_t(cell.length) + 1 > capacity) return ERROR_MORE_DATA;
    if (name) cell.assignTo(name);
    return ERROR_SUCCESS;
}

LSTATUS Hive::valueNameIs(const ValueRef& value, QStringView name, bool* matches) {
    if (value.stored) {
        *matches = value.stored->name.compare(name, Qt::CaseInsensitive) == 0;
        return ERROR_SUCCESS;
    }
    CellName cell;
    if (LSTATUS s = image_->valueName(value.cell, &cell); s != ERROR_SUCCESS) return s;
    *matches = cell.equalsIgnoringCase(name);
    return ERROR_SUCCESS;
}

// For edited values the type is filled in even when the data does not fit. Capacity counts bytes
// with nothing added: 4 bytes of data fit in 4 and give ERROR_MORE_DATA for 3.
LSTATUS Hive::valueData(const ValueRef& value, uint32_t* type, QByteArray* data,
                        uint32_t capacity) {
    if (value.stored) {
        const StoredValue& v = *value.stored;
        if (type) *type = v.type;
        if (capacity != kRegUnlimited && uint64_t(v.data.size()) > capacity) {
            if (data) data->clear();
            return ERROR_MORE_DATA;
        }
        if (data) *data = v.data;
        return ERROR_SUCCESS;
    }
    return image_->valueData(value.cell, type, data, capacity);
}

// Copies the complete list, because hivex can only replace a key's values as a whole. One
// unreadable value fails the call, so an edit is refused rather than silently dropping that value
// from the file.
LSTATUS Hive::currentValues(HiveNode node, std::vector<StoredValue>* values) {
    ValueList list;
    if (LSTATUS s = this->values(node, &list); s != ERROR_SUCCESS) return s;
    if (list.stored) {
        *values = *list.stored;
        return ERROR_SUCCESS;
    }
    // hivex rewrites the whole list and first reads the old one, within its limit.
    if (list.count > kHivexMaxValues) return ERROR_REGISTRY_CORRUPT;
    values->assign(list.count, StoredValue());
    for (size_t i = 0; i < list.count; ++i) {
        StoredValue& v = (*values)[i];
        ValueRef ref;
        if (LSTATUS s = value(list, i, &ref); s != ERROR_SUCCESS) return s;
        if (LSTATUS s = valueName(ref, &v.name); s != ERROR_SUCCESS) return s;
        if (LSTATUS s = valueData(ref, &v.type, &v.data); s != ERROR_SUCCESS) return s;
    }
    return ERROR_SUCCESS;
}

LSTATUS Hive::storeValues(HiveNode node, std::vector<StoredValue> values) {
    // The list cell takes 4 bytes for its size and 4 for each value's offset: 249,999 values make
    // exactly 1,000,000 bytes and pass, 250,000 make 1,000,004 and are refused.
    if (4 + 4 * values.size() > kHivexMaxCell) return ERROR_REGISTRY_CORRUPT;
    Changes& c = changesFor(node);
    c.values = std::move(values);
    c.valuesWritten = true;
    c.valuesGeneration = ++generation_;
    // A set, so several writes to one key between commits are replayed once, with the values as
    // they stand at the commit.
    pendingValues_.insert(node);
    touched();
    return ERROR_SUCCESS;
}

// firstWrite_ stays at the oldest uncommitted write while lastWrite_ moves on; dueForCommit needs
// both. The steady clock keeps the delays right when the system time is changed.
void Hive::touched() {
    const auto now = std::chrono::steady_clock::now();
    if (!dirty_) firstWrite_ = now;
    lastWrite_ = now;
    dirty_ = true;
}

LSTATUS Hive::setValue(HiveNode node, const QString& name, uint32_t type, const QByteArray& data) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    // Applies from minor version 4 on: 16,344 bytes pass and 16,345 are refused. Older hives are
    // bound by the next check, which allows 999,996 bytes of data plus the 4-byte cell size.
    if (image_->minorVersion() >= 4 && data.size() > kMaxCellData) return ERROR_INVALID_PARAMETER;
    if (size_t(data.size()) + 4 > kHivexMaxCell) return ERROR_REGISTRY_CORRUPT;
    // Unlike addChild, a value name that hivex would cut at a NUL is accepted in its shortened
    // form, and the search below uses that form too.
    const QString stored = HivexName(name);
    std::vector<StoredValue> values;
    if (LSTATUS s = currentValues(node, &values); s != ERROR_SUCCESS) return s;
    const auto it = std::find_if(values.begin(), values.end(), [&](const StoredValue& v) {
        return v.name.compare(stored, Qt::CaseInsensitive) == 0;
    });
    if (it != values.end()) {
        it->type = type;  // the value keeps its name and place
        it->data = data;
    } else {
        values.push_back({stored, type, data});
    }
    return storeValues(node, std::move(values));
}

LSTATUS Hive::deleteValue(HiveNode node, const QString& name) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    const QString stored = HivexName(name);
    std::vector<StoredValue> values;
    if (LSTATUS s = currentValues(node, &values); s != ERROR_SUCCESS) return s;
    const auto it = std::find_if(values.begin(), values.end(), [&](const StoredValue& v) {
        return v.name.compare(stored, Qt::CaseInsensitive) == 0;
    });
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    values.erase(it);
    // Deleting the last value stores an empty list that still counts as written, so values does
    // not fall back to the old list in the image.
    return storeValues(node, std::move(values));
}

bool Hive::dirty() {
    std::lock_guard lock(mutex_);
    return dirty_;
}

// With a settle time of 1500 ms and a maximum of 5000 ms, a write every second keeps the first
// condition false, and the second makes the commit due 5 seconds after the oldest unsaved write.
bool Hive::dueForCommit(std::chrono::milliseconds settle, std::chrono::milliseconds maximum) {
    std::lock_guard lock(mutex_);
    if (!dirty_ || closed_) return false;
    const auto now = std::chrono::steady_clock::now();
    return now - lastWrite_ >= settle || now - firstWrite_ >= maximum;
}

// A key of the file has the same number in hivex, whose copy was loaded from the same bytes. A
// created key has a hivex node once apply has made it; 0 means it has none yet.
hive_node_h Hive::hivexNode(HiveNode node) const {
    if (!isNew(node)) return hive_node_h(node);
    const auto it = createdNodes_.find(node);
    return it == createdNodes_.end() ? 0 : it->second;
}

// Works on the snapshot and on members guarded by commitMutex_, without mutex_. On failure,
// pending keeps what must be replayed next time.
LSTATUS Hive::apply(Pending& pending, QString* reason) {
    // Opened at the first commit, so a hive that is merely read does not pay for a second copy.
    // The handle is kept afterwards and goes on carrying the edits of earlier commits.
    if (!h_) {
        errno = 0;
        h_ = OpenHivexCopy(image_->bytes());
        if (!h_) {
            const int err = errno;
            Explain(reason, QStringLiteral("hivex_open: ") + ErrnoText(err));
            return err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_REGISTRY_IO_FAILED;
        }
    }
    // New keys first, parents before their subkeys, as they were made.
    while (!pending.created.empty()) {
        const Created& c = pending.created.front();
        const hive_node_h parent = hivexNode(c.parent);
        errno = 0;
        const hive_node_h made =
            parent ? hivex_node_add_child(h_, parent, c.name.toUtf8().constData()) : 0;
        if (made == 0) {
            const int err = errno ? errno : EINVAL;
            Explain(reason,
                    QStringLiteral("hivex_node_add_child \"%1\": %2").arg(c.name, ErrnoText(err)));
            return StatusFromHivexErrno(err);
        }
        // The node is recorded and the entry removed as soon as the key exists in h_, so that a
        // retry does not create it twice. If the second of three keys fails, the last two remain
        // pending and the first is found through createdNodes_.
        createdNodes_[c.node] = made;
        pending.created.erase(pending.created.begin());
    }
    // Entries are not removed as they are done: setting a key's full list again gives the same
    // result, so a retry may repeat them.
    for (const auto& [node, values] : pending.values) {
        std::vector<QByteArray> names;
        names.reserve(values.size());
        std::vector<hive_set_value> set(values.size());
        // set holds bare pointers into names and values, so both must stay alive and unchanged
        // until hivex_node_set_values returns.
        for (size_t i = 0; i < values.size(); ++i) {
            names.push_back(values[i].name.toUtf8());
            set[i].key = names.back().data();
            set[i].t = hive_type(values[i].type);
            set[i].len = size_t(values[i].data.size());
            set[i].value = const_cast<char*>(values[i].data.constData());
        }
        const hive_node_h target = hivexNode(node);
        errno = 0;
        if (target == 0 || hivex_node_set_values(h_, target, set.size(), set.data(), 0) != 0) {
            const int err = errno ? errno : EINVAL;
            Explain(reason, QStringLiteral("hivex_node_set_values of the key at 0x%1: %2")
                                .arg(node, 0, 16)
                                .arg(ErrnoText(err)));
            return StatusFromHivexErrno(err);
        }
    }
    return ERROR_SUCCESS;
}

// commitMutex_ is taken before mutex_ and held to the end, so commits of one hive run one at a
// time. Once closed_ is set, only a final commit still writes.
LSTATUS Hive::commit(bool final, QString* reason) {
    std::lock_guard commitLock(commitMutex_);
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        if (!dirty_ || (closed_ && !final)) return ERROR_SUCCESS;
        for (HiveNode node : pendingCreated_) {
            const Changes* c = changesOf(node);
            pending.created.push_back({node, c->parent, c->name});
        }
        pendingCreated_.clear();
        // Values are copied into the snapshot because the key may be edited again while hivex
        // works. changes_ itself is left in place and keeps serving reads after the commit.
        for (HiveNode node : pendingValues_)
            pending.values.emplace_back(node, changesOf(node)->values);
        pendingValues_.clear();
        // Cleared before the file is written: a write arriving meanwhile sets it again and is
        // picked up by the next commit.
        dirty_ = false;
    }
    // hivex is used under commitMutex_ alone: the hive stays readable and writable meanwhile.
    bool ok = apply(pending, reason) == ERROR_SUCCESS;
    if (ok) {
        QString error;
        // Tells a failure inside hivex_commit from one of replacing the file, which is described
        // by error instead.
        int commitErrno = 0;
        ok = ReplaceFileAtomically(
            hostPath_,
            [&](const QByteArray& temporary) {
                errno = 0;
                if (hivex_commit(h_, temporary.constData(), 0) == 0) return true;
                commitErrno = errno ? errno : EIO;
                return false;
            },
            &error);
        if (!ok)
            Explain(reason, commitErrno ? QStringLiteral("hivex_commit: ") + ErrnoText(commitErrno)
                                        : error);
    }
    if (ok) return ERROR_SUCCESS;
    // Keep what was not written; try again once writes have settled anew, not on every turn
    // of the flusher. Keys made since come after the ones kept.
    std::lock_guard lock(mutex_);
    std::vector<HiveNode> created;
    for (const Created& c : pending.created) created.push_back(c.node);
    // Placed in front because keys made during the failed commit may be subkeys of these: with B
    // and C left over and D added since, the order has to be B, C, D.
    pendingCreated_.insert(pendingCreated_.begin(), created.begin(), created.end());
    // Only the key numbers go back, not the copied values, so the retry reads changes_ anew and
    // newer writes are not overwritten by older ones.
    for (const auto& entry : pending.values) pendingValues_.insert(entry.first);
    dirty_ = true;
    firstWrite_ = lastWrite_ = std::chrono::steady_clock::now();
    // The same status whatever step failed; the specific cause is in *reason.
    return ERROR_REGISTRY_IO_FAILED;
}

}  // namespace tw::platform
