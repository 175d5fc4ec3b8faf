#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_PIPELINE_BUILDER_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_PIPELINE_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/frontend_component_interface.h"

namespace deradudo {

// What the builder gives a pipeline.
struct PipelineComponents {
  // In processing order.
  std::vector<std::unique_ptr<FrontendComponentInterface>> list;
  // Positions of the components fed with raw samples: the filter bank
  // first, then the pitch component when present.
  std::vector<int32_t> waveform_indexes;
  int32_t decimation_factor = 1;
};

struct PipelineGeometry {
  int32_t sample_rate = 0;
  int32_t samples_per_window = 0;
  int32_t samples_per_shift = 0;
};

// Builds and connects the components an output type names (for example
// "FE_MFCC_0_D_A+N+P"), registering their options in opts. Markers are
// looked for as plain, case-sensitive substrings; the base is the text
// before the first '+', the suffix the rest.
void BuildPipeline(const std::string& output_type, const PipelineGeometry& geometry,
                   OptionsItf* opts, PipelineComponents* out);

// The decimal number right after the first occurrence of marker in text
// (leading blanks and a sign allowed), 0 without digits.
int32_t NumberAfterMarker(const std::string& text, const std::string& marker);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_PIPELINE_BUILDER_H
