#include "streamline/classification.h"

#include "platform/files.h"
#include "streamline/inf_version.h"
#include "streamline/text_lines.h"
#include "toolkit/tasks.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace tw {

namespace {

// The order key of a name: the name upper-cased (QString::toUpper) as bytes that compare as
// its UTF-16 units compare, an ASCII unit as itself and any other as three bytes from 0x80 up.
void AppendOrderKey(QStringView name, std::string* key) {
    const qsizetype n = name.size();
    const char16_t* units = reinterpret_cast<const char16_t*>(name.data());
    qsizetype ascii = 0;
    while (ascii < n && units[ascii] < 0x80) ++ascii;
    if (ascii == n) {
        const size_t at = key->size();
        key->resize(at + size_t(n));
        char* out = key->data() + at;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t u = units[i];
            out[i] = char(u >= u'a' && u <= u'z' ? u - (u'a' - u'A') : u);
        }
        return;
    }
    for (QChar c : name.toString().toUpper()) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            key->push_back(char(u));
        } else {
            key->push_back(char(0x80 | (u >> 14)));
            key->push_back(char(0x80 | ((u >> 7) & 0x7F)));
            key->push_back(char(0x80 | (u & 0x7F)));
        }
    }
}

struct OrderKey {
    const char* bytes;
    uint32_t size;
    uint32_t index;  // breaks ties: the order is the stable one
};

bool operator<(const OrderKey& a, const OrderKey& b) {
    const int c = std::memcmp(a.bytes, b.bytes, std::min(a.size, b.size));
    if (c != 0) return c < 0;
    if (a.size != b.size) return a.size < b.size;
    return a.index < b.index;
}

constexpr size_t kKeysPerBlock = 2048;

// Sorts the keys on parallel workers: blocks sorted, then merged pairwise.
void SortKeys(std::vector<OrderKey>* keys) {
    const size_t n = keys->size();
    const size_t blocks = (n + kKeysPerBlock - 1) / kKeysPerBlock;
    ParallelFor(int64_t(blocks), [keys, n](int64_t b) {
        const auto begin = keys->begin() + ptrdiff_t(size_t(b) * kKeysPerBlock);
        std::sort(begin, keys->begin() + ptrdiff_t(std::min(n, size_t(b + 1) * kKeysPerBlock)));
    });
    std::vector<OrderKey> other(n);
    std::vector<OrderKey>*from = keys, *to = &other;
    for (size_t width = kKeysPerBlock; width < n; width *= 2) {
        const size_t pairs = (n + 2 * width - 1) / (2 * width);
        ParallelFor(int64_t(pairs), [from, to, width, n](int64_t p) {
            const size_t lo = size_t(p) * 2 * width, mid = std::min(n, lo + width),
                         hi = std::min(n, lo + 2 * width);
            std::merge(from->begin() + ptrdiff_t(lo), from->begin() + ptrdiff_t(mid),
                       from->begin() + ptrdiff_t(mid), from->begin() + ptrdiff_t(hi),
                       to->begin() + ptrdiff_t(lo));
        });
        std::swap(from, to);
    }
    if (from != keys) *keys = std::move(*from);
}

}  // namespace

void SortAsListed(std::vector<platform::NameListing::Entry>* entries) {
    const size_t n = entries->size();
    const size_t blocks = (n + kKeysPerBlock - 1) / kKeysPerBlock;
    // Each block's keys in bytes of its own, made on parallel workers.
    std::vector<std::string> bytes(blocks);
    std::vector<OrderKey> keys(n);
    const int64_t failed = ParallelFor(int64_t(blocks), [&](int64_t b) {
        const size_t begin = size_t(b) * kKeysPerBlock, end = std::min(n, begin + kKeysPerBlock);
        std::string& block = bytes[size_t(b)];
        size_t size = 0;
        for (size_t i = begin; i < end; ++i) size += size_t((*entries)[i].name.size());
        block.reserve(size);
        std::vector<size_t> ends;
        ends.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
            AppendOrderKey((*entries)[i].name, &block);
            ends.push_back(block.size());
        }
        for (size_t i = begin, at = 0; i < end; ++i) {
            const size_t keyEnd = ends[i - begin];
            keys[i] = {block.data() + at, uint32_t(keyEnd - at), uint32_t(i)};
            at = keyEnd;
        }
    });
    if (failed > 0) throw std::bad_alloc();
    SortKeys(&keys);
    std::vector<platform::NameListing::Entry> sorted;
    sorted.reserve(n);
    for (const OrderKey& key : keys) sorted.push_back((*entries)[key.index]);
    *entries = std::move(sorted);
}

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

// The first INF file of the folder in the order Windows lists a folder, or empty. A link
// counts as a file (one that cannot be opened).
QString FirstInfFile(const QString& folder) {
    platform::NameListing listing;
    if (!platform::ListNames(folder, u".inf", &listing)) return {};
    std::vector<platform::NameListing::Entry>& entries = listing.entries;
    std::erase_if(entries, [](const platform::NameListing::Entry& e) { return e.isFolder(); });
    if (entries.empty()) return {};
    SortAsListed(&entries);
    return folder + u'\\' + entries.front().name.toString();
}

// What a driver family's folder says: its first INF file (empty when it has none), whether
// that could be read, and its [version] section.
struct DriverInf {
    QString path;
    bool read = false;
    InfVersion version;
};

DriverInf ReadDriverInf(const QString& root, const ComponentFamily& family) {
    DriverInf inf;
    const QString folderName = family.FolderName(family.versionCount() - 1);
    if (!IsSafePathComponent(folderName)) return inf;
    inf.path = FirstInfFile(root + QStringLiteral("Windows\\WinSxS\\") + folderName);
    if (inf.path.isEmpty()) return inf;
    InfVersionReader reader;
    inf.read =
        ForEachTextLine(inf.path, [&reader](const QString& line) { return reader.feed(line); });
    inf.version = reader.result();
    return inf;
}

void ClassifyDrivers(StreamlineState& state, ScanLog& log, const std::function<void()>& notice) {
    StreamlineCategory category{QStringLiteral("驱动"), {}};
    bool unreadable = false;
    // The folders are looked at on parallel workers; the families are then taken in order.
    std::vector<DriverInf> infs(size_t(state.drivers.size()));
    if (ParallelFor(int64_t(infs.size()), [&](int64_t i) {
            infs[size_t(i)] = ReadDriverInf(state.root, state.drivers[qsizetype(i)]);
        }) > 0)
        throw std::bad_alloc();
    // Taken from the end, the family at i is always the one found there at first.
    for (qsizetype i = state.drivers.size() - 1; i >= 0; --i) {
        const DriverInf& inf = infs[size_t(i)];
        if (inf.path.isEmpty()) continue;  // stays a driver whose class is not known
        if (!inf.read) {
            LogLine(log, QStringLiteral("该文件无法打开！") + inf.path + QStringLiteral("\r\n"));
            unreadable = true;
            continue;
        }
        const InfVersion& version = inf.version;
        if (!version.provider) {
            LogLine(log,
                    QStringLiteral("该文件无法识别Provider！") + inf.path + QStringLiteral("\r\n"));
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

// The name rules after the drivers, in their order. A family still in the pool when a rule's
// turn comes leaves it when the rule matches; programs have one rule per group.
constexpr int kLanguageRule = 0, kFontRule = 1, kInputMethodRule = 2, kProgramRule = 3,
              kProgramRules = 5, kTabletRule = kProgramRule + kProgramRules, kNoRule = -1;

struct ProgramRule {
    const char16_t* group;
    bool (*belongs)(const ComponentFamily& family, const QString& key);
};

const ProgramRule kPrograms[kProgramRules] = {
    {u"自然语言",
     [](const ComponentFamily&, const QString& key) { return key.contains(u"naturallanguage6"); }},
    {u"轻松传送",
     [](const ComponentFamily& f, const QString&) {
         return f.identityName == QLatin1String("microsoft-windows-migrationwizardapplication");
     }},
    {u"语音控制",
     [](const ComponentFamily&, const QString& key) {
         return key == QLatin1String("microsoft-windows-shenzhouttsvoicecommon") ||
                key.contains(u"speech");
     }},
    {u"Windows Mail（会影响Outlook的正常使用）",
     [](const ComponentFamily&, const QString& key) {
         return key.startsWith(u"microsoft-windows-wab-") || key.contains(u"-mail-");
     }},
    {u"Windows Defender",
     [](const ComponentFamily&, const QString& key) { return key.contains(u"-defender-"); }},
};

// The first name rule that matches a family, and the group it joins there.
struct Placement {
    int rule = kNoRule;
    bool shown = true;  // false: a font never offered, which leaves the pool unshown
    QString group;
};

Placement PlaceByName(const ComponentFamily& family) {
    const QString& culture = family.culture;
    if (culture != QLatin1String("none") && culture != QLatin1String("zh-cn") &&
        culture != QLatin1String("en-us"))
        return {kLanguageRule, true, culture};
    static const QString trueType = QStringLiteral("microsoft-windows-font-truetype-");
    static const QString coreFonts = QStringLiteral("microsoft-windows-b..core-fonts-");
    static const QStringList neverOffered = {"tahoma", "simsun", "simsunb",
                                             "simkai", "simhei", "simfang"};
    const QString& name = family.name;
    if (name.startsWith(trueType)) {
        const QString font = name.mid(trueType.size());
        return {kFontRule, !neverOffered.contains(font), font};
    }
    if (name.startsWith(coreFonts)) {
        const QString font = name.mid(coreFonts.size());
        if (font != QLatin1String("chs-boot") && font != QLatin1String("eng-boot"))
            return {kFontRule, true, font};
    }
    const QString key = FamilyKey(family);
    if (const qsizetype at = key.indexOf(u"-ime-"); at >= 0)
        return {kInputMethodRule, true, After(key, at + 5, u"-")};
    for (int g = 0; g < kProgramRules; ++g)
        if (kPrograms[g].belongs(family, key))
            return {kProgramRule + g, true, QString::fromUtf16(kPrograms[g].group)};
    if (const qsizetype at = key.indexOf(u"-tabletpc-"); at >= 0)
        return {kTabletRule, true, After(key, at + 10, u"-_.")};
    return {};
}

// Every family of the pool that rule places, from the end of the pool: into its group of
// category (AddGroup), or out unshown. Its placement leaves with it.
void TakeByRule(QList<ComponentFamily>& pool, std::vector<Placement>& places, int rule,
                StreamlineCategory& category) {
    for (qsizetype i = pool.size() - 1; i >= 0; --i) {
        Placement& place = places[size_t(i)];
        if (place.rule != rule) continue;
        if (place.shown) AddGroup(category, {std::move(place.group), {pool[i]}});
        RemoveFamilyAt(pool, i);
        if (size_t(i) != places.size() - 1) places[size_t(i)] = std::move(places.back());
        places.pop_back();
    }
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

    // Where the name rules put each family is settled on parallel workers; the families are
    // then taken rule by rule from the end of the pool.
    std::vector<Placement> places(size_t(pool.size()));
    if (ParallelFor(int64_t(places.size()),
                    [&](int64_t i) { places[size_t(i)] = PlaceByName(pool[qsizetype(i)]); }) > 0)
        throw std::bad_alloc();

    StreamlineCategory languages{QStringLiteral("语言"), {}};
    TakeByRule(pool, places, kLanguageRule, languages);
    AppendIfNotEmpty(state.categories, std::move(languages));
    LogLine(log, QStringLiteral("语言文件挑选完成，开始字体文件\r\n"));

    StreamlineCategory fonts{QStringLiteral("字体"), {}};
    TakeByRule(pool, places, kFontRule, fonts);
    AppendIfNotEmpty(state.categories, std::move(fonts));

    StreamlineCategory inputMethods{QStringLiteral("输入法"), {}};
    TakeByRule(pool, places, kInputMethodRule, inputMethods);
    AppendIfNotEmpty(state.categories, std::move(inputMethods));

    // Each program group is filled by a pass of its own.
    StreamlineCategory programs{QStringLiteral("不常用的程序"), {}};
    for (int g = 0; g < kProgramRules; ++g) TakeByRule(pool, places, kProgramRule + g, programs);
    AppendIfNotEmpty(state.categories, std::move(programs));

    StreamlineCategory tablet{QStringLiteral("TabletPC（删除后会无法使用Metro App）"), {}};
    TakeByRule(pool, places, kTabletRule, tablet);
    AppendIfNotEmpty(state.categories, std::move(tablet));
}

}  // namespace tw
