// String data of registry values comes from the target's hives: REG_SZ and REG_MULTI_SZ
// data of any length parses, and a list of strings written and read back is unchanged. The
// restart operations are read as pairs from such a list in the running system's hive (only
// read here: carrying them out would touch the host).
#include "platform/drives.h"
#include "platform/registry.h"
#include "platform/system.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace reg = tw::platform;

namespace {

// A running system tree of its own in a private state directory, with its hives.
bool SetUpRunningSystem() {
    static QTemporaryDir state(QDir::tempPath() + QStringLiteral("/tw-fuzz-state-XXXXXX"));
    if (!state.isValid()) return false;
    qputenv("TARNWICK_STATE_DIR", QFile::encodeName(state.path()));
    const QString tree = reg::RunningSystemTree();
    if (!QDir().mkpath(tree + QStringLiteral("/Windows/System32/config"))) return false;
    if (!reg::DriveMap::instance().setDrive(QLatin1Char('C'), tree)) return false;
    return reg::EnsureRunningSystemHives(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = SetUpRunningSystem();
    if (!ready) std::abort();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = reg::RegDataToString(bytes);
    if (text.contains(QChar(0)) || text.size() > bytes.size() / 2) std::abort();
    uint32_t dword = 0;
    if (reg::RegDataToDword(bytes, &dword) != (bytes.size() == 4)) std::abort();

    const QStringList strings = reg::RegDataToMultiString(bytes);
    for (const QString& s : strings)
        if (s.contains(QChar(0))) std::abort();
    // A list without empty strings (an empty one would end it) survives a round trip.
    if (!strings.contains(QString()) &&
        reg::RegDataToMultiString(reg::RegMultiStringData(strings)) != strings)
        std::abort();
    if (reg::RegDataToString(reg::RegStringData(text)) != text) std::abort();

    // The key stays open: closing a hive's last key would commit it to disk every time.
    static reg::HKEY key = [] {
        reg::HKEY opened{};
        reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE,
                            QStringLiteral("SYSTEM\\ControlSet001\\Control\\Session Manager"),
                            reg::KEY_ALL_ACCESS, &opened);
        return opened;
    }();
    if (key == reg::HKEY{}) std::abort();
    if (reg::RegSetValueEx(key, QStringLiteral("PendingFileRenameOperations"), reg::REG_MULTI_SZ,
                           bytes) == reg::ERROR_SUCCESS &&
        reg::PendingRestartOperations().size() != strings.size() / 2)
        std::abort();
    return 0;
}
