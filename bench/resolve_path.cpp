// Resolves Windows paths of 10k to 80k components (a real folder chain on the way, the rest
// missing) and prints the time per component of each length against the shortest: a
// resolution that is linear in its path keeps the ratio near 1. The floor beside it is a plain
// split of the same text into host bytes.
#include "bench_support.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

QString LongPath(int components) {
    QString path = QStringLiteral("D:\\Windows\\System32");
    path.reserve(components * 4 + 32);
    for (int i = 2; i < components; ++i) path += QStringLiteral("\\c%1").arg(i % 100);
    return path;
}

double ResolveSeconds(const QString& path) {
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        const auto start = tw::bench::Clock::now();
        const tw::platform::ResolvedPath resolved = tw::platform::ResolvePath(path);
        times.push_back(tw::bench::SecondsSince(start));
        if (!resolved) std::fprintf(stderr, "refused\n");
    }
    return tw::bench::Median(times);
}

double SplitSeconds(const QString& path) {
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        const auto start = tw::bench::Clock::now();
        QByteArray host;
        for (QStringView part : QStringView(path).split(QLatin1Char('\\')))
            host += '/' + QFile::encodeName(part.toString());
        times.push_back(tw::bench::SecondsSince(start));
        if (host.isEmpty()) std::fprintf(stderr, "empty\n");
    }
    return tw::bench::Median(times);
}

}  // namespace

int main() {
    auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    const QString drive = env->addDrive(QLatin1Char('D'));
    QDir().mkpath(drive + QStringLiteral("/Windows/System32"));
    std::printf("path resolution: time per component against the 10k-component path\n");
    double base = 0;
    for (int components : {10000, 20000, 40000, 80000}) {
        const QString path = LongPath(components);
        const double seconds = ResolveSeconds(path);
        const double floor = SplitSeconds(path);
        const double perComponent = seconds / components;
        if (base == 0) base = perComponent;
        std::printf("  %6d components  %8.3f ms  (split %7.3f ms)  per component x%.2f\n",
                    components, seconds * 1e3, floor * 1e3, perComponent / base);
    }
    std::printf("  goal: per component within 1.5x of the 10k path (linear)\n");
    return 0;
}
