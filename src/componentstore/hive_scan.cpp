#include "componentstore/hive_scan.h"

#include "componentstore/family_merger.h"
#include "componentstore/retention.h"
#include "componentstore/store_messages.h"

#include <QByteArray>
#include <QCoreApplication>

#include <memory>
#include <utility>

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

// Checks the engine marker and writes ours. False when a different engine has marked the
// target.
bool CheckAndWriteMarker(reg::HKEY hiveKey, bool write) {
    reg::UniqueKey versions;
    bool writable = write;
    if (!write ||
        reg::RegOpenKeyEx(hiveKey, QStringLiteral("ServicingStackVersions"), 0,
                          reg::KEY_READ | reg::KEY_SET_VALUE,
                          versions.put()) != reg::ERROR_SUCCESS) {
        writable = false;  // a read-only hive is still checked
        if (reg::RegOpenKeyEx(hiveKey, QStringLiteral("ServicingStackVersions"), 0, reg::KEY_READ,
                              versions.put()) != reg::ERROR_SUCCESS)
            return true;
    }
    QByteArray data;
    reg::LSTATUS status =
        reg::RegQueryValueEx(versions.get(), kMarkerName, nullptr, &data, kMarkerCapacity);
    if (status == reg::ERROR_MORE_DATA)  // longer than the buffer, but present
        status = reg::RegQueryValueEx(versions.get(), kMarkerName, nullptr, &data);
    if (status == reg::ERROR_SUCCESS) {
        const QString marker = reg::RegDataToString(data);
        if (!marker.startsWith(QLatin1Char('W'))) return false;
    }
    if (writable)
        reg::RegSetValueEx(versions.get(), kMarkerName, reg::REG_SZ,
                           reg::RegStringData(kMarkerData));
    return true;
}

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
        int32_t flag = 0;
        bool identityFound = false;
        {
            reg::UniqueKey subkey;
            if (reg::RegOpenKeyEx(components, b.keyName, 0, reg::KEY_READ, subkey.put()) !=
                reg::ERROR_SUCCESS)
                continue;
            ReadVersionValues(subkey.get(), b, &flag, &identityFound);
        }
        // Of the identity only the part before its first comma counts.
        const qsizetype comma = identityFound ? b.identityData.indexOf(',') : -1;
        batch->add(b.keyName, identityFound,
                   QByteArrayView(b.identityData).first(comma < 0 ? b.identityData.size() : comma),
                   flag);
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
        reg::UniqueKey hiveKey;
        if (!MountHive(state, hiveKey.put())) {
            reporter.showMessage(MessageOf(StoreMessage::HiveNotLoaded));
            return;
        }
        if (!CheckAndWriteMarker(hiveKey.get(), state.hiveCopy.isEmpty())) {
            reporter.showMessage(MessageOf(StoreMessage::OtherEngineMarker));
            hiveKey.reset();  // the hive unloads only once its last key is closed
            UnmountHive(state);
            return;
        }
        state.hiveKey = hiveKey.release();
    }

    LogLine(log, QStringLiteral("\r\n挂载注册表成功。开始检查Deployments\r\n"));
    LogLine(log, QStringLiteral("\r\n开始检查Components\r\n"));

    {
        reg::UniqueKey components;
        if (reg::RegOpenKeyEx(state.hiveKey, QStringLiteral("DerivedData\\Components"), 0,
                              reg::KEY_READ, components.put()) != reg::ERROR_SUCCESS) {
            reporter.showMessage(MessageOf(StoreMessage::ComponentsNotOpened));
            return;
        }
        ReadComponents(components.get(), state, log);
    }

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
    reg::UniqueKey(std::exchange(state.hiveKey, reg::HKEY{})).reset();
    UnmountHive(state);
}

}  // namespace tw
