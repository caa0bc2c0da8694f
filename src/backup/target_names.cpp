/*
 * Loads the target's SOFTWARE hive under a temporary registry key, reads the product name and
 * edition, and unloads it again. Whatever cannot be read stays empty, and the caller gets no other
 * sign of failure.
 */
#include "backup/target_names.h"

#include "backup/image_record.h"
#include "platform/registry.h"
#include "toolkit/command_runner.h"

namespace tw {

namespace reg = tw::platform;

namespace {

constexpr uint32_t kValueBytes = 518;

// Leaves *text untouched when both attempts fail.
bool ReadText(reg::HKEY key, const QString& name, QString* text) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        QByteArray data;
        if (reg::RegQueryValueEx(key, name, nullptr, &data, kValueBytes) == reg::ERROR_SUCCESS) {
            *text = reg::RegDataToString(data);
            return true;
        }
    }
    return false;
}

}  // namespace

TargetNames ReadTargetNames(const QString& root) {
    TargetNames names;
    // Unloads what an earlier run may have left under t123, so that its names are not taken for
    // those of this root.
    UnloadSoftwareHive();
    LoadSoftwareHive(root);
    reg::UniqueKey key;
    // The load's result is not looked at here; without the key this open fails and all names stay
    // empty.
    if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE,
                          QStringLiteral("t123\\Microsoft\\Windows NT\\CurrentVersion"), 0,
                          reg::KEY_READ, key.put()) == reg::ERROR_SUCCESS) {
        QString product;
        if (ReadText(key.get(), QStringLiteral("ProductName"), &product)) {
            names.productName = product;
            QString edition;
            if (ReadText(key.get(), QStringLiteral("EditionID"), &edition)) {
                names.edition = edition;
                names.comparedName = product;
                names.displayName = DisplayNameOf(product, edition);
            }
        }
        key.reset();  // the hive unloads only once its last key is closed
    }
    UnloadSoftwareHive();
    return names;
}

}  // namespace tw
