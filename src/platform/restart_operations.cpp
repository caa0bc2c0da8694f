// Operations for the next restart, kept where Windows keeps them: the REG_MULTI_SZ value
// PendingFileRenameOperations of the running system's SYSTEM hive, as pairs of source and
// destination ("\??\C:\path"); an empty destination means deletion, a destination starting
// with '!' replaces an existing file.
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"

#include <mutex>

namespace tw::platform {

namespace {

std::mutex restartMutex;

const QString kSessionManager = QStringLiteral("SYSTEM\\ControlSet001\\Control\\Session Manager");
const QString kPendingValue = QStringLiteral("PendingFileRenameOperations");
const QString kNtPrefix = QStringLiteral("\\??\\");

QString ToNtPath(const QString& path) {
    if (path.isEmpty()) return path;
    if (path.startsWith(QLatin1Char('!'))) return QLatin1Char('!') + kNtPrefix + path.mid(1);
    return kNtPrefix + path;
}

QString FromNtPath(const QString& path) {
    if (path.startsWith(QLatin1Char('!') + kNtPrefix))
        return QLatin1Char('!') + path.mid(1 + kNtPrefix.size());
    return path.startsWith(kNtPrefix) ? path.mid(kNtPrefix.size()) : path;
}

QStringList ReadPending() {
    UniqueKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return {};
    QStringList strings;
    RegQueryMultiString(key.get(), kPendingValue, &strings);
    return strings;
}

bool WritePending(const QStringList& strings) {
    UniqueKey key;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, KEY_ALL_ACCESS, key.put()) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS status = strings.isEmpty() ? RegDeleteValue(key.get(), kPendingValue)
                                       : RegSetMultiString(key.get(), kPendingValue, strings);
    if (status == ERROR_FILE_NOT_FOUND && strings.isEmpty()) status = ERROR_SUCCESS;
    // Requests must survive a crash right after they were made.
    if (status == ERROR_SUCCESS) status = RegFlushKey(key.get());
    const LSTATUS closed = key.reset();
    return status == ERROR_SUCCESS && closed == ERROR_SUCCESS;
}

QList<QPair<QString, QString>> Pairs(const QStringList& strings) {
    QList<QPair<QString, QString>> operations;
    for (qsizetype i = 0; i + 1 < strings.size(); i += 2)
        operations.append({FromNtPath(strings[i]), FromNtPath(strings[i + 1])});
    return operations;
}

}  // namespace

bool ScheduleRestartOperation(const QString& from, const QString& to) {
    if (from.isEmpty()) return false;
    std::lock_guard lock(restartMutex);
    QStringList strings = ReadPending();
    if (strings.size() % 2 != 0) strings.removeLast();
    strings << ToNtPath(from) << ToNtPath(to);
    return WritePending(strings);
}

QList<QPair<QString, QString>> PendingRestartOperations() {
    std::lock_guard lock(restartMutex);
    return Pairs(ReadPending());
}

int RunPendingRestartOperations() {
    std::lock_guard lock(restartMutex);
    const auto operations = Pairs(ReadPending());
    if (operations.isEmpty()) return 0;
    int done = 0;
    for (const auto& [from, to] : operations) {
        bool ok;
        if (to.isEmpty()) {
            ok = IsDirectory(from) ? RemoveDirectory(from) : DeleteFile(from);
        } else if (to.startsWith(QLatin1Char('!'))) {
            ok = MoveFile(from, to.mid(1), kMoveReplaceExisting);
        } else {
            ok = MoveFile(from, to);
        }
        done += ok ? 1 : 0;
    }
    WritePending({});
    return done;
}

}  // namespace tw::platform
