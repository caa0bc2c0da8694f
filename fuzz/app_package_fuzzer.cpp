// App package full names come from the target's WindowsApps folder and the registered
// packages. Input lines are folder names up to an empty line, then registered names.
#include "cleanup/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = text.indexOf(QLatin1String("\n\n"));
    QStringList folders = (split < 0 ? text : text.left(split)).split(QLatin1Char('\n'));
    QStringList registered =
        split < 0 ? QStringList() : text.mid(split + 2).split(QLatin1Char('\n'));
    folders.sort();
    registered.sort();

    std::vector<tw::AppPackageGroup> groups;
    for (const QString& name : folders) tw::GroupPackageName(groups, name);
    for (const tw::AppPackageGroup& group : groups)
        for (qsizetype i = 0; i < group.versions.size(); ++i) group.FullName(i);

    tw::SelectOldAppVersions(folders, registered);
    // Entries are rebuilt from the parts with an empty resource id. For folder names of that
    // form every entry is one of the folders.
    QStringList plain;
    for (const QString& name : folders) {
        std::vector<tw::AppPackageGroup> one;
        tw::GroupPackageName(one, name);
        if (one.size() == 1 && one[0].FullName(0) == name) plain << name;
    }
    for (const QString& name : tw::SelectOldAppVersions(plain, registered))
        if (!plain.contains(name)) std::abort();
    return 0;
}
