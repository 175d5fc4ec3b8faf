#ifndef REDEZUR_TESTS_TESTING_AEC_CHAIN_MODELS_H
#define REDEZUR_TESTS_TESTING_AEC_CHAIN_MODELS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aec/nn/nn_model_bytes.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace testing {

// A mask model for `inputs` signals at 16000 Hz: one float sigmoid layer
// with zero weights and bias 30, so every mask value is 1.0 and the stage
// hands its first input back, three blocks late. `tail` is appended after
// the model (the mask exponents a residual-echo model carries).
inline void WriteUnitMaskModel(const std::string& path, int inputs, const std::string& tail) {
  constexpr int kBands = 80;
  constexpr int kMaskDim = 321;
  NetSection s;
  s.input_dim = kBands * inputs;
  s.types.push_back(10);
  s.dims = {s.input_dim, kMaskDim};
  s.layer_count = 1;
  s.weights.assign(static_cast<size_t>(kMaskDim) * s.input_dim * 4, 0);
  for (int j = 0; j < kMaskDim; ++j) s.biases.push_back(FloatBits(30.0f));
  ModelBytes b;
  b.Header("mask", 16, 0, 1);
  s.AppendTo(&b, true);
  WriteFile(path, b.str() + tail);
}

// A double-talk model text: one dense layer with zero weights whose bias
// makes the network say "near-end speech" (gain 1 once the smoother lets
// it through) or "none" (gain 0) whatever it hears.
inline void WriteDetectorModel(const std::string& path, bool speech) {
  const float bias0 = speech ? 0.0f : 8.0f, bias1 = speech ? 8.0f : 0.0f;
  std::vector<float> v = {1, 1, 80, 2, 1, 0, 0, 0, 0, 0, 1, 0, 80, 2, 1, 4, 0, 0, 0, 0};
  v.resize(v.size() + 2 * 4 * 20, 0.0f);
  std::vector<float> bias(4, 0.0f);
  bias[0] = bias0;
  bias[1] = bias1;
  v.insert(v.end(), bias.begin(), bias.end());
  std::string text = "# detector test model\n";
  for (float f : v) {
    int32_t bits;
    std::memcpy(&bits, &f, 4);
    text += std::to_string(bits) + "\n";
  }
  WriteFile(path, text);
}

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_AEC_CHAIN_MODELS_H
