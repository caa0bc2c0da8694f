// The names of the target system a backup is made of and a restore compares with: its
// SOFTWARE hive mounted at HKLM\t123 through the reg tool.
#pragma once

#include <QString>

namespace tw {

struct TargetNames {
    QString productName;   // "ProductName"
    QString edition;       // "EditionID", set only when the product name was read too
    QString comparedName;  // the product name when both were read: the image's NAME
    QString displayName;   // product name with the edition in Chinese, when both were read
};

// Runs "reg unload hklm\t123", "reg load hklm\t123 "<root>Windows\System32\config\software"",
// reads the two values (each tried twice, at most 518 bytes) and unloads the hive again.
TargetNames ReadTargetNames(const QString& root);

}  // namespace tw
