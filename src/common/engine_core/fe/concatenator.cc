/*
 * Copies the front frame of every input ring, one after another, into the single output column,
 * pushes that column on, then pops one column from each ring.
 */
#include "common/engine_core/fe/concatenator.h"

#include <algorithm>
#include <cstring>

namespace deradudo {

Concatenator::Concatenator(const std::string& name) : FrontendComponentInterface(name) {}

void Concatenator::Init() {
  FrontendComponentInterface::Init();
  output_dim_ = input_dim_;
  output_.Resize(static_cast<uint64_t>(output_dim_), 1);
}

bool Concatenator::ProcessFrames() {
  if (!HasRing()) return false;
  // With 5 and 3 columns queued, n is 3 and the first ring keeps 2.
  uint64_t n = Ring(0).RingCount();
  for (const auto& ring : rings_) n = std::min(n, ring->RingCount());
  bool ok = true;
  float* out = output_.Col(0);
  for (uint64_t f = 0; f < n; ++f) {
    size_t offset = 0;
    for (const auto& ring : rings_) {
      const size_t rows = static_cast<size_t>(ring->Rows());
      std::memcpy(out + offset, QueuedFrame(*ring, 0), rows * sizeof(float));
      offset += rows;
    }
    ok = PushToSuccessors();
    if (!ok) return false;
    // Popping comes after the push, so a failed push leaves the current frames queued.
    for (auto& ring : rings_) ring->PopColumn();
  }
  return ok;
}

}  // namespace deradudo
