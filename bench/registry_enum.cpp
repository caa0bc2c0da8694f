// Enumerating a COMPONENTS-sized key (60,000 subkeys with their values) through the registry
// stand-in, against a bare hivex walk of the same file in the same run.
#include "bench_support.h"

#include "platform/hive_writer.h"
#include "platform/registry.h"

#include <hivex.h>

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace tw::platform;
using tw::bench::Clock;

constexpr int kSubkeys = 60000;
constexpr int kRounds = 9;

// Builds ROOT\DerivedData\Components with kSubkeys subkeys, and an empty ServicingStackVersions
// beside DerivedData. Nothing is random, so each run gets the same hive.
HiveKeySpec ComponentsHive() {
    HiveKeySpec components{QStringLiteral("Components"), {}, {}};
    components.subkeys.reserve(kSubkeys);
    for (int i = 0; i < kSubkeys; ++i) {
        // For i = 1 the name holds part1, 17001 and 000000009e3779b1. The first two numbers
        // repeat, but the multiplier is odd, so its 32-bit products differ for different i and no
        // two subkeys share a name.
        const QString name =
            QStringLiteral("amd64_microsoft-windows-part%1_31bf3856ad364e35_6.1.7601.%2_none_%3")
                .arg(i % 211)
                .arg(17000 + i % 5000)
                .arg(uint32_t(i) * 2654435761u, 16, 16, QLatin1Char('0'));
        std::vector<HiveValueSpec> values{
            {QStringLiteral("identity"), REG_BINARY,
             name.toLatin1() +
                 ", Culture=neutral, Version=6.1.7601.17514, PublicKeyToken=31bf3856ad364e35"},
            {QStringLiteral("S256H"), REG_BINARY, QByteArray(32, char(i))},
            {QStringLiteral("CF"), REG_DWORD, RegDwordData(uint32_t(i))}};
        // Every third key gets a fourth value with no data, so the walks also meet empty values.
        // The total is 60000 * 3 + 20000 = 200000 values.
        if (i % 3 == 0) values.push_back({QStringLiteral("Removed"), REG_SZ, {}});
        components.subkeys.push_back({name, std::move(values), {}});
    }
    HiveKeySpec derived{QStringLiteral("DerivedData"), {}, {std::move(components)}};
    HiveKeySpec stack{QStringLiteral("ServicingStackVersions"), {}, {}};
    return HiveKeySpec{QStringLiteral("ROOT"), {}, {std::move(derived), std::move(stack)}};
}

// Result of one walk. keys and values let main check that both walks saw the same hive; bytes sums
// name lengths, data lengths and types so that what is read is also used.
struct Walk {
    double seconds = 0;
    uint64_t keys = 0, values = 0, bytes = 0;
};

// Opening and closing the hive stay outside the measured time, while finding the Components key is
// inside, as in StandInWalk. Exits the program when the file cannot be opened.
Walk BareWalk(const QByteArray& path) {
    hive_h* h = hivex_open(path.constData(), 0);
    if (!h) {
        std::perror("hivex_open");
        std::exit(1);
    }
    Walk w;
    const auto start = Clock::now();
    hive_node_h n = hivex_node_get_child(h, hivex_root(h), "DerivedData");
    n = hivex_node_get_child(h, n, "Components");
    // hivex returns the child and value lists as arrays ending in 0, and these, the names and the
    // data are allocated for the caller. Each is freed here, within the measured time, as part of
    // the cost of using the library.
    hive_node_h* children = hivex_node_children(h, n);
    for (hive_node_h* c = children; *c; ++c) {
        char* name = hivex_node_name(h, *c);
        w.bytes += std::strlen(name);
        std::free(name);
        hive_value_h* values = hivex_node_values(h, *c);
        for (hive_value_h* v = values; *v; ++v) {
            char* key = hivex_value_key(h, *v);
            hive_type type;
            size_t length;
            char* data = hivex_value_value(h, *v, &type, &length);
            w.bytes += std::strlen(key) + length + type;
            std::free(key);
            std::free(data);
            ++w.values;
        }
        std::free(values);
        ++w.keys;
    }
    std::free(children);
    w.seconds = tw::bench::SecondsSince(start);
    hivex_close(h);
    return w;
}

// The walk a hive scan makes: subkeys by index, each opened, its values by index.
Walk StandInWalk() {
    HKEY root{};
    // Opened before the clock starts, as hivex_open is in BareWalk, and held until after it stops,
    // so the hive stays open throughout the timed part.
    if (RegOpenKeyEx(HKEY_USERS, QStringLiteral("123"), 0, KEY_READ, &root) != ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot open the mounted hive\n");
        std::exit(1);
    }
    Walk w;
    const auto start = Clock::now();
    HKEY components{};
    RegOpenKeyEx(root, QStringLiteral("DerivedData\\Components"), 0, KEY_READ, &components);
    QString name, valueName;
    QByteArray data;
    uint32_t type = 0;
    // Any result other than success ends the loop, be it the end of the list or an error. A walk
    // cut short shows up in the key count that main compares.
    for (uint32_t i = 0; RegEnumKey(components, i, &name, 260) == ERROR_SUCCESS; ++i) {
        w.bytes += uint64_t(name.size());
        HKEY key{};
        if (RegOpenKeyEx(components, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        // The limits of 1024 are ample: the longest data, the identity value, stays under 200
        // bytes.
        for (uint32_t j = 0;
             RegEnumValue(key, j, &valueName, &type, &data, 1024, 1024) == ERROR_SUCCESS; ++j) {
            w.bytes += uint64_t(valueName.size() + data.size()) + type;
            ++w.values;
        }
        // Closing within the loop keeps one subkey open at a time and counts the close as part of
        // the walk.
        RegCloseKey(key);
        ++w.keys;
    }
    RegCloseKey(components);
    w.seconds = tw::bench::SecondsSince(start);
    RegCloseKey(root);  // the last key: the hive and its caches go
    return w;
}

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    const QString drive = env->addDrive(QLatin1Char('D'));
    const QString host = drive + QStringLiteral("/COMPONENTS");
    QString error;
    if (!WriteHive(host, ComponentsHive(), &error)) {
        std::fprintf(stderr, "cannot write the hive: %s\n", qPrintable(error));
        return 1;
    }
    // The same file is reached in two ways: here as D:\COMPONENTS through the drive mapping, and
    // in BareWalk by its host path. The name 123 must match the one StandInWalk opens.
    if (RegLoadKey(HKEY_USERS, QStringLiteral("123"), QStringLiteral("D:\\COMPONENTS")) !=
        ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot load the hive\n");
        return 1;
    }
    const QByteArray path = QFile::encodeName(host);
    BareWalk(path);  // warm the page cache
    StandInWalk();

    double bare = 1e9, standIn = 1e9;
    Walk b, s;
    for (int round = 0; round < kRounds; ++round) {
        b = BareWalk(path);
        s = StandInWalk();
        bare = std::min(bare, b.seconds);
        standIn = std::min(standIn, s.seconds);
    }
    // Unloaded ahead of the check below, so both ways out leave the hive unloaded. StandInWalk has
    // closed its keys by then.
    RegUnLoadKey(HKEY_USERS, QStringLiteral("123"));
    // Times are comparable only if both walks did the same work, so the last round must show all
    // 60000 keys on both sides and equal value counts.
    if (b.keys != uint64_t(kSubkeys) || s.keys != b.keys || s.values != b.values) {
        std::fprintf(stderr, "walks disagree: %llu/%llu keys, %llu/%llu values\n",
                     (unsigned long long)b.keys, (unsigned long long)s.keys,
                     (unsigned long long)b.values, (unsigned long long)s.values);
        return 1;
    }
    std::printf("registry_enum: %d subkeys, %llu values, hive %lld bytes\n", kSubkeys,
                (unsigned long long)s.values, (long long)QFile(host).size());
    std::printf("  bare hivex walk   %8.1f ms (best of %d)\n", bare * 1e3, kRounds);
    std::printf("  registry stand-in %8.1f ms (best of %d)\n", standIn * 1e3, kRounds);
    // The goal is printed for the reader; missing it does not change the exit code.
    std::printf("  ratio %.2f (goal <= 1.30)\n", standIn / bare);
    return 0;
}
