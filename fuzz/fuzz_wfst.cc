// Search networks as a model file could hold them: a read that succeeds
// must leave every state, arc and final id inside the arrays, since the
// decoder indexes them without checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/engine_core/kwsr/decoder/wfst.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return true;
  }();
  (void)quiet;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  deradudo::Wfst wfst;
  if (wfst.Read(is) != 0) return 0;
  for (int32_t s = 0; s < wfst.NumStates(); ++s) {
    const deradudo::WfstState& state = wfst.GetState(s);
    for (int32_t a = 0; a < state.num_arcs; ++a) {
      if (wfst.GetArc(state.first_arc + a).next_state >= wfst.NumStates()) std::abort();
    }
  }
  for (int64_t f = 0; f < wfst.NumFinals(); ++f) {
    if (wfst.Finals()[f] >= wfst.NumStates()) std::abort();
  }
  std::ostringstream os;
  wfst.Write(os);
  return 0;
}
