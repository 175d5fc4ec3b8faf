/*
 * Copies feature frames from the pipeline's matrix into one contiguous array and looks up logged
 * frame energies.
 */
#include "common/engine_core/vad/vad_pipeline_front_end.h"

#include <algorithm>

namespace deradudo {

uint64_t VadPipelineFrontEnd::Flatten(uint64_t n, std::vector<float>* frames) const {
  const uint64_t dim = pipeline_.FeatureDim();
  // Frame k starts at k * dim: with 40 values a frame, frame 2 begins at 80. Zero frames leave the
  // array empty.
  frames->resize(n * dim);
  for (uint64_t k = 0; k < n; ++k) {
    const float* col = block_.Col(k);
    std::copy(col, col + dim, frames->begin() + static_cast<std::ptrdiff_t>(k * dim));
  }
  return n;
}

uint64_t VadPipelineFrontEnd::ReadFeatures(uint64_t max, std::vector<float>* frames) {
  return Flatten(pipeline_.ReadFeatures(max, block_), frames);
}

uint64_t VadPipelineFrontEnd::PeekFeatures(uint64_t max, std::vector<float>* frames) {
  return Flatten(pipeline_.PeekFeatures(max, block_), frames);
}

bool VadPipelineFrontEnd::TakeFrameEnergy(int32_t frame, double* db) {
  // The search relies on records in rising frame order.
  std::vector<FrameEnergyRecord>& log = pipeline_.FrameEnergyLog();
  auto it = log.begin();
  while (it != log.end() && it->frame_index < frame) ++it;
  if (it == log.end() || it->frame_index != frame) return false;
  // The matching record itself stays, so asking for the same frame again still succeeds; a miss
  // drops nothing.
  log.erase(log.begin(), it);
  *db = log.front().energy_db;
  return true;
}

}  // namespace deradudo
