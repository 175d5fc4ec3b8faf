#ifndef REDEZUR_TESTS_TESTING_BASE_SANITIZERS_H
#define REDEZUR_TESTS_TESTING_BASE_SANITIZERS_H

namespace redezur {
namespace testing {

// Whether this test binary runs under AddressSanitizer or ThreadSanitizer,
// which make every thread start and every lock several times dearer: load
// tests size themselves by it so they hold on a loaded machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// Whether this test binary was built for another machine and runs under
// its emulator (tests/CMakeLists.txt), where every instruction costs
// several times what it does natively.
#ifdef REDEZUR_TESTS_EMULATED
constexpr bool kEmulatedBuild = true;
#else
constexpr bool kEmulatedBuild = false;
#endif

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_SANITIZERS_H
