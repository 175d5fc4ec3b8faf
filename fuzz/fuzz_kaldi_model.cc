// Tree and model files: the first two bytes (big-endian) give the tree's
// length, the model follows it. A model that loads is asked for the HMMs of a few windows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/kaldi_am.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    // Every rejected file writes its error to std::cerr; crash reports go
    // to the stderr descriptor directly and stay visible.
    std::cerr.rdbuf(nullptr);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(size - 2, (static_cast<size_t>(data[0]) << 8) | data[1]);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream tree(bytes.substr(2, length));
  std::istringstream model(bytes.substr(2 + length));
  std::unique_ptr<deradudo::KaldiAM> am(deradudo::CreateKaldiAMFromStreams(tree, model));
  if (!am) return 0;
  std::vector<deradudo::HmmStateInfo> hmm;
  for (uint16_t phone = 0; phone < 6; ++phone) {
    try {
      am->GetHMM({1, phone, 2}, &hmm);
    } catch (const std::runtime_error&) {
    }
  }
  for (int32_t id = 1; id <= am->NumTransitionIds(); ++id) {
    am->TransitionIdToPdf(id);
    am->IsSelfLoop(id);
    am->IsForwardTransition(id);
  }
  return 0;
}
