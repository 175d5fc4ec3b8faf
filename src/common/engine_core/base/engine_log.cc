/*
 * Shortens a source path for log messages, returning a pointer into the given string rather than a
 * copy.
 */
#include "common/engine_core/base/engine_log.h"

#include <cstring>

namespace deradudo {

const char* EngineSourcePath(const char* file) {
  if (file == nullptr) {
    return "";
  }
  const char* found = nullptr;
  // The last match starting a path component wins: "/common/a/common/b.cc" gives "common/b.cc",
  // and "uncommon/" does not count.
  for (const char* p = strstr(file, "common/"); p != nullptr; p = strstr(p + 1, "common/")) {
    if (p == file || p[-1] == '/') {
      found = p;
    }
  }
  return found != nullptr ? found : file;
}

}  // namespace deradudo
