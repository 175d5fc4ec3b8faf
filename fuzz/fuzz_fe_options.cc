// Front-end pipeline option texts. A pipeline that initialises is fed a
// second of a tone in pieces and its features are read, so that every size
// the options set is used.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "fuzz_loader_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  const std::string text(reinterpret_cast<const char*>(data), size);
  deradudo::FrontendPipeline pipeline;
  try {
    if (pipeline.InitFromConfig(text, "", false) != 0) return 0;
  } catch (const std::exception&) {
    // The components refuse a geometry they cannot use by raising; the
    // recognizer catches it around its front end.
    return 0;
  }
  static const std::vector<int16_t> tone = [] {
    std::vector<int16_t> v(16000);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
    }
    return v;
  }();
  deradudo::xnnFloatRuntimeMatrix features;
  for (size_t at = 0; at < tone.size(); at += 1600) {
    pipeline.PushAudio(tone.data() + at, 1600, 1);
    pipeline.ReadFeatures(16, features);
  }
  pipeline.InputFinished();
  while (pipeline.ReadFeatures(16, features) > 0) {
  }
  return 0;
}
