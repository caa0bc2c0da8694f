// The table of mounted hives is a JSON file any process with the state directory may have
// written: any content reads as a list of mounts without fault, and lookups agree with it.
#include "platform/registry_mounts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace reg = tw::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir state(QDir::tempPath() + QStringLiteral("/tw-fuzz-state-XXXXXX"));
    static const QString table = [] {
        qputenv("TARNWICK_STATE_DIR", QFile::encodeName(state.path()));
        QDir().mkpath(state.path() + QStringLiteral("/registry"));
        return reg::MountTablePath();
    }();
    if (!state.isValid() || !table.startsWith(state.path())) std::abort();
    {
        QFile file(table);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const QList<reg::HiveMount> mounts = reg::ListMounts();
    for (const reg::HiveMount& m : mounts) {
        if (m.root.isEmpty() || m.name.isEmpty()) std::abort();
        if (!reg::FindMount(m.root, m.name)) std::abort();
        for (const reg::MountHolder& holder : m.holders) reg::HolderAlive(holder);
    }
    return 0;
}
