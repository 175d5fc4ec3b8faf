// What the loader targets share: a quiet log, a scratch folder per process
// and the small model sets of the tests.
#ifndef REDEZUR_FUZZ_FUZZ_LOADER_SUPPORT_H
#define REDEZUR_FUZZ_FUZZ_LOADER_SUPPORT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/android_log.h"
#include "redezur/log.h"

namespace fuzz_loader {

inline void Quiet() {
  static const bool done = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return true;
  }();
  (void)done;
}

// A folder of this process's own under /tmp, made once.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/fuzz_loader_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return dir;
}

inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

inline void CopyFile(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) std::abort();
  std::string bytes;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
  std::fclose(in);
  WriteBytes(to, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The one-hot keyword set of the recognizer tests.
inline std::string OracleFeatDir() {
  return std::string(REDEZUR_FUZZ_DATA_DIR) + "/common/engine_core/kwsr/oracle/feat";
}

}  // namespace fuzz_loader

#endif  // REDEZUR_FUZZ_FUZZ_LOADER_SUPPORT_H
