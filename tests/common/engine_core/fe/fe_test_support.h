#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_FE_FE_TEST_SUPPORT_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_FE_FE_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_pipeline.h"

namespace deradudo {
namespace fe_test {

// A fixture matrix: one frame per row.
struct Matrix {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<float> values;
  float At(int32_t r, int32_t c) const { return values[static_cast<size_t>(r) * cols + c]; }
};

std::string FixturePath(const std::string& name);
std::vector<int16_t> ReadSpeech(const std::string& name);
Matrix ReadMatrix(const std::string& name);

// Every frame the pipeline gives for the samples, pushed in chunks of
// chunk samples (0: all at once), then InputFinished; one frame per row.
Matrix RunPipeline(FrontendPipeline* pipeline, const std::vector<int16_t>& samples, size_t chunk);

// A pipeline initialised from option text; fails the test when it cannot be.
std::unique_ptr<FrontendPipeline> MakePipeline(const std::string& options);

}  // namespace fe_test
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_FE_FE_TEST_SUPPORT_H
