// Operations for the next restart, kept where Windows keeps them: the REG_MULTI_SZ value
// PendingFileRenameOperations of the running system's SYSTEM hive, as pairs of source and
// destination ("\??\C:\path"); an empty destination means deletion, a destination starting
// with '!' replaces an existing file. Beside it, PendingFileRenameVolumes holds one string per
// pair: the identity of the volume the source's drive was when the pair was recorded, so that
// a pair runs only on that volume, whichever folder or volume holds its letter later.
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system.h"

#include <mutex>
#include <vector>

namespace tw::platform {

namespace {

std::mutex restartMutex;

const QString kSessionManager = QStringLiteral("SYSTEM\\ControlSet001\\Control\\Session Manager");
const QString kPendingValue = QStringLiteral("PendingFileRenameOperations");
const QString kVolumesValue = QStringLiteral("PendingFileRenameVolumes");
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

QList<PendingRestartOperation> ReadPending() {
    UniqueKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return {};
    QStringList strings, volumes;
    RegQueryMultiString(key.get(), kPendingValue, &strings);
    RegQueryMultiString(key.get(), kVolumesValue, &volumes);
    QList<PendingRestartOperation> operations;
    for (qsizetype i = 0; i + 1 < strings.size(); i += 2)
        operations.append(
            {FromNtPath(strings[i]), FromNtPath(strings[i + 1]), volumes.value(i / 2)});
    return operations;
}

// An empty string would end a REG_MULTI_SZ list: a pair recorded without a volume keeps one
// that names none.
const QString kNoVolume = QStringLiteral("-");

bool WritePending(const QList<PendingRestartOperation>& operations) {
    UniqueKey key;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, KEY_ALL_ACCESS, key.put()) !=
        ERROR_SUCCESS)
        return false;
    QStringList strings, volumes;
    for (const PendingRestartOperation& operation : operations) {
        strings << ToNtPath(operation.from) << ToNtPath(operation.to);
        volumes << (operation.volume.isEmpty() ? kNoVolume : operation.volume);
    }
    LSTATUS status = ERROR_SUCCESS;
    for (const auto& [name, list] : {std::pair{kPendingValue, strings}, {kVolumesValue, volumes}}) {
        LSTATUS set = list.isEmpty() ? RegDeleteValue(key.get(), name)
                                     : RegSetMultiString(key.get(), name, list);
        if (set == ERROR_FILE_NOT_FOUND && list.isEmpty()) set = ERROR_SUCCESS;
        if (status == ERROR_SUCCESS) status = set;
    }
    // Requests must survive a crash right after they were made.
    if (status == ERROR_SUCCESS) status = RegFlushKey(key.get());
    const LSTATUS closed = key.reset();
    return status == ERROR_SUCCESS && closed == ERROR_SUCCESS;
}

bool CarryOut(const PendingRestartOperation& operation) {
    const QString& from = operation.from;
    const QString& to = operation.to;
    if (to.isEmpty()) return IsDirectory(from) ? RemoveDirectory(from) : DeleteFile(from);
    if (to.startsWith(QLatin1Char('!'))) return MoveFile(from, to.mid(1), kMoveReplaceExisting);
    return MoveFile(from, to);
}

}  // namespace

bool ScheduleRestartOperation(const QString& from, const QString& to) {
    if (from.isEmpty()) return false;
    const QString volume = DriveMap::instance().identityOf(DriveLetterOf(from));
    if (volume.isEmpty()) return false;
    std::lock_guard lock(restartMutex);
    QList<PendingRestartOperation> operations = ReadPending();
    operations.append({from, to, volume});
    return WritePending(operations);
}

QList<QPair<QString, QString>> PendingRestartOperations() {
    QList<QPair<QString, QString>> pairs;
    for (const PendingRestartOperation& operation : PendingRestartOperationsWithVolumes())
        pairs.append({operation.from, operation.to});
    return pairs;
}

QList<PendingRestartOperation> PendingRestartOperationsWithVolumes() {
    std::lock_guard lock(restartMutex);
    QList<PendingRestartOperation> operations = ReadPending();
    for (PendingRestartOperation& operation : operations)
        if (operation.volume == kNoVolume) operation.volume.clear();
    return operations;
}

int RunPendingRestartOperations() {
    std::lock_guard lock(restartMutex);
    const QList<PendingRestartOperation> operations = ReadPending();
    if (operations.isEmpty()) return 0;
    const DriveMap& map = DriveMap::instance();
    int done = 0;
    std::vector<char> keep(size_t(operations.size()), 0);
    std::vector<qsizetype> failed;
    for (qsizetype i = 0; i < operations.size(); ++i) {
        const PendingRestartOperation& operation = operations[i];
        const QString now = map.identityOf(DriveLetterOf(operation.from));
        if (operation.volume == kNoVolume || now.isEmpty() || now != operation.volume)
            keep[size_t(i)] = 1;
        else if (CarryOut(operation))
            ++done;
        else
            failed.push_back(i);
    }
    // A failed one whose source is gone (done otherwise, or by a later pair) has nothing left.
    for (const qsizetype i : failed)
        if (GetFileAttributes(operations[i].from) != kInvalidAttributes) keep[size_t(i)] = 1;
    QList<PendingRestartOperation> kept;
    for (qsizetype i = 0; i < operations.size(); ++i)
        if (keep[size_t(i)]) kept.append(operations[i]);
    if (kept.size() != operations.size()) WritePending(kept);
    return done;
}

int DropPendingRestartOperations(const QString& volume) {
    std::lock_guard lock(restartMutex);
    const QList<PendingRestartOperation> operations = ReadPending();
    QList<PendingRestartOperation> kept;
    for (const PendingRestartOperation& operation : operations)
        if (operation.volume != volume) kept.append(operation);
    const int dropped = int(operations.size() - kept.size());
    if (dropped > 0) WritePending(kept);
    return dropped;
}

}  // namespace tw::platform
