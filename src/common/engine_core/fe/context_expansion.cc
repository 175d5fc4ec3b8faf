/*
 * Slides a window of left_ + right_ + 1 frames over the input ring and pushes each window on as
 * one long column. AcceptFrames and InputFinished pass the left and right context sizes to the
 * base class's padding helpers. The options must be set before Init, which sizes the output from
 * them.
 */
#include "common/engine_core/fe/context_expansion.h"

#include <cstring>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

ContextExpansion::ContextExpansion(OptionsItf* opts, const std::string& name)
    : FrontendComponentInterface(name) {
  opts->RegisterInt32(name + "::minus", &left_, "window size of left context");
  opts->RegisterInt32(name + "::plus", &right_, "window size of right context");
}

void ContextExpansion::Init() {
  FrontendComponentInterface::Init();
  if (left_ < 0 || right_ < 0) {
    DERADUDO_LOG("Error") << "left- and right-context window size [" << left_ << ", " << right_
                          << "] must all be non-negative";
  }
  // With the default 5 and 5 and an input of 40 values, this is 40 * 11 = 440.
  output_dim_ = input_dim_ * (left_ + right_ + 1);
  output_.Resize(static_cast<uint64_t>(output_dim_), 1);
}

bool ContextExpansion::AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                                    uint64_t length) {
  return AcceptPaddedFrame(source, frame, length, left_ > 0 ? static_cast<uint64_t>(left_) : 0);
}

bool ContextExpansion::ProcessFrames() {
  if (!HasRing()) return false;
  xnnFloatRuntimeMatrix& ring = Ring(0);
  const uint64_t span = static_cast<uint64_t>(left_ + right_ + 1);
  const size_t dim = static_cast<size_t>(input_dim_);
  float* out = output_.Col(0);
  // One column is popped per output, so windows overlap: with a span of 11, 13 queued frames give
  // 3 outputs and leave 10 as context for the next call.
  while (ring.RingCount() >= span) {
    for (uint64_t i = 0; i < span; ++i) {
      std::memcpy(out + i * dim, QueuedFrame(ring, i), dim * sizeof(float));
    }
    if (!PushToSuccessors()) return false;
    ring.PopColumn();
  }
  return true;
}

bool ContextExpansion::InputFinished() { return FinishPadded(right_); }

}  // namespace deradudo
