#ifndef REDEZUR_TESTS_TESTING_BASE_PROCESS_RESOURCES_H
#define REDEZUR_TESTS_TESTING_BASE_PROCESS_RESOURCES_H

namespace redezur {
namespace testing {

// The threads and open descriptors of this process, from /proc/self.
int ThreadCount();
int OpenDescriptorCount();

// Waits (bounded) until at most `threads` threads and `descriptors` open
// descriptors are left: a joined thread may take a moment to leave the
// kernel's list after its last line ran. True when both got that low.
bool WaitForResourcesAtMost(int threads, int descriptors, int timeout_ms = 10000);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_PROCESS_RESOURCES_H
