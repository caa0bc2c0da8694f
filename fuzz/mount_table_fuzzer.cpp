// The table of mounted hives is a JSON file any process with the state directory may have
// written: any content reads as a list of mounts without fault, and lookups agree with it.
// The table is a link to a memory file, so an input costs no disk write.
#include "platform/registry_mounts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace reg = tw::platform;

namespace {

int OpenTable() {
    static QTemporaryDir state(QDir::tempPath() + QStringLiteral("/tw-fuzz-state-XXXXXX"));
    if (!state.isValid()) return -1;
    qputenv("TARNWICK_STATE_DIR", QFile::encodeName(state.path()));
    QDir().mkpath(state.path() + QStringLiteral("/registry"));
    const QString table = reg::MountTablePath();
    if (!table.startsWith(state.path())) return -1;
    const int fd = ::memfd_create("tarnwick-fuzz-mounts", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const QByteArray target = "/proc/self/fd/" + QByteArray::number(fd);
    if (::symlink(target.constData(), QFile::encodeName(table).constData()) != 0) return -1;
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = OpenTable();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    const QList<reg::HiveMount> mounts = reg::ListMounts();
    for (const reg::HiveMount& m : mounts) {
        if (m.root.isEmpty() || m.name.isEmpty()) std::abort();
        if (!reg::FindMount(m.root, m.name)) std::abort();
        for (const reg::MountHolder& holder : m.holders) reg::HolderAlive(holder);
    }
    return 0;
}
