// Keyword-graph files: the reader takes a path, so each input is written to
// one scratch file first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    char name[] = "/tmp/fuzz_kwsgraph_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  deradudo::KwsrGraph graph;
  if (graph.Read(path) == 0) {
    const deradudo::Wfst* wfst = graph.GetWfst();
    if (graph.keyword_end_state() >= wfst->NumStates()) std::abort();
  }
  return 0;
}
