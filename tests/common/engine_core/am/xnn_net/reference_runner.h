#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_REFERENCE_RUNNER_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_REFERENCE_RUNNER_H

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace testing {

// Hands matrices and parameters to xnn_reference.py (numpy, torch where
// its equations match) and reads its results back. Run() is false, with
// the reason in Skipped(), when the interpreter or numpy is missing.
class ReferenceRunner {
 public:
  void Put(const std::string& name, const xnnRuntimeColumnMatrix<float>& m);
  void Set(const std::string& name, double value);
  bool Run(const std::string& family);
  const std::string& Skipped() const { return skipped_; }
  // The named result as a float matrix.
  void Get(const std::string& name, xnnFloatRuntimeMatrix* out) const;
  // A file the reference wrote into its directory.
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // "numpy" or "torch": what computed the last result.
  const std::string& Engine() const { return engine_; }

 private:
  redezur::testing::TempDir dir_;
  std::string shapes_;
  std::string params_;
  std::string skipped_;
  std::string engine_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> out_shapes_;
};

// Uniform values in [lo, hi) from a fixed seed.
void FillRandom(xnnRuntimeColumnMatrix<float>& m, std::mt19937& rng, float lo = -1.0f,
                float hi = 1.0f);
// Largest absolute difference over the rows x cols of both (they must
// match in shape).
float MaxAbsDiff(const xnnRuntimeColumnMatrix<float>& a, const xnnRuntimeColumnMatrix<float>& b);

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_REFERENCE_RUNNER_H
