#ifndef REDEZUR_BENCH_BENCH_SMOKE_H
#define REDEZUR_BENCH_BENCH_SMOKE_H

// The benches run with the test suite as a smoke (bench/smoke_check.py, with
// REDEZUR_BENCH_SMOKE set): a few iterations that show a bench still runs
// and finds what it measures, not a timing. Benches that fix their own
// iteration counts take them through SmokeIterations.
#include <algorithm>
#include <cstdlib>

namespace bench_smoke {

inline bool Active() {
  const char* value = std::getenv("REDEZUR_BENCH_SMOKE");
  return value != nullptr && *value != '\0' && *value != '0';
}

// `iterations`, or at most `smoke` of them in a smoke run.
inline int SmokeIterations(int iterations, int smoke = 1) {
  return Active() ? std::min(iterations, smoke) : iterations;
}

}  // namespace bench_smoke

#endif  // REDEZUR_BENCH_BENCH_SMOKE_H
