#ifndef REDEZUR_BENCH_COMMON_ALLOC_COUNTER_H
#define REDEZUR_BENCH_COMMON_ALLOC_COUNTER_H

// Heap allocations of the whole process, counted at malloc itself so that
// the C libraries' (libopus, speexdsp, WebRTC) are seen as well as operator
// new's. A program that calls AllocationCount() links alloc_counter.cc, and
// with it replaces malloc, calloc, realloc, posix_memalign and aligned_alloc
// for every library it loads; a program that does not, keeps libc's.

namespace redezur::bench {

// Allocations made so far on every thread; the difference of two readings
// is what ran in between.
long AllocationCount();

}  // namespace redezur::bench

#endif  // REDEZUR_BENCH_COMMON_ALLOC_COUNTER_H
