#include "platform/files.h"
#include "platform/registry.h"
#include "platform/registry_test_support.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

namespace {

using namespace tw::platform;
using tw::testing::RegistryTest;

class RegistryDamageTest : public RegistryTest {
  protected:
    // A hive with a few levels of keys and values of every type.
    QByteArray BuildHive() {
        const QString host = drive + QStringLiteral("/source");
        QString error;
        EXPECT_TRUE(WriteNewHive(
            host,
            [](hive_h* h) {
                hive_node_h comps = hivex_node_add_child(h, hivex_root(h), "Components");
                for (int i = 0; i < 40 && comps; ++i) {
                    const QByteArray name = "x86_component_" + QByteArray::number(i);
                    hive_node_h c = hivex_node_add_child(h, comps, name.constData());
                    if (!c ||
                        !tw::testing::HivexSet(h, c, "identity", REG_BINARY,
                                               name + ", Culture=neutral") ||
                        !tw::testing::HivexSet(h, c, "S", REG_SZ,
                                               RegStringData(QString::fromLatin1(name))) ||
                        !tw::testing::HivexSet(h, c, "D", REG_DWORD, RegDwordData(uint32_t(i))) ||
                        !tw::testing::HivexSet(h, c, "Big", REG_BINARY, QByteArray(300 + i, 'b')))
                        return false;
                }
                return comps != 0;
            },
            &error))
            << error.toStdString();
        QFile file(host);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    void Install(const QByteArray& bytes) {
        QFile file(drive + QStringLiteral("/damaged"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Damage met while reading always says where it is.
    static LSTATUS Checked(LSTATUS status) {
        if (status == ERROR_REGISTRY_CORRUPT) {
            EXPECT_FALSE(RegLastErrorReason().isEmpty());
        }
        return status;
    }

    // Visits every key and value reachable through the API; only statuses come back.
    int Walk(HKEY key, int depth, int* budget) {
        int visited = 0;
        QString name;
        uint32_t type;
        QByteArray data;
        for (uint32_t i = 0; --*budget > 0 && Checked(RegEnumValue(key, i, &name, &type, &data)) !=
                                                  ERROR_NO_MORE_ITEMS;
             ++i)
            ++visited;
        uint32_t subKeys = 0, values = 0;
        Checked(RegQueryInfoKey(key, &subKeys, &values));
        Checked(RegQueryValueEx(key, QStringLiteral("identity"), &type, &data));
        if (depth > 8) return visited;
        for (uint32_t i = 0; --*budget > 0; ++i) {
            const LSTATUS s = Checked(RegEnumKey(key, i, &name));
            if (s == ERROR_NO_MORE_ITEMS || s == ERROR_REGISTRY_CORRUPT ||
                s == ERROR_INVALID_HANDLE)
                break;
            if (s != ERROR_SUCCESS) continue;
            HKEY child{};
            if (Checked(RegOpenKeyEx(key, name, 0, KEY_READ, &child)) == ERROR_SUCCESS) {
                visited += 1 + Walk(child, depth + 1, budget);
                EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
            }
        }
        return visited;
    }

    // Loads the damaged file; when it loads, walks it and unloads it again.
    // Returns whether it loaded.
    bool LoadAndWalk(const QByteArray& bytes, const std::string& what) {
        Install(bytes);
        const LSTATUS loaded =
            RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged"));
        if (loaded != ERROR_SUCCESS) {
            EXPECT_EQ(loaded, ERROR_BADDB) << what;
            return false;
        }
        HKEY root{};
        const LSTATUS opened = RegOpenKeyEx(HKEY_USERS, QStringLiteral("123"), 0, KEY_READ, &root);
        if (opened == ERROR_SUCCESS) {
            int budget = 20000;
            Walk(root, 0, &budget);
            EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS) << what;
        }
        EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS) << what;
        return true;
    }
};

TEST_F(RegistryDamageTest, TruncatedHivesGiveErrorsNotCrashes) {
    const QByteArray good = BuildHive();
    ASSERT_GT(good.size(), 0x3000);
    // Cut inside the base block, at and around bin borders, and inside the cells.
    std::vector<qsizetype> lengths = {0,      1,      4,      0x1FC,  0x200, 0xFFF,
                                      0x1000, 0x1001, 0x1020, 0x1FFF, 0x2000};
    for (qsizetype n = 0x2000; n < good.size(); n += 0x3F7) lengths.push_back(n);
    lengths.push_back(good.size() - 1);
    for (qsizetype n : lengths)
        EXPECT_FALSE(LoadAndWalk(good.left(n), "length " + std::to_string(n)));
}

TEST_F(RegistryDamageTest, CorruptedBytesGiveErrorsNotCrashes) {
    const QByteArray good = BuildHive();
    std::mt19937 random(20240601);
    std::uniform_int_distribution<qsizetype> offset(0x1000, good.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    int loaded = 0;
    for (int round = 0; round < 300; ++round) {
        QByteArray bad = good;
        const int changes = 1 + round % 8;
        for (int i = 0; i < changes; ++i) bad[offset(random)] = char(byte(random));
        // Every tenth round also breaks a cell size or list offset in a key node.
        if (round % 10 == 0) {
            const qsizetype at = good.indexOf("nk", 0x1020 + (round * 97) % (good.size() - 0x1100));
            if (at > 0 && at + 0x30 < bad.size()) {
                for (int i = 0x1C; i < 0x2C; ++i) bad[at + i] = char(0xFF - i);
            }
        }
        loaded += LoadAndWalk(bad, "round " + std::to_string(round)) ? 1 : 0;
    }
    // Most damage inside cells passes the load check and is met while walking.
    EXPECT_GT(loaded, 100);
}

TEST_F(RegistryDamageTest, HiveDamagedAfterLoadingFailsToOpen) {
    const QByteArray good = BuildHive();
    Install(good);
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged")),
              ERROR_SUCCESS);
    Install(good.left(0x1800));
    HKEY key{};
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("123\\Components"), 0, KEY_READ, &key),
              ERROR_BADDB);
    EXPECT_TRUE(RegLastErrorReason().contains(QStringLiteral("the file ends at 0x1800")))
        << RegLastErrorReason().toStdString();
    QFile::remove(drive + QStringLiteral("/damaged"));
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("123\\Components"), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(RegLastErrorReason().startsWith(QStringLiteral("stat: ")))
        << RegLastErrorReason().toStdString();
    // The mount stays until it is unloaded, like a mount whose file went away.
    EXPECT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\source")),
              ERROR_SHARING_VIOLATION);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);
}

uint32_t Le32(const QByteArray& bytes, qsizetype at) {
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

void SetLe32(QByteArray& bytes, qsizetype at, uint32_t value) {
    qToLittleEndian<quint32>(value, bytes.data() + at);
}

// The base block's checksum made right again after a change of it.
void FixChecksum(QByteArray& bytes) {
    uint32_t sum = 0;
    for (qsizetype i = 0; i < 0x1FC; i += 4) sum ^= Le32(bytes, i);
    SetLe32(bytes, 0x1FC, sum);
}

// A hive the load check refuses says why: the offset and what is wrong there.
TEST_F(RegistryDamageTest, RefusedHiveGivesItsReason) {
    const QByteArray good = BuildHive();
    const qsizetype root = 0x1000 + Le32(good, 0x24);
    const struct {
        const char* what;
        std::function<void(QByteArray&)> damage;
        QString reason;
    } cases[] = {
        {"signature", [](QByteArray& b) { b[0] = 'x'; }, "no \"regf\" signature at 0x0"},
        {"major version",
         [](QByteArray& b) {
             SetLe32(b, 0x14, 2);
             FixChecksum(b);
         },
         "major version 2 at 0x14, not 1"},
        {"checksum", [](QByteArray& b) { b[0x30] = char(b[0x30] ^ 1); }, "base block checksum"},
        {"bins beyond the end", [](QByteArray& b) { b.truncate(b.size() - 0x1000); },
         QStringLiteral("the base block announces bins up to 0x%1, the file ends at 0x%2")
             .arg(good.size(), 0, 16)
             .arg(good.size() - 0x1000, 0, 16)},
        {"bin signature", [](QByteArray& b) { b[0x1000] = 'x'; },
         "no \"hbin\" signature at 0x1000"},
        {"bin size", [](QByteArray& b) { SetLe32(b, 0x1008, 0x123); },
         "bin at 0x1000 has the bad size 0x123"},
        {"cell length",
         [](QByteArray& b) { SetLe32(b, 0x1020, 0xFFFFFFFEu); },  // used, two bytes long
         "cell at 0x1020 has the bad length 2"},
        {"root not a cell",
         [&](QByteArray& b) {
             SetLe32(b, 0x24, uint32_t(root - 0x1000 + 8));
             FixChecksum(b);
         },
         QStringLiteral("the root key 0x%1 is not the start of a cell").arg(root + 8, 0, 16)},
        {"root not a key", [&](QByteArray& b) { b[root + 4] = 'x'; },
         QStringLiteral("the root key 0x%1 is not a used \"nk\" cell").arg(root, 0, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bad = good;
        c.damage(bad);
        Install(bad);
        EXPECT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged")),
                  ERROR_BADDB);
        EXPECT_TRUE(RegLastErrorReason().contains(c.reason))
            << RegLastErrorReason().toStdString() << " / " << c.reason.toStdString();
    }
    // A call that fails for no more than its status leaves no reason behind; one that
    // succeeds leaves the last reason as it was.
    EXPECT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("a\\b"), QStringLiteral("D:\\damaged")),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegLastErrorReason(), QString());
    Install(good.left(10));
    EXPECT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged")),
              ERROR_BADDB);
    const QString reason = RegLastErrorReason();
    EXPECT_FALSE(reason.isEmpty());
    Install(good);
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged")),
              ERROR_SUCCESS);
    EXPECT_EQ(RegLastErrorReason(), reason);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);
}

// Each thread reads the reason of its own last failure.
TEST_F(RegistryDamageTest, ReasonsArePerThread) {
    const QByteArray good = BuildHive();
    QByteArray bad = good;
    bad[0x1000] = 'x';
    Install(bad);
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged")),
              ERROR_BADDB);
    const QString mine = RegLastErrorReason();
    ASSERT_FALSE(mine.isEmpty());
    QString other;
    std::thread([&] {
        other = RegLastErrorReason();  // nothing failed on this thread yet
        RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\missing"));
    }).join();
    EXPECT_EQ(other, QString());
    EXPECT_EQ(RegLastErrorReason(), mine);
}

// A commit the file system refuses reports why; the writes stay and reach the file later.
TEST_F(RegistryDamageTest, FailedCommitGivesItsReason) {
    Install(BuildHive());
    ASSERT_TRUE(CreateDirectory(QStringLiteral("D:\\locked")));
    ASSERT_TRUE(MoveFile(QStringLiteral("D:\\damaged"), QStringLiteral("D:\\locked\\hive")));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\locked\\hive")),
              ERROR_SUCCESS);
    HKEY key{};
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("123\\Components"), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(key, QStringLiteral("Written"), 7), ERROR_SUCCESS);
    if (!SetProtectionFlags(QStringLiteral("D:\\locked"), true, false) ||
        !HasProtectionFlags(QStringLiteral("D:\\locked"))) {
        RegCloseKey(key);
        RegUnLoadKey(HKEY_USERS, QStringLiteral("123"));
        GTEST_SKIP() << "this file system does not keep the immutable flag";
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_REGISTRY_IO_FAILED);
    EXPECT_TRUE(RegLastErrorReason().contains(QStringLiteral("temporary file")))
        << RegLastErrorReason().toStdString();
    ASSERT_TRUE(ClearProtectionFlags(QStringLiteral("D:\\locked")));
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);

    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\locked\\hive")),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("123\\Components"), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    uint32_t value = 0;
    EXPECT_EQ(RegQueryDword(key, QStringLiteral("Written"), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);
}

// Damage met while reading a loaded hive says which cell is bad.
TEST_F(RegistryDamageTest, DamagedKeyGivesItsReason) {
    const QByteArray good = BuildHive();
    // A key cell: its name lies 0x50 bytes after the cell's start.
    const auto keyCell = [&](const QByteArray& name) {
        const qsizetype at = good.indexOf(name);
        EXPECT_GT(at, 0x1050) << name.constData();
        return at - 0x50;
    };
    const qsizetype components = keyCell("Components");
    const qsizetype component = keyCell("x86_component_5");
    QByteArray bad = good;
    SetLe32(bad, components + 0x20, 0x7FFFFFF0u);  // the subkey list
    SetLe32(bad, component + 0x2C, 0x7FFFFFF0u);   // the value list
    Install(bad);
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged")),
              ERROR_SUCCESS);
    const QString subkeyList =
        QStringLiteral("the subkey list 0x%1 of the key 0x%2 is not a used cell")
            .arg(0x1000 + 0x7FFFFFF0ll, 0, 16)
            .arg(components, 0, 16);
    HKEY key{};
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("123\\Components\\x86_component_5"), 0,
                           KEY_READ, &key),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegLastErrorReason(), subkeyList);
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("123\\Components"), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    QString name;
    EXPECT_EQ(RegEnumKey(key, 0, &name), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegLastErrorReason(), subkeyList);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);

    // The subkey list intact, the value list of one subkey not.
    bad = good;
    SetLe32(bad, component + 0x2C, 0x7FFFFFF0u);
    Install(bad);
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\damaged")),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("123\\Components\\x86_component_5"), 0,
                           KEY_READ, &key),
              ERROR_SUCCESS);
    uint32_t type = 0;
    QByteArray data;
    EXPECT_EQ(RegEnumValue(key, 0, &name, &type, &data), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegLastErrorReason(),
              QStringLiteral("the value list 0x%1 of the key 0x%2 does not hold its 4 values")
                  .arg(0x1000 + 0x7FFFFFF0ll, 0, 16)
                  .arg(component, 0, 16));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("123")), ERROR_SUCCESS);
}

}  // namespace
