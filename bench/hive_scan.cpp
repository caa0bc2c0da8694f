// ScanComponentsHive (mount, marker, every subkey with its values, families, retention filter)
// of a COMPONENTS hive with 60,000 component subkeys, against a bare hivex walk of the same
// hive in the same run (open, iterate the children, read every value). Prints the ratio of
// the best times (goal: at most 1.5) and the scan's peak memory (goal: below 200 MB).
#include "bench_support.h"
#include "quiet_reporter.h"

#include "componentstore/hive_scan.h"
#include "platform/hive_writer.h"
#include "platform/registry.h"

#include <hivex.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using tw::bench::Clock;
using tw::bench::SecondsSince;
namespace reg = tw::platform;

constexpr int kFamilies = 20000;
constexpr int kVersions = 3;  // 60,000 subkeys

// A value of /proc/self/status in kB.
long StatusKb(const char* field) {
    // A line looks like "VmRSS:    1234 kB". The colon in the prefix keeps a longer field name
    // from matching, and atol skips the blanks and stops at the unit. The result is -1 when no
    // line matches.
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Resets VmHWM to the current resident size.
void ResetPeak() {
    // Linux takes a 5 written here as the request to reset the peak. Without it VmHWM would still
    // hold the high mark of building the hive. The stream is flushed when it goes out of scope, so
    // the reset is done by the time the caller goes on.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Family and version make each name distinct. The last part is family * 3 + version times an odd
// constant, wrapped to 32 bits and padded to 16 hex digits: family 0, version 1 ends in
// 000000009e3779b1. A version must be 0 to 2, the range of the builds table.
QString Key(int family, int version) {
    static const char* const builds[] = {"7601.17514", "7601.18000", "7601.21000"};
    return QStringLiteral("amd64_microsoft-windows-component%1_31bf3856ad364e35_6.1.%2_none_%3")
        .arg(family, 5, 10, QLatin1Char('0'))
        .arg(QLatin1String(builds[version]))
        .arg(uint(family * 3 + version) * 2654435761u, 16, 16, QLatin1Char('0'));
}

// Builds the whole key tree in memory, then writes it out in one call. Each key is moved into its
// parent, so it has to be complete by then: Components goes into DerivedData, and that into the
// root.
bool WriteHive(const QString& hostPath) {
    reg::HiveKeySpec root{QStringLiteral("COMPONENTS"), {}, {}};
    root.subkeys.push_back({QStringLiteral("ServicingStackVersions"), {}, {}});
    reg::HiveKeySpec components{QStringLiteral("Components"), {}, {}};
    // Room for all 60,000 subkeys up front saves moving them again and again as the vector grows.
    components.subkeys.reserve(kFamilies * kVersions);
    for (int f = 0; f < kFamilies; ++f)
        for (int v = 0; v < kVersions; ++v) {
            reg::HiveKeySpec key{Key(f, v), {}, {}};
            const QByteArray identity =
                QStringLiteral(
                    "Microsoft-Windows-Component%1, Culture=neutral, Version=6.1.7601.17514, "
                    "PublicKeyToken=31bf3856ad364e35, ProcessorArchitecture=amd64, "
                    "versionScope=NonSxS")
                    .arg(f)
                    .toLatin1();
            // Every subkey gets these three values, and the first version of every tenth family a
            // fourth, Removed: 2,000 subkeys, and 182,000 values in all.
            key.values.push_back({QStringLiteral("S256"), reg::REG_BINARY, QByteArray(32, '\x11')});
            key.values.push_back({QStringLiteral("identity"), reg::REG_BINARY, identity});
            key.values.push_back({QStringLiteral("CF"), reg::REG_DWORD, reg::RegDwordData(2)});
            if (f % 10 == 0 && v == 0)
                key.values.push_back({QStringLiteral("Removed"), reg::REG_SZ, {}});
            components.subkeys.push_back(std::move(key));
        }
    reg::HiveKeySpec derived{QStringLiteral("DerivedData"), {}, {}};
    derived.subkeys.push_back(std::move(components));
    root.subkeys.push_back(std::move(derived));
    QDir().mkpath(QFileInfo(hostPath).absolutePath());
    QString error;
    if (!reg::WriteHive(hostPath, root, &error)) {
        std::fprintf(stderr, "hive: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

// The floor: hivex alone, reading what the scan reads.
size_t BareWalk(const QByteArray& hostPath) {
    // Flags of 0 open the hive for reading only. A result of 0 bytes stands for a failure, which
    // main checks after the rounds.
    hive_h* h = hivex_open(hostPath.constData(), 0);
    if (!h) return 0;
    size_t bytes = 0;
    // hivex returns 0 for a child that does not exist. The null children array that follows from
    // it skips the loop, and free accepts null.
    hive_node_h node = hivex_node_get_child(h, hivex_root(h), "DerivedData");
    if (node) node = hivex_node_get_child(h, node, "Components");
    hive_node_h* children = node ? hivex_node_children(h, node) : nullptr;
    // The arrays hivex returns end with a 0 entry, so no count is needed.
    for (size_t i = 0; children && children[i]; ++i) {
        // Names, value keys, data and the arrays are allocated by hivex and belong to the caller,
        // so each is freed here, inside the timed walk.
        char* name = hivex_node_name(h, children[i]);
        bytes += std::strlen(name);
        free(name);
        hive_value_h* values = hivex_node_values(h, children[i]);
        for (size_t j = 0; values && values[j]; ++j) {
            char* key = hivex_value_key(h, values[j]);
            hive_type type;
            size_t length = 0;
            char* data = hivex_value_value(h, values[j], &type, &length);
            // Adding up the lengths gives main a figure that shows the walk really reached the
            // values.
            bytes += std::strlen(key) + length;
            free(key);
            free(data);
        }
        free(values);
    }
    free(children);
    hivex_close(h);
    return bytes;
}

using tw::bench::QuietReporter;

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    const QString host = env->addDrive(QLatin1Char('D'));
    // The walk opens this file by its host path, while the scan reaches the same file through the
    // drive root D:\.
    const QString hivePath = host + QStringLiteral("/Windows/System32/config/COMPONENTS");
    if (!WriteHive(hivePath)) return 1;
    const QByteArray hiveBytes = QFile::encodeName(hivePath);

    constexpr int kRounds = 5;
    double bestScan = 1e9, bestWalk = 1e9;
    long peakKb = 0;
    qsizetype families = 0;
    size_t walked = 0;
    QuietReporter reporter;
    // Each round times the walk and then the scan of the same file, so both work from a similar
    // state of the file cache.
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        walked = BareWalk(hiveBytes);
        bestWalk = std::min(bestWalk, SecondsSince(start));

        // A fresh state in each round makes every scan start from nothing instead of finding the
        // results of the round before.
        tw::ComponentStoreState state;
        state.root = QStringLiteral("D:\\");
        state.version = QStringLiteral("6.1");
        tw::ScanLog log;
        // The resident size is taken just before the peak is reset, so the difference from the
        // later peak is what the scan added and not what the process already held.
        const long before = StatusKb("VmRSS");
        ResetPeak();
        start = Clock::now();
        tw::ScanComponentsHive(state, reporter, log);
        bestScan = std::min(bestScan, SecondsSince(start));
        // Read while the hive is still open, so memory the scan holds until CloseComponentsHive is
        // part of the peak. The largest of the rounds is kept, whereas the times keep the
        // smallest.
        peakKb = std::max(peakKb, StatusKb("VmHWM") - before);
        families = state.families.size();
        // Closing comes after the clock and the memory reading, so its cost is in neither figure.
        tw::CloseComponentsHive(state);
    }
    // Each of the 20,000 families has three versions and has to appear in the result. A scan that
    // found fewer would have done less work, and its ratio would say nothing.
    if (walked == 0 || families != kFamilies) {
        std::fprintf(stderr, "unexpected result: walked %zu bytes, %lld families\n", walked,
                     static_cast<long long>(families));
        return 1;
    }
    std::printf("hive scan: %d subkeys, %lld families with superseded versions\n",
                kFamilies * kVersions, static_cast<long long>(families));
    std::printf("  ScanComponentsHive + filter  %.3f s (best of %d)\n", bestScan, kRounds);
    std::printf("  bare hivex walk              %.3f s (best of %d)\n", bestWalk, kRounds);
    std::printf("  ratio %.2f (goal <= 1.5)\n", bestScan / bestWalk);
    // The peak is in kB, so the goal of 200 MB corresponds to 204,800.
    std::printf("  scan peak memory %.1f MB above its start (goal < 200 MB)\n", peakKb / 1024.0);
    return 0;
}
