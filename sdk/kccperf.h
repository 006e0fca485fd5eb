#pragma once

#include <atomic>

// Whether the host's "perftool" entry exists under its frameworks folder;
// computed once per process, safe for concurrent first calls.
bool isPerfToolAvailable();
void perfEnvInit();
void perfEnvTerm();

namespace kccperf {
// 0 not yet known, 1 absent, 2 present.
extern std::atomic<int> toolState;
void marker(const char* name);
}  // namespace kccperf

// A begin record and its end record at once. Costs one flag test when the
// perf tool is absent. `line` is accepted and not used.
inline void perfMarker(const char* name, int)
{
    if (kccperf::toolState.load(std::memory_order_relaxed) != 1)
        kccperf::marker(name);
}
