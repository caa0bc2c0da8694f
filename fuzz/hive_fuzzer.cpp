// Hive files come from the target. The bytes go into a memory file (no disk write per input)
// that is opened by path twice: by the loaded-image reader behind the registry, which is
// walked key by key with a write or two kept in memory, and by hivex itself.
#include "platform/registry_hive.h"
#include "platform/registry_image.h"

#include <hivex.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace reg = tw::platform;

namespace {

constexpr int kMaxDepth = 12;
constexpr int kMaxKeys = 2000;

// Every key reached from the root: names, values and their data, and a name lookup.
void WalkImage(reg::Hive& hive, reg::HiveNode node, int depth, int* budget) {
    if (depth > kMaxDepth || --*budget < 0) return;
    QString name;
    hive.keyName(node, &name);
    reg::ValueList values;
    if (hive.values(node, &values) == reg::ERROR_SUCCESS) {
        for (size_t i = 0; i < values.count && i < 256; ++i) {
            reg::ValueRef ref;
            if (hive.value(values, i, &ref) != reg::ERROR_SUCCESS) continue;
            QString valueName;
            hive.valueName(ref, &valueName);
            bool same = false;
            hive.valueNameIs(ref, valueName, &same);
            uint32_t type = 0;
            QByteArray data;
            hive.valueData(ref, &type, &data, 64);
            hive.valueData(ref, &type, &data);
        }
    }
    reg::LSTATUS status;
    reg::ChildList* list = hive.children(node, &status);
    if (!list) return;
    const std::vector<reg::HiveNode> nodes = list->nodes;  // the list may be dropped below
    for (size_t i = 0; i < nodes.size() && i < 64; ++i) {
        QString childName;
        if (hive.keyName(nodes[i], &childName) != reg::ERROR_SUCCESS) continue;
        reg::HiveNode found = 0;
        hive.findChild(node, childName, &found);
        WalkImage(hive, nodes[i], depth + 1, budget);
    }
}

void WalkHivex(hive_h* h, hive_node_h node, int depth, int* budget) {
    if (depth > kMaxDepth || --*budget < 0) return;
    free(hivex_node_name(h, node));
    if (hive_value_h* values = hivex_node_values(h, node)) {
        for (size_t i = 0; values[i] && i < 256; ++i) {
            free(hivex_value_key(h, values[i]));
            // hivex hands back the type as the file holds it, often no member of hive_type.
            hive_type type;
            size_t length;
            if (hivex_value_type(h, values[i], &type, &length) != 0) continue;
            uint32_t raw = 0;
            static_assert(sizeof(type) == sizeof(raw));
            std::memcpy(&raw, &type, sizeof raw);
            if (raw == hive_t_REG_SZ || raw == hive_t_REG_EXPAND_SZ) {
                free(hivex_value_string(h, values[i]));
            } else if (raw == hive_t_REG_MULTI_SZ) {
                if (char** strings = hivex_value_multiple_strings(h, values[i])) {
                    for (size_t j = 0; strings[j]; ++j) free(strings[j]);
                    free(strings);
                }
            } else {
                free(hivex_value_value(h, values[i], &type, &length));
            }
        }
        free(values);
    }
    if (hive_node_h* children = hivex_node_children(h, node)) {
        for (size_t i = 0; children[i] && i < 64; ++i) WalkHivex(h, children[i], depth + 1, budget);
        free(children);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("tarnwick-fuzz-hive", MFD_CLOEXEC);
    static const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    static std::mutex mutex;
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) std::abort();
        done += size_t(n);
    }

    reg::LSTATUS status = reg::ERROR_SUCCESS;
    if (auto hive = reg::Hive::open(path, nullptr, mutex, &status)) {
        std::lock_guard lock(hive->mutex());
        int budget = kMaxKeys;
        WalkImage(*hive, hive->root(), 0, &budget);
        // Writes are kept in memory until a commit, which is not made here.
        reg::HiveNode child = 0;
        if (hive->addChild(hive->root(), QStringLiteral("Fuzz"), &child) == reg::ERROR_SUCCESS) {
            hive->setValue(child, QStringLiteral("v"), 1, QByteArray("x\0\0\0", 4));
            budget = kMaxKeys;
            WalkImage(*hive, hive->root(), 0, &budget);
        }
        hive->setValue(hive->root(), QStringLiteral("w"), 4, QByteArray(4, '\1'));
        hive->markClosed();
    } else if (status == reg::ERROR_SUCCESS) {
        std::abort();  // no hive and no error
    }

    if (hive_h* h = hivex_open(path.toLocal8Bit().constData(), 0)) {
        int budget = kMaxKeys;
        WalkHivex(h, hivex_root(h), 0, &budget);
        hivex_close(h);
    }
    return 0;
}
