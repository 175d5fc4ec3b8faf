/*
 * Replaces pthread_create for the whole binary so that a test can make thread starts fail on
 * demand. ThreadStartFailure objects raise and lower a shared counter; the replacement reads it on
 * each call and either counts a refusal and returns EAGAIN, or passes the arguments on to the next
 * definition.
 */
#include "dialog/session/thread_start_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "testing/base/sanitizers.h"

namespace redezur {
namespace testing {
namespace {
// A count, not a flag, so instances may overlap: with two alive, destroying one leaves 1 and
// starts still fail.
std::atomic<int> g_failing{0};
std::atomic<int> g_refused{0};
}  // namespace

ThreadStartFailure::ThreadStartFailure() { ++g_failing; }
ThreadStartFailure::~ThreadStartFailure() { --g_failing; }
bool ThreadStartFailure::Available() { return !kSanitizedBuild; }
int ThreadStartFailure::Refused() { return g_refused; }

}  // namespace testing
}  // namespace redezur

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
#define REDEZUR_STAND_IN_FOR_PTHREAD_CREATE 1
#endif
#else
#define REDEZUR_STAND_IN_FOR_PTHREAD_CREATE 1
#endif
#endif

#ifdef REDEZUR_STAND_IN_FOR_PTHREAD_CREATE
// Every thread start of the process comes here first: the executable's
// definition is the one the libraries' calls bind to.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT skips this definition; finding itself here would recurse without end.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (redezur::testing::g_failing.load() > 0) {
    ++redezur::testing::g_refused;
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
#endif
