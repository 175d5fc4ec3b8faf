#include "testing/base/process_resources.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace redezur {
namespace testing {
namespace {

// Entries of a /proc folder, without "." and "..".
int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int ThreadCount() { return CountEntries("/proc/self/task"); }

// The folder's own descriptor, open while it is read, is not counted.
int OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; }

bool WaitForResourcesAtMost(int threads, int descriptors, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ThreadCount() > threads || OpenDescriptorCount() > descriptors) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing
}  // namespace redezur
