/*
 * Counts heap requests by standing in for the C allocation functions: each adds one to a shared
 * atomic counter, then passes the request to glibc's own entry point.
 */
#include "common/alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {
// Constant-initialised, so it is ready for allocations made before any constructor runs.
std::atomic<long> g_allocs{0};

void Count() { g_allocs.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// Calling malloc from the replacements would recurse; these names reach glibc directly.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

extern "C" void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  Count();
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** p, size_t alignment, size_t n) {
  Count();
  *p = __libc_memalign(alignment, n);
  return *p ? 0 : ENOMEM;
}
extern "C" void* aligned_alloc(size_t alignment, size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}

namespace redezur::bench {

long AllocationCount() { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace redezur::bench
