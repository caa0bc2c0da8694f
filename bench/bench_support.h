// What every benchmark program shares: the private platform it runs on, wall-clock and CPU
// time, and the figures printed beside the ratio against the floor.
#pragma once

#include "support/test_environment.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace tw::bench {

using Clock = std::chrono::steady_clock;

// A private state directory and running system tree for the benchmark; null, with the reason
// on standard error, when the platform cannot start.
inline std::unique_ptr<testing::TestEnvironment> StartPlatform() {
    auto env = std::make_unique<testing::TestEnvironment>();
    if (!env->ok()) {
        std::fprintf(stderr, "platform: %s\n", qPrintable(env->error()));
        return nullptr;
    }
    return env;
}

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU seconds of this process (RUSAGE_SELF), or of its ended children
// (RUSAGE_CHILDREN).
inline void CpuSeconds(int who, double* user, double* system) {
    rusage usage{};
    ::getrusage(who, &usage);
    *user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    *system = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace tw::bench
