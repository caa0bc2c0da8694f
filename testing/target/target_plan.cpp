/*
 * Decides from a seed and a set of options what a synthetic Windows target contains: component and
 * driver families, their versions, files and links, deployment keys and registry values.
 * PlanTarget checks the options and runs a planner whose steps append families to one shared list,
 * while shared name sets keep identities and paths apart. Retention is worked out for each family
 * before links are attached, because links belong to the kept version. The later steps alter
 * families already planned, so they run before the list is sorted and copied into the manifest.
 * The text functions at the end give manifest and INF contents, and the planner calls the INF one
 * itself to learn file sizes.
 */
#include "target/target_plan.h"

#include "target/hive_image.h"
#include "target/target_random.h"

#include <QSet>

#include <algorithm>
#include <functional>
#include <set>

namespace tw::testing {

namespace {

// Token of all families except the CRT one, and of the deployment keys; it also goes into the
// fallback servicing stack folder name.
constexpr const char* kMsToken = "31bf3856ad364e35";
constexpr const char* kCrtToken = "1fc8b3b9a1e18e3b";

// Random draws index this table and the two below by position, so adding, removing or reordering
// entries changes the component names an existing seed produces. Five of these areas, listed in
// IsOptionalArea, are passed over while the optional families are planned.
const char* const kAreas[] = {"Audio",
                              "Bluetooth",
                              "BrokerInfrastructure",
                              "Certificates",
                              "Com",
                              "CoreSystem",
                              "Crypto",
                              "Dhcp",
                              "DirectX",
                              "Dns",
                              "Fax",
                              "Firewall",
                              "Graphics",
                              "Help",
                              "Imaging",
                              "Kernel",
                              "Lsa",
                              "Media",
                              "Mmc",
                              "Msi",
                              "Ncsi",
                              "NetIO",
                              "Network",
                              "Ntfs",
                              "Ole",
                              "PnP",
                              "PowerShell",
                              "Print",
                              "Rdp",
                              "Recovery",
                              "Security",
                              "Setup",
                              "Shell",
                              "Smb",
                              "Speech",
                              "Storage",
                              "Tcpip",
                              "TerminalServices",
                              "Themes",
                              "Time",
                              "Usb",
                              "UserAccounts",
                              "Video",
                              "WinINet",
                              "Winlogon",
                              "Wmi",
                              "Wordpad",
                              "Wpd",
                              "Xps",
                              "IME",
                              "Defender",
                              "TabletPC",
                              "Mail",
                              "Sidebar",
                              "Sensors",
                              "Search",
                              "Sync",
                              "Telnet",
                              "Vss",
                              "WebDav",
                              "Wlan",
                              "Wcf",
                              "Scripting",
                              "Gadgets"};
const char* const kParts[] = {"Core",
                              "Client",
                              "Service",
                              "Runtime",
                              "Provider",
                              "Driver",
                              "UI",
                              "Api",
                              "Host",
                              "Components",
                              "Extensions",
                              "Management",
                              "Framework",
                              "Library",
                              "Mitigations",
                              "Experience",
                              "Infrastructure",
                              "Deployment",
                              "Configuration",
                              "Diagnostics",
                              "Events",
                              "Adm",
                              "Tools",
                              "Policy",
                              "Protocol",
                              "Filter",
                              "Engine",
                              "Helper",
                              "Control",
                              "Support",
                              "Agent",
                              "Proxy",
                              "Plugin",
                              "Monitor",
                              "Store",
                              "Cache",
                              "Broker",
                              "Server",
                              "Stack",
                              "Common"};
const char* const kQualifiers[] = {"Base",    "Legacy",   "Native",   "Shared",    "Remote",
                                   "Local",   "Classic",  "Modern",   "Desktop",   "Online",
                                   "Offline", "Secure",   "Enhanced", "Advanced",  "Standard",
                                   "Minimal", "Extended", "Primary",  "Auxiliary", "Compatibility"};
// Picked by file number modulo the table size, not at random: files 0, 1 and 2 of the stem audcor
// become audcor.dll, audcor1.exe and audcor2.cpl, and file 8 starts over as audcor8.dll.
const char* const kExtensions[] = {".dll", ".exe", ".cpl", ".ocx", ".tlb", ".xml", ".dat", ".ax"};
// Taken in order, one for each driver family. After the last of the 30 stems the table starts
// again with a number added, so family 30 is netrtx642 and family 60 is netrtx643.
const char* const kDriverStems[] = {
    "netrtx64", "netvg63a", "hdaudio",  "usbport",  "disk",     "display", "machine",  "msmouse",
    "keyboard", "prnms001", "mdmgen",   "scsi",     "iastor",   "nvraid",  "atipmdag", "e1c62x64",
    "bth",      "wpdmtp",   "usbvideo", "netathrx", "bcmwl664", "sdbus",   "pcmcia",   "cdrom",
    "volume",   "mshdc",    "ntprint",  "battery",  "acpi",     "netwlv64"};
const char* const kDriverClasses[] = {"Net",      "Display",     "HDC",       "USB",   "Printer",
                                      "Image",    "SCSIAdapter", "System",    "MEDIA", "Bluetooth",
                                      "Keyboard", "Mouse",       "DiskDrive", "Modem"};
const char* const kVendors[] = {"Realtek", "Intel",   "NVIDIA",   "Broadcom",
                                "Atheros", "Contoso", "Fabrikam", "Marvell"};
// Five digits, a dot and four digits: this shape, with the dot at index 5, is what IsExcludedForm
// recognises and what keeps the CRT family from being cleanable.
const char* const kCrtRevisions[] = {"30729.4148", "30729.4940", "30729.5570",
                                     "30729.6161", "30729.8387", "30729.9518"};

// Takes the array by reference, so the element count is deduced at compile time and a plain
// pointer is rejected. The result is an int to keep index arithmetic signed.
template <typename T, size_t N>
constexpr int Count(const T (&)[N]) {
    return int(N);
}

// Names of the areas whose components streamlining offers.
bool IsOptionalArea(const QString& name) {
    static const char* const kOptional[] = {"-Speech-", "-IME-", "-Defender-", "-TabletPC-",
                                            "-Mail-"};
    // The added dash lets an area match at the very end of a name, and the dashes on both sides
    // limit it to whole words. The comparison is case-sensitive, so callers must pass the display
    // form of the name, not the lower-cased one.
    const QString dashed = name + u'-';
    for (const char* area : kOptional)
        if (dashed.contains(QLatin1String(area))) return true;
    return false;
}

// The group streamlining shows a driver class in.
QString DriverGroupName(const QString& driverClass) {
    static const char* const kKnown[][2] = {
        {"hdc", "硬盘控制器"},          {"display", "显示适配器"},
        {"modem", "调制解调器"},        {"usb", "USB 驱动"},
        {"printer", "打印机驱动"},      {"image", "摄像头驱动"},
        {"scsiadapter", "SCSI 适配器"}, {"system", "系统设备"},
    };
    // The table's keys are lower case, so the class is lowered before the lookup. A class without
    // a row is its own group: Net gives "net", and an empty class gives an empty group.
    const QString lower = driverClass.toLower();
    for (const auto& row : kKnown)
        if (lower == QLatin1String(row[0])) return QString::fromUtf8(row[1]);
    return lower;
}

// The category of all drivers that are offered, whether they come from planDrivers or
// planOptionalDrivers; the group inside it comes from DriverGroupName.
const QString kDriversTitle = QStringLiteral("驱动");

// An optional component: its identity name, culture, expected place in the tree (empty
// category: not offered; keep: left unclassified) and one file with the folder it is linked
// into outside the store.
struct OptionalFamilyRow {
    const char* displayName;
    const char* culture;
    const char* category;
    const char* group;
    // Copied to keptInPool. With an empty category it separates a component that is deliberately
    // kept from one that is just not offered, such as the SimSun font.
    bool keep;
    const char* linkDir;  // empty: the file stays in the store
    const char* file;
};

// The rows are planned in this order from one random stream, which then continues into the
// optional drivers. Inserting or moving a row therefore changes the versions, hashes and sizes
// drawn for everything after it.
const OptionalFamilyRow kOptionalFamilies[] = {
    {"Microsoft-Windows-Notepad.Resources", "de-de", "语言", "de-de", false,
     "Windows\\System32\\de-DE\\", "notepad.exe.mui"},
    {"Microsoft-Windows-Notepad.Resources", "ja-jp", "语言", "ja-jp", false,
     "Windows\\System32\\ja-JP\\", "notepad.exe.mui"},
    {"Microsoft-Windows-Notepad.Resources", "zh-cn", "", "", true, "Windows\\System32\\zh-CN\\",
     "notepad.exe.mui"},
    {"Microsoft-Windows-Font-TrueType-Arial", "none", "字体", "arial", false, "Windows\\Fonts\\",
     "arial.ttf"},
    {"Microsoft-Windows-Font-TrueType-Verdana", "none", "字体", "verdana", false,
     "Windows\\Fonts\\", "verdana.ttf"},
    {"Microsoft-Windows-Font-TrueType-SimSun", "none", "", "", false, "Windows\\Fonts\\",
     "simsun.ttc"},
    {"Microsoft-Windows-Font-TrueType-Tahoma", "none", "", "", false, "Windows\\Fonts\\",
     "tahoma.ttf"},
    {"Microsoft-Windows-Boot-Core-Fonts-CHS-Boot", "none", "", "", true, "Windows\\Boot\\Fonts\\",
     "chs_boot.ttf"},
    {"Microsoft-Windows-Boot-Core-Fonts-JPN-Boot", "none", "字体", "jpn-boot", false,
     "Windows\\Boot\\Fonts\\", "jpn_boot.ttf"},
    {"Microsoft-Windows-IME-Japanese-TIP", "none", "输入法", "japanese", false,
     "Windows\\System32\\", "imjptip.dll"},
    {"Microsoft-Windows-IME-Korean-Core", "none", "输入法", "korean", false, "Windows\\System32\\",
     "imkrcore.dll"},
    {"Microsoft-Windows-IME-Traditional-Chinese-Core", "none", "输入法", "traditional", false,
     "Windows\\System32\\", "imtccore.dll"},
    {"Microsoft-Windows-NaturalLanguage6-Base", "none", "不常用的程序", "自然语言", false,
     "Windows\\System32\\", "NaturalLanguage6.dll"},
    {"Microsoft-Windows-MigrationWizardApplication", "none", "不常用的程序", "轻松传送", false,
     "Windows\\System32\\migwiz\\", "migwiz.exe"},
    {"Microsoft-Windows-ShenzhouTTSVoiceCommon", "none", "不常用的程序", "语音控制", false, "",
     "shenzhou.dat"},
    {"Microsoft-Windows-Speech-UserExperience", "none", "不常用的程序", "语音控制", false,
     "Windows\\System32\\Speech\\", "sapi.cpl"},
    {"Microsoft-Windows-WAB-Core", "none", "不常用的程序",
     "Windows Mail（会影响Outlook的正常使用）", false, "Program Files\\Windows Mail\\", "wab.exe"},
    {"Microsoft-Windows-Mail-Core", "none", "不常用的程序",
     "Windows Mail（会影响Outlook的正常使用）", false, "Program Files\\Windows Mail\\", "msoe.dll"},
    {"Microsoft-Windows-Defender-Service", "none", "不常用的程序", "Windows Defender", false,
     "Program Files\\Windows Defender\\", "MpSvc.dll"},
    {"Microsoft-Windows-TabletPC-InputPanel", "none", "TabletPC（删除后会无法使用Metro App）",
     "inputpanel", false, "Program Files\\Common Files\\microsoft shared\\ink\\", "TabTip.exe"},
    {"Microsoft-Windows-TabletPC-Journal.Resources", "en-us",
     "TabletPC（删除后会无法使用Metro App）", "journal", false,
     "Program Files\\Windows Journal\\en-US\\", "Journal.exe.mui"},
    // An abbreviated name whose manifest has no identity line: logged and skipped.
    {"Microsoft-Windows-Broken-Identity-Manifest-Component", "none", "", "", false, "",
     "broken.dll"},
};

// Optional drivers: stem, class, provider as the tree reads it, INF form, whether a .pnf
// lies beside the INF in Windows\inf.
struct OptionalDriver {
    const char* stem;
    const char* driverClass;
    const char* provider;
    // Selects the layout of the [Version] section and the encoding in the INF text. Missing and
    // Unreadable additionally leave the family without a driver store package.
    InfForm form;
    bool pnf;
};

// Each row exercises a different way of writing an INF. The provider column decides whether the
// driver is offered: an empty one, Microsoft, or one containing msft or mfg is not.
const OptionalDriver kOptionalDrivers[] = {
    {"ctmedia", "MEDIA", "Contoso", InfForm::PercentVendor, true},
    {"cnprint", "Printer", "Canon", InfForm::PercentVendor, true},
    {"msdispx", "Display", "MSFT", InfForm::SpacedMsft, true},
    {"fabdisp", "Display", "Fabrikam", InfForm::QuotedComment, false},
    {"athnet", "Net", "Atheros", InfForm::GuidFirst, true},
    {"intusb", "USB", "Intel", InfForm::Utf16Le, true},
    {"bcmbth", "Bluetooth", "Broadcom", InfForm::Utf16Be, true},
    {"lsisas", "SCSIAdapter", "LSI", InfForm::Utf8Bom, true},
    {"hwmodem", "Modem", "华为", InfForm::Gbk, true},
    {"mvhdc", "HDC", "Marvell", InfForm::Commented, true},
    {"logicam", "Image", "Logitech", InfForm::QuotedClass, true},
    {"mssysx", "System", "Microsoft", InfForm::OwnProvider, true},
    {"mfgkbd", "Keyboard", "Mfg", InfForm::MfgProvider, true},
    {"acmenc", "", "Acme", InfForm::NoClass, true},
    {"noprov", "Printer", "", InfForm::NoProvider, true},
    {"noinfdrv", "", "", InfForm::Missing, false},
    {"lockinf", "", "", InfForm::Unreadable, false},
};

QString Abbreviated(const QString& lower) {
    // Names of up to 40 characters stay whole; longer ones keep 19 characters from each end around
    // two dots, 40 in all. The broken-identity component becomes
    // microsoft-windows-b..-manifest-component. Names that differ only in the middle end up equal,
    // which newComponentName has to guard against.
    return lower.size() > 40 ? lower.left(19) + QStringLiteral("..") + lower.right(19) : lower;
}

// Turns the culture of a key name into the form used in identities and folder names: none becomes
// neutral, zh-cn becomes zh-CN, and a culture without a dash is returned as it is.
QString CultureDisplay(const QString& culture) {
    if (culture == QLatin1String("none")) return QStringLiteral("neutral");
    const qsizetype dash = culture.indexOf(QLatin1Char('-'));
    return dash < 0 ? culture : culture.left(dash) + culture.mid(dash).toUpper();
}

// Joins six fields with underscores, the version counting as one: amd64, name, token,
// 6.1.7601.18000, none, hash. DeploymentIdentity splits such a key again and needs exactly six
// parts, so an underscore inside a deployment's name would stop it from being read back.
QString KeyName(const QString& arch, const QString& name, const QString& token,
                const QString& majorMinor, const QString& buildRevision, const QString& culture,
                const QString& hash) {
    return arch + u'_' + name + u'_' + token + u'_' + majorMinor + u'.' + buildRevision + u'_' +
           culture + u'_' + hash;
}

// The display name comes first and is ended by a comma and a space, and the culture follows the
// text "Culture=". ComponentManifestText cuts both out of this string again, so the layout cannot
// change on one side alone.
QString IdentityText(const QString& displayName, const QString& culture, const QString& version,
                     const QString& token, const QString& arch, bool win32) {
    return displayName + QStringLiteral(", Culture=") + CultureDisplay(culture) +
           QStringLiteral(", Version=") + version + QStringLiteral(", PublicKeyToken=") + token +
           QStringLiteral(", ProcessorArchitecture=") + arch +
           (win32 ? QStringLiteral(", Type=win32") : QStringLiteral(", versionScope=NonSxS"));
}

// Reads the first digit of the revision, which sits at index 5 only when the build has four
// digits. 7601.21000 is LDR and 7601.17514 is not; the length test rules out other shapes before
// the character is read.
bool IsLdr(const QString& buildRevision) {
    return buildRevision.size() == 10 && buildRevision[5] == QLatin1Char('2');
}
// Matches a five-digit build with a four-digit revision, such as 30729.4148. There the dot stands
// where IsLdr looks for a digit, so no text satisfies both tests.
bool IsExcludedForm(const QString& buildRevision) {
    return buildRevision.size() == 10 && buildRevision[5] == QLatin1Char('.');
}

// The retention rule: keep the last GDR version, or the last one when all are LDR.
void ApplyRetention(TargetFamily* f) {
    // Starts from scratch on each call, because later steps add, drop or mark versions and then
    // call this again on the same family.
    f->keepIndex = -1;
    f->activeCount = 0;
    bool excluded = false;
    for (int i = 0; i < f->versions.size(); ++i) {
        const TargetVersion& v = f->versions[i];
        // Later versions overwrite earlier ones, so the list has to be in ascending order. For
        // 7601.17514, 7601.18000 and 7601.21000 the result is index 1, since the last one is LDR.
        // A removed version still counts here, so whoever marks one must not pick the kept one.
        if (!v.ldr) f->keepIndex = i;
        if (!v.removed) ++f->activeCount;
        excluded = excluded || IsExcludedForm(v.buildRevision);
    }
    // All versions were LDR, so the last one is kept. An empty list gives 0 - 1 and leaves the
    // index at -1, which linkKept and run test for.
    if (f->keepIndex < 0) f->keepIndex = int(f->versions.size()) - 1;
    // Cleaning needs something to remove: at least two versions still active, not merely listed.
    // One version in the excluded form is enough to rule out the whole family.
    f->cleanable = f->versions.size() > 1 && !excluded && f->activeCount > 1;
}

// Wraps a family while it is being planned and carries what its identities need but run does not
// copy to the manifest.
struct DisplayFamily {
    TargetFamily family;
    QString displayName;  // the identity name as Windows writes it
    // Makes the identity end in Type=win32 instead of versionScope=NonSxS; set for the CRT family.
    bool win32 = false;
};

// Good for one run: the family list and the name sets grow from step to step and are not reset.
// The options are held by reference and the manifest by plain pointer, so both must outlive the
// planner.
class Planner {
  public:
    Planner(const TargetOptions& o, TargetManifest* m) : o_(o), p_(ProfileFor(o.version)), m_(m) {}

    bool run(QString* error);

  private:
    QStringList versionTexts(TargetRandom& r, int count, bool allowRtm);
    QString uniqueStem(const QString& base);
    // A name in a folder outside the store that no other component uses (compared as
    // Windows does, ignoring case): the name itself, or one with a number before its suffix.
    QString claim(const QString& dir, const QString& name);
    QString newComponentName(TargetRandom& r, QString* display);
    void addVersions(DisplayFamily* d, const QStringList& buildRevisions, TargetRandom& r);
    void addFiles(TargetFamily* f, const QStringList& names, TargetRandom& r);
    void linkKept(TargetFamily* f, const std::function<QStringList(const QString&)>& linksOf);
    void planRegular();
    void planDrivers();
    void planOptional();
    void planOptionalDrivers(TargetRandom& r);
    void planExcluded();
    void varyForSource();
    void planDeployments();
    void markRemoved();
    void planSoftware();

    const TargetOptions& o_;
    const VersionProfile p_;
    TargetManifest* m_;
    // In planning order until run sorts it. Steps remember families by index, because appending
    // can move the elements and leave pointers dangling.
    QList<DisplayFamily> families_;
    // Besides the arch|name|culture keys it holds bare short names and full names prefixed with
    // "full:". newComponentName tests those two forms, which carry no arch or culture, so a new
    // component's short name is distinct from earlier ones.
    QSet<QString> names_;  // arch + name + culture in use
    // File name stems handed out by uniqueStem, for ordinary components and for the optional
    // drivers. The stems of planDrivers are not entered here.
    QSet<QString> stems_;
    // Lower-cased paths, folder included, so the same file name may be used freely in two
    // different folders.
    QSet<QString> systemNames_;
    int files_ = 0;
};

// Returns up to count build.revision texts in ascending order: RTM first, then GDR, then LDR. For
// several versions, 55 percent of draws are all GDR, 25 mixed, 10 all LDR, and 10 start with the
// RTM version when it is allowed. A single version is LDR in 15 percent of draws.
QStringList Planner::versionTexts(TargetRandom& r, int count, bool allowRtm) {
    int ldr = 0;
    bool rtm = false;
    const int pattern = int(r.below(100));
    if (count == 1) {
        ldr = pattern < 15 ? 1 : 0;
    } else if (pattern < 55) {
        ldr = 0;
    } else if (pattern < 80) {
        // At least one of each branch: with three versions, one or two are LDR. The kept version
        // is then the last GDR, which is not the last in the list.
        ldr = r.range(1, count - 1);
    } else if (pattern < 90) {
        ldr = count;
    } else {
        rtm = allowRtm;
    }
    // What is left after the LDR and RTM shares. With four versions and the RTM pattern that is
    // three, and the list is RTM followed by three GDR revisions.
    const int gdr = count - ldr - (rtm ? 1 : 0);
    auto pick = [&](int n, int lo, int hi) {
        // The set drops repeated draws and yields the numbers in ascending order, which
        // ApplyRetention depends on.
        std::set<int> revisions;
        // Without this cap the loop below would never end once more revisions were wanted than the
        // range holds. The 6.1 GDR range, 17514 to 19999, has 2486; a larger request gets fewer
        // versions than it asked for.
        n = std::min(n, hi - lo + 1);
        while (int(revisions.size()) < n) revisions.insert(r.range(lo, hi));
        QStringList out;
        for (int rev : revisions) out << p_.build + u'.' + QString::number(rev);
        return out;
    };
    QStringList texts;
    if (rtm) texts << p_.rtm;
    texts << pick(gdr, p_.gdrLow, p_.gdrHigh) << pick(ldr, p_.ldrLow, p_.ldrHigh);
    return texts;
}

// The first user of a base gets it bare, the next ones get 2, 3 and so on: audcor, audcor2,
// audcor3.
QString Planner::uniqueStem(const QString& base) {
    QString stem = base;
    for (int n = 2; stems_.contains(stem); ++n) stem = base + QString::number(n);
    stems_.insert(stem);
    return stem;
}

QString Planner::claim(const QString& dir, const QString& name) {
    QString candidate = name;
    // The number goes before the first dot, not the last, so double suffixes stay intact: a second
    // notepad.exe.mui in the same folder becomes notepad_2.exe.mui. A name without a dot gets the
    // number at its end.
    const qsizetype dot = name.indexOf(u'.');
    for (int n = 2; systemNames_.contains((dir + candidate).toLower()); ++n)
        candidate = dot < 0 ? name + u'_' + QString::number(n)
                            : name.left(dot) + u'_' + QString::number(n) + name.mid(dot);
    // Records the name that was finally chosen, so that a later request for that numbered name
    // also moves on.
    systemNames_.insert((dir + candidate).toLower());
    return candidate;
}

// Draws names until one is free, writes its display form to the out parameter and returns the
// abbreviated lower-case form. Both the short and the full form are reserved before it returns.
QString Planner::newComponentName(TargetRandom& r, QString* display) {
    for (int attempt = 0;; ++attempt) {
        QString name = QStringLiteral("Microsoft-Windows-") +
                       QLatin1String(kAreas[r.below(Count(kAreas))]) + u'-' +
                       QLatin1String(kParts[r.below(Count(kParts))]);
        // Attempts 0 to 3 add a qualifier in about a third of the draws, later ones always do,
        // which widens the choice as the plain area and part pairs run out.
        if (attempt > 3 || r.percent(35))
            name += u'-' + QLatin1String(kQualifiers[r.below(Count(kQualifiers))]);
        // From attempt 41 on the attempt number becomes part of the name. It differs each time
        // round, so the loop can find a free name even when the tables are used up; the
        // optional-area filter is dropped from the same point.
        if (attempt > 40) name += u'-' + QString::number(attempt);
        // With the optional families planned, no ordinary family is one of their kinds.
        if (o_.withOptionalFamilies && attempt <= 40 && IsOptionalArea(name)) continue;
        // The test is on the short form, because two long names that differ in the middle share it
        // and would otherwise give two families the same name.
        const QString key = Abbreviated(name.toLower());
        if (names_.contains(key) || names_.contains(QStringLiteral("full:") + name.toLower()))
            continue;
        names_.insert(key);
        names_.insert(QStringLiteral("full:") + name.toLower());
        *display = name;
        return key;
    }
}

// Appends in the order given, so the texts must be ascending. Arch, name, token, major.minor,
// culture, display name and the win32 flag must be set beforehand, since they are baked into the
// key name and identity here. Each version draws its own 16-digit hash.
void Planner::addVersions(DisplayFamily* d, const QStringList& buildRevisions, TargetRandom& r) {
    TargetFamily& f = d->family;
    for (const QString& br : buildRevisions) {
        TargetVersion v;
        v.buildRevision = br;
        v.ldr = IsLdr(br);
        v.keyName =
            KeyName(f.arch, f.name, f.publicKeyToken, f.majorMinor, br, f.culture, r.hex(16));
        v.identity = IdentityText(d->displayName, f.culture, f.majorMinor + u'.' + br,
                                  f.publicKeyToken, f.arch, d->win32);
        f.versions << v;
    }
}

// Gives all versions the same file names but separately drawn sizes, and adds those to the folder
// size. It goes through the versions already present, so calling it before addVersions adds
// nothing.
void Planner::addFiles(TargetFamily* f, const QStringList& names, TargetRandom& r) {
    for (TargetVersion& v : f->versions) {
        for (const QString& name : names) {
            TargetFile file;
            file.name = name;
            file.bytes = uint64_t(r.range(o_.fileBytesMin, o_.fileBytesMax));
            v.files << file;
            v.folderBytes += file.bytes;
        }
    }
}

// Attaches the paths outside the store to the files of the kept version. ApplyRetention must have
// run first, or the index it reads is not yet valid. Links are appended, so a second call would
// duplicate them.
void Planner::linkKept(TargetFamily* f, const std::function<QStringList(const QString&)>& linksOf) {
    if (f->keepIndex < 0) return;
    for (TargetFile& file : f->versions[f->keepIndex].files) file.links << linksOf(file.name);
}

void Planner::planRegular() {
    // Planning steps that draw seed their own generator with their own stream number, so an extra
    // draw in one step does not shift the numbers drawn in the others.
    TargetRandom r(StreamSeed(o_.seed, 1));
    const bool x64 = o_.arch == QLatin1String("amd64");
    const QString system32 = QStringLiteral("Windows\\System32\\");
    const QString sysWow64 = QStringLiteral("Windows\\SysWOW64\\");
    QList<int> bases;  // neutral families of the target's arch, for culture and WOW64 variants
    // Base name plus kind of variant, so that one base does not get the same language or a WOW64
    // copy twice.
    QSet<QString> variants;

    for (int i = 0; i < o_.families; ++i) {
        DisplayFamily d;
        TargetFamily& f = d.family;
        f.kind = FamilyKind::Regular;
        f.arch = o_.arch;
        f.publicKeyToken = QLatin1String(kMsToken);
        f.majorMinor = p_.majorMinor;
        f.culture = QStringLiteral("none");
        QStringList fileNames;
        QString linkDir = system32;
        QString stem;

        const int roll = int(r.below(100));
        // Points into the family list and is dereferenced only before the new family is appended
        // at the end of the loop body; the append may reallocate the list.
        const DisplayFamily* base = nullptr;
        QString variant;
        // The first three families are fixed components, so variants start with the fourth. A roll
        // below 12 asks for a language variant and 12 to 19 for a WOW64 copy, which exists on
        // amd64 only; on x86 such a roll leaves the variant empty.
        if (i >= 3 && !bases.isEmpty() && roll < 20) {
            base = &families_[bases[int(r.below(uint64_t(bases.size())))]];
            if (roll < 12) {
                const QString culture =
                    r.percent(50) ? QStringLiteral("en-us") : QStringLiteral("zh-cn");
                variant = base->family.name + QStringLiteral("|culture|") + culture;
                f.culture = culture;
                // With the suffix the variant is a family name of its own; without it, it shares
                // the base's name and differs by culture alone.
                const bool resources = r.percent(70);
                d.displayName =
                    base->displayName + (resources ? QStringLiteral(".Resources") : QString());
                f.name = Abbreviated(d.displayName.toLower());
                linkDir = system32 + CultureDisplay(culture) + u'\\';
            } else if (x64) {
                variant = base->family.name + QStringLiteral("|wow64");
                f.arch = QStringLiteral("wow64");
                d.displayName = base->displayName;
                f.name = base->family.name;
                linkDir = sysWow64;
            }
            if (variant.isEmpty() || variants.contains(variant) ||
                names_.contains(f.arch + u'|' + f.name + u'|' + f.culture)) {
                // Undoes the settings the variant made. The display name and short name it may
                // have left behind are overwritten by the new-component path below.
                base = nullptr;  // fall back to a new component
                f.arch = o_.arch;
                f.culture = QStringLiteral("none");
                linkDir = system32;
            }
        }

        if (base) {
            variants.insert(variant);
            // The base's file names, as resources or WOW64 copies of the same files.
            const TargetVersion& bv = base->family.versions.first();
            // Language variants add .mui to the base's names, so audcor.dll becomes audcor.dll.mui
            // under a folder such as System32\zh-CN. A WOW64 copy keeps the names and differs by
            // its folder, SysWOW64.
            for (const TargetFile& file : bv.files)
                fileNames << (f.culture == QLatin1String("none")
                                  ? file.name
                                  : file.name + QStringLiteral(".mui"));
        } else if (i == 0) {
            // run looks this family up by its lower-cased name to set the servicing stack version
            // and folder. It is planned whenever at least one family is asked for.
            d.displayName = QStringLiteral("Microsoft-Windows-ServicingStack");
            fileNames << QStringLiteral("cbscore.dll") << QStringLiteral("wcp.dll")
                      << QStringLiteral("TrustedInstaller.exe") << QStringLiteral("cbsmsg.dll");
            stem = uniqueStem(QStringLiteral("cbs"));
            linkDir.clear();  // the servicing stack's files stay in the store
        } else if (i == 1) {
            d.displayName = QStringLiteral("Microsoft-Windows-TaskManager");
            // run later searches the kept versions for the link Windows\System32\taskmgr.exe and
            // adds the path as a plain system file when no family supplies it.
            fileNames << QStringLiteral("taskmgr.exe");
            stem = uniqueStem(QStringLiteral("taskmgr"));
        } else if (i == 2) {
            d.displayName = QStringLiteral("Microsoft-Windows-Explorer");
            fileNames << QStringLiteral("explorer.exe");
            stem = uniqueStem(QStringLiteral("explorer"));
        } else {
            newComponentName(r, &d.displayName);
            // Skips the 18 characters of "Microsoft-Windows-" and joins the first three letters of
            // up to three words: Microsoft-Windows-Audio-Core gives aud and cor, hence audcor.
            const QStringList words = d.displayName.mid(18).toLower().split(u'-');
            QString s;
            for (qsizetype w = 0; w < words.size() && w < 3; ++w) s += words[w].left(3);
            stem = uniqueStem(s);
        }
        if (!base) {
            f.name = Abbreviated(d.displayName.toLower());
            names_.insert(f.name);
            if (!stem.isEmpty()) {
                // Starts after the fixed names and fills up to the wanted count. The servicing
                // stack has four, so with six files per version it also gets cbs4.tlb and
                // cbs5.xml. A smaller count trims the list from its end below.
                for (int j = fileNames.size(); j < o_.filesPerVersion; ++j)
                    fileNames << stem + (j ? QString::number(j) : QString()) +
                                     QLatin1String(kExtensions[j % Count(kExtensions)]);
            }
        }
        while (fileNames.size() > o_.filesPerVersion) fileNames.removeLast();
        names_.insert(f.arch + u'|' + f.name + u'|' + f.culture);
        // Stays at full length even where the family name was abbreviated, so it can be compared
        // with complete component names.
        f.identityName = d.displayName.toLower();

        // Where the kept version's files appear outside the store.
        const bool explorer = i == 2 && !base;
        auto dirOf = [&](const QString& name) {
            return explorer && name == QLatin1String("explorer.exe") ? QStringLiteral("Windows\\")
                                                                     : linkDir;
        };
        // Names are claimed before any version is built, so the file in the store and its link
        // outside carry the same, possibly numbered, name.
        if (!linkDir.isEmpty())
            for (QString& name : fileNames) name = claim(dirOf(name), name);

        // The order of these four calls matters: versions first, then files in each of them, then
        // the retention rule to find the kept version, then links on that version's files.
        addVersions(&d, versionTexts(r, std::max(1, o_.versionsPerFamily), true), r);
        addFiles(&f, fileNames, r);
        ApplyRetention(&f);
        linkKept(&f, [&](const QString& name) -> QStringList {
            if (linkDir.isEmpty()) return {};
            return {dirOf(name) + name};
        });
        // The size before the append is the index this family is about to get.
        if (!base && i >= 3 && f.arch == o_.arch) bases << int(families_.size());
        families_ << d;
    }
}

void Planner::planDrivers() {
    TargetRandom r(StreamSeed(o_.seed, 2));
    for (int i = 0; i < o_.driverFamilies; ++i) {
        DisplayFamily d;
        TargetFamily& f = d.family;
        f.kind = FamilyKind::Driver;
        f.arch = o_.arch;
        f.publicKeyToken = QLatin1String(kMsToken);
        f.majorMinor = p_.majorMinor;
        f.culture = QStringLiteral("none");
        QString stem = QLatin1String(kDriverStems[i % Count(kDriverStems)]);
        if (i >= Count(kDriverStems)) stem += QString::number(i / Count(kDriverStems) + 1);
        d.displayName = stem + QStringLiteral(".inf");
        f.name = d.displayName;
        f.identityName = d.displayName;
        names_.insert(f.arch + u'|' + f.name + u'|' + f.culture);
        f.driverClass = QLatin1String(kDriverClasses[r.below(Count(kDriverClasses))]);
        // Half of the drivers are Microsoft's own and keep an empty category; the rest come from a
        // vendor and are offered for removal.
        f.driverProvider = r.percent(50) ? QStringLiteral("MSFT")
                                         : QLatin1String(kVendors[r.below(Count(kVendors))]);
        if (f.driverProvider != QLatin1String("MSFT")) {
            f.offeredCategory = kDriversTitle;
            f.offeredGroup = DriverGroupName(f.driverClass);
        }

        addVersions(&d, versionTexts(r, std::max(1, o_.versionsPerFamily), true), r);
        // The result is not needed: ordinary components have no .inf or .sys files and the stems
        // here differ, so these names are free. Claiming them makes an optional driver with the
        // same name take a numbered one later.
        claim(QStringLiteral("Windows\\inf\\"), stem + QStringLiteral(".inf"));
        if (o_.filesPerVersion >= 2)
            claim(QStringLiteral("Windows\\System32\\drivers\\"), stem + QStringLiteral(".sys"));
        // Files from the third on are libraries in System32, where ordinary components also put
        // files, so here the claimed name, numbered or not, has to be used.
        QStringList others;
        for (int j = 2; j < o_.filesPerVersion; ++j)
            others << claim(QStringLiteral("Windows\\System32\\"),
                            stem + QString::number(j) + QStringLiteral(".dll"));
        // The INF is put first in each version, even when no files per version are asked for. The
        // loop below relies on index 0 being the INF.
        for (TargetVersion& v : f.versions) {
            TargetFile inf;
            inf.name = stem + QStringLiteral(".inf");
            v.files << inf;
            if (o_.filesPerVersion >= 2) {
                TargetFile sys;
                sys.name = stem + QStringLiteral(".sys");
                sys.bytes = uint64_t(r.range(o_.fileBytesMin, o_.fileBytesMax));
                v.files << sys;
            }
            for (const QString& name : others) {
                TargetFile file;
                file.name = name;
                file.bytes = uint64_t(r.range(o_.fileBytesMin, o_.fileBytesMax));
                v.files << file;
            }
        }
        for (TargetVersion& v : f.versions) {
            // The INF's size is the length of its real text, which depends on the class, the
            // provider and the build revision, so those must be settled before. The folder size is
            // summed only after this value is in place.
            v.files[0].bytes = uint64_t(DriverInfText(f, v).size());
            v.folderBytes = 0;
            for (const TargetFile& file : v.files) v.folderBytes += file.bytes;
        }
        ApplyRetention(&f);

        // Packages: one holding the kept files; or one more holding an older version's
        // files; or two holding the kept files, which the cleanup must leave alone.
        enum { Single, WithOlder, TwoLinked } kind = Single;
        // The second and third drivers have fixed kinds, so three families are enough to cover
        // each case when the versions allow it. Later ones draw 60 percent single, 25 with an
        // older package and 15 with two linked packages.
        if (i == 1)
            kind = WithOlder;
        else if (i == 2)
            kind = TwoLinked;
        else if (i > 2) {
            const int roll = int(r.below(100));
            kind = roll < 60 ? Single : roll < 85 ? WithOlder : TwoLinked;
        }
        // The older package is linked from version 0, so there must be a second version and
        // version 0 must not be the kept one; otherwise the kept files would be linked to a
        // package meant to be stale.
        if (kind == WithOlder && (f.versions.size() < 2 || f.keepIndex == 0)) kind = Single;
        // Builds a folder name such as netrtx64.inf_amd64_neutral_ plus 16 hex digits. The
        // profiles for 6.2 and 6.3 leave out the "neutral_" part.
        auto package = [&] {
            return f.name + u'_' + f.arch +
                   (p_.neutralDriverStore ? QStringLiteral("_neutral_") : QStringLiteral("_")) +
                   r.hex(16);
        };
        const QString repository =
            QStringLiteral("Windows\\System32\\DriverStore\\FileRepository\\");
        f.linkedPackages << package();
        if (kind == TwoLinked) f.linkedPackages << package();
        f.packages = f.linkedPackages;
        if (kind == WithOlder) {
            const QString older = package();
            // Listed among the packages but not among the linked ones, which is how the manifest
            // tells the stale package from those holding the kept files.
            f.packages << older;
            for (TargetFile& file : f.versions[0].files)
                if (file.name.endsWith(QLatin1String(".inf")) ||
                    file.name.endsWith(QLatin1String(".sys")))
                    file.links << repository + older + u'\\' + file.name;
        }
        // The random hashes leave the names in no particular order, so both lists are sorted. This
        // comes before the links are made, so links follow the sorted package order too.
        std::sort(f.packages.begin(), f.packages.end());
        std::sort(f.linkedPackages.begin(), f.linkedPackages.end());
        // INF and SYS files appear in their system folder and in each linked package, so with two
        // packages each has three links. The remaining files get a single link in System32.
        linkKept(&f, [&](const QString& name) -> QStringList {
            QStringList links;
            if (name.endsWith(QLatin1String(".inf"))) {
                links << QStringLiteral("Windows\\inf\\") + name;
                for (const QString& p : f.linkedPackages) links << repository + p + u'\\' + name;
            } else if (name.endsWith(QLatin1String(".sys"))) {
                links << QStringLiteral("Windows\\System32\\drivers\\") + name;
                for (const QString& p : f.linkedPackages) links << repository + p + u'\\' + name;
            } else {
                links << QStringLiteral("Windows\\System32\\") + name;
            }
            return links;
        });
        families_ << d;
    }
}

void Planner::planOptional() {
    if (!o_.withOptionalFamilies) return;
    TargetRandom r(StreamSeed(o_.seed, 5));
    const int count = std::max(1, o_.versionsPerFamily);
    for (const OptionalFamilyRow& row : kOptionalFamilies) {
        DisplayFamily d;
        TargetFamily& f = d.family;
        f.kind = FamilyKind::Regular;
        f.arch = o_.arch;
        f.publicKeyToken = QLatin1String(kMsToken);
        f.majorMinor = p_.majorMinor;
        f.culture = QLatin1String(row.culture);
        d.displayName = QString::fromUtf8(row.displayName);
        f.name = Abbreviated(d.displayName.toLower());
        f.identityName = d.displayName.toLower();
        // Among the rows this is true of the broken-identity component alone: no category, not
        // kept, a name long enough to be abbreviated, and no folder outside the store.
        // ComponentManifestText then leaves out the identity line.
        f.abbreviatedUnreadable = QLatin1String(row.category).isEmpty() && !row.keep &&
                                  f.abbreviated() && QLatin1String(row.linkDir).isEmpty();
        const QString key = f.arch + u'|' + f.name + u'|' + f.culture;
        // A row whose arch, name and culture are already planned is skipped without drawing
        // anything, so two families cannot share an identity.
        if (names_.contains(key)) continue;
        names_.insert(key);
        f.offeredCategory = QString::fromUtf8(row.category);
        f.offeredGroup = QString::fromUtf8(row.group);
        f.keptInPool = row.keep;
        const QString linkDir = QString::fromUtf8(row.linkDir);
        QString file = QString::fromUtf8(row.file);
        if (!linkDir.isEmpty()) file = claim(linkDir, file);
        addVersions(&d, versionTexts(r, count, true), r);
        // One file for each version, whatever the files-per-version option says.
        addFiles(&f, {file}, r);
        ApplyRetention(&f);
        linkKept(&f, [&](const QString& name) -> QStringList {
            if (linkDir.isEmpty()) return {};
            return {linkDir + name};
        });
        families_ << d;
    }
    // Goes on with the same generator, so what the drivers draw depends on the rows above having
    // been planned first.
    planOptionalDrivers(r);
}

void Planner::planOptionalDrivers(TargetRandom& r) {
    const QString repository = QStringLiteral("Windows\\System32\\DriverStore\\FileRepository\\");
    for (const OptionalDriver& row : kOptionalDrivers) {
        DisplayFamily d;
        TargetFamily& f = d.family;
        f.kind = FamilyKind::Driver;
        f.arch = o_.arch;
        f.publicKeyToken = QLatin1String(kMsToken);
        f.majorMinor = p_.majorMinor;
        f.culture = QStringLiteral("none");
        const QString stem = uniqueStem(QLatin1String(row.stem));
        d.displayName = stem + QStringLiteral(".inf");
        f.name = d.displayName;
        f.identityName = d.displayName;
        const QString key = f.arch + u'|' + f.name + u'|' + f.culture;
        if (names_.contains(key)) continue;
        names_.insert(key);
        f.driverClass = QString::fromUtf8(row.driverClass);
        f.driverProvider = QString::fromUtf8(row.provider);
        f.infForm = row.form;
        // These two forms have no INF text to measure, so they get no package, no category and a
        // single version.
        const bool noInf = row.form == InfForm::Missing || row.form == InfForm::Unreadable;
        const QString provider = f.driverProvider.toLower();
        // Microsoft has to match in full, while msft and mfg may stand anywhere in the provider,
        // so the provider "Mfg" also counts as Microsoft's own and is not offered.
        const bool own = provider == QLatin1String("microsoft") ||
                         provider.contains(QLatin1String("msft")) ||
                         provider.contains(QLatin1String("mfg"));
        if (!noInf && !provider.isEmpty() && !own) {
            f.offeredCategory = kDriversTitle;
            // A driver without a class is still offered, with an empty group name.
            f.offeredGroup = DriverGroupName(f.driverClass);
        }
        // One version where the INF is missing or unreadable: such a family is never cleaned.
        addVersions(&d, versionTexts(r, noInf ? 1 : std::max(1, o_.versionsPerFamily), true), r);
        const QString inf = claim(QStringLiteral("Windows\\inf\\"), stem + QStringLiteral(".inf"));
        const QString sys =
            claim(QStringLiteral("Windows\\System32\\drivers\\"), stem + QStringLiteral(".sys"));
        for (TargetVersion& v : f.versions) {
            // Missing leaves the INF out of the version altogether, while Unreadable lists it with
            // size 0. After this, index 0 is the INF except in the Missing case.
            if (row.form != InfForm::Missing) v.files << TargetFile{inf, 0, {}};
            v.files << TargetFile{sys, uint64_t(r.range(o_.fileBytesMin, o_.fileBytesMax)), {}};
        }
        for (TargetVersion& v : f.versions) {
            if (!noInf) v.files[0].bytes = uint64_t(DriverInfText(f, v).size());
            v.folderBytes = 0;
            for (const TargetFile& file : v.files) v.folderBytes += file.bytes;
        }
        ApplyRetention(&f);
        if (!noInf) {
            f.linkedPackages << f.name + u'_' + f.arch +
                                    (p_.neutralDriverStore ? QStringLiteral("_neutral_")
                                                           : QStringLiteral("_")) +
                                    r.hex(16);
            f.packages = f.linkedPackages;
        }
        linkKept(&f, [&](const QString& name) -> QStringList {
            QStringList links;
            // An unreadable INF stays in the store without links. The SYS file is linked in the
            // drivers folder in either case, and in the package when there is one.
            if (name == inf) {
                if (row.form == InfForm::Unreadable) return links;
                links << QStringLiteral("Windows\\inf\\") + name;
            } else {
                links << QStringLiteral("Windows\\System32\\drivers\\") + name;
            }
            for (const QString& p : f.linkedPackages) links << repository + p + u'\\' + name;
            return links;
        });
        // Recorded in the manifest directly and not as a file of the family, because the .pnf is
        // not part of any version's folder in the store.
        if (row.pnf)
            m_->pnfFiles << QStringLiteral("Windows\\inf\\") + stem + QStringLiteral(".pnf");
        families_ << d;

        // A driver's resources: a family that begins with the driver's name, chosen with it.
        if (row.form == InfForm::QuotedClass) {
            DisplayFamily res;
            TargetFamily& rf = res.family;
            rf = TargetFamily{};
            rf.kind = FamilyKind::Regular;
            rf.arch = o_.arch;
            rf.publicKeyToken = QLatin1String(kMsToken);
            rf.majorMinor = p_.majorMinor;
            rf.culture = QStringLiteral("zh-cn");
            // Keeps the driver's whole name in front, as in logicam.inf.resources, which is what
            // ties the two families together.
            res.displayName = f.name + QStringLiteral(".resources");
            rf.name = res.displayName;
            rf.identityName = rf.name;
            rf.keptInPool = true;
            names_.insert(rf.arch + u'|' + rf.name + u'|' + rf.culture);
            addVersions(&res, versionTexts(r, std::max(1, o_.versionsPerFamily), true), r);
            const QString dir = QStringLiteral("Windows\\System32\\drivers\\zh-CN\\");
            // Named after the driver's SYS file as it was claimed, so logicam.sys gets
            // logicam.sys.mui in the zh-CN folder.
            addFiles(&rf, {claim(dir, sys + QStringLiteral(".mui"))}, r);
            ApplyRetention(&rf);
            linkKept(&rf, [&](const QString& name) -> QStringList { return {dir + name}; });
            families_ << res;
        }
    }
}

// The source tree of a repair: two families with one version more, one with one fewer, one
// left out and one of its own.
void Planner::varyForSource() {
    if (!o_.repairSource) return;
    TargetRandom r(StreamSeed(o_.seed, 6));
    // Plain neutral components of the target's arch, without an offered category. Starting at
    // index 3 leaves out the three fixed components, which works because the list is still in
    // planning order.
    QList<int> candidates;
    for (int i = 3; i < families_.size(); ++i) {
        const TargetFamily& f = families_[i].family;
        if (f.kind == FamilyKind::Regular && f.culture == QLatin1String("none") &&
            f.arch == o_.arch && f.offeredCategory.isEmpty() && !f.keptInPool &&
            !f.abbreviatedUnreadable)
            candidates << i;
    }
    // Draws one candidate that fits and takes it off the list, so no family is altered in two
    // ways. Returns -1 when nothing fits, and the callers then skip that variation.
    auto take = [&](const std::function<bool(const TargetFamily&)>& fits) -> int {
        QList<int> fitting;
        for (int i : std::as_const(candidates))
            if (fits(families_[i].family)) fitting << i;
        if (fitting.isEmpty()) return -1;
        const int chosen = fitting[int(r.below(uint64_t(fitting.size())))];
        candidates.removeOne(chosen);
        return chosen;
    };
    const auto any = [](const TargetFamily&) { return true; };
    for (int n = 0; n < 2; ++n) {
        const int i = take(any);
        if (i < 0) break;
        TargetFamily& f = families_[i].family;
        QSet<QString> present;
        for (const TargetVersion& v : f.versions) present.insert(v.buildRevision);
        QString br;
        // Looks for a GDR revision the family lacks. The number of tries is limited because a
        // family could hold nearly the whole range; if the last draw is still taken, the family is
        // left unchanged.
        for (int attempt = 0; attempt < 1000 && (br.isEmpty() || present.contains(br)); ++attempt)
            br = p_.build + u'.' + QString::number(r.range(p_.gdrLow, p_.gdrHigh));
        if (present.contains(br)) continue;
        const int oldKeep = f.keepIndex;
        // Copied by value, since inserting into the version list below would invalidate a
        // reference into it.
        QList<TargetFile> keptFiles = f.versions[oldKeep].files;
        // A copy with its versions cleared lets addVersions build the key name and identity of the
        // new version in the usual way, without touching the real family yet.
        DisplayFamily one = families_[i];
        one.family.versions.clear();
        addVersions(&one, {br}, r);
        TargetVersion v = one.family.versions.first();
        // The same names in the same order as the kept version, with fresh sizes and no links. The
        // transfer of links below pairs files by position and relies on this.
        for (const TargetFile& file : keptFiles) {
            TargetFile copy{file.name, uint64_t(r.range(o_.fileBytesMin, o_.fileBytesMax)), {}};
            v.files << copy;
            v.folderBytes += copy.bytes;
        }
        // Text comparison gives numeric order here because builds have four digits and revisions
        // five: 7601.18000 goes between 7601.17514 and 7601.21000.
        qsizetype at = 0;
        while (at < f.versions.size() && f.versions[at].buildRevision < br) ++at;
        f.versions.insert(at, v);
        // The names outside the store stay with the version the retention rule keeps.
        QList<QStringList> links;
        // Inserting at or before the old kept version moved it up by one: with the kept version at
        // index 1 and an insert at index 1, its links are now found at index 2.
        for (TargetFile& file : f.versions[at <= oldKeep ? oldKeep + 1 : oldKeep].files) {
            links << file.links;
            file.links.clear();
        }
        ApplyRetention(&f);
        // Gives the links to whichever version is kept now. If all versions were LDR, the new GDR
        // one takes over at index 0; if it went in before the last GDR version, the links return
        // to where they were.
        for (qsizetype j = 0; j < links.size(); ++j)
            f.versions[f.keepIndex].files[j].links = links[j];
        m_->sourceMoreVersions << f.name;
    }
    {
        const int i = take([](const TargetFamily& f) { return f.versions.size() > 1; });
        if (i >= 0) {
            TargetFamily& f = families_[i].family;
            // Drops a version that is not the kept one, so the links stay where they are. Only
            // families with at least two versions get here, so index 1 exists when index 0 is
            // kept.
            const int drop = f.keepIndex == 0 ? 1 : 0;
            f.versions.removeAt(drop);
            ApplyRetention(&f);
            m_->sourceFewerVersions << f.name;
        }
    }
    {
        const int i = take(any);
        if (i >= 0) {
            m_->targetOnly << families_[i].family.name;
            // Shifts the indexes after it and so makes the candidate list stale; this has to
            // remain the last use of that list.
            families_.removeAt(i);
        }
    }
    DisplayFamily d;
    TargetFamily& f = d.family;
    f.kind = FamilyKind::Regular;
    f.arch = o_.arch;
    f.publicKeyToken = QLatin1String(kMsToken);
    f.majorMinor = p_.majorMinor;
    f.culture = QStringLiteral("none");
    d.displayName = QStringLiteral("Microsoft-Windows-Setup-SourceMedia");
    f.name = Abbreviated(d.displayName.toLower());
    f.identityName = d.displayName.toLower();
    if (!names_.contains(f.arch + u'|' + f.name + u'|' + f.culture)) {
        names_.insert(f.arch + u'|' + f.name + u'|' + f.culture);
        addVersions(&d, versionTexts(r, std::max(1, o_.versionsPerFamily), true), r);
        // The file is not claimed and gets no links, so it exists in the store alone.
        addFiles(&f, {QStringLiteral("setupmedia.dll")}, r);
        ApplyRetention(&f);
        families_ << d;
        m_->sourceOnly << f.name;
    }
}

void Planner::planExcluded() {
    if (!o_.withExcludedFamily) return;
    TargetRandom r(StreamSeed(o_.seed, 3));
    DisplayFamily d;
    TargetFamily& f = d.family;
    f.kind = FamilyKind::Excluded;
    f.arch = o_.arch;
    f.publicKeyToken = QLatin1String(kCrtToken);
    // The CRT has a version of its own here and does not follow the Windows profile.
    f.majorMinor = QStringLiteral("9.0");
    f.culture = QStringLiteral("none");
    d.displayName = QStringLiteral("Microsoft.VC90.CRT");
    d.win32 = true;
    f.name = QStringLiteral("microsoft.vc90.crt");
    f.identityName = f.name;
    const int count = std::max(1, o_.versionsPerFamily);
    QStringList revisions;
    for (int i = 0; i < count && i < Count(kCrtRevisions); ++i)
        revisions << QLatin1String(kCrtRevisions[i]);
    // Past the fixed revisions the numbers go on from 9600 plus the index: the seventh version is
    // 30729.9606. They stay above the table's last entry, and they keep the four digits
    // IsExcludedForm needs up to index 399.
    for (int i = Count(kCrtRevisions); i < count; ++i)
        revisions << QStringLiteral("30729.%1").arg(9600 + i);
    addVersions(&d, revisions, r);
    QStringList names = {QStringLiteral("msvcr90.dll"), QStringLiteral("msvcp90.dll"),
                         QStringLiteral("msvcm90.dll")};
    // More than three files per version adds msvc3.dll, msvc4.dll and so on; fewer trims the list
    // from its end, down to no files for 0.
    for (int j = 3; j < o_.filesPerVersion; ++j) names << QStringLiteral("msvc%1.dll").arg(j);
    while (names.size() > o_.filesPerVersion) names.removeLast();
    addFiles(&f, names, r);
    // None of these versions counts as LDR, so the last is kept, but the excluded form leaves the
    // family not cleanable. No links are attached, so its files stay in the store.
    ApplyRetention(&f);
    families_ << d;
}

void Planner::planDeployments() {
    TargetRandom r(StreamSeed(o_.seed, 4));
    for (int i = 0; i < o_.deployments; ++i) {
        // Deployments are named by 32 hex digits. Having no underscore in the name lets
        // DeploymentIdentity split the key again.
        const QString name = r.hex(32);
        const QString br = p_.build + u'.' + QString::number(r.range(p_.gdrLow, p_.gdrHigh));
        m_->deploymentKeys << KeyName(o_.arch, name, QLatin1String(kMsToken), p_.majorMinor, br,
                                      QStringLiteral("none"), r.hex(16));
    }
    // Sorted with the same comparison that run uses for the families, so both follow the hive's
    // name order.
    std::sort(m_->deploymentKeys.begin(), m_->deploymentKeys.end(), HiveNameLess);
}

void Planner::markRemoved() {
    if (o_.removedEvery <= 0) return;
    int counter = 0;
    for (DisplayFamily& d : families_) {
        TargetFamily& f = d.family;
        // Cleanable guarantees at least two active versions, so there is one to mark besides the
        // kept one.
        if (f.kind != FamilyKind::Regular || !f.cleanable) continue;
        // Counts the cleanable regular families and takes the last of each group: with a setting
        // of 3 these are the third, sixth and ninth.
        if (counter++ % o_.removedEvery != o_.removedEvery - 1) continue;
        const int victim = f.keepIndex == 0 ? 1 : 0;
        TargetVersion& v = f.versions[victim];
        const TargetVersion& kept = f.versions[f.keepIndex];
        v.removed = true;
        v.files.clear();
        // A removed version's folder lists the kept version's file names and sizes in place of its
        // own. The links are left out, because they belong to the kept version.
        for (const TargetFile& file : kept.files) v.files << TargetFile{file.name, file.bytes, {}};
        v.folderBytes = kept.folderBytes;
        // Recounts the active versions: a family of two falls to one and is no longer cleanable,
        // while a family of three still is.
        ApplyRetention(&f);
    }
}

void Planner::planSoftware() {
    // An empty option means the profile's value. To leave a value out altogether, the matching
    // "with" flag has to be off.
    const QString product = o_.productName.isEmpty() ? p_.productName : o_.productName;
    const QString csd = o_.csdVersion.isEmpty() ? p_.csdVersion : o_.csdVersion;
    const QString edition = o_.editionId.isEmpty() ? p_.editionId : o_.editionId;
    auto add = [&](const char* name, const QString& value) {
        m_->softwareValues << qMakePair(QString::fromLatin1(name), value);
    };
    if (o_.withProductName) add("ProductName", product);
    // The 6.2 and 6.3 profiles have no service pack, so unless the options name one the value is
    // absent and not written empty.
    if (o_.withCsdVersion && !csd.isEmpty()) add("CSDVersion", csd);
    // Takes the version text from the options as given. For a version without a profile this
    // differs from the build values below, which then come from the 6.1 profile.
    if (o_.withCurrentVersion) add("CurrentVersion", o_.version);
    if (o_.withEditionId) add("EditionID", edition);
    add("CurrentBuild", p_.build);
    add("CurrentBuildNumber", p_.build);
    add("BuildLab", p_.buildLab);
    add("CurrentType", QStringLiteral("Multiprocessor Free"));
    add("InstallationType", QStringLiteral("Client"));
    add("SystemRoot", QStringLiteral("C:\\Windows"));
    add("PathName", QStringLiteral("C:\\Windows"));
}

// Checks the options before touching the manifest, so a failed run leaves it as it was. After that
// it always succeeds.
bool Planner::run(QString* error) {
    if (o_.arch != QLatin1String("amd64") && o_.arch != QLatin1String("x86")) {
        *error = QStringLiteral("architecture must be amd64 or x86, not \"%1\"").arg(o_.arch);
        return false;
    }
    // At least one version per family is required because later code reads the first version
    // without a check. Zero families, drivers, deployments or files are valid.
    if (o_.version.isEmpty() || o_.families < 0 || o_.driverFamilies < 0 || o_.deployments < 0 ||
        o_.versionsPerFamily < 1 || o_.filesPerVersion < 0 || o_.removedEvery < 0) {
        *error = QStringLiteral("bad sizes: version text, counts and versions per family");
        return false;
    }
    if (o_.fileBytesMin < 0 || o_.fileBytesMax < o_.fileBytesMin) {
        *error =
            QStringLiteral("bad file size range %1..%2").arg(o_.fileBytesMin).arg(o_.fileBytesMax);
        return false;
    }
    m_->options = o_;
    // Earlier steps get first choice of names, and later ones take numbered names or skip a clash.
    // The source variation needs the families in this order, and removal comes after it so that it
    // sees the final version lists.
    planRegular();
    planDrivers();
    planOptional();
    planExcluded();
    varyForSource();
    markRemoved();
    planDeployments();

    // Orders families by the key of their first version; each has at least one by now. Indexes
    // remembered by the steps above are no longer valid after this.
    std::stable_sort(families_.begin(), families_.end(),
                     [](const DisplayFamily& a, const DisplayFamily& b) {
                         return HiveNameLess(a.family.versions.first().keyName,
                                             b.family.versions.first().keyName);
                     });
    // One key for each deployment and each version, removed versions included: 2 deployments and 3
    // families of 4 versions give 14.
    m_->componentKeys = int(m_->deploymentKeys.size());
    for (const DisplayFamily& d : families_) {
        m_->families << d.family;
        m_->componentKeys += int(d.family.versions.size());
    }

    // The servicing stack in use is the kept version of its family.
    m_->servicingStackVersion = p_.majorMinor + u'.' + p_.rtm;
    m_->servicingStackFolder.clear();
    for (const TargetFamily& f : std::as_const(m_->families)) {
        if (f.identityName == QLatin1String("microsoft-windows-servicingstack") &&
            f.keepIndex >= 0) {
            m_->servicingStackVersion = f.majorMinor + u'.' + f.versions[f.keepIndex].buildRevision;
            m_->servicingStackFolder = f.versions[f.keepIndex].keyName;
        }
    }
    // No family supplied the folder, so one is named from the RTM version with a fixed hash.
    // Nothing is drawn, and the name is the same for all seeds.
    if (m_->servicingStackFolder.isEmpty())
        m_->servicingStackFolder = KeyName(
            o_.arch, QStringLiteral("microsoft-windows-servicingstack"), QLatin1String(kMsToken),
            p_.majorMinor, p_.rtm, QStringLiteral("none"), QStringLiteral("0b66cb34258c936f"));
    m_->marker = o_.withMarker;
    m_->markerText = o_.withMarker ? o_.markerText : QString();

    planSoftware();
    PlanCatalogue(o_, m_);

    // Files the checks of a target look for, when no component provides them.
    bool taskmgr = false, explorer = false;
    // Looks at links and not at file names, since a file counts here only if it appears at its
    // place outside the store. With zero files per version neither is found and both paths go to
    // the system files.
    for (const TargetFamily& f : std::as_const(m_->families)) {
        if (f.keepIndex < 0) continue;
        for (const TargetFile& file : f.versions[f.keepIndex].files) {
            taskmgr =
                taskmgr || file.links.contains(QStringLiteral("Windows\\System32\\taskmgr.exe"));
            explorer = explorer || file.links.contains(QStringLiteral("Windows\\explorer.exe"));
        }
    }
    if (!taskmgr) m_->systemFiles << QStringLiteral("Windows\\System32\\taskmgr.exe");
    if (!explorer) m_->systemFiles << QStringLiteral("Windows\\explorer.exe");
    return true;
}

}  // namespace

// Any version other than 6.0, 6.2 and 6.3 gets the 6.1 profile, including its major.minor. In each
// profile the build has four digits, GDR revisions begin with 1 and LDR ones with 2, as IsLdr
// requires, and the GDR range lies below the LDR range so that the joined lists ascend.
VersionProfile ProfileFor(const QString& version) {
    if (version == QLatin1String("6.0"))
        return {QStringLiteral("6.0"),
                QStringLiteral("6000.16386"),
                QStringLiteral("6002"),
                18005,
                19999,
                22000,
                23999,
                QStringLiteral("Windows Vista (TM) Ultimate"),
                QStringLiteral("Service Pack 2"),
                QStringLiteral("Ultimate"),
                QStringLiteral("6002.vistasp2_gdr.130707-1535"),
                true};
    if (version == QLatin1String("6.2"))
        return {QStringLiteral("6.2"),
                QStringLiteral("9200.16384"),
                QStringLiteral("9200"),
                16400,
                17999,
                20000,
                21999,
                QStringLiteral("Windows 8 Pro"),
                QString(),
                QStringLiteral("Professional"),
                QStringLiteral("9200.win8_gdr.130531-1504"),
                false};
    if (version == QLatin1String("6.3"))
        return {QStringLiteral("6.3"),
                QStringLiteral("9600.16384"),
                QStringLiteral("9600"),
                16400,
                18999,
                20000,
                21999,
                QStringLiteral("Windows 8.1 Pro"),
                QString(),
                QStringLiteral("Professional"),
                QStringLiteral("9600.winblue_gdr.131030-1505"),
                false};
    return {QStringLiteral("6.1"),
            QStringLiteral("7600.16385"),
            QStringLiteral("7601"),
            17514,
            19999,
            21000,
            23999,
            QStringLiteral("Windows 7 Ultimate"),
            QStringLiteral("Service Pack 1"),
            QStringLiteral("Ultimate"),
            QStringLiteral("7601.win7sp1_gdr.130828-1532"),
            true};
}

// Pass a fresh manifest: the planner appends to its lists and does not clear them. The error
// pointer may be null, since the message is collected in a local string first.
bool PlanTarget(const TargetOptions& options, TargetManifest* plan, QString* error) {
    QString message;
    Planner planner(options, plan);
    if (planner.run(&message)) return true;
    if (error) *error = message;
    return false;
}

QByteArray ComponentManifestText(const TargetFamily& family, const TargetVersion& version) {
    // The family's own name may be abbreviated and is lower case, so the full name is cut from the
    // identity, up to the first comma and space.
    const QString displayName = version.identity.section(QStringLiteral(", "), 0, 0);
    QString language = QStringLiteral("neutral");
    const qsizetype c = version.identity.indexOf(QStringLiteral("Culture="));
    // Skips the eight characters of "Culture=" and reads to the next comma, giving for example
    // neutral or zh-CN.
    if (c >= 0) language = version.identity.mid(c + 8).section(u',', 0, 0);
    QString text = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v3\" manifestVersion=\"1.0\" "
        "copyright=\"Copyright (c) Microsoft Corporation. All Rights Reserved.\">\r\n");
    text += QStringLiteral(
                "  <assemblyIdentity name=\"%1\" version=\"%2.%3\" processorArchitecture=\"%4\" "
                "language=\"%5\" buildType=\"release\" publicKeyToken=\"%6\" "
                "versionScope=\"nonSxS\" />\r\n")
                .arg(displayName, family.majorMinor, version.buildRevision, family.arch, language,
                     family.publicKeyToken);
    // An abbreviated name whose manifest lost its identity line.
    if (family.abbreviatedUnreadable)
        text = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v3\" manifestVersion=\"1.0\">\r\n");
    for (const TargetFile& file : version.files)
        text += QStringLiteral(
                    "  <file name=\"%1\" destinationPath=\"$(runtime.system32)\\\" "
                    "sourceName=\"%1\" importPath=\"$(build.nttree)\\\" />\r\n")
                    .arg(file.name);
    text += QStringLiteral("</assembly>\r\n");
    return text.toUtf8();
}

QString DeploymentIdentity(const QString& keyName) {
    const QStringList f = keyName.split(u'_');
    // The parts are arch, name, token, version, culture and hash. A key of another shape is
    // returned unchanged and so serves as its own identity.
    if (f.size() != 6) return keyName;
    return IdentityText(f[1], f[4], f[3], f[2], f[0], false);
}

QByteArray DeploymentManifestText(const QString& keyName) {
    const QString identity = DeploymentIdentity(keyName);
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
               "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v3\" manifestVersion=\"1.0\">\r\n"
               "  <assemblyIdentity name=\"%1\" buildType=\"release\" />\r\n"
               "  <deployment xmlns=\"urn:schemas-microsoft-com:asm.v3\" />\r\n"
               "</assembly>\r\n")
        .arg(identity.section(QStringLiteral(", "), 0, 0))
        .toUtf8();
}

namespace {

// The [Version] lines of an optional driver's INF, by its form.
QString OptionalVersionLines(const TargetFamily& family) {
    const QString& c = family.driverClass;
    const QString& p = family.driverProvider;
    const QString signature = QStringLiteral("Signature=\"$Windows NT$\"\r\n");
    const QString guid = QStringLiteral("ClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}\r\n");
    // The forms differ in spacing, order, quoting and comments, so they exercise a reader of INF
    // files. In the templates a doubled percent before a digit leaves one real percent sign:
    // "%%1%" with Marvell gives %Marvell%.
    switch (family.infForm) {
        case InfForm::SpacedMsft:
            return signature + QStringLiteral("Class = %1\r\n").arg(c) + guid +
                   QStringLiteral("Provider = %MSFT%\r\n");
        case InfForm::QuotedComment:
            return signature +
                   QStringLiteral("Provider = \"%1\" ; supplied by the vendor\r\n").arg(p) +
                   QStringLiteral("Class=%1\r\n").arg(c) + guid;
        case InfForm::GuidFirst:
            return signature + guid + QStringLiteral("Class=%1\r\nProvider=%%2%\r\n").arg(c, p);
        case InfForm::Gbk:
            return signature + QStringLiteral("Class=%1\r\n").arg(c) + guid +
                   QStringLiteral("Provider=%1\r\n").arg(p);
        case InfForm::Commented:
            return QStringLiteral("; Class=Commented ; a line that gives nothing\r\n") + signature +
                   QStringLiteral("  Class = %1 ; storage controllers\r\n").arg(c) + guid +
                   QStringLiteral("\tProvider = %%1% ; the maker\r\n").arg(p);
        case InfForm::QuotedClass:
            return signature + QStringLiteral("Class=\"%1\"\r\n").arg(c) + guid +
                   QStringLiteral("Provider=\"%1\"\r\n").arg(p);
        case InfForm::OwnProvider:
            return signature + QStringLiteral("Class=%1\r\n").arg(c) + guid +
                   QStringLiteral("Provider=%1\r\n").arg(p);
        case InfForm::NoClass:
            return signature + QStringLiteral("Provider=%%1%\r\n").arg(p);
        case InfForm::NoProvider:
            return signature + QStringLiteral("Class=%1\r\n").arg(c) + guid;
        default:  // PercentVendor, MfgProvider and the encodings
            return signature + QStringLiteral("Class=%1\r\n").arg(c) + guid +
                   QStringLiteral("Provider=%%1%\r\n").arg(p);
    }
}

QByteArray EncodeUtf16(const QString& text, bool bigEndian) {
    // Begins with the byte order mark, by which a reader tells the two encodings apart.
    QByteArray b(bigEndian ? "\xFE\xFF" : "\xFF\xFE", 2);
    // Walks UTF-16 units, not characters, so a surrogate pair passes through as its two units. The
    // letter A gives the bytes 41 00 in little-endian and 00 41 in big-endian order.
    for (QChar ch : text) {
        const char hi = char(ch.unicode() >> 8), lo = char(ch.unicode() & 0xFF);
        b.append(bigEndian ? hi : lo);
        b.append(bigEndian ? lo : hi);
    }
    return b;
}

QByteArray OptionalInfText(const TargetFamily& family, const TargetVersion& version) {
    // Cuts the four characters of ".inf"; driver families are always named with that suffix.
    const QString stem = family.name.left(family.name.size() - 4);
    QString text;
    text += QStringLiteral("; %1\r\n; Copyright (c) the vendor.\r\n").arg(family.name);
    // Puts non-ASCII text before the [Version] section, so a reader meets the encoding even before
    // the provider.
    if (family.infForm == InfForm::Gbk) text += QStringLiteral("; 调制解调器驱动程序\r\n");
    text += QStringLiteral("\r\n[Version]\r\n") + OptionalVersionLines(family);
    text += QStringLiteral("DriverVer=06/21/2006,%1.%2\r\n")
                .arg(family.majorMinor, version.buildRevision);
    text += QStringLiteral("CatalogFile=%1.cat\r\n\r\n").arg(stem);
    text += QStringLiteral("[Manufacturer]\r\n%Mfg%=Models,NT%1\r\n\r\n").arg(family.arch);
    text +=
        QStringLiteral("[%1_Install]\r\nCopyFiles=%1.CopyFiles\r\n\r\n[%1.CopyFiles]\r\n%1.sys\r\n")
            .arg(stem);
    text += QStringLiteral("\r\n[Strings]\r\nMfg=\"%1\"\r\n").arg(family.driverProvider);
    // The text is the same for all encodings up to here. The planner takes the file size from the
    // returned bytes, so byte order marks and wider characters are counted.
    switch (family.infForm) {
        case InfForm::Utf16Le:
            return EncodeUtf16(text, false);
        case InfForm::Utf16Be:
            return EncodeUtf16(text, true);
        case InfForm::Utf8Bom:
            return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
        case InfForm::Gbk: {
            // Only the provider and the comment are not ASCII.
            QByteArray bytes = text.toUtf8();
            // Replaces the UTF-8 bytes of the two known strings with their GBK bytes; ASCII is the
            // same in both encodings. Any further non-ASCII text in this form would need a
            // replacement of its own, or the file would mix encodings.
            bytes.replace(QStringLiteral("调制解调器驱动程序").toUtf8(),
                          QByteArray::fromHex("b5f7d6c6bde2b5f7c6f7c7fdb6afb3ccd0f2"));
            bytes.replace(QStringLiteral("华为").toUtf8(), QByteArray::fromHex("bbaaceaa"));
            return bytes;
        }
        default:
            return text.toUtf8();
    }
}

}  // namespace

// Depends on nothing but the family and the version, so repeated calls give the same bytes and the
// size planned from one call stays right for the next.
QByteArray DriverInfText(const TargetFamily& family, const TargetVersion& version) {
    if (family.infForm != InfForm::Generated) return OptionalInfText(family, version);
    const bool microsoft = family.driverProvider == QLatin1String("MSFT");
    // The low bit of a hash of the name decides between a quoted provider and a percent token. The
    // hash seed is fixed at 0, so a driver has the same form in all its versions and for all
    // target seeds.
    const bool quoted = !microsoft && (StableHash(0, family.name) & 1);
    const QString provider =
        microsoft ? QStringLiteral("%MSFT%")
        : quoted  ? u'"' + family.driverProvider + QStringLiteral("\" ; supplied by the vendor")
                  : u'%' + family.driverProvider + u'%';
    const QString stem = family.name.left(family.name.size() - 4);
    QString text;
    text += QStringLiteral(
                "; %1\r\n;\r\n; Copyright (c) Microsoft Corporation. All rights reserved.\r\n\r\n")
                .arg(family.name);
    text += QStringLiteral("[Version]\r\n");
    text += QStringLiteral("Signature=\"$WINDOWS NT$\"\r\n");
    text += QStringLiteral("Class=%1\r\n").arg(family.driverClass);
    text += QStringLiteral("ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\n");
    text += QStringLiteral("Provider=%1\r\n").arg(provider);
    text += QStringLiteral("DriverVer=06/21/2006,%1.%2\r\n")
                .arg(family.majorMinor, version.buildRevision);
    text += QStringLiteral("CatalogFile=%1.cat\r\n\r\n").arg(stem);
    text += QStringLiteral("[Manufacturer]\r\n%Mfg%=Models,NT%1\r\n\r\n").arg(family.arch);
    text +=
        QStringLiteral("[Models.NT%1]\r\n%%2.DeviceDesc%=%2_Install,PCI\\VEN_10EC&DEV_8168\r\n\r\n")
            .arg(family.arch, stem);
    text += QStringLiteral(
                "[%1_Install]\r\nCopyFiles=%1.CopyFiles\r\n\r\n[%1.CopyFiles]\r\n%1.sys\r\n\r\n")
                .arg(stem);
    // Defines the tokens used above: for Realtek the line Realtek="Realtek" resolves %Realtek% in
    // the [Version] section, and the MSFT line does the same for Microsoft's own drivers.
    text += QStringLiteral(
                "[Strings]\r\nMSFT=\"Microsoft\"\r\n%1=\"%1\"\r\nMfg=\"%1\"\r\n%2.DeviceDesc=\"%2 "
                "device\"\r\n")
                .arg(microsoft ? QStringLiteral("Microsoft") : family.driverProvider, stem);
    return text.toUtf8();
}

bool IsInfFile(const TargetFamily& family, const TargetFile& file) {
    return family.kind == FamilyKind::Driver && file.name.endsWith(QLatin1String(".inf"));
}

uint64_t TargetFileTime(uint32_t seed) {
    // Converts Unix seconds to a Windows file time, which counts 100-nanosecond steps from 1601:
    // add the 11644473600 seconds between the two epochs, then multiply by ten million. Seed 0
    // gives 130221216000000000.
    return uint64_t(TargetUnixTime(seed) + 11644473600LL) * 10000000ULL;
}

int64_t TargetUnixTime(uint32_t seed) {
    // Seeds that differ by a multiple of 86400 share a time: 1 and 86401 both give 1377648001.
    return 1377648000LL + int64_t(seed % 86400);  // 2013-08-28, a second of the day per seed
}

}  // namespace tw::testing
