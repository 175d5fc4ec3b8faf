/*
 * Stores frames in a ring that grows instead of filling up. Both the room query and the append
 * enlarge a full ring first, so a predecessor that asks for room before pushing is not held back.
 * ProcessFrames is inherited: without a successor it fails before popping, and the frames stay for
 * the readers.
 */
#include "common/engine_core/fe/feature_buffer.h"

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

FeatureBuffer::FeatureBuffer(const std::string& name, int32_t dim)
    : FrontendComponentInterface(name) {
  // Used when no component feeds the buffer; otherwise Init replaces both dimensions with the
  // source's output dimension.
  input_dim_ = dim;
  output_dim_ = dim;
}

void FeatureBuffer::Init() {
  if (sources_.size() != 1) {
    DERADUDO_LOG("Error") << name_ << " must have exactly one preceding component, has "
                          << sources_.size();
  }
  // An unconnected buffer gets a null source, meaning external input, mapped to ring 0.
  if (rings_.empty()) {
    sources_.emplace_back(nullptr, 0);
    rings_.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  }
  const FrontendComponentInterface* source = sources_.front().first;
  if (source != nullptr) {
    input_dim_ = source->OutputDim();
    output_dim_ = input_dim_;
  }
  if (input_dim_ == 0) DERADUDO_LOG("Error") << "input dimension not set";
  Ring(0).Reserve(static_cast<uint64_t>(input_dim_), kRingFrames);
  output_.Resize(static_cast<uint64_t>(output_dim_), 1);
}

void FeatureBuffer::GrowIfFull(xnnFloatRuntimeMatrix& ring) {
  // A full ring of 128 columns grows to 256. The zero checks leave out a ring without storage,
  // where count and capacity would match at 0.
  if (ring.Rows() != 0 && ring.RingCount() != 0 && ring.RingCount() == ring.Cols()) {
    ring.Reserve(ring.Rows(), ring.Cols() * 2);
  }
}

bool FeatureBuffer::AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                                 uint64_t length) {
  const int64_t index = RingIndexOf(source);
  if (static_cast<size_t>(index) >= rings_.size()) return false;
  xnnFloatRuntimeMatrix& ring = *rings_[static_cast<size_t>(index)];
  // Checked before growing, so a frame of the wrong length cannot enlarge the ring.
  if (length != ring.Rows()) return false;
  GrowIfFull(ring);
  return ring.PushColumn(frame, length);
}

uint64_t FeatureBuffer::NumFreeFrames(const FrontendComponentInterface* source) {
  const int64_t index = RingIndexOf(source);
  if (static_cast<size_t>(index) >= rings_.size()) return 0;
  xnnFloatRuntimeMatrix& ring = *rings_[static_cast<size_t>(index)];
  // Growing here keeps the answer above 0 for a full ring; PushToSuccessors would otherwise hold
  // the frame back from every successor.
  GrowIfFull(ring);
  return ring.Cols() - ring.RingCount();
}

}  // namespace deradudo
