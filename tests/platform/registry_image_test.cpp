// Hives read from the loaded image: what hivex would read, also where hivex gives up, and
// writes that stay readable before and after they are committed.
#include "platform/registry.h"
#include "platform/registry_test_support.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

using namespace tw::platform;
using tw::testing::RegfExport;
using tw::testing::RegistryTest;

// A file that cannot be opened gives the same empty array as an empty file, so callers notice the
// failure only by testing what they get back.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncation matters when the new content is shorter than what the path held before. A short write
// counts as failure, and the file is closed on return, so the next reader opens a finished file.
bool WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The base-block checksum as hivex checks it: the XOR of the first 127 double words.
void FixChecksum(QByteArray& hive) {
    // 127 words of 4 bytes cover offsets 0 to 0x1FB, and the sum goes into the word right after
    // them, at 0x1FC. Any change to a header field in that range has to come before this call.
    uint32_t sum = 0;
    for (int i = 0; i < 127; ++i) sum ^= qFromLittleEndian<uint32_t>(hive.constData() + 4 * i);
    qToLittleEndian(sum, hive.data() + 0x1FC);
}

// Every subkey name of a key, in the order the API lists them.
QStringList SubkeyNames(HKEY key) {
    QStringList names;
    QString name;
    // Any status other than success ends the loop, so an error in the middle gives a shorter list
    // instead of a failure. Callers therefore compare the whole list or its size.
    for (uint32_t i = 0; RegEnumKey(key, i, &name) == ERROR_SUCCESS; ++i) names << name;
    return names;
}

QByteArray Pattern(qsizetype size) {
    QByteArray bytes(size, '\0');
    // The i / 251 term shifts the sequence as it goes on: byte 0 is 0 but byte 253 is 1, so it
    // does not simply repeat every 253 bytes. At 16344-byte steps the segments begin with 0, 117
    // and 234, which makes a swapped or repeated segment show up in a comparison.
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) % 253);
    return bytes;
}

// Format 1.5 keeps data over 16344 bytes in a big-data record ("db"): a list of segment
// cells. The hive writer writes format 1.3, so the record is added to one of its hives: a new
// bin holds the record, its list and the segments, and the value is pointed at it.
QByteArray WithBigDataValue(QByteArray hive, const QByteArray& data) {
    // The two bytes after the signature are the name length, 3 for "Big". Only the first value
    // record with a name of that length is looked at; if it is missing or named otherwise, the
    // result is an empty array, which the caller has to check.
    const qsizetype vk = hive.indexOf(QByteArray("vk\x03\x00", 4));
    if (vk < 0 || hive.mid(vk + 0x14, 3) != "Big") return {};
    // A cell begins with its 4-byte size, so the record's signature sits 4 bytes into the cell.
    const qsizetype valueCell = vk - 4;
    const uint32_t bins = qFromLittleEndian<uint32_t>(hive.constData() + 0x28);
    // Offsets stored in a hive count from the end of the 0x1000-byte base block, while this is a
    // position in the file. That is why 0x1000 is subtracted wherever a position is written into
    // the hive below.
    const qsizetype bin = 0x1000 + bins;
    if (hive.size() != bin) return {};  // the new bin must follow the last one
    constexpr qsizetype kSegment = 16344;
    // Rounds up: 40000 bytes need 3 segments, of 16344, 16344 and 7312 bytes.
    const qsizetype segments = (data.size() + kSegment - 1) / kSegment;
    // The bin header takes 0x20 bytes, the record 16, and the list a size field plus 4 bytes per
    // segment, rounded up to 8. For 3 segments that is 32 + 16 + 16 = 64. These sums must match
    // the cell lengths laid out below, or the cells would run past the buffer.
    qsizetype need = 0x20 + 16 + ((4 + 4 * segments + 7) & ~7);
    for (qsizetype i = 0; i < segments; ++i)
        need += (std::min(kSegment, data.size() - i * kSegment) + 8 + 7) & ~7;
    // Bins come in multiples of 4096 bytes. With 40000 bytes of data the cells need 64 + 2 * 16352
    // + 7320 = 40088 bytes, so the bin becomes 40960 and 872 are left over. The extra 8 ensure
    // that the closing free cell always has space for its size field.
    const qsizetype binSize = (need + 8 + 0xFFF) & ~0xFFF;  // room for a free cell at the end
    QByteArray added(binSize, '\0');
    char* b = added.data();
    std::memcpy(b, "hbin", 4);
    qToLittleEndian(uint32_t(bin - 0x1000), b + 4);
    qToLittleEndian(uint32_t(binSize), b + 8);
    // A negative size marks a cell as in use. The position is returned unchanged so that each cell
    // can be claimed and named in one step; moving on to the next one is left to the caller.
    auto cell = [&](qsizetype at, qsizetype length) {
        qToLittleEndian(int32_t(-length), b + at);
        return at;
    };
    qsizetype at = 0x20;
    const qsizetype db = cell(at, 16);
    std::memcpy(b + db + 4, "db", 2);
    qToLittleEndian(uint16_t(segments), b + db + 6);
    at += 16;
    const qsizetype listLength = (4 + 4 * segments + 7) & ~7;
    const qsizetype list = cell(at, listLength);
    qToLittleEndian(uint32_t(bin + list - 0x1000), b + db + 8);
    at += listLength;
    for (qsizetype i = 0; i < segments; ++i) {
        const qsizetype n = std::min(kSegment, data.size() - i * kSegment);
        // The 8 extra bytes are the 4-byte size field and 4 bytes left after the data; the 7
        // rounds the length up to the next multiple of 8, as cells require.
        const qsizetype length = (n + 8 + 7) & ~7;
        const qsizetype segment = cell(at, length);
        std::memcpy(b + segment + 4, data.constData() + i * kSegment, size_t(n));
        // List entries follow the list cell's own size field, hence the 4 before the index, and
        // keep the order of the data, which is the order a reader joins them in.
        qToLittleEndian(uint32_t(bin + segment - 0x1000), b + list + 4 + 4 * i);
        at += length;
    }
    // A positive size marks the cell as free. It must reach exactly to the end of the bin, because
    // readers walk a bin from cell to cell by these sizes.
    qToLittleEndian(int32_t(binSize - at), b + at);  // the rest of the bin is free
    hive.append(added);

    // The value record takes the length of the whole data, not of one segment, and its data offset
    // now leads to the "db" record. The length is what tells a reader to expect such a record.
    qToLittleEndian(uint32_t(data.size()), hive.data() + valueCell + 0x08);
    qToLittleEndian(uint32_t(bin + db - 0x1000), hive.data() + valueCell + 0x0C);
    qToLittleEndian(uint32_t(5), hive.data() + 0x18);  // minor version
    // The header has to count the new bin too, or its cells would lie outside the hive's stated
    // size. The checksum comes last because this field and the minor version are both part of it.
    qToLittleEndian(uint32_t(bins + binSize), hive.data() + 0x28);
    FixChecksum(hive);
    return hive;
}

// Builds a hive with a short placeholder value, turns that value into a big-data record of three
// segments, and has a separate exporter accept the result before the registry calls are tried on
// it. A failure after that point thus lies in the reading, not in the built file.
TEST_F(RegistryTest, BigDataRecordsReadWhole) {
    const QString host = drive + QStringLiteral("/BIG");
    QString error;
    ASSERT_TRUE(WriteHive(host,
                          {QStringLiteral("ROOT"),
                           {},
                           {{QStringLiteral("K"),
                             {{QStringLiteral("Big"), REG_BINARY, QByteArray("place")},
                              {QStringLiteral("After"), REG_DWORD, RegDwordData(7)}},
                             {}}}},
                          &error))
        << error.toStdString();
    const QByteArray data = Pattern(40000);
    const QByteArray hive = WithBigDataValue(ReadAll(host), data);
    ASSERT_FALSE(hive.isEmpty());
    ASSERT_TRUE(WriteAll(host, hive));
    // The record is well formed for a reader no one here wrote.
    const auto exported = RegfExport(host);
    ASSERT_EQ(exported.exitCode, 0) << exported.output.left(2000).toStdString();
    ASSERT_TRUE(exported.output.contains(QStringLiteral("Data size: 40000")))
        << exported.output.left(2000).toStdString();

    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("big"), QStringLiteral("D:\\BIG")),
              ERROR_SUCCESS);
    HKEY k{};
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("big\\K"), 0, KEY_READ, &k), ERROR_SUCCESS);
    QByteArray read;
    uint32_t type = 0;
    // The value is stored as "Big", so this also checks that value names are matched without
    // regard to case.
    EXPECT_EQ(RegQueryValueEx(k, QStringLiteral("big"), &type, &read), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(read.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 40000-byte arrays.
    EXPECT_TRUE(read == data);
    // The limit is one byte below the data size. The array still holds the full data from the call
    // before, so the empty check shows that a refused read clears it.
    EXPECT_EQ(RegQueryValueEx(k, QStringLiteral("Big"), &type, &read, 39999), ERROR_MORE_DATA);
    EXPECT_TRUE(read.isEmpty());
    QString name;
    // The value after the rewritten one must still be found, with its own data.
    EXPECT_EQ(RegEnumValue(k, 1, &name, &type, &read), ERROR_SUCCESS);
    EXPECT_EQ(name, QStringLiteral("After"));
    EXPECT_EQ(read, RegDwordData(7));
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("big")), ERROR_SUCCESS);
}

// hivex refuses to list more than 70,000 subkeys; a COMPONENTS hive can hold more.
TEST_F(RegistryTest, KeysWithMoreSubkeysThanHivexListsAreRead) {
    // One more than the limit, so the last index is 70000.
    constexpr int kSubkeys = 70'001;
    HiveKeySpec components{QStringLiteral("Components"), {}, {}};
    components.subkeys.reserve(kSubkeys);
    // Six digits with leading zeros make name order equal number order, so "k070000" must be
    // listed last. Each key also stores its own index, which proves that a lookup by name reached
    // the right key.
    for (int i = 0; i < kSubkeys; ++i)
        components.subkeys.push_back({QStringLiteral("k%1").arg(i, 6, 10, QLatin1Char('0')),
                                      {{QStringLiteral("i"), REG_DWORD, RegDwordData(i)}},
                                      {}});
    const QString host = drive + QStringLiteral("/MANY");
    QString error;
    ASSERT_TRUE(WriteHive(host, {QStringLiteral("ROOT"), {}, {components}}, &error))
        << error.toStdString();
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("many"), QStringLiteral("D:\\MANY")),
              ERROR_SUCCESS);
    HKEY k{};
    ASSERT_EQ(RegOpenKey(HKEY_USERS, QStringLiteral("many\\Components"), &k), ERROR_SUCCESS);
    uint32_t subkeys = 0;
    EXPECT_EQ(RegQueryInfoKey(k, &subkeys, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, uint32_t(kSubkeys));
    const QStringList names = SubkeyNames(k);
    ASSERT_EQ(names.size(), kSubkeys);
    EXPECT_EQ(names.last(), QStringLiteral("k070000"));
    HKEY last{};
    ASSERT_EQ(RegOpenKeyEx(k, QStringLiteral("K070000"), 0, KEY_READ, &last), ERROR_SUCCESS);
    uint32_t value = 0;
    EXPECT_EQ(RegQueryDword(last, QStringLiteral("i"), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, uint32_t(kSubkeys - 1));
    EXPECT_EQ(RegCloseKey(last), ERROR_SUCCESS);
    // hivex cannot add to such a key: the refusal comes at once, not at the commit.
    HKEY created{};
    EXPECT_EQ(RegCreateKey(k, QStringLiteral("new"), &created), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("many")), ERROR_SUCCESS);
}

// Moves a second hive over the path of a loaded one before any key in it is opened. The rename
// leaves the old file's content untouched, so a reader holding on to that file would still see the
// old product name.
TEST_F(RegistryTest, FileReplacedAfterTheLoadIsReadAsItIsNow) {
    const QString host = MakeSoftwareHive(QStringLiteral("A"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("a"), QStringLiteral("D:\\A")), ERROR_SUCCESS);
    const QString other = MakeSoftwareHive(QStringLiteral("B"), QStringLiteral("Windows 8"));
    // std::rename replaces an existing target, which QFile::rename refuses to do.
    ASSERT_EQ(
        std::rename(QFile::encodeName(other).constData(), QFile::encodeName(host).constData()), 0);
    HKEY k{};
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("a\\Microsoft\\Windows NT\\CurrentVersion"),
                           0, KEY_READ, &k),
              ERROR_SUCCESS);
    QString product;
    EXPECT_EQ(RegQueryString(k, QStringLiteral("ProductName"), &product), ERROR_SUCCESS);
    EXPECT_EQ(product, QStringLiteral("Windows 8"));
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("a")), ERROR_SUCCESS);
}

// New subkeys are listed where hivex puts them (before the first name that sorts after them,
// the UTF-8 bytes compared with ASCII letters upper-cased), before the commit as after it.
TEST_F(RegistryTest, CreatedSubkeysKeepTheirPlaceThroughTheCommit) {
    MakeSoftwareHive(QStringLiteral("S"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("s"), QStringLiteral("D:\\S")), ERROR_SUCCESS);
    HKEY microsoft{};
    ASSERT_EQ(RegOpenKey(HKEY_USERS, QStringLiteral("s\\Microsoft"), &microsoft), ERROR_SUCCESS);
    // The names are created out of order and each tests a part of the rule. "windows" sorts before
    // "Windows NT" as its prefix; "_x" follows "Zeta" because '_' is 0x5F and 'Z' is 0x5A, though
    // it would come before lower-case letters; the last group starts with byte 0xC3, above all
    // ASCII.
    for (const char* name :
         {"Zeta", "alpha", "Windows NT2", "Beta", "\xc3\x84rger", "_x", "windows"}) {
        HKEY created{};
        ASSERT_EQ(RegCreateKey(microsoft, QString::fromUtf8(name), &created), ERROR_SUCCESS)
            << name;
        ASSERT_EQ(RegSetDword(created, QStringLiteral("v"), 1), ERROR_SUCCESS);
        ASSERT_EQ(RegCloseKey(created), ERROR_SUCCESS);
    }
    const QStringList expected = {QStringLiteral("alpha"),       QStringLiteral("Beta"),
                                  QStringLiteral("windows"),     QStringLiteral("Windows NT"),
                                  QStringLiteral("Windows NT2"), QStringLiteral("Zeta"),
                                  QStringLiteral("_x"),          QString::fromUtf8("\xc3\x84rger")};
    EXPECT_EQ(SubkeyNames(microsoft), expected);
    ASSERT_EQ(RegCloseKey(microsoft), ERROR_SUCCESS);
    // Unloading and loading again puts the commit between the two listings, so the second one
    // comes from the written file.
    ASSERT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("s")), ERROR_SUCCESS);

    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("s"), QStringLiteral("D:\\S")), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKey(HKEY_USERS, QStringLiteral("s\\Microsoft"), &microsoft), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(microsoft), expected);
    HKEY k{};
    // Lookup folds case beyond ASCII, unlike the listing order: the lower-case form of the first
    // letter finds the key created with the upper-case one.
    ASSERT_EQ(RegOpenKeyEx(microsoft, QString::fromUtf8("\xc3\xa4RGER"), 0, KEY_READ, &k),
              ERROR_SUCCESS);
    uint32_t v = 0;
    EXPECT_EQ(RegQueryDword(k, QStringLiteral("V"), &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(microsoft), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("s")), ERROR_SUCCESS);
}

// Opens the same key again after closing it, then loads a different hive after unloading the
// first, and checks each time that old handles are refused while the new ones keep working.
TEST_F(RegistryTest, ClosedHandlesStayInvalidWhenTheirPlacesAreReused) {
    MakeSoftwareHive(QStringLiteral("H1"));
    MakeSoftwareHive(QStringLiteral("H2"));
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("h1"), QStringLiteral("D:\\H1")),
              ERROR_SUCCESS);
    HKEY holder{}, first{}, second{};
    // Stays open while the subkey below it is closed and opened again, so the hive is in use
    // throughout that part.
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("h1"), 0, KEY_READ, &holder), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(holder, QStringLiteral("Microsoft"), 0, KEY_READ, &first),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(holder, QStringLiteral("Microsoft"), 0, KEY_READ, &second),
              ERROR_SUCCESS);
    QString name;
    EXPECT_EQ(RegEnumKey(first, 0, &name), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumKey(second, 0, &name), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(holder), ERROR_SUCCESS);
    ASSERT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("h1")), ERROR_SUCCESS);

    // Another hive in the place of the first one.
    ASSERT_EQ(RegLoadKey(HKEY_USERS, QStringLiteral("h2"), QStringLiteral("D:\\H2")),
              ERROR_SUCCESS);
    HKEY third{};
    ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, QStringLiteral("h2\\Microsoft"), 0, KEY_READ, &third),
              ERROR_SUCCESS);
    for (HKEY stale : {holder, second}) {
        EXPECT_EQ(RegEnumKey(stale, 0, &name), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegQueryInfoKey(stale, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(stale), ERROR_INVALID_HANDLE);
    }
    // Closing the stale handles must not have closed the live one.
    EXPECT_EQ(RegEnumKey(third, 0, &name), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(third), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("h2")), ERROR_SUCCESS);
}

// Writes are handed to hivex only when they are committed: every hive the load check takes
// must be one hivex opens and writes, or the writes would never reach the file.
TEST_F(RegistryTest, DamagedHivesThatLoadCommitTheirWrites) {
    HiveKeySpec components{QStringLiteral("Components"), {}, {}};
    // Several keys with binary, string and larger data of varying size give the random damage
    // different kinds of cells to hit.
    for (int i = 0; i < 40; ++i)
        components.subkeys.push_back(
            {QStringLiteral("x86_component_%1").arg(i),
             {{QStringLiteral("identity"), REG_BINARY, QByteArray("x86_component, Culture=x")},
              {QStringLiteral("S"), REG_SZ, RegStringData(QStringLiteral("text"))},
              {QStringLiteral("Big"), REG_BINARY, QByteArray(300 + i, 'b')}},
             {}});
    const QString source = drive + QStringLiteral("/source");
    QString error;
    ASSERT_TRUE(WriteHive(source, {QStringLiteral("ROOT"), {}, {components}}, &error))
        << error.toStdString();
    const QByteArray good = ReadAll(source);
    const QString host = drive + QStringLiteral("/damaged");
    // The fixed seed repeats the same damage on every run, so a round number in a failure message
    // is enough to find the case again.
    std::mt19937 random(20240607);
    // Starts behind the base block, so the header and its checksum stay valid and the damage falls
    // in the bins.
    std::uniform_int_distribution<qsizetype> offset(0x1000, good.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    int committed = 0;
    for (int round = 0; round < 150; ++round) {
        QByteArray bad = good;
        // Changes one to six bytes: round 0 changes one, round 5 six, round 6 one again. Starting
        // from a fresh copy keeps earlier damage and earlier commits out of the round.
        for (int i = 0; i < 1 + round % 6; ++i) bad[offset(random)] = char(byte(random));
        ASSERT_TRUE(WriteAll(host, bad));
        // Refusing a damaged hive is a correct result; with nothing loaded, there is nothing to
        // unload either.
        if (RegLoadKey(HKEY_USERS, QStringLiteral("d"), QStringLiteral("D:\\damaged")) !=
            ERROR_SUCCESS)
            continue;
        HKEY root{};
        if (RegOpenKey(HKEY_USERS, QStringLiteral("d"), &root) == ERROR_SUCCESS) {
            // A single write may be refused because of the damage. The round counts as soon as one
            // of the two is accepted, since an accepted write has to survive the commit.
            bool wrote = RegSetString(root, QStringLiteral("Tarnwick"), QStringLiteral("W1.0.0")) ==
                         ERROR_SUCCESS;
            HKEY created{};
            if (RegCreateKey(root, QStringLiteral("Added"), &created) == ERROR_SUCCESS) {
                wrote = true;
                RegCloseKey(created);
            }
            EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS) << "round " << round;
            if (wrote) ++committed;
        }
        // This is the actual check: the unload commits, so it fails if the load took a hive that
        // cannot be written. It also frees the name "d" for the next round.
        ASSERT_EQ(RegUnLoadKey(HKEY_USERS, QStringLiteral("d")), ERROR_SUCCESS) << round;
    }
    // Without a minimum the test would pass even if every damaged hive were refused at the load.
    EXPECT_GT(committed, 50);
}

}  // namespace
