// The Windows registry on hive files, with the Win32 calling conventions: predefined roots,
// hives mounted machine-wide under HKEY_LOCAL_MACHINE and HKEY_USERS, key handles, values
// enumerated by index, Windows status codes.
//
// HKLM\SOFTWARE and HKLM\SYSTEM are the running system's hives (C:\Windows\System32\config);
// HKCR is HKLM\SOFTWARE\Classes. Other hives are mounted with RegLoadKey; the mount table
// lives in the state directory and is shared with the reg console tool, so a mount made by
// one process (or left by one that died) is seen, and can be unloaded, by every other.
//
// Every call may be made from any thread. Writes are kept in memory and committed to the
// hive file atomically (temporary file, fsync, rename) about a second after they settle,
// at the latest when the hive's last key is closed or the hive is unloaded.
//
// The registry is built in layers, each calling only the ones below it and getting plain data
// back:
//   registry.cpp         this API: predefined roots, key handles and their open keys
//   registry_mounts.*    the hives in use (HiveMounts) over the machine-wide mount table
//   registry_hive.*      one open hive: its edits in memory, commits through hivex
//   registry_image.*     the hive file's bytes as loaded, checked once and read in place
// registry_status.h holds the status codes all of them share. A key handle names a place of
// HiveMounts; the API finds the place's hive there and works on its keys under the place's
// lock.
#pragma once

#include "platform/registry_status.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>

namespace tw::platform {

using REGSAM = uint32_t;

enum class HKEY : uintptr_t {};

inline constexpr HKEY HKEY_CLASSES_ROOT{0x80000000u};
inline constexpr HKEY HKEY_LOCAL_MACHINE{0x80000002u};
inline constexpr HKEY HKEY_USERS{0x80000003u};

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// RegCreateKeyEx dispositions.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Mounts the hive file (a Windows path) as root\subKey; root is HKLM or HKU. Fails with
// ERROR_SHARING_VIOLATION when the name is already mounted (also one left by a process that
// died: unload it first) or the file is already mounted under another name,
// ERROR_FILE_NOT_FOUND when the file is missing, ERROR_BADDB when it is not a valid hive,
// ERROR_INVALID_PARAMETER for another root or a name that is empty or holds '\'.
LSTATUS RegLoadKey(HKEY root, const QString& subKey, const QString& hiveFile);
// Commits and unmounts. ERROR_INVALID_PARAMETER when nothing is mounted under the name,
// ERROR_ACCESS_DENIED while a key of the hive is open (in this or another live process)
// and for the running system's own hives.
LSTATUS RegUnLoadKey(HKEY root, const QString& subKey);

// Opens key\subKey (subKey may be empty, or a path of several names separated by '\';
// names match case-insensitively). Writing needs KEY_SET_VALUE / KEY_CREATE_SUB_KEY in
// access. options is ignored (REG_OPTION_* as on Windows).
LSTATUS RegOpenKeyEx(HKEY key, const QString& subKey, uint32_t options, REGSAM access,
                     HKEY* result);
// RegOpenKeyEx with KEY_ALL_ACCESS.
LSTATUS RegOpenKey(HKEY key, const QString& subKey, HKEY* result);
// Opens or creates every missing key of the path.
LSTATUS RegCreateKeyEx(HKEY key, const QString& subKey, REGSAM access, HKEY* result,
                       uint32_t* disposition = nullptr);
LSTATUS RegCreateKey(HKEY key, const QString& subKey, HKEY* result);
// Closing the hive's last key commits pending writes; a failed commit is reported as
// ERROR_REGISTRY_IO_FAILED (the writes stay pending and are retried). Closing a predefined
// root succeeds; closing 0 or an unknown handle gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key);
// Commits the key's hive now.
LSTATUS RegFlushKey(HKEY key);

// Owns an open key and closes it when it goes: the usual form of a key kept for a scope.
// Predefined roots may be held too (closing them does nothing).
class UniqueKey {
  public:
    UniqueKey() = default;
    explicit UniqueKey(HKEY key) : key_(key) {}
    ~UniqueKey() { reset(); }
    UniqueKey(UniqueKey&& other) noexcept : key_(other.release()) {}
    UniqueKey& operator=(UniqueKey&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;

    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != HKEY{}; }
    // Closes the key held before and gives the place for an opening call's result.
    HKEY* put() {
        reset();
        return &key_;
    }
    // Gives the key up without closing it.
    HKEY release() { return std::exchange(key_, HKEY{}); }
    // Closes the key held (when there is one) and holds key instead; the status of closing.
    LSTATUS reset(HKEY key = HKEY{}) {
        const HKEY old = std::exchange(key_, key);
        return old == HKEY{} ? ERROR_SUCCESS : RegCloseKey(old);
    }

  private:
    HKEY key_{};
};

// Subkey names in the hive's order. nameCapacity counts characters with the terminating
// NUL, as Win32 does: a longer name gives ERROR_MORE_DATA. Past the end: ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumKey(HKEY key, uint32_t index, QString* name, uint32_t nameCapacity = kRegUnlimited);
// Values in the hive's order; type and data may be null. A name or data larger than its
// capacity gives ERROR_MORE_DATA (data is then left empty).
LSTATUS RegEnumValue(HKEY key, uint32_t index, QString* name, uint32_t* type, QByteArray* data,
                     uint32_t nameCapacity = kRegUnlimited, uint32_t dataCapacity = kRegUnlimited);
// The value named valueName ("" is the default value), matched case-insensitively.
LSTATUS RegQueryValueEx(HKEY key, const QString& valueName, uint32_t* type, QByteArray* data,
                        uint32_t dataCapacity = kRegUnlimited);
LSTATUS RegSetValueEx(HKEY key, const QString& valueName, uint32_t type, const QByteArray& data);
LSTATUS RegDeleteValue(HKEY key, const QString& valueName);
LSTATUS RegQueryInfoKey(HKEY key, uint32_t* subKeys, uint32_t* values);

// Data of the string types: UTF-16 little endian with the terminating NUL.
QByteArray RegStringData(const QString& text);
// REG_MULTI_SZ data: each string with its NUL, then one more NUL.
QByteArray RegMultiStringData(const QStringList& strings);
QByteArray RegDwordData(uint32_t value);
// Text of string data, up to its first NUL.
QString RegDataToString(const QByteArray& data);
// The strings of REG_MULTI_SZ data by its length: empty strings inside the list are kept
// (PendingFileRenameOperations holds them); only the final list terminator is dropped.
QStringList RegDataToMultiString(const QByteArray& data);
bool RegDataToDword(const QByteArray& data, uint32_t* value);

// Convenience forms of RegQueryValueEx / RegSetValueEx for the common types.
LSTATUS RegQueryString(HKEY key, const QString& valueName, QString* text);
LSTATUS RegQueryMultiString(HKEY key, const QString& valueName, QStringList* strings);
LSTATUS RegQueryDword(HKEY key, const QString& valueName, uint32_t* value);
LSTATUS RegSetString(HKEY key, const QString& valueName, const QString& text,
                     uint32_t type = REG_SZ);
LSTATUS RegSetMultiString(HKEY key, const QString& valueName, const QStringList& strings);
LSTATUS RegSetDword(HKEY key, const QString& valueName, uint32_t value);

// The system's message text of a status code ("拒绝访问。").
QString RegErrorText(LSTATUS status);

// Why the last registry call of this thread that failed did so, when the status does not say
// it all: a hive file the load check refused (the offset and what is wrong there), the
// system's error of a file that cannot be read, hivex's error of a commit. Empty when the
// failure has no more to it than its status. A call that succeeds leaves it as it is.
QString RegLastErrorReason();

// How long writes must settle before the background commit (default 1500 ms) and the
// longest a write may wait while writes keep coming (default 5000 ms). For tests.
void SetRegistryCommitDelays(int settleMilliseconds, int maximumMilliseconds);
// Commits every hive with pending writes now; false when a commit failed.
bool FlushAllHives();

// Creates the running system's SOFTWARE hive (with Microsoft\Windows NT\CurrentVersion and
// Classes) and SYSTEM hive (with Select and ControlSet001\Control\Session Manager) in
// C:\Windows\System32\config when they are missing. Existing files are left as they are.
bool EnsureRunningSystemHives(QString* error);

}  // namespace tw::platform
