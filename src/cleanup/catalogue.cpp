#include "cleanup/catalogue.h"

#include "componentstore/component_family.h"
#include "platform/files.h"
#include "platform/registry.h"

#include <QtGlobal>

#include <algorithm>
#include <utility>

namespace tw {

namespace fs = tw::platform;

namespace {

struct ItemDefinition {
    const char16_t* name;
    const char16_t* relativePath;
    uint32_t flags;
    const char16_t* patternText;
    const char16_t* description;
};

// clang-format off
const ItemDefinition kFixedItems[kFixedItemCount] = {
    {u"被淘汰的更新文件", u"Windows\\WinSxS", 0x18, u"",
     u"Windows更新后淘汰的老文件，可以安全删除。另外该占用空间的结果可能不准确，仅供参考。因为涉及到大量硬链接，无法精确判断到底占用了多少空间。"},
    {u"被清理的老版本系统文件", u"LDR_File_BackUp", 0x07, u"",
     u"Tarnwick在清理系统后转移出来的老版本系统文件，工具为了防止个别RP不好的人。因此没有直接删除他们，而是将他们暂时的转移到别的目录，等确定安全后再将其删除！"},
    {u"被转移的精简文件", u"精简备份文件", 0x07, u"",
     u"Tarnwick精简系统后的备份文件，所以暂时将其保留，等确定安全后再将其删除！"},
    {u"更新备份文件", u"Windows\\WinSxS\\Backup", 0x13, u"",
     u"Windows更新时产生的备份文件，可以安全删除，将会零字节化里面的文件。"},
    {u"Office安装源", u"MSOCache", 0x07, u"",
     u"安装Office时留下的安装文件，可以安全删除。如果下次需要添加组建，可以再次从安装包释放该文件（2010以及2013可以安全删除~）。"},
    {u"Visual Studio安装源", u"ProgramData\\Package Cache", 0x07, u"",
     u"安装Visual Studio时留下的安装文件，可以安全删除。如果下次需要添加组建，可以再次从安装包释放该文件。"},
    {u"Update修复备份文件", u"Windows\\softwaredistribution.bak", 0x17, u"",
     u"系统更新在修复更新功能的时候留下的备份文件。可以安全删除，不过我建议你把更新记录缓冲也删除，这样才彻底。"},
    {u"临时更新文件", u"Windows\\WinSxS\\Temp", 0x13, u"",
     u"Windows更新时产生的临时文件，可以安全删除。"},
    {u"系统日志", u"Windows\\Logs", 0x13, u"",
     u"Windows运行时产生的日志文件。"},
    {u"更新临时解压文件残留", u"Windows\\WinSxS\\InstallTemp", 0x13, u"",
     u"Windows更新时产生的临时解压文件，可以安全删除。"},
    {u"Installer临时解压目录", u"Windows\\Installer\\$PatchCache$", 0x07, u"",
     u"Installer制作的临时安装包产生的解压目录，可以安全删除。但是在电脑上使用一些苹果的软件的人注意了，删除之后会造成苹果的软件无法删除以及更新。"},
    {u"更新记录缓冲", u"Windows\\WinSxS\\ManifestCache", 0x03, u"",
     u"Windows在检查更新时产生的文件，可以安全删除，但是下次检查更新又会再次产生，而且会减慢更新检查速度，因此推荐封装系统的时候使用，平常使用的系统不要删除。另外，如果你检查更新遇到错误，可以尝试删除该文件，可以修复大多数检查错误问题。"},
    {u"系统更新安装文件", u"Windows\\SoftwareDistribution\\Download", 0x07, u"",
     u"Windows下载的更新安装包都会存在在这里（包括Metro App安装包），可以安全删除。但是对于Windows 8删除之后会大大减慢Metro App的更新速度。"},
    {u"核心态临时文件", u"Windows\\System32\\config", 0x11, u"*.TM.blf|*.TMContainer0000000000000000000*.regtrans-ms|",
     u"*.TM.blf,以及*.TMContainer0000000000000000000*.regtrans-ms，这些文件，拥有核心权限的进程产生，可以安全删除。"},
    {u"英伟达驱动安装源", u"Program Files\\NVIDIA Corporation\\Installer2", 0x07, u"",
     u"安装英伟达驱动时留下的安装文件，可以安全删除。"},
    {u"Adobe安装源", u"Program Files (x86)\\Adobe\\Acrobat 11.0\\Setup files", 0x07, u"",
     u"安装Adobe时留下的安装文件，可以安全删除。"},
    {u"英伟达外语文件", u"Windows\\Help\\nvcpl", 0x11, u"*.chm|*chs.chm^",
     u"安装英伟达驱动时，还会安装其他外语帮助文件，可以安全删除他们。"},
};

const ItemDefinition kOldAppVersionsItem =
    {u"老版本Metro App（有风险）", u"Program Files\\WindowsApps", 0x0F, u"",
     u"Windows 8/RT系统在升级Metro App时留下的的老版本文件，可以安全的删除他们。"};
// clang-format on

const QString kPackagesKey = QStringLiteral(
    "Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages");

std::unique_ptr<CleanupItem> MakeItem(const QString& root, const ItemDefinition& definition) {
    return std::make_unique<CleanupItem>(
        root + QString::fromUtf16(definition.relativePath), QString::fromUtf16(definition.name),
        QString::fromUtf16(definition.description), definition.flags,
        QString::fromUtf16(definition.patternText));
}

bool SamePackage(const AppPackageGroup& a, const AppPackageGroup& b) {
    return a.name == b.name && a.arch == b.arch && a.publisherId == b.publisherId;
}

// Removes group i by moving the last group into its place.
void RemoveGroupAt(std::vector<AppPackageGroup>& groups, size_t i) {
    if (i + 1 != groups.size()) groups[i] = std::move(groups.back());
    groups.pop_back();
}

}  // namespace

Catalogue BuildCatalogue(const QString& root) {
    Catalogue catalogue;
    catalogue.reserve(kFixedItemCount + 1);
    for (const ItemDefinition& definition : kFixedItems)
        catalogue.push_back(MakeItem(root, definition));
    return catalogue;
}

bool WantsOldAppVersionsItem(const QString& version, bool online) {
    return online && version == QLatin1String("6.2");
}

QString AppPackageGroup::FullName(qsizetype i) const {
    return name + QLatin1Char('_') + versions.value(i) + QLatin1Char('_') + arch +
           QStringLiteral("__") + publisherId;
}

void GroupPackageName(std::vector<AppPackageGroup>& groups, const QString& fullName) {
    const qsizetype length = fullName.size();
    if (length <= 15) return;
    const QChar underscore = QLatin1Char('_');
    const qsizetype archStart = fullName.lastIndexOf(underscore, length - 16);
    if (archStart <= 0) return;
    const qsizetype archEnd = fullName.indexOf(underscore, archStart + 1);
    if (archEnd < 0) return;
    const qsizetype versionStart = fullName.lastIndexOf(underscore, archStart - 1);
    if (versionStart < 0) return;

    AppPackageGroup found;
    found.publisherId = fullName.right(13);
    found.arch = fullName.mid(archStart + 1, archEnd - archStart - 1);
    found.name = fullName.left(versionStart);
    const QString version = fullName.mid(versionStart + 1, archStart - versionStart - 1);

    for (size_t i = groups.size(); i-- > 0;) {
        AppPackageGroup& group = groups[i];
        if (group.name != found.name || group.publisherId != found.publisherId) break;
        if (group.arch == found.arch) {
            group.versions << version;
            return;
        }
    }
    found.versions << version;
    groups.push_back(std::move(found));
}

QStringList SelectOldAppVersions(const QStringList& folderNames,
                                 const QStringList& registeredNames) {
    std::vector<AppPackageGroup> folders;
    std::vector<AppPackageGroup> registered;
    std::vector<AppPackageGroup> old;
    for (const QString& name : folderNames) GroupPackageName(folders, name);
    for (const QString& name : registeredNames) GroupPackageName(registered, name);

    for (const AppPackageGroup& r : registered) {
        for (size_t j = folders.size(); j-- > 0;) {
            AppPackageGroup& f = folders[j];
            if (!SamePackage(r, f)) continue;
            if (r.versions.last() == f.versions.last() && f.versions.size() > 1) {
                f.versions.removeLast();
                old.push_back(std::move(f));
            }
            RemoveGroupAt(folders, j);
        }
    }

    QStringList entries;
    for (const auto* list : {&folders, &old}) {
        for (const AppPackageGroup& group : *list)
            for (qsizetype i = 0; i < group.versions.size(); ++i) entries << group.FullName(i);
    }
    return entries;
}

void AddOldAppVersionsItem(Catalogue& catalogue, const QString& root, QStringList* skipped) {
    auto skip = [skipped](const QString& name) {
        qWarning("old app versions: package name skipped: %s", qPrintable(name));
        if (skipped) *skipped << name;
    };

    auto item = MakeItem(root, kOldAppVersionsItem);

    QStringList folderNames;
    std::vector<fs::FindEntry> found;
    if (fs::FindFiles(item->path + QStringLiteral("\\*"), &found)) {
        for (const fs::FindEntry& entry : found) {
            if (entry.kind != fs::EntryKind::Folder) continue;
            if (IsSafePathComponent(entry.name))
                folderNames << entry.name;
            else
                skip(entry.name);
        }
    }

    QStringList registeredNames;
    fs::UniqueKey packages;
    if (fs::RegOpenKeyEx(fs::HKEY_CLASSES_ROOT, kPackagesKey, 0, fs::KEY_READ, packages.put()) ==
        fs::ERROR_SUCCESS) {
        QString name;
        for (uint32_t index = 0;
             fs::RegEnumKey(packages.get(), index, &name, fs::kRegUnlimited) == fs::ERROR_SUCCESS;
             ++index)
            registeredNames << name;
    }

    // The grouping relies on the order NTFS and the registry keep names in (upper-cased,
    // so case-insensitive); a host folder lists in no particular order.
    auto byName = [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    };
    std::sort(folderNames.begin(), folderNames.end(), byName);
    std::sort(registeredNames.begin(), registeredNames.end(), byName);

    for (const QString& entry : SelectOldAppVersions(folderNames, registeredNames)) {
        if (IsSafePathComponent(entry))
            item->AddEntry(entry);
        else
            skip(entry);
    }
    catalogue.push_back(std::move(item));
}

}  // namespace tw
