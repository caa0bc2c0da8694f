#include "platform/files.h"
#include "platform/registry.h"
#include "platform/registry_mounts.h"
#include "platform/registry_test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

using namespace tw::platform;
using tw::testing::RegedExport;
using tw::testing::RegfExport;
using tw::testing::RegistryTest;

TEST_F(RegistryTest, LoadOpenEnumerateQueryAndUnload) {
    const QString host = MakeSoftwareHive(QStringLiteral("software"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("D__"), QStringLiteral("D:\\SOFTWARE")),
              ERROR_SUCCESS);
    {
        UniqueKey k;
        ASSERT_EQ(
            RegOpenKeyEx(HKEY_USERS, QStringLiteral("d__\\microsoft\\WINDOWS NT\\CurrentVersion"),
                         0, KEY_READ, k.put()),
            ERROR_SUCCESS);
        QString text;
        EXPECT_EQ(RegQueryString(k.get(), QStringLiteral("productname"), &text), ERROR_SUCCESS);
        EXPECT_EQ(text, QStringLiteral("Windows 7 Ultimate"));
        EXPECT_EQ(RegQueryString(k.get(), QStringLiteral("CSDVersion"), &text),
                  ERROR_FILE_NOT_FOUND);

        // A buffer one byte too small, then one that fits exactly (520 bytes as callers use).
        const uint32_t needed =
            uint32_t(RegStringData(QStringLiteral("Windows 7 Ultimate")).size());
        uint32_t type = 0;
        QByteArray data;
        EXPECT_EQ(RegQueryValueEx(k.get(), QStringLiteral("ProductName"), &type, &data, needed - 1),
                  ERROR_MORE_DATA);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(RegQueryValueEx(k.get(), QStringLiteral("ProductName"), &type, &data, needed),
                  ERROR_SUCCESS);

        QStringList names;
        QString name;
        for (uint32_t i = 0; RegEnumValue(k.get(), i, &name, nullptr, nullptr) == ERROR_SUCCESS;
             ++i)
            names << name;
        EXPECT_EQ(names,
                  (QStringList{QStringLiteral("ProductName"), QStringLiteral("CurrentVersion")}));
        EXPECT_EQ(RegEnumValue(k.get(), 0, &name, nullptr, nullptr, 11), ERROR_MORE_DATA);
        EXPECT_EQ(RegEnumValue(k.get(), 0, &name, nullptr, nullptr, 12), ERROR_SUCCESS);
        EXPECT_EQ(RegEnumValue(k.get(), 2, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

        // Read-only keys refuse writes; the mount cannot go while the key is open.
        EXPECT_EQ(RegSetString(k.get(), QStringLiteral("x"), QStringLiteral("y")),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("D__")), ERROR_ACCESS_DENIED);
    }
    QStringList rootNames;
    QString name;
    for (uint32_t i = 0; RegEnumKey(HKEY_USERS, i, &name) == ERROR_SUCCESS; ++i) rootNames << name;
    EXPECT_EQ(rootNames, QStringList{QStringLiteral("D__")});

    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("d__")), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("D__")), ERROR_INVALID_PARAMETER);
    UniqueKey gone;
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("D__\\Microsoft"), 0, KEY_READ, gone.put()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(ListMounts().isEmpty());
}

TEST_F(RegistryTest, LoadRefusals) {
    MakeSoftwareHive(QStringLiteral("SOFTWARE"));
    MakeSoftwareHive(QStringLiteral("OTHER"));
    ASSERT_TRUE(QDir(drive).mkdir(QStringLiteral("folder")));
    QFile text(drive + QStringLiteral("/notahive"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write(QByteArray(9000, 'x'));
    text.close();

    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\SOFTWARE")),
              ERROR_SUCCESS);
    const struct {
        HKEY root;
        const char* name;
        const char* file;
        LSTATUS expected;
    } cases[] = {
        {HKEY_USERS, "123", "D:\\OTHER", ERROR_SHARING_VIOLATION},              // name in use
        {HKEY_LOCAL_MACHINE, "t123", "D:\\software", ERROR_SHARING_VIOLATION},  // file in use
        {HKEY_LOCAL_MACHINE, "SOFTWARE", "D:\\OTHER", ERROR_SHARING_VIOLATION},
        {HKEY_LOCAL_MACHINE, "t123", "C:\\Windows\\System32\\config\\SYSTEM",
         ERROR_SHARING_VIOLATION},
        {HKEY_CLASSES_ROOT, "x", "D:\\OTHER", ERROR_INVALID_PARAMETER},
        {HKEY_USERS, "", "D:\\OTHER", ERROR_INVALID_PARAMETER},
        {HKEY_USERS, "a\\b", "D:\\OTHER", ERROR_INVALID_PARAMETER},
        {HKEY_USERS, "x", "D:\\missing", ERROR_FILE_NOT_FOUND},
        {HKEY_USERS, "x", "D:\\folder", ERROR_ACCESS_DENIED},
        {HKEY_USERS, "x", "D:\\notahive", ERROR_BADDB},
        {HKEY_USERS, "x", "D:\\..\\OTHER", ERROR_INVALID_NAME},
        {HKEY_USERS, "x", "Q:\\OTHER", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegLoadKey(c.root, QString::fromUtf8(c.name), QString::fromUtf8(c.file)),
                  c.expected)
            << c.name << " " << c.file;
    EXPECT_EQ(ListMounts().size(), 1);
    EXPECT_EQ(RegUnLoadKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);
}

TEST_F(RegistryTest, WrittenValuesReadBackHereAndInIndependentReaders) {
    const QString host = MakeSoftwareHive(QStringLiteral("COMPONENTS"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\COMPONENTS")),
              ERROR_SUCCESS);
    const QStringList multi{QStringLiteral("\\??\\C:\\a"), QString(), QStringLiteral("\\??\\C:\\b"),
                            QStringLiteral("!\\??\\C:\\c")};
    {
        UniqueKey k;
        uint32_t disposition = 0;
        ASSERT_EQ(
            RegCreateKeyEx(HKEY_USERS, QStringLiteral("123\\DerivedData\\Components\\x86_组件"),
                           KEY_ALL_ACCESS, k.put(), &disposition),
            ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        EXPECT_EQ(RegSetValueEx(k.get(), QStringLiteral("Removed"), REG_SZ, {}), ERROR_SUCCESS);
        EXPECT_EQ(RegSetString(k.get(), QStringLiteral("Path"), QStringLiteral("%SystemRoot%\\x"),
                               REG_EXPAND_SZ),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetMultiString(k.get(), QStringLiteral("Pending"), multi), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueEx(k.get(), QStringLiteral("identity"), REG_BINARY,
                                QByteArray("x86_microsoft-windows-a, Culture=neutral")),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetDword(k.get(), QStringLiteral("Count"), 0xDEADBEEF), ERROR_SUCCESS);
        EXPECT_EQ(RegSetString(k.get(), QStringLiteral("值"), QStringLiteral("中文")),
                  ERROR_SUCCESS);
        // Rewriting keeps the value in its place; deleting drops only that one.
        EXPECT_EQ(RegSetDword(k.get(), QStringLiteral("COUNT"), 7), ERROR_SUCCESS);
        EXPECT_EQ(RegSetString(k.get(), QStringLiteral("Gone"), QStringLiteral("soon")),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValue(k.get(), QStringLiteral("gone")), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValue(k.get(), QStringLiteral("gone")), ERROR_FILE_NOT_FOUND);

        uint32_t count = 0;
        EXPECT_EQ(RegQueryDword(k.get(), QStringLiteral("count"), &count), ERROR_SUCCESS);
        EXPECT_EQ(count, 7u);
        QStringList back;
        EXPECT_EQ(RegQueryMultiString(k.get(), QStringLiteral("Pending"), &back), ERROR_SUCCESS);
        EXPECT_EQ(back, multi);
        uint32_t subKeys = 9, values = 0;
        EXPECT_EQ(RegQueryInfoKey(k.get(), &subKeys, &values), ERROR_SUCCESS);
        EXPECT_EQ(subKeys, 0u);
        EXPECT_EQ(values, 6u);
        UniqueKey again;
        EXPECT_EQ(
            RegCreateKeyEx(HKEY_USERS, QStringLiteral("123\\DERIVEDDATA\\components\\X86_组件"),
                           KEY_READ, again.put(), &disposition),
            ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    }
    ASSERT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);

    // libregf reads what the stand-in wrote.
    const auto exported = RegfExport(host);
    ASSERT_EQ(exported.exitCode, 0) << exported.output.toStdString();
    const QString& out = exported.output;
    EXPECT_TRUE(out.contains(QStringLiteral("Key path: ROOT\\DerivedData\\Components\\x86_组件")))
        << out.toStdString();
    for (const char* line :
         {"Value: 0 Removed\nType: string (REG_SZ)\nData size: 0",
          "Value: 1 Path\nType: expandable string (REG_EXPAND_SZ)", "Data: %SystemRoot%\\x",
          "Value: 2 Pending\nType: multi-value string (REG_MULTI_SZ)", "Value: 3 identity",
          "Value: 4 Count\nType: 32-bit integer little-endian (REG_DWORD_LITTLE_ENDIAN)\nData "
          "size: 4\nData: 7",
          "Value: 5 值\nType: string (REG_SZ)", "Data: 中文"})
        EXPECT_TRUE(out.contains(QString::fromUtf8(line))) << line << "\n" << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("Gone")));
}

TEST_F(RegistryTest, ChntpwReadsWrittenAsciiKeysAndValues) {
    const QString host = MakeSoftwareHive(QStringLiteral("T"));
    ASSERT_EQ(RegLoadKey(HKEY_LOCAL_MACHINE, QStringLiteral("t123"), QStringLiteral("D:\\T")),
              ERROR_SUCCESS);
    {
        UniqueKey k;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, QStringLiteral("t123\\ServicingStackVersions"),
                               k.put()),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetString(k.get(), QStringLiteral("Tarnwick"), QStringLiteral("W1.0.0")),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetDword(k.get(), QStringLiteral("Flags"), 16), ERROR_SUCCESS);
    }
    ASSERT_EQ(RegUnLoadKey(HKEY_LOCAL_MACHINE, QStringLiteral("t123")), ERROR_SUCCESS);
    const auto reged =
        RegedExport(host, env.makeFolder(QStringLiteral("reged")) + QStringLiteral("/t.reg"));
    EXPECT_TRUE(
        reged.output.contains(QStringLiteral("[HKEY_LOCAL_MACHINE\\T\\ServicingStackVersions]")))
        << reged.output.toStdString();
    EXPECT_TRUE(reged.output.contains(QStringLiteral("\"Tarnwick\"=\"W1.0.0\"")));
    EXPECT_TRUE(reged.output.contains(QStringLiteral("\"Flags\"=dword:00000010")));
    EXPECT_TRUE(reged.output.contains(QStringLiteral("\"ProductName\"=\"Windows 7 Ultimate\"")));
}

TEST_F(RegistryTest, RunningSystemHivesAndPredefinedRoots) {
    UniqueKey k;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                           QStringLiteral("Software\\Microsoft\\Windows NT\\CurrentVersion"), 0,
                           KEY_READ, k.put()),
              ERROR_SUCCESS);
    QString text;
    EXPECT_EQ(RegQueryString(k.get(), QStringLiteral("ProductName"), &text), ERROR_SUCCESS);
    EXPECT_EQ(text, QStringLiteral("Tarnwick running system"));
    EXPECT_EQ(RegQueryString(k.get(), QStringLiteral("CurrentVersion"), &text), ERROR_SUCCESS);
    EXPECT_EQ(text, QStringLiteral("6.1"));

    // HKCR is SOFTWARE\Classes.
    {
        UniqueKey ext;
        ASSERT_EQ(RegCreateKey(HKEY_CLASSES_ROOT, QStringLiteral(".txt"), ext.put()),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetString(ext.get(), QString(), QStringLiteral("txtfile")), ERROR_SUCCESS);
    }
    UniqueKey viaSoftware;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Classes\\.TXT"), 0,
                           KEY_READ, viaSoftware.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryString(viaSoftware.get(), QString(), &text), ERROR_SUCCESS);
    EXPECT_EQ(text, QStringLiteral("txtfile"));
    QString first;
    EXPECT_EQ(RegEnumKey(HKEY_CLASSES_ROOT, 0, &first), ERROR_SUCCESS);
    EXPECT_EQ(first, QStringLiteral(".txt"));

    MakeSoftwareHive(QStringLiteral("S"));
    ASSERT_EQ(RegLoadKey(HKEY_LOCAL_MACHINE, QStringLiteral("COMPONENTS"), QStringLiteral("D:\\S")),
              ERROR_SUCCESS);
    QStringList names;
    QString name;
    for (uint32_t i = 0; RegEnumKey(HKEY_LOCAL_MACHINE, i, &name) == ERROR_SUCCESS; ++i)
        names << name;
    EXPECT_EQ(names, (QStringList{QStringLiteral("SOFTWARE"), QStringLiteral("SYSTEM"),
                                  QStringLiteral("COMPONENTS")}));
    UniqueKey created;
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, QStringLiteral("NEWHIVE"), created.put()),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetString(HKEY_LOCAL_MACHINE, QStringLiteral("x"), QStringLiteral("y")),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HKEY{}), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegUnLoadKey(HKEY_LOCAL_MACHINE, QStringLiteral("COMPONENTS")), ERROR_SUCCESS);
}

TEST_F(RegistryTest, HandlesAndAccessRights) {
    MakeSoftwareHive(QStringLiteral("H"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("h"), QStringLiteral("D:\\H")), ERROR_SUCCESS);
    HKEY reader{};
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("h\\Microsoft"), 0, KEY_READ, &reader),
              ERROR_SUCCESS);
    HKEY child{};
    // Opening below a read-only key is allowed; creating below it is not.
    EXPECT_EQ(RegOpenKeyEx(reader, QStringLiteral("Windows NT"), 0, KEY_ALL_ACCESS, &child),
              ERROR_SUCCESS);
    HKEY refused{};
    EXPECT_EQ(RegCreateKeyEx(reader, QStringLiteral("New"), KEY_ALL_ACCESS, &refused),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetString(child, QStringLiteral("v"), QStringLiteral("w")), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
    QString name;
    EXPECT_EQ(RegEnumKey(reader, 0, &name), ERROR_INVALID_HANDLE);
    // The child still holds the hive.
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("h")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegEnumKey(child, 0, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, QStringLiteral("CurrentVersion"));
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("h")), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ProtectedHiveFileIsReadButNeverWritten) {
    const QString host = MakeSoftwareHive(QStringLiteral("RO"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("ro"), QStringLiteral("D:\\RO")),
              ERROR_SUCCESS);
    // The immutable flag holds even for root.
    if (!SetProtectionFlags(QStringLiteral("D:\\RO"), true, false) ||
        !HasProtectionFlags(QStringLiteral("D:\\RO")))
        GTEST_SKIP() << "the file system keeps no immutable flag";
    const QByteArray before = [&] {
        QFile f(host);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    HKEY k{};
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("ro\\Microsoft"), 0, KEY_WRITE, &k),
              ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("ro\\Microsoft"), 0, MAXIMUM_ALLOWED, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetString(k, QStringLiteral("x"), QStringLiteral("y")), ERROR_ACCESS_DENIED);
    QString name;
    EXPECT_EQ(RegEnumKey(k, 0, &name), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("ro")), ERROR_SUCCESS);
    ClearProtectionFlags(QStringLiteral("D:\\RO"));
    QFile after(host);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
}

}  // namespace

namespace {

using tw::platform::HiveKeySpec;
using tw::platform::HiveValueSpec;

// Every value of a key as the API reports it, in order.
std::vector<HiveValueSpec> ApiValues(HKEY key) {
    std::vector<HiveValueSpec> values;
    HiveValueSpec v;
    for (uint32_t i = 0; RegEnumValue(key, i, &v.name, &v.type, &v.data) == ERROR_SUCCESS; ++i)
        values.push_back(v);
    return values;
}

void ExpectSameValues(const std::vector<HiveValueSpec>& actual,
                      const std::vector<HiveValueSpec>& expected, const QString& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where.toStdString();
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << where.toStdString();
        EXPECT_EQ(actual[i].type, expected[i].type)
            << where.toStdString() << " " << expected[i].name.toStdString();
        EXPECT_EQ(actual[i].data, expected[i].data)
            << where.toStdString() << " " << expected[i].name.toStdString();
    }
}

TEST_F(RegistryTest, LoadedCellsAndLaterWritesReadTheSame) {
    const std::vector<HiveValueSpec> values{
        {QStringLiteral("identity"), REG_BINARY, QByteArray("x86_a, Culture=neutral")},
        {QStringLiteral("值名"), REG_SZ, RegStringData(QStringLiteral("数据"))},
        {QStringLiteral("Removed"), REG_SZ, {}},
        {QStringLiteral("Three"), REG_BINARY, QByteArray("abc")},
        {QStringLiteral("Dword"), REG_DWORD, RegDwordData(42)},
        {QString(), REG_SZ, RegStringData(QStringLiteral("default"))}};
    // A few keys also hold data in cells of their own, one larger than any cell of format 1.4.
    std::vector<HiveValueSpec> large = values;
    large.push_back({QStringLiteral("Mid"), REG_BINARY, QByteArray(5000, 'm')});
    large.push_back({QStringLiteral("Large"), REG_BINARY, QByteArray(20000, 'l')});
    auto expectedValues = [&](int i) { return i % 400 == 7 ? large : values; };
    HiveKeySpec components{QStringLiteral("Components"), {}, {}};
    for (int i = 0; i < 1200; ++i)
        components.subkeys.push_back(
            {QStringLiteral("键_%1").arg(i, 4, 10, QLatin1Char('0')), expectedValues(i), {}});
    const QString host = drive + QStringLiteral("/C");
    QString error;
    ASSERT_TRUE(WriteHive(host, {QStringLiteral("ROOT"), {}, {components}}, &error))
        << error.toStdString();
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("c"), QStringLiteral("D:\\C")), ERROR_SUCCESS);

    UniqueKey parent;
    ASSERT_EQ(RegOpenKey(HKEY_USERS, QStringLiteral("c\\Components"), parent.put()), ERROR_SUCCESS);
    auto check = [&](const std::vector<HiveValueSpec>& changed, int changedIndex, int keys) {
        QString name;
        int seen = 0, loaded = 0;
        for (uint32_t i = 0; RegEnumKey(parent.get(), i, &name) == ERROR_SUCCESS; ++i, ++seen) {
            UniqueKey k;
            ASSERT_EQ(RegOpenKeyEx(parent.get(), name, 0, KEY_READ, k.put()), ERROR_SUCCESS);
            if (name.startsWith(u"新")) {
                EXPECT_TRUE(ApiValues(k.get()).empty());
                continue;
            }
            EXPECT_EQ(name, QStringLiteral("键_%1").arg(loaded, 4, 10, QLatin1Char('0')));
            ExpectSameValues(ApiValues(k.get()),
                             loaded == changedIndex ? changed : expectedValues(loaded), name);
            ++loaded;
        }
        EXPECT_EQ(seen, keys);
    };
    check(values, -1, 1200);

    // Rewrite one value of a loaded key, add one, add a key: new cells, read through hivex.
    std::vector<HiveValueSpec> changed = values;
    changed[4].data = RegDwordData(7);
    changed.push_back(
        {QStringLiteral("Added"), REG_MULTI_SZ, RegMultiStringData({QStringLiteral("a")})});
    {
        UniqueKey k;
        ASSERT_EQ(RegOpenKey(parent.get(), QStringLiteral("键_0500"), k.put()), ERROR_SUCCESS);
        ASSERT_EQ(RegSetDword(k.get(), QStringLiteral("dword"), 7), ERROR_SUCCESS);
        ASSERT_EQ(RegSetMultiString(k.get(), QStringLiteral("Added"), {QStringLiteral("a")}),
                  ERROR_SUCCESS);
        UniqueKey added;
        ASSERT_EQ(RegCreateKey(parent.get(), QStringLiteral("新键"), added.put()), ERROR_SUCCESS);
    }
    check(changed, 500, 1201);
    ASSERT_EQ(parent.reset(), ERROR_SUCCESS);
    ASSERT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("c")), ERROR_SUCCESS);

    const auto exported = RegfExport(host);
    ASSERT_EQ(exported.exitCode, 0) << exported.output.left(1000).toStdString();
    EXPECT_EQ(exported.output.count(QStringLiteral("Value: 1 值名")), 1200);
    EXPECT_TRUE(exported.output.contains(QStringLiteral("Key path: ROOT\\Components\\新键")));
}

}  // namespace

namespace {

using namespace tw::platform;
using tw::testing::RegistryTest;

// A held key keeps its hive mounted; the holder closes it exactly once, where it goes.
TEST_F(RegistryTest, UniqueKeyClosesWhatItHoldsOnce) {
    MakeSoftwareHive(QStringLiteral("software"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("u"), QStringLiteral("D:\\software")),
              ERROR_SUCCESS);
    const auto unloadDenied = [] {
        return RegUnLoadKey(HKEY_USERS, QStringLiteral("u")) == ERROR_ACCESS_DENIED;
    };
    HKEY released{};
    {
        UniqueKey first;
        ASSERT_EQ(
            RegOpenKeyEx(HKEY_USERS, QStringLiteral("u\\Microsoft"), 0, KEY_READ, first.put()),
            ERROR_SUCCESS);
        UniqueKey second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(second);
        EXPECT_TRUE(unloadDenied());
        // put() closes the key held before: the new one is the only key open.
        ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("u"), 0, KEY_READ, second.put()),
                  ERROR_SUCCESS);
        UniqueKey third;
        third = std::move(second);
        released = third.release();
        EXPECT_FALSE(third);
    }
    EXPECT_TRUE(unloadDenied());  // the released key is still open
    UniqueKey held(released);
    EXPECT_EQ(held.reset(), ERROR_SUCCESS);
    EXPECT_EQ(held.reset(), ERROR_SUCCESS);  // nothing held: nothing closed
    EXPECT_EQ(UniqueKey(released).reset(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(UniqueKey(HKEY_LOCAL_MACHINE).reset(), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("u")), ERROR_SUCCESS);
}

}  // namespace
