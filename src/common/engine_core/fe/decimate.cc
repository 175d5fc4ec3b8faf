/*
 * Thins a frame stream by index. Frames queue in ring 0, counter_ numbers them as they leave it,
 * and those that Keeps selects go on straight from the ring, values unchanged. The output
 * dimension therefore equals the input dimension, which the base Init must settle first.
 */
#include "common/engine_core/fe/decimate.h"

#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

Decimate::Decimate(OptionsItf* opts, const std::string& name, int32_t factor)
    : FrontendComponentInterface(name), factor_(factor) {
  opts->RegisterInt32(name + "::begin-frame", &begin_frame_, "the first frame of decimate");
}

FrontendComponentInterface* Decimate::Reset() {
  FrontendComponentInterface::Reset();
  counter_ = 0;
  return this;
}

void Decimate::Init() {
  FrontendComponentInterface::Init();
  output_dim_ = input_dim_;
  output_.Resize(static_cast<uint64_t>(output_dim_), 1);
  counter_ = 0;
}

bool Decimate::AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                            uint64_t length) {
  if (!IsRingZeroSource(source)) DERADUDO_KALDI_ERR("a second source for " << name_);
  return Ring(0).PushColumn(frame, length);
}

bool Decimate::Keeps(int32_t index) const {
  const int64_t d = static_cast<int64_t>(index) - begin_frame_;
  if (factor_ == 0) return d == 0;
  // With begin frame 4 and factor 3, index 7 gives 3 and is kept; index 1 gives -3, remainder 0,
  // so it is kept too.
  return d % factor_ == 0;
}

bool Decimate::ProcessFrames() {
  if (!HasRing()) return false;
  xnnFloatRuntimeMatrix& ring = Ring(0);
  while (ring.RingCount() > 0) {
    // A refused push returns before the count and the pop, so the next call retries the same frame
    // under the same index. A dropped frame needs no room downstream.
    if (Keeps(counter_) && !PushToSuccessors(QueuedFrame(ring, 0))) return false;
    ++counter_;
    ring.PopColumn();
  }
  return true;
}

}  // namespace deradudo
