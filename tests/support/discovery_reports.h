// What discovery tests share: a callback context that keeps every report,
// the IPv4 text helper, and the count of open descriptors (nothing may be
// left open by an enumeration).
#ifndef ZT_TESTS_DISCOVERY_REPORTS_H
#define ZT_TESTS_DISCOVERY_REPORTS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discover.h"

// Collects every report; stops after stop_after reports (0: never); counts
// those for which count_if holds (all when unset).
struct Reports {
    std::vector<linkSpec> specs;
    size_t stop_after = 0;
    bool (*count_if)(const linkSpec&) = nullptr;
    bool given_count_false = true;  // *count was false before every call

    // The aDiscoveryModuleFoundProc; context is the Reports.
    static bool Found(const linkSpec* spec, bool* count, void* context);
};

// The address in network byte order (a test failure for bad text).
uint32_t Ipv4(const char* text);

// Milliseconds since start on the steady clock.
long Since(std::chrono::steady_clock::time_point start);

// The number of descriptors this process has open.
int OpenDescriptors();

#endif
