#include "componentstore/hive_scan.h"

#include "componentstore/retention.h"
#include "componentstore/store_messages.h"
#include "platform/code_page.h"

#include <QByteArray>
#include <QCoreApplication>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw {

namespace reg = tw::platform;

namespace {

const QString kOfflineMount = QStringLiteral("123");
const QString kOnlineMount = QStringLiteral("COMPONENTS");
const QString kMarkerName = QStringLiteral("Tarnwick");
const QString kMarkerData = QStringLiteral("W1.0.0");

constexpr uint32_t kKeyNameCapacity = 260;
constexpr uint32_t kMarkerCapacity = 260 * 2;
constexpr uint32_t kValueNameCapacity = 1024;
constexpr uint32_t kValueDataCapacity = 1024;
constexpr int32_t kRemovedFlag = 16;

// A preview's copy is mounted under a name of its own process, so no other mount is touched.
QString PreviewMount() {
    return QStringLiteral("TarnwickPreview%1").arg(QCoreApplication::applicationPid());
}

// Loads the target's hive at its mount point and opens the root for reading.
bool MountHive(const ComponentStoreState& state, reg::HKEY* key) {
    if (!state.hiveCopy.isEmpty()) {
        if (reg::RegLoadKey(reg::HKEY_USERS, PreviewMount(), state.hiveCopy) != reg::ERROR_SUCCESS)
            return false;
        return reg::RegOpenKeyEx(reg::HKEY_USERS, PreviewMount(), 0, reg::KEY_READ, key) ==
               reg::ERROR_SUCCESS;
    }
    const QString file = ComponentsHiveFile(state.root);
    if (state.online) {
        reg::RegLoadKey(reg::HKEY_LOCAL_MACHINE, kOnlineMount, file);  // may be loaded already
        return reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, kOnlineMount, 0, reg::KEY_READ, key) ==
               reg::ERROR_SUCCESS;
    }
    reg::RegUnLoadKey(reg::HKEY_USERS, kOfflineMount);  // a mount left by an earlier run
    // Without our own load, "123" would be whatever another live process still holds.
    if (reg::RegLoadKey(reg::HKEY_USERS, kOfflineMount, file) != reg::ERROR_SUCCESS) return false;
    return reg::RegOpenKeyEx(reg::HKEY_USERS, kOfflineMount, 0, reg::KEY_READ, key) ==
           reg::ERROR_SUCCESS;
}

void UnmountHive(const ComponentStoreState& state) {
    if (!state.hiveCopy.isEmpty())
        reg::RegUnLoadKey(reg::HKEY_USERS, PreviewMount());
    else if (!state.online)
        reg::RegUnLoadKey(reg::HKEY_USERS, kOfflineMount);
}

// Checks the engine marker and, unless write is false, writes ours. False when a different
// engine has marked the target.
bool CheckAndWriteMarker(reg::HKEY hiveKey, bool write) {
    reg::HKEY versions{};
    bool writable = write;
    if (!write ||
        reg::RegOpenKeyEx(hiveKey, QStringLiteral("ServicingStackVersions"), 0,
                          reg::KEY_READ | reg::KEY_SET_VALUE, &versions) != reg::ERROR_SUCCESS) {
        writable = false;  // a read-only hive is still checked
        if (reg::RegOpenKeyEx(hiveKey, QStringLiteral("ServicingStackVersions"), 0, reg::KEY_READ,
                              &versions) != reg::ERROR_SUCCESS)
            return true;
    }
    QByteArray data;
    reg::LSTATUS status =
        reg::RegQueryValueEx(versions, kMarkerName, nullptr, &data, kMarkerCapacity);
    if (status == reg::ERROR_MORE_DATA)  // longer than the buffer, but present
        status = reg::RegQueryValueEx(versions, kMarkerName, nullptr, &data);
    if (status == reg::ERROR_SUCCESS) {
        const QString marker = reg::RegDataToString(data);
        if (!marker.startsWith(QLatin1Char('W'))) {
            reg::RegCloseKey(versions);
            return false;
        }
    }
    if (writable)
        reg::RegSetValueEx(versions, kMarkerName, reg::REG_SZ, reg::RegStringData(kMarkerData));
    reg::RegCloseKey(versions);
    return true;
}

// The identity text up to its first comma, from the ANSI code page, lower case, into *text.
// Every ANSI code page holds ASCII as it is, so the usual all-ASCII text is lowered directly,
// sixteen bytes at a time where the processor can.
void IdentityName(QByteArrayView data, QString* text) {
    const char* bytes = data.constData();
    const qsizetype size = data.size();
    qsizetype end = 0;
    bool high = false;  // a byte beyond ASCII before the end
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), nul = _mm_setzero_si128();
    for (; end + 16 <= size; end += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + end));
        const unsigned stops = unsigned(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, nul))));
        const unsigned highs = unsigned(_mm_movemask_epi8(v));
        if (stops != 0) {
            const int at = __builtin_ctz(stops);
            high = high || (highs & ((1u << at) - 1)) != 0;
            end += at;
            break;
        }
        high = high || highs != 0;
    }
#endif
    for (; end < size && bytes[end] != ',' && bytes[end] != '\0'; ++end)
        high = high || static_cast<unsigned char>(bytes[end]) >= 0x80;
    if (high) {
        *text = reg::DecodeAnsi(QByteArrayView(bytes, end)).toLower();
        return;
    }
    text->resize(end);
    char16_t* out = reinterpret_cast<char16_t*>(text->data());
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i beforeA = _mm_set1_epi8('A' - 1), afterZ = _mm_set1_epi8('Z' + 1);
    const __m128i toLower = _mm_set1_epi8('a' - 'A');
    for (; i + 16 <= end; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
        v = _mm_add_epi8(v, _mm_and_si128(upper, toLower));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, nul));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, nul));
    }
#endif
    for (; i < end; ++i) {
        const char c = bytes[i];
        out[i] = char16_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
}

// The versions the registry walk found, handed in batches to the thread that merges them into
// families: key names and identity data back to back, and where each ends.
struct VersionBatch {
    struct Entry {
        qsizetype nameEnd = 0;
        qsizetype identityEnd = 0;
        bool identityFound = false;
        int32_t flag = 0;
    };
    QString names;
    QByteArray identities;
    std::vector<Entry> entries;
};

constexpr size_t kBatchVersions = 1024;
constexpr size_t kBatchesWaiting = 4;

void MergeBatch(const VersionBatch& batch, QList<ComponentFamily>& families, QString* identity) {
    qsizetype nameAt = 0, identityAt = 0;
    for (const VersionBatch::Entry& e : batch.entries) {
        const QStringView name = QStringView(batch.names).sliced(nameAt, e.nameEnd - nameAt);
        if (e.identityFound)
            IdentityName(
                QByteArrayView(batch.identities).sliced(identityAt, e.identityEnd - identityAt),
                identity);
        else
            identity->clear();
        nameAt = e.nameEnd;
        identityAt = e.identityEnd;
        if (const std::optional<ComponentNameFields> fields = SplitComponentName(name))
            InsertOrMerge(families, *fields, *identity, e.flag);
    }
}

// Merges the batches of the walk into the family list, in their order, on a thread of its own
// while the walk goes on (or in the walk's thread when no thread can be started). A full queue
// holds the walk back. Errors of the merging reach the walk at finish().
class FamilyMerger {
  public:
    explicit FamilyMerger(QList<ComponentFamily>& families) : families_(families) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    // Stops the merging without a word when the walk ends by an exception.
    ~FamilyMerger() { stop(); }

    // An empty batch to fill.
    std::unique_ptr<VersionBatch> batch() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return std::make_unique<VersionBatch>();
        std::unique_ptr<VersionBatch> b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    void add(std::unique_ptr<VersionBatch> batch) {
        if (!thread_.joinable()) {
            MergeBatch(*batch, families_, &identity_);
            recycle(std::move(batch));
            return;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return full_.size() < kBatchesWaiting || failed_; });
        if (failed_) return;
        full_.push_back(std::move(batch));
        changed_.notify_all();
    }

    // Waits for the merging; rethrows what it failed with.
    void finish() {
        stop();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

  private:
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void run() {
        try {
            for (;;) {
                std::unique_ptr<VersionBatch> next;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return !full_.empty() || finished_; });
                    if (full_.empty()) return;
                    next = std::move(full_.front());
                    full_.pop_front();
                }
                changed_.notify_all();
                MergeBatch(*next, families_, &identity_);
                recycle(std::move(next));
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            failed_ = true;
            changed_.notify_all();
        }
    }

    void recycle(std::unique_ptr<VersionBatch> batch) {
        batch->names.truncate(0);  // keeps the buffers for the next batch
        batch->identities.truncate(0);
        batch->entries.clear();
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(batch));
    }

    QList<ComponentFamily>& families_;
    QString identity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<VersionBatch>> full_;
    std::vector<std::unique_ptr<VersionBatch>> spare_;
    bool finished_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// Buffers reused for every subkey.
struct ScanBuffers {
    QString keyName;
    QString valueName;
    QByteArray data;
    QByteArray identityData;
};

// The "Removed" marks and the identity data of one version from its subkey's values. A value
// that does not fit the buffers ends the enumeration.
void ReadVersionValues(reg::HKEY subkey, ScanBuffers& b, int32_t* flag, bool* identityFound) {
    for (uint32_t index = 0;; ++index) {
        if (reg::RegEnumValue(subkey, index, &b.valueName, nullptr, &b.data, kValueNameCapacity,
                              kValueDataCapacity) != reg::ERROR_SUCCESS)
            break;
        if (b.valueName == QLatin1String("Removed")) {
            *flag += kRemovedFlag;
        } else if (b.valueName == QLatin1String("identity")) {
            std::swap(b.identityData, b.data);  // the next value reuses the older buffer
            *identityFound = true;
        }
    }
}

void ReadComponents(reg::HKEY components, ComponentStoreState& state, ScanLog& log) {
    ScanBuffers b;
    FamilyMerger merger(state.families);
    std::unique_ptr<VersionBatch> batch = merger.batch();
    for (uint32_t index = 0;; ++index) {
        if (reg::RegEnumKey(components, index, &b.keyName, kKeyNameCapacity) != reg::ERROR_SUCCESS)
            break;
        // Key names come from the target: one that could lead a path out of WinSxS is never
        // used as a folder name.
        if (!IsSafePathComponent(b.keyName)) {
            LogLine(log, QStringLiteral("跳过不安全的组件名称：%1\r\n").arg(b.keyName));
            continue;
        }
        const std::optional<ComponentNameFields> fields = SplitComponentName(b.keyName);
        // A version 0.0 never joins the list, and a hashed name is a deployment.
        if (!fields || fields->buildRevision == QLatin1String("0.0") ||
            IsHashedComponentName(fields->name))
            continue;
        reg::HKEY subkey{};
        if (reg::RegOpenKeyEx(components, b.keyName, 0, reg::KEY_READ, &subkey) !=
            reg::ERROR_SUCCESS)
            continue;
        int32_t flag = 0;
        bool identityFound = false;
        ReadVersionValues(subkey, b, &flag, &identityFound);
        reg::RegCloseKey(subkey);
        // Appended as views: appending to an empty array would share instead of copying. Of
        // the identity only the part before its first comma counts.
        batch->names.append(b.keyName.constData(), b.keyName.size());
        if (identityFound) {
            const qsizetype comma = b.identityData.indexOf(',');
            batch->identities.append(
                QByteArrayView(b.identityData).first(comma < 0 ? b.identityData.size() : comma));
        }
        batch->entries.push_back(
            {batch->names.size(), batch->identities.size(), identityFound, flag});
        if (batch->entries.size() == kBatchVersions) {
            merger.add(std::move(batch));
            batch = merger.batch();
        }
    }
    if (!batch->entries.empty()) merger.add(std::move(batch));
    merger.finish();
}

}  // namespace

QString ComponentsHiveFile(const QString& root) {
    return root + QStringLiteral("Windows\\System32\\config\\COMPONENTS");
}

void ScanComponentsHive(ComponentStoreState& state, StoreReporter& reporter, ScanLog& log) {
    state.families.clear();
    reporter.onProgress(ProgressEvent::status(
        QStringLiteral("正在检查淘汰的更新文件……\r\n正在检查计算机安装的更新，请耐心等待~")));
    const QString closureName =
        (state.version == QLatin1String("6.0") || state.version == QLatin1String("6.1"))
            ? QStringLiteral("ClosureFlags")
            : QStringLiteral("CF");

    if (state.hiveKey == reg::HKEY{}) {
        reg::HKEY hiveKey{};
        if (!MountHive(state, &hiveKey)) {
            reporter.showMessage(MessageOf(StoreMessage::HiveNotLoaded));
            return;
        }
        if (!CheckAndWriteMarker(hiveKey, state.hiveCopy.isEmpty())) {
            reporter.showMessage(MessageOf(StoreMessage::OtherEngineMarker));
            reg::RegCloseKey(hiveKey);
            UnmountHive(state);
            return;
        }
        state.hiveKey = hiveKey;
    }

    LogLine(log, QStringLiteral("\r\n挂载注册表成功。开始检查Deployments\r\n"));
    LogLine(log, QStringLiteral("\r\n开始检查Components\r\n"));

    reg::HKEY components{};
    if (reg::RegOpenKeyEx(state.hiveKey, QStringLiteral("DerivedData\\Components"), 0,
                          reg::KEY_READ, &components) != reg::ERROR_SUCCESS) {
        reporter.showMessage(MessageOf(StoreMessage::ComponentsNotOpened));
        return;
    }
    ReadComponents(components, state, log);
    reg::RegCloseKey(components);

    reporter.onProgress(ProgressEvent::status(
        QStringLiteral("有超过%1项更新文件需要整理，如果你的硬盘性能比较差，这个过程可能会十分的"
                       "漫长。请耐心等待……")
            .arg(state.families.size() * 3)));

    LogLine(log, QStringLiteral("\r\n开始整理数据\r\n"));
    if (!FilterFamilies(state.families, reporter)) return;  // cancelled: no families
    LogLine(log, QStringLiteral("\r\n完成\r\n"));
    LogLine(log, closureName +
                     QStringLiteral("\r\n达到本机更新状态最小的更新列表(某些挂起的更新可能需要其他"
                                    "依赖更新)：\r\n"));
    LogLine(log, QStringLiteral("\r\n"));
}

void CloseComponentsHive(ComponentStoreState& state) {
    if (state.hiveKey != reg::HKEY{}) reg::RegCloseKey(state.hiveKey);
    state.hiveKey = reg::HKEY{};
    UnmountHive(state);
}

}  // namespace tw
