#include "streamline/classification.h"

#include "platform/files.h"
#include "streamline/inf_version.h"
#include "streamline/text_lines.h"

#include <algorithm>
#include <utility>

namespace tw {

namespace {

// Moves family i of from into the group of that name of category (AddGroup).
void MoveToGroup(QList<ComponentFamily>& from, qsizetype i, StreamlineCategory& category,
                 const QString& groupName) {
    AddGroup(category, {groupName, {from[i]}});
    RemoveFamilyAt(from, i);
}

void AppendIfNotEmpty(QList<StreamlineCategory>& categories, StreamlineCategory category) {
    if (!category.groups.isEmpty()) categories.append(std::move(category));
}

// The characters of text after marker up to the first of stops, or the end.
QString After(const QString& text, qsizetype markerEnd, QStringView stops) {
    qsizetype end = markerEnd;
    while (end < text.size() && !stops.contains(text[end])) ++end;
    return text.sliced(markerEnd, end - markerEnd);
}

bool IsOwnProvider(const QString& provider) {
    return provider == QLatin1String("v_ms") || provider == QLatin1String("ms") ||
           provider == QLatin1String("microsoft") || provider == QLatin1String("manu") ||
           provider.contains(QLatin1String("msft")) || provider.contains(QLatin1String("mfg"));
}

// The first INF file of the folder in the order Windows lists a folder (names compared
// upper-cased), or empty. A link counts as a file (one that cannot be opened).
QString FirstInfFile(const QString& folder) {
    std::vector<platform::FindEntry> entries;
    if (!platform::FindFiles(folder + QStringLiteral("\\*.inf"), &entries)) return {};
    const platform::FindEntry* first = nullptr;
    for (const platform::FindEntry& e : entries) {
        if (e.isFolder()) continue;
        if (!first || e.name.toUpper() < first->name.toUpper()) first = &e;
    }
    return first ? folder + u'\\' + first->name : QString();
}

void ClassifyDrivers(StreamlineState& state, ScanLog& log, const std::function<void()>& notice) {
    StreamlineCategory category{QStringLiteral("驱动"), {}};
    bool unreadable = false;
    for (qsizetype i = state.drivers.size() - 1; i >= 0; --i) {
        const ComponentFamily& family = state.drivers[i];
        const QString folder = state.root + QStringLiteral("Windows\\WinSxS\\") +
                               family.FolderName(family.versionCount() - 1);
        const QString inf = IsSafePathComponent(family.FolderName(family.versionCount() - 1))
                                ? FirstInfFile(folder)
                                : QString();
        if (inf.isEmpty()) continue;  // stays a driver whose class is not known
        InfVersionReader reader;
        if (!ForEachTextLine(inf, [&reader](const QString& line) { return reader.feed(line); })) {
            LogLine(log, QStringLiteral("该文件无法打开！") + inf + QStringLiteral("\r\n"));
            unreadable = true;
            continue;
        }
        const InfVersion& version = reader.result();
        if (!version.provider) {
            LogLine(log, QStringLiteral("该文件无法识别Provider！") + inf + QStringLiteral("\r\n"));
            unreadable = true;
            RemoveFamilyAt(state.drivers, i);
            continue;
        }
        if (IsOwnProvider(*version.provider)) {
            RemoveFamilyAt(state.drivers, i);
            continue;
        }
        MoveToGroup(state.drivers, i, category, version.className.value_or(QString()));
    }
    if (unreadable && notice) notice();

    static const std::pair<const char16_t*, const char16_t*> kKnownClasses[] = {
        {u"hdc", u"硬盘控制器"},          {u"display", u"显示适配器"},
        {u"modem", u"调制解调器"},        {u"usb", u"USB 驱动"},
        {u"printer", u"打印机驱动"},      {u"image", u"摄像头驱动"},
        {u"scsiadapter", u"SCSI 适配器"}, {u"system", u"系统设备"},
    };
    qsizetype front = 0;
    for (const auto& [className, shownName] : kKnownClasses) {
        for (qsizetype g = 0; g < category.groups.size(); ++g) {
            if (category.groups[g].name != QStringView(className)) continue;
            category.groups[g].name = QString::fromUtf16(shownName);
            if (front < category.groups.size()) category.groups.swapItemsAt(g, front++);
            break;
        }
    }
    AppendIfNotEmpty(state.categories, std::move(category));
}

}  // namespace

void AddGroup(StreamlineCategory& category, StreamlineGroup group) {
    for (qsizetype g = category.groups.size() - 1; g >= 0; --g) {
        if (category.groups[g].name == group.name) {
            category.groups[g].members.append(group.members);
            return;
        }
    }
    category.groups.append(std::move(group));
}

QString FamilyKey(const ComponentFamily& family) {
    return family.identityName.isEmpty() ? family.name : family.identityName;
}

void ClassifyComponents(StreamlineState& state, ScanLog& log, const std::function<void()>& notice) {
    QList<ComponentFamily>& pool = state.pool;
    state.chosen.clear();
    LogLine(log, QStringLiteral("开始筛选驱动文件\r\n"));
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        if (!pool[i].name.endsWith(QLatin1String(".inf"))) continue;
        state.drivers.append(pool[i]);
        RemoveFamilyAt(pool, i);
    }
    LogLine(log, QStringLiteral("筛选驱动文件成功，开始将驱动分类\r\n"));
    ClassifyDrivers(state, log, notice);
    LogLine(log, QStringLiteral("驱动文件分类成功，开始挑选语言文件\r\n"));

    StreamlineCategory languages{QStringLiteral("语言"), {}};
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QString& culture = pool[i].culture;
        if (culture == QLatin1String("none") || culture == QLatin1String("zh-cn") ||
            culture == QLatin1String("en-us"))
            continue;
        const QString group = culture;
        MoveToGroup(pool, i, languages, group);
    }
    AppendIfNotEmpty(state.categories, std::move(languages));
    LogLine(log, QStringLiteral("语言文件挑选完成，开始字体文件\r\n"));

    StreamlineCategory fonts{QStringLiteral("字体"), {}};
    static const QString trueType = QStringLiteral("microsoft-windows-font-truetype-");
    static const QString coreFonts = QStringLiteral("microsoft-windows-b..core-fonts-");
    static const QStringList neverOffered = {"tahoma", "simsun", "simsunb",
                                             "simkai", "simhei", "simfang"};
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QString& name = pool[i].name;
        if (name.startsWith(trueType)) {
            const QString font = name.mid(trueType.size());
            if (neverOffered.contains(font))
                RemoveFamilyAt(pool, i);
            else
                MoveToGroup(pool, i, fonts, font);
        } else if (name.startsWith(coreFonts)) {
            const QString font = name.mid(coreFonts.size());
            if (font != QLatin1String("chs-boot") && font != QLatin1String("eng-boot"))
                MoveToGroup(pool, i, fonts, font);
        }
    }
    AppendIfNotEmpty(state.categories, std::move(fonts));

    StreamlineCategory inputMethods{QStringLiteral("输入法"), {}};
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QString key = FamilyKey(pool[i]);
        const qsizetype at = key.indexOf(QLatin1String("-ime-"));
        if (at >= 0) MoveToGroup(pool, i, inputMethods, After(key, at + 5, u"-"));
    }
    AppendIfNotEmpty(state.categories, std::move(inputMethods));

    StreamlineCategory programs{QStringLiteral("不常用的程序"), {}};
    const std::pair<const char16_t*, std::function<bool(const ComponentFamily&)>> kPrograms[] = {
        {u"自然语言",
         [](const ComponentFamily& f) { return FamilyKey(f).contains("naturallanguage6"); }},
        {u"轻松传送",
         [](const ComponentFamily& f) {
             return f.identityName == QLatin1String("microsoft-windows-migrationwizardapplication");
         }},
        {u"语音控制",
         [](const ComponentFamily& f) {
             const QString key = FamilyKey(f);
             return key == QLatin1String("microsoft-windows-shenzhouttsvoicecommon") ||
                    key.contains(QLatin1String("speech"));
         }},
        {u"Windows Mail（会影响Outlook的正常使用）",
         [](const ComponentFamily& f) {
             const QString key = FamilyKey(f);
             return key.startsWith(QLatin1String("microsoft-windows-wab-")) ||
                    key.contains(QLatin1String("-mail-"));
         }},
        {u"Windows Defender",
         [](const ComponentFamily& f) { return FamilyKey(f).contains("-defender-"); }},
    };
    for (const auto& [groupName, belongs] : kPrograms) {
        StreamlineGroup group{QString::fromUtf16(groupName), {}};
        for (qsizetype i = pool.size() - 1; i >= 0; --i) {
            if (!belongs(pool[i])) continue;
            group.members.append(pool[i]);
            RemoveFamilyAt(pool, i);
        }
        if (!group.members.isEmpty()) AddGroup(programs, std::move(group));
    }
    AppendIfNotEmpty(state.categories, std::move(programs));

    StreamlineCategory tablet{QStringLiteral("TabletPC（删除后会无法使用Metro App）"), {}};
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        const QString key = FamilyKey(pool[i]);
        const qsizetype at = key.indexOf(QLatin1String("-tabletpc-"));
        if (at >= 0) MoveToGroup(pool, i, tablet, After(key, at + 10, u"-_."));
    }
    AppendIfNotEmpty(state.categories, std::move(tablet));
}

}  // namespace tw
