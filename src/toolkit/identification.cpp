#include "toolkit/identification.h"

#include "platform/registry.h"
#include "platform/system.h"

#include <QHash>

#include <array>
#include <mutex>

namespace tw {

namespace reg = tw::platform;

namespace {

// What one value read may hold: 260 UTF-16 units.
constexpr uint32_t kValueBufferBytes = 260 * 2;

// Calls for mount names that hash alike take turns, so two roots with the same mount name
// never unload each other's hive.
std::mutex& MountNameLock(const QString& name) {
    static std::array<std::mutex, 32> locks;
    return locks[qHash(name) % locks.size()];
}

// A string value, read a second time when the first read fails.
bool ReadString(reg::HKEY key, const QString& name, QString* text) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        QByteArray data;
        if (reg::RegQueryValueEx(key, name, nullptr, &data, kValueBufferBytes) ==
            reg::ERROR_SUCCESS) {
            *text = reg::RegDataToString(data);
            return true;
        }
    }
    return false;
}

void ReadIdentity(reg::HKEY key, QString& productName, QString& version) {
    QString text;
    if (ReadString(key, QStringLiteral("ProductName"), &text)) {
        productName = text;
        if (ReadString(key, QStringLiteral("CSDVersion"), &text))
            productName += QLatin1Char(' ') + text;
    } else {
        productName = QStringLiteral("识别错误");
    }
    version = ReadString(key, QStringLiteral("CurrentVersion"), &text) ? text : QString();
}

bool IsRunningSystem(const QString& root) {
    return root.size() == 3 && root[0] == reg::RunningSystemRoot()[0];
}

}  // namespace

QString HiveMountName(const QString& root) {
    QString name = root.left(1) + QLatin1Char('_');
    for (qsizetype i = 2; i < root.size(); ++i) {
        const QChar c = root[i];
        name += (c == QLatin1Char('\\') || c == QLatin1Char(' ')) ? QChar(u'_') : c;
    }
    return name;
}

void IdentifySystem(const QString& root, QString& productName, QString& version) {
    reg::UniqueKey key;
    if (IsRunningSystem(root)) {
        if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE,
                              QStringLiteral("Software\\Microsoft\\Windows NT\\CurrentVersion"), 0,
                              reg::KEY_READ, key.put()) != reg::ERROR_SUCCESS)
            return;
        ReadIdentity(key.get(), productName, version);
        return;
    }

    const QString name = HiveMountName(root);
    std::lock_guard lock(MountNameLock(name));
    reg::RegUnLoadKey(reg::HKEY_USERS, name);  // a mount left by an earlier run
    if (reg::RegLoadKey(reg::HKEY_USERS, name,
                        root + QStringLiteral("Windows\\System32\\config\\software")) !=
        reg::ERROR_SUCCESS) {
        reg::RegUnLoadKey(reg::HKEY_USERS, name);
        return;
    }
    if (reg::RegOpenKeyEx(reg::HKEY_USERS,
                          name + QStringLiteral("\\Microsoft\\Windows NT\\CurrentVersion"), 0,
                          reg::KEY_READ, key.put()) != reg::ERROR_SUCCESS) {
        reg::RegUnLoadKey(reg::HKEY_USERS, name);
        return;
    }
    ReadIdentity(key.get(), productName, version);
    key.reset();  // the hive unloads only once its last key is closed
    reg::RegUnLoadKey(reg::HKEY_USERS, name);
}

}  // namespace tw
