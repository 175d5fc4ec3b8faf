#ifndef REDEZUR_TESTS_AEC_NN_NN_FIXTURES_H
#define REDEZUR_TESTS_AEC_NN_NN_FIXTURES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aec/nn/nn_model.h"
#include "aec/nn/nn_net.h"

namespace redezur {
namespace testing {

// Directory the numpy generator (nn_fixture_gen.py) wrote into, made once
// per test run; empty when the generator could not run.
const std::string& NnFixtureDir();

std::string ReadFileBytes(const std::string& path);

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A net with its two blocks, laid out the way callers do it.
class NetHarness {
 public:
  NetHarness(const aec::nn_model* model, int max_frames, int streams = 1);
  bool ok() const { return net_ != nullptr; }
  aec::nn_net* net() { return net_; }
  // Runs and appends the produced frames as floats to *values.
  int Run(const void* input, int exponent, int kind, int frames, std::vector<float>* values,
          int* produced = nullptr);

 private:
  const aec::nn_model* model_;
  int streams_;
  std::vector<uint8_t> arena_;
  std::vector<uint8_t> state_;
  aec::nn_net* net_ = nullptr;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_AEC_NN_NN_FIXTURES_H
