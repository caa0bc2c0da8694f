// What loading the cleanup catalogue costs a scan: the one parse of the compiled-in file a
// process makes, and building the items from the parsed rows as every scan does, against the
// rest of a scan (the component hive scan, the capacity estimate and measuring every item) of
// a synthetic target of 1,500 component families in the same run; the parse also against a
// bare QXmlStreamReader walk of the file. Prints the ratios (goal: below 0.01 of the scan).
#include "bench_support.h"
#include "quiet_reporter.h"
#include "cleanup/catalogue.h"
#include "cleanup/catalogue_file.h"
#include "componentstore/hive_scan.h"
#include "componentstore/store_cleanup.h"
#include "support/test_environment.h"
#include "target/target_builder.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using tw::bench::Clock;
using tw::bench::SecondsSince;

constexpr int kRounds = 5;
constexpr int kParses = 200;

using tw::bench::QuietReporter;

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;

    // The first use in the process: reading the resource and parsing it.
    Clock::time_point start = Clock::now();
    const size_t rows = tw::BuiltInCatalogue().fixed.size();
    const double firstLoad = SecondsSince(start);

    const QByteArray file = tw::BuiltInCatalogueFile();
    double parse = 1e9;
    for (int i = 0; i < kParses; ++i) {
        tw::CatalogueRows parsed;
        start = Clock::now();
        if (!tw::ParseCatalogue(file, &parsed, nullptr)) return 1;
        parse = std::min(parse, SecondsSince(start));
    }

    double walk = 1e9;
    qsizetype seen = 0;
    for (int i = 0; i < kParses; ++i) {
        start = Clock::now();
        QXmlStreamReader xml(file);
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) seen += xml.attributes().size();
            if (xml.isCharacters()) seen += xml.text().size();
        }
        walk = std::min(walk, SecondsSince(start));
    }
    if (seen == 0) return 1;

    const QString host = env->addDrive(QLatin1Char('D'));
    tw::testing::TargetOptions options;
    options.families = 1500;
    tw::testing::TargetManifest manifest;
    QString error;
    if (!tw::testing::BuildTarget(host, options, &manifest, &error)) {
        std::fprintf(stderr, "target: %s\n", qPrintable(error));
        return 1;
    }

    double build = 1e9, scan = 1e9;
    uint64_t measured = 0;
    QuietReporter reporter;
    for (int round = 0; round < kRounds; ++round) {
        start = Clock::now();
        tw::Catalogue catalogue = tw::BuildCatalogue(QStringLiteral("D:\\"));
        build = std::min(build, SecondsSince(start));

        start = Clock::now();
        tw::ComponentStoreState state;
        state.root = QStringLiteral("D:\\");
        state.version = options.version;
        tw::ScanLog log;
        tw::ScanComponentsHive(state, reporter, log);
        catalogue.front()->size = tw::EstimateStoreCapacity(state, reporter, log);
        measured = 0;
        for (size_t i = 1; i < catalogue.size(); ++i) {
            catalogue[i]->Measure();
            measured += catalogue[i]->size;
        }
        scan = std::min(scan, SecondsSince(start));
        tw::CloseComponentsHive(state);
    }
    if (measured != manifest.catalogueBytes) {
        std::fprintf(stderr, "measured %llu bytes, the target holds %llu\n",
                     static_cast<unsigned long long>(measured),
                     static_cast<unsigned long long>(manifest.catalogueBytes));
        return 1;
    }

    std::printf("catalogue load: %zu fixed items, a file of %lld bytes\n", rows,
                static_cast<long long>(file.size()));
    std::printf("  first use (resource + parse)   %8.1f us (once per process)\n", firstLoad * 1e6);
    std::printf("  parse                          %8.1f us (best of %d)\n", parse * 1e6, kParses);
    std::printf("  bare QXmlStreamReader walk     %8.1f us (best of %d; parse / walk %.2f)\n",
                walk * 1e6, kParses, parse / walk);
    std::printf("  items from the parsed rows     %8.1f us (every scan, best of %d)\n", build * 1e6,
                kRounds);
    std::printf("  rest of the scan, %d families %8.1f us (best of %d)\n", options.families,
                scan * 1e6, kRounds);
    std::printf("  ratio first use / scan %.4f, items / scan %.4f (goal < 0.01)\n",
                firstLoad / scan, build / scan);
    return 0;
}
