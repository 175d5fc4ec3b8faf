/*
 * Computes deltas by sliding one precomputed filter over the queued frames. Init folds all orders
 * into filter_, AcceptFrames pads the start, ProcessFrames emits a weighted sum per filter
 * position, and InputFinished pads the end. Frames left in the ring after the end would suppress
 * the next start padding, so Reset must come between utterances.
 */
#include "common/engine_core/fe/delta.h"

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

Delta::Delta(OptionsItf* opts, const std::string& name, int32_t order)
    : FrontendComponentInterface(name), order_(order) {
  opts->RegisterInt32(name + "::delta-window", &window_,
                      "Parameter controlling window for delta computation (actual window size "
                      "for each delta order is 1 + 2*delta-window-size)");
}

Delta::~Delta() = default;

void Delta::Init() {
  FrontendComponentInterface::Init();
  output_dim_ = input_dim_;
  output_.Resize(static_cast<uint64_t>(output_dim_), 1);
  const int32_t w = window_;
  if (w < 1) {
    DERADUDO_LOG("Error") << "delta window size " << w << " must be greater than or equal to 1";
  }
  // The sum of squares below would be 0 here, and the weights are divided by it.
  if (w == 0) DERADUDO_KALDI_ERR("delta window size 0");
  // Begins with the single weight 1; each order convolves it with the ramp -w..w and divides by
  // the sum of squares. Window 2 gives norm 10 and first-order weights -0.2, -0.1, 0, 0.1, 0.2;
  // order 2 gives 9 weights.
  std::vector<float> prev(1, 1.0f);
  float norm = 0.0f;
  for (int32_t j = -w; j <= w; ++j) norm += static_cast<float>(j * j);
  for (int32_t o = 1; o <= order_; ++o) {
    const int32_t m = static_cast<int32_t>(prev.size());
    std::vector<float> next(static_cast<size_t>(m + 2 * w), 0.0f);
    for (int32_t j = -w; j <= w; ++j) {
      for (int32_t t = 0; t < m; ++t) {
        next[static_cast<size_t>(j + w + t)] +=
            static_cast<float>(j) * prev[static_cast<size_t>(t)];
      }
    }
    for (float& v : next) v /= norm;
    prev.swap(next);
  }
  filter_ = prev;
}

bool Delta::AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                         uint64_t length) {
  // The pad is half the filter's reach, 4 frames for window 2 and order 2, so the first full span
  // is centred on the first real frame.
  return AcceptPaddedFrame(source, frame, length, static_cast<uint64_t>(window_ * order_));
}

bool Delta::ProcessFrames() {
  if (!HasRing()) return false;
  xnnFloatRuntimeMatrix& ring = Ring(0);
  const uint64_t span = filter_.size();
  const uint64_t dim = static_cast<uint64_t>(output_dim_);
  float* out = output_.Col(0);
  // Stops with span - 1 frames still queued as left context for the next frame. They also keep the
  // ring from being empty, which is what triggers start padding.
  while (ring.RingCount() >= span) {
    for (uint64_t r = 0; r < dim; ++r) out[r] = 0.0f;
    for (uint64_t i = 0; i < span; ++i) {
      const float w = filter_[i];
      if (w == 0.0f) continue;
      const float* f = QueuedFrame(ring, i);
      for (uint64_t r = 0; r < dim; ++r) out[r] += w * f[r];
    }
    // On refusal the oldest frame stays queued, and the same sum is computed again on the next
    // call.
    if (!PushToSuccessors()) return false;
    ring.PopColumn();
  }
  return true;
}

bool Delta::InputFinished() { return FinishPadded(window_ * order_); }

}  // namespace deradudo
